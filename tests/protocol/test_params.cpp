// Call parameters, codec and binding bases, transfer-context copies and the
// module frame's CRC-16.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "BaseAPIEx.h"
#include "COSCommon.h"
#include "CmdControlParam.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CommUtil_CRC.h"
#include "ProtocalParam.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Fills n bytes counting up from seed and wraps past 0xFF through the uint8_t cast, so pattern(3,
// 0xFE) gives FE FF 00; buffers built from different seeds differ from their first byte on.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// Copies exactly the stored length out of the fixed key and IV arrays, so a zero length reads as
// an empty vector whatever bytes the arrays still hold.
Bytes keyOf(const CmdCryptParam& p) { return Bytes(p.m_key, p.m_key + p.m_keyLen); }
Bytes ivOf(const CmdCryptParam& p) { return Bytes(p.m_iv, p.m_iv + p.m_ivLen); }

// --- setSymmKey --------------------------------------------------------------
TEST(CmdCryptParam, DefaultsAreEmpty) {
    CmdCryptParam p;
    EXPECT_EQ(0u, p.m_keyLen);
    EXPECT_EQ(0u, p.m_ivLen);
    EXPECT_EQ(CMDCRYPT_ALG_NONE, p.m_algId);
    EXPECT_EQ(CMDCRYPT_MODE_NONE, p.m_cryptMode);
    EXPECT_EQ(0, p.m_channelId);
    EXPECT_TRUE(p.m_extData1.empty());
    EXPECT_TRUE(p.m_extData2.empty());
    EXPECT_EQ(2u, CMDCRYPT_ALG_AES256);
    EXPECT_EQ(3u, CMDCRYPT_ALG_SM4);
    EXPECT_EQ(1u, CMDCRYPT_MODE_ECB);
    EXPECT_EQ(2u, CMDCRYPT_MODE_CBC);
}

TEST(CmdCryptParam, SetSymmKeyRules) {
    // k129 is one byte over the 128-byte limit that the last step accepts with k128; iv2 is a
    // second 16-byte IV, so a replaced IV can be told apart from iv16.
    const Bytes k16 = pattern(16, 0x10), k32 = pattern(32, 0x40), k128 = pattern(128, 1), k129 = pattern(129, 2);
    const Bytes iv16 = pattern(16, 0xA0), iv2 = pattern(16, 0xC0);

    // Each step is one setSymmKey call. An absent key or IV is passed as a null pointer with
    // length 0, and keyAfter and ivAfter give what the record must hold after the call.
    struct Step {
        const char* what;
        _CmdCryptAlgID alg;
        _CmdCryptMode mode;
        const Bytes* key;  // null: absent
        const Bytes* iv;
        uint32_t ret;
        const Bytes* keyAfter;  // expected stored key (null: empty)
        const Bytes* ivAfter;
    };
    // One running record through every rule, in order.
    const Step steps[] = {
        {"129-byte key on an empty record", CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, &k129, &iv16,
         COSRet::DATA_LEN_ERROR, nullptr, nullptr},
        {"good key and IV", CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, &k16, &iv16, COSRet::OK, &k16, &iv16},
        {"129-byte key after a stored key leaves key and IV", CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, &k129,
         &iv2, COSRet::DATA_LEN_ERROR, &k16, &iv16},
        {"null key with a new IV changes only the IV", CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, nullptr, &iv2,
         COSRet::OK, &k16, &iv2},
        {"good key then bad IV keeps the new key", CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, &k32, &k129,
         COSRet::DATA_LEN_ERROR, &k32, &iv2},
        {"neither key nor IV", CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_ECB, nullptr, nullptr, COSRet::OK, &k32, &iv2},
        {"128 bytes is the limit", CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, &k128, &k128, COSRet::OK, &k128,
         &k128},
    };
    // A single record runs through all the steps, so each expected key and IV depends on the steps
    // before it: the third step expects k16 and iv16 only because the second step stored them.
    CmdCryptParam p;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Sizes come from the vectors, so the 129-byte rows reach the length check with a valid
        // pointer rather than failing on the pointer.
        EXPECT_EQ(s.ret, p.setSymmKey(s.alg, s.mode, s.key ? s.key->data() : nullptr, s.key ? s.key->size() : 0,
                                      s.iv ? s.iv->data() : nullptr, s.iv ? s.iv->size() : 0));
        // Algorithm and mode are stored also when the call fails.
        EXPECT_EQ(s.alg, p.m_algId);
        EXPECT_EQ(s.mode, p.m_cryptMode);
        // Traced for step five: k32 is stored and then the 129-byte IV is rejected, so the key has
        // already changed while the IV is still iv2 from step four.
        EXPECT_EQ(s.keyAfter ? *s.keyAfter : Bytes(), keyOf(p));
        EXPECT_EQ(s.ivAfter ? *s.ivAfter : Bytes(), ivOf(p));
    }
}

// A pointer with length 0, or a null pointer with a non-zero length, counts as no key or IV at
// all: the call returns OK and leaves the stored value as it was.
TEST(CmdCryptParam, HalfGivenKeyIsAbsent) {
    CmdCryptParam p;
    const Bytes k = pattern(16, 1);
    ASSERT_EQ(COSRet::OK, p.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k.data(), 16, nullptr, 0));
    // A key pointer with length 0 and a null IV with length 16 are both treated as absent, so
    // nothing is replaced.
    EXPECT_EQ(COSRet::OK, p.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k.data(), 0, nullptr, 16));
    EXPECT_EQ(COSRet::OK, p.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, nullptr, 16, nullptr, 0));
    EXPECT_EQ(k, keyOf(p));
    // No IV was ever given with both pointer and length, so the IV length stays at its default of
    // zero.
    EXPECT_EQ(0u, p.m_ivLen);
}

// The default constructor turns busy polling on, and passing 0 to the constructor turns it off.
TEST(CmdControlParam, PollsByDefault) {
    EXPECT_EQ(1, CmdControlParam().m_pollBusy);
    EXPECT_EQ(0, CmdControlParam(0).m_pollBusy);
}

// --- parameter records -------------------------------------------------------
const Bytes kVXRD = {'V', 'X', 'R', 'D'};
// The WBF and SPI records start with this five-byte header, the HID family records with the
// four-byte one above.
const Bytes kVXRDC0 = {'V', 'X', 'R', 'D', 0xC0};

// Copies sendHeaderLen bytes from wherever the header is stored, inline or out of line; a null
// header with length 0 yields an empty vector.
Bytes sendOf(const ProtocalParam_Headers& p) { return Bytes(p.sendHeader, p.sendHeader + p.sendHeaderLen); }
Bytes recvOf(const ProtocalParam_Headers& p) { return Bytes(p.recvHeader, p.recvHeader + p.recvHeaderLen); }

TEST(ProtocalParam, HeaderRecordDefaults) {
    ProtocalParam_WBFKey wbf;
    EXPECT_EQ(kVXRDC0, sendOf(wbf));
    EXPECT_EQ(kVXRDC0, recvOf(wbf));
    EXPECT_EQ(0u, wbf.delayAfterSendMs);

    ProtocalParam_SPIKey spi;
    EXPECT_EQ(kVXRDC0, sendOf(spi));
    EXPECT_EQ(kVXRDC0, recvOf(spi));
    EXPECT_EQ(100u, spi.pollMs);
    EXPECT_EQ(256u, spi.reserved);
    EXPECT_EQ(2u, spi.lenWidth);
    EXPECT_EQ(10000u, spi.timeoutMs);

    ProtocalParam_HIDEWallet ew;
    EXPECT_EQ(kVXRD, sendOf(ew));
    EXPECT_EQ(kVXRD, recvOf(ew));
    EXPECT_EQ(4u, ew.channelPos);
    EXPECT_EQ(0u, ew.timeoutMs);
    EXPECT_EQ(64u, ew.reportSize);
    EXPECT_EQ(1, ew.ackReport);
}

TEST(ProtocalParam, HidRecordDefaults) {
    struct Row {
        const char* what;
        // Each record binds to a const ProtocalParam_HIDKey reference, so all four are read
        // through the same fields, and the non-copyable records never have to be copied into the
        // table.
        const ProtocalParam_HIDKey& p;
        Bytes send, recv;
        uint64_t reportIdPos;
        uint8_t hasReportId, reportId;
        uint64_t reportSize;
        uint8_t ackReport;
    };
    ProtocalParam_HIDKey hid;
    ProtocalParam_HIDSKFKey skf;
    ProtocalParam_NR471 nr471;
    ProtocalParam_HIDLegacyKey legacy;
    // HIDSKFKey differs from HIDKey only in its report id and NR471 only in ackReport, while
    // HIDLegacyKey has one-byte headers, no report id, report id position 0 and a 255-byte report.
    const Row rows[] = {
        {"HIDKey", hid, kVXRD, kVXRD, 4, 1, 0xC0, 64, 1},
        {"HIDSKFKey", skf, kVXRD, kVXRD, 4, 1, 0xD0, 64, 1},
        {"NR471", nr471, kVXRD, kVXRD, 4, 1, 0xC0, 64, 0},
        {"HIDLegacyKey", legacy, {0xF1}, {0xF2}, 0, 0, 0x00, 255, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.send, sendOf(r.p));
        EXPECT_EQ(r.recv, recvOf(r.p));
        EXPECT_EQ(r.reportIdPos, r.p.reportIdPos);
        EXPECT_EQ(r.hasReportId, r.p.hasReportId);
        EXPECT_EQ(r.reportId, r.p.reportId);
        // timeoutMs is zero in every row, so it is checked directly instead of being a table
        // column.
        EXPECT_EQ(0u, r.p.timeoutMs);
        EXPECT_EQ(r.reportSize, r.p.reportSize);
        EXPECT_EQ(r.ackReport, r.p.ackReport);
    }
}

TEST(ProtocalParam, HeadersAreOwnedCopies) {
    ProtocalParam_WBFKey a, b;
    // Each record and each direction gets its own buffer: writing a's send header must change
    // neither b nor a's receive header.
    EXPECT_NE(a.sendHeader, b.sendHeader);
    EXPECT_NE(a.sendHeader, a.recvHeader);
    a.sendHeader[0] = 'X';
    EXPECT_EQ(kVXRDC0, sendOf(b));
    EXPECT_EQ(kVXRDC0, recvOf(a));

    const Bytes fido = {0x11, 0x22, 0x33, 0x44};
    ProtocalParam_HIDKey h;
    // setSendHeader copies all four bytes, while setRecvHeader with length 2 keeps only the first
    // two of the same source.
    ASSERT_EQ(COSRet::OK, h.setSendHeader(fido.data(), fido.size()));
    ASSERT_EQ(COSRet::OK, h.setRecvHeader(fido.data(), 2));
    EXPECT_EQ(fido, sendOf(h));
    EXPECT_EQ(Bytes(fido.begin(), fido.begin() + 2), recvOf(h));
    // A null pointer with a non-zero length is rejected with ARGUMENTBAD, and the previous header
    // survives.
    EXPECT_EQ(COSRet::ARGUMENTBAD, h.setSendHeader(nullptr, 3));
    EXPECT_EQ(fido, sendOf(h));
    // A null pointer with length 0 is accepted and clears the header to a null pointer of length
    // zero.
    ASSERT_EQ(COSRet::OK, h.setRecvHeader(nullptr, 0));
    EXPECT_EQ(nullptr, h.recvHeader);
    EXPECT_EQ(0u, h.recvHeaderLen);
}

// Short headers are kept in the record, long ones in an array of its own;
// either way the record owns a copy, also of its own header.
TEST(ProtocalParam, ShortAndLongHeadersAndTheRecordsOwn) {
    // Nine bytes past INLINE_HEADER force out-of-line storage while three bytes fit inline, so the
    // sequence long, short, long switches storage both ways.
    const Bytes longHeader(ProtocalParam_Headers::INLINE_HEADER + 9, 0x5A);
    const Bytes shortHeader = {0x01, 0x02, 0x03};
    ProtocalParam_HIDKey h;
    ASSERT_EQ(COSRet::OK, h.setSendHeader(longHeader.data(), longHeader.size()));
    EXPECT_EQ(longHeader, sendOf(h));
    ASSERT_EQ(COSRet::OK, h.setSendHeader(shortHeader.data(), shortHeader.size()));
    EXPECT_EQ(shortHeader, sendOf(h));
    ASSERT_EQ(COSRet::OK, h.setSendHeader(longHeader.data(), longHeader.size()));
    EXPECT_EQ(longHeader, sendOf(h));
    // The record's own header given back to it, short and long.
    ASSERT_EQ(COSRet::OK, h.setSendHeader(h.sendHeader + 1, 4));
    EXPECT_EQ(Bytes(longHeader.begin(), longHeader.begin() + 4), sendOf(h));
    // The receive header is taken from the send header of the same record: two inline bytes copied
    // across directions.
    ASSERT_EQ(COSRet::OK, h.setRecvHeader(h.sendHeader, 2));
    EXPECT_EQ(Bytes(longHeader.begin(), longHeader.begin() + 2), recvOf(h));
    // The source overlaps the receive header itself: one byte read from offset 1 of the two stored
    // there.
    ASSERT_EQ(COSRet::OK, h.setRecvHeader(h.recvHeader + 1, 1));
    EXPECT_EQ(Bytes(1, 0x5A), recvOf(h));
    // A record is its own headers record; the base record has none.
    EXPECT_EQ(&h, h.headers());
    ProtocalParam_WBFKey w;
    const ProtocalParam& withHeaders = w;
    EXPECT_EQ(&w, withHeaders.headers());
    ProtocalParam_CCIDKey c;
    const ProtocalParam& without = c;
    EXPECT_EQ(nullptr, without.headers());
}

TEST(ProtocalParam, Q9D4DravikDefaults) {
    ProtocalParam_Q9D4Dravik q;
    // Both records share frameFlag 1 and the first frameType byte 0x70, and differ only in the
    // second byte, 0x04 against 0x05.
    EXPECT_EQ(1u, q.frameFlag);
    EXPECT_EQ(0x70, q.frameType[0]);
    EXPECT_EQ(0x04, q.frameType[1]);
    ProtocalParam_Q9D4DravikCustom c;
    EXPECT_EQ(1u, c.frameFlag);
    EXPECT_EQ(0x70, c.frameType[0]);
    EXPECT_EQ(0x05, c.frameType[1]);
    // The receive magic holds the send magic's four bytes in reverse order.
    EXPECT_EQ(0, std::memcmp(ProtocalParam_Q9D4Dravik::m_magic_number_send, "SAFE", 4));
    EXPECT_EQ(0, std::memcmp(ProtocalParam_Q9D4Dravik::m_magic_number_recv, "EFAS", 4));
    // Tags are drawn afresh: a run of them is not constant.
    bool differs = false;
    // Draws up to 65 tags and passes as soon as one differs from the first; only that tags are not
    // constant is checked, not how they are spread.
    const uint16_t first = ProtocalParam_Q9D4Dravik::newTag();
    for (int i = 0; i < 64 && !differs; ++i) differs = ProtocalParam_Q9D4Dravik::newTag() != first;
    EXPECT_TRUE(differs);
}

TEST(ProtocalParam, PlainRecordDefaults) {
    ProtocalParam_Tarn t;
    EXPECT_EQ(0, t.rawData);
    EXPECT_EQ(0, t.hasReadLen);
    EXPECT_EQ(0u, t.readLen);
    EXPECT_EQ(nullptr, t.cdb);
    // cdb starts as a null pointer while cdbLen already holds 16.
    EXPECT_EQ(16u, t.cdbLen);
    EXPECT_EQ(0, t.direction);
    // ProtocalParam_SafeDisk names the same type as ProtocalParam_Tarn, so one record serves both;
    // the extra parentheses keep the template comma out of the macro arguments.
    EXPECT_TRUE((std::is_same<ProtocalParam_Tarn, ProtocalParam_SafeDisk>::value));

    ProtocalParam_QFortModule q;
    EXPECT_EQ(0, q.hasReadLen);
    EXPECT_EQ(0u, q.readLen);
    EXPECT_EQ(0, q.direction);
    // DEFAULT_READ_LEN is a class constant of 1000, while an instance's readLen still starts at 0.
    EXPECT_EQ(1000u, ProtocalParam_QFortModule::DEFAULT_READ_LEN);

    EXPECT_EQ(0u, ProtocalParam_SimpleDisk().readLen);
    EXPECT_EQ(0u, ProtocalParam_SerialFPModule().reserved);
}

// Every record can be passed as the codecs' base pointer and deleted through it.
template <typename T>
constexpr bool isRecord() {
    // A record must derive from ProtocalParam and forbid both copy construction and copy
    // assignment, so it can only be handed on by pointer or reference.
    return std::is_base_of<ProtocalParam, T>::value && !std::is_copy_constructible<T>::value &&
           !std::is_copy_assignable<T>::value;
}
// Checked at compile time, so a failure stops the build rather than a test: a codec holding a
// ProtocalParam pointer can delete the record through it only if this destructor is virtual.
static_assert(std::has_virtual_destructor<ProtocalParam>::value, "records are deleted through the base");
// Only the types listed here are checked; a family record added later needs its own entry.
static_assert(isRecord<ProtocalParam_WBFKey>() && isRecord<ProtocalParam_SPIKey>() &&
                  isRecord<ProtocalParam_USBMockSPI>() && isRecord<ProtocalParam_HIDKey>() &&
                  isRecord<ProtocalParam_HIDSKFKey>() && isRecord<ProtocalParam_NR471>() &&
                  isRecord<ProtocalParam_HIDLegacyKey>() && isRecord<ProtocalParam_HIDEWallet>() &&
                  isRecord<ProtocalParam_CCIDKey>() && isRecord<ProtocalParam_Q9D4Dravik>() &&
                  isRecord<ProtocalParam_Q9D4DravikCustom>() && isRecord<ProtocalParam_Tarn>() &&
                  isRecord<ProtocalParam_QFortModule>() && isRecord<ProtocalParam_SimpleDisk>() &&
                  isRecord<ProtocalParam_SerialFPModule>() && isRecord<ProtocalParam_SerialLockFPModule>() &&
                  isRecord<ProtocalParam_SerialSimple>() && isRecord<ProtocalParam_SerialWDL>() &&
                  isRecord<ProtocalParam_Bluetooth>() && isRecord<ProtocalParam_RUvod>() &&
                  isRecord<ProtocalParam_RUvodCryptStore>(),
              "every family record derives from ProtocalParam and is not copyable");

// --- codec and binding bases -------------------------------------------------
class EchoCodec : public CmdProtocal {
public:
    // Counts destructor calls so the binding test can show its codec is deleted exactly once.
    static int destroyed;
    ~EchoCodec() override { ++destroyed; }
    // Ignores the crypt and protocol records and accepts only binary-stream commands;
    // CmdSet_CopyOut copies the payload, and the binding test calls it with a null buffer and gets
    // OK with the needed length in *ioLen.
    uint32_t wrapCmd(const CmdCryptParam*, ProtocalParam*, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override {
        if (command == nullptr) return COSRet::ARGUMENTBAD;
        // The name is checked before the static_cast, since casting any other command type to
        // CmdSet_BinStream would read the wrong object.
        if (!command->isNamed(CMDSET_NAME_BINSTREAM)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
        const auto* s = static_cast<const CmdSet_BinStream*>(command);
        return CmdSet_CopyOut(s->m_data, s->m_dataLen, out, ioLen);
    }
    uint32_t unwrapCmd(const CmdCryptParam*, ProtocalParam*, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override {
        // Stores the received bytes in the answer as they are, with no framing removed.
        if (answer == nullptr) return COSRet::ARGUMENTBAD;
        return answer->storeInData(in, inLen);
    }
};
int EchoCodec::destroyed = 0;

class EchoBinding : public BaseAPIEx {
public:
    // The codec is handed to the base's m_protocol, which owns it from then on; the destroyed
    // count after the binding's scope shows that the base deletes it.
    EchoBinding() { m_protocol.reset(new EchoCodec()); }
};

TEST(CmdProtocal, BaseHooksAreNotSupported) {
    EchoCodec c;
    size_t n = 5;
    // The base hooks fail with NOT_SUPPORTED and leave the output length untouched, so n still
    // reads 5.
    EXPECT_EQ(COSRet::NOT_SUPPORTED, c.getSyncByteLen(&n));
    EXPECT_EQ(5u, n);
    const uint8_t b[2] = {0xEF, 0x01};
    EXPECT_EQ(COSRet::NOT_SUPPORTED, c.checkSyncBytes(b, 2));
    EXPECT_EQ(COSRet::NOT_SUPPORTED, c.checkSyncByte(0xEF, 0));
    EXPECT_TRUE(c.getName().empty());
}

TEST(BaseAPIEx, OwnsItsCodecAndDefaultsMutexInit) {
    // Reset first because the counter is static and shared by every EchoCodec, including the one
    // destroyed at the end of the previous test.
    EchoCodec::destroyed = 0;
    {
        std::unique_ptr<BaseAPIEx> binding(new EchoBinding());
        // The base initCommunicateMutex returns OK for a six-byte path without the binding
        // overriding it.
        EXPECT_EQ(COSRet::OK, binding->initCommunicateMutex(reinterpret_cast<const uint8_t*>("/dev/x"), 6));
        ASSERT_NE(nullptr, binding->protocol());

        // The codec goes through the base pointers with a family record.
        ProtocalParam_WBFKey param;
        CmdSet_BinStream cmd;
        const uint8_t d[3] = {7, 8, 9};
        cmd.compose(d, 3);
        size_t len = 0;
        // Through the base pointer with a null output and len 0, the call returns OK and sets len
        // to the three payload bytes.
        ASSERT_EQ(COSRet::OK, binding->protocol()->wrapCmd(nullptr, &param, &cmd, nullptr, &len));
        EXPECT_EQ(3u, len);
        CmdSet_SModule other;
        // A command of another type is refused before anything is copied.
        EXPECT_EQ(COSRet::PROTOCOL_CMDSET_UNSUPPORT, binding->protocol()->wrapCmd(nullptr, &param, &other, nullptr, &len));
        CmdSet_BinStream answer;
        // Clears the input first, so m_inLen counts only the three bytes that unwrapCmd stores.
        answer.resetInData();
        ASSERT_EQ(COSRet::OK, binding->protocol()->unwrapCmd(nullptr, &param, d, 3, &answer));
        EXPECT_EQ(3u, answer.m_inLen);
    }
    // Exactly one destruction: the unique_ptr deletes the binding through BaseAPIEx, and the
    // binding deletes its codec.
    EXPECT_EQ(1, EchoCodec::destroyed);
}

// --- transfer-control context ------------------------------------------------
_cosDeviceContext filledContext() {
    _cosDeviceContext c;
    // The 0xA5 fill gives padding, and any field the assignments below miss, a known non-zero
    // value, so the whole-struct memcmp in InitCosctx also covers padding bytes.
    std::memset(&c, 0xA5, sizeof(c));
    c.mode = 2;
    c.specialOp = 8;
    c.specialParam = 0x1122334455667788ull;
    c.reserved1 = 3;
    c.serialPort = {115200, 1, 3, 2, 1};
    c.timeout = {1, 5000};
    c.reserved2 = 4;
    c.lun = {1, 2};
    for (int i = 0; i < 16; ++i) c.reserved3[i] = static_cast<uint8_t>(i + 1);
    return c;
}

// Compares field by field, so padding bytes stay out of the comparison; the _cosDeviceContext
// arguments bind to these _deviceContext references as they are.
void expectSameFields(const _deviceContext& a, const _deviceContext& b) {
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.specialOp, b.specialOp);
    EXPECT_EQ(a.specialParam, b.specialParam);
    EXPECT_EQ(a.reserved1, b.reserved1);
    EXPECT_EQ(a.serialPort.baud, b.serialPort.baud);
    EXPECT_EQ(a.serialPort.flowControl, b.serialPort.flowControl);
    EXPECT_EQ(a.serialPort.dataBits, b.serialPort.dataBits);
    EXPECT_EQ(a.serialPort.parity, b.serialPort.parity);
    EXPECT_EQ(a.serialPort.stopBits, b.serialPort.stopBits);
    EXPECT_EQ(a.timeout.hasTimeout, b.timeout.hasTimeout);
    EXPECT_EQ(a.timeout.timeoutMs, b.timeout.timeoutMs);
    EXPECT_EQ(a.reserved2, b.reserved2);
    EXPECT_EQ(a.lun.hasLun, b.lun.hasLun);
    EXPECT_EQ(a.lun.lun, b.lun.lun);
    EXPECT_EQ(0, std::memcmp(a.reserved3, b.reserved3, sizeof(a.reserved3)));
}

TEST(TransferContext, InitDevctx) {
    const _cosDeviceContext src = filledContext();
    _deviceContext dst;
    // 0x5A differs both from the source's 0xA5 fill and from zero, so a field left uncopied shows
    // up.
    std::memset(&dst, 0x5A, sizeof(dst));
    ASSERT_EQ(COSRet::OK, BaseAPIEx::init_devctx(&src, &dst));
    expectSameFields(src, dst);

    // A null source is accepted and clears the destination: every field then compares equal to an
    // all-zero context.
    ASSERT_EQ(COSRet::OK, BaseAPIEx::init_devctx(nullptr, &dst));
    _deviceContext zero;
    std::memset(&zero, 0, sizeof(zero));
    expectSameFields(zero, dst);
    EXPECT_EQ(0u, dst.mode);  // write then read until the binding sets it

    // A null destination is rejected whether or not a source is given.
    EXPECT_EQ(COSRet::ARGUMENTBAD, BaseAPIEx::init_devctx(&src, nullptr));
    EXPECT_EQ(COSRet::ARGUMENTBAD, BaseAPIEx::init_devctx(nullptr, nullptr));
}

TEST(TransferContext, InitCosctx) {
    const _cosDeviceContext src = filledContext();
    _cosDeviceContext dst;
    std::memset(&dst, 0, sizeof(dst));
    ASSERT_EQ(COSRet::OK, BaseAPIEx::init_cosctx(&src, &dst));
    // init_cosctx copies the whole struct byte for byte, padding included.
    EXPECT_EQ(0, std::memcmp(&src, &dst, sizeof(dst)));

    ASSERT_EQ(COSRet::OK, BaseAPIEx::init_cosctx(nullptr, &dst));
    const Bytes raw(reinterpret_cast<const uint8_t*>(&dst), reinterpret_cast<const uint8_t*>(&dst) + sizeof(dst));
    // After a null source every byte is zero; comparing against 80 zero bytes also pins
    // sizeof(_cosDeviceContext) at 80.
    EXPECT_EQ(Bytes(80, 0), raw);

    EXPECT_EQ(COSRet::ARGUMENTBAD, BaseAPIEx::init_cosctx(&src, nullptr));
    // Copying onto itself is harmless.
    _cosDeviceContext self = filledContext();
    // Source and destination are the same object for both copies, and the fields must still equal
    // those of an untouched filled context.
    EXPECT_EQ(COSRet::OK, BaseAPIEx::init_cosctx(&self, &self));
    EXPECT_EQ(COSRet::OK, BaseAPIEx::init_devctx(&self, &self));
    expectSameFields(src, self);
}

// --- CRC-16 of the module frame ----------------------------------------------
TEST(CommUtilCRC16, CheckValues) {
    struct Row {
        Bytes data;
        uint16_t crc;
    };
    const std::string check = "123456789";
    const Row rows[] = {
        {Bytes(check.begin(), check.end()), 0x2189},  // CRC-16/KERMIT check value
        {{}, 0x0000},
        {{0x00}, 0x0000},
        {{0x01}, 0x1189},
        {{0xFF}, 0x0F78},
        {{'A'}, 0x538D},
    };
    for (const Row& r : rows) {
        // Every row uses the default initial value, under which empty input and a single zero byte
        // both give 0.
        EXPECT_EQ(r.crc, CommUtil_CRC16(r.data.data(), r.data.size()));
    }
    // Chaining through the initial value gives the same result as one pass.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(check.data());
    // The CRC of the first four bytes becomes the initial value for the last five, which must give
    // the check value of the whole string, 0x2189.
    EXPECT_EQ(0x2189, CommUtil_CRC16(p + 4, 5, CommUtil_CRC16(p, 4)));
    // A null pointer gives 0 even with a non-zero length.
    EXPECT_EQ(0u, CommUtil_CRC16(nullptr, 10));
}

// Bit by bit, as the check values above define it: the reference for runs
// of every length and alignment, and for every initial value.
uint16_t crc16Bitwise(const uint8_t* p, size_t n, uint16_t c) {
    // Each byte is XORed into the low end and shifted out least significant bit first, XORing in
    // 0x8408 whenever a one bit falls out; there is no final XOR, so the running state is the
    // result.
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

TEST(CommUtilCRC16, EveryLengthOffsetAndInitialValue) {
    // A 32-bit linear congruential generator fills the buffer, and bits 23 to 30 are taken because
    // the low bits of such a generator repeat with short periods.
    Bytes data(1100);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    const uint16_t inits[] = {0x0000, 0x0001, 0x8000, 0xA55A, 0xFFFF};
    // Offsets 0 to 7 give every alignment within an 8-byte word, and lengths run from 0 to 70,
    // each with five initial values: 8 × 71 × 5 = 2840 comparisons.
    for (size_t off = 0; off < 8; ++off) {
        for (size_t len = 0; len <= 70; ++len) {
            for (uint16_t init : inits) {
                // ASSERT stops at the first mismatch instead of reporting thousands, and the
                // message names the failing offset, length and initial value.
                ASSERT_EQ(crc16Bitwise(data.data() + off, len, init), CommUtil_CRC16(data.data() + off, len, init))
                    << "offset " << off << " length " << len << " init " << init;
            }
        }
    }
    // One long run to the buffer's end, 3 + 1097 = 1100 bytes, with the default initial value.
    EXPECT_EQ(crc16Bitwise(data.data() + 3, 1097, 0), CommUtil_CRC16(data.data() + 3, 1097));
    // Split anywhere, chained through the initial value: one pass.
    for (size_t cut = 0; cut <= 40; ++cut)
        EXPECT_EQ(CommUtil_CRC16(data.data(), 40), CommUtil_CRC16(data.data() + cut, 40 - cut, CommUtil_CRC16(data.data(), cut)));
}
}  // namespace

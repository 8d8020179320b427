// Frame codec of the vendor-class USB binding: wraps per kind, the module
// frame with CRC and SM4-CBC, the lock-module packet, and the refusal of
// malformed answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <atomic>
#include <memory>

#include "CmdProtocal_WBFKey.h"
#include "COSCommon.h"
#include "FpModuleFrame.h"  // independent bitwise CRC
#include "WbfTestUtil.h"

using namespace wbftest;

namespace {

// H is the tag header a default ProtocalParam_WBFKey writes on commands and expects on answers.
// The tag frame is these five bytes, then the payload length P as two big-endian bytes at offsets
// 5-6, then the payload from offset 7.
const Bytes H = hex("56 58 52 44 C0");

// The expected CRC comes from the emulator's crc16 rather than the codec's crc16_calc, so a wrong
// codec CRC cannot agree with itself. It is written big-endian; body "01" gives 11 89, as in the
// first table row.
Bytes crcOf(const Bytes& body) { return be16(fpemu::crc16(body)); }

// A module frame is five fixed bytes, a flag byte, the body length N as two big-endian bytes, the
// body, and the CRC over the body only. It is always body + 10 bytes, so the body "A1" gives 11
// bytes. Inside a tag frame the flag lands at offset 12, N at 13-14 and the body at 15.
Bytes moduleFrame(uint8_t flag, const Bytes& body) {
    return cat({hex("EF 01 FF FF 00"), Bytes{flag}, be16(body.size()), body, crcOf(body)});
}

// This adds 7 bytes of overhead. An 11-byte module frame becomes 18 bytes with P = 00 0B.
Bytes tag(const Bytes& payload) { return cat({H, be16(payload.size()), payload}); }

// Each test gets a fresh codec and a default record, so send and receive headers start as H.
struct Codec : ::testing::Test {
    CmdProtocal_WBFKey codec;
    ProtocalParam_WBFKey param;

    // Wraps with a size query first, then into a buffer of exactly that size.
    uint32_t wrap(const CmdSet* set, Bytes* out, const CmdCryptParam* crypt = nullptr,
                  ProtocalParam* p = reinterpret_cast<ProtocalParam*>(1)) {
        // The sentinel 1 stands for "use the fixture's record", so nullptr stays free for a caller
        // that wants a null record.
        ProtocalParam* use = p == reinterpret_cast<ProtocalParam*>(1) ? &param : p;
        size_t n = 0;
        // This is the size query. With a null buffer and n = 0, a successful call only reports the
        // needed length.
        uint32_t r = codec.wrapCmd(crypt, use, set, nullptr, &n);
        if (r != COSRet::OK) return r;
        Bytes buf(n);
        size_t m = n;
        r = codec.wrapCmd(crypt, use, set, buf.data(), &m);
        // The second pass must write exactly what the first pass announced. A mismatch means the
        // size query and the writer disagree.
        EXPECT_EQ(m, n);
        if (out) *out = buf;
        return r;
    }
    // Without a crypt record the codec expects a plaintext answer. With one, the codec expects an
    // encrypted answer.
    uint32_t unwrap(const Bytes& in, CmdSet* answer, const CmdCryptParam* crypt = nullptr) {
        Exact e(in);
        return codec.unwrapCmd(crypt, &param, e.p.get(), e.n, answer);
    }
};

// The setSymmKey result is not checked here. A key of the wrong length, as in the 8-byte case,
// shows up only as a refusal when wrapping.
CmdCryptParam keyRecord(const Bytes& key, const Bytes& iv) {
    CmdCryptParam c;
    c.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(), iv.size());
    return c;
}

// kKey doubles as plaintext in the standard-vector test. kIv is the bytes 00 to 0F, so any IV
// other than the record's would decrypt to different bytes.
const Bytes kKey = hex("0123456789abcdeffedcba9876543210");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");

}  // namespace

// crc16_calc must give 0x2189 on the nine ASCII digits. Its one-byte value 0x1189 is the same CRC
// seen in the "smodule 01" frame.
TEST(WbfCrc, CheckValuesAndSum) {
    const char* check = "123456789";
    EXPECT_EQ(CmdProtocal_WBFKey::crc16_calc(reinterpret_cast<const uint8_t*>(check), 9), 0x2189);
    uint8_t one = 0x01;
    EXPECT_EQ(CmdProtocal_WBFKey::crc16_calc(&one, 1), 0x1189);
    Bytes b = hex("FF FF FF");
    // sum16_calc is a plain byte sum kept to 16 bits: FF + FF + FF = 765 = 0x02FD.
    EXPECT_EQ(CmdProtocal_WBFKey::sum16_calc(b.data(), b.size()), 0x02FD);
    // 300 * 255 = 76500, and 76500 - 65536 = 10964 = 0x2AD4, so the sum must drop the carry and
    // not saturate.
    Bytes big(300, 0xFF);  // 76500 wraps modulo 65536
    EXPECT_EQ(CmdProtocal_WBFKey::sum16_calc(big.data(), big.size()), (300 * 255) & 0xFFFF);
}

// One row per kind: how the set is built and the bytes it must wrap to.
TEST_F(Codec, WrapTablePerKind) {
    // Each row builds its set through a factory, so no row sees state left by another. The name
    // tags any failure message.
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CmdSet>()> make;
        Bytes want;
    };
    // The arrays are static so the capture-less lambdas below can point at them.
    static const uint8_t kData2[] = {0xD1, 0xD2};
    static const uint8_t kData3[] = {0xAA, 0xBB, 0xCC};
    static const uint8_t kAddr[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // This is a module frame without its CRC. Wrapping it must give exactly the "smodule A1"
    // bytes, so the codec appends the CRC B4 83 over the one-byte body.
    static const Bytes kModBin = hex("EF 01 FF FF 00 00 00 01 A1");
    // This is a lock packet without its checksum. The codec appends the 16-bit sum of the
    // identifier, length and content bytes: 01 + 00 + 03 + 01 = 00 05.
    static const Bytes kLockBin = hex("EF 01 FF FF FF FF 01 00 03 01");
    // Worked rows: APDU case 3 carries Lc as 00 00 02, while UKeyEx2 case 2 carries Le 0x10 as the
    // two bytes 00 10. Lock data packets carry only the content, with cmd 0x55 absent: 02 + 00 +
    // 04 + D1 + D2 = 0x1A9. Lock packets never get the tag header.
    std::vector<Row> rows = {
        {"smodule 01", [] { auto s = std::make_unique<CmdSet_SModule>(); s->compose(0x01, nullptr, 0); return s; },
         hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 01 11 89")},
        {"smodule A1", [] { auto s = std::make_unique<CmdSet_SModule>(); s->compose(0xA1, nullptr, 0); return s; },
         hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83")},
        {"smodule with data",
         [] { auto s = std::make_unique<CmdSet_SModule>(); s->compose(0x31, kData2, 2); return s; },
         tag(moduleFrame(0, hex("31 D1 D2")))},
        {"binstream empty", [] { auto s = std::make_unique<CmdSet_BinStream>(); s->compose(kData3, 0); return s; },
         hex("56 58 52 44 C0 00 00")},
        {"binstream", [] { auto s = std::make_unique<CmdSet_BinStream>(); s->compose(kData3, 3); return s; },
         hex("56 58 52 44 C0 00 03 AA BB CC")},
        {"purebinstream", [] { auto s = std::make_unique<CmdSet_PureBinStream>(); s->compose(kData3, 3); return s; },
         hex("AA BB CC")},
        {"ukeyex case 1", [] { auto s = std::make_unique<CmdSet_UKeyEx>(); s->compose(0x00, 0xA4, 0x04, 0x00); return s; },
         hex("56 58 52 44 C0 00 04 00 A4 04 00")},
        {"ukeyex case 3",
         [] { auto s = std::make_unique<CmdSet_UKeyEx>(); s->compose(0x00, 0xA4, 0x04, 0x00, kData2, 2); return s; },
         hex("56 58 52 44 C0 00 09 00 A4 04 00 00 00 02 D1 D2")},
        {"ukeyex2 case 2",
         [] { auto s = std::make_unique<CmdSet_UKeyEx2>(); s->compose(0x80, 0xCA, 0x00, 0x00, size_t(0x10)); return s; },
         hex("56 58 52 44 C0 00 06 80 CA 00 00 00 10")},
        {"uartukeyex case 1",
         [] { auto s = std::make_unique<CmdSet_UartUKeyEx>(); s->compose(0x00, 0x84, 0x00, 0x00); return s; },
         tag(moduleFrame(0, hex("00 84 00 00")))},
        {"smodulebin", [] { auto s = std::make_unique<CmdSet_SModuleBin>(); s->compose(kModBin.data(), kModBin.size()); return s; },
         hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83")},
        {"lock command",
         [] { auto s = std::make_unique<CmdSet_LockModule>(); s->compose_package(CmdSet_LockModule::PACKAGE_CMD, kAddr, 0x01, nullptr, 0); return s; },
         hex("EF 01 FF FF FF FF 01 00 03 01 00 05")},
        {"lock ack",
         [] { auto s = std::make_unique<CmdSet_LockModule>(); s->compose_package(CmdSet_LockModule::PACKAGE_ACK, kAddr, 0x00, nullptr, 0); return s; },
         hex("EF 01 FF FF FF FF 07 00 03 00 00 0A")},
        {"lock data",
         [] { auto s = std::make_unique<CmdSet_LockModule>(); s->compose_package(CmdSet_LockModule::PACKAGE_DATA, kAddr, 0x55, kData2, 2); return s; },
         hex("EF 01 FF FF FF FF 02 00 04 D1 D2 01 A9")},
        {"lock last",
         [] { auto s = std::make_unique<CmdSet_LockModule>(); s->compose_package(CmdSet_LockModule::PACKAGE_LAST, kAddr, 0x55, kData2, 2); return s; },
         hex("EF 01 FF FF FF FF 08 00 04 D1 D2 01 AF")},
        {"lockbin", [] { auto s = std::make_unique<CmdSet_LockModuleBin>(); s->compose(kLockBin.data(), kLockBin.size()); return s; },
         hex("EF 01 FF FF FF FF 01 00 03 01 00 05")},
    };
    // Every row goes through the fixture's two-pass wrap, so the size query is checked for each
    // kind too.
    for (auto& r : rows) {
        auto set = r.make();
        Bytes got;
        EXPECT_EQ(wrap(set.get(), &got), COSRet::OK) << r.name;
        EXPECT_EQ(got, r.want) << r.name;
    }
}

// A one-byte send header replaces H. The length field and module frame follow it unchanged, so the
// frame shrinks from 18 to 14 bytes.
TEST_F(Codec, WrapUsesTheSendHeaderOfTheRecord) {
    uint8_t f1 = 0xF1;
    ASSERT_EQ(param.setSendHeader(&f1, 1), COSRet::OK);
    CmdSet_SModule s;
    s.compose(0x01, nullptr, 0);
    Bytes got;
    ASSERT_EQ(wrap(&s, &got), COSRet::OK);
    EXPECT_EQ(got, hex("F1 00 0B EF 01 FF FF 00 00 00 01 01 11 89"));
}

// Each row gets a fresh record. withParam false passes a null record, and clearSendHeader empties
// the send header. The length check after the call shows that a refused wrap leaves *ioLen alone.
TEST_F(Codec, WrapRefusals) {
    static const uint8_t d[] = {1, 2, 3};
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CmdSet>()> make;
        bool withParam;
        bool clearSendHeader;
        uint32_t want;
    };
    // These factories are shared by several rows, so the same set is checked against each refusal
    // cause.
    auto smod = [] { auto s = std::make_unique<CmdSet_SModule>(); s->compose(0x01, nullptr, 0); return s; };
    auto apdu = [] { auto s = std::make_unique<CmdSet_UKeyEx>(); s->compose(0, 0xA4, 0, 0); return s; };
    auto bin = [] { auto s = std::make_unique<CmdSet_BinStream>(); s->compose(d, 3); return s; };
    auto sbin = [] { auto s = std::make_unique<CmdSet_SModuleBin>(); s->compose(d, 3); return s; };
    std::vector<Row> rows = {
        {"unaccepted kind", [] { auto s = std::make_unique<CmdSet_Simplest>(); s->compose(0x91); return s; }, true, false, COSRet::PROTOCOL_CMDSET_UNSUPPORT},
        {"ukeyex no param", apdu, false, false, COSRet::ARGUMENTBAD},
        {"ukeyex no header", apdu, true, true, COSRet::ARGUMENTBAD},
        {"ukeyex never composed", [] { return std::make_unique<CmdSet_UKeyEx>(); }, true, false, COSRet::APDU_CASE_INVALID},
        {"binstream no param", bin, false, false, COSRet::ARGUMENTBAD},
        {"binstream no header", bin, true, true, COSRet::ARGUMENTBAD},
        {"binstream no data", [] { return std::make_unique<CmdSet_BinStream>(); }, true, false, COSRet::ARGUMENTBAD},
        {"purebinstream no data", [] { return std::make_unique<CmdSet_PureBinStream>(); }, true, false, COSRet::ARGUMENTBAD},
        {"smodule no param", smod, false, false, COSRet::ARGUMENTBAD},
        {"smodule no header", smod, true, true, COSRet::ARGUMENTBAD},
        {"smodule length without data", [] { auto s = std::make_unique<CmdSet_SModule>(); s->m_cmd = 1; s->m_dataLen = 4; return s; }, true, false, COSRet::ARGUMENTBAD},
        {"uartukeyex no param", [] { auto s = std::make_unique<CmdSet_UartUKeyEx>(); s->compose(0, 0x84, 0, 0); return s; }, false, false, COSRet::ARGUMENTBAD},
        {"smodulebin 8 bytes or less", sbin, true, false, COSRet::ARGUMENTBAD},
        {"smodulebin no param", [] { static const Bytes f = hex("EF 01 FF FF 00 00 00 01 A1"); auto s = std::make_unique<CmdSet_SModuleBin>(); s->compose(f.data(), f.size()); return s; }, false, false, COSRet::ARGUMENTBAD},
        {"lock unknown package", [] { auto s = std::make_unique<CmdSet_LockModule>(); s->m_packageType = static_cast<CmdSet_LockModule::_PackageType>(9); return s; }, true, false, COSRet::NOT_SUPPORTED},
        {"lockbin 8 bytes or less", [] { static const Bytes f(8, 1); auto s = std::make_unique<CmdSet_LockModuleBin>(); s->compose(f.data(), f.size()); return s; }, true, false, COSRet::ARGUMENTBAD},
    };
    for (auto& r : rows) {
        ProtocalParam_WBFKey p;
        // An empty send header makes tagged kinds refuse with ARGUMENTBAD rather than send a frame
        // with no header.
        if (r.clearSendHeader) p.setSendHeader(nullptr, 0);
        auto set = r.make();
        // 100 bytes fits every frame in the table, so these refusals come from the set or the
        // record, not from buffer size.
        size_t n = 100;
        uint8_t buf[100];
        EXPECT_EQ(codec.wrapCmd(nullptr, r.withParam ? &p : nullptr, set.get(), buf, &n), r.want) << r.name;
        EXPECT_EQ(n, 100u) << r.name;
    }
    // A null set is refused before the null buffer or length is looked at.
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, nullptr, nullptr, nullptr), COSRet::ARGUMENTBAD);
    // A null ioLen is refused by every kind.
    std::vector<std::unique_ptr<CmdSet>> sets;
    // Three kinds are tried here: a module command, an APDU and a stream. Each must check ioLen
    // itself.
    sets.push_back(smod());
    sets.push_back(apdu());
    sets.push_back(bin());
    for (auto& s : sets) {
        EXPECT_EQ(codec.wrapCmd(nullptr, &param, s.get(), nullptr, nullptr), COSRet::ARGUMENTBAD);
    }
}

// "A1" needs 7 + 11 = 18 bytes. A buffer one byte short returns BUFFER_TOO_SMALL.
TEST_F(Codec, OutputRuleShortBufferLeavesLengthAndBytes) {
    CmdSet_SModule s;
    s.compose(0xA1, nullptr, 0);
    size_t need = 0;
    ASSERT_EQ(codec.wrapCmd(nullptr, &param, &s, nullptr, &need), COSRet::OK);
    EXPECT_EQ(need, 18u);
    Bytes buf(need - 1, 0x77);
    size_t n = buf.size();
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, &s, buf.data(), &n), COSRet::BUFFER_TOO_SMALL);
    // On a short buffer the length is not rewritten to the needed size. The caller must size it by
    // a null-buffer query.
    EXPECT_EQ(n, need - 1);
    // The 0x77 fill shows that no partial frame is written before the size check.
    EXPECT_EQ(buf, Bytes(need - 1, 0x77));
}

// The 16-bit P field holds at most 65535, so a payload of 65536 cannot be expressed and must be
// refused, not truncated.
TEST_F(Codec, FramesBeyondTheSixteenBitFieldsAreRefused) {
    Bytes big(65536, 0x5A);
    struct Row {
        size_t len;
        uint32_t want;
    } bin[] = {{65535, COSRet::OK}, {65536, COSRet::DATA_LEN_ERROR}};
    for (auto& r : bin) {
        CmdSet_BinStream s;
        s.compose(big.data(), r.len);
        Bytes out;
        EXPECT_EQ(wrap(&s, &out), r.want) << r.len;
        if (r.want == COSRet::OK) {
            // A stream frame is the data plus the 7-byte tag overhead.
            EXPECT_EQ(out.size(), r.len + 7);
        }
    }
    // Module frame inside the tag frame: payload = 1 + data + 10.
    struct Row smod[] = {{65524, COSRet::OK}, {65525, COSRet::DATA_LEN_ERROR}, {65536, COSRet::DATA_LEN_ERROR}};
    for (auto& r : smod) {
        CmdSet_SModule s;
        s.compose(0x40, big.data(), r.len);
        EXPECT_EQ(wrap(&s, nullptr), r.want) << r.len;
    }
    CmdSet_PureBinStream pure;
    pure.compose(big.data(), big.size());  // no length field: nothing to overflow
    EXPECT_EQ(wrap(&pure, nullptr), COSRet::OK);
}

// The encrypted body is cmd + data. It is always padded by at least one byte to whole 16-byte
// blocks, so n = (plain / 16 + 1) * 16.
TEST_F(Codec, EncryptedCommandFlagPaddingAndIvFromTheRecord) {
    CmdCryptParam crypt = keyRecord(kKey, kIv);
    // The sizes sit on both sides of a block boundary. Data 14 gives plain 15 and n 16; data 15
    // gives plain 16 and n 32, a full extra block; data 31 gives plain 32 and n 48.
    for (size_t dataLen : {0u, 14u, 15u, 16u, 31u}) {
        Bytes data(dataLen);
        // Distinct byte values make a shifted or dropped byte show after decryption.
        for (size_t i = 0; i < dataLen; ++i) data[i] = static_cast<uint8_t>(i * 7);
        CmdSet_SModule s;
        s.compose(0xB4, dataLen ? data.data() : nullptr, dataLen);
        Bytes f;
        ASSERT_EQ(wrap(&s, &f, &crypt), COSRet::OK);
        const size_t plain = 1 + dataLen;
        const size_t n = (plain / 16 + 1) * 16;
        ASSERT_EQ(f.size(), 7 + 10 + n) << dataLen;
        // P counts the ciphertext plus the 10 module bytes, not the plaintext length.
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), cat({H, be16(n + 10), hex("EF 01 FF FF 00")}));
        // A flag of 01 marks the body as ciphertext.
        EXPECT_EQ(f[12], 0x01);
        EXPECT_EQ(Bytes(f.begin() + 13, f.begin() + 15), be16(n));
        Bytes ct(f.begin() + 15, f.begin() + 15 + static_cast<long>(n));
        EXPECT_EQ(Bytes(f.end() - 2, f.end()), crcOf(ct));  // CRC over the ciphertext
        bool ok = false;
        // Decrypting with kIv, the record's IV, must recover cmd + data exactly. This shows the
        // codec took its IV from the record.
        Bytes pt = sm4cbc(kKey.data(), kIv.data(), ct, false, &ok);
        ASSERT_TRUE(ok) << dataLen;
        EXPECT_EQ(pt, cat({Bytes{0xB4}, data}));
    }
}

// The body is built from the key bytes themselves: cmd = kKey[0] plus the remaining 15 bytes.
TEST_F(Codec, EncryptedBodyMatchesTheStandardSm4Vector) {
    // Body = the standard plaintext 0123...3210 with a zero IV: the first
    // ciphertext block is the standard ciphertext.
    CmdCryptParam crypt = keyRecord(kKey, Bytes(16, 0));
    CmdSet_SModule s;
    s.compose(kKey[0], kKey.data() + 1, 15);
    Bytes f;
    ASSERT_EQ(wrap(&s, &f, &crypt), COSRet::OK);
    // A 16-byte plaintext still gets a full padding block, giving 32 ciphertext bytes.
    ASSERT_EQ(f.size(), 7u + 10 + 32);
    // With a zero IV, the first CBC block is the plain SM4 block of the body. Only bytes 15 to 30
    // are compared, since the second block depends on the padding.
    EXPECT_EQ(Bytes(f.begin() + 15, f.begin() + 31), hex("681edf34d206965e86b3e94f536e4246"));
}

TEST_F(Codec, EncryptedUartApduAndShortKeyRecord) {
    CmdCryptParam crypt = keyRecord(kKey, kIv);
    CmdSet_UartUKeyEx s;
    // Le 8 on the UART APDU is encoded as 00 00 08, the three bytes seen after decryption.
    s.compose(0x00, 0x84, 0x00, 0x00, size_t(8));
    Bytes f;
    ASSERT_EQ(wrap(&s, &f, &crypt), COSRet::OK);
    EXPECT_EQ(f[12], 0x01);
    Bytes ct(f.begin() + 15, f.end() - 2);
    EXPECT_EQ(sm4cbc(kKey.data(), kIv.data(), ct, false), hex("00 84 00 00 00 00 08"));

    // An 8-byte key is refused at wrap time with ARGUMENTBAD rather than used.
    CmdCryptParam shortKey = keyRecord(Bytes(8, 1), kIv);
    CmdSet_SModule m;
    m.compose(0x01, nullptr, 0);
    EXPECT_EQ(wrap(&m, nullptr, &shortKey), COSRet::ARGUMENTBAD);
}

TEST_F(Codec, ModuleAnswerStatusAndData) {
    CmdSet_SModule a;
    a.resetInData();
    // For a module answer, the first body byte goes to m_status and the rest to m_inData. So body
    // 00 11 22 33 gives status 00 and 3 data bytes.
    ASSERT_EQ(unwrap(tag(moduleFrame(0, hex("00 11 22 33"))), &a), COSRet::OK);
    EXPECT_EQ(a.m_status, 0x00);
    ASSERT_EQ(a.m_inLen, 3u);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + 3), hex("11 22 33"));
    // "status 00, no data"
    a.resetInData();
    // This is a body of the single byte 00 with CRC 00 00. The codec accepts it as status 00 with
    // no data.
    ASSERT_EQ(unwrap(hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00"), &a), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 0u);
    // Bytes after the announced payload are not part of the answer.
    a.resetInData();
    // P announces only the 12-byte module frame, so the trailing 99 99 is never read as part of
    // the answer.
    ASSERT_EQ(unwrap(cat({tag(moduleFrame(0, hex("FC"))), hex("99 99")}), &a), COSRet::OK);
    EXPECT_EQ(a.m_status, 0xFC);
    // An answer set without a buffer learns only the length; a short buffer refuses.
    CmdSet_SModule noBuf;
    // noBuf is not reset, so the codec sees no buffer and only reports the data length.
    ASSERT_EQ(unwrap(tag(moduleFrame(0, hex("00 11 22 33"))), &noBuf), COSRet::OK);
    EXPECT_EQ(noBuf.m_inLen, 3u);
    a.resetInData();
    // On entry m_inLen is the room in m_inData. Three data bytes into room for 2 refuse, and
    // m_inLen keeps the caller's value.
    a.m_inLen = 2;
    EXPECT_EQ(unwrap(tag(moduleFrame(0, hex("00 11 22 33"))), &a), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(a.m_inLen, 2u);
}

TEST_F(Codec, MalformedModuleAnswersAreRefused) {
    const Bytes body = hex("00 A1 A2 A3");
    // The offsets used by the rows below are: tag header 0-4, P 5-6, sync 7-8, flag 12, N 13-14,
    // body 15-18 and CRC 19-20. b[16] is the first data byte.
    const Bytes good = tag(moduleFrame(0, body));  // P = 14 at bytes 5-6, N at 13-14
    auto with = [&](std::function<void(Bytes&)> f) { Bytes b = good; f(b); return b; };
    struct Row {
        const char* name;
        Bytes in;
        uint32_t want;
    } rows[] = {
        {"crc swapped", with([](Bytes& b) { std::swap(b[b.size() - 1], b[b.size() - 2]); }), COSRet::RECEIVE_DATA_INVALID},
        {"body byte flipped", with([](Bytes& b) { b[16] ^= 1; }), COSRet::RECEIVE_DATA_INVALID},
        {"tag header", with([](Bytes& b) { b[0] = 'W'; }), COSRet::RECEIVE_DATA_INVALID},
        {"tag header last byte", with([](Bytes& b) { b[4] = 0xC1; }), COSRet::RECEIVE_DATA_INVALID},
        {"sync bytes", with([](Bytes& b) { b[8] = 0x02; }), COSRet::RECEIVE_DATA_INVALID},
        {"P says more than arrived", with([](Bytes& b) { b[6] += 1; }), COSRet::RECEIVE_DATA_INVALID},
        {"P says far more", with([](Bytes& b) { b[5] = 0xFF; }), COSRet::RECEIVE_DATA_INVALID},
        {"P says less", with([](Bytes& b) { b[6] -= 1; }), COSRet::RECEIVE_DATA_INVALID},
        {"N says more", with([](Bytes& b) { b[14] += 1; }), COSRet::RECEIVE_DATA_INVALID},
        {"N says far more", with([](Bytes& b) { b[13] = 0xFF; }), COSRet::RECEIVE_DATA_INVALID},
        {"N says less", with([](Bytes& b) { b[14] -= 1; }), COSRet::RECEIVE_DATA_INVALID},
        {"empty body", hex("56 58 52 44 C0 00 0A EF 01 FF FF 00 00 00 00 00 00"), COSRet::RECEIVE_DATA_INVALID},
        {"P of 10", hex("56 58 52 44 C0 00 0A EF 01 FF FF 00 00 00 01 00 00"), COSRet::RECEIVE_DATA_INVALID},
        {"header only", hex("56 58 52 44 C0"), COSRet::RECEIVE_DATA_INVALID},
        {"nothing", Bytes{}, COSRet::RECEIVE_DATA_INVALID},
        {"flag without key record", tag(moduleFrame(1, Bytes(16, 0x42))), COSRet::ARGUMENTBAD},
    };
    for (auto& r : rows) {
        CmdSet_SModule a;
        a.resetInData();
        // 0x5A is a sentinel. It shows that nothing is copied into the set on refusal, even when
        // the fault is found late, as with the CRC.
        a.m_status = 0x5A;
        EXPECT_EQ(unwrap(r.in, &a), r.want) << r.name;
        EXPECT_EQ(a.m_status, 0x5A) << r.name;  // nothing copied
        // resetInData leaves m_inLen at the full capacity, and a refused answer must not change
        // it.
        EXPECT_EQ(a.m_inLen, CmdSet::IN_DATA_CAPACITY) << r.name;
    }
    // A null answer set, a null input and a null record are each refused with ARGUMENTBAD.
    EXPECT_EQ(unwrap(good, nullptr), COSRet::ARGUMENTBAD);
    CmdSet_SModule a;
    EXPECT_EQ(codec.unwrapCmd(nullptr, &param, nullptr, 5, &a), COSRet::ARGUMENTBAD);
    EXPECT_EQ(codec.unwrapCmd(nullptr, nullptr, good.data(), good.size(), &a), COSRet::ARGUMENTBAD);
}

// Every prefix of a good answer is refused (and, under the sanitizer, read
// only within its own bytes).
TEST_F(Codec, EveryTruncationIsRefusedWithinTheBytesReceived) {
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<CmdSet>()> make;
        Bytes good;
    } kinds[] = {
        {"smodule", [] { return std::make_unique<CmdSet_SModule>(); }, tag(moduleFrame(0, hex("00 01 02 03 04")))},
        {"uartukeyex", [] { return std::make_unique<CmdSet_UartUKeyEx>(); }, tag(moduleFrame(0, hex("01 02 90 00")))},
        {"ukeyex", [] { return std::make_unique<CmdSet_UKeyEx>(); }, tag(hex("01 02 03 90 00"))},
        {"smodulebin", [] { return std::make_unique<CmdSet_SModuleBin>(); }, tag(moduleFrame(0, hex("00 01 02")))},
        {"binstream", [] { return std::make_unique<CmdSet_BinStream>(); }, tag(hex("01 02 03"))},
        {"lock", [] { return std::make_unique<CmdSet_LockModule>(); }, hex("EF 01 FF FF FF FF 07 00 04 00 33 00 3E")},
        {"lockbin", [] { return std::make_unique<CmdSet_LockModuleBin>(); }, hex("EF 01 FF FF FF FF 07 00 04 00 33 00 3E")},
    };
    for (auto& k : kinds) {
        auto full = k.make();
        full->resetInData();
        ASSERT_EQ(unwrap(k.good, full.get()), COSRet::OK) << k.name;
        // Prefixes run from 0 bytes to one short of the whole. The whole answer is the OK case
        // checked just above.
        for (size_t n = 0; n < k.good.size(); ++n) {
            auto a = k.make();
            a->resetInData();
            uint32_t r = unwrap(Bytes(k.good.begin(), k.good.begin() + static_cast<long>(n)), a.get());
            EXPECT_NE(r, COSRet::OK) << k.name << " prefix " << n;
            // Only these two codes are allowed, so a prefix must never reach a crypto, buffer or
            // other error path.
            EXPECT_TRUE(r == COSRet::RECEIVE_DATA_INVALID || r == COSRet::ARGUMENTBAD) << k.name << " " << n;
        }
    }
}

TEST_F(Codec, EncryptedAnswerRoundTripAndWrongKey) {
    CmdCryptParam crypt = keyRecord(kKey, kIv);
    const Bytes plain = hex("00 DE AD BE EF");
    // The helper's ciphertext stands in for a module answer. Decrypting it must give status 00 and
    // the data DE AD BE EF.
    const Bytes ct = sm4cbc(kKey.data(), kIv.data(), plain, true);
    const Bytes answer = tag(moduleFrame(0x01, ct));

    CmdSet_SModule a;
    a.resetInData();
    ASSERT_EQ(unwrap(answer, &a, &crypt), COSRet::OK);
    EXPECT_EQ(a.m_status, 0x00);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), hex("DE AD BE EF"));

    CmdCryptParam wrong = keyRecord(hex("00112233445566778899aabbccddeeff"), kIv);
    a.resetInData();
    // A wrong key gives CRYPTO_FAIL, not garbage data taken as the answer.
    EXPECT_EQ(unwrap(answer, &a, &wrong), COSRet::CRYPTO_FAIL);
    // A flagged body that is not whole blocks cannot be ciphertext.
    a.resetInData();
    // A 15-byte body is not a whole number of blocks, so it is refused before any data is copied.
    EXPECT_EQ(unwrap(tag(moduleFrame(0x01, Bytes(15, 1))), &a, &crypt), COSRet::CRYPTO_FAIL);
    // Bit 0 decides: flag 03 is also decrypted, flag 02 is plaintext.
    a.resetInData();
    // Only bit 0 of the flag selects decryption. So flag 03 is decrypted, and flag 02 without a
    // record is read as plaintext: status E1, data 05.
    EXPECT_EQ(unwrap(tag(moduleFrame(0x03, ct)), &a, &crypt), COSRet::OK);
    a.resetInData();
    ASSERT_EQ(unwrap(tag(moduleFrame(0x02, hex("E1 05"))), &a), COSRet::OK);
    EXPECT_EQ(a.m_status, 0xE1);

    // Wrap then decrypt the codec's own frame with the codec: the pair agrees.
    CmdSet_SModule c;
    static const Bytes kData = hex("DE AD");
    c.compose(0x00, kData.data(), kData.size());
    Bytes f;
    // The codec's own command frame parses back as an answer. This works only because the default
    // send and receive headers are both H.
    ASSERT_EQ(wrap(&c, &f, &crypt), COSRet::OK);
    a.resetInData();
    ASSERT_EQ(unwrap(f, &a, &crypt), COSRet::OK);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), kData);
}

// With a key record (the command went encrypted) only an encrypted answer is
// the module's: a plaintext one, e.g. "match, slot 5" put on the line by
// someone without the key, is refused and nothing of it is copied.
TEST_F(Codec, PlaintextAnswerOnAnEncryptedChannelIsRefused) {
    CmdCryptParam crypt = keyRecord(kKey, kIv);
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CmdSet>()> make;
        Bytes body;
    } rows[] = {
        {"smodule", [] { return std::make_unique<CmdSet_SModule>(); }, hex("E1 00 05 00 64")},
        {"uartukeyex", [] { return std::make_unique<CmdSet_UartUKeyEx>(); }, hex("01 02 90 00")},
    };
    for (auto& r : rows) {
        for (uint8_t flag : {uint8_t(0x00), uint8_t(0x02)}) {
            auto a = r.make();
            a->resetInData();
            // Under a key record, flags 00 and 02 both mean plaintext and are refused outright.
            // m_inLen stays at capacity.
            EXPECT_EQ(unwrap(tag(moduleFrame(flag, r.body)), a.get(), &crypt), COSRet::RECEIVE_DATA_INVALID)
                << r.name << " flag " << int(flag);
            EXPECT_EQ(a->m_inLen, CmdSet::IN_DATA_CAPACITY) << r.name;
        }
        // The same body encrypted under the key is taken; plaintext without a
        // key record still is too.
        auto a = r.make();
        a->resetInData();
        // The same body encrypted under the record's key and flagged 01 is accepted.
        EXPECT_EQ(unwrap(tag(moduleFrame(0x01, sm4cbc(kKey.data(), kIv.data(), r.body, true))), a.get(), &crypt),
                  COSRet::OK)
            << r.name;
        a->resetInData();
        // Without a key record, the plaintext form is still accepted.
        EXPECT_EQ(unwrap(tag(moduleFrame(0x00, r.body)), a.get()), COSRet::OK) << r.name;
    }
    CmdSet_SModule s;
    s.resetInData();
    s.m_status = 0x5A;
    // The status sentinel confirms no byte of the refused plaintext reached the set.
    EXPECT_NE(unwrap(tag(moduleFrame(0x00, hex("E1 00 05 00 64"))), &s, &crypt), COSRet::OK);
    EXPECT_EQ(s.m_status, 0x5A);
}

TEST_F(Codec, ApduAndStreamAnswers) {
    CmdSet_UKeyEx u;
    u.resetInData();
    // For an APDU answer, the last two payload bytes are the big-endian status word and anything
    // before them is data. So 90 00 gives m_sw 0x9000 and no data.
    ASSERT_EQ(unwrap(hex("56 58 52 44 C0 00 02 90 00"), &u), COSRet::OK);
    EXPECT_EQ(u.m_sw, 0x9000);
    EXPECT_EQ(u.m_inLen, 0u);
    u.resetInData();
    ASSERT_EQ(unwrap(hex("56 58 52 44 C0 00 05 AA BB CC 6A 82"), &u), COSRet::OK);
    EXPECT_EQ(u.m_sw, 0x6A82);
    EXPECT_EQ(Bytes(u.m_inData, u.m_inData + 3), hex("AA BB CC"));

    CmdSet_UKeyEx2 u2;
    u2.resetInData();
    // 01 63 C2 gives one data byte and m_sw 0x63C2.
    ASSERT_EQ(unwrap(hex("56 58 52 44 C0 00 03 01 63 C2"), &u2), COSRet::OK);
    EXPECT_EQ(u2.m_sw, 0x63C2);

    CmdSet_UartUKeyEx uart;
    uart.resetInData();
    // The UART APDU answer is the module body with no status byte. Data 55 66 is followed by the
    // status word 90 00.
    ASSERT_EQ(unwrap(tag(moduleFrame(0, hex("55 66 90 00"))), &uart), COSRet::OK);
    EXPECT_EQ(uart.m_sw, 0x9000);
    EXPECT_EQ(Bytes(uart.m_inData, uart.m_inData + uart.m_inLen), hex("55 66"));

    CmdSet_BinStream b;
    b.resetInData();
    ASSERT_EQ(unwrap(hex("56 58 52 44 C0 00 00"), &b), COSRet::OK);
    EXPECT_EQ(b.m_inLen, 0u);

    CmdSet_PureBinStream pure;
    pure.resetInData();
    // A pure stream answer has no header or length, so all 3 received bytes are data.
    ASSERT_EQ(unwrap(hex("01 02 03"), &pure), COSRet::OK);
    EXPECT_EQ(pure.m_inLen, 3u);

    CmdSet_SModuleBin sb;
    sb.resetInData();
    const Bytes mf = moduleFrame(0, hex("00 01 02"));
    ASSERT_EQ(unwrap(tag(mf), &sb), COSRet::OK);
    // SModuleBin returns the module frame with its CRC checked and then dropped. This is the
    // reverse of wrap, which appends the CRC.
    EXPECT_EQ(Bytes(sb.m_inData, sb.m_inData + sb.m_inLen), Bytes(mf.begin(), mf.end() - 2));

    struct Row {
        const char* name;
        std::function<std::unique_ptr<CmdSet>()> make;
        Bytes in;
        uint32_t want;
    } rows[] = {
        {"ukeyex P of 1", [] { return std::make_unique<CmdSet_UKeyEx>(); }, hex("56 58 52 44 C0 00 01 90 00"), COSRet::RECEIVE_DATA_INVALID},
        {"ukeyex one byte", [] { return std::make_unique<CmdSet_UKeyEx>(); }, hex("56"), COSRet::RECEIVE_DATA_INVALID},
        {"ukeyex P lies", [] { return std::make_unique<CmdSet_UKeyEx>(); }, hex("56 58 52 44 C0 00 09 90 00"), COSRet::RECEIVE_DATA_INVALID},
        {"binstream P lies", [] { return std::make_unique<CmdSet_BinStream>(); }, hex("56 58 52 44 C0 00 03 01 02"), COSRet::RECEIVE_DATA_INVALID},
        {"binstream header", [] { return std::make_unique<CmdSet_BinStream>(); }, hex("56 58 52 44 C1 00 00"), COSRet::RECEIVE_DATA_INVALID},
        {"uart body of one byte", [] { return std::make_unique<CmdSet_UartUKeyEx>(); }, tag(moduleFrame(0, hex("90"))), COSRet::RECEIVE_DATA_INVALID},
        {"uart P smaller than N+10", [] { return std::make_unique<CmdSet_UartUKeyEx>(); }, cat({H, be16(12), moduleFrame(0, hex("01 02 90 00"))}), COSRet::RECEIVE_DATA_INVALID},
        {"smodulebin shorter than L+13", [] { return std::make_unique<CmdSet_SModuleBin>(); }, hex("56 58 52 44 C0 00 0A EF 01 FF FF 00 00 00 00 00 00"), COSRet::ARGUMENTBAD},
        {"smodulebin crc", [] { return std::make_unique<CmdSet_SModuleBin>(); }, cat({tag(Bytes(mf.begin(), mf.end() - 1)), hex("00")}), COSRet::RECEIVE_DATA_INVALID},
        {"smodulebin empty body", [] { return std::make_unique<CmdSet_SModuleBin>(); }, hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 00 00 00 00"), COSRet::RECEIVE_DATA_INVALID},
    };
    for (auto& r : rows) {
        auto a = r.make();
        a->resetInData();
        EXPECT_EQ(unwrap(r.in, a.get()), r.want) << r.name;
    }
    ProtocalParam_WBFKey noRecv;
    // An empty receive header refuses every tagged answer before parsing.
    noRecv.setRecvHeader(nullptr, 0);
    Bytes in = hex("56 58 52 44 C0 00 02 90 00");
    EXPECT_EQ(codec.unwrapCmd(nullptr, &noRecv, in.data(), in.size(), &u), COSRet::ARGUMENTBAD);
}

TEST_F(Codec, LockModuleAnswers) {
    CmdSet_LockModule l;
    // The lock answer fills its fields straight from the packet: identifier at offset 6, address
    // at offsets 2-5 and, for an ACK, the code as the first content byte.
    ASSERT_EQ(unwrap(hex("EF 01 FF FF FF FF 07 00 03 00 00 0A"), &l), COSRet::OK);
    EXPECT_EQ(l.m_packageType, CmdSet_LockModule::PACKAGE_ACK);
    EXPECT_EQ(l.m_cmd, 0x00);
    EXPECT_TRUE(l.m_content.empty());
    EXPECT_EQ(Bytes(l.m_address, l.m_address + 4), hex("FF FF FF FF"));

    // Sum: 07 + 00 + 05 + 01 + AA + BB = 0x172, so the checksum is 01 72. Code 01 and content AA
    // BB are taken apart here.
    ASSERT_EQ(unwrap(hex("EF 01 12 34 56 78 07 00 05 01 AA BB 01 72"), &l), COSRet::OK);
    EXPECT_EQ(l.m_packageType, CmdSet_LockModule::PACKAGE_ACK);
    EXPECT_EQ(l.m_cmd, 0x01);
    EXPECT_EQ(l.m_content, hex("AA BB"));
    EXPECT_EQ(Bytes(l.m_address, l.m_address + 4), hex("12 34 56 78"));

    // For a LAST packet m_cmd reads 0 and the whole content, D1 D2, goes to m_content.
    ASSERT_EQ(unwrap(hex("EF 01 FF FF FF FF 08 00 04 D1 D2 01 AF"), &l), COSRet::OK);
    EXPECT_EQ(l.m_packageType, CmdSet_LockModule::PACKAGE_LAST);
    EXPECT_EQ(l.m_cmd, 0x00);
    EXPECT_EQ(l.m_content, hex("D1 D2"));

    struct Row {
        const char* name;
        Bytes in;
        uint32_t want;
    } rows[] = {
        {"sum", hex("EF 01 FF FF FF FF 07 00 03 00 00 0B"), COSRet::RECEIVE_DATA_INVALID},
        {"identifier 05", hex("EF 01 FF FF FF FF 05 00 03 00 00 08"), COSRet::RECEIVE_DATA_INVALID},
        {"ten bytes", hex("EF 01 FF FF FF FF 07 00 02 00"), COSRet::RECEIVE_DATA_INVALID},
        {"start", hex("EE 01 FF FF FF FF 07 00 03 00 00 0A"), COSRet::RECEIVE_DATA_INVALID},
        {"length lies", hex("EF 01 FF FF FF FF 07 00 09 00 00 10"), COSRet::RECEIVE_DATA_INVALID},
        {"ack without code", hex("EF 01 FF FF FF FF 07 00 02 00 09"), COSRet::RECEIVE_DATA_INVALID},
    };
    for (auto& r : rows) {
        CmdSet_LockModule a;
        EXPECT_EQ(unwrap(r.in, &a), r.want) << r.name;
    }

    CmdSet_LockModuleBin lb;
    lb.resetInData();
    const Bytes pkt = hex("00 00 FF FF FF FF 07 00 03 00 00 0A");  // start bytes not checked
    ASSERT_EQ(unwrap(pkt, &lb), COSRet::OK);
    // The whole packet is copied, checksum included, while the checksum itself is still checked.
    EXPECT_EQ(Bytes(lb.m_inData, lb.m_inData + lb.m_inLen), pkt);
    EXPECT_EQ(unwrap(hex("EF 01 FF FF FF FF 07 00 03 00 00 0B"), &lb), COSRet::RECEIVE_DATA_INVALID);
    // A 10-byte lock packet is an argument refusal here, unlike the data refusal that LockModule
    // gives.
    EXPECT_EQ(unwrap(hex("EF 01 FF FF FF FF 07 00 02 00"), &lb), COSRet::ARGUMENTBAD);
}

// The key record keeps its cipher contexts between frames: every frame
// starts again from the IV (the same plaintext gives the same ciphertext),
// and a key changed in the record (through setSymmKey or written in place)
// is used from the next frame on. Checked against the emulator's own
// libcrypto calls.
TEST(KeyRecordContexts, IvResetPerFrameAndKeyChangesTakeEffect) {
    std::array<uint8_t, 16> k1{}, k2{}, iv{};
    for (size_t i = 0; i < 16; ++i) {
        k1[i] = static_cast<uint8_t>(i);
        k2[i] = static_cast<uint8_t>(0xF0 - i);
        iv[i] = static_cast<uint8_t>(0x30 + i);
    }
    CmdCryptParam rec;
    ASSERT_EQ(rec.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k1.data(), 16, iv.data(), 16), 0u);
    const Bytes body = {0x31, 0x00, 0x05, 0x02, 0x00, 0x00};
    std::vector<uint8_t> f1, f2, f3, f4;
    // buildModuleFrame returns a module frame without the tag. The ciphertext runs from offset 8
    // up to the 2 CRC bytes.
    ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), f1), 0u);
    ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), f2), 0u);
    // Equal frames show the IV is restarted for each frame rather than chained on from the last
    // block.
    EXPECT_EQ(f1, f2);
    const Bytes c1(f1.begin() + 8, f1.end() - 2);
    EXPECT_EQ(fpemu::sm4CbcEncrypt(k1, iv, body), std::optional<Bytes>(c1));

    // A null IV keeps the record's IV. f3 matches k2 under the old iv.
    ASSERT_EQ(rec.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k2.data(), 16, nullptr, 0), 0u);
    ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), f3), 0u);
    EXPECT_EQ(fpemu::sm4CbcEncrypt(k2, iv, body), std::optional<Bytes>(Bytes(f3.begin() + 8, f3.end() - 2)));
    std::vector<uint8_t> plain;
    ASSERT_EQ(CmdProtocal_WBFKey::parseModuleFrame(&rec, f3.data(), f3.size(), plain), 0u);
    EXPECT_EQ(plain, body);

    std::memcpy(rec.m_key, k1.data(), 16);  // written in place
    ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), f4), 0u);
    // A key written straight into m_key is picked up by the next frame, so the record's contexts
    // do not keep the old key.
    EXPECT_EQ(f4, f1);
    // After the key goes back to k1, the frame made under k2 no longer parses.
    EXPECT_NE(CmdProtocal_WBFKey::parseModuleFrame(&rec, f3.data(), f3.size(), plain), 0u);  // k2's frame
}

// A copy of a key record ciphers as the record does, whether it is made
// before or after the record's first frame, and each goes on working when the
// other is gone (a copy sets up its own cipher contexts).
TEST(KeyRecordContexts, CopiesCipherAloneAndAlike) {
    std::array<uint8_t, 16> k{}, iv{};
    for (size_t i = 0; i < 16; ++i) {
        k[i] = static_cast<uint8_t>(0x11 * i);
        iv[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const Bytes body = {0xA1};
    const Bytes want(*fpemu::sm4CbcEncrypt(k, iv, body));
    auto cipherOf = [&](const CmdCryptParam& rec) {
        std::vector<uint8_t> f;
        EXPECT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), f), 0u);
        // The size guard avoids iterating past the frame when build fails and leaves fewer than 10
        // bytes.
        return f.size() < 10 ? Bytes() : Bytes(f.begin() + 8, f.end() - 2);
    };
    auto original = std::make_unique<CmdCryptParam>();
    ASSERT_EQ(original->setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k.data(), 16, iv.data(), 16), 0u);
    // before is copied prior to any frame, after and assigned only once the original has ciphered.
    // Both paths must give want.
    const CmdCryptParam before(*original);
    EXPECT_EQ(cipherOf(*original), want);
    auto after = std::make_unique<CmdCryptParam>(*original);
    CmdCryptParam assigned;
    assigned = *original;
    // Destroying the original and then one copy must leave the others working, so no copy shares
    // the original's cipher state.
    original.reset();
    EXPECT_EQ(cipherOf(before), want);
    EXPECT_EQ(cipherOf(*after), want);
    after.reset();
    EXPECT_EQ(cipherOf(assigned), want);
    EXPECT_EQ(cipherOf(before), want);
}

// Threads ciphering with one key record at once, both ways, each get their
// own frame's right bytes (a thread that finds the record's context in use
// ciphers with one of its own).
TEST(KeyRecordContexts, ThreadsCipherAtOnce) {
    std::array<uint8_t, 16> k{}, iv{};
    for (size_t i = 0; i < 16; ++i) {
        k[i] = static_cast<uint8_t>(0x5A ^ i);
        iv[i] = static_cast<uint8_t>(i * 7);
    }
    CmdCryptParam rec;
    ASSERT_EQ(rec.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k.data(), 16, iv.data(), 16), 0u);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Body lengths 1, 14, 27 and 40 pad to 16, 16, 32 and 48. So threads work on frames of
            // different block counts at the same time.
            const Bytes body(static_cast<size_t>(1 + t * 13), static_cast<uint8_t>(t + 1));
            const Bytes want(*fpemu::sm4CbcEncrypt(k, iv, body));
            for (int i = 0; i < kRounds; ++i) {
                std::vector<uint8_t> frame;
                std::vector<uint8_t> plain;
                // The short-circuit || means the ciphertext slice is only taken once build has
                // succeeded. Any bad build, ciphertext or parse counts once per round.
                if (CmdProtocal_WBFKey::buildModuleFrame(&rec, body.data(), body.size(), frame) != 0 ||
                    Bytes(frame.begin() + 8, frame.end() - 2) != want ||
                    CmdProtocal_WBFKey::parseModuleFrame(&rec, frame.data(), frame.size(), plain) != 0 ||
                    plain != body)
                    ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    // wrong must stay 0 over all 4 × 2000 rounds.
    EXPECT_EQ(wrong.load(), 0);
}

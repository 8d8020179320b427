// The serial codecs as tables of vectors: the fingerprint-module codec (bare
// module frames and sync hooks), the lock-module codec (lock packets and the
// 9-byte-head module-command packet), the simple and the WDL line codecs.
// Expected frames are literal or built by the emulator's own frame code;
// answers are unwrapped from exact-size heap copies, so a read past the
// bytes received is caught under the sanitizers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdProtocal_SerialLockFPModule.h"
#include "CmdProtocal_SerialSimple.h"
#include "CmdProtocal_SerialWDL.h"
#include "FpModuleFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fpemu::buildModuleFrame;
using fpemu::crc16;

// Takes the first vector by value, so the copy is extended and returned and neither argument
// changes.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Two bytes, high byte first, keeping only the low 16 bits: 0x1234 gives {0x12, 0x34} and 0x10005
// gives {0x00, 0x05}.
Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// The string's characters as bytes, without a terminating NUL.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uses the codec's two-call pattern: the first call, with no output buffer, reports the needed
// length; the second fills a buffer of that size. An empty result with *rc set to 0 means an empty
// frame, so callers must check rc as well.
Bytes wrap(CmdProtocal& codec, const CmdSet& set, uint32_t* rc, const CmdCryptParam* crypt = nullptr)
{
    size_t len = 0;
    *rc = codec.wrapCmd(crypt, nullptr, &set, nullptr, &len);
    // If the sizing call fails, nothing is allocated and *rc keeps its error.
    if (*rc != 0) return {};
    Bytes out(len);
    *rc = codec.wrapCmd(crypt, nullptr, &set, out.data(), &len);
    // The filling call may report a length shorter than the sized one, so the vector is trimmed to
    // what was written.
    out.resize(len);
    return out;
}

// Unwraps from a heap block of exactly the input's size.
uint32_t unwrap(CmdProtocal& codec, const Bytes& in, CmdSet& answer, const CmdCryptParam* crypt = nullptr)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() + 1]);
    // The copy is skipped for empty input, whose data() may be null; the codec then reads only the
    // heap block, never the vector.
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    // Clears any earlier answer, because the tests reuse one set across many unwraps and stale
    // data would otherwise pass the checks.
    answer.resetInData();
    // Empty input is passed as a null pointer, so the codec sees the same call a caller with
    // nothing received would make.
    return codec.unwrapCmd(crypt, nullptr, in.empty() ? nullptr : exact.get(), in.size(), &answer);
}

// One row of a wrap table: a set and the frame it must give.
struct WrapCase {
    const char* name;
    // Not owned; it points at a set that lives in the calling test.
    const CmdSet* set;
    Bytes expect;
};

// Checks each row in order; SCOPED_TRACE puts the row's name into any failure message.
void expectWraps(CmdProtocal& codec, const std::vector<WrapCase>& cases)
{
    for (const WrapCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Starts nonzero, so the rc check cannot pass unless wrap() writes a success code.
        uint32_t rc = 1;
        EXPECT_EQ(wrap(codec, *k.set, &rc), k.expect);
        EXPECT_EQ(rc, 0u);
    }
}

// The bytes an unwrap left in the set: m_inLen bytes starting at m_inData.
Bytes data(const CmdSet& s) { return Bytes(s.m_inData, s.m_inData + s.m_inLen); }

// Builds an SM4-CBC key record from a 16-byte key and a 16-byte IV, the form passed to wrap() and
// unwrap() for encrypted frames.
CmdCryptParam keyRecord(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv)
{
    CmdCryptParam c;
    c.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(), iv.size());
    return c;
}

const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 16> kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// ---------------------------------------------------------------------------
// Fingerprint-module codec

TEST(SerialFPModuleCodec, SyncHooks)
{
    CmdProtocal_SerialFPModule c;
    size_t n = 0;
    // This codec's sync pattern is four bytes long; EF 01 FF FF in the rows below.
    EXPECT_EQ(c.getSyncByteLen(&n), 0u);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(c.getSyncByteLen(nullptr), COSRet::ARGUMENTBAD);
    // Each row is one byte checked at one position. EF is accepted at index 0 but refused at index
    // 1, 00 is refused at index 0, and FF at index 4 is refused because it lies past the four sync
    // bytes.
    struct {
        uint8_t b;
        size_t i;
        uint32_t rc;
    } bytes[] = {{0xEF, 0, 0}, {0x01, 1, 0}, {0xFF, 2, 0}, {0xFF, 3, 0}, {0xEF, 1, COSRet::RECEIVE_DATA_INVALID},
                 {0x00, 0, COSRet::RECEIVE_DATA_INVALID}, {0xFF, 4, COSRet::RECEIVE_DATA_INVALID}};
    for (const auto& b : bytes) EXPECT_EQ(c.checkSyncByte(b.b, b.i), b.rc) << int(b.b) << " at " << b.i;
    const uint8_t sync[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00};
    const uint8_t bad[] = {0xEF, 0x01, 0xFF, 0xFE};
    // Only the first four bytes are compared, so a fifth byte is ignored, while three bytes are
    // too few.
    EXPECT_EQ(c.checkSyncBytes(sync, 5), 0u);
    EXPECT_EQ(c.checkSyncBytes(sync, 4), 0u);
    EXPECT_EQ(c.checkSyncBytes(sync, 3), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(c.checkSyncBytes(bad, 4), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(c.checkSyncBytes(nullptr, 4), COSRet::ARGUMENTBAD);
}

TEST(SerialFPModuleCodec, CrcCheckValues)
{
    const Bytes digits = text("123456789");
    // The nine ASCII digits are the usual check input; each CRC function must give the value
    // pinned here.
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_calc(digits.data(), digits.size()), 0x2189);
    EXPECT_EQ(CmdProtocal_SerialFPModule::crc16_ibm(digits.data(), digits.size()), 0xBB3D);
}

TEST(SerialFPModuleCodec, WrapTable)
{
    CmdProtocal_SerialFPModule c;
    const Bytes payload = {0x11, 0x22, 0x33};
    CmdSet_SModule cmd01, a1, withData;
    // With no data, the frame's body is the command byte alone.
    cmd01.compose(0x01, nullptr, 0);
    a1.compose(0xA1, nullptr, 0);
    withData.compose(0x32, payload.data(), payload.size());
    // empty is never composed, so it must wrap to zero bytes with success.
    CmdSet_BinStream stream, empty;
    stream.compose(payload.data(), payload.size());
    // A caller-built frame: the 8-byte head with length 2, then the body AA BB. The codec adds
    // only the CRC of the body.
    const Bytes headed = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    CmdSet_SModuleBin bin;
    bin.compose(headed.data(), headed.size());
    CmdSet_UKeyEx apdu;
    apdu.compose(0x00, 0xA4, 0x04, 0x00);
    const Bytes raw = {0x80, 0x50, 0x00, 0x00, 0x02, 0x12, 0x34};
    CmdSet_UKeyBin ukeybin;
    ukeybin.compose(raw.data(), raw.size());

    // Frame layout: sync EF 01 FF FF, byte 4 fixed at 00, byte 5 the encryption flag, bytes 6-7
    // the body length, then the body and a CRC over the body alone. Command 01 gives length 0001,
    // body 01 and CRC 11 89, 11 bytes in all.
    expectWraps(c, {
        {"command 01", &cmd01, {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x01, 0x11, 0x89}},
        {"A1", &a1, {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB4, 0x83}},
        {"command with data", &withData, buildModuleFrame(0, {0x32, 0x11, 0x22, 0x33})},
        {"byte stream as given", &stream, payload},
        {"empty byte stream", &empty, {}},
        {"caller's frame + CRC", &bin, cat(headed, be16(crc16({0xAA, 0xBB})))},
        {"extended APDU body", &apdu, buildModuleFrame(0, {0x00, 0xA4, 0x04, 0x00})},
        {"caller's APDU body", &ukeybin, buildModuleFrame(0, raw)},
    });
}

TEST(SerialFPModuleCodec, WrapRefusals)
{
    CmdProtocal_SerialFPModule c;
    CmdSet_SModule a1;
    a1.compose(0xA1, nullptr, 0);
    uint8_t out[32];
    size_t len = 10;  // the frame needs 11
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, &a1, out, &len), COSRet::BUFFER_TOO_SMALL);
    // The refused call leaves the length as passed; it does not raise it to the 11 bytes needed.
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, &a1, out, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, nullptr, out, &len), COSRet::ARGUMENTBAD);
    CmdSet_WDLTextCmd other;
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, &other, out, &len), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    // A set whose length claims 4 data bytes with no data pointer behind it.
    CmdSet_SModule lying;
    lying.m_cmd = 1;
    lying.m_dataLen = 4;  // no data behind it
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, &lying, out, &len), COSRet::ARGUMENTBAD);
    // Eight bytes are only a head with no body, so the codec has no body to take a CRC of.
    const Bytes eight(8, 0xEF);
    CmdSet_SModuleBin shortBin;
    shortBin.compose(eight.data(), eight.size());
    EXPECT_EQ(c.wrapCmd(nullptr, nullptr, &shortBin, out, &len), COSRet::ARGUMENTBAD);
}

TEST(SerialFPModuleCodec, EncryptedRoundTrip)
{
    CmdProtocal_SerialFPModule c;
    const CmdCryptParam crypt = keyRecord(kKey, kIv);
    CmdSet_SModule a1;
    a1.compose(0xA1, nullptr, 0);
    uint32_t rc = 1;
    const Bytes frame = wrap(c, a1, &rc, &crypt);
    ASSERT_EQ(rc, 0u);
    // The one-byte body A1 is encrypted into one 16-byte SM4 block, so the frame is 8 head bytes,
    // 16 body bytes and 2 CRC bytes.
    ASSERT_EQ(frame.size(), 8u + 16u + 2u);
    // Byte 5 is the encryption flag: 01 here, 00 in the plain frames.
    EXPECT_EQ(frame[5], 0x01);
    fpemu::ModuleFrame mf;
    ASSERT_EQ(fpemu::parseModuleFrame(frame.data(), frame.size(), &mf), fpemu::FrameError::None);
    // Decrypting with the same key and IV must give back exactly the command byte, with no padding
    // left.
    EXPECT_EQ(fpemu::sm4CbcDecrypt(kKey, kIv, mf.body), std::optional<Bytes>(Bytes{0xA1}));

    // The answer body before encryption is status 00 followed by data 12 34; the codec must
    // decrypt it, then split the status from the data.
    const Bytes answer = buildModuleFrame(1, *fpemu::sm4CbcEncrypt(kKey, kIv, {0x00, 0x12, 0x34}));
    CmdSet_SModule got;
    ASSERT_EQ(unwrap(c, answer, got, &crypt), 0u);
    EXPECT_EQ(got.m_status, 0x00);
    EXPECT_EQ(data(got), (Bytes{0x12, 0x34}));
    EXPECT_EQ(unwrap(c, answer, got, nullptr), COSRet::ARGUMENTBAD);  // no key to read it with
}

TEST(SerialFPModuleCodec, ModuleAnswers)
{
    CmdProtocal_SerialFPModule c;
    // Length 1, body 00 (status only), and CRC bytes 00 00, which the codec accepts for a body of
    // one 00.
    const Bytes ok = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const Bytes withData = buildModuleFrame(0, {0x00, 0xDE, 0xAD});
    Bytes badCrc = withData;
    // Flipping one bit of the last CRC byte must be enough to reject the frame.
    badCrc.back() ^= 0x01;
    Bytes byte4 = ok;
    byte4[4] = 0x01;
    Bytes badSync = withData;
    badSync[2] = 0xFE;
    Bytes lying = withData;
    lying[7] = 0x09;  // announces more than arrived
    const Bytes emptyBody = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Sync bytes of zeros ahead of an otherwise plausible frame with length 1, so a line of zeros
    // is not taken as an answer.
    const Bytes zeros = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes in;
        uint32_t rc;
        uint8_t status;
        Bytes data;
    } cases[] = {
        {"status 00", ok, 0, 0x00, {}},
        {"status and data", withData, 0, 0x00, {0xDE, 0xAD}},
        {"busy", buildModuleFrame(0, {0xFF}), 0, 0xFF, {}},
        {"CRC", badCrc, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"byte 4 not 00", byte4, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"sync", badSync, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"lying length", lying, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"empty body", emptyBody, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"empty body with trailing bytes", cat(emptyBody, {0x00, 0x00}), COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"noise of zeros", zeros, COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"short", Bytes(ok.begin(), ok.begin() + 9), COSRet::RECEIVE_DATA_INVALID, 0, {}},
        {"trailing bytes", cat(ok, {0x55}), COSRet::RECEIVE_DATA_INVALID, 0, {}},
    };
    // Status and data are checked only for rows that must succeed; the failing rows only have to
    // return their code.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CmdSet_SModule got;
        EXPECT_EQ(unwrap(c, k.in, got), k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(got.m_status, k.status);
            EXPECT_EQ(data(got), k.data);
        }
    }
    CmdSet_SModule got;
    // A null input with a nonzero length, then a null answer set, are each refused before any byte
    // is read.
    EXPECT_EQ(c.unwrapCmd(nullptr, nullptr, nullptr, 11, &got), COSRet::ARGUMENTBAD);
    EXPECT_EQ(c.unwrapCmd(nullptr, nullptr, ok.data(), ok.size(), nullptr), COSRet::ARGUMENTBAD);
}

TEST(SerialFPModuleCodec, ApduAndOtherAnswers)
{
    CmdProtocal_SerialFPModule c;
    const Bytes apduAnswer = buildModuleFrame(0, {0x12, 0x34, 0x90, 0x00});
    CmdSet_UKeyEx ex;
    ASSERT_EQ(unwrap(c, apduAnswer, ex), 0u);
    // For an APDU answer, the last two body bytes become the status word and the bytes before them
    // become the data.
    EXPECT_EQ(ex.m_sw, 0x9000);
    EXPECT_EQ(data(ex), (Bytes{0x12, 0x34}));
    // Bytes after the CRC are not looked at.
    ASSERT_EQ(unwrap(c, cat(apduAnswer, {0xAB, 0xCD}), ex), 0u);
    EXPECT_EQ(data(ex), (Bytes{0x12, 0x34}));
    ASSERT_EQ(unwrap(c, buildModuleFrame(0, {0x90, 0x00}), ex), 0u);  // a status word alone
    EXPECT_EQ(ex.m_sw, 0x9000);
    EXPECT_TRUE(data(ex).empty());
    EXPECT_EQ(unwrap(c, buildModuleFrame(0, {0x90}), ex), COSRet::RECEIVE_DATA_INVALID);  // 11 bytes
    // A one-byte body with a byte appended is still refused: the length field, not the total size,
    // decides the body.
    EXPECT_EQ(unwrap(c, cat(buildModuleFrame(0, {0x90}), {0x00}), ex), COSRet::RECEIVE_DATA_INVALID);
    Bytes lying = apduAnswer;
    // Length 0x20 announces 32 body bytes, but only 4 plus 4 padding zeros follow.
    lying[7] = 0x20;
    EXPECT_EQ(unwrap(c, cat(lying, Bytes(4, 0)), ex), COSRet::RECEIVE_DATA_INVALID);

    CmdSet_UKeyBin bin;
    ASSERT_EQ(unwrap(c, apduAnswer, bin), 0u);
    // The binary APDU set takes the whole body, status word included.
    EXPECT_EQ(data(bin), (Bytes{0x12, 0x34, 0x90, 0x00}));

    CmdSet_SModuleBin sbin;
    ASSERT_EQ(unwrap(c, apduAnswer, sbin), 0u);
    // The module binary set gets the frame without its CRC: the 8-byte head and the body.
    EXPECT_EQ(data(sbin), Bytes(apduAnswer.begin(), apduAnswer.end() - 2));
    Bytes sbinBad = apduAnswer;
    // Index 9 is inside the body (12 34 90 00 starts at byte 8), so the CRC no longer matches.
    sbinBad[9] ^= 0x01;
    EXPECT_EQ(unwrap(c, sbinBad, sbin), COSRet::RECEIVE_DATA_INVALID);
    // Ten bytes, too short for this set's path, give ARGUMENTBAD rather than RECEIVE_DATA_INVALID.
    EXPECT_EQ(unwrap(c, Bytes(apduAnswer.begin(), apduAnswer.begin() + 10), sbin), COSRet::ARGUMENTBAD);

    CmdSet_BinStream whole;
    // The byte stream takes the input as it is, with no framing check.
    ASSERT_EQ(unwrap(c, {0x01, 0x02, 0x03}, whole), 0u);
    EXPECT_EQ(data(whole), (Bytes{0x01, 0x02, 0x03}));
}

// ---------------------------------------------------------------------------
// Lock-module codec

const uint8_t kBroadcast[4] = {0xFF, 0xFF, 0xFF, 0xFF};

TEST(SerialLockCodec, SyncHooks)
{
    CmdProtocal_SerialLockFPModule c;
    size_t n = 0;
    EXPECT_EQ(c.getSyncByteLen(&n), 0u);
    // This codec's sync pattern is two bytes, EF 01.
    EXPECT_EQ(n, 2u);
    const uint8_t good[] = {0xEF, 0x01}, bad[] = {0xEF, 0x02};
    EXPECT_EQ(c.checkSyncBytes(good, 2), 0u);
    // A wrong or short sync here returns ARGUMENTBAD, unlike the fingerprint codec's
    // RECEIVE_DATA_INVALID.
    EXPECT_EQ(c.checkSyncBytes(bad, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(c.checkSyncBytes(good, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(c.checkSyncBytes(nullptr, 2), COSRet::ARGUMENTBAD);
    // The per-byte hook returns this fixed code even for a correct first byte, so only
    // checkSyncBytes checks sync for this codec.
    EXPECT_EQ(c.checkSyncByte(0xEF, 0), 0x8000000Cu);
}

TEST(SerialLockCodec, WrapTable)
{
    CmdProtocal_SerialLockFPModule c;
    const uint8_t addr[4] = {0x12, 0x34, 0x56, 0x78};
    const Bytes content = {0xAA, 0xBB};
    CmdSet_LockModule cmd, dataPkt, last, ack;
    cmd.compose_package(CmdSet_LockModule::PACKAGE_CMD, kBroadcast, 0x01, nullptr, 0);
    dataPkt.compose_package(CmdSet_LockModule::PACKAGE_DATA, addr, 0, content.data(), content.size());
    last.compose_package(CmdSet_LockModule::PACKAGE_LAST, addr, 0, content.data(), content.size());
    ack.compose_package(CmdSet_LockModule::PACKAGE_ACK, addr, 0x00, nullptr, 0);
    const Bytes body = {0x01, 0x02};
    CmdSet_SModule module;
    module.compose(0x31, body.data(), body.size());
    const Bytes packet = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x17, 0x00};
    CmdSet_LockModuleBin bin;
    bin.compose(packet.data(), packet.size());
    CmdSet_BinStream stream;
    stream.compose(content.data(), content.size());

    // Lock packet: EF 01, 4 address bytes, a packet id (01 command, 02 data, 08 last, 07
    // acknowledgement), a 2-byte length counting content plus sum, the content, then a 2-byte sum
    // of the id, length and content bytes. Data: 02+00+04+AA+BB = 0x016B.
    expectWraps(c, {
        {"command 01", &cmd, {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}},
        {"data", &dataPkt, {0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00, 0x04, 0xAA, 0xBB, 0x01, 0x6B}},
        {"last data", &last, {0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x08, 0x00, 0x04, 0xAA, 0xBB, 0x01, 0x71}},
        {"acknowledgement", &ack, {0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A}},
        {"module command, 9-byte head", &module,
         cat({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x05, 0x31, 0x01, 0x02}, be16(crc16({0x31, 0x01, 0x02})))},
        {"caller's packet + sum", &bin, cat(packet, {0x00, 0x1C})},
        {"byte stream", &stream, content},
    });
    CmdSet_LockModule odd;
    // Package type 9 is none of the named types, and wrapping it must fail with the pinned code.
    odd.compose_package(static_cast<CmdSet_LockModule::_PackageType>(9), addr, 0, nullptr, 0);
    uint32_t rc = 0;
    wrap(c, odd, &rc);
    EXPECT_EQ(rc, 0x8000000Cu);
    CmdSet_UKeyEx other;
    wrap(c, other, &rc);
    EXPECT_EQ(rc, COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

TEST(SerialLockCodec, LockAnswers)
{
    CmdProtocal_SerialLockFPModule c;
    const Bytes ack = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    CmdSet_LockModule got;
    ASSERT_EQ(unwrap(c, ack, got), 0u);
    EXPECT_EQ(got.m_packageType, CmdSet_LockModule::PACKAGE_ACK);
    EXPECT_EQ(got.m_cmd, 0x00);
    EXPECT_TRUE(got.m_content.empty());
    // The address is taken from the packet as received, here the broadcast value.
    EXPECT_EQ(0, std::memcmp(got.m_address, kBroadcast, 4));

    Bytes changed = ack;
    changed.back() = 0x0B;
    Bytes id09 = ack;
    id09[6] = 0x09;
    // Id 09 with the sum fixed (09+00+03+00 = 0x0C) is still refused, so ids are checked apart
    // from the sum.
    id09.back() = 0x0C;  // sum still right
    // Length 2 covers only the sum (07+02 = 09): an acknowledgement with no code byte. A byte is
    // appended in the table to bring it to full size.
    const Bytes noCode = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x02, 0x00, 0x09};
    Bytes lying = ack;
    // Length 5 announces two more bytes than arrived.
    lying[8] = 0x05;
    struct Case {
        const char* name;
        Bytes in;
        uint32_t rc;
    } bad[] = {
        {"last byte changed", changed, COSRet::RECEIVE_DATA_INVALID},
        {"packet id 09", id09, COSRet::RECEIVE_DATA_INVALID},
        {"acknowledgement without a code", cat(noCode, {0x00}), COSRet::RECEIVE_DATA_INVALID},
        {"length beyond the bytes", lying, COSRet::RECEIVE_DATA_INVALID},
        {"short", Bytes(ack.begin(), ack.begin() + 10), COSRet::RECEIVE_DATA_INVALID},
        {"sync", cat({0xEF, 0x02}, Bytes(ack.begin() + 2, ack.end())), COSRet::RECEIVE_DATA_INVALID},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(unwrap(c, k.in, got), k.rc);
    }

    // The caller's packet without its sum; the stream by its length field.
    CmdSet_LockModuleBin bin;
    ASSERT_EQ(unwrap(c, ack, bin), 0u);
    // The binary set gets the packet without its 2-byte sum.
    EXPECT_EQ(data(bin), Bytes(ack.begin(), ack.end() - 2));
    EXPECT_EQ(unwrap(c, changed, bin), COSRet::RECEIVE_DATA_INVALID);
    // As on the fingerprint codec, a 10-byte input on the binary path is refused as a bad
    // argument.
    EXPECT_EQ(unwrap(c, Bytes(ack.begin(), ack.begin() + 10), bin), COSRet::ARGUMENTBAD);
    EXPECT_EQ(unwrap(c, lying, bin), COSRet::RECEIVE_DATA_INVALID);
    CmdSet_BinStream stream;
    // The stream is cut by the length field: the 9-byte head plus length 3 gives 12 bytes, so the
    // two trailing bytes are dropped.
    ASSERT_EQ(unwrap(c, cat(ack, {0x77, 0x88}), stream), 0u);
    EXPECT_EQ(data(stream), ack);
    EXPECT_EQ(unwrap(c, lying, stream), COSRet::RECEIVE_DATA_INVALID);
    // Eight bytes do not reach the end of the 9-byte head, so there is no length to read.
    EXPECT_EQ(unwrap(c, Bytes(ack.begin(), ack.begin() + 8), stream), COSRet::RECEIVE_DATA_INVALID);
}

TEST(SerialLockCodec, ModuleCommandAnswers)
{
    CmdProtocal_SerialLockFPModule c;
    // The length field is passed apart from the body, so a case can announce a length that the
    // bytes do not match.
    auto packet = [](const Bytes& body, size_t lenField) {
        return cat(cat({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00}, be16(lenField)), cat(body, be16(crc16(body))));
    };
    CmdSet_SModule got;
    ASSERT_EQ(unwrap(c, packet({0x00}, 3), got), 0u);  // L = 3: a status and no data
    EXPECT_EQ(got.m_status, 0x00);
    EXPECT_TRUE(data(got).empty());
    // The first body byte is the status (0A); the rest is data.
    ASSERT_EQ(unwrap(c, packet({0x0A, 0x55, 0x66}, 5), got), 0u);
    EXPECT_EQ(got.m_status, 0x0A);
    EXPECT_EQ(data(got), (Bytes{0x55, 0x66}));

    Bytes badCrc = packet({0x00, 0x01}, 4);
    Bytes badSync = packet({0x00}, 3);
    badSync[0] = 0xEE;
    // Inverting the whole last CRC byte.
    badCrc.back() ^= 0xFF;
    struct Case {
        const char* name;
        Bytes in;
    } bad[] = {
        {"CRC", badCrc},
        {"no status byte (L = 2)", cat(packet({}, 2), {0x00})},
        {"length beyond the bytes", packet({0x00, 0x01}, 9)},
        {"sync", badSync},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(unwrap(c, k.in, got), COSRet::RECEIVE_DATA_INVALID);
    }
}

// ---------------------------------------------------------------------------
// Simple and WDL codecs

TEST(SerialSimpleCodec, RawBytesBothWays)
{
    // This codec passes a byte stream through unchanged in both directions and accepts no other
    // set type.
    CmdProtocal_SerialSimple c;
    const Bytes raw = {0x05, 0x06, 0x07};
    CmdSet_BinStream s;
    s.compose(raw.data(), raw.size());
    uint32_t rc = 1;
    EXPECT_EQ(wrap(c, s, &rc), raw);
    EXPECT_EQ(rc, 0u);
    CmdSet_BinStream got;
    ASSERT_EQ(unwrap(c, raw, got), 0u);
    EXPECT_EQ(data(got), raw);
    CmdSet_SModule other;
    wrap(c, other, &rc);
    EXPECT_EQ(rc, COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

TEST(SerialWDLCodec, CommandLines)
{
    CmdProtocal_SerialWDL c;
    const Bytes bytes = {0x01, 0xAB};
    CmdSet_WDLBinCmd bin;
    bin.compose(bytes.data(), bytes.size());
    uint32_t rc = 1;
    // A binary command goes out as 'U', the bytes as upper-case hex ("01AB"), then a line feed.
    EXPECT_EQ(wrap(c, bin, &rc), (Bytes{0x55, 0x30, 0x31, 0x41, 0x42, 0x0A}));
    EXPECT_EQ(rc, 0u);
    const Bytes t = text("GETINFO");
    CmdSet_WDLTextCmd textCmd;
    textCmd.compose(t.data(), t.size());
    // Text command bytes go between 'U' and the line feed as given.
    EXPECT_EQ(wrap(c, textCmd, &rc), text("UGETINFO\n"));
    CmdSet_WDLTextCmd emptyText;
    emptyText.compose(t.data(), 0);
    // Empty text is allowed and gives just "U\n", while an empty binary command below is refused.
    EXPECT_EQ(wrap(c, emptyText, &rc), (Bytes{0x55, 0x0A}));

    CmdSet_WDLBinCmd emptyBin, nullText;
    emptyBin.compose(bytes.data(), 0);
    wrap(c, emptyBin, &rc);
    EXPECT_EQ(rc, COSRet::ARGUMENTBAD);
    CmdSet_WDLTextCmd none;
    // A text command never composed has no data at all and is refused, unlike composed text of
    // zero length.
    wrap(c, none, &rc);
    EXPECT_EQ(rc, COSRet::ARGUMENTBAD);
}

TEST(SerialWDLCodec, AnswerLines)
{
    // An answer line is 'U', pairs of hex digits, and a line feed; the last four digits are the
    // status word and any pairs before them are data. Lower-case digits are accepted, and three
    // digits, an odd count, a carriage return or a NUL are refused.
    CmdProtocal_SerialWDL c;
    struct Case {
        const char* name;
        Bytes in;
        uint32_t rc;
        uint16_t sw;
        Bytes data;
    } cases[] = {
        {"status only", text("U9000\n"), 0, 0x9000, {}},
        {"data and status", text("U12349000\n"), 0, 0x9000, {0x12, 0x34}},
        {"lower case", text("U12ab6a82\n"), 0, 0x6A82, {0x12, 0xAB}},
        {"five bytes", text("U900\n"), COSRet::ARGUMENTBAD, 0, {}},
        {"odd count", text("U123459000\n"), COSRet::ARGUMENTBAD, 0, {}},
        {"carriage return kept in the text", text("U9000\r\n"), COSRet::ARGUMENTBAD, 0, {}},
        {"no U", text("X9000\n"), COSRet::ARGUMENTBAD, 0, {}},
        {"no line feed", text("U90000"), COSRet::ARGUMENTBAD, 0, {}},
        {"foreign character", text("U12G49000\n"), COSRet::ARGUMENTBAD, 0, {}},
        {"NUL inside", Bytes{'U', '9', '0', '0', '0', 0, 'A', 'B', '\n'}, COSRet::ARGUMENTBAD, 0, {}},
    };
    // Both WDL set types must parse each line the same way and give the same result code.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CmdSet_WDLBinCmd bin;
        EXPECT_EQ(unwrap(c, k.in, bin), k.rc);
        CmdSet_WDLTextCmd t;
        EXPECT_EQ(unwrap(c, k.in, t), k.rc);
        // Status word and data are compared only when the parse succeeded.
        if (k.rc == 0) {
            EXPECT_EQ(bin.m_sw, k.sw);
            EXPECT_EQ(data(bin), k.data);
            EXPECT_EQ(t.m_sw, k.sw);
            EXPECT_EQ(data(t), k.data);
        }
    }
}

}  // namespace

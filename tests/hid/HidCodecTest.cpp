// The HID key, HID e-wallet and Bluetooth codecs: a table over every kind
// each accepts, the e-wallet envelope (checked against OpenSSL directly) and
// the per-device lock names. Expected frames are written out from the wire
// formats; CRCs come from the emulator's own CRC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BtEWallet.h"
#include "COSCommon.h"
#include "CmdProtocal_Bluetooth.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdProtocal_HIDKey.h"
#include "FpModuleFrame.h"
#include "HidReportEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends a big-endian CRC16 taken over frame[from..end]; the default 8 skips the eight header
// bytes, so for the SMODULE frame below the CRC covers only the body byte A1.
Bytes withCrc(Bytes frame, size_t from = 8)
{
    const uint16_t c = fpemu::crc16(frame.data() + from, frame.size() - from);
    frame.push_back(uint8_t(c >> 8));
    frame.push_back(uint8_t(c));
    return frame;
}

// Gives the codec a 4096-byte buffer, with n as its capacity in and frame length out. On any code
// other than OK the result is empty, so failing table rows expect {} and the code is checked on
// its own.
Bytes wrap(CmdProtocal& codec, const CmdSet& set, uint32_t* ret, const CmdCryptParam* crypt = nullptr)
{
    Bytes out(4096);
    size_t n = out.size();
    *ret = codec.wrapCmd(crypt, nullptr, &set, out.data(), &n);
    out.resize(*ret == COSRet::OK ? n : 0);
    return out;
}

// Clears the answer's input data first because tests reuse one answer set across several unwraps,
// and bytes from an earlier answer must not show through.
template <class Set>
uint32_t unwrap(CmdProtocal& codec, const Bytes& in, Set& answer, const CmdCryptParam* crypt = nullptr)
{
    answer.resetInData();
    return codec.unwrapCmd(crypt, nullptr, in.data(), in.size(), &answer);
}

// Copies exactly m_inLen bytes of the set's input data, so comparisons see what the codec stored.
Bytes data(const CmdSet& s) { return Bytes(s.m_inData, s.m_inData + s.m_inLen); }

const Bytes kData = {0xA0, 0x01};

// ---------------------------------------------------------------------------
// HID key codec: command frames of the eight kinds.

struct WrapCase {
    const char* what;
    // A factory rather than a built set, so each row gets a fresh set.
    std::function<std::unique_ptr<CmdSet>()> make;
    uint32_t ret;
    // Empty for rows whose code is not OK, matching what wrap returns on failure.
    Bytes frame;
};

std::unique_ptr<CmdSet> ukey()
{
    auto s = std::make_unique<CmdSet_UKey>();
    s->compose(0x00, 0xA4, 0x04, 0x00, kData.data(), kData.size());
    return s;
}
std::unique_ptr<CmdSet> ukeyEx()
{
    auto s = std::make_unique<CmdSet_UKeyEx>();
    // No data, only an expected length: 0x0100 comes out as 00 01 00, a zero byte then the length
    // big-endian.
    s->compose(0x80, 0x10, 0x00, 0x00, size_t(0x0100));
    return s;
}
std::unique_ptr<CmdSet> ukeyLe()
{
    auto s = std::make_unique<CmdSet_UKeyEx_LittleEndian>();
    // Same header as ukeyEx, but the two-byte data length goes out little-endian: 00, then 02 00
    // for the two bytes of kData.
    s->compose(0x80, 0x10, 0x00, 0x00, kData.data(), kData.size());
    return s;
}
std::unique_ptr<CmdSet> smodule()
{
    auto s = std::make_unique<CmdSet_SModule>();
    s->compose(0xA1, nullptr, 0);
    return s;
}
std::unique_ptr<CmdSet> reader()
{
    auto s = std::make_unique<CmdSet_Reader>();
    s->compose(0x12, 0x01, 0x02, kData.data(), kData.size());
    return s;
}
template <class S>
std::unique_ptr<CmdSet> stream(const Bytes& b)
{
    // Static so each byte vector stays alive for the rest of the run and the set may keep
    // referring to the bytes after stream returns.
    static std::vector<Bytes> keep;
    keep.push_back(b);
    auto s = std::make_unique<S>();
    s->compose(keep.back().data(), keep.back().size());
    return s;
}

TEST(HidKeyCodec, CommandFramesOfEveryKind)
{
    // Eight header bytes, then a big-endian length 0x0002 at bytes 6..7 and a two-byte body;
    // withCrc(moduleBin) then adds the CRC over bytes 8 and 9.
    const Bytes moduleBin = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02};
    // The lock packet's trailer is a 16-bit sum, not the CRC: it covers the bytes from index 6 to
    // the end.
    const Bytes lockPacket = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x02, 0x03};
    const std::vector<WrapCase> cases = {
        {"UKEY", ukey, COSRet::OK, {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}},
        {"UKEYEX", ukeyEx, COSRet::OK, {0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"UKEYEX_LITTLEENDIAN", ukeyLe, COSRet::OK, {0x80, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0xA0, 0x01}},
        {"SMODULE", smodule, COSRet::OK, withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1})},
        {"READER", reader, COSRet::OK, {0x80, 0x12, 0x01, 0x02, 0x02, 0xA0, 0x01}},
        {"BINSTREAM", [] { return stream<CmdSet_BinStream>({1, 2, 3}); }, COSRet::OK, {1, 2, 3}},
        {"BINSTREAM empty", [] { return stream<CmdSet_BinStream>({}); }, COSRet::OK, {}},
        {"SMODULEBIN", [&] { return stream<CmdSet_SModuleBin>(moduleBin); }, COSRet::OK, withCrc(moduleBin)},
        {"SMODULEBIN of 8 bytes", [&] { return stream<CmdSet_SModuleBin>(Bytes(8, 0xEF)); }, COSRet::ARGUMENTBAD, {}},
        {"LOCKMODULEBIN", [&] { return stream<CmdSet_LockModuleBin>(lockPacket); }, COSRet::OK,
         [&] {
             Bytes f = lockPacket;
             f.push_back(0x00);
             f.push_back(0x0A);  // 01 + 00 + 03 + 01 + 02 + 03
             return f;
         }()},
        {"PUREBINSTREAM", [] { return stream<CmdSet_PureBinStream>({1}); }, COSRet::PROTOCOL_CMDSET_UNSUPPORT, {}},
    };
    CmdProtocal_HIDKey codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = c.make();
        uint32_t ret = 0;
        EXPECT_EQ(wrap(codec, *set, &ret), c.frame);
        EXPECT_EQ(ret, c.ret);
    }
    size_t n = 0;
    // A null set and a null buffer are rejected before the length is looked at.
    EXPECT_EQ(codec.wrapCmd(nullptr, nullptr, nullptr, nullptr, &n), COSRet::ARGUMENTBAD);
    // A short buffer leaves the length alone.
    auto set = ukey();
    // The UKEY frame needs 7 bytes (4 header, Lc, 2 data), so 3 bytes is too small.
    Bytes small(3);
    n = small.size();
    EXPECT_EQ(codec.wrapCmd(nullptr, nullptr, set.get(), small.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
}

// An APDU answer ends in a big-endian status word and everything before it is data; {11 22 90 00}
// gives data 11 22 and SW 0x9000. A single byte cannot hold an SW.
TEST(HidKeyCodec, ApduAndReaderAnswers)
{
    CmdProtocal_HIDKey codec;
    CmdSet_UKey apdu;
    EXPECT_EQ(unwrap(codec, {0x11, 0x22, 0x90, 0x00}, apdu), COSRet::OK);
    EXPECT_EQ(apdu.m_sw, 0x9000);
    EXPECT_EQ(data(apdu), (Bytes{0x11, 0x22}));
    EXPECT_EQ(unwrap(codec, {0x90}, apdu), COSRet::RECEIVE_DATA_INVALID);
    CmdSet_Reader r;
    // Reader answers split the same way: {CC 6A 82} gives data CC and SW 0x6A82.
    EXPECT_EQ(unwrap(codec, {0xCC, 0x6A, 0x82}, r), COSRet::OK);
    EXPECT_EQ(r.m_sw, 0x6A82);
    EXPECT_EQ(data(r), (Bytes{0xCC}));
}

TEST(HidKeyCodec, ModuleAnswers)
{
    CmdProtocal_HIDKey codec;
    CmdSet_SModule s;
    // Length 3 counts the status byte plus two data bytes; the status goes to m_status and only 55
    // 66 become data.
    EXPECT_EQ(unwrap(codec, withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x55, 0x66}), s),
              COSRet::OK);
    EXPECT_EQ(s.m_status, 0x00);
    EXPECT_EQ(data(s), (Bytes{0x55, 0x66}));
    // A length field beyond the bytes received, and an empty body.
    Bytes lying = withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00});
    // Sets the length field to 0x40 (64) while only one body byte follows, after the CRC was
    // already computed, so the length check alone must reject it.
    lying[7] = 0x40;
    EXPECT_EQ(unwrap(codec, lying, s), COSRet::RECEIVE_DATA_INVALID);
    // Length 0 with one trailing byte, and the CRC taken from index 9 so it covers just that byte;
    // the frame is still refused.
    EXPECT_EQ(unwrap(codec, withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x12}, 9), s),
              COSRet::RECEIVE_DATA_INVALID);
    Bytes badCrc = withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00});
    // Flipping one bit of the CRC's low byte must be enough for rejection.
    badCrc.back() ^= 1;
    EXPECT_EQ(unwrap(codec, badCrc, s), COSRet::RECEIVE_DATA_INVALID);

    // SMODULEBIN: a zero length field hands the answer over whole and
    // unchecked; otherwise the CRC must match and is cut off.
    CmdSet_SModuleBin bin;
    // Eleven bytes with length 0: all eleven come back as data, including the last two, which are
    // not treated as a CRC.
    const Bytes zeroLen = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x12, 0x34};
    EXPECT_EQ(unwrap(codec, zeroLen, bin), COSRet::OK);
    EXPECT_EQ(data(bin), zeroLen);
    const Bytes good = withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x07, 0x08});
    EXPECT_EQ(unwrap(codec, good, bin), COSRet::OK);
    // Length 2: the answer is kept with its header, and only the two CRC bytes are cut off.
    EXPECT_EQ(data(bin), Bytes(good.begin(), good.end() - 2));
    Bytes bad = good;
    bad.back() ^= 1;
    EXPECT_EQ(unwrap(codec, bad, bin), COSRet::RECEIVE_DATA_INVALID);
    // Ten zero bytes give ARGUMENTBAD, not RECEIVE_DATA_INVALID.
    EXPECT_EQ(unwrap(codec, Bytes(10, 0), bin), COSRet::ARGUMENTBAD);
    // Streams and lock packets are taken whole.
    CmdSet_LockModuleBin lock;
    EXPECT_EQ(unwrap(codec, {1, 2, 3}, lock), COSRet::OK);
    EXPECT_EQ(data(lock), (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Bluetooth codec.

TEST(BluetoothCodec, ModuleBinAnswersAreAlwaysChecked)
{
    CmdProtocal_Bluetooth codec;
    CmdSet_SModuleBin bin;
    // Length 0: the CRC of no bytes is 0000.
    EXPECT_EQ(unwrap(codec, {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x12, 0x34}, bin),
              COSRet::RECEIVE_DATA_INVALID);
    const Bytes zero = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x00, 0x00};
    EXPECT_EQ(unwrap(codec, zero, bin), COSRet::OK);
    // The answer keeps the header and the AB byte (9 bytes), and only the 00 00 trailer is
    // dropped.
    EXPECT_EQ(data(bin), Bytes(zero.begin(), zero.end() - 2));

    CmdSet_SModule s;
    // A CRC-correct one-byte SMODULE answer is refused by this codec with RECEIVE_DATA_INVALID.
    EXPECT_EQ(unwrap(codec, withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00}), s),
              COSRet::RECEIVE_DATA_INVALID);
    uint32_t ret = 0;
    auto cmd = smodule();
    // Commands are framed exactly as the HID key codec frames them, CRC included.
    EXPECT_EQ(wrap(codec, *cmd, &ret), withCrc({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1}));
    auto apdu = ukey();
    wrap(codec, *apdu, &ret);
    // APDU sets are not carried by the Bluetooth codec.
    EXPECT_EQ(ret, COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

// ---------------------------------------------------------------------------
// E-wallet envelope.

const Bytes kKey = [] {
    // The key bytes are 0x30, 0x31, … 0x4F; together with kIv they are shared by seal,
    // rawEnvelope, rawOpen and the codec test.
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x30 + i);
    return k;
}();
const Bytes kIv(16, 0x5A);

Bytes seal(const Bytes& plain)
{
    // 32 spare bytes cover the 2-byte length prefix plus up to one block of padding.
    Bytes out(plain.size() + 32);
    size_t n = out.size();
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(kKey.data(), kIv.data(), plain.data(), plain.size(), out.data(), &n),
              COSRet::OK);
    out.resize(n);
    return out;
}

// An envelope of a chosen (possibly wrong) layout, encrypted with OpenSSL
// directly (AES-256-CBC, no cipher padding); `env` is a multiple of 16.
Bytes rawEnvelope(const Bytes& env)
{
    Bytes out;
    // With padding turned off, OpenSSL accepts only whole 16-byte blocks, so a wrong-sized layout
    // would fail here and not inside the code under test.
    EXPECT_EQ(env.size() % 16, 0u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One extra block of room for EncryptFinal; with padding off it writes nothing, so n2 stays 0.
    out.resize(env.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, env.data(), int(env.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

// Decrypts with padding off so the test sees the whole envelope, length prefix and pad bytes
// included, instead of having OpenSSL strip anything.
Bytes rawOpen(const Bytes& sealed)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(sealed.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n1, sealed.data(), int(sealed.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

TEST(EWalletEnvelope, SizesAndPadding)
{
    const Bytes apdu14(14, 0x11);
    // 2 length bytes plus 14 APDU bytes fill one block exactly, and no pad block is added (unlike
    // PKCS#7).
    const Bytes s14 = seal(apdu14);
    ASSERT_EQ(s14.size(), 16u);
    Bytes expect14 = {0x00, 0x0E};
    expect14.insert(expect14.end(), apdu14.begin(), apdu14.end());
    EXPECT_EQ(rawOpen(s14), expect14);

    const Bytes apdu15(15, 0x22);
    const Bytes s15 = seal(apdu15);
    ASSERT_EQ(s15.size(), 32u);
    Bytes expect15 = {0x00, 0x0F};
    expect15.insert(expect15.end(), apdu15.begin(), apdu15.end());
    // 2 + 15 = 17 bytes round up to 32, so 15 pad bytes follow, each holding the pad count 0x0F.
    expect15.insert(expect15.end(), 15, 0x0F);
    EXPECT_EQ(rawOpen(s15), expect15);

    size_t n = 0;
    // A null output buffer is a size query: OK, with n set to the 32 bytes needed.
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(kKey.data(), kIv.data(), apdu15.data(), 15, nullptr, &n),
              COSRet::OK);
    EXPECT_EQ(n, 32u);
    Bytes small(16);
    n = small.size();
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(kKey.data(), kIv.data(), apdu15.data(), 15, small.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    // A short buffer still reports the size needed.
    EXPECT_EQ(n, 32u);
    // An empty APDU cannot be sealed.
    EXPECT_EQ(CmdProtocal_HIDEWallet::encryptData(kKey.data(), kIv.data(), apdu15.data(), 0, small.data(), &n),
              COSRet::ARGUMENTBAD);
}

TEST(EWalletEnvelope, OpeningChecksLengthAndPad)
{
    struct Case {
        const char* what;
        Bytes plain;
        uint32_t ret;
        Bytes data;
    };
    // Builds a plaintext envelope: head, then padCount copies of padValue.
    auto env = [](Bytes head, size_t padCount, uint8_t padValue) {
        head.insert(head.end(), padCount, padValue);
        return head;
    };
    const std::vector<Case> cases = {
        {"no pad", env({0x00, 0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0, 0), COSRet::OK,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"pad of 12", env({0x00, 0x02, 0xAA, 0xBB}, 12, 12), COSRet::OK, {0xAA, 0xBB}},
        {"pad of 28", env({0x00, 0x02, 0xAA, 0xBB}, 28, 28), COSRet::OK, {0xAA, 0xBB}},
        {"pad of 44", env({0x00, 0x02, 0xAA, 0xBB}, 44, 44), COSRet::OK, {0xAA, 0xBB}},
        {"wrong pad", env({0x00, 0x02, 0xAA, 0xBB}, 12, 11), COSRet::RECEIVE_DATA_INVALID, {}},
        {"length beyond", env({0x00, 0x20, 0xAA, 0xBB}, 12, 12), COSRet::RECEIVE_DATA_INVALID, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes sealed = rawEnvelope(c.plain);
        // The sealed size is always enough, because the data is never longer than the envelope.
        Bytes out(sealed.size());
        size_t n = out.size();
        EXPECT_EQ(CmdProtocal_HIDEWallet::decryptData(kKey.data(), kIv.data(), sealed.data(), sealed.size(),
                                                      out.data(), &n),
                  c.ret);
        if (c.ret == COSRet::OK) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.data);
        }
    }
}

TEST(EWalletCodec, KeyedApdusAreEnvelopedAndLittleEndianNever)
{
    // With a key, UKEY commands are sealed in the envelope; without one the same set produces the
    // plain frame, which must equal what the peer decrypts.
    CmdProtocal_HIDEWallet codec;
    CmdCryptParam crypt;
    std::memcpy(crypt.m_key, kKey.data(), 32);
    std::memcpy(crypt.m_iv, kIv.data(), 16);
    uint32_t ret = 0;
    auto cmd = ukey();
    Bytes plain;
    ASSERT_TRUE(fpemu::ApduPeer::open(kKey, kIv, wrap(codec, *cmd, &ret, &crypt), plain));
    EXPECT_EQ(plain, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01}));
    EXPECT_EQ(wrap(codec, *cmd, &ret, nullptr), plain);
    auto le = ukeyLe();
    // A little-endian set goes out as the plain frame even though a key is given.
    EXPECT_EQ(wrap(codec, *le, &ret, &crypt), (Bytes{0x80, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0xA0, 0x01}));

    CmdSet_UKey answer;
    EXPECT_EQ(unwrap(codec, fpemu::ApduPeer::seal(kKey, kIv, {0x11, 0x22, 0x90, 0x00}), answer, &crypt), COSRet::OK);
    EXPECT_EQ(answer.m_sw, 0x9000);
    EXPECT_EQ(data(answer), (Bytes{0x11, 0x22}));
    CmdSet_UKeyEx_LittleEndian leAnswer;
    // Its answer is taken plain too: {33 90 00} gives data 33.
    EXPECT_EQ(unwrap(codec, {0x33, 0x90, 0x00}, leAnswer, &crypt), COSRet::OK);
    EXPECT_EQ(data(leAnswer), (Bytes{0x33}));
    CmdSet_BinStream bytes;
    // Stream answers are opened from the envelope and returned whole, with no SW split.
    EXPECT_EQ(unwrap(codec, fpemu::ApduPeer::seal(kKey, kIv, {7, 8, 9}), bytes, &crypt), COSRet::OK);
    EXPECT_EQ(data(bytes), (Bytes{7, 8, 9}));
    auto empty = stream<CmdSet_BinStream>({});
    // An empty stream cannot be sealed (see the zero-length encryptData case), so wrapping it
    // fails.
    wrap(codec, *empty, &ret, &crypt);
    EXPECT_EQ(ret, COSRet::ARGUMENTBAD);
    auto module = smodule();
    wrap(codec, *module, &ret, &crypt);
    EXPECT_EQ(ret, COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

// The Bluetooth helpers build the same envelope as encryptData but return numeric transport codes:
// 0 on success, 0x80000006 for a short buffer (with n set to the size needed), 0x80000002 for a
// 16-byte key, 0x8000000C for a bad pad.
TEST(BluetoothEnvelopeHelpers, SameEnvelopeWithTransportCodes)
{
    const Bytes data(15, 0x22);
    size_t n = 0;
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), 16, data.data(), data.size(), nullptr, &n),
              0u);
    EXPECT_EQ(n, 32u);
    Bytes sealed(32);
    n = 16;
    // The second call passes n = 32, which the failed call left behind, so it succeeds.
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), 16, data.data(), data.size(),
                                               sealed.data(), &n),
              0x80000006u);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 32, kIv.data(), 16, data.data(), data.size(),
                                               sealed.data(), &n),
              0u);
    Bytes expect = {0x00, 0x0F};
    expect.insert(expect.end(), data.begin(), data.end());
    expect.insert(expect.end(), 15, 0x0F);
    EXPECT_EQ(rawOpen(sealed), expect);
    EXPECT_EQ(BtEWallet_Inner_SendData_Encrypt(kKey.data(), 16, kIv.data(), 16, data.data(), data.size(),
                                               sealed.data(), &n),
              0x80000002u);

    // 15 bytes is exactly the APDU length, enough for the decrypted data.
    Bytes out(15);
    n = out.size();
    ASSERT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), 16, sealed.data(), sealed.size(),
                                                  out.data(), &n),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
    n = 3;
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), 16, sealed.data(), sealed.size(),
                                                  out.data(), &n),
              0x80000006u);
    EXPECT_EQ(n, 15u);
    Bytes badPad = {0x00, 0x02, 0xAA, 0xBB};
    // 12 pad bytes of value 0x0B: the count and the value disagree.
    badPad.insert(badPad.end(), 12, 0x0B);
    const Bytes bad = rawEnvelope(badPad);
    n = out.size();
    EXPECT_EQ(BtEWallet_Inner_ReceiveData_Decrypt(kKey.data(), 32, kIv.data(), 16, bad.data(), bad.size(), out.data(),
                                                  &n),
              0x8000000Cu);
}

// ---------------------------------------------------------------------------

TEST(HidLockName, PathTailFromTheSecondAmpersand)
{
    // The name is "COSAPI_Lock_" followed by the path. A path with two '&' keeps only the part
    // from the second '&'; one '&' keeps the whole path; a 600-character path is cut to 511
    // characters.
    auto name = [](const std::string& p) {
        return HidReports::communicateMutexName(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    };
    EXPECT_EQ(name("0001:0002:00"), "COSAPI_Lock_0001:0002:00");
    EXPECT_EQ(name("usb&vid_1234"), "COSAPI_Lock_usb&vid_1234");
    EXPECT_EQ(name("usb&vid_1234&pid_5678"), "COSAPI_Lock_&pid_5678");
    EXPECT_EQ(name(std::string(600, 'a')), "COSAPI_Lock_" + std::string(511, 'a'));
}

TEST(HidLockName, ASecondInitReplacesTheFirstLock)
{
    BaseAPIEx_HIDKey binding;
    const std::string a = "0001:0002:00", b = "0001:0003:00";
    ASSERT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(a.data()), a.size()), COSRet::OK);
    // The first handle, kept so it can be compared with the handle after the second init.
    void* first = binding.communicateMutex().handle();
    ASSERT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(b.data()), b.size()), COSRet::OK);
    EXPECT_NE(binding.communicateMutex().handle(), nullptr);
    EXPECT_NE(binding.communicateMutex().handle(), first);
    // A null path is rejected even with a non-zero length.
    EXPECT_EQ(binding.initCommunicateMutex(nullptr, 3), COSRet::ARGUMENTBAD);
}

}  // namespace

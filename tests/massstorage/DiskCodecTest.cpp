// The disk block codec: request and answer blocks, encryption, bounds.
// Expected bytes are written out here (CRC values computed by hand from the
// CRC-16/KERMIT definition) and ciphertext is checked by decrypting it with
// OpenSSL directly.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "COSCommon.h"
#include "CmdProtocal_SafeDisk.h"
#include "CmdProtocal_Tarn.h"
#include "CmdSet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CDB placed in each frame after one leading byte. Tests compare frame bytes 1 to 16 against it.
const uint8_t kCdb[16] = {0x3B, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};
// Exactly 32 characters, used as the AES-256 key by both the codec and aes(), so ciphertext can be
// checked independently of the codec.
const char kTestKey[] = "TESTKEY0123456789ABCDEFGHIJKLMNO";

// AES-256-ECB with padding off. out has 16 spare bytes for the final call and is trimmed to the
// bytes actually written. An input that is not a multiple of 16 makes the final call fail, which
// shows up as a test failure.
Bytes aes(const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int a = 0, b = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                                reinterpret_cast<const unsigned char*>(kTestKey), nullptr, encrypt ? 1 : 0),
              1);
    // Without this, encrypting would append a padding block and decrypting would expect one, so
    // 512 bytes would not map to 512 bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b), 1);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

class DiskCodec : public ::testing::Test {
protected:
    // Fixture default: a keyed AES-256 ECB param with no IV, and a write-direction record carrying
    // the 16-byte CDB. Tests change cdb, direction or rawData as they need.
    DiskCodec() {
        key.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, reinterpret_cast<const uint8_t*>(kTestKey), 32,
                       nullptr, 0);
        param.cdb = kCdb;
        param.cdbLen = 16;
        param.direction = 1;
    }
    // Offers 2048 bytes, keeps only the written length on success, and empties the frame on
    // failure, so a failed wrap never leaves stale bytes for blockOf.
    uint32_t wrap(CmdProtocal& codec, const CmdSet& set, Bytes& frame, const CmdCryptParam* crypt) {
        frame.assign(2048, 0);
        size_t len = frame.size();
        const uint32_t r = codec.wrapCmd(crypt, &param, &set, frame.data(), &len);
        frame.resize(r == 0 ? len : 0);
        return r;
    }
    // The 512-byte block of a frame, decrypted when keyed.
    Bytes blockOf(const Bytes& frame, bool keyed) {
        // A write frame is 1 + 16 + 512 = 529 bytes. The block starts at offset 17, after the
        // leading byte and the CDB.
        EXPECT_EQ(frame.size(), 529u);
        Bytes block(frame.begin() + 17, frame.end());
        return keyed ? aes(block, false) : block;
    }
    // Builds the plaintext block the codec is expected to produce: the head bytes, zero fill, and
    // the fixed four-byte trailer at 508 to 511.
    static Bytes expectedBlock(const Bytes& head) {
        Bytes b(512, 0);
        std::copy(head.begin(), head.end(), b.begin());
        b[508] = 0xF6;
        b[509] = 0x28;
        b[510] = 0x55;
        b[511] = 0xAA;
        return b;
    }

    CmdCryptParam key;
    ProtocalParam_Tarn param;
    CmdProtocal_SafeDisk safe;
    CmdProtocal_Tarn tarn;
};

// Layout: bytes 0-1 hold 10 + data length (12 here), bytes 8-9 the data length 2, then the data 12
// 34, then the two CRC bytes 41 68.
TEST_F(DiskCodec, MorvelCommandBlockEncryptedBehindTheCdb) {
    const uint8_t data[2] = {0x12, 0x34};
    CmdSet_Morvel m;
    ASSERT_EQ(m.compose(0x51, data, 2), 0u);
    const Bytes want = expectedBlock({0x00, 0x0C, 0x55, 0xAA, 0x00, 0x51, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x41,
                                      0x68});
    // Both codecs, keyed and plain, must produce the same block; when keyed it is only enciphered.
    for (CmdProtocal* codec : {static_cast<CmdProtocal*>(&safe), static_cast<CmdProtocal*>(&tarn)}) {
        for (bool keyed : {true, false}) {
            Bytes frame;
            ASSERT_EQ(wrap(*codec, m, frame, keyed ? &key : nullptr), 0u);
            ASSERT_EQ(frame.size(), 529u);
            EXPECT_EQ(frame[0], 0x10);
            EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 17), Bytes(kCdb, kCdb + 16));
            EXPECT_EQ(blockOf(frame, keyed), want) << (keyed ? "keyed" : "plain");
        }
    }
    // The size query and a short buffer.
    size_t len = 0;
    // A null buffer succeeds and reports 529. A 528-byte buffer fails with BUFFER_TOO_SMALL and
    // leaves len at the size offered.
    EXPECT_EQ(safe.wrapCmd(&key, &param, &m, nullptr, &len), 0u);
    EXPECT_EQ(len, 529u);
    Bytes small(528);
    len = small.size();
    EXPECT_EQ(safe.wrapCmd(&key, &param, &m, small.data(), &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 528u);
}

// Morvel data is capped at 496 bytes: 10 head + 496 data + 2 CRC = 508 ends right where the
// trailer starts. 497 bytes would overlap the trailer.
TEST_F(DiskCodec, PayloadLimit) {
    const struct {
        size_t morvel;
        uint32_t ret;
    } cases[] = {{0, 0}, {496, 0}, {497, COSRet::DATA_LEN_ERROR}, {1000, COSRet::DATA_LEN_ERROR}};
    for (const auto& c : cases) {
        Bytes data(c.morvel, 0xA5);
        CmdSet_Morvel m;
        ASSERT_EQ(m.compose(0x20, c.morvel ? data.data() : nullptr, c.morvel), 0u);
        Bytes frame;
        EXPECT_EQ(wrap(tarn, m, frame, nullptr), c.ret) << c.morvel;
        if (c.ret != 0) continue;
        const Bytes block = blockOf(frame, false);
        // Both lengths are big-endian: data + 10 in bytes 0-1 and the data length in bytes 8-9.
        EXPECT_EQ((block[0] << 8) | block[1], static_cast<int>(c.morvel + 10));
        EXPECT_EQ((block[8] << 8) | block[9], static_cast<int>(c.morvel));
        if (c.morvel == 496) {
            EXPECT_EQ(block[505], 0xA5);  // payload ends at 505, CRC at 506-507
            EXPECT_EQ(Bytes(block.begin() + 508, block.end()), (Bytes{0xF6, 0x28, 0x55, 0xAA}));
        }
    }
    // The byte stream: 504 bytes fill the block up to the trailer.
    for (const auto& c : {std::make_pair<size_t, uint32_t>(504, 0), std::make_pair<size_t, uint32_t>(505, COSRet::DATA_LEN_ERROR)}) {
        // The byte stream has 2 length bytes and 2 CRC bytes, so 2 + 504 + 2 = 508 reaches the
        // trailer exactly, and 505 bytes is refused.
        Bytes data(c.first, 0x3C);
        CmdSet_BinStream s;
        ASSERT_EQ(s.compose(data.data(), data.size()), 0u);
        Bytes frame;
        EXPECT_EQ(wrap(safe, s, frame, nullptr), c.second) << c.first;
    }
}

TEST_F(DiskCodec, ByteStreamAndApduBlocks) {
    const uint8_t b[4] = {0x31, 0x32, 0x33, 0x34};
    CmdSet_BinStream s;
    ASSERT_EQ(s.compose(b, 4), 0u);
    Bytes frame;
    ASSERT_EQ(wrap(safe, s, frame, &key), 0u);
    // The length field 0x0006 is the four data bytes plus two, and 88 32 is the CRC.
    EXPECT_EQ(blockOf(frame, true), expectedBlock({0x00, 0x06, 0x31, 0x32, 0x33, 0x34, 0x88, 0x32}));
    CmdSet_BinStream empty;
    // A stream with nothing composed is refused as ARGUMENTBAD instead of being sent as an empty
    // block.
    EXPECT_EQ(wrap(safe, empty, frame, &key), COSRet::ARGUMENTBAD);

    CmdSet_UKey apdu;
    ASSERT_EQ(apdu.compose(0x80, 0xCA, 0x01, 0x02, 4), 0u);  // case 2: 80 CA 01 02 04
    ASSERT_EQ(wrap(tarn, apdu, frame, nullptr), 0u);
    Bytes block = blockOf(frame, false);
    // The APDU goes into the Morvel-style head: length 0x0F = 10 + 5, bytes 8-9 hold 5, then the
    // five APDU bytes.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 15),
              (Bytes{0x00, 0x0F, 0x55, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x80, 0xCA, 0x01, 0x02, 0x04}));

    CmdSet_UKeyBin bin;
    const uint8_t raw[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    ASSERT_EQ(bin.compose(raw, 5), 0u);
    ASSERT_EQ(wrap(safe, bin, frame, nullptr), 0u);
    block = blockOf(frame, false);
    EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 15), (Bytes{0x00, 0x05, 0x00, 0xA4, 0x04, 0x00, 0x00}));
    // Only SafeDisk carries raw APDU sets. Tarn refuses them with PROTOCOL_CMDSET_UNSUPPORT, both
    // when wrapping and when unwrapping.
    EXPECT_EQ(wrap(tarn, bin, frame, nullptr), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    CmdSet_UKeyBin answer;
    ASSERT_EQ(answer.resetInData(), 0u);
    // Answer layout: 8 head bytes with L in bytes 6-7, then L data bytes, then 2 CRC bytes. Here L
    // is 4.
    const Bytes a = {0, 0, 0, 0, 0, 0, 0, 4, 0xAA, 0xBB, 0x90, 0x00, 0xE9, 0x3A};
    EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, a.data(), a.size(), &answer), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(safe.unwrapCmd(nullptr, &param, a.data(), a.size(), &answer), 0u);
    // The raw APDU answer keeps its status word 90 00 inside the data.
    EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), (Bytes{0xAA, 0xBB, 0x90, 0x00}));
}

TEST_F(DiskCodec, ReadFrameIsTheCdbAlone) {
    CmdSet_Morvel m;
    param.direction = 0;
    Bytes frame;
    // With direction 0 the frame is only the leading byte and the CDB, 17 bytes, with no block
    // even when keyed.
    ASSERT_EQ(wrap(tarn, m, frame, &key), 0u);
    ASSERT_EQ(frame.size(), 17u);
    EXPECT_EQ(frame[0], 0x10);
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.end()), Bytes(kCdb, kCdb + 16));
}

TEST_F(DiskCodec, BusyMarker) {
    Bytes busy(512, 0x77);
    busy[0] = 0x00;
    busy[1] = 0xD0;
    busy[2] = 0x00;
    busy[3] = 0x01;
    CmdSet_Morvel answer;
    // The busy marker is the first four plaintext bytes and the rest is filler. It is recognised
    // after decrypting a full block, and also in a plain 4-byte answer.
    EXPECT_EQ(tarn.unwrapCmd(&key, &param, aes(busy, true).data(), 512, &answer), COSRet::DEV_RESPONSE_PENDING);
    EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, busy.data(), 4, &answer), COSRet::DEV_RESPONSE_PENDING);
    // Three bytes: no marker test, and too short for an answer.
    EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, busy.data(), 3, &answer), COSRet::RECEIVE_DATA_INVALID);
}

// Morvel answer: the state byte at index 3 goes to m_cmd, the type at index 5 to m_result, the
// length sits at 6-7, then come data and CRC. It is padded to 512 and encrypted as a disk would
// send it.
TEST_F(DiskCodec, AnswersOfEachSet) {
    // Morvel: state 07, type 51, data 01 FF.
    Bytes a = {0x00, 0x00, 0x00, 0x07, 0x00, 0x51, 0x00, 0x02, 0x01, 0xFF, 0x1A, 0x26};
    a.resize(512, 0);
    CmdSet_Morvel m;
    ASSERT_EQ(m.resetInData(), 0u);
    ASSERT_EQ(safe.unwrapCmd(&key, &param, aes(a, true).data(), 512, &m), 0u);
    EXPECT_EQ(m.m_cmd, 0x07);
    EXPECT_EQ(m.m_result, 0x51);
    EXPECT_EQ(Bytes(m.m_inData, m.m_inData + m.m_inLen), (Bytes{0x01, 0xFF}));

    // APDU with L = 4 ending in 90 00.
    const Bytes apdu = {0, 0, 0, 0, 0, 0, 0, 4, 0xAA, 0xBB, 0x90, 0x00, 0xE9, 0x3A};
    CmdSet_UKeyEx ex;
    ASSERT_EQ(ex.resetInData(), 0u);
    // The extended APDU set splits 90 00 off into m_sw and keeps only AA BB as data.
    ASSERT_EQ(tarn.unwrapCmd(nullptr, &param, apdu.data(), apdu.size(), &ex), 0u);
    EXPECT_EQ(ex.m_sw, 0x9000);
    EXPECT_EQ(Bytes(ex.m_inData, ex.m_inData + ex.m_inLen), (Bytes{0xAA, 0xBB}));

    // Byte stream with L = 3: the 8 head bytes and the data.
    const Bytes bs = {0, 0, 0, 0, 0, 0, 0, 3, 0x41, 0x42, 0x43, 0x7C, 0x2E};
    CmdSet_BinStream s;
    ASSERT_EQ(s.resetInData(), 0u);
    ASSERT_EQ(tarn.unwrapCmd(nullptr, &param, bs.data(), bs.size(), &s), 0u);
    // A byte-stream answer keeps the 8 head bytes together with the data, 11 bytes in all, and
    // drops the CRC.
    EXPECT_EQ(Bytes(s.m_inData, s.m_inData + s.m_inLen), Bytes(bs.begin(), bs.begin() + 11));

    // A caller buffer too small leaves the length as it was.
    CmdSet_Morvel smallSet;
    ASSERT_EQ(smallSet.resetInData(), 0u);
    // m_inLen acts as the capacity here. The two-byte answer does not fit, is refused, and the
    // length is not rewritten.
    smallSet.m_inLen = 1;
    EXPECT_EQ(safe.unwrapCmd(&key, &param, aes(a, true).data(), 512, &smallSet), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(smallSet.m_inLen, 1u);
}

// Each altered copy of a valid APDU answer must be refused as RECEIVE_DATA_INVALID.
TEST_F(DiskCodec, AnswersThatDoNotHoldTogetherAreRefused) {
    const Bytes good = {0, 0, 0, 0, 0, 0, 0, 4, 0xAA, 0xBB, 0x90, 0x00, 0xE9, 0x3A};
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes longL = good;
    longL[7] = 5;  // 10 + L is one past the bytes received
    Bytes hugeL = good;
    // L becomes 0xFF04, far past the 14 bytes received.
    hugeL[6] = 0xFF;
    Bytes badCrc = good;
    badCrc[13] ^= 1;
    const Case cases[] = {
        {"length past the end", longL},        {"huge length", hugeL},
        {"CRC", badCrc},
        {"head only", Bytes(good.begin(), good.begin() + 9)},
    };
    for (const Case& c : cases) {
        CmdSet_UKeyEx ex;
        ASSERT_EQ(ex.resetInData(), 0u);
        EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, c.bytes.data(), c.bytes.size(), &ex), COSRet::RECEIVE_DATA_INVALID)
            << c.what;
    }
    CmdSet_UKeyEx none;
    ASSERT_EQ(none.resetInData(), 0u);
    // An empty answer is refused even though the buffer pointer is valid.
    EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, good.data(), 0, &none), COSRet::RECEIVE_DATA_INVALID);
    // An APDU answer shorter than its status word (L = 1).
    // (CRC of the 9 bytes 00 .. 01 90, computed by hand: 8D 51.)
    Bytes l1c = {0, 0, 0, 0, 0, 0, 0, 1, 0x90, 0x8D, 0x51};
    CmdSet_UKey u;
    ASSERT_EQ(u.resetInData(), 0u);
    // L = 1 cannot hold the two status bytes, so the answer is refused even though its CRC is
    // correct.
    EXPECT_EQ(tarn.unwrapCmd(nullptr, &param, l1c.data(), l1c.size(), &u), COSRet::RECEIVE_DATA_INVALID);
}

TEST_F(DiskCodec, RawModeHasNoFraming) {
    // In raw mode the set's data is the whole block, with no head, CRC or trailer: 17 + 32 bytes,
    // encrypted when keyed and unwrapped back to the plain data.
    param.rawData = 1;
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    CmdSet_Morvel m;
    ASSERT_EQ(m.compose(0x99, data.data(), data.size()), 0u);
    Bytes frame;
    ASSERT_EQ(wrap(tarn, m, frame, &key), 0u);
    ASSERT_EQ(frame.size(), 17u + 32u);
    EXPECT_EQ(aes(Bytes(frame.begin() + 17, frame.end()), false), data);
    ASSERT_EQ(wrap(tarn, m, frame, nullptr), 0u);
    EXPECT_EQ(Bytes(frame.begin() + 17, frame.end()), data);

    CmdSet_Morvel answer;
    ASSERT_EQ(answer.resetInData(), 0u);
    const Bytes enc = aes(data, true);
    ASSERT_EQ(tarn.unwrapCmd(&key, &param, enc.data(), enc.size(), &answer), 0u);
    EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), data);
    // Not a whole number of cipher blocks.
    CmdSet_Morvel odd;
    ASSERT_EQ(odd.compose(0x99, data.data(), 31), 0u);
    // 31 bytes is not a whole number of 16-byte cipher blocks, and ECB here has no padding, so the
    // keyed raw wrap fails.
    EXPECT_NE(wrap(tarn, odd, frame, &key), 0u);
}

TEST_F(DiskCodec, ArgumentsAndSets) {
    CmdSet_Morvel m;
    Bytes frame;
    size_t len = 64;
    // A null set, a null param and a null length pointer are each refused as ARGUMENTBAD.
    EXPECT_EQ(safe.wrapCmd(&key, &param, nullptr, frame.data(), &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.wrapCmd(&key, nullptr, &m, frame.data(), &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.wrapCmd(&key, &param, &m, frame.data(), nullptr), COSRet::ARGUMENTBAD);
    param.cdb = nullptr;
    EXPECT_EQ(wrap(safe, m, frame, &key), COSRet::ARGUMENTBAD);
    param.cdb = kCdb;
    // A data length with no data pointer behind it is refused rather than read.
    m.m_dataLen = 3;  // a length without data
    EXPECT_EQ(wrap(safe, m, frame, &key), COSRet::ARGUMENTBAD);
    CmdSet_SModule other;
    EXPECT_EQ(wrap(safe, other, frame, &key), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    // A set that carries an accepted name without being of that kind.
    for (const char* n : {CMDSET_NAME_MORVEL, CMDSET_NAME_UKEY, CMDSET_NAME_UKEYBIN, CMDSET_NAME_BINSTREAM}) {
        // A bare CmdSet carrying a supported name is not of the matching derived kind. Framed and
        // raw wraps both refuse it as ARGUMENTBAD, not as unsupported.
        CmdSet bare(n);
        for (uint8_t raw : {0, 1}) {
            param.rawData = raw;
            EXPECT_EQ(wrap(safe, bare, frame, &key), COSRet::ARGUMENTBAD) << n;
        }
        param.rawData = 0;
    }
    // unwrapCmd refuses null data, a null set and a null param as ARGUMENTBAD, and an SModule set
    // as unsupported.
    EXPECT_EQ(safe.unwrapCmd(&key, &param, nullptr, 0, &m), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.unwrapCmd(&key, &param, frame.data(), 0, nullptr), COSRet::ARGUMENTBAD);
    const uint8_t any[16] = {0};
    EXPECT_EQ(safe.unwrapCmd(&key, nullptr, any, 16, &m), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.unwrapCmd(&key, &param, any, 16, &other), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

}  // namespace

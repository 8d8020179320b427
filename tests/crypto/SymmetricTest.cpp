// Ciphers, retail MAC, Base64 and random bytes: published vectors, the
// padding rules and the argument contract.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "COSCommon.h"
#include "CryptoTestUtil.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

using NoIvFn = uint32_t (*)(const uint8_t *, const uint8_t *, size_t, uint8_t *, size_t *, int, int);
using IvFn = uint32_t (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t, uint8_t *, size_t *, int, int);

// Chaining selected per row: ReferenceChain rebuilds each mode from the ECB member, and the
// padding test treats Ofb and Cfb as stream modes whose output length equals the input length
// whatever the padding flag.
enum class Mode { Ecb, Cbc, Ofb, Cfb };

// One row per library entry point; in kCiphers exactly one of noIv and withIv is set, and run
// dispatches on which one is non-null.
struct Cipher {
    const char *name;
    NoIvFn noIv;  // set for ECB members
    IvFn withIv;  // set for members with an initial vector
    size_t keyLen;
    // Block size in bytes; it sizes the output buffers, the IVs and the chunk width that
    // ReferenceChain walks.
    size_t block;
    Mode mode;
    // Set only for the DES and triple-DES CBC rows: for them NullPointersZeroLengthAndIvRules
    // expects a null IV to be accepted and to act as an all-zero one, and for every other
    // IV-taking row it expects COMMUTIL_ARGUMENTBAD.
    bool nullIvIsZero;
    NoIvFn ecb;  // the ECB member of the same block cipher (reference for the chained modes)

    // Raw form, used where the argument tests need to pass null pointers; ECB rows silently drop
    // iv.
    uint32_t run(const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen,
                 int padding, int encrypt) const {
        return noIv ? noIv(key, in, inLen, out, outLen, padding, encrypt)
                    : withIv(key, iv, in, inLen, out, outLen, padding, encrypt);
    }
    // Vector form: the output gets in.size() + block bytes, enough for PKCS#7, which adds at most
    // one whole block (a 16-byte AES input becomes 32 bytes). An empty iv is passed as nullptr.
    Bytes run(const Bytes &key, const Bytes &iv, const Bytes &in, int padding, int encrypt, uint32_t *rc) const {
        Bytes out(in.size() + block);
        size_t outLen = 0;
        *rc = run(key.data(), iv.empty() ? nullptr : iv.data(), in.data(), in.size(), out.data(), &outLen, padding,
                  encrypt);
        // On failure the result is empty, so a following comparison fails visibly while *rc
        // carries the code.
        out.resize(*rc == COMMUTIL_OK ? outLen : 0);
        return out;
    }
};

// The ecb field is filled for the ECB rows too, pointing at themselves, so every row has a
// single-block reference.
const Cipher kCiphers[] = {
    {"aes128_ecb", CommUtil_aes128_ecb, nullptr, 16, 16, Mode::Ecb, false, CommUtil_aes128_ecb},
    {"aes128_cbc", nullptr, CommUtil_aes128_cbc, 16, 16, Mode::Cbc, false, CommUtil_aes128_ecb},
    {"aes256_ecb", CommUtil_aes256_ecb, nullptr, 32, 16, Mode::Ecb, false, CommUtil_aes256_ecb},
    {"aes256_cbc", nullptr, CommUtil_aes256_cbc, 32, 16, Mode::Cbc, false, CommUtil_aes256_ecb},
    {"des_ecb", CommUtil_des_ecb, nullptr, 8, 8, Mode::Ecb, false, CommUtil_des_ecb},
    {"des_cbc", nullptr, CommUtil_des_cbc, 8, 8, Mode::Cbc, true, CommUtil_des_ecb},
    {"3des_ede3_ecb", CommUtil_3des_ede3_ecb, nullptr, 24, 8, Mode::Ecb, false, CommUtil_3des_ede3_ecb},
    {"3des_ede3_cbc", nullptr, CommUtil_3des_ede3_cbc, 24, 8, Mode::Cbc, true, CommUtil_3des_ede3_ecb},
    {"sm4_ecb", CommUtil_sm4_ecb, nullptr, 16, 16, Mode::Ecb, false, CommUtil_sm4_ecb},
    {"sm4_cbc", nullptr, CommUtil_sm4_cbc, 16, 16, Mode::Cbc, false, CommUtil_sm4_ecb},
    {"sm4_ofb", nullptr, CommUtil_sm4_ofb, 16, 16, Mode::Ofb, false, CommUtil_sm4_ecb},
    {"sm4_cfb", nullptr, CommUtil_sm4_cfb, 16, 16, Mode::Cfb, false, CommUtil_sm4_ecb},
};

// Linear search; an unknown name throws std::invalid_argument, which gtest reports as a failure of
// the calling test.
const Cipher &ByName(const std::string &name) {
    for (const Cipher &c : kCiphers)
        if (name == c.name) return c;
    throw std::invalid_argument(name);
}

// Deterministic filler: byte i is seed + 7*i modulo 256, e.g. Pattern(3, 0x30) is 30 37 3e;
// different seeds keep key, IV and data distinct.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// ---------------------------------------------------------------------------
// Published vectors.
struct KnownAnswer {
    const char *cipher;
    const char *key;
    const char *iv;
    const char *plain;
    const char *cipherText;
};

// Every plaintext is a whole number of blocks, which lets the test below run with padding off and
// compare exact lengths.
const KnownAnswer kKnownAnswers[] = {
    // FIPS 197 appendix C.1 and C.3.
    {"aes128_ecb", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes256_ecb", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.2.1 and F.2.5 (two blocks each).
    {"aes128_cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"aes256_cbc", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    // The classic DES worked example, and FIPS 81 CBC ("Now is the time for all ").
    {"des_ecb", "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {"des_cbc", "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    // SP 800-67 triple-DES example ("The qufck brown fox jump").
    {"3des_ede3_ecb", "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    // GB/T 32907 appendix A.
    {"sm4_ecb", "0123456789abcdeffedcba9876543210", "", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
};

// Padding off (argument 0), so the ciphertext is exactly the published one with no extra block.
TEST(CipherKnownAnswers, EncryptAndDecryptWithoutPadding) {
    for (const KnownAnswer &k : kKnownAnswers) {
        SCOPED_TRACE(k.cipher);
        const Cipher &c = ByName(k.cipher);
        uint32_t rc = 0;
        // Encrypt direction (last flag 1); the IV string is empty for the ECB rows.
        EXPECT_EQ(ToHex(c.run(FromHex(k.key), FromHex(k.iv), FromHex(k.plain), 0, 1, &rc)), k.cipherText);
        EXPECT_EQ(rc, COMMUTIL_OK);
        // Decrypt direction: the published ciphertext must give back the plaintext.
        EXPECT_EQ(ToHex(c.run(FromHex(k.key), FromHex(k.iv), FromHex(k.cipherText), 0, 0, &rc)), k.plain);
        EXPECT_EQ(rc, COMMUTIL_OK);
    }
}

// Chained modes rebuilt from the ECB member in the test: CBC, OFB and CFB-128.
Bytes ReferenceChain(const Cipher &c, const Bytes &key, const Bytes &iv, const Bytes &plain) {
    // Encrypts one block with padding off through the row's ECB member; a failed EXPECT is
    // recorded but the lambda still returns its buffer.
    auto ecb = [&](const Bytes &block) {
        Bytes out(c.block);
        size_t outLen = 0;
        EXPECT_EQ(c.ecb(key.data(), block.data(), block.size(), out.data(), &outLen, 0, 1), COMMUTIL_OK);
        return out;
    };
    // feedback starts as the IV and then holds the last ciphertext block for CBC and CFB, or the
    // last keystream block for OFB.
    Bytes out, feedback = iv;
    // Steps whole blocks only, so the caller must pass a multiple of c.block.
    for (size_t off = 0; off < plain.size(); off += c.block) {
        Bytes p(plain.begin() + off, plain.begin() + off + c.block), o(c.block);
        switch (c.mode) {
            case Mode::Cbc:
                // CBC: XOR the plaintext with the previous ciphertext (the IV first), then
                // encrypt; the result is both output and next feedback.
                for (size_t i = 0; i < c.block; ++i) p[i] ^= feedback[i];
                feedback = o = ecb(p);
                break;
            case Mode::Ofb:
                // OFB: the keystream is the repeated encryption of the feedback alone and never
                // depends on the plaintext.
                feedback = ecb(feedback);
                for (size_t i = 0; i < c.block; ++i) o[i] = p[i] ^ feedback[i];
                break;
            case Mode::Cfb: {
                // CFB with full-block feedback: encrypt the previous ciphertext, XOR with the
                // plaintext, and the ciphertext becomes the next input.
                Bytes k = ecb(feedback);
                for (size_t i = 0; i < c.block; ++i) o[i] = p[i] ^ k[i];
                feedback = o;
                break;
            }
            // Unreached from the test below, which skips ECB rows, but keeps the switch complete.
            case Mode::Ecb: o = ecb(p); break;
        }
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

TEST(CipherKnownAnswers, ChainedModesMatchAReferenceBuiltOnEcb) {
    for (const Cipher &c : kCiphers) {
        // ECB rows are skipped: their reference would be the function under test itself.
        if (c.mode == Mode::Ecb) continue;
        SCOPED_TRACE(c.name);
        // Three blocks make two chaining steps observable; the different seeds keep key, IV and
        // data unlike each other.
        const Bytes key = Pattern(c.keyLen, 0x11), iv = Pattern(c.block, 0x5a), plain = Pattern(c.block * 3, 0x30);
        uint32_t rc = 0;
        const Bytes got = c.run(key, iv, plain, 0, 1, &rc);
        EXPECT_EQ(rc, COMMUTIL_OK);
        EXPECT_EQ(ToHex(got), ToHex(ReferenceChain(c, key, iv, plain)));
        // The unpadded decryption of the library's own output must round-trip.
        EXPECT_EQ(ToHex(c.run(key, iv, got, 0, 0, &rc)), ToHex(plain));
    }
}

TEST(CipherKnownAnswers, TripleDesIsEncryptDecryptEncryptOfSingleDes) {
    // Three different 8-byte keys, so EDE with any keys swapped or merged gives another result; 16
    // bytes are two DES blocks.
    const Bytes key = FromHex("0123456789abcdeffedcba987654321089abcdef01234567"), plain = Pattern(16, 3);
    auto des = [](const Bytes &k, const Bytes &in, int enc) {
        Bytes out(in.size());
        size_t outLen = 0;
        EXPECT_EQ(CommUtil_des_ecb(k.data(), in.data(), in.size(), out.data(), &outLen, 0, enc), COMMUTIL_OK);
        return out;
    };
    // k1, k2 and k3 are bytes 0-7, 8-15 and 16-23 of the 24-byte key.
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16), k3(key.begin() + 16, key.end());
    uint32_t rc = 0;
    // EDE composition: encrypt with k1, decrypt with k2, encrypt with k3.
    EXPECT_EQ(ToHex(ByName("3des_ede3_ecb").run(key, {}, plain, 0, 1, &rc)),
              ToHex(des(k3, des(k2, des(k1, plain, 1), 0), 1)));
}

// ---------------------------------------------------------------------------
// Padding and length rules.
TEST(CipherPadding, LengthsFollowPkcs7) {
    for (const Cipher &c : kCiphers) {
        SCOPED_TRACE(c.name);
        // OFB and CFB rows are expected to produce exactly len bytes, padding flag on or off.
        const bool stream = c.mode == Mode::Ofb || c.mode == Mode::Cfb;
        const Bytes key = Pattern(c.keyLen, 1), iv = Pattern(c.block, 2);
        // One short of a block, exactly a block, and two blocks plus three: for AES 15, 16, 35
        // bytes pad to 16, 32, 48; for DES 7, 8, 19 pad to 8, 16, 24.
        for (size_t len : {c.block - 1, c.block, 2 * c.block + 3}) {
            SCOPED_TRACE(len);
            const Bytes plain = Pattern(len, 9);
            uint32_t rc = 0;
            const Bytes padded = c.run(key, iv, plain, 1, 1, &rc);
            ASSERT_EQ(rc, COMMUTIL_OK);
            // A length already a multiple of the block still gains one full padding block, hence
            // len / block + 1 blocks.
            const size_t expected = stream ? len : (len / c.block + 1) * c.block;
            EXPECT_EQ(padded.size(), expected);
            // Decrypting with padding on strips it and restores the original length.
            EXPECT_EQ(c.run(key, iv, padded, 1, 0, &rc), plain);
            EXPECT_EQ(rc, COMMUTIL_OK);

            // Without padding the block modes accept only whole blocks; the stream modes take any
            // length.
            const Bytes unpadded = c.run(key, iv, plain, 0, 1, &rc);
            if (stream || len % c.block == 0) {
                EXPECT_EQ(rc, COMMUTIL_OK);
                EXPECT_EQ(unpadded.size(), len);
            } else {
                EXPECT_EQ(rc, COMMUTIL_CRYPTO_FINAL_FAIL);  // not a whole number of blocks
            }
        }
    }
}

TEST(CipherPadding, Aes256EcbExamples) {
    const Cipher &c = ByName("aes256_ecb");
    const Bytes key = Pattern(32, 4);
    uint32_t rc = 0;
    // 16 bytes padded gains a whole block; unpadded they stay 16.
    EXPECT_EQ(c.run(key, {}, Pattern(16, 0), 1, 1, &rc).size(), 32u);
    EXPECT_EQ(c.run(key, {}, Pattern(16, 0), 0, 1, &rc).size(), 16u);
    // Decrypting 15 bytes unpadded is rejected at the final step, as for encryption.
    c.run(key, {}, Pattern(15, 0), 0, 0, &rc);
    EXPECT_EQ(rc, COMMUTIL_CRYPTO_FINAL_FAIL);
}

TEST(CipherPadding, WrongKeyFailsThePaddingCheck) {
    const Cipher &c = ByName("sm4_cbc");
    const Bytes iv = Pattern(16, 2), plain = Pattern(40, 9);
    uint32_t rc = 0;
    // 40 bytes padded encrypt to 48, three SM4 blocks.
    const Bytes enc = c.run(Pattern(16, 1), iv, plain, 1, 1, &rc);
    // A wrong key decrypts to a random last block: the padding almost never checks.
    int failures = 0;
    // Eight wrong keys (seeds 100-107), none equal to the encrypting seed 1.
    for (uint8_t seed = 100; seed < 108; ++seed) {
        c.run(Pattern(16, seed), iv, enc, 1, 0, &rc);
        failures += rc == COMMUTIL_CRYPTO_FINAL_FAIL;
    }
    // Two tolerated passes cover a wrong key whose last block happens to end in valid padding,
    // such as a final byte 01, so the test stays stable.
    EXPECT_GE(failures, 6);
}

// ---------------------------------------------------------------------------
// Arguments.
TEST(CipherArguments, NullPointersZeroLengthAndIvRules) {
    for (const Cipher &c : kCiphers) {
        SCOPED_TRACE(c.name);
        // One whole block of input with padding on, so the only cause of refusal is the bad
        // argument.
        const Bytes key = Pattern(c.keyLen, 1), iv = Pattern(c.block, 2), in = Pattern(c.block, 3);
        Bytes out(2 * c.block);
        size_t outLen = 0;
        EXPECT_EQ(c.run(nullptr, iv.data(), in.data(), in.size(), out.data(), &outLen, 1, 1), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.run(key.data(), iv.data(), nullptr, in.size(), out.data(), &outLen, 1, 1), COMMUTIL_ARGUMENTBAD);
        // A zero length is refused even with padding on, where PKCS#7 could have produced a block.
        EXPECT_EQ(c.run(key.data(), iv.data(), in.data(), 0, out.data(), &outLen, 1, 1), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.run(key.data(), iv.data(), in.data(), in.size(), nullptr, &outLen, 1, 1), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.run(key.data(), iv.data(), in.data(), in.size(), out.data(), nullptr, 1, 1), COMMUTIL_ARGUMENTBAD);
        // ECB rows take no IV, so the rules below do not apply.
        if (c.withIv == nullptr) continue;
        // Padding off with one whole block; out keeps the result for the comparison below.
        const uint32_t nullIv = c.run(key.data(), nullptr, in.data(), in.size(), out.data(), &outLen, 0, 1);
        if (!c.nullIvIsZero) {
            EXPECT_EQ(nullIv, COMMUTIL_ARGUMENTBAD);
            continue;
        }
        // A null initial vector encrypts as an all-zero one.
        ASSERT_EQ(nullIv, COMMUTIL_OK);
        uint32_t rc = 0;
        // The reference run uses an explicit all-zero IV one block long.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), c.run(key, Bytes(c.block, 0), in, 0, 1, &rc));
    }
}

// ---------------------------------------------------------------------------
// Retail MAC.
TEST(RetailMac, MatchesDesComposition) {
    // 24 bytes written as three 8-byte parts; the composition below uses bytes 8-15 and 16-23 as
    // separate single-DES keys.
    const Bytes key = FromHex("0123456789abcdef fedcba9876543210 89abcdef01234567");
    // Three DES blocks, so the CBC stage chains twice before the final transform.
    const Bytes msg = FromHex("4e6f77206973207468652074696d6520666f7220616c6c20");
    const Bytes iv(8, 0);
    uint8_t mac[8];
    size_t macLen = 0;
    ASSERT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), msg.data(), msg.size(), mac, &macLen), COMMUTIL_OK);
    EXPECT_EQ(macLen, 8u);
    // Computed independently with the openssl command (legacy provider).
    EXPECT_EQ(ToHex(mac, 8), "5ab5b1465e02a612");

    // And the same result rebuilt from the single-DES helpers with a non-zero IV.
    const Bytes iv2 = FromHex("1122334455667788");
    // Only the last ciphertext block of cbc feeds the final two steps; n is a length sink reused
    // by each call.
    Bytes cbc(msg.size()), tmp(8), ref(8);
    size_t n = 0;
    // CBC-DES over the whole message with the first 8 key bytes, padding off.
    ASSERT_EQ(CommUtil_des_cbc(key.data(), iv2.data(), msg.data(), msg.size(), cbc.data(), &n, 0, 1), COMMUTIL_OK);
    // The last CBC block decrypted with the second key part.
    ASSERT_EQ(CommUtil_des_ecb(key.data() + 8, cbc.data() + cbc.size() - 8, 8, tmp.data(), &n, 0, 0), COMMUTIL_OK);
    // Then encrypted with the third key part; ref is the expected 8-byte MAC.
    ASSERT_EQ(CommUtil_des_ecb(key.data() + 16, tmp.data(), 8, ref.data(), &n, 0, 1), COMMUTIL_OK);
    // The library with the same non-zero IV must equal the composition above.
    ASSERT_EQ(CommUtil_2des_mac8(key.data(), iv2.data(), msg.data(), msg.size(), mac, &macLen), COMMUTIL_OK);
    EXPECT_EQ(ToHex(mac, 8), ToHex(ref));
}

TEST(RetailMac, Rules) {
    const Bytes key = Pattern(24, 1), iv(8, 0), msg = Pattern(16, 2);
    uint8_t mac[8];
    size_t macLen = 0;
    // 12 bytes are not whole DES blocks and the MAC applies no padding, so the final step fails
    // rather than the argument check.
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), msg.data(), 12, mac, &macLen), COMMUTIL_CRYPTO_FINAL_FAIL);
    // Zero length and each null pointer below are refused before any crypto runs.
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), msg.data(), 0, mac, &macLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_2des_mac8(nullptr, iv.data(), msg.data(), 16, mac, &macLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), nullptr, msg.data(), 16, mac, &macLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), msg.data(), 16, nullptr, &macLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_2des_mac8(key.data(), iv.data(), msg.data(), 16, mac, nullptr), COMMUTIL_ARGUMENTBAD);
}

// ---------------------------------------------------------------------------
// Base64.
TEST(Base64, EncodesOneLineAndCountsTheNul) {
    struct Case {
        Bytes in;
        std::string text;
    };
    // 48 zero bytes give exactly 64 characters; 49 give 68 with no line break after the 64th. The
    // last case, fb ff bf, produces both '+' and '/'.
    const Case cases[] = {
        {Bytes(48, 0), std::string(64, 'A')},
        {Bytes(49, 0), std::string(64, 'A') + "AA=="},
        {FromText("f"), "Zg=="},
        {FromText("fo"), "Zm8="},
        {FromText("foobar"), "Zm9vYmFy"},
        {Bytes{0xfb, 0xff, 0xbf}, "+/+/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t need = 0;
        // A null output asks for the size, which includes the terminating NUL.
        ASSERT_EQ(CommUtil_EncodeBase64(c.in.data(), c.in.size(), nullptr, &need), COMMUTIL_OK);
        EXPECT_EQ(need, c.text.size() + 1);
        // Prefilled with 0x7f so a missing terminator would show in EXPECT_STREQ.
        std::string out(need, '\x7f');
        size_t outLen = need;
        ASSERT_EQ(CommUtil_EncodeBase64(c.in.data(), c.in.size(), &out[0], &outLen), COMMUTIL_OK);
        EXPECT_EQ(outLen, c.text.size() + 1);
        EXPECT_STREQ(out.c_str(), c.text.c_str());

        // One byte short gives BUFFER_TOO_SMALL and writes back the size needed.
        size_t shortLen = need - 1;
        EXPECT_EQ(CommUtil_EncodeBase64(c.in.data(), c.in.size(), &out[0], &shortLen), COMMUTIL_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortLen, need);

        // Three spare bytes give the decoder room; the length passed excludes the NUL.
        Bytes back(c.in.size() + 3);
        size_t backLen = back.size();
        ASSERT_EQ(CommUtil_DecodeBase64(c.text.data(), c.text.size(), back.data(), &backLen), COMMUTIL_OK);
        // Trimmed to the reported length, so '=' padding must not leave extra bytes.
        back.resize(backLen);
        EXPECT_EQ(back, c.in);
    }
}

TEST(Base64, DecodeRules) {
    // The newlines are skipped: eight data characters decode to six bytes.
    const std::string withBreaks = "Zm9v\nYmFy\n";
    size_t len = 0;
    // A null output returns the decoded size only.
    ASSERT_EQ(CommUtil_DecodeBase64(withBreaks.data(), withBreaks.size(), nullptr, &len), COMMUTIL_OK);
    EXPECT_EQ(len, 6u);
    uint8_t out[6];
    // One byte short is refused and the size needed reported.
    size_t shortLen = 5;
    EXPECT_EQ(CommUtil_DecodeBase64(withBreaks.data(), withBreaks.size(), out, &shortLen), COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, 6u);
    size_t outLen = 6;
    ASSERT_EQ(CommUtil_DecodeBase64(withBreaks.data(), withBreaks.size(), out, &outLen), COMMUTIL_OK);
    EXPECT_EQ(std::string(out, out + 6), "foobar");

    // An invalid character, seven characters (not a multiple of four), and '=' inside the data all
    // fail in the update step.
    for (const std::string bad : {"Zm9v*mFy", "Zm9vYmF", "Zm=9"}) {
        SCOPED_TRACE(bad);
        size_t n = 16;
        uint8_t buf[16];
        EXPECT_EQ(CommUtil_DecodeBase64(bad.data(), bad.size(), buf, &n), COMMUTIL_CRYPTO_UPDATE_FAIL);
    }
    // Null input, zero length and a null length pointer are argument errors for decoding and
    // encoding alike.
    EXPECT_EQ(CommUtil_DecodeBase64(nullptr, 4, out, &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_DecodeBase64("Zg==", 0, out, &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_DecodeBase64("Zg==", 4, out, nullptr), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_EncodeBase64(nullptr, 4, nullptr, &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_EncodeBase64(out, 0, nullptr, &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_EncodeBase64(out, 4, nullptr, nullptr), COMMUTIL_ARGUMENTBAD);
}

// The legacy provider is loaded for the library alone: the process's default
// context is left as it was.
TEST(CipherProviders, ProcessDefaultsAreUntouched) {
    // Checks the process's default context (nullptr) before the call; DES-ECB there depends on
    // whether that context already has the legacy provider.
    EVP_CIPHER *before = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    const bool legacyBefore = before != nullptr;
    EVP_CIPHER_free(before);
    const Bytes key = Pattern(8, 1), in = Pattern(8, 2);
    uint32_t rc = 0;
    // The library's DES must work whether or not the default context has the legacy provider.
    ByName("des_ecb").run(key, {}, in, 0, 1, &rc);
    ASSERT_EQ(rc, COMMUTIL_OK);
    // The provider state of the default context must be what it was before the call.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), legacyBefore ? 1 : 0);
    EVP_CIPHER *after = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_EQ(after != nullptr, legacyBefore);
    EVP_CIPHER_free(after);
}

// Every call has its own contexts; the shared library context is built once.
TEST(CipherThreads, ConcurrentCallsAgree) {
    // Eight threads each run 200 padded encryptions and compare with a single-threaded result.
    const Cipher &c = ByName("sm4_cbc");
    const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(100, 3);
    uint32_t rc = 0;
    // Computed on the main thread before any worker starts.
    const Bytes expected = c.run(key, iv, plain, 1, 1, &rc);
    // Atomic because every worker increments it concurrently.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                uint32_t r = 0;
                // Counts either a different output or a non-OK code.
                if (c.run(key, iv, plain, 1, 1, &r) != expected || r != COMMUTIL_OK) ++mismatches;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// Random bytes.
TEST(RandomBytes, FillsAndDiffers) {
    // Zero-initialised, so a call that wrote nothing would leave both equal.
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(CommUtil_RandomBytes(a, sizeof a), COMMUTIL_OK);
    ASSERT_EQ(CommUtil_RandomBytes(b, sizeof b), COMMUTIL_OK);
    // Two independent 32-byte draws being equal is practically impossible, so any match means the
    // buffer was not filled.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(CommUtil_RandomBytes(nullptr, 4), COMMUTIL_ARGUMENTBAD);
    // A null buffer with length zero is a no-op that succeeds; with length 4 it is refused.
    EXPECT_EQ(CommUtil_RandomBytes(nullptr, 0), COMMUTIL_OK);
}

}  // namespace

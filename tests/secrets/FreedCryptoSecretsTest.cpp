// The library's crypto helpers leave no key behind in what they, or libcrypto
// for them, free: private keys (SM2, ECDSA, Ed25519, RSA), HMAC and cipher
// keys, passwords and what is derived from them, and the plaintext of a
// decryption. Integers are looked for in both byte orders (a BIGNUM and
// libcrypto's integer parameters hold them reversed).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FreedMemoryScan.h"
#include "SecretMarkers.h"
#include "Sm2Secrets.h"
#include "crypto/CommUtil_Crypto.h"
#include "ec/alg_ec.h"
#include "ec/alg_ec_internal.h"

namespace {

using freedscan::PeerScope;
using freedscan::Watch;
using namespace secretstest;

class FreedCryptoSecrets : public ::testing::Test {
protected:
    void SetUp() override { freedscan::scanThisThread(); }
};

// Fails unless the watch searched libcrypto's frees too, and found nothing.
void expectNothingLeft(const Watch& w) {
    EXPECT_GT(w.libcryptoBlocksSearched(), 0u) << "the search saw no block freed by libcrypto";
    expectNoHits(w);
}

// A private scalar below the order of every curve used here, with no
// leading zero byte: a number of 31 bytes would sit in libcrypto's blocks as
// 31 bytes followed by whatever was there (under ASan, its fill byte), and a
// 32-byte marker would miss it.
Secret<32> freshScalar() {
    Secret<32> d = fresh<32>();
    d[0] = static_cast<uint8_t>((d[0] & 0x7F) | 0x01);
    d[31] |= 1;
    return d;
}

// ---------------------------------------------------------------------------
// What the helpers rely on, and the proof that the search sees libcrypto's
// frees: with no secure heap (the library never makes one) a secure number
// takes its words from libcrypto's ordinary allocator and wipes them when
// it is freed, and so do key parameters built from it; a plain number and
// its parameters give their copies back as they are.

TEST_F(FreedCryptoSecrets, SecureNumbersAreWipedWithoutASecureHeap) {
    ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 0);
    const Secret<32> d = freshScalar();
    const Secret<32> native = reversed(d);
    const struct {
        const char* name;
        bool secure;
        bool inParameters;
    } cases[] = {{"plain number", false, false},
                 {"secure number", true, false},
                 {"parameters of a plain number", false, true},
                 {"parameters of a secure number", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch{marker("number, native order", native)};
        BIGNUM* bn = c.secure ? BN_secure_new() : BN_new();
        ASSERT_NE(bn, nullptr);
        ASSERT_NE(BN_bin2bn(d.data(), 32, bn), nullptr);
        if (c.inParameters) {
            OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
            ASSERT_NE(bld, nullptr);
            ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn), 1);
            OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
            ASSERT_NE(params, nullptr);
            OSSL_PARAM_BLD_free(bld);
            OSSL_PARAM_free(params);
            BN_clear_free(bn);  // the number itself wiped: only the parameters are looked at
        } else {
            BN_free(bn);  // no wipe asked for
        }
        const auto hits = watch.hits();
        if (c.secure) {
            EXPECT_GT(watch.libcryptoBlocksSearched(), 0u);
            EXPECT_TRUE(hits.empty()) << freedscan::describe(hits);
        } else {
            ASSERT_FALSE(hits.empty()) << "the search did not see the number's words freed by libcrypto";
            EXPECT_EQ(hits[0].freedBy.rfind("libcrypto", 0), 0u) << hits[0].freedBy;
        }
    }
}

// ---------------------------------------------------------------------------
// Elliptic curves.

TEST_F(FreedCryptoSecrets, Sm2SignaturesAndDecryption) {
    const Secret<32> d = freshScalar();
    const Secret<32> dReversed = reversed(d);
    const Secret<32> plain = fresh<32>();
    Secret<64> pub{};
    std::array<uint8_t, 96 + 32> cipher{};
    {
        PeerScope test;  // the test's own preparation
        size_t n = pub.size();
        ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, d.data(), d.size(), pub.data(), &n), 0u);
        n = cipher.size();
        ASSERT_EQ(CommUtil_sm2_encrypt(pub.data(), pub.size(), plain.data(), plain.size(), cipher.data(), &n), 0u);
    }
    const std::array<uint8_t, 32> digest{0x5A, 1, 2, 3};
    const uint8_t message[] = "a message to sign";
    const struct {
        const char* name;
        std::function<uint32_t()> run;
    } cases[] = {
        {"signature with the default id",
         [&] {
             std::array<uint8_t, 64> sig{};
             size_t n = sig.size();
             return CommUtil_sm2_signature(d.data(), d.size(), nullptr, 0, message, sizeof message, sig.data(), &n);
         }},
        {"signature over a digest",
         [&] {
             std::array<uint8_t, 64> sig{};
             size_t n = sig.size();
             return CommUtil_sm2_signature_core(d.data(), d.size(), digest.data(), digest.size(), sig.data(), &n);
         }},
        {"signature by curve selector",
         [&] {
             std::array<uint8_t, 64> sig{};
             size_t n = sig.size();
             return CommUtil_ec_signature_ex(COMMUTIL_EC_SM2, d.data(), d.size(), pub.data(), pub.size(),
                                             digest.data(), digest.size(), sig.data(), &n);
         }},
        {"public key from the private one",
         [&] {
             std::array<uint8_t, 64> out{};
             size_t n = out.size();
             return CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, d.data(), d.size(), out.data(), &n);
         }},
        {"decryption",
         [&] {
             Secret<32> back{};
             size_t n = back.size();
             const uint32_t rc = CommUtil_sm2_decrypt(d.data(), d.size(), cipher.data(), cipher.size(), back.data(), &n);
             EXPECT_EQ(back, plain);
             back.fill(0);
             return rc;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch{marker("SM2 private key", d), marker("SM2 private key, native order", dReversed),
                    marker("SM2 plaintext", plain)};
        EXPECT_EQ(c.run(), 0u);
        expectNothingLeft(watch);
    }
}

// An SM2 ciphertext C1 | C3 | C2 of a session key travels in the open, and
// C2 = key xor KDF(x2|y2): the shared point x2|y2 (= [d]C1 = [k]PB) and the
// key stream are as secret as the key. They are known only once the
// encryption has drawn its k, so what the library frees is kept back and
// searched afterwards (Sm2Secrets.h).
TEST_F(FreedCryptoSecrets, Sm2SharedPointKeyStreamAndKey) {
    constexpr size_t kKeyLen = 16;
    constexpr size_t kCipherLen = 96 + kKeyLen;
    const Secret<32> d = freshScalar();
    const Secret<32> k = freshScalar();  // the ephemeral scalar of the case that gives one
    const Secret<32> kReversed = reversed(k);
    const Secret<kKeyLen> key = fresh<kKeyLen>();
    Secret<64> pub{};
    std::array<uint8_t, kCipherLen> sent{};  // what the decryption gets
    {
        PeerScope test;
        size_t n = pub.size();
        ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, d.data(), d.size(), pub.data(), &n), 0u);
        n = sent.size();
        ASSERT_EQ(CommUtil_sm2_encrypt(pub.data(), pub.size(), key.data(), key.size(), sent.data(), &n), 0u);
    }
    const struct {
        const char* name;
        // Runs the operation and gives the ciphertext it dealt with.
        std::function<uint32_t(std::array<uint8_t, kCipherLen>*)> run;
    } cases[] = {
        {"encryption",
         [&](std::array<uint8_t, kCipherLen>* c) {
             size_t n = c->size();
             return CommUtil_sm2_encrypt(pub.data(), pub.size(), key.data(), key.size(), c->data(), &n);
         }},
        {"encryption with a given k",
         [&](std::array<uint8_t, kCipherLen>* c) {
             size_t n = c->size();
             return commutil_sm2::encryptWithScalarForTesting(k.data(), pub.data(), pub.size(), key.data(),
                                                              key.size(), c->data(), &n);
         }},
        {"decryption",
         [&](std::array<uint8_t, kCipherLen>* c) {
             *c = sent;
             Secret<kKeyLen> back{};
             size_t n = back.size();
             const uint32_t rc = CommUtil_sm2_decrypt(d.data(), d.size(), c->data(), c->size(), back.data(), &n);
             EXPECT_EQ(back, key);
             back.fill(0);
             return rc;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, kCipherLen> cipher{};
        std::vector<freedscan::Hit> hits;
        size_t fromLibcrypto = 0;
        bool overflowed = false;
        {
            freedscan::Quarantine quarantine;
            ASSERT_EQ(c.run(&cipher), 0u);
            ASSERT_NO_FATAL_FAILURE(searchSm2Secrets(quarantine, d, cipher.data(), key, &hits));
            const auto more =
                quarantine.search({marker("ephemeral k", k), marker("ephemeral k, native order", kReversed)});
            hits.insert(hits.end(), more.begin(), more.end());
            fromLibcrypto = quarantine.libcryptoBlocks();
            overflowed = quarantine.overflowed();
        }
        EXPECT_GT(fromLibcrypto, 0u) << "no block freed by libcrypto was kept: the search proves nothing";
        EXPECT_FALSE(overflowed) << "more blocks were freed than kept";
        EXPECT_TRUE(hits.empty()) << hits.size() << " secret(s) found in freed memory:\n" << freedscan::describe(hits);
    }
}

// A generated key is known only once the call has made it: what the
// library freed during the generation is kept back and searched afterwards.
TEST_F(FreedCryptoSecrets, Sm2KeyGeneration) {
    Secret<32> d{};
    Secret<64> pub{};
    std::vector<freedscan::Hit> hits;
    size_t fromLibcrypto = 0;
    bool overflowed = false;
    {
        freedscan::Quarantine quarantine;
        size_t pubLen = pub.size();
        size_t privLen = d.size();
        ASSERT_EQ(CommUtil_sm2_genkey(pub.data(), &pubLen, d.data(), &privLen), 0u);
        ASSERT_EQ(privLen, d.size());
        // The low 24 bytes, which are there whatever the key's leading bytes
        // (a key may start with a zero byte, and a number of 31 bytes is
        // followed by anything in a block).
        const Secret<24> low = window<24>(d, 8);
        const Secret<24> lowNative = window<24>(reversed(d), 0);
        hits = quarantine.search({marker("generated SM2 private key, low 24 bytes", low),
                                  marker("generated SM2 private key, low 24 bytes, native order", lowNative)});
        fromLibcrypto = quarantine.libcryptoBlocks();
        overflowed = quarantine.overflowed();
    }
    EXPECT_GT(fromLibcrypto, 0u) << "no block freed by libcrypto was kept: the search proves nothing";
    EXPECT_FALSE(overflowed) << "more blocks were freed than kept";
    EXPECT_TRUE(hits.empty()) << freedscan::describe(hits);

    // And the pair is a pair.
    Secret<64> derived{};
    size_t n = derived.size();
    ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, d.data(), d.size(), derived.data(), &n), 0u);
    EXPECT_EQ(derived, pub);
}

TEST_F(FreedCryptoSecrets, EcdsaAndEd25519PrivateKeys) {
    const std::array<uint8_t, 32> digest{0xA5, 9, 8, 7};
    const struct {
        const char* name;
        uint32_t curve;
    } curves[] = {{"secp256k1", COMMUTIL_EC_SECP256K1},
                  {"prime256v1", COMMUTIL_EC_PRIME256V1},
                  {"Ed25519", COMMUTIL_EC_ED25519}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.name);
        const Secret<32> d = freshScalar();
        const Secret<32> dReversed = reversed(d);
        Watch watch{marker("private key", d), marker("private key, native order", dReversed)};
        std::array<uint8_t, 64> pub{}, sig{};
        size_t n = pub.size();
        ASSERT_EQ(CommUtil_ec_private2public_ex(c.curve, d.data(), d.size(), pub.data(), &n), 0u);
        const size_t pubLen = n;
        n = sig.size();
        ASSERT_EQ(CommUtil_ec_signature_ex(c.curve, d.data(), d.size(), pub.data(), pubLen, digest.data(),
                                           digest.size(), sig.data(), &n),
                  0u);
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(c.curve, pub.data(), pubLen, digest.data(), digest.size(),
                                                  sig.data(), n),
                  0u);
        expectNothingLeft(watch);
    }
}

// ---------------------------------------------------------------------------
// RSA (1024 bits: the signature helper takes 1024 and 2048).

struct RsaKey {
    Secret<128> n{};
    Secret<128> d{};
};

bool makeRsaKey(RsaKey* k) {
    PeerScope test;  // the test's key, not the library's
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr) return false;
    BIGNUM *n = nullptr, *d = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
                    BN_bn2binpad(n, k->n.data(), 128) == 128 && BN_bn2binpad(d, k->d.data(), 128) == 128;
    BN_free(n);
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(FreedCryptoSecrets, RsaPrivateOperations) {
    RsaKey k;
    ASSERT_TRUE(makeRsaKey(&k));
    const Secret<64> dHead = window<64>(k.d, 0), dTail = window<64>(k.d, 64);
    const Secret<64> dReversedHead = window<64>(reversed(k.d), 0), dReversedTail = window<64>(reversed(k.d), 64);
    Secret<128> rawPlain = fresh<128>();
    rawPlain[0] = 0;  // below the modulus
    const Secret<64> rawPlainPart = window<64>(rawPlain, 32);
    const Secret<32> paddedPlain = fresh<32>();
    std::array<uint8_t, 128> rawCipher{}, paddedCipher{};
    {
        PeerScope test;
        size_t n = rawCipher.size();
        ASSERT_EQ(CommUtil_rsa_public_encrypt(k.n.data(), 128, rawPlain.data(), 128, rawCipher.data(), &n), 0u);
        n = paddedCipher.size();
        ASSERT_EQ(CommUtil_rsa_public_encrypt_padding(k.n.data(), 128, paddedPlain.data(), paddedPlain.size(),
                                                      paddedCipher.data(), &n),
                  0u);
    }
    const uint8_t message[] = "signed by the private exponent";
    const struct {
        const char* name;
        std::function<uint32_t()> run;
    } cases[] = {
        {"raw decryption",
         [&] {
             Secret<128> back{};
             size_t n = back.size();
             const uint32_t rc = CommUtil_rsa_private_decrypt(k.n.data(), 128, k.d.data(), 128, rawCipher.data(), 128,
                                                              back.data(), &n);
             EXPECT_EQ(back, rawPlain);
             back.fill(0);
             return rc;
         }},
        {"PKCS#1 decryption",
         [&] {
             Secret<128> back{};
             size_t n = back.size();
             const uint32_t rc = CommUtil_rsa_private_decrypt_padding(k.n.data(), 128, k.d.data(), 128,
                                                                      paddedCipher.data(), 128, back.data(), &n);
             EXPECT_EQ(n, paddedPlain.size());
             EXPECT_EQ(std::memcmp(back.data(), paddedPlain.data(), paddedPlain.size()), 0);
             back.fill(0);
             return rc;
         }},
        {"signature",
         [&] {
             std::array<uint8_t, 128> sig{};
             size_t n = sig.size();
             const uint32_t rc =
                 CommUtil_rsa_private_sig(k.n.data(), 128, k.d.data(), 128, message, sizeof message, sig.data(), &n);
             EXPECT_EQ(CommUtil_rsa_public_verify(k.n.data(), 128, message, sizeof message, sig.data(), n), 0u);
             return rc;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch{marker("RSA private exponent, first half", dHead),
                    marker("RSA private exponent, second half", dTail),
                    marker("RSA private exponent, native order, first half", dReversedHead),
                    marker("RSA private exponent, native order, second half", dReversedTail),
                    marker("RSA raw plaintext", rawPlainPart),
                    marker("RSA PKCS#1 plaintext", paddedPlain)};
        EXPECT_EQ(c.run(), 0u);
        expectNothingLeft(watch);
    }
    k.d.fill(0);
}

// ---------------------------------------------------------------------------
// Keys of the symmetric helpers.

TEST_F(FreedCryptoSecrets, HmacKeyPasswordAndDerivedKey) {
    const Secret<32> key = fresh<32>();
    const Secret<16> password = freshPin<16>();
    const Secret<8> salt = fresh<8>();
    Secret<64> derived{};
    {
        PeerScope test;  // the expected key, by libcrypto's own PBKDF2
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                                    salt.size(), 3, EVP_sha256(), derived.size(), derived.data()),
                  1);
    }
    const Secret<32> firstBlock = window<32>(derived, 0), secondBlock = window<32>(derived, 32);
    const uint8_t message[] = "authenticated";
    {
        Watch watch{marker("HMAC key", key)};
        std::array<uint8_t, 32> mac{};
        size_t n = mac.size();
        EXPECT_EQ(CommUtil_hmac_sha256(key.data(), 32, message, sizeof message, mac.data(), &n), 0u);
        expectNothingLeft(watch);
    }
    {
        Watch watch{marker("password", password), marker("derived key, first block", firstBlock),
                    marker("derived key, second block", secondBlock)};
        Secret<64> out{};
        size_t n = out.size();
        EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, password.data(), password.size(), salt.data(),
                                  salt.size(), 3, 512, out.data(), &n),
                  0u);
        EXPECT_EQ(out, derived);
        out.fill(0);
        expectNothingLeft(watch);
    }
    derived.fill(0);
}

using CipherNoIv = uint32_t (*)(const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t*, int, int);
using CipherIv = uint32_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t*, int, int);

TEST_F(FreedCryptoSecrets, CipherKeysAndPlaintext) {
    const struct {
        const char* name;
        size_t keyLen;
        CipherNoIv noIv;
        CipherIv withIv;
    } ciphers[] = {
        {"AES-128-ECB", 16, CommUtil_aes128_ecb, nullptr},   {"AES-128-CBC", 16, nullptr, CommUtil_aes128_cbc},
        {"AES-256-ECB", 32, CommUtil_aes256_ecb, nullptr},   {"AES-256-CBC", 32, nullptr, CommUtil_aes256_cbc},
        {"DES-ECB", 8, CommUtil_des_ecb, nullptr},           {"DES-CBC", 8, nullptr, CommUtil_des_cbc},
        {"DES-EDE3-ECB", 24, CommUtil_3des_ede3_ecb, nullptr}, {"DES-EDE3-CBC", 24, nullptr, CommUtil_3des_ede3_cbc},
        {"SM4-ECB", 16, CommUtil_sm4_ecb, nullptr},          {"SM4-CBC", 16, nullptr, CommUtil_sm4_cbc},
        {"SM4-OFB", 16, nullptr, CommUtil_sm4_ofb},          {"SM4-CFB", 16, nullptr, CommUtil_sm4_cfb},
    };
    for (const auto& c : ciphers) {
        SCOPED_TRACE(c.name);
        const Secret<32> keyBytes = fresh<32>();
        const Secret<16> iv = fresh<16>();
        const Secret<40> plain = fresh<40>();  // not a whole number of blocks: the last one is padded
        Watch watch{{"cipher key", keyBytes.data(), c.keyLen}, marker("plaintext", plain)};
        std::array<uint8_t, 64> cipher{}, back{};
        size_t n = cipher.size(), m = back.size();
        auto run = [&](const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen, int encrypt) {
            return c.noIv != nullptr ? c.noIv(keyBytes.data(), in, inLen, out, outLen, 1, encrypt)
                                     : c.withIv(keyBytes.data(), iv.data(), in, inLen, out, outLen, 1, encrypt);
        };
        ASSERT_EQ(run(plain.data(), plain.size(), cipher.data(), &n, 1), 0u);
        ASSERT_EQ(run(cipher.data(), n, back.data(), &m, 0), 0u);
        ASSERT_EQ(m, plain.size());
        EXPECT_EQ(std::memcmp(back.data(), plain.data(), m), 0);
        back.fill(0);
        expectNothingLeft(watch);
    }

    const Secret<24> macKey = fresh<24>();
    const Secret<8> iv = fresh<8>();
    Watch watch{marker("retail MAC key", macKey)};
    std::array<uint8_t, 32> in{};
    std::array<uint8_t, 8> mac{};
    size_t n = mac.size();
    EXPECT_EQ(CommUtil_2des_mac8(macKey.data(), iv.data(), in.data(), in.size(), mac.data(), &n), 0u);
    expectNothingLeft(watch);
}

}  // namespace

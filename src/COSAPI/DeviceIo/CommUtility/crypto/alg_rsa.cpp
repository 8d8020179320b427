// RSA with the public exponent 65537: raw and PKCS#1 v1.5 block encryption
// and decryption, and PKCS#1 v1.5 signatures with SHA-256.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_CryptoInner.h"
#include "CommUtil_OsslPtr.h"
#include "ec/alg_ec.h"

namespace {

// Padding selectors as callers pass them to the inner functions. Any other value is refused with
// ARGUMENTBAD, and libcryptoPadding turns these two into libcrypto's constants.
constexpr int kPaddingNone = 3;
constexpr int kPaddingPkcs1 = 1;
// PKCS#1 v1.5 encryption padding takes at least 11 bytes of each block, so a k-byte block carries
// at most k - 11 message bytes.
constexpr size_t kPkcs1Overhead = 11;
constexpr unsigned long kPublicExponent = 65537;

using namespace CommUtilOssl;

// Moduli must be a non-zero multiple of 128 bytes. For example, 128, 256, 384 and 512 pass (1024
// to 4096 bits), while 0 and 200 do not.
bool validModulusLength(size_t len) { return len != 0 && len % 128 == 0; }

// An RSA key from n and, when given, d (e is always 65537). Its size must be
// the full nLen bytes.
uint32_t makeRsaKey(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen, PKey *key) {
    // Puts n, e and, when given, d into an OSSL_PARAM array and lets libcrypto assemble the key.
    // Any allocation or push failure is reported as HOST_MEMORY.
    ParamBld bld(OSSL_PARAM_BLD_new());
    Bn bn(BN_bin2bn(n, static_cast<int>(nLen), nullptr)), be(BN_new());
    // Secure: the parameters keep d where it is wiped when they go.
    BnSecret bd = d != nullptr ? secretNumber(d, dLen) : BnSecret();
    if (!bld || !bn || !be || (d != nullptr && !bd) || BN_set_word(be.get(), kPublicExponent) != 1)
        return COMMUTIL_HOST_MEMORY;
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1 ||
        (bd && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()) != 1))
        return COMMUTIL_HOST_MEMORY;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(CommUtil_Inner_LibCtx(), "RSA", nullptr));
    if (!params || !ctx) return COMMUTIL_HOST_MEMORY;
    EVP_PKEY *raw = nullptr;
    // With d the key is a key pair holding only n, e and d, with no CRT values; without d it is a
    // public key.
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, bd ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    // From here on the caller's PKey owns the new key, so the early return below still frees it.
    key->reset(raw);
    // BN_bin2bn drops leading zero bytes, so a 256-byte n whose first byte is zero yields a
    // 255-byte key and is refused here. Every block size the callers compute rests on the key size
    // being exactly nLen.
    if (static_cast<size_t>(EVP_PKEY_get_size(raw)) != nLen) return COMMUTIL_CRYPTO_INIT_FAIL;
    return COMMUTIL_OK;
}

// Every value other than kPaddingNone maps to PKCS#1; the callers have already limited padding to
// the two accepted values.
int libcryptoPadding(int padding) { return padding == kPaddingNone ? RSA_NO_PADDING : RSA_PKCS1_PADDING; }

}  // namespace

extern "C" {

uint32_t CommUtil_Inner_rsa_public_encrypt(int padding, const uint8_t *n, size_t nLen, const uint8_t *in,
                                           size_t inLen, uint8_t *out, size_t *outLen) {
    if ((padding != kPaddingNone && padding != kPaddingPkcs1) || n == nullptr || !validModulusLength(nLen) ||
        in == nullptr || inLen == 0 || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    const size_t k = nLen;
    // Message bytes per block are k for raw RSA and k - 11 for PKCS#1. Example: k = 128 with
    // PKCS#1 gives a chunk of 117, so 300 input bytes need 2 + 1 = 3 blocks and 384 output bytes.
    const size_t chunk = padding == kPaddingNone ? k : k - kPkcs1Overhead;
    // Raw RSA takes the input only as whole modulus-sized blocks; for example, 250 bytes with k =
    // 128 is refused.
    if (padding == kPaddingNone && inLen % k != 0) return COMMUTIL_ARGUMENTBAD;
    const size_t blocks = inLen / chunk + (inLen % chunk != 0);
    // Refuses a block count whose output size blocks * k would overflow size_t.
    if (blocks > SIZE_MAX / k) return COMMUTIL_ARGUMENTBAD;
    const size_t needed = blocks * k;
    // Size query: with out null only the needed size is reported, before any key is built.
    if (out == nullptr) {
        *outLen = needed;
        return COMMUTIL_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }

    PKey key;
    uint32_t rc = makeRsaKey(n, nLen, nullptr, 0, &key);
    if (rc != COMMUTIL_OK) return rc;
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), libcryptoPadding(padding)) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    // Each chunk becomes one k-byte ciphertext block at out + i*k. Under PKCS#1 the last chunk may
    // be shorter than the others.
    for (size_t i = 0; i < blocks; ++i) {
        const size_t off = i * chunk;
        const size_t len = (inLen - off < chunk) ? inLen - off : chunk;
        size_t written = k;
        // A result shorter than k would break the fixed block layout of the output, so it counts
        // as a failure.
        if (EVP_PKEY_encrypt(ctx.get(), out + i * k, &written, in + off, len) != 1 || written != k)
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
    }
    *outLen = needed;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_rsa_private_decrypt(int padding, const uint8_t *n, size_t nLen, const uint8_t *d,
                                            size_t dLen, const uint8_t *in, size_t inLen, uint8_t *out,
                                            size_t *outLen) {
    // d must be exactly as long as n, and the input must be a whole number of k-byte blocks.
    if ((padding != kPaddingNone && padding != kPaddingPkcs1) || n == nullptr || !validModulusLength(nLen) ||
        d == nullptr || dLen != nLen || in == nullptr || inLen == 0 || inLen % nLen != 0 || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    const size_t k = nLen;
    PKey key;
    uint32_t rc = makeRsaKey(n, nLen, d, dLen, &key);
    if (rc != COMMUTIL_OK) return rc;
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), libcryptoPadding(padding)) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;

    // The whole input is decrypted first; the size rules apply to the total.
    std::vector<uint8_t> plain(inLen);
    // Plaintext pieces are packed back to back into plain. plain has inLen bytes, which is enough
    // because no block yields more than k bytes.
    size_t total = 0;
    for (size_t off = 0; off < inLen; off += k) {
        size_t written = k;
        // written starts as k, the room left for this block. Under PKCS#1 it comes back smaller;
        // for example, a 128-byte block holding 117 message bytes gives 117.
        if (EVP_PKEY_decrypt(ctx.get(), plain.data() + total, &written, in + off, k) != 1) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        }
        total += written;
    }
    // Unlike encryption, a size query here decrypts everything first, because the plaintext length
    // is known only after padding is removed. Both a null out and a short buffer get that length
    // in *outLen.
    if (out == nullptr || *outLen < total) {
        rc = out == nullptr ? COMMUTIL_OK : COMMUTIL_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(out, plain.data(), total);
    }
    // The intermediate plaintext is wiped whether or not it was copied out.
    OPENSSL_cleanse(plain.data(), plain.size());
    *outLen = total;
    return rc;
}

uint32_t CommUtil_rsa_public_encrypt(const uint8_t *n, size_t nLen, const uint8_t *in, size_t inLen, uint8_t *out,
                                     size_t *outLen) {
    // Raw RSA encryption; the input must consist of whole modulus-sized blocks.
    return CommUtil_Inner_rsa_public_encrypt(kPaddingNone, n, nLen, in, inLen, out, outLen);
}

uint32_t CommUtil_rsa_public_encrypt_padding(const uint8_t *n, size_t nLen, const uint8_t *in, size_t inLen,
                                             uint8_t *out, size_t *outLen) {
    // PKCS#1 v1.5 encryption; any non-empty length is accepted and split into chunks of k - 11
    // bytes.
    return CommUtil_Inner_rsa_public_encrypt(kPaddingPkcs1, n, nLen, in, inLen, out, outLen);
}

uint32_t CommUtil_rsa_private_decrypt(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen,
                                      const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    return CommUtil_Inner_rsa_private_decrypt(kPaddingNone, n, nLen, d, dLen, in, inLen, out, outLen);
}

uint32_t CommUtil_rsa_private_decrypt_padding(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen,
                                              const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    return CommUtil_Inner_rsa_private_decrypt(kPaddingPkcs1, n, nLen, d, dLen, in, inLen, out, outLen);
}

uint32_t CommUtil_rsa_private_sig(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen, const uint8_t *msg,
                                  size_t msgLen, uint8_t *sig, size_t *sigLen) {
    // Signing accepts only 128- and 256-byte moduli, which is narrower than the multiples of 128
    // bytes that verification accepts.
    if (n == nullptr || (nLen != 128 && nLen != 256) || d == nullptr || dLen != nLen || msg == nullptr ||
        msgLen == 0 || sigLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    // The signature is always nLen bytes long, so a size query is answered before any hashing.
    if (sig == nullptr) {
        *sigLen = nLen;
        return COMMUTIL_OK;
    }
    if (*sigLen < nLen) return COMMUTIL_BUFFER_TOO_SMALL;

    uint8_t digest[32];
    size_t digestLen = sizeof digest;
    // The message is hashed here, and libcrypto receives only the 32-byte SHA-256 digest.
    uint32_t rc = CommUtil_sha256(msg, msgLen, digest, &digestLen);
    if (rc != COMMUTIL_OK) return rc;
    PKey key;
    rc = makeRsaKey(n, nLen, d, dLen, &key);
    if (rc != COMMUTIL_OK) return rc;
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    // Setting SHA-256 as the signature digest with PKCS#1 padding makes libcrypto wrap the digest
    // in its DigestInfo before the private-key operation.
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), CommUtil_Inner_Digest(COMMUTIL_DIGEST_SHA256)) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    size_t written = *sigLen;
    // A signature whose length differs from nLen is treated as a failure.
    if (EVP_PKEY_sign(ctx.get(), sig, &written, digest, digestLen) != 1 || written != nLen)
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *sigLen = written;
    return COMMUTIL_OK;
}

uint32_t CommUtil_rsa_public_verify(const uint8_t *n, size_t nLen, const uint8_t *msg, size_t msgLen,
                                    const uint8_t *sig, size_t sigLen) {
    // Any non-zero sigLen is passed on, and libcrypto decides whether that length fits the key.
    if (n == nullptr || !validModulusLength(nLen) || msg == nullptr || msgLen == 0 || sig == nullptr || sigLen == 0)
        return COMMUTIL_ARGUMENTBAD;
    uint8_t digest[32];
    size_t digestLen = sizeof digest;
    uint32_t rc = CommUtil_sha256(msg, msgLen, digest, &digestLen);
    if (rc != COMMUTIL_OK) return rc;
    PKey key;
    rc = makeRsaKey(n, nLen, nullptr, 0, &key);
    if (rc != COMMUTIL_OK) return rc;
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), CommUtil_Inner_Digest(COMMUTIL_DIGEST_SHA256)) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    // A wrong signature and a libcrypto error both come back as CRYPTO_UPDATE_FAIL.
    return EVP_PKEY_verify(ctx.get(), sig, sigLen, digest, digestLen) == 1 ? COMMUTIL_OK
                                                                          : COMMUTIL_CRYPTO_UPDATE_FAIL;
}

}  // extern "C"

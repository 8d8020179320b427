// Digests, HMAC and PBKDF2.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "COSCommon.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_CryptoInner.h"
#include "CommUtil_OsslPtr.h"
#include "WipedBuffer.h"

namespace {

using CommUtilOssl::Deleter;
using CommUtilOssl::MdCtx;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

// Digest family: the digest is computed first, then the two-call size rules.
uint32_t runDigest(CommUtilDigestId id, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    // A NULL in with inLen 0 is the empty message: the update is skipped and the result is the
    // digest of zero bytes.
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return COMMUTIL_ARGUMENTBAD;
    const EVP_MD *md = CommUtil_Inner_Digest(id);
    if (md == nullptr) return COMMUTIL_CRYPTO_INIT_FAIL;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return COMMUTIL_CRYPTO_INIT_FAIL;
    if (inLen != 0 && EVP_DigestUpdate(ctx.get(), in, inLen) != 1) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // The digest is computed even when out is NULL, so a size query hashes the whole input.
    // EVP_MAX_MD_SIZE holds the largest digest offered here, SHA-512's 64 bytes.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLen) != 1) return COMMUTIL_CRYPTO_FINAL_FAIL;

    if (out == nullptr) {
        *outLen = digestLen;
        return COMMUTIL_OK;
    }
    // Nothing is copied and *outLen keeps the caller's value, so the size must come from a prior
    // query.
    if (*outLen < digestLen) return COMMUTIL_BUFFER_TOO_SMALL;
    std::memcpy(out, digest, digestLen);
    *outLen = digestLen;
    return COMMUTIL_OK;
}

uint32_t runHmac(CommUtilDigestId id, const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out,
                 size_t *outLen) {
    // Unlike the digests, an empty message is an argument error. The key may be empty: keyLen 0,
    // whether key is NULL or not.
    if (msg == nullptr || msgLen == 0 || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    if (keyLen < 0 || (key == nullptr && keyLen != 0)) return COMMUTIL_ARGUMENTBAD;
    const EVP_MD *md = CommUtil_Inner_Digest(id);
    if (md == nullptr) return COMMUTIL_CRYPTO_INIT_FAIL;
    // The size comes from the digest alone (20, 32 or 64 bytes), so the size query and the
    // short-buffer check both finish before any MAC work.
    const size_t macLen = static_cast<size_t>(EVP_MD_get_size(md));
    if (out == nullptr) {
        *outLen = macLen;
        return COMMUTIL_OK;
    }
    if (*outLen < macLen) return COMMUTIL_BUFFER_TOO_SMALL;

    // HMAC is fetched from the private context on every call and freed with mac on return. Only
    // ciphers and digests are kept by the provider file.
    Mac mac(EVP_MAC_fetch(CommUtil_Inner_LibCtx(), OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) return COMMUTIL_CRYPTO_INIT_FAIL;
    MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return COMMUTIL_CRYPTO_INIT_FAIL;
    // With bsize 0, the name's length is taken from its NUL. The name comes from the same table as
    // md, so HMAC runs over the digest that was just sized.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(CommUtil_Inner_DigestName(id)), 0),
        OSSL_PARAM_construct_end()};
    // An empty key still has to be passed as a key (NULL would mean "keep the previous one").
    static const uint8_t kEmptyKey[1] = {0};
    if (EVP_MAC_init(ctx.get(), keyLen != 0 ? key : kEmptyKey, static_cast<size_t>(keyLen), params) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    if (EVP_MAC_update(ctx.get(), msg, msgLen) != 1) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    size_t written = 0;
    // The capacity passed is *outLen, already known to be at least macLen. Any length other than
    // macLen counts as a failure of the final step.
    if (EVP_MAC_final(ctx.get(), out, &written, *outLen) != 1 || written != macLen) return COMMUTIL_CRYPTO_FINAL_FAIL;
    *outLen = written;
    return COMMUTIL_OK;
}

}  // namespace

#define COMMUTIL_DIGEST(name, id)                                                  \
    uint32_t name(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) { \
        return runDigest(id, in, inLen, out, outLen);                             \
    }
#define COMMUTIL_HMAC(name, id)                                                                                    \
    uint32_t name(const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out, size_t *outLen) { \
        return runHmac(id, key, keyLen, msg, msgLen, out, outLen);                                                \
    }

extern "C" {

// Each line defines one exported function with the header's signature; only the digest id differs
// between them.
COMMUTIL_DIGEST(CommUtil_sha1, COMMUTIL_DIGEST_SHA1)
COMMUTIL_DIGEST(CommUtil_sha256, COMMUTIL_DIGEST_SHA256)
COMMUTIL_DIGEST(CommUtil_sha512, COMMUTIL_DIGEST_SHA512)
COMMUTIL_DIGEST(CommUtil_ripemd160, COMMUTIL_DIGEST_RIPEMD160)
COMMUTIL_DIGEST(CommUtil_sm3, COMMUTIL_DIGEST_SM3)

COMMUTIL_HMAC(CommUtil_hmac_sha1, COMMUTIL_DIGEST_SHA1)
COMMUTIL_HMAC(CommUtil_hmac_sha256, COMMUTIL_DIGEST_SHA256)
COMMUTIL_HMAC(CommUtil_hmac_sha512, COMMUTIL_DIGEST_SHA512)

uint32_t CommUtil_pbkdf2(CommUtil_PRF prf, size_t hLen, const uint8_t *password, size_t passwordLen,
                         const uint8_t *salt, size_t saltLen, size_t iterations, size_t keyBits, uint8_t *out,
                         size_t *outLen) {
    // The salt may be empty (NULL with saltLen 0) but the password may not, and an iteration count
    // of 0 is rejected rather than treated as 1.
    if (prf == nullptr || hLen == 0 || password == nullptr || passwordLen == 0 || iterations == 0 || keyBits == 0 ||
        out == nullptr || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (salt == nullptr && saltLen != 0) return COMMUTIL_ARGUMENTBAD;
    // The prf takes the password length as an int; the block counter is 32 bits.
    if (passwordLen > static_cast<size_t>(INT_MAX) || saltLen > SIZE_MAX - 4) return COMMUTIL_ARGUMENTBAD;
    // Both divisions round up: keyBits 129 gives dkLen 17, one block with hLen 20, while keyBits
    // 256 gives dkLen 32 and two blocks.
    const size_t dkLen = keyBits / 8 + (keyBits % 8 != 0);
    const size_t blocks = dkLen / hLen + (dkLen % hLen != 0);
    // The block index is written as a 4-byte big-endian counter, so at most 2^32 - 1 blocks can be
    // numbered.
    if (blocks > 0xFFFFFFFFu) return COMMUTIL_ARGUMENTBAD;
    if (*outLen < dkLen) {
        *outLen = dkLen;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }

    // The blocks hold the derived key and the steps towards it: wiped when
    // they go, on every return.
    try {
        // message holds the salt followed by the counter, prev and cur hold the last two U values,
        // and acc holds their running XOR.
        WipedBuffer message(saltLen + 4), prev(hLen), cur(hLen), acc(hLen);
        if (saltLen != 0) std::memcpy(message.data(), salt, saltLen);

        const int keyLen = static_cast<int>(passwordLen);
        const size_t capacity = *outLen;
        size_t written = 0;
        // Output stops at the caller's capacity or after the last block. With dkLen 32 and hLen
        // 20, an *outLen of 32 takes 12 bytes from block 2, and an *outLen of 40 takes all 20.
        for (size_t i = 1; i <= blocks && written < capacity; ++i) {
            uint8_t *counter = message.data() + saltLen;
            counter[0] = static_cast<uint8_t>(i >> 24);
            counter[1] = static_cast<uint8_t>(i >> 16);
            counter[2] = static_cast<uint8_t>(i >> 8);
            counter[3] = static_cast<uint8_t>(i);

            size_t n = hLen;
            // U1 = prf(password, salt || INT(i)). n is reset to hLen before each call because the
            // prf treats it as capacity and writes back the length it produced.
            uint32_t rc = prf(password, keyLen, message.data(), saltLen + 4, prev.data(), &n);
            if (rc != COMMUTIL_OK) return rc;
            std::memcpy(acc.data(), prev.data(), hLen);
            // U_j = prf(password, U_{j-1}). The swap makes the new value the next round's input
            // without a copy, and acc ends as U1 ^ ... ^ Uc.
            for (size_t j = 2; j <= iterations; ++j) {
                n = hLen;
                rc = prf(password, keyLen, prev.data(), hLen, cur.data(), &n);
                if (rc != COMMUTIL_OK) return rc;
                for (size_t k = 0; k < hLen; ++k) acc[k] ^= cur[k];
                prev.swap(cur);
            }
            const size_t take = (capacity - written < hLen) ? capacity - written : hLen;
            std::memcpy(out + written, acc.data(), take);
            written += take;
        }
    } catch (const std::bad_alloc &) {
        // A failed WipedBuffer allocation surfaces as std::bad_alloc, while prf errors inside the
        // loop return their own code.
        return COMMUTIL_HOST_MEMORY;
    }
    return COMMUTIL_OK;
}

}  // extern "C"

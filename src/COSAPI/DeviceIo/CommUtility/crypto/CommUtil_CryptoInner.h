// Library-private libcrypto context shared by the crypto helpers.
//
// The "default" and "legacy" providers (single DES and the retail MAC need the
// latter) are loaded into an OSSL_LIB_CTX that belongs to this library alone,
// so the host process's default providers are never touched. Algorithms are
// fetched once from that context and kept for the life of the process.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

enum CommUtilCipherId {
    COMMUTIL_CIPHER_AES128_ECB,
    COMMUTIL_CIPHER_AES128_CBC,
    COMMUTIL_CIPHER_AES256_ECB,
    COMMUTIL_CIPHER_AES256_CBC,
    COMMUTIL_CIPHER_DES_ECB,
    COMMUTIL_CIPHER_DES_CBC,
    COMMUTIL_CIPHER_DES_EDE3_ECB,
    COMMUTIL_CIPHER_DES_EDE3_CBC,
    COMMUTIL_CIPHER_SM4_ECB,
    COMMUTIL_CIPHER_SM4_CBC,
    COMMUTIL_CIPHER_SM4_OFB,
    COMMUTIL_CIPHER_SM4_CFB,
    COMMUTIL_CIPHER_COUNT
};

enum CommUtilDigestId {
    COMMUTIL_DIGEST_SHA1,
    COMMUTIL_DIGEST_SHA256,
    COMMUTIL_DIGEST_SHA512,
    COMMUTIL_DIGEST_RIPEMD160,
    COMMUTIL_DIGEST_SM3,
    COMMUTIL_DIGEST_COUNT
};

// The private library context (never NULL once the process has memory; the
// providers that failed to load simply leave their algorithms unavailable).
OSSL_LIB_CTX *CommUtil_Inner_LibCtx();
// Fetched algorithms, or NULL when the provider does not offer them.
const EVP_CIPHER *CommUtil_Inner_Cipher(CommUtilCipherId id);
const EVP_MD *CommUtil_Inner_Digest(CommUtilDigestId id);
// libcrypto's name of a digest (for EVP_MAC and EVP_PKEY parameters).
const char *CommUtil_Inner_DigestName(CommUtilDigestId id);

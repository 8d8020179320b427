// Symmetric ciphers, digests, MACs, key derivation, Base64 and random bytes
// over OpenSSL libcrypto (plus the library's own Keccak sponge).
//
// Conventions: byte buffers in, a caller buffer with an in/out length out,
// a CommUtilRet code (COMMUTIL_* in COSCommon.h) back.
//   0x80000002 bad arguments, 0x8000000A memory, 0x8000000B buffer too small,
//   0x8000000C context or key set-up, 0x8000000D final step,
//   0x8000000E update step or undecodable data.
//
// Ciphers: the incoming *outLen is NOT a capacity. The caller provides room for
// inLen plus one block when encrypting with padding, and inLen otherwise.
// Digests, HMAC, Keccak and Base64 follow the two-call rule (out NULL asks for
// the size; a short buffer gives 0x8000000B).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------
// Block and stream ciphers. padding != 0 switches PKCS#7 on; encrypt != 0
// encrypts, 0 decrypts.
#define COMMUTIL_CIPHER_NOIV_ARGS \
    const uint8_t *key, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen, int padding, int encrypt
#define COMMUTIL_CIPHER_IV_ARGS                                                                                   \
    const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen, \
        int padding, int encrypt

uint32_t CommUtil_aes128_ecb(COMMUTIL_CIPHER_NOIV_ARGS);  // key 16
uint32_t CommUtil_aes128_cbc(COMMUTIL_CIPHER_IV_ARGS);    // key 16, iv 16 (required)
uint32_t CommUtil_aes256_ecb(COMMUTIL_CIPHER_NOIV_ARGS);  // key 32
uint32_t CommUtil_aes256_cbc(COMMUTIL_CIPHER_IV_ARGS);    // key 32, iv 16 (required)
uint32_t CommUtil_des_ecb(COMMUTIL_CIPHER_NOIV_ARGS);     // key 8
uint32_t CommUtil_des_cbc(COMMUTIL_CIPHER_IV_ARGS);       // key 8, iv 8 (NULL = all zero)
uint32_t CommUtil_3des_ede3_ecb(COMMUTIL_CIPHER_NOIV_ARGS);  // key 24
uint32_t CommUtil_3des_ede3_cbc(COMMUTIL_CIPHER_IV_ARGS);    // key 24, iv 8 (NULL = all zero)
uint32_t CommUtil_sm4_ecb(COMMUTIL_CIPHER_NOIV_ARGS);     // key 16
uint32_t CommUtil_sm4_cbc(COMMUTIL_CIPHER_IV_ARGS);       // key 16, iv 16 (required)
uint32_t CommUtil_sm4_ofb(COMMUTIL_CIPHER_IV_ARGS);       // key 16, iv 16 (required)
uint32_t CommUtil_sm4_cfb(COMMUTIL_CIPHER_IV_ARGS);       // key 16, iv 16 (required), 128-bit feedback

#undef COMMUTIL_CIPHER_NOIV_ARGS
#undef COMMUTIL_CIPHER_IV_ARGS

// Retail MAC (ISO/IEC 9797-1 MAC algorithm 3) with K1|K2|K3 = key[0..23], the
// 8-byte iv, no padding: inLen must be a whole number of 8-byte blocks.
uint32_t CommUtil_2des_mac8(const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen, uint8_t *out,
                            size_t *outLen);

// ---------------------------------------------------------------------------
// Digests. out NULL: *outLen = digest length. *outLen short: 0x8000000B,
// *outLen unchanged. A null outLen, or a null in with inLen > 0: 0x80000002.
uint32_t CommUtil_sha1(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);       // 20
uint32_t CommUtil_sha256(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);     // 32
uint32_t CommUtil_sha512(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);     // 64
uint32_t CommUtil_ripemd160(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);  // 20
uint32_t CommUtil_sm3(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);        // 32

// HMAC. msg NULL, msgLen 0, outLen NULL, or key NULL with keyLen > 0: 0x80000002.
uint32_t CommUtil_hmac_sha1(const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out,
                            size_t *outLen);  // 20
uint32_t CommUtil_hmac_sha256(const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out,
                              size_t *outLen);  // 32
uint32_t CommUtil_hmac_sha512(const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out,
                              size_t *outLen);  // 64

// ---------------------------------------------------------------------------
// Keccak (the original submission's padding 0x01 ... 0x80, not FIPS 202 SHA-3).
typedef struct sha3_context_ {
    uint64_t saved;       // pending bytes of a partly filled lane, byte k at bits 8k..8k+7
    union {
        uint64_t s[25];   // the 1600-bit state
        uint8_t sb[25 * 8];
    } u;
    unsigned byteIndex;      // bytes pending in saved (0-7)
    unsigned wordIndex;      // next lane to absorb into
    unsigned capacityWords;  // 8, 12 or 16
} sha3_context;

void keccakf(uint64_t s[25]);
void sha3_Init256(void *priv);
void sha3_Init384(void *priv);
void sha3_Init512(void *priv);
void sha3_Update(void *priv, const void *bufIn, size_t len);
// Returns a pointer to the state bytes inside priv; the first 32/48/64 are the digest.
const void *sha3_Finalize(void *priv);

// Keccak-256 of in (in NULL, inLen 0 or outLen NULL: 0x80000002); 32 bytes.
uint32_t CommUtil_sha3(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);

// ---------------------------------------------------------------------------
// PBKDF2 (RFC 8018) with a prf of the HMAC form above producing hLen bytes.
// dkLen = ceil(keyBits / 8). *outLen below dkLen: *outLen = dkLen, 0x8000000B.
// Blocks are written up to the capacity *outLen; *outLen is left unchanged.
typedef uint32_t (*CommUtil_PRF)(const uint8_t *key, int keyLen, const uint8_t *msg, size_t msgLen, uint8_t *out,
                                 size_t *outLen);
uint32_t CommUtil_pbkdf2(CommUtil_PRF prf, size_t hLen, const uint8_t *password, size_t passwordLen,
                         const uint8_t *salt, size_t saltLen, size_t iterations, size_t keyBits, uint8_t *out,
                         size_t *outLen);

// ---------------------------------------------------------------------------
// Base64 (RFC 4648 alphabet, '=' padding).
// Encode: one line, NUL terminated; *outLen = text length + 1.
uint32_t CommUtil_EncodeBase64(const uint8_t *in, size_t inLen, char *out, size_t *outLen);
// Decode: line breaks accepted; undecodable text gives 0x8000000E.
uint32_t CommUtil_DecodeBase64(const char *in, size_t inLen, uint8_t *out, size_t *outLen);

// ---------------------------------------------------------------------------
// Random bytes from the library's cryptographic generator (RAND_bytes). Every
// key, challenge or identity the library makes up comes from here.
// out NULL with len > 0: 0x80000002; generator failure: 0x8000000C.
uint32_t CommUtil_RandomBytes(uint8_t *out, size_t len);

}  // extern "C"

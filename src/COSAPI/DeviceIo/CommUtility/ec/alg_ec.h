// Public-key helpers over OpenSSL libcrypto: SM2 keys, encryption and
// signatures; elliptic-curve point and signature helpers for secp256k1, P-256
// and SM2; Ed25519; RSA block operations and signatures (e = 65537; RSA lives
// in crypto/alg_rsa.cpp).
//
// Raw layouts (big-endian, fixed width):
//   private key 32 bytes; public key 64 bytes X|Y (no 0x04 prefix);
//   compressed point 33 bytes (0x02/0x03 | X); signature 64 bytes r|s;
//   SM2 ciphertext C1 (64, x|y) | C3 (32, SM3) | C2 (plaintext length).
//   The point at infinity is written, and read, as 64 zero bytes.
//
// Sizes follow the two-call rule (out NULL: the needed size is written and 0
// returned; a short buffer: the needed size is written and 0x8000000B
// returned) unless stated otherwise. Codes: 0x80000002 arguments, 0x80000009
// not offered for the curve, 0x8000000A memory, 0x8000000C key or context
// set-up, 0x8000000E a failing operation or a signature that does not verify
// (0x8000000D for CommUtil_sm2_verify_signature).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Curve selector of the _ex functions (the low byte of the uint32_t).
#define COMMUTIL_EC_SECP256K1 0
#define COMMUTIL_EC_PRIME256V1 1
#define COMMUTIL_EC_ED25519 2
#define COMMUTIL_EC_SM2 3

// The SM2 user identifier used when the caller passes none (GM/T 0009).
#define COMMUTIL_SM2_DEFAULT_ID "1234567812345678"

// ---------------------------------------------------------------------------
// The GM/T 0009 ASN.1 form of an SM2 ciphertext:
// SEQUENCE { C1x INTEGER, C1y INTEGER, C3 OCTET STRING, C2 OCTET STRING }.
typedef struct SM2_Inner_Ciphertext_st SM2_Inner_Ciphertext;
SM2_Inner_Ciphertext *SM2_Inner_Ciphertext_new(void);
void SM2_Inner_Ciphertext_free(SM2_Inner_Ciphertext *a);
SM2_Inner_Ciphertext *d2i_SM2_Inner_Ciphertext(SM2_Inner_Ciphertext **a, const unsigned char **in, long len);
int i2d_SM2_Inner_Ciphertext(const SM2_Inner_Ciphertext *a, unsigned char **out);

// ---------------------------------------------------------------------------
// SM2 (curve SM2, SM3 hash).
uint32_t CommUtil_sm2_genkey(uint8_t *pub, size_t *pubLen, uint8_t *priv, size_t *privLen);
// Needs 96 + inLen bytes; the caller's whole buffer is zeroed before it is
// filled. The ephemeral k comes from libcrypto's generator, fresh each call.
uint32_t CommUtil_sm2_encrypt(const uint8_t *pub, size_t pubLen, const uint8_t *in, size_t inLen, uint8_t *out,
                              size_t *outLen);
// inLen at least 96; needs inLen - 96 bytes. A C1 that is no point of the
// curve (or the point at infinity), a C3 that does not match, and an empty C2
// give 0x8000000E; the caller's buffer is written only on success.
uint32_t CommUtil_sm2_decrypt(const uint8_t *priv, size_t privLen, const uint8_t *in, size_t inLen, uint8_t *out,
                              size_t *outLen);
// Signature over Z(id, pub) and the message; id NULL or idLen 0 means the default id.
uint32_t CommUtil_sm2_signature(const uint8_t *priv, size_t privLen, const uint8_t *id, size_t idLen,
                                const uint8_t *msg, size_t msgLen, uint8_t *sig, size_t *sigLen);
// 0 when it verifies, 0x8000000D when it does not; sig must be 64 bytes.
uint32_t CommUtil_sm2_verify_signature(const uint8_t *pub, size_t pubLen, const uint8_t *id, size_t idLen,
                                       const uint8_t *msg, size_t msgLen, const uint8_t *sig, size_t sigLen);
// Over a caller's 32-byte digest directly (no Z, no hashing).
uint32_t CommUtil_sm2_signature_core(const uint8_t *priv, size_t privLen, const uint8_t *digest, size_t digestLen,
                                     uint8_t *sig, size_t *sigLen);
// 0 when it verifies, 0x8000000E when it does not; sig must be 64 bytes.
uint32_t CommUtil_sm2_verify_signature_core(const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                            size_t digestLen, const uint8_t *sig, size_t sigLen);

// ---------------------------------------------------------------------------
// Elliptic-curve helpers by selector. Ed25519 is served by private2public,
// signature and verify_signature only (0x80000009 elsewhere).
uint32_t CommUtil_ec_private2public_ex(uint32_t curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                       size_t *outLen);
uint32_t CommUtil_ec_point2compress_ex(uint32_t curve, const uint8_t *point, size_t pointLen, uint8_t *out,
                                       size_t *outLen);
uint32_t CommUtil_ec_compress2point_ex(uint32_t curve, const uint8_t *in, size_t inLen, uint8_t *out,
                                       size_t *outLen);
uint32_t CommUtil_ec_point_add_ex(uint32_t curve, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen,
                                  uint8_t *out, size_t *outLen);
// 1 at infinity, 0 not, 0x8000000E when the bytes are no point of the curve.
uint32_t CommUtil_ec_point_is_infinity_ex(uint32_t curve, const uint8_t *point, size_t pointLen);
uint32_t CommUtil_ec_get_order_ex(uint32_t curve, uint8_t *out, size_t *outLen);
// ECDSA (low-s, canonical) over a digest; pub optional: when given, every
// signature is verified with it. Ed25519 signs the digest as the message.
uint32_t CommUtil_ec_signature_ex(uint32_t curve, const uint8_t *priv, size_t privLen, const uint8_t *pub,
                                  size_t pubLen, const uint8_t *digest, size_t digestLen, uint8_t *sig,
                                  size_t *sigLen);
// secp256k1, P-256 and Ed25519 (SM2 gives 0x80000002): 0 or 0x8000000E.
uint32_t CommUtil_ec_verify_signature_ex(uint32_t curve, const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                         size_t digestLen, const uint8_t *sig, size_t sigLen);
// SEC 1 4.1.6 recovery for secp256k1 and P-256 (SM2 0x80000002, Ed25519 0x80000001).
uint32_t CommUtil_ec_recover_public_ex(uint32_t curve, uint8_t recid, const uint8_t *digest, size_t digestLen,
                                       const uint8_t *sig, size_t sigLen, uint8_t *out, size_t *outLen);

// Inner forms taking libcrypto's curve identifier (NID_secp256k1,
// NID_X9_62_prime256v1, NID_sm2).
uint32_t CommUtil_Inner_ec_private2public(int curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                          size_t *outLen);
uint32_t CommUtil_Inner_ec_point2compress(int curve, const uint8_t *point, size_t pointLen, uint8_t *out,
                                          size_t *outLen);
uint32_t CommUtil_Inner_ec_compress2point(int curve, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);
uint32_t CommUtil_Inner_ec_point_add(int curve, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen,
                                     uint8_t *out, size_t *outLen);
uint32_t CommUtil_Inner_ec_point_is_infinity(int curve, const uint8_t *point, size_t pointLen);
uint32_t CommUtil_Inner_ec_get_order(int curve, uint8_t *out, size_t *outLen);
uint32_t CommUtil_Inner_ec_signature(int curve, const uint8_t *priv, size_t privLen, const uint8_t *pub,
                                     size_t pubLen, const uint8_t *digest, size_t digestLen, uint8_t *sig,
                                     size_t *sigLen);
uint32_t CommUtil_Inner_ec_verify_signature(int curve, const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                            size_t digestLen, const uint8_t *sig, size_t sigLen);
uint32_t CommUtil_Inner_ec_recover_public(int curve, uint8_t recid, const uint8_t *digest, size_t digestLen,
                                          const uint8_t *sig, size_t sigLen, uint8_t *out, size_t *outLen);
// 1 when r|s (len 64) has the canonical form, 0 when not; len other than 64: 0x80000002.
uint32_t CommUtil_Inner_ec_is_canonical(const uint8_t *sig, size_t len);

// ---------------------------------------------------------------------------
// Ed25519 (raw keys; curve is NID_ED25519).
// Size query and short-buffer checks answer 64; the public key written is 32 bytes.
uint32_t CommUtil_Inner_ed_private2public(int curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                          size_t *outLen);
// Pure Ed25519 over msg; p (with pLen non-zero when given) is accepted and unused.
uint32_t CommUtil_Inner_ed_signature(int curve, const uint8_t *priv, size_t privLen, const uint8_t *p, size_t pLen,
                                     const uint8_t *msg, size_t msgLen, uint8_t *sig, size_t *sigLen);
// pubLen 32, msgLen 32, sigLen 64: 0 or 0x8000000E.
uint32_t CommUtil_Inner_ed_verify_signature(int curve, const uint8_t *pub, size_t pubLen, const uint8_t *msg,
                                            size_t msgLen, const uint8_t *sig, size_t sigLen);

// ---------------------------------------------------------------------------
// RSA with e = 65537. n and d are big-endian, a non-zero multiple of 128
// bytes long (and equally long); k = nLen is the block size.
// Raw: inLen a multiple of k; needs inLen bytes.
uint32_t CommUtil_rsa_public_encrypt(const uint8_t *n, size_t nLen, const uint8_t *in, size_t inLen, uint8_t *out,
                                     size_t *outLen);
// PKCS#1 v1.5: blocks of k - 11 bytes; needs ceil(inLen / (k - 11)) * k bytes.
uint32_t CommUtil_rsa_public_encrypt_padding(const uint8_t *n, size_t nLen, const uint8_t *in, size_t inLen,
                                             uint8_t *out, size_t *outLen);
// inLen a multiple of k; every block is decrypted before the size rules apply.
uint32_t CommUtil_rsa_private_decrypt(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen,
                                      const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);
uint32_t CommUtil_rsa_private_decrypt_padding(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen,
                                              const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen);
// PKCS#1 v1.5 with SHA-256; k of 128 or 256 only. A short *sigLen gives
// 0x8000000B with *sigLen unchanged.
uint32_t CommUtil_rsa_private_sig(const uint8_t *n, size_t nLen, const uint8_t *d, size_t dLen, const uint8_t *msg,
                                  size_t msgLen, uint8_t *sig, size_t *sigLen);
// 0 or 0x8000000E.
uint32_t CommUtil_rsa_public_verify(const uint8_t *n, size_t nLen, const uint8_t *msg, size_t msgLen,
                                    const uint8_t *sig, size_t sigLen);

// Shared bodies; padding 3 is none, 1 is PKCS#1 v1.5.
uint32_t CommUtil_Inner_rsa_public_encrypt(int padding, const uint8_t *n, size_t nLen, const uint8_t *in,
                                           size_t inLen, uint8_t *out, size_t *outLen);
uint32_t CommUtil_Inner_rsa_private_decrypt(int padding, const uint8_t *n, size_t nLen, const uint8_t *d,
                                            size_t dLen, const uint8_t *in, size_t inLen, uint8_t *out,
                                            size_t *outLen);

}  // extern "C"

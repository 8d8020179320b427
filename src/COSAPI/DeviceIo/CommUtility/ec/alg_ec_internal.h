// Internals of the SM2 encryption (alg_ec.cpp) for the library's own tests;
// nothing in the shipped library calls this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace commutil_sm2 {

// CommUtil_sm2_encrypt with the caller's ephemeral scalar k (32 bytes,
// big-endian, 1 <= k < n) in place of one drawn from libcrypto's generator:
// the worked examples of the SM2 standard are reproduced with it. Arguments,
// sizes and codes as CommUtil_sm2_encrypt; a k of 0 or not below the order
// gives 0x80000002, a k whose key stream is all zero 0x8000000E (there is no
// other k to draw).
uint32_t encryptWithScalarForTesting(const uint8_t *k, const uint8_t *pub, size_t pubLen, const uint8_t *in,
                                     size_t inLen, uint8_t *out, size_t *outLen);

}  // namespace commutil_sm2

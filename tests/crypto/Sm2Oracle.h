// SM2 encryption worked by hand for the tests (GM/T 0003.4), from libcrypto's
// curve arithmetic and SM3 in the process's default context, nothing of the
// library under test: the shared point x2|y2 = [d]C1, the key stream
// KDF(x2|y2) and C3. Results land in the caller's arrays and the
// temporaries are wiped, so that a freed-memory test can keep its copies on
// the stack.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sm2oracle {

// x2|y2 (64 bytes) of [d]C1, d 32 bytes and C1 64 bytes X|Y, both
// big-endian; false when C1 is no point of the curve.
inline bool sharedPoint(const uint8_t* d, const uint8_t* c1, uint8_t* x2y2) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_secure_new();
    EC_POINT* c = group != nullptr ? EC_POINT_new(group) : nullptr;
    EC_POINT* s = group != nullptr ? EC_POINT_new(group) : nullptr;
    BIGNUM* scalar = BN_secure_new();
    BIGNUM* cx = BN_bin2bn(c1, 32, nullptr);
    BIGNUM* cy = BN_bin2bn(c1 + 32, 32, nullptr);
    BIGNUM* x = BN_secure_new();
    BIGNUM* y = BN_secure_new();
    const bool ok = ctx != nullptr && c != nullptr && s != nullptr && scalar != nullptr && cx != nullptr &&
                    cy != nullptr && x != nullptr && y != nullptr && BN_bin2bn(d, 32, scalar) != nullptr &&
                    EC_POINT_set_affine_coordinates(group, c, cx, cy, ctx) == 1 &&
                    EC_POINT_mul(group, s, nullptr, c, scalar, ctx) == 1 &&
                    EC_POINT_get_affine_coordinates(group, s, x, y, ctx) == 1 && BN_bn2binpad(x, x2y2, 32) == 32 &&
                    BN_bn2binpad(y, x2y2 + 32, 32) == 32;
    BN_clear_free(y);
    BN_clear_free(x);
    BN_free(cy);
    BN_free(cx);
    BN_clear_free(scalar);
    EC_POINT_clear_free(s);
    EC_POINT_free(c);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return ok;
}

// t = KDF(x2|y2, len): SM3(x2|y2|ct) for the 32-bit big-endian counters
// ct = 1, 2, ..., cut to len bytes.
inline bool keyStream(const uint8_t* x2y2, uint8_t* t, size_t len) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint8_t block[32];
    bool ok = md != nullptr;
    for (uint32_t counter = 1; ok && len > 0; ++counter) {
        const uint8_t ct[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                               static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        ok = EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1 && EVP_DigestUpdate(md, x2y2, 64) == 1 &&
             EVP_DigestUpdate(md, ct, 4) == 1 && EVP_DigestFinal_ex(md, block, nullptr) == 1;
        const size_t n = std::min<size_t>(32, len);
        std::copy(block, block + n, t);
        t += n;
        len -= n;
    }
    OPENSSL_cleanse(block, sizeof block);
    EVP_MD_CTX_free(md);
    return ok;
}

// C3 = SM3(x2 | M | y2), 32 bytes.
inline bool hashC3(const uint8_t* x2y2, const uint8_t* m, size_t len, uint8_t* c3) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sm3(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, x2y2, 32) == 1 && EVP_DigestUpdate(md, m, len) == 1 &&
                    EVP_DigestUpdate(md, x2y2 + 32, 32) == 1 && EVP_DigestFinal_ex(md, c3, nullptr) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

}  // namespace sm2oracle

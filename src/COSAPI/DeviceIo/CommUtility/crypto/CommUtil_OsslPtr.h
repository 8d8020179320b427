// Owning pointers to the libcrypto objects the crypto helpers share.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CommUtil_CryptoInner.h"

namespace CommUtilOssl {

// Frees with libcrypto's own function for the type.
template <typename T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { F(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnSecret = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;  // wiped when freed
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A private number (big-endian bytes) as a secure BIGNUM, or null when out
// of memory. libcrypto keeps every copy it makes of a secure number in
// memory it wipes before freeing it: the key parameters built from it
// (OSSL_PARAM_BLD_push_BN) among them, which OSSL_PARAM_free would otherwise
// give back with the number in them.
inline BnSecret secretNumber(const uint8_t *bytes, size_t len) {
    BnSecret bn(BN_secure_new());
    if (bn && BN_bin2bn(bytes, static_cast<int>(len), bn.get()) == nullptr) bn.reset();
    return bn;
}

// An operation context for the key, in the library's private context.
inline PKeyCtx contextFor(const PKey &key) {
    return PKeyCtx(EVP_PKEY_CTX_new_from_pkey(CommUtil_Inner_LibCtx(), key.get(), nullptr));
}

}  // namespace CommUtilOssl

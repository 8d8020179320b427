// Owning pointers to the libcrypto objects the crypto helpers share.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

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

// An operation context for the key, in the library's private context.
inline PKeyCtx contextFor(const PKey &key) {
    return PKeyCtx(EVP_PKEY_CTX_new_from_pkey(CommUtil_Inner_LibCtx(), key.get(), nullptr));
}

}  // namespace CommUtilOssl

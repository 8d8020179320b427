// The library-private libcrypto context and its fetched algorithms.
#include "CommUtil_CryptoInner.h"

#include <openssl/provider.h>

namespace {

struct CipherName {
    CommUtilCipherId id;
    const char *name;
};

constexpr CipherName kCipherNames[COMMUTIL_CIPHER_COUNT] = {
    {COMMUTIL_CIPHER_AES128_ECB, "AES-128-ECB"},  {COMMUTIL_CIPHER_AES128_CBC, "AES-128-CBC"},
    {COMMUTIL_CIPHER_AES256_ECB, "AES-256-ECB"},  {COMMUTIL_CIPHER_AES256_CBC, "AES-256-CBC"},
    {COMMUTIL_CIPHER_DES_ECB, "DES-ECB"},         {COMMUTIL_CIPHER_DES_CBC, "DES-CBC"},
    {COMMUTIL_CIPHER_DES_EDE3_ECB, "DES-EDE3-ECB"}, {COMMUTIL_CIPHER_DES_EDE3_CBC, "DES-EDE3-CBC"},
    {COMMUTIL_CIPHER_SM4_ECB, "SM4-ECB"},         {COMMUTIL_CIPHER_SM4_CBC, "SM4-CBC"},
    {COMMUTIL_CIPHER_SM4_OFB, "SM4-OFB"},         {COMMUTIL_CIPHER_SM4_CFB, "SM4-CFB"},
};

constexpr const char *kDigestNames[COMMUTIL_DIGEST_COUNT] = {"SHA1", "SHA256", "SHA512", "RIPEMD160", "SM3"};

class CryptoLibrary {
public:
    CryptoLibrary() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr) return;
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        for (const CipherName &c : kCipherNames) ciphers_[c.id] = EVP_CIPHER_fetch(ctx_, c.name, nullptr);
        for (int i = 0; i < COMMUTIL_DIGEST_COUNT; ++i) digests_[i] = EVP_MD_fetch(ctx_, kDigestNames[i], nullptr);
    }

    CryptoLibrary(const CryptoLibrary &) = delete;
    CryptoLibrary &operator=(const CryptoLibrary &) = delete;

    OSSL_LIB_CTX *ctx() const { return ctx_; }
    const EVP_CIPHER *cipher(CommUtilCipherId id) const { return ciphers_[id]; }
    const EVP_MD *digest(CommUtilDigestId id) const { return digests_[id]; }

private:
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    EVP_CIPHER *ciphers_[COMMUTIL_CIPHER_COUNT] = {};
    EVP_MD *digests_[COMMUTIL_DIGEST_COUNT] = {};
};

// Built on first use (thread-safe) and kept for the life of the process: it is
// deliberately never destroyed, so that code running in other static
// destructors or exit handlers (a device closed at exit still encrypts its
// last frames) never meets a freed context.
const CryptoLibrary &library() {
    static const CryptoLibrary *lib = new CryptoLibrary();
    return *lib;
}

// Made when the library is loaded, so that libcrypto registers its own exit
// clean-up before any singleton made later: that clean-up then runs after the
// singletons' destructors, which may still encrypt.
const bool kLibraryMadeAtLoad = (library(), true);

}  // namespace

OSSL_LIB_CTX *CommUtil_Inner_LibCtx() { return library().ctx(); }

const EVP_CIPHER *CommUtil_Inner_Cipher(CommUtilCipherId id) {
    if (id < 0 || id >= COMMUTIL_CIPHER_COUNT) return nullptr;
    return library().cipher(id);
}

const EVP_MD *CommUtil_Inner_Digest(CommUtilDigestId id) {
    if (id < 0 || id >= COMMUTIL_DIGEST_COUNT) return nullptr;
    return library().digest(id);
}

const char *CommUtil_Inner_DigestName(CommUtilDigestId id) {
    if (id < 0 || id >= COMMUTIL_DIGEST_COUNT) return nullptr;
    return kDigestNames[id];
}

// Block and stream ciphers, the retail MAC, Base64 and random bytes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "COSCommon.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_CryptoInner.h"
#include "CommUtil_OsslPtr.h"

namespace {

// Each entry point below picks one rule through its macro. runCipher applies the rule before
// libcrypto sees the iv, so under NullMeansZero libcrypto never receives a NULL iv for a CBC mode.
enum class IvRule {
    None,          // the mode takes no initial vector
    Required,      // a NULL iv is an argument error
    NullMeansZero  // a NULL iv stands for an all-zero one
};

using CommUtilOssl::Deleter;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, Deleter<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>>;

// With a 32-bit int this is 0x7FFFFFFF with the low 16 bits cleared, 0x7FFF0000 = 2147418112
// bytes. It fits the int length that libcrypto's update calls take. Being a multiple of 65536, it
// is also a multiple of every 8- and 16-byte block size and of the 4-character Base64 group, so
// every chunk except the last ends on a boundary.
constexpr size_t kChunk = static_cast<size_t>(INT_MAX) & ~static_cast<size_t>(0xFFFF);

// One whole cipher pass: set-up, update over the input (in chunks an int can
// count), final. *produced receives the number of output bytes.
uint32_t cipherPass(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen,
                    uint8_t *out, size_t *produced, int padding, int encrypt) {
    // A NULL algorithm means its provider did not load or does not offer it (single DES needs the
    // legacy provider). It is reported as a set-up failure, not as an argument error.
    if (cipher == nullptr) return COMMUTIL_CRYPTO_INIT_FAIL;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return COMMUTIL_CRYPTO_INIT_FAIL;
    // Key and iv lengths are not checked here; libcrypto reads as many bytes as the algorithm
    // needs, so the caller's buffers must hold the sizes listed in CommUtil_Crypto.h.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return COMMUTIL_CRYPTO_INIT_FAIL;
    // Padding is set after init and before any update. With padding off, ECB and CBC input that is
    // not a whole number of blocks fails in the final step, while OFB and CFB accept any length.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) return COMMUTIL_CRYPTO_INIT_FAIL;

    size_t total = 0;
    // Output is appended at out + total. When decrypting with padding, libcrypto holds back the
    // last block until the final call, so written can be less than n.
    for (size_t done = 0; done < inLen;) {
        const size_t n = (inLen - done < kChunk) ? inLen - done : kChunk;
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), out + total, &written, in + done, static_cast<int>(n)) != 1)
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        total += static_cast<size_t>(written);
        done += n;
    }
    int written = 0;
    // When encrypting, the final call emits the padding block: 32 bytes of AES input with padding
    // give 48 bytes out. When decrypting, it strips and checks the padding, and bad padding ends
    // up as COMMUTIL_CRYPTO_FINAL_FAIL.
    if (EVP_CipherFinal_ex(ctx.get(), out + total, &written) != 1) return COMMUTIL_CRYPTO_FINAL_FAIL;
    *produced = total + static_cast<size_t>(written);
    return COMMUTIL_OK;
}

// The shared body of every cipher entry point. The incoming *outLen is not a
// capacity (see CommUtil_Crypto.h).
uint32_t runCipher(CommUtilCipherId id, IvRule rule, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                   size_t inLen, uint8_t *out, size_t *outLen, int padding, int encrypt) {
    // Zero-length input is an argument error for every cipher, padded or not. The iv is checked
    // separately below because its rule depends on the mode.
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || inLen == 0)
        return COMMUTIL_ARGUMENTBAD;
    // Sized for the largest iv libcrypto knows, so it covers the 8-byte DES ivs that use
    // NullMeansZero. It is static, so the pointer stays valid through cipherPass.
    static const uint8_t kZeroIv[EVP_MAX_IV_LENGTH] = {};
    switch (rule) {
        case IvRule::None: iv = nullptr; break;
        case IvRule::Required:
            if (iv == nullptr) return COMMUTIL_ARGUMENTBAD;
            break;
        case IvRule::NullMeansZero:
            if (iv == nullptr) iv = kZeroIv;
            break;
    }
    size_t produced = 0;
    const uint32_t rc = cipherPass(CommUtil_Inner_Cipher(id), key, iv, in, inLen, out, &produced, padding, encrypt);
    // *outLen is written only on success, so after any failure the caller's value is left as it
    // was, although out may already hold partial output.
    if (rc == COMMUTIL_OK) *outLen = produced;
    return rc;
}

}  // namespace

#define COMMUTIL_CIPHER_NOIV(name, id)                                                                         \
    uint32_t name(const uint8_t *key, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen, int padding, \
                  int encrypt) {                                                                               \
        return runCipher(id, IvRule::None, key, nullptr, in, inLen, out, outLen, padding, encrypt);            \
    }
#define COMMUTIL_CIPHER_IV(name, id, rule)                                                                       \
    uint32_t name(const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen, uint8_t *out,           \
                  size_t *outLen, int padding, int encrypt) {                                                    \
        return runCipher(id, rule, key, iv, in, inLen, out, outLen, padding, encrypt);                           \
    }

extern "C" {

// Each line expands to one exported function with the signature declared in CommUtil_Crypto.h. The
// rule given here decides whether a NULL iv is an error (AES, SM4) or all zero (DES, 3DES).
COMMUTIL_CIPHER_NOIV(CommUtil_aes128_ecb, COMMUTIL_CIPHER_AES128_ECB)
COMMUTIL_CIPHER_IV(CommUtil_aes128_cbc, COMMUTIL_CIPHER_AES128_CBC, IvRule::Required)
COMMUTIL_CIPHER_NOIV(CommUtil_aes256_ecb, COMMUTIL_CIPHER_AES256_ECB)
COMMUTIL_CIPHER_IV(CommUtil_aes256_cbc, COMMUTIL_CIPHER_AES256_CBC, IvRule::Required)
COMMUTIL_CIPHER_NOIV(CommUtil_des_ecb, COMMUTIL_CIPHER_DES_ECB)
COMMUTIL_CIPHER_IV(CommUtil_des_cbc, COMMUTIL_CIPHER_DES_CBC, IvRule::NullMeansZero)
COMMUTIL_CIPHER_NOIV(CommUtil_3des_ede3_ecb, COMMUTIL_CIPHER_DES_EDE3_ECB)
COMMUTIL_CIPHER_IV(CommUtil_3des_ede3_cbc, COMMUTIL_CIPHER_DES_EDE3_CBC, IvRule::NullMeansZero)
COMMUTIL_CIPHER_NOIV(CommUtil_sm4_ecb, COMMUTIL_CIPHER_SM4_ECB)
COMMUTIL_CIPHER_IV(CommUtil_sm4_cbc, COMMUTIL_CIPHER_SM4_CBC, IvRule::Required)
COMMUTIL_CIPHER_IV(CommUtil_sm4_ofb, COMMUTIL_CIPHER_SM4_OFB, IvRule::Required)
COMMUTIL_CIPHER_IV(CommUtil_sm4_cfb, COMMUTIL_CIPHER_SM4_CFB, IvRule::Required)

// Retail MAC: DES-CBC under K1 over the whole input, then the last block is
// DES-decrypted under K2 and DES-encrypted under K3.
uint32_t CommUtil_2des_mac8(const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t inLen, uint8_t *out,
                            size_t *outLen) {
    // inLen is not checked against the 8-byte block size here. With padding off, cipherPass fails
    // in its final step when the input is not whole blocks.
    if (key == nullptr || iv == nullptr || in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    // The CBC pass writes every ciphertext block, not just the last, so the work buffer must hold
    // the whole input plus one spare block.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[inLen + 8]);
    if (!work) return COMMUTIL_HOST_MEMORY;

    size_t produced = 0;
    uint32_t rc = cipherPass(CommUtil_Inner_Cipher(COMMUTIL_CIPHER_DES_CBC), key, iv, in, inLen, work.get(),
                             &produced, 0, 1);
    if (rc != COMMUTIL_OK) return rc;
    if (produced < 8) return COMMUTIL_CRYPTO_FINAL_FAIL;

    const EVP_CIPHER *ecb = CommUtil_Inner_Cipher(COMMUTIL_CIPHER_DES_ECB);
    uint8_t block[8], mac[8];
    // K2 = key[8..15] decrypts the last CBC block in ECB with padding off, then K3 = key[16..23]
    // encrypts the result. For 24 input bytes, produced is 24 and that block starts at work + 16.
    // produced is then reused as scratch for the 8-byte passes.
    rc = cipherPass(ecb, key + 8, nullptr, work.get() + produced - 8, 8, block, &produced, 0, 0);
    if (rc != COMMUTIL_OK) return rc;
    rc = cipherPass(ecb, key + 16, nullptr, block, 8, mac, &produced, 0, 1);
    if (rc != COMMUTIL_OK) return rc;
    // The incoming *outLen is not checked, so out must have room for 8 bytes.
    std::memcpy(out, mac, 8);
    *outLen = 8;
    return COMMUTIL_OK;
}

uint32_t CommUtil_EncodeBase64(const uint8_t *in, size_t inLen, char *out, size_t *outLen) {
    if (in == nullptr || inLen == 0 || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    // Keeps needed from overflowing: at this bound, (inLen + 2) / 3 * 4 + 1 still fits in size_t.
    if (inLen > (SIZE_MAX / 4 - 1) * 3) return COMMUTIL_ARGUMENTBAD;
    // One line without breaks: four characters per started group of three bytes, plus the NUL.
    const size_t needed = (inLen + 2) / 3 * 4 + 1;
    // Example: 5 bytes need (5 + 2) / 3 * 4 + 1 = 9, which is eight characters ending in '=' plus
    // the NUL.
    if (out == nullptr) {
        *outLen = needed;
        return COMMUTIL_OK;
    }
    // A short buffer reports the required size back, so the caller can retry with exactly that
    // much.
    if (*outLen < needed) {
        *outLen = needed;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }
    // The block encoder counts in int; feed it whole groups of three bytes.
    constexpr size_t kGroupChunk = (static_cast<size_t>(INT_MAX) / 4) / 3 * 3;
    size_t textLen = 0;
    // Every chunk except the last is a multiple of three bytes, so '=' padding can appear only at
    // the very end. The NUL that EVP_EncodeBlock writes after each chunk is overwritten by the
    // next chunk, because textLen advances by the returned length.
    for (size_t done = 0; done < inLen;) {
        const size_t n = (inLen - done < kGroupChunk) ? inLen - done : kGroupChunk;
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out) + textLen, in + done,
                                            static_cast<int>(n));
        if (written < 0) return COMMUTIL_CRYPTO_UPDATE_FAIL;
        textLen += static_cast<size_t>(written);
        done += n;
    }
    // The buffer holds needed bytes and textLen is needed - 1, so the terminator fits.
    out[textLen] = '\0';
    *outLen = textLen + 1;
    return COMMUTIL_OK;
}

uint32_t CommUtil_DecodeBase64(const char *in, size_t inLen, uint8_t *out, size_t *outLen) {
    // Decoding runs in full before the size checks, so a size query with out NULL costs a whole
    // decode and still reports undecodable text.
    if (in == nullptr || inLen == 0 || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    // The decoder writes at most three bytes per four characters, plus a pending group.
    const size_t workLen = inLen / 4 * 3 + 3 + 80;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workLen]);
    if (!work) return COMMUTIL_HOST_MEMORY;
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return COMMUTIL_CRYPTO_INIT_FAIL;
    EVP_DecodeInit(ctx.get());

    size_t total = 0;
    // EVP_DecodeUpdate keeps an unfinished group in ctx between calls, so line breaks can shift
    // groups across chunk ends. It returns -1 on characters it cannot decode.
    for (size_t done = 0; done < inLen;) {
        const size_t n = (inLen - done < kChunk) ? inLen - done : kChunk;
        int written = 0;
        if (EVP_DecodeUpdate(ctx.get(), work.get() + total, &written, reinterpret_cast<const unsigned char *>(in + done),
                             static_cast<int>(n)) < 0)
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        total += static_cast<size_t>(written);
        done += n;
    }
    int written = 0;
    // The final call flushes any group still held in ctx. A malformed ending maps to the same code
    // as a bad character.
    if (EVP_DecodeFinal(ctx.get(), work.get() + total, &written) < 0) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    total += static_cast<size_t>(written);

    if (out == nullptr) {
        *outLen = total;
        return COMMUTIL_OK;
    }
    // As with the encoder, a short buffer gets the decoded length back.
    if (*outLen < total) {
        *outLen = total;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, work.get(), total);
    *outLen = total;
    return COMMUTIL_OK;
}

uint32_t CommUtil_RandomBytes(uint8_t *out, size_t len) {
    // The length is checked first, so zero bytes succeeds even with out NULL and the library
    // context is never touched.
    if (len == 0) return COMMUTIL_OK;
    if (out == nullptr) return COMMUTIL_ARGUMENTBAD;
    OSSL_LIB_CTX *lib = CommUtil_Inner_LibCtx();
    if (lib == nullptr) return COMMUTIL_CRYPTO_INIT_FAIL;
    // Strength 0 asks for the generator's default. A failed draw maps to the set-up code listed in
    // the header.
    return RAND_bytes_ex(lib, out, len, 0) == 1 ? COMMUTIL_OK : COMMUTIL_CRYPTO_INIT_FAIL;
}

}  // extern "C"

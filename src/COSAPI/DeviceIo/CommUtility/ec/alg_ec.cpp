// SM2, elliptic-curve and Ed25519 helpers over libcrypto's EVP, EC_POINT and
// BIGNUM interfaces, using the library-private libcrypto context.
#include "alg_ec.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "COSCommon.h"
#include "crypto/CommUtil_Crypto.h"
#include "crypto/CommUtil_CryptoInner.h"
#include "crypto/CommUtil_OsslPtr.h"
#include "WipedBuffer.h"
#include "ec/alg_ec_internal.h"

// ---------------------------------------------------------------------------
// SM2 ciphertext in its ASN.1 form (GM/T 0009).
struct SM2_Inner_Ciphertext_st {
    // The C1 coordinates are stored as ASN.1 INTEGERs, so their leading zero bytes are not kept.
    BIGNUM *C1x;
    BIGNUM *C1y;
    // C3 is the 32-byte SM3 hash and C2 is the message XOR the key stream. The DER order is x, y,
    // C3, C2, as the sequence below lists them.
    ASN1_OCTET_STRING *C3;
    ASN1_OCTET_STRING *C2;
};

// The macros generate SM2_Inner_Ciphertext_new, _free, d2i_ and i2d_ for this layout.
ASN1_SEQUENCE(SM2_Inner_Ciphertext) = {
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C1x, BIGNUM),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C1y, BIGNUM),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_Inner_Ciphertext, C2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_Inner_Ciphertext)

IMPLEMENT_ASN1_FUNCTIONS(SM2_Inner_Ciphertext)

namespace {

constexpr size_t kScalarLen = 32;
// A public point is X|Y, each coordinate big-endian in 32 bytes, with no 0x04 prefix. The
// compressed form is X with a 0x02 or 0x03 prefix.
constexpr size_t kPointLen = 64;
constexpr size_t kCompressedLen = 33;
// A raw signature is r|s, each value right-aligned in 32 bytes.
constexpr size_t kSigLen = 64;
constexpr size_t kSm2HashLen = 32;
// SM2 ciphertext is 96 bytes longer than the message: C1 takes 64 and C3 takes 32.
constexpr size_t kSm2Overhead = kPointLen + kSm2HashLen;  // C1 and C3
constexpr size_t kEdKeyLen = 32;
// 8191 bytes are 65528 bits, the largest whole-byte length below 65536.
constexpr size_t kSm2MaxIdLen = 8191;  // the id's bit length must fit ENTL (16 bits)
// Fresh signatures are drawn until one is canonical; each try succeeds with a
// probability of about one half, so this cap is never reached in practice.
constexpr int kMaxSigningRounds = 64;

using namespace CommUtilOssl;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// These are the curves the EC helpers serve; Ed25519 goes through the ed functions instead.
bool isEcCurve(int nid) { return nid == NID_secp256k1 || nid == NID_X9_62_prime256v1 || nid == NID_sm2; }

// The two-call size rule: nothing to go on, otherwise the code to return.
std::optional<uint32_t> sizeRule(const uint8_t *out, size_t *outLen, size_t needed) {
    if (out == nullptr) {
        *outLen = needed;
        return COMMUTIL_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }
    // nullopt means out has room, so the caller does the work and sets *outLen itself. Example:
    // out non-null, *outLen 10, needed 64 gives *outLen 64 and BUFFER_TOO_SMALL.
    return std::nullopt;
}

// Groups come from the library-private context. A null Group means the curve could not be loaded.
Group newGroup(int nid) { return Group(EC_GROUP_new_by_curve_name_ex(CommUtil_Inner_LibCtx(), nullptr, nid)); }

bool allZero(const uint8_t *p, size_t n) {
    // ORs every byte without exiting early, so the running time does not depend on where a
    // non-zero byte sits.
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// X|Y into a point of the group (64 zero bytes: the point at infinity). False
// when the bytes are no point of the curve, a coordinate not below the field
// prime included (libcrypto would take it modulo the prime).
bool decodePoint(const EC_GROUP *group, const uint8_t *raw, EC_POINT *point, BN_CTX *ctx) {
    if (allZero(raw, kPointLen)) return EC_POINT_set_to_infinity(group, point) == 1;
    Bn x(BN_bin2bn(raw, kScalarLen, nullptr)), y(BN_bin2bn(raw + kScalarLen, kScalarLen, nullptr));
    const BIGNUM *prime = EC_GROUP_get0_field(group);
    if (!x || !y || prime == nullptr || BN_cmp(x.get(), prime) >= 0 || BN_cmp(y.get(), prime) >= 0) return false;
    return EC_POINT_set_affine_coordinates(group, point, x.get(), y.get(), ctx) == 1 &&
           EC_POINT_is_on_curve(group, point, ctx) == 1;
}

// The point as X|Y. The coordinates pass through numbers of ctx: a secure
// context (BN_CTX_secure_new_ex) keeps a secret point in wiped memory.
bool encodePoint(const EC_GROUP *group, const EC_POINT *point, uint8_t *raw, BN_CTX *ctx) {
    // The point at infinity has no affine coordinates, so it is written as 64 zero bytes, the form
    // decodePoint reads back.
    if (EC_POINT_is_at_infinity(group, point)) {
        std::memset(raw, 0, kPointLen);
        return true;
    }
    BN_CTX_start(ctx);
    BIGNUM *x = BN_CTX_get(ctx);
    BIGNUM *y = BN_CTX_get(ctx);
    // Checking y alone is enough, because once BN_CTX_get fails, later calls in the same frame
    // fail too.
    const bool ok = y != nullptr && EC_POINT_get_affine_coordinates(group, point, x, y, ctx) == 1 &&
                    BN_bn2binpad(x, raw, kScalarLen) == static_cast<int>(kScalarLen) &&
                    BN_bn2binpad(y, raw + kScalarLen, kScalarLen) == static_cast<int>(kScalarLen);
    // Both numbers are cleared before BN_CTX_end hands them back to the context's pool.
    if (x != nullptr) BN_clear(x);
    if (y != nullptr) BN_clear(y);
    BN_CTX_end(ctx);
    return ok;
}

// pub = priv x G; a scalar of zero or not below the order is refused (0x8000000C).
uint32_t derivePublic(int nid, const uint8_t *priv, uint8_t *pub) {
    Group group = newGroup(nid);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    if (!group || !ctx) return COMMUTIL_HOST_MEMORY;
    BnSecret d = secretNumber(priv, kScalarLen);
    Point p(EC_POINT_new(group.get()));
    if (!d || !p) return COMMUTIL_HOST_MEMORY;
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return COMMUTIL_CRYPTO_INIT_FAIL;
    // With only the generator scalar given, EC_POINT_mul computes priv x G.
    if (EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        !encodePoint(group.get(), p.get(), pub, ctx.get()))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    return COMMUTIL_OK;
}

// An EVP key on the curve from a raw public key and, when given, a private
// scalar. SM2 keys are of libcrypto's key type "SM2", the others "EC".
uint32_t makeEcKey(int nid, const uint8_t *priv, const uint8_t *pub, PKey *key) {
    uint8_t derived[kPointLen];
    // At least one of priv and pub must be given. Without pub the public point is derived from
    // priv, so a bad scalar fails here with derivePublic's code.
    if (pub == nullptr) {
        const uint32_t rc = derivePublic(nid, priv, derived);
        if (rc != COMMUTIL_OK) return rc;
        pub = derived;
    }
    uint8_t encoded[1 + kPointLen];
    // libcrypto takes the public key in SEC 1 encoding, so the 0x04 uncompressed prefix is put
    // before X|Y.
    encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(encoded + 1, pub, kPointLen);

    ParamBld bld(OSSL_PARAM_BLD_new());
    // Secure: the parameters keep the scalar where it is wiped when they go.
    BnSecret d = priv != nullptr ? secretNumber(priv, kScalarLen) : BnSecret();
    if (!bld || (priv != nullptr && !d)) return COMMUTIL_HOST_MEMORY;
    // The group is named by the short name of the curve's NID, which puts the key on the caller's
    // curve.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
        return COMMUTIL_HOST_MEMORY;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(CommUtil_Inner_LibCtx(), nid == NID_sm2 ? "SM2" : "EC", nullptr));
    if (!params || !ctx) return COMMUTIL_HOST_MEMORY;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    // A given pub goes into the key next to priv as it is. CommUtil_Inner_ec_signature checks the
    // pair by verifying each signature with this key.
    key->reset(raw);
    return COMMUTIL_OK;
}

// DER ECDSA-Sig-Value to r|s (each right-aligned in 32 bytes).
bool derToRaw(const unsigned char *der, size_t derLen, uint8_t *raw) {
    const unsigned char *p = der;
    // d2i parses from p and advances it, which is why a copy of der is used.
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // A component longer than 32 bytes does not fit, and the conversion fails.
    return BN_bn2binpad(r, raw, kScalarLen) == static_cast<int>(kScalarLen) &&
           BN_bn2binpad(s, raw + kScalarLen, kScalarLen) == static_cast<int>(kScalarLen);
}

// r and s (any lengths) to DER.
bool rawToDer(const uint8_t *r, size_t rLen, const uint8_t *s, size_t sLen, std::vector<unsigned char> *der) {
    EcdsaSig sig(ECDSA_SIG_new());
    Bn br(BN_bin2bn(r, static_cast<int>(rLen), nullptr)), bs(BN_bin2bn(s, static_cast<int>(sLen), nullptr));
    // On success set0 takes ownership of both numbers, hence the releases below. On failure br and
    // bs still free them.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) return false;
    br.release();
    bs.release();
    // The first i2d call, with no buffer, only measures the encoding.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return false;
    der->resize(static_cast<size_t>(len));
    unsigned char *p = der->data();
    return i2d_ECDSA_SIG(sig.get(), &p) == len;
}

// A raw signature over a digest (no hashing): ECDSA for "EC" keys, SM2 for "SM2" keys.
uint32_t signDigest(const PKey &key, const uint8_t *digest, size_t digestLen, uint8_t *raw) {
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    if (EVP_PKEY_sign_init(ctx.get()) != 1) return COMMUTIL_CRYPTO_INIT_FAIL;
    // 80 bytes hold the largest DER signature for 32-byte r and s: a 2-byte header plus two
    // INTEGERs of at most 2 + 33 bytes each, 72 bytes in all.
    unsigned char der[80];
    size_t derLen = sizeof der;
    // The digest is signed as given, with no hashing, and the DER result is converted to r|s.
    if (EVP_PKEY_sign(ctx.get(), der, &derLen, digest, digestLen) != 1 || !derToRaw(der, derLen, raw))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    return COMMUTIL_OK;
}

// 0 when r|s verifies over the digest, 0x8000000E when it does not.
uint32_t verifyDigest(const PKey &key, const uint8_t *digest, size_t digestLen, const uint8_t *raw) {
    std::vector<unsigned char> der;
    // A failure to build the DER form is reported as HOST_MEMORY, not as a bad signature.
    if (!rawToDer(raw, kScalarLen, raw + kScalarLen, kScalarLen, &der)) return COMMUTIL_HOST_MEMORY;
    PKeyCtx ctx = contextFor(key);
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    if (EVP_PKEY_verify_init(ctx.get()) != 1) return COMMUTIL_CRYPTO_INIT_FAIL;
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, digestLen) == 1 ? COMMUTIL_OK
                                                                                      : COMMUTIL_CRYPTO_UPDATE_FAIL;
}

// A signing or verifying digest context for SM2 with SM3 over Z(id) and the message.
uint32_t sm2DigestContext(const PKey &key, const uint8_t *id, size_t idLen, bool sign, MdCtx *out) {
    // A null id, or a non-null id with zero length, selects COMMUTIL_SM2_DEFAULT_ID, whose length
    // is taken with strlen.
    if (id == nullptr || idLen == 0) {
        id = reinterpret_cast<const uint8_t *>(COMMUTIL_SM2_DEFAULT_ID);
        idLen = std::strlen(COMMUTIL_SM2_DEFAULT_ID);
    }
    MdCtx md(EVP_MD_CTX_new());
    if (!md) return COMMUTIL_HOST_MEMORY;
    EVP_PKEY_CTX *pctx = nullptr;  // owned by md
    const int ok = sign ? EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", CommUtil_Inner_LibCtx(), nullptr, key.get(),
                                                nullptr)
                        : EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", CommUtil_Inner_LibCtx(), nullptr,
                                                  key.get(), nullptr);
    // The id is always set explicitly: library versions differ in their default.
    if (ok != 1 || pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, id, static_cast<int>(idLen)) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    *out = std::move(md);
    // The context moves to the caller only when it is fully set up; on failure md is freed here.
    return COMMUTIL_OK;
}

// ---------------------------------------------------------------------------
// SM2 encryption and decryption (GM/T 0003.4), step by step over libcrypto's
// curve arithmetic and SM3, so that everything the session key could be
// rebuilt from stays in memory that is wiped: the ephemeral scalar k (a
// secure number), the shared point [k]PB = [d]C1 (a point freed with
// EC_POINT_clear_free, its coordinates in numbers of a secure context), its
// bytes x2|y2 and the key stream t = KDF(x2|y2) (wiped arrays on the stack),
// and the SM3 states that absorbed them (libcrypto wipes a digest context
// when it frees it). The output is what libcrypto's own SM2 gives for the
// same k: C1 (64) | C3 = SM3(x2 | M | y2) (32) | C2 = M xor t.

// Bytes that are wiped whenever they go out of scope.
template <size_t N>
struct WipedArray {
    // The bytes are zero-initialised, so an array that is never filled still holds and wipes
    // zeros.
    uint8_t bytes[N] = {};
    WipedArray() = default;
    // Copying is deleted so that the type itself never makes an unwiped duplicate of its bytes.
    WipedArray(const WipedArray &) = delete;
    WipedArray &operator=(const WipedArray &) = delete;
    // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised
    // away.
    ~WipedArray() { OPENSSL_cleanse(bytes, N); }
};

using SecretPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using SharedBytes = WipedArray<kPointLen>;  // x2 | y2

// Tries of a fresh k when the key stream comes out all zero (each try fails
// with a probability of about 2^-256 per 32 bytes of key stream).
constexpr int kMaxEphemeralTries = 8;

// A failing step that a fresh k cures (the key stream of this k is all zero).
constexpr uint32_t kDrawAgain = 1;

class Sm2Steps {
public:
    // Any member may be null after construction, so callers check ready() before using an accessor
    // or a step.
    Sm2Steps()
        : m_group(newGroup(NID_sm2)),
          m_ctx(BN_CTX_secure_new_ex(CommUtil_Inner_LibCtx())),
          m_md(EVP_MD_CTX_new()),
          m_sm3(CommUtil_Inner_Digest(COMMUTIL_DIGEST_SM3)) {}

    // HOST_MEMORY or CRYPTO_INIT_FAIL when something is missing, else 0.
    uint32_t ready() const {
        // A missing group, number context or digest context counts as an allocation failure; a
        // missing SM3 counts as an initialisation failure.
        if (!m_group || !m_ctx || !m_md) return COMMUTIL_HOST_MEMORY;
        return m_sm3 != nullptr ? COMMUTIL_OK : COMMUTIL_CRYPTO_INIT_FAIL;
    }
    const EC_GROUP *group() const { return m_group.get(); }
    BN_CTX *ctx() const { return m_ctx.get(); }
    // The group order n bounds both k and d to the range 1..n-1.
    const BIGNUM *order() const { return EC_GROUP_get0_order(m_group.get()); }

    // A point of the curve from X|Y, refused (false) when the bytes are no
    // point of the curve or when [h]P is the point at infinity.
    bool usablePoint(const uint8_t *raw, EC_POINT *point) const {
        // This serves both the check of PB in encryption and steps B1 and B2 of decryption. The
        // point must decode and not be infinity, and [h]P, with h the group's cofactor, must not
        // be infinity either.
        if (!decodePoint(group(), raw, point, ctx()) || EC_POINT_is_at_infinity(group(), point)) return false;
        Point multiple(EC_POINT_new(group()));
        return multiple && EC_POINT_mul(group(), multiple.get(), nullptr, point, EC_GROUP_get0_cofactor(group()),
                                        ctx()) == 1 &&
               !EC_POINT_is_at_infinity(group(), multiple.get());
    }

    // x2|y2 of [scalar]base, refused when it is the point at infinity.
    bool sharedPoint(const EC_POINT *base, const BIGNUM *scalar, SharedBytes *out) const {
        // The shared point is freed with EC_POINT_clear_free, and its coordinates pass through the
        // secure context inside encodePoint.
        SecretPoint shared(EC_POINT_new(group()));
        return shared && EC_POINT_mul(group(), shared.get(), nullptr, base, scalar, ctx()) == 1 &&
               !EC_POINT_is_at_infinity(group(), shared.get()) &&
               encodePoint(group(), shared.get(), out->bytes, ctx());
    }

    // out = in xor KDF(x2|y2, len): SM3(x2|y2|ct) for ct = 1, 2, ... (32-bit
    // big-endian), cut to len. *allZero tells whether the key stream was all
    // zero. out may be in. The counter never wraps: len stays below
    // (2^32 - 1) x 32 bytes.
    bool xorKeyStream(const SharedBytes &z, const uint8_t *in, size_t len, uint8_t *out, bool *allZero) {
        // Refuses lengths whose block count would make the 32-bit counter wrap.
        if (len / kSm2HashLen >= 0xFFFFFFFFu) return false;
        WipedArray<kSm2HashLen> block;
        uint8_t seen = 0;
        uint32_t counter = 1;
        // Example: len = 70 uses counters 1, 2 and 3, and the third block supplies only 6 bytes.
        for (size_t done = 0; done < len; done += kSm2HashLen, ++counter) {
            const uint8_t ct[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                   static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
            unsigned int got = 0;
            // m_md is reinitialised for each block, which lets the KDF and hashC3 share it one
            // after the other.
            if (EVP_DigestInit_ex2(m_md.get(), m_sm3, nullptr) != 1 ||
                EVP_DigestUpdate(m_md.get(), z.bytes, kPointLen) != 1 ||
                EVP_DigestUpdate(m_md.get(), ct, sizeof ct) != 1 ||
                EVP_DigestFinal_ex(m_md.get(), block.bytes, &got) != 1 || got != kSm2HashLen)
                return false;
            const size_t n = std::min(kSm2HashLen, len - done);
            for (size_t i = 0; i < n; ++i) {
                // Only the key-stream bytes actually used count toward allZero. With len = 0 no
                // block is made, and allZero comes back true.
                seen |= block.bytes[i];
                // Each byte of in is read before the same index of out is written, which is why
                // out may be in.
                out[done + i] = static_cast<uint8_t>(in[done + i] ^ block.bytes[i]);
            }
        }
        *allZero = seen == 0;
        return true;
    }

    // C3 = SM3(x2 | M | y2).
    bool hashC3(const SharedBytes &z, const uint8_t *m, size_t len, uint8_t *c3) {
        unsigned int got = 0;
        // z is split into x2 (first 32 bytes) and y2 (last 32 bytes), and the message is hashed
        // between them.
        return EVP_DigestInit_ex2(m_md.get(), m_sm3, nullptr) == 1 &&
               EVP_DigestUpdate(m_md.get(), z.bytes, kScalarLen) == 1 &&
               EVP_DigestUpdate(m_md.get(), m, len) == 1 &&
               EVP_DigestUpdate(m_md.get(), z.bytes + kScalarLen, kScalarLen) == 1 &&
               EVP_DigestFinal_ex(m_md.get(), c3, &got) == 1 && got == kSm2HashLen;
    }

private:
    // The SM2 group, loaded once per Sm2Steps and shared by every step.
    Group m_group;
    BnCtx m_ctx;  // secure: every number taken from it is wiped
    MdCtx m_md;   // wiped by libcrypto when freed
    // Null when CommUtil_Inner_Digest has no SM3, which ready() reports.
    const EVP_MD *m_sm3;
};

// Steps A2 to A8 for the scalar k (1 <= k < n) and the usable public point
// pb: out (room for 96 + len bytes) = C1 | C3 | C2. kDrawAgain when the key
// stream of this k is all zero (out is then zeroed).
uint32_t sm2EncryptWith(Sm2Steps &steps, const BIGNUM *k, const EC_POINT *pb, const uint8_t *in, size_t len,
                        uint8_t *out) {
    // C1 = [k]G, whose bytes go to out[0..64).
    Point c1(EC_POINT_new(steps.group()));
    if (!c1) return COMMUTIL_HOST_MEMORY;
    SharedBytes z;
    bool allZero = false;
    // The steps run in order: C1 to out, the shared point [k]PB, C2 to out + 96, then C3 to out +
    // 64. Any failure stops the chain.
    if (EC_POINT_mul(steps.group(), c1.get(), k, nullptr, nullptr, steps.ctx()) != 1 ||
        EC_POINT_is_at_infinity(steps.group(), c1.get()) || !encodePoint(steps.group(), c1.get(), out, steps.ctx()) ||
        !steps.sharedPoint(pb, k, &z) || !steps.xorKeyStream(z, in, len, out + kSm2Overhead, &allZero) ||
        !steps.hashC3(z, in, len, out + kPointLen)) {
        // Any partial output, including C2 derived from the key stream, is wiped on failure.
        OPENSSL_cleanse(out, kSm2Overhead + len);
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    }
    // An all-zero key stream would leave C2 equal to the message, so the result is wiped and
    // discarded.
    if (allZero) {
        OPENSSL_cleanse(out, kSm2Overhead + len);
        return kDrawAgain;
    }
    return COMMUTIL_OK;
}

// The checks and the layout of CommUtil_sm2_encrypt around the steps, with k
// drawn from libcrypto's generator (in the library's own context) when
// fixedK is null.
uint32_t sm2Encrypt(const uint8_t *fixedK, const uint8_t *pub, size_t pubLen, const uint8_t *in, size_t inLen,
                    uint8_t *out, size_t *outLen) {
    // Empty messages are refused here.
    if (pub == nullptr || pubLen != kPointLen || in == nullptr || inLen == 0 || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (inLen > static_cast<size_t>(LONG_MAX) - 1024) return COMMUTIL_ARGUMENTBAD;
    const size_t needed = kSm2Overhead + inLen;
    // A size query or a short buffer is answered before any curve work; needed is 96 + inLen.
    if (const auto stop = sizeRule(out, outLen, needed)) return *stop;

    Sm2Steps steps;
    uint32_t rc = steps.ready();
    if (rc != COMMUTIL_OK) return rc;
    Point pb(EC_POINT_new(steps.group()));
    BnSecret k(BN_secure_new());
    if (!pb || !k) return COMMUTIL_HOST_MEMORY;
    // A PB that does not decode, is infinity or has [h]PB at infinity is refused as an
    // initialisation failure.
    if (!steps.usablePoint(pub, pb.get())) return COMMUTIL_CRYPTO_INIT_FAIL;
    // Marks k for constant-time handling in libcrypto's arithmetic.
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    // The whole caller buffer is zeroed before any try, not only the needed bytes.
    std::memset(out, 0, *outLen);
    // If every try is skipped or asks for a new k, this failure code is what remains.
    rc = COMMUTIL_CRYPTO_UPDATE_FAIL;
    for (int tries = 0; tries < kMaxEphemeralTries; ++tries) {
        // A1: k in [1, n-1], from the generator of the library's context.
        if (fixedK != nullptr) {
            if (BN_bin2bn(fixedK, kScalarLen, k.get()) == nullptr) return COMMUTIL_HOST_MEMORY;
        } else if (BN_priv_rand_range_ex(k.get(), steps.order(), 0, steps.ctx()) != 1) {
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        }
        // A drawn k is already below n, so only a zero draw is redrawn. A fixed k outside 1..n-1
        // makes the call fail with ARGUMENTBAD.
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), steps.order()) >= 0) {
            if (fixedK != nullptr) return COMMUTIL_ARGUMENTBAD;
            continue;
        }
        rc = sm2EncryptWith(steps, k.get(), pb.get(), in, inLen, out);
        // Success and hard failures end the loop; only kDrawAgain continues it.
        if (rc != kDrawAgain) break;
        // kDrawAgain is internal and never reaches the caller; it is replaced by UPDATE_FAIL here.
        rc = COMMUTIL_CRYPTO_UPDATE_FAIL;
        if (fixedK != nullptr) break;  // the caller's k cannot be drawn again
    }
    if (rc != COMMUTIL_OK) return rc;
    *outLen = needed;
    return COMMUTIL_OK;
}

bool edCurve(int curve) { return curve == NID_ED25519; }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// SM2.

uint32_t CommUtil_sm2_genkey(uint8_t *pub, size_t *pubLen, uint8_t *priv, size_t *privLen) {
    // There is no size query here: all four pointers are required.
    if (pub == nullptr || pubLen == nullptr || priv == nullptr || privLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    // The public buffer is checked first. Example: *pubLen 64 and *privLen 16 gives
    // BUFFER_TOO_SMALL with *privLen set to 32, and no key is generated.
    if (*pubLen < kPointLen) {
        *pubLen = kPointLen;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }
    if (*privLen < kScalarLen) {
        *privLen = kScalarLen;
        return COMMUTIL_BUFFER_TOO_SMALL;
    }
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(CommUtil_Inner_LibCtx(), "SM2", nullptr));
    if (!ctx) return COMMUTIL_HOST_MEMORY;
    EVP_PKEY *raw = nullptr;
    // The key pair is generated by libcrypto in the library-private context.
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    PKey key(raw);

    uint8_t encoded[1 + kPointLen];
    size_t encodedLen = 0;
    BIGNUM *d = nullptr;
    // The public key must come back as 65 bytes with the 0x04 prefix; only X|Y is copied out.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &encodedLen) !=
            1 ||
        encodedLen != sizeof encoded || encoded[0] != POINT_CONVERSION_UNCOMPRESSED ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // scalar takes ownership of d, so it is freed on every path below.
    BnSecret scalar(d);
    // BN_bn2binpad left-pads a short scalar with zeros to 32 bytes.
    if (BN_bn2binpad(scalar.get(), priv, kScalarLen) != static_cast<int>(kScalarLen))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    std::memcpy(pub, encoded + 1, kPointLen);
    *pubLen = kPointLen;
    *privLen = kScalarLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_sm2_encrypt(const uint8_t *pub, size_t pubLen, const uint8_t *in, size_t inLen, uint8_t *out,
                              size_t *outLen) {
    // A fresh k is drawn from the generator for each call.
    return sm2Encrypt(nullptr, pub, pubLen, in, inLen, out, outLen);
}

uint32_t CommUtil_sm2_decrypt(const uint8_t *priv, size_t privLen, const uint8_t *in, size_t inLen, uint8_t *out,
                              size_t *outLen) {
    // The input must hold at least C1 and C3. Exactly 96 bytes means an empty C2, which fails at
    // step B5 below.
    if (priv == nullptr || privLen != kScalarLen || in == nullptr || inLen < kSm2Overhead || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (inLen > static_cast<size_t>(INT_MAX) - 1024) return COMMUTIL_ARGUMENTBAD;
    const size_t plainLen = inLen - kSm2Overhead;
    // A size query needs no key, since the plaintext is always inLen - 96 bytes.
    if (const auto stop = sizeRule(out, outLen, plainLen)) return *stop;

    Sm2Steps steps;
    const uint32_t rc = steps.ready();
    if (rc != COMMUTIL_OK) return rc;
    BnSecret d = secretNumber(priv, kScalarLen);
    Point c1(EC_POINT_new(steps.group()));
    if (!d || !c1) return COMMUTIL_HOST_MEMORY;
    // A scalar of zero, or one not below n, is refused before any curve work.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), steps.order()) >= 0) return COMMUTIL_CRYPTO_INIT_FAIL;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // Decrypted aside: nothing reaches the caller unless C3 checks.
    WipedBuffer plain;
    try {
        // WipedBuffer may throw on allocation. The throw becomes HOST_MEMORY here instead of
        // escaping through the C interface.
        plain.resize(plainLen);
    } catch (const std::bad_alloc &) {
        return COMMUTIL_HOST_MEMORY;
    }
    // B1 and B2: C1 a point of the curve, [h]C1 not at infinity. B3: x2|y2
    // of [d]C1. B4 and B5: M' = C2 xor t, t not all zero (an empty C2 has no
    // key stream either). B6: C3 = SM3(x2 | M' | y2), compared in constant
    // time.
    SharedBytes z;
    WipedArray<kSm2HashLen> u;
    bool allZero = true;
    // The input layout is C1 | C3 | C2: C1 at in, C3 at in + 64 and C2 at in + 96.
    if (!steps.usablePoint(in, c1.get()) || !steps.sharedPoint(c1.get(), d.get(), &z) ||
        !steps.xorKeyStream(z, in + kSm2Overhead, plainLen, plain.data(), &allZero) || allZero ||
        !steps.hashC3(z, plain.data(), plainLen, u.bytes) ||
        CRYPTO_memcmp(u.bytes, in + kPointLen, kSm2HashLen) != 0)
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // out is written only after C3 has matched, so a failing call leaves the caller's buffer as it
    // was.
    std::memcpy(out, plain.data(), plainLen);
    *outLen = plainLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_sm2_signature(const uint8_t *priv, size_t privLen, const uint8_t *id, size_t idLen,
                                const uint8_t *msg, size_t msgLen, uint8_t *sig, size_t *sigLen) {
    if (priv == nullptr || privLen != kScalarLen || msg == nullptr || msgLen == 0 || sigLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    // A null id with any idLen falls back to the default id. A non-null id longer than 8191 bytes
    // is refused.
    if (id != nullptr && idLen > kSm2MaxIdLen) return COMMUTIL_ARGUMENTBAD;
    // The size is settled before the key is built, since a signature is always 64 bytes.
    if (const auto stop = sizeRule(sig, sigLen, kSigLen)) return *stop;

    PKey key;
    // The public point, which Z needs, is derived from priv.
    uint32_t rc = makeEcKey(NID_sm2, priv, nullptr, &key);
    if (rc != COMMUTIL_OK) return rc;
    MdCtx md;
    rc = sm2DigestContext(key, id, idLen, true, &md);
    if (rc != COMMUTIL_OK) return rc;
    unsigned char der[80];
    size_t derLen = sizeof der;
    uint8_t raw[kSigLen];
    if (EVP_DigestSignUpdate(md.get(), msg, msgLen) != 1 || EVP_DigestSignFinal(md.get(), der, &derLen) != 1 ||
        !derToRaw(der, derLen, raw))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // The whole caller buffer is zeroed, and then r|s fills its first 64 bytes.
    std::memset(sig, 0, *sigLen);
    std::memcpy(sig, raw, kSigLen);
    *sigLen = kSigLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_sm2_verify_signature(const uint8_t *pub, size_t pubLen, const uint8_t *id, size_t idLen,
                                       const uint8_t *msg, size_t msgLen, const uint8_t *sig, size_t sigLen) {
    if (pub == nullptr || pubLen != kPointLen || msg == nullptr || msgLen == 0 || sig == nullptr ||
        sigLen != kSigLen)
        return COMMUTIL_ARGUMENTBAD;
    if (id != nullptr && idLen > kSm2MaxIdLen) return COMMUTIL_ARGUMENTBAD;
    PKey key;
    // The key is built from the public point alone, so a point that libcrypto refuses fails here.
    uint32_t rc = makeEcKey(NID_sm2, nullptr, pub, &key);
    if (rc != COMMUTIL_OK) return rc;
    std::vector<unsigned char> der;
    if (!rawToDer(sig, kScalarLen, sig + kScalarLen, kScalarLen, &der)) return COMMUTIL_HOST_MEMORY;
    MdCtx md;
    rc = sm2DigestContext(key, id, idLen, false, &md);
    if (rc != COMMUTIL_OK) return rc;
    if (EVP_DigestVerifyUpdate(md.get(), msg, msgLen) != 1) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // A signature that does not verify gives CRYPTO_FINAL_FAIL here, while the _core form answers
    // CRYPTO_UPDATE_FAIL.
    return EVP_DigestVerifyFinal(md.get(), der.data(), der.size()) == 1 ? COMMUTIL_OK : COMMUTIL_CRYPTO_FINAL_FAIL;
}

uint32_t CommUtil_sm2_signature_core(const uint8_t *priv, size_t privLen, const uint8_t *digest, size_t digestLen,
                                     uint8_t *sig, size_t *sigLen) {
    // The digest is used directly, with no Z or SM3 step, so it must already be the 32-byte hash
    // to sign.
    if (priv == nullptr || privLen != kScalarLen || digest == nullptr || digestLen != kSm2HashLen ||
        sigLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(sig, sigLen, kSigLen)) return *stop;
    PKey key;
    uint32_t rc = makeEcKey(NID_sm2, priv, nullptr, &key);
    if (rc != COMMUTIL_OK) return rc;
    uint8_t raw[kSigLen];
    rc = signDigest(key, digest, digestLen, raw);
    if (rc != COMMUTIL_OK) return rc;
    std::memset(sig, 0, *sigLen);
    std::memcpy(sig, raw, kSigLen);
    *sigLen = kSigLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_sm2_verify_signature_core(const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                            size_t digestLen, const uint8_t *sig, size_t sigLen) {
    if (pub == nullptr || pubLen != kPointLen || digest == nullptr || digestLen != kSm2HashLen || sig == nullptr ||
        sigLen != kSigLen)
        return COMMUTIL_ARGUMENTBAD;
    PKey key;
    const uint32_t rc = makeEcKey(NID_sm2, nullptr, pub, &key);
    if (rc != COMMUTIL_OK) return rc;
    // Returns 0 when r|s verifies over the given digest, and CRYPTO_UPDATE_FAIL otherwise.
    return verifyDigest(key, digest, digestLen, sig);
}

// ---------------------------------------------------------------------------
// Elliptic-curve helpers over libcrypto's curve identifier.

uint32_t CommUtil_Inner_ec_private2public(int curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                          size_t *outLen) {
    if (!isEcCurve(curve) || priv == nullptr || privLen != kScalarLen || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kPointLen)) return *stop;
    // The point is written straight into out, and *outLen changes only on success.
    uint32_t rc = derivePublic(curve, priv, out);
    if (rc == COMMUTIL_OK) *outLen = kPointLen;
    return rc;
}

uint32_t CommUtil_Inner_ec_point2compress(int curve, const uint8_t *point, size_t pointLen, uint8_t *out,
                                          size_t *outLen) {
    if (!isEcCurve(curve) || point == nullptr || pointLen != kPointLen || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kCompressedLen)) return *stop;
    Group group = newGroup(curve);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    // The point is not allocated when the group is missing; the check below reports either case as
    // HOST_MEMORY.
    Point p(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !p) return COMMUTIL_HOST_MEMORY;
    // The point at infinity has no 33-byte form.
    if (!decodePoint(group.get(), point, p.get(), ctx.get()) || EC_POINT_is_at_infinity(group.get(), p.get()) ||
        EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_COMPRESSED, out, kCompressedLen, ctx.get()) !=
            kCompressedLen)
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *outLen = kCompressedLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ec_compress2point(int curve, const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    if (!isEcCurve(curve) || in == nullptr || inLen != kCompressedLen || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kPointLen)) return *stop;
    // Only the two compressed prefixes are taken; EC_POINT_oct2point alone would also accept other
    // encodings.
    if (in[0] != 0x02 && in[0] != 0x03) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    Group group = newGroup(curve);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    Point p(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !p) return COMMUTIL_HOST_MEMORY;
    // oct2point refuses an X for which the curve has no point with the requested parity.
    if (EC_POINT_oct2point(group.get(), p.get(), in, inLen, ctx.get()) != 1 ||
        !encodePoint(group.get(), p.get(), out, ctx.get()))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *outLen = kPointLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ec_point_add(int curve, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen,
                                     uint8_t *out, size_t *outLen) {
    if (!isEcCurve(curve) || a == nullptr || aLen != kPointLen || b == nullptr || bLen != kPointLen ||
        outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kPointLen)) return *stop;
    Group group = newGroup(curve);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    Point pa(group ? EC_POINT_new(group.get()) : nullptr), pb(group ? EC_POINT_new(group.get()) : nullptr);
    Point sum(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !pa || !pb || !sum) return COMMUTIL_HOST_MEMORY;
    // The sum is built aside, so out is untouched when a step fails.
    uint8_t result[kPointLen];
    // Either input may be 64 zero bytes (infinity). P + (-P) gives infinity, which is written as
    // 64 zero bytes.
    if (!decodePoint(group.get(), a, pa.get(), ctx.get()) || !decodePoint(group.get(), b, pb.get(), ctx.get()) ||
        EC_POINT_add(group.get(), sum.get(), pa.get(), pb.get(), ctx.get()) != 1 ||
        !encodePoint(group.get(), sum.get(), result, ctx.get()))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    std::memcpy(out, result, kPointLen);
    *outLen = kPointLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ec_point_is_infinity(int curve, const uint8_t *point, size_t pointLen) {
    if (!isEcCurve(curve) || point == nullptr || pointLen != kPointLen) return COMMUTIL_ARGUMENTBAD;
    Group group = newGroup(curve);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    Point p(group ? EC_POINT_new(group.get()) : nullptr);
    if (!group || !ctx || !p) return COMMUTIL_HOST_MEMORY;
    if (!decodePoint(group.get(), point, p.get(), ctx.get())) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // Returns 1 for the point at infinity and 0 for any other point of the curve. Bytes that are
    // not a point give CRYPTO_UPDATE_FAIL.
    return EC_POINT_is_at_infinity(group.get(), p.get()) ? 1u : 0u;
}

uint32_t CommUtil_Inner_ec_get_order(int curve, uint8_t *out, size_t *outLen) {
    if (!isEcCurve(curve) || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kScalarLen)) return *stop;
    Group group = newGroup(curve);
    if (!group) return COMMUTIL_HOST_MEMORY;
    // The order n is written big-endian, left-padded to 32 bytes.
    if (BN_bn2binpad(EC_GROUP_get0_order(group.get()), out, kScalarLen) != static_cast<int>(kScalarLen))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *outLen = kScalarLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ec_is_canonical(const uint8_t *sig, size_t len) {
    if (sig == nullptr || len != kSigLen) return COMMUTIL_ARGUMENTBAD;
    const uint8_t *r = sig, *s = sig + kScalarLen;
    // r must start below 0x80, and a leading zero byte must be followed by a byte of 0x80 or more.
    // So 7F.. and 00 80.. pass, while 80.. and 00 7F.. do not.
    if ((r[0] & 0x80) != 0 || (r[0] == 0 && (r[1] & 0x80) == 0)) return 0;
    // s gets the same test, starting with a first byte of 0x80 or more failing.
    if ((s[0] & 0x80) != 0) return 0;
    if (s[0] != 0) return 1;
    // With a zero first byte, s passes only when its second byte has the top bit set.
    return (s[1] & 0x80) != 0 ? 1u : 0u;
}

uint32_t CommUtil_Inner_ec_signature(int curve, const uint8_t *priv, size_t privLen, const uint8_t *pub,
                                     size_t pubLen, const uint8_t *digest, size_t digestLen, uint8_t *sig,
                                     size_t *sigLen) {
    if (!isEcCurve(curve) || priv == nullptr || privLen != kScalarLen || digest == nullptr || digestLen == 0 ||
        sigLen == nullptr || (pub != nullptr && pubLen == 0))
        return COMMUTIL_ARGUMENTBAD;
    // The public point is taken as two halves X and Y.
    if (pub != nullptr && pubLen != kPointLen) return COMMUTIL_ARGUMENTBAD;
    PKey key;
    // With pub null the public point is derived from priv. With pub given, the pair is checked by
    // the verification inside the loop.
    uint32_t rc = makeEcKey(curve, priv, pub, &key);
    if (rc != COMMUTIL_OK) return rc;
    Group group = newGroup(curve);
    Bn half(BN_new());
    // half = floor(n / 2), the upper bound for a low-s value.
    if (!group || !half || BN_rshift1(half.get(), EC_GROUP_get0_order(group.get())) != 1)
        return COMMUTIL_HOST_MEMORY;
    const BIGNUM *order = EC_GROUP_get0_order(group.get());

    uint8_t raw[kSigLen];
    bool found = false;
    // Each round draws a fresh signature from libcrypto, for at most 64 rounds.
    for (int round = 0; round < kMaxSigningRounds && !found; ++round) {
        rc = signDigest(key, digest, digestLen, raw);
        if (rc != COMMUTIL_OK) return rc;
        // Low-s form for ECDSA; an SM2 signature does not survive s -> n - s.
        if (curve != NID_sm2) {
            Bn s(BN_bin2bn(raw + kScalarLen, kScalarLen, nullptr));
            if (!s) return COMMUTIL_HOST_MEMORY;
            // For low-s, an s above n/2 is replaced by n - s; for example, s = n - 5 becomes 5.
            if (BN_cmp(s.get(), half.get()) > 0) {
                if (BN_sub(s.get(), order, s.get()) != 1 ||
                    BN_bn2binpad(s.get(), raw + kScalarLen, kScalarLen) != static_cast<int>(kScalarLen))
                    return COMMUTIL_CRYPTO_UPDATE_FAIL;
            }
        }
        // Verifying with a key built from priv and the given pub fails when pub does not belong to
        // priv.
        if (pub != nullptr && verifyDigest(key, digest, digestLen, raw) != COMMUTIL_OK)
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        // Canonical means r and s both pass CommUtil_Inner_ec_is_canonical; otherwise the loop
        // signs again.
        found = CommUtil_Inner_ec_is_canonical(raw, kSigLen) == 1;
    }
    if (!found) return COMMUTIL_CRYPTO_UPDATE_FAIL;

    // The size rule comes after signing, so a size query with sig null also runs the signing loop.
    if (const auto stop = sizeRule(sig, sigLen, kSigLen)) return *stop;
    std::memcpy(sig, raw, kSigLen);
    *sigLen = kSigLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ec_verify_signature(int curve, const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                            size_t digestLen, const uint8_t *sig, size_t sigLen) {
    // Only secp256k1 and prime256v1 are served here, and the digest must be exactly 32 bytes.
    if ((curve != NID_secp256k1 && curve != NID_X9_62_prime256v1) || pub == nullptr || pubLen != kPointLen ||
        digest == nullptr || digestLen != kScalarLen || sig == nullptr || sigLen != kSigLen)
        return COMMUTIL_ARGUMENTBAD;
    PKey key;
    const uint32_t rc = makeEcKey(curve, nullptr, pub, &key);
    if (rc != COMMUTIL_OK) return rc;
    // Gives the same result codes as verifyDigest.
    return verifyDigest(key, digest, digestLen, sig);
}

// SEC 1 section 4.1.6: R from (0x02 + recid) | r, Q = r^-1 (sR - eG).
uint32_t CommUtil_Inner_ec_recover_public(int curve, uint8_t recid, const uint8_t *digest, size_t digestLen,
                                          const uint8_t *sig, size_t sigLen, uint8_t *out, size_t *outLen) {
    // recid 0 or 1 picks the even or odd y of R. Only r itself is tried as the x-coordinate of R.
    if ((curve != NID_secp256k1 && curve != NID_X9_62_prime256v1) || recid > 1 || digest == nullptr ||
        digestLen != kScalarLen || sig == nullptr || sigLen != kSigLen || outLen == nullptr)
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(out, outLen, kPointLen)) return *stop;

    Group group = newGroup(curve);
    BnCtx ctx(BN_CTX_new_ex(CommUtil_Inner_LibCtx()));
    if (!group || !ctx) return COMMUTIL_HOST_MEMORY;
    const BIGNUM *order = EC_GROUP_get0_order(group.get());
    Bn r(BN_bin2bn(sig, kScalarLen, nullptr)), s(BN_bin2bn(sig + kScalarLen, kScalarLen, nullptr));
    Bn e(BN_bin2bn(digest, kScalarLen, nullptr)), rInv(BN_new()), u1(BN_new()), u2(BN_new());
    Point rPoint(EC_POINT_new(group.get())), q(EC_POINT_new(group.get()));
    if (!r || !s || !e || !rInv || !u1 || !u2 || !rPoint || !q) return COMMUTIL_HOST_MEMORY;
    // r and s must both lie in 1..n-1.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), order) >= 0 || BN_cmp(s.get(), order) >= 0)
        return COMMUTIL_CRYPTO_UPDATE_FAIL;

    uint8_t compressed[kCompressedLen];
    // recid 0 gives prefix 0x02 (even y), and recid 1 gives 0x03 (odd y).
    compressed[0] = static_cast<uint8_t>(0x02 + recid);
    std::memcpy(compressed + 1, sig, kScalarLen);
    // The digest is reduced modulo n before use, since 32 bytes may exceed n. u1 is then formed as
    // (n - e) x r^-1.
    uint8_t result[kPointLen];
    // u1 = -e / r and u2 = s / r (mod n); Q = u1 G + u2 R.
    if (EC_POINT_oct2point(group.get(), rPoint.get(), compressed, sizeof compressed, ctx.get()) != 1 ||
        BN_mod_inverse(rInv.get(), r.get(), order, ctx.get()) == nullptr ||
        BN_nnmod(e.get(), e.get(), order, ctx.get()) != 1 || BN_mod_sub(u1.get(), order, e.get(), order, ctx.get()) != 1 ||
        BN_mod_mul(u1.get(), u1.get(), rInv.get(), order, ctx.get()) != 1 ||
        BN_mod_mul(u2.get(), s.get(), rInv.get(), order, ctx.get()) != 1 ||
        EC_POINT_mul(group.get(), q.get(), u1.get(), rPoint.get(), u2.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), q.get()) || !encodePoint(group.get(), q.get(), result, ctx.get()))
        return COMMUTIL_CRYPTO_UPDATE_FAIL;
    // out is written only after every step has succeeded. A recovered point at infinity counts as
    // a failure.
    std::memcpy(out, result, kPointLen);
    *outLen = kPointLen;
    return COMMUTIL_OK;
}

// ---------------------------------------------------------------------------
// Ed25519.

uint32_t CommUtil_Inner_ed_private2public(int curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                          size_t *outLen) {
    if (!edCurve(curve) || priv == nullptr || privLen != kEdKeyLen || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    // The size rules answer 64 (the EC public-key size); 32 bytes are written.
    if (const auto stop = sizeRule(out, outLen, kPointLen)) return *stop;
    // The 32 raw bytes are the Ed25519 private key, from which libcrypto derives the public key.
    PKey key(EVP_PKEY_new_raw_private_key_ex(CommUtil_Inner_LibCtx(), "ED25519", nullptr, priv, privLen));
    if (!key) return COMMUTIL_CRYPTO_INIT_FAIL;
    size_t len = kEdKeyLen;
    if (EVP_PKEY_get_raw_public_key(key.get(), out, &len) != 1 || len != kEdKeyLen) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *outLen = kEdKeyLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ed_signature(int curve, const uint8_t *priv, size_t privLen, const uint8_t *p, size_t pLen,
                                     const uint8_t *msg, size_t msgLen, uint8_t *sig, size_t *sigLen) {
    // p is only checked for a zero length, and the key comes from priv alone.
    if (!edCurve(curve) || priv == nullptr || privLen != kEdKeyLen || msg == nullptr || msgLen == 0 ||
        sigLen == nullptr || (p != nullptr && pLen == 0))
        return COMMUTIL_ARGUMENTBAD;
    if (const auto stop = sizeRule(sig, sigLen, kSigLen)) return *stop;
    // Both the key and the digest context are made first. A bad key is reported before an
    // allocation failure of md.
    PKey key(EVP_PKEY_new_raw_private_key_ex(CommUtil_Inner_LibCtx(), "ED25519", nullptr, priv, privLen));
    MdCtx md(EVP_MD_CTX_new());
    if (!key) return COMMUTIL_CRYPTO_INIT_FAIL;
    if (!md) return COMMUTIL_HOST_MEMORY;
    // No digest is named: Ed25519 signs the message itself, in a single EVP_DigestSign call.
    if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, CommUtil_Inner_LibCtx(), nullptr, key.get(), nullptr) != 1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    size_t len = kSigLen;
    if (EVP_DigestSign(md.get(), sig, &len, msg, msgLen) != 1 || len != kSigLen) return COMMUTIL_CRYPTO_UPDATE_FAIL;
    *sigLen = kSigLen;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_ed_verify_signature(int curve, const uint8_t *pub, size_t pubLen, const uint8_t *msg,
                                            size_t msgLen, const uint8_t *sig, size_t sigLen) {
    // The message must be exactly 32 bytes, because the selector form passes its digest here.
    if (!edCurve(curve) || pub == nullptr || pubLen != kEdKeyLen || msg == nullptr || msgLen != 32 ||
        sig == nullptr || sigLen != kSigLen)
        return COMMUTIL_ARGUMENTBAD;
    // pub is the 32-byte raw Ed25519 public key, not an X|Y point.
    PKey key(EVP_PKEY_new_raw_public_key_ex(CommUtil_Inner_LibCtx(), "ED25519", nullptr, pub, pubLen));
    MdCtx md(EVP_MD_CTX_new());
    if (!key) return COMMUTIL_CRYPTO_INIT_FAIL;
    if (!md) return COMMUTIL_HOST_MEMORY;
    if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, CommUtil_Inner_LibCtx(), nullptr, key.get(), nullptr) !=
        1)
        return COMMUTIL_CRYPTO_INIT_FAIL;
    // A signature that does not verify gives CRYPTO_UPDATE_FAIL.
    return EVP_DigestVerify(md.get(), sig, sigLen, msg, msgLen) == 1 ? COMMUTIL_OK : COMMUTIL_CRYPTO_UPDATE_FAIL;
}

// ---------------------------------------------------------------------------
// Selector forms.

}  // extern "C"

namespace {

// The curves the selector forms know; Bad stands for every other selector.
enum class Sel { Secp256k1, Prime256v1, Ed25519, Sm2, Bad };

Sel selector(uint32_t curve) {
    // Only the low 8 bits choose the curve, and higher bits of curve are ignored.
    switch (curve & 0xFFu) {
        case COMMUTIL_EC_SECP256K1: return Sel::Secp256k1;
        case COMMUTIL_EC_PRIME256V1: return Sel::Prime256v1;
        case COMMUTIL_EC_ED25519: return Sel::Ed25519;
        case COMMUTIL_EC_SM2: return Sel::Sm2;
        default: return Sel::Bad;
    }
}

// Bad maps to NID_undef, but dispatch returns before that value is used.
int nidOf(Sel s) {
    switch (s) {
        case Sel::Secp256k1: return NID_secp256k1;
        case Sel::Prime256v1: return NID_X9_62_prime256v1;
        case Sel::Sm2: return NID_sm2;
        case Sel::Ed25519: return NID_ED25519;
        default: return NID_undef;
    }
}

// The common prologue of the selector forms: 0 to go on with *nid, else the code.
// edCode is what Ed25519 answers when the function does not serve it (0 = served).
uint32_t dispatch(uint32_t curve, uint32_t edCode, uint32_t sm2Code, int *nid) {
    const Sel s = selector(curve);
    if (s == Sel::Bad) return COMMUTIL_ARGUMENTBAD;
    // Example: the point operations pass NOT_SUPPORTED as edCode, so Ed25519 stops here, while
    // private2public, signature and verify pass 0 and go on.
    if (s == Sel::Ed25519 && edCode != COMMUTIL_OK) return edCode;
    // Only verify and recover pass a non-zero sm2Code, ARGUMENTBAD, which refuses SM2 before the
    // inner call.
    if (s == Sel::Sm2 && sm2Code != COMMUTIL_OK) return sm2Code;
    *nid = nidOf(s);
    return COMMUTIL_OK;
}

}  // namespace

extern "C" {

uint32_t CommUtil_ec_private2public_ex(uint32_t curve, const uint8_t *priv, size_t privLen, uint8_t *out,
                                       size_t *outLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_OK, COMMUTIL_OK, &nid);
    if (rc != COMMUTIL_OK) return rc;
    // Ed25519 goes to the ed helper with its 32-byte key, and the EC curves go to derivePublic.
    return nid == NID_ED25519 ? CommUtil_Inner_ed_private2public(nid, priv, privLen, out, outLen)
                              : CommUtil_Inner_ec_private2public(nid, priv, privLen, out, outLen);
}

uint32_t CommUtil_ec_point2compress_ex(uint32_t curve, const uint8_t *point, size_t pointLen, uint8_t *out,
                                       size_t *outLen) {
    int nid = NID_undef;
    // Ed25519 answers NOT_SUPPORTED.
    const uint32_t rc = dispatch(curve, COMMUTIL_NOT_SUPPORTED, COMMUTIL_OK, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_point2compress(nid, point, pointLen, out, outLen);
}

uint32_t CommUtil_ec_compress2point_ex(uint32_t curve, const uint8_t *in, size_t inLen, uint8_t *out,
                                       size_t *outLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_NOT_SUPPORTED, COMMUTIL_OK, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_compress2point(nid, in, inLen, out, outLen);
}

uint32_t CommUtil_ec_point_add_ex(uint32_t curve, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen,
                                  uint8_t *out, size_t *outLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_NOT_SUPPORTED, COMMUTIL_OK, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_point_add(nid, a, aLen, b, bLen, out, outLen);
}

uint32_t CommUtil_ec_point_is_infinity_ex(uint32_t curve, const uint8_t *point, size_t pointLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_NOT_SUPPORTED, COMMUTIL_OK, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_point_is_infinity(nid, point, pointLen);
}

uint32_t CommUtil_ec_get_order_ex(uint32_t curve, uint8_t *out, size_t *outLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_NOT_SUPPORTED, COMMUTIL_OK, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_get_order(nid, out, outLen);
}

uint32_t CommUtil_ec_signature_ex(uint32_t curve, const uint8_t *priv, size_t privLen, const uint8_t *pub,
                                  size_t pubLen, const uint8_t *digest, size_t digestLen, uint8_t *sig,
                                  size_t *sigLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_OK, COMMUTIL_OK, &nid);
    if (rc != COMMUTIL_OK) return rc;
    // For Ed25519 the digest bytes are signed as the message itself, and pub is only
    // length-checked.
    return nid == NID_ED25519
               ? CommUtil_Inner_ed_signature(nid, priv, privLen, pub, pubLen, digest, digestLen, sig, sigLen)
               : CommUtil_Inner_ec_signature(nid, priv, privLen, pub, pubLen, digest, digestLen, sig, sigLen);
}

uint32_t CommUtil_ec_verify_signature_ex(uint32_t curve, const uint8_t *pub, size_t pubLen, const uint8_t *digest,
                                         size_t digestLen, const uint8_t *sig, size_t sigLen) {
    int nid = NID_undef;
    const uint32_t rc = dispatch(curve, COMMUTIL_OK, COMMUTIL_ARGUMENTBAD, &nid);
    if (rc != COMMUTIL_OK) return rc;
    // Ed25519 verifies the digest bytes as its 32-byte message.
    return nid == NID_ED25519 ? CommUtil_Inner_ed_verify_signature(nid, pub, pubLen, digest, digestLen, sig, sigLen)
                              : CommUtil_Inner_ec_verify_signature(nid, pub, pubLen, digest, digestLen, sig, sigLen);
}

uint32_t CommUtil_ec_recover_public_ex(uint32_t curve, uint8_t recid, const uint8_t *digest, size_t digestLen,
                                       const uint8_t *sig, size_t sigLen, uint8_t *out, size_t *outLen) {
    int nid = NID_undef;
    // Ed25519 answers COMMUTIL_UNKOWN and SM2 answers ARGUMENTBAD, so only the two ECDSA curves
    // recover keys.
    const uint32_t rc = dispatch(curve, COMMUTIL_UNKOWN, COMMUTIL_ARGUMENTBAD, &nid);
    return rc != COMMUTIL_OK ? rc : CommUtil_Inner_ec_recover_public(nid, recid, digest, digestLen, sig, sigLen, out,
                                                                     outLen);
}

}  // extern "C"

uint32_t commutil_sm2::encryptWithScalarForTesting(const uint8_t *k, const uint8_t *pub, size_t pubLen,
                                                   const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    // A null k would make sm2Encrypt draw one, so it is refused here. With a fixed k, an all-zero
    // key stream fails instead of retrying.
    if (k == nullptr) return COMMUTIL_ARGUMENTBAD;
    return sm2Encrypt(k, pub, pubLen, in, inLen, out, outLen);
}

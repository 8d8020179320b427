// SM2, elliptic-curve, Ed25519 and RSA helpers checked against independent
// oracles written here with raw libcrypto calls in the process's default
// context (hand-made DER, hand-computed SM2 Z value, EVP signatures).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "COSCommon.h"
#include "CryptoTestUtil.h"
#include "crypto/CommUtil_Crypto.h"
#include "ec/alg_ec.h"
#include "ec/alg_ec_internal.h"
#include "Sm2Oracle.h"

namespace {

// ---------------------------------------------------------------------------
// Test-side libcrypto plumbing.
struct PKeyFree {
    // Deleters let std::unique_ptr release libcrypto objects with their own free functions, so an
    // early return from a failed ASSERT does not leak them.
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, PCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads one big-number parameter of a key and left-pads it with zeros to width bytes. BN_bn2binpad
// returns the width only when the number fits, so an oversize value fails the expectation.
Bytes BnParam(const EVP_PKEY *key, const char *name, size_t width) {
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(width);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(width)), static_cast<int>(width));
    BN_free(bn);
    return out;
}

// Pairs the libcrypto key with its raw scalar and its X|Y point, the forms that the CommUtil
// functions take.
struct EcKey {
    PKey key;
    Bytes priv;  // 32
    Bytes pub;   // 64, X|Y
};

// With a null group, the key type's own curve is used (for SM2); "EC" keys need the group name
// passed to EVP_PKEY_Q_keygen.
EcKey GenerateEc(const char *type, const char *group) {
    EcKey k;
    k.key.reset(group ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, group) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    EXPECT_TRUE(k.key);
    // The scalar is padded to 32 bytes, so a private key with leading zero bytes keeps its full
    // width.
    k.priv = BnParam(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    uint8_t encoded[65];
    size_t len = 0;
    // The public key comes as a 65-byte uncompressed point: a 0x04 prefix, then X and Y. The
    // prefix is dropped to get the raw 64-byte form.
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &len), 1);
    EXPECT_EQ(len, 65u);
    k.pub.assign(encoded + 1, encoded + 65);
    return k;
}

// Minimal DER writer and reader for the SM2 ciphertext and signature sequences.
void DerLength(Bytes *out, size_t len) {
    if (len < 0x80) {
        out->push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out->insert(out->end(), {0x81, static_cast<uint8_t>(len)});
    } else {
        out->insert(out->end(), {0x82, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    }
}
void DerTlv(Bytes *out, uint8_t tag, const Bytes &value) {
    out->push_back(tag);
    DerLength(out, value.size());
    out->insert(out->end(), value.begin(), value.end());
}
// Strips leading zero bytes but keeps at least one, then prefixes 0x00 when the top bit is set so
// the value stays positive. A 32-byte value starting 00 85 becomes 02 20 00 85 ..., with the zero
// kept as a sign byte.
Bytes DerInteger(const uint8_t *p, size_t n) {
    while (n > 1 && p[0] == 0) ++p, --n;  // minimal form
    Bytes v;
    if (p[0] & 0x80) v.push_back(0);
    v.insert(v.end(), p, p + n);
    Bytes out;
    DerTlv(&out, 0x02, v);
    return out;
}
// Concatenates items that are already encoded and wraps them under the SEQUENCE tag 0x30.
Bytes DerSequence(const std::vector<Bytes> &items) {
    Bytes body, out;
    for (const Bytes &i : items) body.insert(body.end(), i.begin(), i.end());
    DerTlv(&out, 0x30, body);
    return out;
}
// Reads the elements of one SEQUENCE (values only, tags checked by the caller).
std::vector<std::pair<uint8_t, Bytes>> DerRead(const Bytes &der) {
    auto readLen = [&](size_t *pos) {
        // A length byte with the top bit set gives the count of big-endian length bytes that
        // follow.
        size_t len = der.at((*pos)++);
        if (len & 0x80) {
            const size_t bytes = len & 0x7f;
            len = 0;
            for (size_t i = 0; i < bytes; ++i) len = len << 8 | der.at((*pos)++);
        }
        return len;
    };
    size_t pos = 0;
    EXPECT_EQ(der.at(pos++), 0x30);
    // The end of the sequence is its content length counted from just after the length bytes.
    const size_t end = readLen(&pos) + pos;
    // The sequence must fill the whole buffer, so trailing bytes fail the check.
    EXPECT_EQ(end, der.size());
    std::vector<std::pair<uint8_t, Bytes>> items;
    while (pos < end) {
        const uint8_t tag = der.at(pos++);
        const size_t len = readLen(&pos);
        items.emplace_back(tag, Bytes(der.begin() + pos, der.begin() + pos + len));
        pos += len;
    }
    return items;
}
// Drops leading zero bytes (such as a DER sign byte) until the value fits, then left-pads with
// zeros to width. A 33-byte 00 8F ... becomes 32 bytes, and a 31-byte value gains one leading
// zero.
Bytes RightAlign(const Bytes &v, size_t width) {
    Bytes b = v;
    while (b.size() > width && b[0] == 0) b.erase(b.begin());
    EXPECT_LE(b.size(), width);
    Bytes out(width - b.size(), 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Turns a raw r|s signature of 64 bytes into the DER SEQUENCE of two INTEGERs that libcrypto's EC
// and SM2 verification takes.
Bytes RawSigToDer(const Bytes &sig) { return DerSequence({DerInteger(sig.data(), 32), DerInteger(sig.data() + 32, 32)}); }
// The reverse of RawSigToDer: r and s are brought back to 32 bytes each, whatever sign byte or
// shortening the DER form had.
Bytes DerSigToRaw(const Bytes &der) {
    auto items = DerRead(der);
    EXPECT_EQ(items.size(), 2u);
    Bytes raw = RightAlign(items[0].second, 32), s = RightAlign(items[1].second, 32);
    raw.insert(raw.end(), s.begin(), s.end());
    return raw;
}

// The id under which the oracle verifies signatures made with a null id; the Sm2Signature tests
// show the two agree.
const std::string kDefaultId = "1234567812345678";

// SM2 verification the documented way: the id is set on a context handed to
// the digest context before its initialisation.
bool OracleSm2Verify(EVP_PKEY *key, const std::string &id, const Bytes &msg, const Bytes &derSig) {
    MdCtx md(EVP_MD_CTX_new());
    PCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key), 1);
    return EVP_DigestVerify(md.get(), derSig.data(), derSig.size(), msg.data(), msg.size()) == 1;
}

Bytes OracleSm2Sign(EVP_PKEY *key, const std::string &id, const Bytes &msg) {
    MdCtx md(EVP_MD_CTX_new());
    PCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key), 1);
    // 80 bytes cover the largest DER signature: two INTEGERs of up to 35 bytes (tag, length, sign
    // byte, 32 bytes) under a 2-byte header make 72.
    Bytes der(80);
    size_t len = der.size();
    EXPECT_EQ(EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()), 1);
    der.resize(len);
    return der;
}

Bytes Sm3(const Bytes &in) {
    Bytes out(32);
    size_t len = 32;
    EXPECT_EQ(CommUtil_sm3(in.data(), in.size(), out.data(), &len), COMMUTIL_OK);
    return out;
}

// e = SM3(Z | M), Z = SM3(ENTL | ID | a | b | xG | yG | xA | yA), computed by hand.
Bytes Sm2Digest(const Bytes &pub, const std::string &id, const Bytes &msg) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    EXPECT_EQ(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), nullptr), 1);
    // ENTL is the id's length in bits as two big-endian bytes; the 16-character default id gives
    // 128, written 00 80.
    Bytes z = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    z.insert(z.end(), id.begin(), id.end());
    // The curve's a and b and the generator's coordinates, each left-padded to 32 bytes.
    for (BIGNUM *v : {a.get(), b.get(), gx.get(), gy.get()}) {
        uint8_t buf[32];
        BN_bn2binpad(v, buf, 32);
        z.insert(z.end(), buf, buf + 32);
    }
    z.insert(z.end(), pub.begin(), pub.end());
    // The group is freed once its parameters have been copied into z.
    EC_GROUP_free(group);
    Bytes m = Sm3(z);
    m.insert(m.end(), msg.begin(), msg.end());
    return Sm3(m);
}

// ---------------------------------------------------------------------------
// SM2 encryption.
TEST(Sm2Encrypt, CiphertextIsC1C3C2AndDecryptsWithLibcrypto) {
    EcKey k = GenerateEc("SM2", nullptr);
    for (size_t len : {1, 5, 32, 200}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
        // The raw ciphertext is 64 bytes of C1 (X|Y), 32 of C3 and then C2 with the plaintext's
        // length, for 96 + len in all.
        Bytes ct(96 + len);
        size_t ctLen = ct.size();
        ASSERT_EQ(CommUtil_sm2_encrypt(k.pub.data(), 64, plain.data(), len, ct.data(), &ctLen), COMMUTIL_OK);
        ASSERT_EQ(ctLen, 96 + len);
        // C1 | C3 | C2 re-encoded by hand and decrypted by libcrypto.
        const Bytes der = DerSequence({DerInteger(ct.data(), 32), DerInteger(ct.data() + 32, 32),
                                       [&] { Bytes o; DerTlv(&o, 0x04, Bytes(ct.begin() + 64, ct.begin() + 96)); return o; }(),
                                       [&] { Bytes o; DerTlv(&o, 0x04, Bytes(ct.begin() + 96, ct.end())); return o; }()});
        // libcrypto's SM2 decryption takes the DER sequence of x, y, C3 and C2 built above, so its
        // recovering the plaintext confirms the raw C1 | C3 | C2 layout.
        PCtx dctx(EVP_PKEY_CTX_new(k.key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
        // len + 16 leaves slack for libcrypto; backLen then shrinks to what was written.
        Bytes back(len + 16);
        size_t backLen = back.size();
        ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), back.data(), &backLen, der.data(), der.size()), 1);
        back.resize(backLen);
        EXPECT_EQ(back, plain);

        // And our own decryption of it.
        Bytes mine(len);
        size_t mineLen = len;
        // Decryption of the same bytes by CommUtil_sm2_decrypt must match as well, closing the
        // round trip.
        ASSERT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, ct.data(), ctLen, mine.data(), &mineLen), COMMUTIL_OK);
        EXPECT_EQ(mine, plain);
    }
}

// libcrypto's own SM2 encryption, laid out raw as C1 | C3 | C2.
Bytes LibcryptoSm2Encrypt(EVP_PKEY *key, const Bytes &plain) {
    PCtx ectx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ectx.get()), 1);
    // 200 spare bytes cover the DER framing of two integers, the C3 octet string and the C2
    // header.
    Bytes der(plain.size() + 200);
    size_t derLen = der.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ectx.get(), der.data(), &derLen, plain.data(), plain.size()), 1);
    der.resize(derLen);
    auto items = DerRead(der);
    EXPECT_EQ(items.size(), 4u);
    // On an unexpected shape, an empty result makes the caller's size assertion fail instead of
    // indexing past the items.
    if (items.size() != 4) return {};
    // libcrypto's integers may be shorter than 32 bytes or carry a sign byte; RightAlign brings
    // both coordinates back to 32 bytes.
    Bytes raw = RightAlign(items[0].second, 32), y = RightAlign(items[1].second, 32);
    raw.insert(raw.end(), y.begin(), y.end());
    raw.insert(raw.end(), items[2].second.begin(), items[2].second.end());  // C3
    raw.insert(raw.end(), items[3].second.begin(), items[3].second.end());  // C2
    return raw;
}

TEST(Sm2Encrypt, DecryptsLibcryptoCiphertext) {
    EcKey k = GenerateEc("SM2", nullptr);
    // Key streams of one block, a part of one, and several.
    for (size_t len : {1, 16, 32, 33, 200}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
        const Bytes raw = LibcryptoSm2Encrypt(k.key.get(), plain);
        ASSERT_EQ(raw.size(), 96 + len);
        Bytes out(len);
        size_t outLen = len;
        ASSERT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, raw.data(), raw.size(), out.data(), &outLen), COMMUTIL_OK);
        EXPECT_EQ(outLen, len);
        EXPECT_EQ(out, plain);
    }

    const Bytes plain = FromText("the session key travels wrapped");
    const Bytes raw = LibcryptoSm2Encrypt(k.key.get(), plain);
    ASSERT_FALSE(raw.empty());
    // A null output asks for the plaintext size, which is the ciphertext length less 96.
    size_t need = 0;
    ASSERT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, raw.data(), raw.size(), nullptr, &need), COMMUTIL_OK);
    EXPECT_EQ(need, plain.size());
    Bytes out(need);
    // One byte short is refused, and outLen is raised to the needed size, so the next call can
    // reuse it as is.
    size_t outLen = need - 1;
    EXPECT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, raw.data(), raw.size(), out.data(), &outLen),
              COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, plain.size());
    ASSERT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, raw.data(), raw.size(), out.data(), &outLen), COMMUTIL_OK);
    EXPECT_EQ(out, plain);

    // C2 and C3 swapped (same lengths when the plaintext is 32 bytes) must not decrypt.
    const Bytes plain32(32, 0x42);
    Bytes ct(128);
    size_t ctLen = ct.size();
    ASSERT_EQ(CommUtil_sm2_encrypt(k.pub.data(), 64, plain32.data(), 32, ct.data(), &ctLen), COMMUTIL_OK);
    // With a 32-byte plaintext, C3 and C2 have the same length, so swapping them keeps every size
    // check passing and only the content check can catch it.
    std::swap_ranges(ct.begin() + 64, ct.begin() + 96, ct.begin() + 96);
    outLen = 32;
    // The swapped ciphertext must be refused, not decrypted to some other plaintext.
    EXPECT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, ct.data(), ctLen, out.data(), &outLen),
              COMMUTIL_CRYPTO_UPDATE_FAIL);
}

TEST(Sm2Encrypt, SizesAndArguments) {
    uint8_t pub[64], priv[32];
    size_t pubLen = 64, privLen = 32;
    ASSERT_EQ(CommUtil_sm2_genkey(pub, &pubLen, priv, &privLen), COMMUTIL_OK);
    uint8_t derived[64];
    size_t derivedLen = 64;
    // Deriving the public key from the generated private key must reproduce the generated public
    // key.
    ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, priv, 32, derived, &derivedLen), COMMUTIL_OK);
    EXPECT_EQ(ToHex(derived, 64), ToHex(pub, 64));

    const uint8_t msg[5] = {1, 2, 3, 4, 5};
    size_t need = 0;
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 64, msg, 5, nullptr, &need), COMMUTIL_OK);
    // 96 bytes of C1 and C3 plus the 5-byte message give 101.
    EXPECT_EQ(need, 101u);
    Bytes out(120, 0xee);
    size_t outLen = 100;
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 64, msg, 5, out.data(), &outLen), COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 101u);
    outLen = 120;  // the whole buffer is zeroed first
    ASSERT_EQ(CommUtil_sm2_encrypt(pub, 64, msg, 5, out.data(), &outLen), COMMUTIL_OK);
    EXPECT_EQ(outLen, 101u);
    // The 19 bytes past the ciphertext are zero, though the buffer was filled with 0xee.
    EXPECT_EQ(Bytes(out.begin() + 101, out.end()), Bytes(19, 0));

    uint8_t plain[8];
    size_t plainLen = sizeof plain;
    // 95 bytes is one short of the 96-byte minimum of C1 and C3.
    EXPECT_EQ(CommUtil_sm2_decrypt(priv, 32, out.data(), 95, plain, &plainLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_decrypt(priv, 31, out.data(), 101, plain, &plainLen), COMMUTIL_ARGUMENTBAD);
    // These lines refuse, in turn, a 63-byte public key, an empty message, a null message and a
    // null outLen.
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 63, msg, 5, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 64, msg, 0, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 64, nullptr, 5, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_encrypt(pub, 64, msg, 5, out.data(), nullptr), COMMUTIL_ARGUMENTBAD);
    // A public key that is no point of the curve.
    uint8_t bad[64];
    std::memset(bad, 0x11, sizeof bad);
    outLen = 120;
    // A point that is not on the curve is caught when the key is loaded, so the code is
    // CRYPTO_INIT_FAIL, not ARGUMENTBAD.
    EXPECT_EQ(CommUtil_sm2_encrypt(bad, 64, msg, 5, out.data(), &outLen), COMMUTIL_CRYPTO_INIT_FAIL);

    pubLen = 63;
    // A short public-key capacity is refused, and the needed 64 is written back.
    EXPECT_EQ(CommUtil_sm2_genkey(pub, &pubLen, priv, &privLen), COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(pubLen, 64u);
    privLen = 31;
    // pubLen is already 64 from the call above, so only the private-key capacity of 31 is short
    // here.
    EXPECT_EQ(CommUtil_sm2_genkey(pub, &pubLen, priv, &privLen), COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(privLen, 32u);
    EXPECT_EQ(CommUtil_sm2_genkey(nullptr, &pubLen, priv, &privLen), COMMUTIL_ARGUMENTBAD);
}

// The worked encryption example of the SM2 standard on the recommended
// curve (GM/T 0003.5): key pair, ephemeral k, message "encryption standard"
// and the ciphertext C1 | C3 | C2 as published.
const char kExampleD[] = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char kExamplePub[] =
    "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
    "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
const char kExampleK[] = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
// 115 bytes: 64 for C1, 32 for C3 and 19 for C2, the length of "encryption standard".
const char kExampleCipher[] =
    "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"   // C1 x
    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"   // C1 y
    "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"   // C3
    "21886CA989CA9C7D58087307CA93092D651EFA";                            // C2

// An SM2 EVP key of the default context from a raw pair.
PKey Sm2Key(const Bytes &priv, const Bytes &pub) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // libcrypto takes the public key as an uncompressed point, so the 0x04 prefix is put back in
    // front of X|Y.
    Bytes encoded = {0x04};
    encoded.insert(encoded.end(), pub.begin(), pub.end());
    Bn d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
    EXPECT_EQ(OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0), 1);
    EXPECT_EQ(OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()), 1);
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()), 1);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    // A null library context means the default one, matching the oracles above.
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    // EVP_PKEY_KEYPAIR asks for both halves, so both the public point and the scalar are loaded
    // from the params.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PKey(key);
}

TEST(Sm2Encrypt, StandardExample) {
    const Bytes d = FromHex(kExampleD), pub = FromHex(kExamplePub), k = FromHex(kExampleK);
    const Bytes cipher = FromHex(kExampleCipher);
    const Bytes message = FromText("encryption standard");

    // The published pair is a pair, and libcrypto's own SM2 decrypts the
    // published ciphertext: the example is taken down right.
    Bytes derived(64);
    size_t n = derived.size();
    ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, d.data(), 32, derived.data(), &n), COMMUTIL_OK);
    ASSERT_EQ(ToHex(derived), ToHex(pub));
    PKey key = Sm2Key(d, pub);
    ASSERT_TRUE(key);
    const Bytes der = DerSequence({DerInteger(cipher.data(), 32), DerInteger(cipher.data() + 32, 32),
                                   [&] { Bytes o; DerTlv(&o, 0x04, Bytes(cipher.begin() + 64, cipher.begin() + 96)); return o; }(),
                                   [&] { Bytes o; DerTlv(&o, 0x04, Bytes(cipher.begin() + 96, cipher.end())); return o; }()});
    PCtx dctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
    // 64 bytes is ample for the 19-byte message.
    Bytes back(64);
    size_t backLen = back.size();
    ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), back.data(), &backLen, der.data(), der.size()), 1);
    back.resize(backLen);
    ASSERT_EQ(back, message);

    // Encryption with the example's k gives the published bytes.
    Bytes out(cipher.size() + 4, 0xEE);
    size_t outLen = out.size();
    // With the ephemeral scalar fixed to the example's k, encryption is deterministic and must
    // reproduce the published bytes exactly.
    ASSERT_EQ(commutil_sm2::encryptWithScalarForTesting(k.data(), pub.data(), 64, message.data(), message.size(),
                                                        out.data(), &outLen),
              COMMUTIL_OK);
    // 96 + 19 = 115, the length of the published ciphertext.
    ASSERT_EQ(outLen, cipher.size());
    EXPECT_EQ(ToHex(out.data(), outLen), ToHex(cipher));
    EXPECT_EQ(Bytes(out.begin() + outLen, out.end()), Bytes(4, 0));  // the rest of the buffer zeroed

    // And the published ciphertext decrypts to the message.
    Bytes plain(message.size());
    size_t plainLen = plain.size();
    ASSERT_EQ(CommUtil_sm2_decrypt(d.data(), 32, cipher.data(), cipher.size(), plain.data(), &plainLen),
              COMMUTIL_OK);
    EXPECT_EQ(plain, message);
}

// The ephemeral scalar must lie in 1..n-1. Zero, the order itself and all ones (above the order)
// are refused, while one and n-1, the ends of the valid range, must encrypt and decrypt.
TEST(Sm2Encrypt, EphemeralScalarOutOfRangeIsRefused) {
    const Bytes pub = FromHex(kExamplePub), d = FromHex(kExampleD);
    Bytes order(32);
    size_t n = order.size();
    ASSERT_EQ(CommUtil_ec_get_order_ex(COMMUTIL_EC_SM2, order.data(), &n), COMMUTIL_OK);
    Bytes orderLessOne = order;
    // Since n is odd, its last byte is non-zero, so subtracting 1 there never needs a borrow.
    orderLessOne[31] = static_cast<uint8_t>(orderLessOne[31] - 1);  // n is odd
    const uint8_t msg[16] = {1, 2, 3};
    const struct {
        const char *name;
        Bytes k;
        uint32_t rc;
    } cases[] = {{"zero", Bytes(32, 0), COMMUTIL_ARGUMENTBAD},
                 {"the order", order, COMMUTIL_ARGUMENTBAD},
                 {"all ones", Bytes(32, 0xFF), COMMUTIL_ARGUMENTBAD},
                 {"the order less one", orderLessOne, COMMUTIL_OK},
                 {"one", FromHex("0000000000000000000000000000000000000000000000000000000000000001"), COMMUTIL_OK}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 96 bytes of C1 and C3 plus the 16-byte message.
        Bytes out(96 + sizeof msg);
        size_t outLen = out.size();
        ASSERT_EQ(commutil_sm2::encryptWithScalarForTesting(c.k.data(), pub.data(), 64, msg, sizeof msg, out.data(),
                                                            &outLen),
                  c.rc);
        // Refused cases stop here; accepted ones must decrypt under the matching private key.
        if (c.rc != COMMUTIL_OK) continue;
        Bytes back(sizeof msg);
        size_t backLen = back.size();
        ASSERT_EQ(CommUtil_sm2_decrypt(d.data(), 32, out.data(), outLen, back.data(), &backLen), COMMUTIL_OK);
        EXPECT_EQ(back, Bytes(msg, msg + sizeof msg));
    }
}

TEST(Sm2Encrypt, EachEncryptionDrawsAFreshScalar) {
    EcKey k = GenerateEc("SM2", nullptr);
    const Bytes plain(16, 0x5C);
    Bytes first(112), second(112);
    size_t n1 = first.size(), n2 = second.size();
    ASSERT_EQ(CommUtil_sm2_encrypt(k.pub.data(), 64, plain.data(), 16, first.data(), &n1), COMMUTIL_OK);
    ASSERT_EQ(CommUtil_sm2_encrypt(k.pub.data(), 64, plain.data(), 16, second.data(), &n2), COMMUTIL_OK);
    // Two encryptions of the same plaintext under one key must differ in C1, so each call draws a
    // new scalar.
    EXPECT_NE(ToHex(first.data(), 64), ToHex(second.data(), 64));     // C1
    // C2 differs too, since the key stream depends on the scalar.
    EXPECT_NE(ToHex(first.data() + 96, 16), ToHex(second.data() + 96, 16));  // C2
    for (const Bytes *c : {&first, &second}) {
        Bytes back(16);
        size_t backLen = back.size();
        ASSERT_EQ(CommUtil_sm2_decrypt(k.priv.data(), 32, c->data(), c->size(), back.data(), &backLen), COMMUTIL_OK);
        EXPECT_EQ(back, plain);
    }
}

// A ciphertext of `plain` built by hand for the point C1 (any point of the
// curve: the recipient needs only [d]C1).
Bytes HandMadeCiphertext(const Bytes &d, const Bytes &c1, const Bytes &plain) {
    uint8_t z[64], c3[32];
    EXPECT_TRUE(sm2oracle::sharedPoint(d.data(), c1.data(), z));
    Bytes t(plain.size());
    EXPECT_TRUE(sm2oracle::keyStream(z, t.data(), t.size()));
    EXPECT_TRUE(sm2oracle::hashC3(z, plain.data(), plain.size(), c3));
    Bytes out = c1;
    out.insert(out.end(), c3, c3 + 32);
    // C2 is the plaintext XOR the key stream, byte for byte.
    for (size_t i = 0; i < plain.size(); ++i) out.push_back(static_cast<uint8_t>(plain[i] ^ t[i]));
    return out;
}

// A point of the SM2 curve whose x is small enough that x + p still fits in
// 32 bytes: X|Y.
Bytes SmallXPoint(Bytes *prime) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    Bn p(BN_new()), x(BN_new()), y(BN_new());
    EC_POINT *pt = EC_POINT_new(group);
    EXPECT_EQ(EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, nullptr), 1);
    Bytes out;
    for (unsigned v = 1; v < 100 && out.empty(); ++v) {
        BN_set_word(x.get(), v);
        // This call fails when x has no point on the curve; the loop then tries the next value.
        if (EC_POINT_set_compressed_coordinates(group, pt, x.get(), 0, nullptr) != 1) continue;
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group, pt, nullptr, y.get(), nullptr), 1);
        out.resize(64);
        BN_bn2binpad(x.get(), out.data(), 32);
        BN_bn2binpad(y.get(), out.data() + 32, 32);
    }
    prime->resize(32);
    BN_bn2binpad(p.get(), prime->data(), 32);
    EC_POINT_free(pt);
    EC_GROUP_free(group);
    return out;
}

// x + p, both 32 bytes big-endian (no carry out: x is small).
Bytes AddPrime(const Bytes &x, const Bytes &p) {
    Bytes sum(32);
    unsigned carry = 0;
    // The loop runs i from 31 down to 0, the least significant byte first, carrying into the byte
    // before.
    for (size_t i = 32; i-- > 0;) {
        const unsigned v = x[i] + p[i] + carry;
        sum[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    EXPECT_EQ(carry, 0u);
    return sum;
}

TEST(Sm2Decrypt, RefusesWhatTheStandardRefuses) {
    const Bytes d = FromHex(kExampleD);
    const Bytes plain = FromText("a 20-byte session id");
    Bytes prime;
    // p is needed to write the same x as x + p.
    const Bytes smallX = SmallXPoint(&prime);
    ASSERT_EQ(smallX.size(), 64u);
    const Bytes good = HandMadeCiphertext(d, smallX, plain);
    {
        // The hand-made ciphertext is sound: it decrypts.
        Bytes out(plain.size());
        size_t outLen = out.size();
        ASSERT_EQ(CommUtil_sm2_decrypt(d.data(), 32, good.data(), good.size(), out.data(), &outLen), COMMUTIL_OK);
        ASSERT_EQ(out, plain);
    }
    // Each case copies the sound ciphertext and applies one edit, so only that edit can cause the
    // refusal.
    auto edited = [&](auto edit) {
        Bytes c = good;
        edit(c);
        return c;
    };
    // A ciphertext with no C2, whose C3 is right for the empty message.
    Bytes empty = HandMadeCiphertext(d, smallX, Bytes());
    // 96 bytes: C1 and C3 with no C2 at all.
    ASSERT_EQ(empty.size(), 96u);
    const struct {
        const char *name;
        Bytes cipher;
    } cases[] = {
        {"C1 no point of the curve", edited([](Bytes &c) { c[63] ^= 1; })},
        {"C1 the point at infinity", edited([](Bytes &c) { std::fill(c.begin(), c.begin() + 64, 0); })},
        {"C1 x given as x + p", edited([&](Bytes &c) {
             // x + p is congruent to x mod p, so this encodes the same point; only the
             // out-of-range coordinate must cause the refusal.
             const Bytes x = AddPrime(Bytes(c.begin(), c.begin() + 32), prime);
             std::copy(x.begin(), x.end(), c.begin());
         })},
        {"C3 changed", edited([](Bytes &c) { c[64] ^= 0x80; })},
        {"C2 changed", edited([](Bytes &c) { c.back() ^= 1; })},
        {"C2 cut short", edited([](Bytes &c) { c.pop_back(); })},
        {"no C2", empty},
    };
    // Each flawed ciphertext must be refused with CRYPTO_UPDATE_FAIL.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(plain.size(), 0xEE);
        size_t outLen = out.size();
        EXPECT_EQ(CommUtil_sm2_decrypt(d.data(), 32, c.cipher.data(), c.cipher.size(), out.data(), &outLen),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);
        // The buffer must still hold its 0xee fill, so nothing is written before the checks pass.
        EXPECT_EQ(out, Bytes(plain.size(), 0xEE)) << "the caller's buffer was written";
    }
    // A private key of zero or not below the order is no key.
    Bytes order(32);
    size_t n = order.size();
    ASSERT_EQ(CommUtil_ec_get_order_ex(COMMUTIL_EC_SM2, order.data(), &n), COMMUTIL_OK);
    // Zero and the order n are refused when the key is loaded, hence CRYPTO_INIT_FAIL, even with a
    // sound ciphertext.
    for (const Bytes &bad : {Bytes(32, 0), order}) {
        Bytes out(plain.size());
        size_t outLen = out.size();
        EXPECT_EQ(CommUtil_sm2_decrypt(bad.data(), 32, good.data(), good.size(), out.data(), &outLen),
                  COMMUTIL_CRYPTO_INIT_FAIL);
    }
}

// ---------------------------------------------------------------------------
// SM2 signatures.
TEST(Sm2Signature, VerifiesWithLibcryptoUnderAnExplicitId) {
    EcKey k = GenerateEc("SM2", nullptr);
    const Bytes msg = FromText("message to be signed");
    struct Case {
        const char *id;  // nullptr: the default
        std::string oracleId;
    };
    // Three ways to name the id: null (the default), the default spelled out, and another id that
    // the oracle gets verbatim.
    const Case cases[] = {{nullptr, kDefaultId}, {"1234567812345678", kDefaultId}, {"ALICE123@YAHOO.COM", "ALICE123@YAHOO.COM"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oracleId);
        // A null id is passed with length 0.
        const size_t idLen = c.id ? std::strlen(c.id) : 0;
        Bytes sig(64);
        size_t sigLen = 64;
        ASSERT_EQ(CommUtil_sm2_signature(k.priv.data(), 32, reinterpret_cast<const uint8_t *>(c.id), idLen,
                                         msg.data(), msg.size(), sig.data(), &sigLen),
                  COMMUTIL_OK);
        ASSERT_EQ(sigLen, 64u);
        // The oracle takes DER, so the raw r|s is converted first.
        EXPECT_TRUE(OracleSm2Verify(k.key.get(), c.oracleId, msg, RawSigToDer(sig)));
        // Appending one character to the id changes Z, so the same signature must no longer
        // verify.
        EXPECT_FALSE(OracleSm2Verify(k.key.get(), c.oracleId + "x", msg, RawSigToDer(sig)));
        // r and s swapped must fail.
        Bytes swapped(sig.begin() + 32, sig.end());
        swapped.insert(swapped.end(), sig.begin(), sig.begin() + 32);
        // Swapping r and s must break the signature.
        EXPECT_FALSE(OracleSm2Verify(k.key.get(), c.oracleId, msg, RawSigToDer(swapped)));
        // The signature is over SM3(Z | M), Z computed here by hand.
        const Bytes e = Sm2Digest(k.pub, c.oracleId, msg);
        // Verifying the bare digest against e computed by hand ties the signature to SM3(Z | M)
        // for exactly this id and public key.
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, e.data(), 32, sig.data(), 64), COMMUTIL_OK);
        // And our verification agrees, under either spelling of the default id.
        EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, reinterpret_cast<const uint8_t *>(c.oracleId.data()),
                                                c.oracleId.size(), msg.data(), msg.size(), sig.data(), 64),
                  COMMUTIL_OK);
        // A null id must match only the default id.
        if (c.oracleId == kDefaultId) {
            EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, nullptr, 0, msg.data(), msg.size(), sig.data(), 64),
                      COMMUTIL_OK);
        }
    }
}

TEST(Sm2Signature, AcceptsLibcryptoSignaturesAndRejectsOthers) {
    EcKey k = GenerateEc("SM2", nullptr);
    const Bytes msg = FromText("abc");
    // libcrypto signs under the default id; the raw r|s then goes to CommUtil_sm2_verify_signature
    // with a null id.
    const Bytes sig = DerSigToRaw(OracleSm2Sign(k.key.get(), kDefaultId, msg));
    EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, nullptr, 0, msg.data(), 3, sig.data(), 64), COMMUTIL_OK);
    const std::string other = "another id";
    // The wrong id changes Z, so verification fails at its final step with CRYPTO_FINAL_FAIL.
    EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, reinterpret_cast<const uint8_t *>(other.data()),
                                            other.size(), msg.data(), 3, sig.data(), 64),
              COMMUTIL_CRYPTO_FINAL_FAIL);
    Bytes tampered = sig;
    // Byte 40 lies inside s (bytes 32..63).
    tampered[40] ^= 1;
    EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, nullptr, 0, msg.data(), 3, tampered.data(), 64),
              COMMUTIL_CRYPTO_FINAL_FAIL);
    // The signature must be 64 bytes, in both forms.
    const Bytes e = Sm2Digest(k.pub, kDefaultId, msg);
    // Lengths on both sides of 64, including 0, are refused by the full and the core verification
    // alike.
    for (size_t len : {0, 32, 63, 65}) {
        EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, nullptr, 0, msg.data(), 3, sig.data(), len),
                  COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, e.data(), 32, sig.data(), len),
                  COMMUTIL_ARGUMENTBAD);
    }
    EXPECT_EQ(CommUtil_sm2_verify_signature(k.pub.data(), 64, nullptr, 0, msg.data(), 3, nullptr, 64),
              COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, e.data(), 32, nullptr, 64), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, e.data(), 32, sig.data(), 64), COMMUTIL_OK);
    // For the same tampered s, the core verification reports CRYPTO_UPDATE_FAIL, while the full
    // one reports CRYPTO_FINAL_FAIL.
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, e.data(), 32, tampered.data(), 64),
              COMMUTIL_CRYPTO_UPDATE_FAIL);
}

TEST(Sm2Signature, CoreSignsTheDigestDirectly) {
    EcKey k = GenerateEc("SM2", nullptr);
    const Bytes digest = Sm3(FromText("a digest"));
    size_t sigLen = 0;
    // A null output asks for the signature size, which is 64.
    EXPECT_EQ(CommUtil_sm2_signature_core(k.priv.data(), 32, digest.data(), 32, nullptr, &sigLen), COMMUTIL_OK);
    EXPECT_EQ(sigLen, 64u);
    Bytes sig(70, 0xee);
    // A capacity of 63 is refused, and 64 is written back.
    sigLen = 63;
    EXPECT_EQ(CommUtil_sm2_signature_core(k.priv.data(), 32, digest.data(), 32, sig.data(), &sigLen),
              COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(sigLen, 64u);
    // A capacity of 70 is accepted, but only 64 bytes are reported.
    sigLen = 70;
    ASSERT_EQ(CommUtil_sm2_signature_core(k.priv.data(), 32, digest.data(), 32, sig.data(), &sigLen), COMMUTIL_OK);
    EXPECT_EQ(sigLen, 64u);
    sig.resize(64);
    // libcrypto verifies it over the raw digest.
    PCtx vctx(EVP_PKEY_CTX_new(k.key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    const Bytes der = RawSigToDer(sig);
    // libcrypto's EVP_PKEY_verify works on the 32 bytes as given, with no Z, which shows the core
    // function signs the digest directly.
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), der.data(), der.size(), digest.data(), 32), 1);
    // A 31-byte digest is refused.
    EXPECT_EQ(CommUtil_sm2_signature_core(k.priv.data(), 32, digest.data(), 31, sig.data(), &sigLen),
              COMMUTIL_ARGUMENTBAD);
}

// ---------------------------------------------------------------------------
// Elliptic-curve helpers.
struct Curve {
    uint32_t selector;
    const char *type;
    const char *group;
    // The group order as lowercase hex, the form ToHex gives.
    const char *order;
};

const Curve kCurves[] = {
    {COMMUTIL_EC_SECP256K1, "EC", "secp256k1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
    {COMMUTIL_EC_PRIME256V1, "EC", "prime256v1", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    {COMMUTIL_EC_SM2, "SM2", nullptr, "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123"},
};

// Derives the X|Y public key for a 32-byte scalar on the chosen curve.
Bytes Public(uint32_t sel, const Bytes &priv) {
    Bytes out(64);
    size_t len = 64;
    EXPECT_EQ(CommUtil_ec_private2public_ex(sel, priv.data(), 32, out.data(), &len), COMMUTIL_OK);
    return out;
}

TEST(EcHelpers, PublicKeyOrderAndPointArithmetic) {
    for (const Curve &c : kCurves) {
        SCOPED_TRACE(c.order);
        EcKey a = GenerateEc(c.type, c.group), b = GenerateEc(c.type, c.group);
        EXPECT_EQ(ToHex(Public(c.selector, a.priv)), ToHex(a.pub));

        uint8_t order[32];
        size_t len = 0;
        EXPECT_EQ(CommUtil_ec_get_order_ex(c.selector, nullptr, &len), COMMUTIL_OK);
        EXPECT_EQ(len, 32u);
        ASSERT_EQ(CommUtil_ec_get_order_ex(c.selector, order, &len), COMMUTIL_OK);
        EXPECT_EQ(ToHex(order, 32), c.order);

        // aG + bG = (a + b mod n) G.
        Bn an(BN_bin2bn(a.priv.data(), 32, nullptr)), bn(BN_bin2bn(b.priv.data(), 32, nullptr)),
            n(BN_bin2bn(order, 32, nullptr)), sum(BN_new());
        // BN_mod_add reduces a + b modulo n; that scalar's public point must equal the sum of the
        // two public points.
        BN_CTX *bctx = BN_CTX_new();
        ASSERT_EQ(BN_mod_add(sum.get(), an.get(), bn.get(), n.get(), bctx), 1);
        BN_CTX_free(bctx);
        Bytes sumPriv(32);
        BN_bn2binpad(sum.get(), sumPriv.data(), 32);
        Bytes added(64);
        len = 64;
        ASSERT_EQ(CommUtil_ec_point_add_ex(c.selector, a.pub.data(), 64, b.pub.data(), 64, added.data(), &len),
                  COMMUTIL_OK);
        EXPECT_EQ(ToHex(added), ToHex(Public(c.selector, sumPriv)));

        // A + (-A) is the point at infinity, written as zeros.
        EC_GROUP *g = EC_GROUP_new_by_curve_name(c.group ? OBJ_sn2nid(c.group) : NID_sm2);
        Bn p(BN_new()), y(BN_bin2bn(a.pub.data() + 32, 32, nullptr));
        EC_GROUP_get_curve(g, p.get(), nullptr, nullptr, nullptr);
        EC_GROUP_free(g);
        // The negation of (x, y) is (x, p - y).
        BN_sub(y.get(), p.get(), y.get());
        Bytes neg(a.pub.begin(), a.pub.begin() + 32);
        neg.resize(64);
        BN_bn2binpad(y.get(), neg.data() + 32, 32);
        ASSERT_EQ(CommUtil_ec_point_add_ex(c.selector, a.pub.data(), 64, neg.data(), 64, added.data(), &len),
                  COMMUTIL_OK);
        // The point at infinity is returned as 64 zero bytes.
        EXPECT_EQ(added, Bytes(64, 0));
        // is_infinity returns 1 or 0 for points on the curve.
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(c.selector, added.data(), 64), 1u);
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(c.selector, a.pub.data(), 64), 0u);
        Bytes offCurve = a.pub;
        offCurve[63] ^= 1;
        // An off-curve point gives an error code instead of 0 or 1, so a non-zero result does not
        // by itself mean infinity.
        EXPECT_EQ(CommUtil_ec_point_is_infinity_ex(c.selector, offCurve.data(), 64), COMMUTIL_CRYPTO_UPDATE_FAIL);
        EXPECT_EQ(CommUtil_ec_point_add_ex(c.selector, a.pub.data(), 64, offCurve.data(), 64, added.data(), &len),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);

        // Compression: prefix from the parity of Y, then back.
        uint8_t compressed[33];
        // A capacity of 32 is refused, and 33 is written back (a prefix byte plus X).
        len = 32;
        EXPECT_EQ(CommUtil_ec_point2compress_ex(c.selector, a.pub.data(), 64, compressed, &len),
                  COMMUTIL_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 33u);
        ASSERT_EQ(CommUtil_ec_point2compress_ex(c.selector, a.pub.data(), 64, compressed, &len), COMMUTIL_OK);
        // The prefix is 0x02 for an even Y and 0x03 for an odd Y; a last Y byte of 0x37 gives
        // 0x03.
        EXPECT_EQ(compressed[0], 0x02 + (a.pub[63] & 1));
        EXPECT_EQ(ToHex(compressed + 1, 32), ToHex(a.pub.data(), 32));
        Bytes back(64);
        len = 64;
        ASSERT_EQ(CommUtil_ec_compress2point_ex(c.selector, compressed, 33, back.data(), &len), COMMUTIL_OK);
        EXPECT_EQ(back, a.pub);
        // 0x04 marks an uncompressed point, so a 33-byte input carrying it is refused.
        compressed[0] = 0x04;
        EXPECT_EQ(CommUtil_ec_compress2point_ex(c.selector, compressed, 33, back.data(), &len),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);

        // Scalars of zero or the order itself are no keys.
        Bytes out(64);
        len = 64;
        // A scalar of zero or of the order is refused when the key is set up.
        EXPECT_EQ(CommUtil_ec_private2public_ex(c.selector, Bytes(32, 0).data(), 32, out.data(), &len),
                  COMMUTIL_CRYPTO_INIT_FAIL);
        EXPECT_EQ(CommUtil_ec_private2public_ex(c.selector, order, 32, out.data(), &len), COMMUTIL_CRYPTO_INIT_FAIL);
    }
}

// Each row gives the expected code of four functions for one selector; selector 7 is refused by
// all four.
TEST(EcHelpers, SelectorRules) {
    const Bytes pt(64, 0), digest(32, 1), sig(64, 1);
    uint8_t out[64];
    size_t len = 64;
    struct Case {
        uint32_t selector;
        uint32_t add, verify, recover, order;
    };
    const Case cases[] = {
        {COMMUTIL_EC_ED25519, COMMUTIL_NOT_SUPPORTED, COMMUTIL_ARGUMENTBAD /* 64-byte key */, COMMUTIL_UNKOWN,
         COMMUTIL_NOT_SUPPORTED},
        {COMMUTIL_EC_SM2, COMMUTIL_OK, COMMUTIL_ARGUMENTBAD, COMMUTIL_ARGUMENTBAD, COMMUTIL_OK},
        {7, COMMUTIL_ARGUMENTBAD, COMMUTIL_ARGUMENTBAD, COMMUTIL_ARGUMENTBAD, COMMUTIL_ARGUMENTBAD},
        {0x203, COMMUTIL_OK, COMMUTIL_ARGUMENTBAD, COMMUTIL_ARGUMENTBAD, COMMUTIL_OK},  // only the low byte counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selector);
        // Both points are the 64 zero bytes that stand for infinity, so addition succeeds wherever
        // the curve is supported.
        EXPECT_EQ(CommUtil_ec_point_add_ex(c.selector, pt.data(), 64, pt.data(), 64, out, &len), c.add);
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(c.selector, pt.data(), 64, digest.data(), 32, sig.data(), 64),
                  c.verify);
        EXPECT_EQ(CommUtil_ec_recover_public_ex(c.selector, 0, digest.data(), 32, sig.data(), 64, out, &len),
                  c.recover);
        // len is reset because the addition may have changed it.
        len = 64;
        EXPECT_EQ(CommUtil_ec_get_order_ex(c.selector, out, &len), c.order);
    }
}

TEST(EcHelpers, IsCanonical) {
    struct Case {
        uint8_t r0, r1, s0, s1;
        uint32_t expected;
    };
    // The cases follow one rule for each half: the first byte must be below 0x80, and a first byte
    // of 0x00 needs a second byte of at least 0x80. For example, 00 7f fails and 00 80 passes.
    const Case cases[] = {
        {0x00, 0x7f, 0x01, 0x00, 0}, {0x00, 0x80, 0x00, 0x80, 1}, {0x80, 0x00, 0x01, 0x00, 0},
        {0x01, 0x00, 0x80, 0x00, 0}, {0x7f, 0x00, 0x7f, 0x00, 1}, {0x01, 0x00, 0x00, 0x7f, 0},
        {0x01, 0x00, 0x00, 0xff, 1},
    };
    for (const Case &c : cases) {
        Bytes sig(64, 0x55);
        // Only the first two bytes of r and s are set; the rest stay 0x55.
        sig[0] = c.r0, sig[1] = c.r1, sig[32] = c.s0, sig[33] = c.s1;
        EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 64), c.expected) << ToHex(sig);
    }
    // A length of 63 is refused.
    EXPECT_EQ(CommUtil_Inner_ec_is_canonical(Bytes(64).data(), 63), COMMUTIL_ARGUMENTBAD);
}

TEST(EcSignature, LowSCanonicalVerifiesAndRecovers) {
    for (const Curve &c : kCurves) {
        // SM2 is skipped here; its signatures are checked in the SM2 tests.
        if (c.selector == COMMUTIL_EC_SM2) continue;
        SCOPED_TRACE(c.group);
        EcKey k = GenerateEc(c.type, c.group);
        // half is n >> 1, the largest s a low-S signature may have.
        Bn half(BN_bin2bn(FromHex(c.order).data(), 32, nullptr));
        BN_rshift1(half.get(), half.get());
        for (int i = 0; i < 12; ++i) {
            // Any 32 fixed bytes serve as the digest; SM3 of a counter just makes 12 distinct
            // ones.
            const Bytes digest = Sm3(Bytes(1, static_cast<uint8_t>(i)));
            Bytes sig(64);
            size_t sigLen = 64;
            // Odd rounds pass the public key and even rounds pass none, so both paths must produce
            // valid low-S signatures.
            ASSERT_EQ(CommUtil_ec_signature_ex(c.selector, k.priv.data(), 32, i % 2 ? k.pub.data() : nullptr,
                                               i % 2 ? 64 : 0, digest.data(), 32, sig.data(), &sigLen),
                      COMMUTIL_OK);
            Bn s(BN_bin2bn(sig.data() + 32, 32, nullptr));
            // s must not exceed n / 2.
            EXPECT_LE(BN_cmp(s.get(), half.get()), 0);
            EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 64), 1u);
            // libcrypto accepts it.
            PCtx vctx(EVP_PKEY_CTX_new(k.key.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
            const Bytes der = RawSigToDer(sig);
            EXPECT_EQ(EVP_PKEY_verify(vctx.get(), der.data(), der.size(), digest.data(), 32), 1);
            EXPECT_EQ(CommUtil_ec_verify_signature_ex(c.selector, k.pub.data(), 64, digest.data(), 32, sig.data(), 64),
                      COMMUTIL_OK);
            // Recovery with id 0 or 1 finds the signer.
            int matches = 0;
            // Of the two recovery ids, exactly one must give back the signer's public key; a
            // failed recovery counts as no match.
            for (uint8_t recid = 0; recid < 2; ++recid) {
                Bytes rec(64);
                size_t recLen = 64;
                if (CommUtil_ec_recover_public_ex(c.selector, recid, digest.data(), 32, sig.data(), 64, rec.data(),
                                                  &recLen) == COMMUTIL_OK)
                    matches += rec == k.pub;
            }
            EXPECT_EQ(matches, 1);
        }
        // A signature by another key does not verify; a wrong public key fails the signing.
        EcKey other = GenerateEc(c.type, c.group);
        const Bytes digest(32, 0x5a);
        Bytes sig(64);
        size_t sigLen = 64;
        // A signature made by another key must not verify under k's public key.
        ASSERT_EQ(CommUtil_ec_signature_ex(c.selector, other.priv.data(), 32, nullptr, 0, digest.data(), 32, sig.data(),
                                           &sigLen),
                  COMMUTIL_OK);
        EXPECT_EQ(CommUtil_ec_verify_signature_ex(c.selector, k.pub.data(), 64, digest.data(), 32, sig.data(), 64),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);
        // A public key that does not belong to the private key makes signing fail.
        EXPECT_EQ(CommUtil_ec_signature_ex(c.selector, k.priv.data(), 32, other.pub.data(), 64, digest.data(), 32,
                                           sig.data(), &sigLen),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);
        // A capacity of 10 is refused, and 64 is written back.
        sigLen = 10;
        EXPECT_EQ(CommUtil_ec_signature_ex(c.selector, k.priv.data(), 32, nullptr, 0, digest.data(), 32, sig.data(),
                                           &sigLen),
                  COMMUTIL_BUFFER_TOO_SMALL);
        EXPECT_EQ(sigLen, 64u);
        // A non-null public key with length 0 is refused, although null with 0 was accepted above.
        EXPECT_EQ(CommUtil_ec_signature_ex(c.selector, k.priv.data(), 32, k.pub.data(), 0, digest.data(), 32,
                                           sig.data(), &sigLen),
                  COMMUTIL_ARGUMENTBAD);
    }
}

// Under the SM2 selector, the signature is plain SM2 over the digest as given, with no Z, so the
// core verification accepts it; it also passes the canonical check.
TEST(EcSignature, Sm2SelectorSignsPlainSm2) {
    EcKey k = GenerateEc("SM2", nullptr);
    const Bytes digest = Sm3(FromText("device challenge"));
    Bytes sig(64);
    size_t sigLen = 64;
    ASSERT_EQ(CommUtil_ec_signature_ex(COMMUTIL_EC_SM2, k.priv.data(), 32, k.pub.data(), 64, digest.data(), 32,
                                       sig.data(), &sigLen),
              COMMUTIL_OK);
    EXPECT_EQ(CommUtil_Inner_ec_is_canonical(sig.data(), 64), 1u);
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(k.pub.data(), 64, digest.data(), 32, sig.data(), 64), COMMUTIL_OK);
}

// ---------------------------------------------------------------------------
// Ed25519.
TEST(Ed25519, Rfc8032VectorAndLibcrypto) {
    const Bytes priv = FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const Bytes pub = FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes msg = FromHex("72");
    Bytes out(64, 0xee);
    size_t len = 0;
    // The size query reports 64.
    EXPECT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_ED25519, priv.data(), 32, nullptr, &len), COMMUTIL_OK);
    EXPECT_EQ(len, 64u);
    len = 63;
    EXPECT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_ED25519, priv.data(), 32, out.data(), &len),
              COMMUTIL_BUFFER_TOO_SMALL);
    len = 64;
    ASSERT_EQ(CommUtil_ec_private2public_ex(COMMUTIL_EC_ED25519, priv.data(), 32, out.data(), &len), COMMUTIL_OK);
    // A call with capacity 64 writes and reports 32 bytes, the size of an Ed25519 public key.
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(ToHex(out.data(), 32), ToHex(pub));

    Bytes sig(64);
    size_t sigLen = 64;
    // Signs the one-byte message directly, with no public key passed; the result must equal the
    // fixed 64-byte answer.
    ASSERT_EQ(CommUtil_Inner_ed_signature(NID_ED25519, priv.data(), 32, nullptr, 0, msg.data(), 1, sig.data(), &sigLen),
              COMMUTIL_OK);
    EXPECT_EQ(ToHex(sig), "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
                          "8c387b2eaeb4302aeeb00d291612bb0c00");

    // Over a 32-byte digest through the selector, checked by libcrypto.
    const Bytes digest = Sm3(FromText("x"));
    // Through the selector, the 32-byte digest is signed as the message, here with a 32-byte
    // public key.
    ASSERT_EQ(CommUtil_ec_signature_ex(COMMUTIL_EC_ED25519, priv.data(), 32, pub.data(), 32, digest.data(), 32,
                                       sig.data(), &sigLen),
              COMMUTIL_OK);
    // libcrypto verifies with a null digest, since Ed25519 hashes the message itself.
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
    MdCtx md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), sig.data(), 64, digest.data(), 32), 1);
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(COMMUTIL_EC_ED25519, pub.data(), 32, digest.data(), 32, sig.data(), 64),
              COMMUTIL_OK);
    // Flipping one bit of the signature must make verification fail.
    sig[5] ^= 4;
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(COMMUTIL_EC_ED25519, pub.data(), 32, digest.data(), 32, sig.data(), 64),
              COMMUTIL_CRYPTO_UPDATE_FAIL);
    // The selector form refuses a digest that is not 32 bytes.
    EXPECT_EQ(CommUtil_ec_verify_signature_ex(COMMUTIL_EC_ED25519, pub.data(), 32, digest.data(), 31, sig.data(), 64),
              COMMUTIL_ARGUMENTBAD);
    // A public key pointer with length 0 is refused.
    EXPECT_EQ(CommUtil_ec_signature_ex(COMMUTIL_EC_ED25519, priv.data(), 32, pub.data(), 0, digest.data(), 32,
                                       sig.data(), &sigLen),
              COMMUTIL_ARGUMENTBAD);
}

// ---------------------------------------------------------------------------
// RSA.
struct RsaKey {
    PKey key;
    // The modulus and private exponent, big-endian, each padded to the modulus length in bytes.
    Bytes n, d;
};

RsaKey GenerateRsa(size_t bits) {
    RsaKey k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    EXPECT_TRUE(k.key);
    // bits / 8 gives 128 or 256 bytes.
    k.n = BnParam(k.key.get(), OSSL_PKEY_PARAM_RSA_N, bits / 8);
    k.d = BnParam(k.key.get(), OSSL_PKEY_PARAM_RSA_D, bits / 8);
    return k;
}

// Runs one libcrypto RSA encryption or decryption with the given padding. The 512-byte output
// holds a result up to a 4096-bit modulus and is trimmed to the written length.
Bytes EvpRsa(EVP_PKEY *key, bool encrypt, int padding, const Bytes &in) {
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
    Bytes out(512);
    size_t len = out.size();
    EXPECT_EQ(encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()),
              1);
    out.resize(len);
    return out;
}

class RsaTest : public ::testing::Test {
protected:
    // The keys are generated once for the whole suite and shared through static pointers.
    static void SetUpTestSuite() {
        k1024 = new RsaKey(GenerateRsa(1024));
        k2048 = new RsaKey(GenerateRsa(2048));
    }
    static void TearDownTestSuite() {
        delete k1024;
        delete k2048;
    }
    static RsaKey *k1024;
    static RsaKey *k2048;
};
// The pointers are null until SetUpTestSuite runs.
RsaKey *RsaTest::k1024 = nullptr;
RsaKey *RsaTest::k2048 = nullptr;

TEST_F(RsaTest, RawBlocksMatchEvp) {
    for (RsaKey *k : {k1024, k2048}) {
        const size_t kLen = k->n.size();
        Bytes in(2 * kLen);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 3 + 1);
        // Zeroing the first byte of each block keeps it numerically below the modulus, whose top
        // byte is non-zero, as raw RSA needs.
        in[0] = in[kLen] = 0;  // each block below the modulus
        Bytes out(in.size());
        size_t outLen = out.size();
        // The input is taken in blocks of the modulus length, so two blocks give an output of the
        // same total size.
        ASSERT_EQ(CommUtil_rsa_public_encrypt(k->n.data(), kLen, in.data(), in.size(), out.data(), &outLen), COMMUTIL_OK);
        ASSERT_EQ(outLen, in.size());
        for (size_t b = 0; b < 2; ++b) {
            const Bytes block(in.begin() + b * kLen, in.begin() + (b + 1) * kLen);
            // Each block must match libcrypto's unpadded encryption of that block alone.
            EXPECT_EQ(ToHex(out.data() + b * kLen, kLen), ToHex(EvpRsa(k->key.get(), true, RSA_NO_PADDING, block)));
        }
        Bytes back(in.size());
        size_t backLen = back.size();
        // Decryption with n and d must return both blocks unchanged.
        ASSERT_EQ(CommUtil_rsa_private_decrypt(k->n.data(), kLen, k->d.data(), kLen, out.data(), outLen, back.data(),
                                               &backLen),
                  COMMUTIL_OK);
        EXPECT_EQ(back, in);
    }
}

TEST_F(RsaTest, Pkcs1BlocksInteroperateWithEvp) {
    RsaKey *k = k1024;
    // PKCS#1 v1.5 fits at most 128 - 11 = 117 bytes in a block of a 128-byte modulus, so 118 bytes
    // need two blocks and 256 output bytes.
    Bytes in(118);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
    size_t need = 0;
    ASSERT_EQ(CommUtil_rsa_public_encrypt_padding(k->n.data(), 128, in.data(), 118, nullptr, &need), COMMUTIL_OK);
    EXPECT_EQ(need, 256u);
    Bytes out(256);
    // A capacity of 255 is refused, and 256 is written back.
    size_t outLen = 255;
    EXPECT_EQ(CommUtil_rsa_public_encrypt_padding(k->n.data(), 128, in.data(), 118, out.data(), &outLen),
              COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 256u);
    ASSERT_EQ(CommUtil_rsa_public_encrypt_padding(k->n.data(), 128, in.data(), 118, out.data(), &outLen), COMMUTIL_OK);
    // libcrypto decrypts each block: 117 bytes, then 1.
    Bytes joined = EvpRsa(k->key.get(), false, RSA_PKCS1_PADDING, Bytes(out.begin(), out.begin() + 128));
    EXPECT_EQ(joined.size(), 117u);
    const Bytes second = EvpRsa(k->key.get(), false, RSA_PKCS1_PADDING, Bytes(out.begin() + 128, out.end()));
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, in);

    // libcrypto's blocks decrypt here; the size rules apply to the total.
    Bytes evp = EvpRsa(k->key.get(), true, RSA_PKCS1_PADDING, Bytes(in.begin(), in.begin() + 100));
    const Bytes evp2 = EvpRsa(k->key.get(), true, RSA_PKCS1_PADDING, Bytes(in.begin() + 100, in.end()));
    evp.insert(evp.end(), evp2.begin(), evp2.end());
    need = 0;
    // The size query reports the combined plaintext of both blocks, 100 + 18 = 118.
    ASSERT_EQ(CommUtil_rsa_private_decrypt_padding(k->n.data(), 128, k->d.data(), 128, evp.data(), 256, nullptr, &need),
              COMMUTIL_OK);
    EXPECT_EQ(need, 118u);
    Bytes back(118);
    // A capacity of 117 is refused, and 118 is written back.
    size_t backLen = 117;
    EXPECT_EQ(CommUtil_rsa_private_decrypt_padding(k->n.data(), 128, k->d.data(), 128, evp.data(), 256, back.data(),
                                                   &backLen),
              COMMUTIL_BUFFER_TOO_SMALL);
    EXPECT_EQ(backLen, 118u);
    ASSERT_EQ(CommUtil_rsa_private_decrypt_padding(k->n.data(), 128, k->d.data(), 128, evp.data(), 256, back.data(),
                                                   &backLen),
              COMMUTIL_OK);
    EXPECT_EQ(back, in);
    // Flipping byte 5 corrupts the first block, which must then be refused instead of decrypted.
    evp[5] ^= 1;
    EXPECT_EQ(CommUtil_rsa_private_decrypt_padding(k->n.data(), 128, k->d.data(), 128, evp.data(), 256, back.data(),
                                                   &backLen),
              COMMUTIL_CRYPTO_UPDATE_FAIL);
}

TEST_F(RsaTest, SignatureMatchesEvpDigestSign) {
    const Bytes msg = FromText("firmware image digest input");
    for (RsaKey *k : {k1024, k2048}) {
        const size_t kLen = k->n.size();
        MdCtx md(EVP_MD_CTX_new());
        EVP_PKEY_CTX *pctx = nullptr;
        // The reference signs with SHA-256 and PKCS#1 v1.5 padding, so equal output shows
        // CommUtil_rsa_private_sig signs the message the same way.
        ASSERT_EQ(EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, k->key.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 1);
        Bytes ref(kLen);
        size_t refLen = kLen;
        ASSERT_EQ(EVP_DigestSign(md.get(), ref.data(), &refLen, msg.data(), msg.size()), 1);

        Bytes sig(kLen);
        // One byte short of the modulus length is refused, and, unlike the padded encryption and
        // decryption, sigLen is left as given.
        size_t sigLen = kLen - 1;
        EXPECT_EQ(CommUtil_rsa_private_sig(k->n.data(), kLen, k->d.data(), kLen, msg.data(), msg.size(), sig.data(),
                                           &sigLen),
                  COMMUTIL_BUFFER_TOO_SMALL);
        EXPECT_EQ(sigLen, kLen - 1);  // unchanged
        sigLen = kLen;
        ASSERT_EQ(CommUtil_rsa_private_sig(k->n.data(), kLen, k->d.data(), kLen, msg.data(), msg.size(), sig.data(),
                                           &sigLen),
                  COMMUTIL_OK);
        EXPECT_EQ(ToHex(sig), ToHex(ref));  // PKCS#1 v1.5 is deterministic
        // Verification takes the message, not a digest.
        EXPECT_EQ(CommUtil_rsa_public_verify(k->n.data(), kLen, msg.data(), msg.size(), sig.data(), kLen), COMMUTIL_OK);
        // Flipping a bit of the signature must make verification fail.
        sig[10] ^= 1;
        EXPECT_EQ(CommUtil_rsa_public_verify(k->n.data(), kLen, msg.data(), msg.size(), sig.data(), kLen),
                  COMMUTIL_CRYPTO_UPDATE_FAIL);
    }
}

TEST_F(RsaTest, ArgumentRules) {
    const Bytes &n = k1024->n, &d = k1024->d;
    Bytes in(384, 1), out(768);
    size_t outLen = out.size();
    // The raw functions refuse an input that is not a whole number of 128-byte blocks (100 bytes),
    // a 100-byte modulus, and a null modulus.
    EXPECT_EQ(CommUtil_rsa_public_encrypt(n.data(), 128, in.data(), 100, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_rsa_public_encrypt(n.data(), 100, in.data(), 100, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_rsa_public_encrypt(nullptr, 128, in.data(), 128, out.data(), &outLen), COMMUTIL_ARGUMENTBAD);
    // The padded form refuses an empty input.
    EXPECT_EQ(CommUtil_rsa_public_encrypt_padding(n.data(), 128, in.data(), 0, out.data(), &outLen),
              COMMUTIL_ARGUMENTBAD);
    // The private decryption refuses a private exponent whose length differs from the modulus
    // length, a 130-byte input that is not a whole number of blocks, and a null exponent.
    EXPECT_EQ(CommUtil_rsa_private_decrypt(n.data(), 128, d.data(), 256, in.data(), 128, out.data(), &outLen),
              COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_rsa_private_decrypt(n.data(), 128, d.data(), 128, in.data(), 130, out.data(), &outLen),
              COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_rsa_private_decrypt(n.data(), 128, nullptr, 128, in.data(), 128, out.data(), &outLen),
              COMMUTIL_ARGUMENTBAD);
    // A 384-byte modulus is refused for signatures.
    size_t sigLen = 384;
    // The buffer of ones serves as modulus, exponent and message; the test only looks at the
    // 384-byte length.
    EXPECT_EQ(CommUtil_rsa_private_sig(in.data(), 384, in.data(), 384, in.data(), 10, out.data(), &sigLen),
              COMMUTIL_ARGUMENTBAD);
    // A raw block not below the modulus cannot be encrypted.
    Bytes big(128, 0xff);
    // 128 bytes of 0xff exceed any 128-byte modulus, so the block is refused with
    // CRYPTO_UPDATE_FAIL, not ARGUMENTBAD.
    outLen = 128;
    EXPECT_EQ(CommUtil_rsa_public_encrypt(n.data(), 128, big.data(), 128, out.data(), &outLen),
              COMMUTIL_CRYPTO_UPDATE_FAIL);
    // The inner function refuses a first argument of 2.
    EXPECT_EQ(CommUtil_Inner_rsa_public_encrypt(2, n.data(), 128, in.data(), 128, out.data(), &outLen),
              COMMUTIL_ARGUMENTBAD);
}

}  // namespace

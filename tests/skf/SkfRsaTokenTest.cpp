// The RSA commands of the six SKF classes against the soft token behind each
// family's real transport (SkfTokenRigs.h), every result checked with this
// test's own OpenSSL calls: token signatures verify, a record from
// genExtRSAKey reproduces raw RSA, exported session keys unwrap to the key the
// token holds, an imported key pair signs.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "SkfTokenRigs.h"

namespace {

using keytest::Bytes;
using keytest::KeyRig;
using Blob = _COSAPI_SKF_RSAPRIVATEKEYBLOB;

// ---------------------------------------------------------------------------
// This test's RSA, with OpenSSL directly.

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads `n` big-endian bytes into a BIGNUM that the returned Bn owns. Leading zero bytes do not
// change the value, so the four exponent bytes 00 01 00 01 read as 65537.
Bn bn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, int(n), nullptr)); }
// Left-pads the value with zeros to exactly `width` bytes, so 65537 at width 4 becomes 00 01 00
// 01. BN_bn2binpad returns -1 when the value needs more than `width` bytes, and the EXPECT records
// that.
Bytes bytesOf(const BIGNUM* b, size_t width) {
    Bytes out(width);
    EXPECT_GT(BN_bn2binpad(b, out.data(), int(width)), 0);
    return out;
}

// The public key of a token encoding: modulus, then a 4-byte exponent.
PKey publicKey(const Bytes& enc) {
    // The last four bytes are the exponent and everything before them is the modulus. A 2048-bit
    // encoding of 260 bytes gives L = 256.
    const size_t L = enc.size() - 4;
    Bn n = bn(enc.data(), L), e = bn(enc.data() + L, 4);
    // Builds a parameter list holding n and e and imports it as a public-only key. `n` and `e`
    // only have to live until OSSL_PARAM_BLD_to_param copies them, which happens while they are
    // still in scope.
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // If the import fails, `k` stays null, the returned PKey is empty and the failure is already
    // recorded.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return PKey(k);
}

// One value of a key, `width` bytes big-endian.
Bytes param(EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* v = nullptr;
    // EVP_PKEY_get_bn_param allocates `v`. It is cleared before it is freed because it can hold a
    // private value such as d or a prime.
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &v), 1);
    Bytes out = bytesOf(v, width);
    BN_clear_free(v);
    return out;
}

// The test's own key pairs, one per length, made once for the binary.
EVP_PKEY* testKey(unsigned bits) {
    // Function-local statics, so both keys are generated on the first call, whatever `bits` is,
    // and they live for the rest of the binary. Any length other than 1024 returns the 2048-bit
    // key.
    static EVP_PKEY* k1024 = EVP_RSA_gen(1024);
    static EVP_PKEY* k2048 = EVP_RSA_gen(2048);
    return bits == 1024 ? k1024 : k2048;
}
Bytes encodingOf(EVP_PKEY* k, unsigned bits) {
    // Produces the layout that publicKey reads and the token takes: the modulus padded to bits/8
    // bytes, then the exponent padded to 4 bytes. A 1024-bit key gives 132 bytes.
    Bytes enc = param(k, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    const Bytes e = param(k, OSSL_PKEY_PARAM_RSA_E, 4);
    enc.insert(enc.end(), e.begin(), e.end());
    return enc;
}

Bytes digest(const EVP_MD* md, const Bytes& msg) {
    // The output size comes from the digest itself: 32 bytes for SHA-256 and SM3, 20 bytes for
    // SHA-1.
    Bytes d(size_t(EVP_MD_get_size(md)));
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), d.data(), nullptr, md, nullptr), 1);
    return d;
}
// Checks a PKCS#1 v1.5 signature over the whole message `msg` and not over a digest, so callers of
// either signing mode pass the same message.
bool digestVerify(EVP_PKEY* k, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
    if (md == EVP_sm3()) {
        // This OpenSSL has no SM3 DigestInfo of its own: recover the block and
        // compare it with SEQUENCE { SEQUENCE { OID 1.2.156.10197.1.401, NULL },
        // OCTET STRING digest }.
        Bytes want = keytest::hex("3030 300C 0608 2A811CCF55018311 0500 0420");
        const Bytes d = digest(md, msg);
        want.insert(want.end(), d.begin(), d.end());
        // verify_recover removes the type-1 padding and returns the DigestInfo the signer
        // embedded. Comparing the whole block checks the algorithm identifier and the digest
        // together.
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
        Bytes got(size_t(EVP_PKEY_get_size(k)));
        size_t n = got.size();
        const bool ok = EVP_PKEY_verify_recover_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_verify_recover(c, got.data(), &n, sig.data(), sig.size()) == 1;
        EVP_PKEY_CTX_free(c);
        // `n` becomes the recovered length, which is shorter than the modulus-sized buffer. On
        // failure the buffer is emptied so that the comparison cannot match.
        got.resize(ok ? n : 0);
        return ok && got == want;
    }
    // For the other digests, OpenSSL builds the DigestInfo itself, using RSA's default PKCS#1 v1.5
    // padding.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(c, nullptr, md, nullptr, k) == 1 &&
                    EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}
Bytes digestSign(EVP_PKEY* k, const EVP_MD* md, const Bytes& msg) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // Uses the usual two-call pattern. The first call, with a null buffer, puts the maximum
    // signature size into `n`. The second call writes the signature and sets `n` to its real
    // length.
    size_t n = 0;
    EXPECT_EQ(EVP_DigestSignInit(c, nullptr, md, nullptr, k), 1);
    EXPECT_EQ(EVP_DigestSign(c, nullptr, &n, msg.data(), msg.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(c);
    sig.resize(n);
    return sig;
}
// PKCS#1 v1.5 encryption (`encrypt`) or decryption with a key.
Bytes pkcs1(EVP_PKEY* k, bool encrypt, const Bytes& in) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    // The output buffer is sized to the modulus. On decryption `n` shrinks to the recovered
    // length, for example 16 bytes for a wrapped SM4 key.
    size_t n = size_t(EVP_PKEY_get_size(k));
    Bytes out(n);
    const bool ok = (encrypt ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                             : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(c);
    EXPECT_TRUE(ok);
    // A failed operation yields an empty vector, so later equality checks fail instead of
    // comparing leftover bytes.
    out.resize(ok ? n : 0);
    return out;
}
// x^y mod m on big-endian byte strings, `width` bytes out.
Bytes modExp(const Bytes& x, const uint8_t* y, size_t yLen, const uint8_t* m, size_t mLen) {
    // The result is padded to mLen bytes, so a value with leading zero bytes still compares equal
    // to a full-width buffer taken from the token.
    Bn bx = bn(x.data(), x.size()), by = bn(y, yLen), bm = bn(m, mLen), r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(r.get(), bx.get(), by.get(), bm.get(), ctx), 1);
    BN_CTX_free(ctx);
    return bytesOf(r.get(), mLen);
}
// Supplies the raw RSA inputs and the import session key. A RAND_bytes failure is recorded by the
// EXPECT.
Bytes random(size_t n) {
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), int(n)), 1);
    return b;
}

// ---------------------------------------------------------------------------
// One family's key with an application (user PIN verified) and a container.

// One family's key with an application (user PIN verified) and a container.
struct Rig : skftoken::SkfRig {
    // `app` takes OpenWord2 from openApplication and `cont` takes the id that createContainer
    // writes. Both stay zero until openContainer fills them.
    uint16_t app = 0, cont = 0;
    void* h() const { return rig->handle; }
    _cosDeviceContext* ctx() const { return rig->ctx; }
    // Counts the APDUs the soft key has logged. Tests compare counts taken before and after a call
    // to tell whether that call reached the token.
    size_t apdus() const { return rig->key.apdus().size(); }
    // The key the token holds under a key id in the container.
    Bytes sessionKey(uint16_t id) {
        Bytes k;
        // Reads the container inside withState and copies the stored key out. An id the container
        // does not hold leaves the result empty, so a comparison with an unwrapped key fails.
        rig->key.withState([&](fpemu::SmartKeyState&) {
            fpemu::SkfContainer* c = fpemu::skfwire::containerById(*token->appById(app), cont);
            auto it = c->sessionKeys.find(id);
            if (it != c->sessionKeys.end()) k = it->second.key;
        });
        return k;
    }
    // The container's session-key count, used to tell whether an export created a new key.
    size_t sessionKeys() {
        size_t n = 0;
        rig->key.withState([&](fpemu::SmartKeyState&) {
            n = fpemu::skfwire::containerById(*token->appById(app), cont)->sessionKeys.size();
        });
        return n;
    }
};

// open gives each test a family's rig with the application and container ready. genPair gives that
// container a fresh RSA pair and returns its public encoding.
class SkfRsaToken : public skftoken::TokenRigs {
protected:
    Rig open(skftoken::Family f) {
        Rig r;
        // make returns an SkfRig, and assigning it through a base reference fills only the base
        // part of Rig. That leaves `app` and `cont` for openContainer to set.
        static_cast<skftoken::SkfRig&>(r) = make(f);
        openContainer(r);
        return r;
    }

    // Device authentication, an application with its user PIN verified, a
    // container: what the RSA commands need.
    static void openContainer(Rig& r) {
        SKFAPI& s = *r.skf;
        Bytes devKey;
        // The device key is copied out of the token's state so that the test can answer the
        // device's challenge.
        r.rig->key.withState([&](fpemu::SmartKeyState&) { devKey.assign(r.token->devKey.begin(), r.token->devKey.end()); });
        uint8_t chal[8] = {};
        ASSERT_EQ(s.genRandom(r.h(), r.ctx(), chal, 8), 0u);
        Bytes block(chal, chal + 8);
        // The 8-byte challenge is zero-padded to one 16-byte block before fpemu::skfSm4 turns it
        // into the authentication value, using the device key.
        block.resize(16, 0);
        const Bytes auth = fpemu::skfSm4(devKey, block, true);
        ASSERT_EQ(s.devAuth(r.h(), r.ctx(), 0x401, auth.data(), auth.size()), 0u);
        Struct_cosAPPLICATIONINFO info{};
        // Only the three name bytes and the eight bytes of each PIN are written. The rest of
        // `info` stays zero from `{}`, and the lengths passed later (3 and 8) match these writes.
        std::memcpy(info.AppName, "RSA", 3);
        std::memcpy(info.AdminPin, "admin123", 8);
        std::memcpy(info.UserPin, "user1234", 8);
        info.AdminPinRetryCount = info.UserPinRetryCount = 5;
        ASSERT_EQ(s.createApplication(r.h(), r.ctx(), &info), 0u);
        _COSAPI_SKF_AppOpenInfo open{};
        // The steps depend on one another in order: openApplication yields the handle that
        // verifyPin and createContainer then use.
        ASSERT_EQ(s.openApplication(r.h(), r.ctx(), info.AppName, 3, &open), 0u);
        r.app = open.OpenWord2;
        ASSERT_EQ(s.verifyPin(r.h(), r.ctx(), 1, r.app, info.UserPin, 8), 0u);
        ASSERT_EQ(s.createContainer(r.h(), r.ctx(), r.app, reinterpret_cast<const uint8_t*>("C"), 1, &r.cont), 0u);
    }

    // The container's public key after genRSAKeyPair.
    static Bytes genPair(Rig& r, uint16_t bits) {
        // `n` carries the capacity in and the written length out. For 2048 bits the buffer holds
        // 320 bytes and the token writes 260 of them (a 256-byte modulus plus a 4-byte exponent).
        Bytes pub(bits / 8 + 64);
        size_t n = pub.size();
        EXPECT_EQ(r.skf->genRSAKeyPair(r.h(), r.ctx(), r.app, r.cont, bits, pub.data(), &n), 0u);
        pub.resize(n);
        EXPECT_EQ(n, bits / 8 + 4u);
        return pub;
    }
};

TEST_F(SkfRsaToken, TokenSignaturesVerifyWithOpenSslAndTheTokenVerifiesOurs) {
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (skftoken::Family f : skftoken::kFamilies) {
        Rig r = open(f);
        SCOPED_TRACE(r.rig->name);
        SKFAPI& s = *r.skf;
        // A size query of genRSAKeyPair runs on the token too.
        size_t n = 0;
        // A size query with a null buffer still sends exactly one APDU. It reports 260 bytes for a
        // 2048-bit pair.
        const size_t before = r.apdus();
        ASSERT_EQ(s.genRSAKeyPair(r.h(), r.ctx(), r.app, r.cont, 2048, nullptr, &n), 0u);
        EXPECT_EQ(n, 260u);
        EXPECT_EQ(r.apdus(), before + 1);
        const Bytes pubEnc = genPair(r, 2048);
        PKey pub = publicKey(pubEnc);
        // Mode 0: the token hashes; mode 1: the caller gives the digest.
        const struct {
            uint8_t mode;
            uint32_t hash;
            const EVP_MD* md;
        } cases[] = {{0, 4, EVP_sha256()}, {0, 1, EVP_sm3()}, {1, 2, EVP_sha1()}, {1, 1, EVP_sm3()}};
        for (auto c : cases) {
            SCOPED_TRACE(c.hash);
            const Bytes data = c.mode == 0 ? msg : digest(c.md, msg);
            Bytes sig(256);
            n = sig.size();
            ASSERT_EQ(s.RSASignData(r.h(), r.ctx(), r.app, r.cont, c.mode, c.hash, data.data(), data.size(), sig.data(),
                                    &n),
                      0u);
            // A 2048-bit signature is always the full 256-byte modulus length.
            ASSERT_EQ(n, 256u);
            EXPECT_TRUE(digestVerify(pub.get(), c.md, msg, sig));
            EXPECT_EQ(s.RSAVerify(r.h(), r.ctx(), c.mode, c.hash, 2048, pubEnc.data(), pubEnc.size(), data.data(),
                                  data.size(), sig.data(), sig.size()),
                      0u);
            // A single flipped bit inside the signature must make both OpenSSL and the token's
            // RSAVerify reject it; the token is expected to return ASYM_VERIFY_ERROR.
            sig[100] ^= 0x01;
            EXPECT_FALSE(digestVerify(pub.get(), c.md, msg, sig));
            EXPECT_EQ(s.RSAVerify(r.h(), r.ctx(), c.mode, c.hash, 2048, pubEnc.data(), pubEnc.size(), data.data(),
                                  data.size(), sig.data(), sig.size()),
                      COSRet::ASYM_VERIFY_ERROR);
        }
        // A signature of this test's own key, checked by the token.
        const Bytes ours = digestSign(testKey(1024), EVP_sha256(), msg);
        const Bytes ourPub = encodingOf(testKey(1024), 1024);
        EXPECT_EQ(s.RSAVerify(r.h(), r.ctx(), 0, 4, 1024, ourPub.data(), ourPub.size(), msg.data(), msg.size(),
                              ours.data(), ours.size()),
                  0u);
        EXPECT_EQ(s.RSAVerify(r.h(), r.ctx(), 0, 2, 1024, ourPub.data(), ourPub.size(), msg.data(), msg.size(),
                              ours.data(), ours.size()),
                  COSRet::ASYM_VERIFY_ERROR);
    }
}

TEST_F(SkfRsaToken, GenExtRSAKeyRecordReproducesRawRsa) {
    for (skftoken::Family f : skftoken::kFamilies) {
        Rig r = open(f);
        SCOPED_TRACE(r.rig->name);
        SKFAPI& s = *r.skf;
        for (uint16_t bits : {uint16_t(1024), uint16_t(2048)}) {
            SCOPED_TRACE(bits);
            Blob rec;
            // Zeroing the record first leaves every field that genExtRSAKey does not write at
            // zero.
            std::memset(&rec, 0, sizeof rec);
            ASSERT_EQ(s.genExtRSAKey(r.h(), r.ctx(), bits, &rec), 0u);
            EXPECT_EQ(rec.AlgID, 0x00010000u);
            EXPECT_EQ(rec.BitLen, bits);
            // L is the modulus length in bytes and H the length of each prime: 128 and 64 for 1024
            // bits, 256 and 128 for 2048.
            const size_t L = bits / 8, H = bits / 16;
            // p * q = n, and the CRT values belong to d.
            BN_CTX* bctx = BN_CTX_new();
            Bn p = bn(rec.Prime1, H), q = bn(rec.Prime2, H), n = bn(rec.Modulus, L), pq(BN_new());
            ASSERT_EQ(BN_mul(pq.get(), p.get(), q.get(), bctx), 1);
            EXPECT_EQ(BN_cmp(pq.get(), n.get()), 0);
            BN_CTX_free(bctx);
            // The private operation on the token equals m^d mod n here.
            Bytes m = random(L);
            // A zero top byte keeps m below any full-width modulus, so raw RSA maps it back to
            // itself.
            m[0] = 0x00;
            // The expected result is computed here from the record's private exponent,
            // independently of the token.
            const Bytes want = modExp(m, rec.PrivateExponent, L, rec.Modulus, L);
            Bytes out(L);
            size_t len = out.size();
            ASSERT_EQ(s.extRSAPriKeyOperation(r.h(), r.ctx(), &rec, m.data(), m.size(), out.data(), &len), 0u);
            ASSERT_EQ(len, L);
            EXPECT_EQ(out, want);
            // The public operation with n and e gives m back.
            Bytes pubEnc(rec.Modulus, rec.Modulus + L);
            pubEnc.insert(pubEnc.end(), rec.PublicExponent, rec.PublicExponent + 4);
            // Raising the token's output to e gives m back, so the record's d and e are a matching
            // pair. The token's public operation must then agree with this result.
            EXPECT_EQ(modExp(out, rec.PublicExponent, 4, rec.Modulus, L), m);
            Bytes back(L);
            len = back.size();
            ASSERT_EQ(s.extRSAPubKeyOperation(r.h(), r.ctx(), bits, pubEnc.data(), pubEnc.size(), out.data(),
                                              out.size(), back.data(), &len),
                      0u);
            EXPECT_EQ(back, m);
            // The record holds private values, so it is wiped before the next length.
            OPENSSL_cleanse(&rec, sizeof rec);
        }
        // Key lengths the record cannot hold go nowhere.
        const size_t before = r.apdus();
        Blob rec{};
        // Both 4096 at generation and 3072 in the record's BitLen are expected to fail with
        // ARGUMENTBAD. The drained check and the unchanged APDU count show that neither call
        // reached the token.
        EXPECT_EQ(s.genExtRSAKey(r.h(), r.ctx(), 4096, &rec), COSRet::ARGUMENTBAD);
        rec.BitLen = 3072;
        const Bytes data(384, 1);
        Bytes out(384);
        size_t len = out.size();
        EXPECT_EQ(s.extRSAPriKeyOperation(r.h(), r.ctx(), &rec, data.data(), data.size(), out.data(), &len),
                  COSRet::ARGUMENTBAD);
        ASSERT_TRUE(r.rig->drained());
        EXPECT_EQ(r.apdus(), before);
    }
}

TEST_F(SkfRsaToken, ExportedSessionKeysUnwrapToTheKeysTheTokenHolds) {
    for (skftoken::Family f : skftoken::kFamilies) {
        Rig r = open(f);
        SCOPED_TRACE(r.rig->name);
        SKFAPI& s = *r.skf;
        // The test's own 2048-bit key receives the wrapped keys, so the test can unwrap them with
        // its private half.
        EVP_PKEY* ours = testKey(2048);
        const Bytes pubEnc = encodingOf(ours, 2048);
        // The size query makes a key on the token and names it.
        size_t n = 0;
        uint16_t first = 0;
        // Even a size query with a null buffer creates a session key on the token, so the count
        // becomes 1. It also returns the key's id in `first` and the 256-byte wrapped length in
        // `n`.
        ASSERT_EQ(s.RSAExportSessionKey(r.h(), r.ctx(), r.app, r.cont, 0x401, 2048, pubEnc.data(), pubEnc.size(),
                                        nullptr, &n, &first),
                  0u);
        EXPECT_EQ(n, 256u);
        EXPECT_EQ(r.sessionKeys(), 1u);
        Bytes wrapped(n);
        uint16_t second = 0;
        // The real call creates a second key under a different id, and the first key remains,
        // giving a count of 2.
        ASSERT_EQ(s.RSAExportSessionKey(r.h(), r.ctx(), r.app, r.cont, 0x401, 2048, pubEnc.data(), pubEnc.size(),
                                        wrapped.data(), &n, &second),
                  0u);
        EXPECT_NE(second, first);
        EXPECT_EQ(r.sessionKeys(), 2u);
        // Unwrapping with the test's private key yields 16 bytes, which must equal the key the
        // token stores under `second`.
        const Bytes key2 = pkcs1(ours, false, wrapped);
        EXPECT_EQ(key2.size(), 16u);
        EXPECT_EQ(key2, r.sessionKey(second));
        // The Ex form wraps a key the token already holds.
        n = wrapped.size();
        // The Ex form wraps the existing key `first` and creates none, so the count stays at 2.
        ASSERT_EQ(s.RSAExportSessionKeyEx(r.h(), r.ctx(), r.app, r.cont, first, 2048, pubEnc.data(), pubEnc.size(),
                                          wrapped.data(), &n),
                  0u);
        EXPECT_EQ(pkcs1(ours, false, wrapped), r.sessionKey(first));
        EXPECT_EQ(r.sessionKeys(), 2u);
        // An id the container does not hold gives DEV_DATA_NOT_FOUND. The later call, with 0x999
        // where 0x401 stood before, gives SESSKEY_ALG_INVALID.
        EXPECT_EQ(s.RSAExportSessionKeyEx(r.h(), r.ctx(), r.app, r.cont, 0x7777, 2048, pubEnc.data(), pubEnc.size(),
                                          wrapped.data(), &n),
                  COSRet::DEV_DATA_NOT_FOUND);
        EXPECT_EQ(s.RSAExportSessionKey(r.h(), r.ctx(), r.app, r.cont, 0x999, 2048, pubEnc.data(), pubEnc.size(),
                                        wrapped.data(), &n, &second),
                  COSRet::SESSKEY_ALG_INVALID);
    }
}

TEST_F(SkfRsaToken, AnImportedKeyPairSigns) {
    for (skftoken::Family f : skftoken::kFamilies) {
        Rig r = open(f);
        SCOPED_TRACE(r.rig->name);
        SKFAPI& s = *r.skf;
        // The container's fresh 1024-bit public key is what wraps the session key for the import.
        const Bytes contPub = genPair(r, 1024);
        PKey cont = publicKey(contPub);
        // The pair to import: this test's 1024-bit key, its values in the
        // device's order, PKCS#7-padded, SM4-ECB under a fresh session key
        // wrapped under the container's current pair.
        EVP_PKEY* ours = testKey(1024);
        const struct {
            const char* name;
            size_t width;
        } values[] = {{OSSL_PKEY_PARAM_RSA_N, 128},        {OSSL_PKEY_PARAM_RSA_E, 4},
                      {OSSL_PKEY_PARAM_RSA_D, 128},        {OSSL_PKEY_PARAM_RSA_FACTOR1, 64},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, 64},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, 64},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, 64}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64}};
        Bytes plain;
        for (auto v : values) {
            const Bytes b = param(ours, v.name, v.width);
            plain.insert(plain.end(), b.begin(), b.end());
        }
        ASSERT_EQ(plain.size(), 580u);
        const Bytes sk = random(16);
        // PKCS#7 padding adds between 1 and 16 bytes, so 16 spare bytes always suffice. Here 580
        // gets 12 bytes of padding and becomes 592.
        Bytes enc(plain.size() + 16);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // ECB takes no IV. Padding stays on by default, which gives the PKCS#7 layout described
        // above.
        ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sk.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(c, enc.data(), &n1, plain.data(), int(plain.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(c, enc.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(c);
        enc.resize(size_t(n1 + n2));
        // The session key is wrapped with PKCS#1 v1.5 under the container's public key, the pair
        // generated just above.
        Bytes wrapped = pkcs1(cont.get(), true, sk);
        ASSERT_EQ(s.importRSAKeyPair(r.h(), r.ctx(), r.app, r.cont, 0x401, wrapped.data(), uint32_t(wrapped.size()),
                                     1024, enc.data(), uint32_t(enc.size())),
                  0u);
        const Bytes msg = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
        Bytes sig(128);
        size_t n = sig.size();
        // After the import the container's signature verifies with the test's key, so signing now
        // uses the imported pair.
        ASSERT_EQ(s.RSASignData(r.h(), r.ctx(), r.app, r.cont, 0, 4, msg.data(), msg.size(), sig.data(), &n), 0u);
        EXPECT_TRUE(digestVerify(ours, EVP_sha256(), msg, sig));
        // A session key wrapped under another key does not unwrap.
        wrapped = pkcs1(testKey(2048), true, sk);
        EXPECT_EQ(s.importRSAKeyPair(r.h(), r.ctx(), r.app, r.cont, 0x401, wrapped.data(), uint32_t(wrapped.size()),
                                     1024, enc.data(), uint32_t(enc.size())),
                  COSRet::ASYM_DEC_ERROR);
    }
}

}  // namespace

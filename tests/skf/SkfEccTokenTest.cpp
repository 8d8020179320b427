// The ECC and session-key commands of the SKF classes against the soft token
// behind the six families' real transports (SkfTokenRigs.h):
// signatures made on the token verify with OpenSSL here, session keys
// exported under a key whose private half the test holds unwrap to the key
// the token keeps, enveloped key pairs import, the external operations round
// trip, and both sides of an agreement hold the same key.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "SkfTokenEcc.h"
#include "SkfTokenRigs.h"

namespace {

using namespace skftoken;

Bytes random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

// ---------------------------------------------------------------------------
// Checks with OpenSSL, apart from the token.

// The public key X‖Y as an SM2 SubjectPublicKeyInfo.
EVP_PKEY* publicKey(const Bytes& xy) {
    Bytes spki = hex("3059 3013 0607 2A8648CE3D0201 0608 2A811CCF5501822D 0342 0004");
    spki.insert(spki.end(), xy.begin(), xy.end());
    const uint8_t* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, long(spki.size()));
}

// r‖s as a DER signature.
Bytes derSignature(const Bytes& rs) {
    if (rs.size() != 64) return {};
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    uint8_t* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// An SM2 signature over SM3(Z ‖ msg), Z of `id` and the key.
bool verifyWithId(const Bytes& xy, const Bytes& id, const Bytes& msg, const Bytes& rs) {
    EVP_PKEY* k = publicKey(xy);
    const Bytes sig = derSignature(rs);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* p = k != nullptr ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    bool ok = false;
    if (p != nullptr && m != nullptr && !sig.empty() && EVP_PKEY_CTX_set1_id(p, id.data(), id.size()) == 1) {
        EVP_MD_CTX_set_pkey_ctx(m, p);
        ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, k) == 1 &&
             EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    }
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(p);
    EVP_PKEY_free(k);
    return ok;
}

// An SM2 signature over the digest e as given.
bool verifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs) {
    EVP_PKEY* k = publicKey(xy);
    const Bytes sig = derSignature(rs);
    EVP_PKEY_CTX* p = k != nullptr ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    const bool ok = p != nullptr && !sig.empty() && EVP_PKEY_verify_init(p) == 1 &&
                    EVP_PKEY_verify(p, sig.data(), sig.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(p);
    EVP_PKEY_free(k);
    return ok;
}

// ---------------------------------------------------------------------------

// An open application with the user PIN verified and two containers.
struct Session {
    uint16_t app = 0, c1 = 0, c2 = 0;
};

class SkfEccToken : public skftoken::TokenRigs {
protected:
    // Runs `body` on a fresh key of each family, in a fresh session.
    void forEachFamily(const std::function<void(SkfRig&, KeyRig&, SKFAPI&, const Session&)>& body) {
        for (Family f : kFamilies) {
            SkfRig r = make(f);
            KeyRig& k = *r.rig;
            SCOPED_TRACE(k.name);
            SKFAPI& s = *r.skf;
            Session x;
            ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);
            const Struct_cosAPPLICATIONINFO info = appInfo("ECC");
            ASSERT_EQ(s.createApplication(k.handle, k.ctx, &info), 0u);
            _COSAPI_SKF_AppOpenInfo open{};
            const Bytes name = str("ECC"), pin = str("user1234"), n1 = str("C1"), n2 = str("C2");
            ASSERT_EQ(s.openApplication(k.handle, k.ctx, name.data(), name.size(), &open), 0u);
            x.app = open.OpenWord2;
            ASSERT_EQ(s.verifyPin(k.handle, k.ctx, 1, x.app, pin.data(), pin.size()), 0u);
            ASSERT_EQ(s.createContainer(k.handle, k.ctx, x.app, n1.data(), n1.size(), &x.c1), 0u);
            ASSERT_EQ(s.createContainer(k.handle, k.ctx, x.app, n2.data(), n2.size(), &x.c2), 0u);
            body(r, k, s, x);
        }
    }

    // The session keys the token holds in a container.
    static std::map<uint16_t, Bytes> sessionKeys(SkfRig& r, const char* container) {
        std::map<uint16_t, Bytes> keys;
        r.rig->key.withState([&](fpemu::SmartKeyState&) {
            for (const auto& kv : r.token->apps["ECC"].containers[container].sessionKeys)
                keys[kv.first] = kv.second.key;
        });
        return keys;
    }
};

TEST_F(SkfEccToken, SignaturesMadeOnTheTokenVerifyWithOpenSsl) {
    forEachFamily([&](SkfRig&, KeyRig& k, SKFAPI& s, const Session& x) {
        // A size query generates a pair too; the second call's pair is the one kept.
        size_t n = 0;
        ASSERT_EQ(s.genECCKeyPair(k.handle, k.ctx, x.app, x.c1, 256, nullptr, &n), 0u);
        EXPECT_EQ(n, 64u);
        Bytes pub(64);
        ASSERT_EQ(s.genECCKeyPair(k.handle, k.ctx, x.app, x.c1, 256, pub.data(), &n), 0u);
        uint8_t kind = 9;
        uint32_t bits = 0;
        Bytes exported(300);
        n = exported.size();
        ASSERT_EQ(s.exportPublicKey(k.handle, k.ctx, x.app, x.c1, 1, &kind, &bits, exported.data(), &n), 0u);
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(bits, 256u);
        EXPECT_EQ(Bytes(exported.begin(), exported.begin() + long(n)), pub);
        n = exported.size();
        EXPECT_EQ(s.exportPublicKey(k.handle, k.ctx, x.app, x.c1, 0, &kind, &bits, exported.data(), &n),
                  COSRet::CONT_KEYPAIR_NOT_FOUND);

        // Sign type 1: the signer id and the message; the id-based digest.
        const Bytes id = str("1234567812345678"), msg = str("message digest");
        Bytes sig(64);
        n = sig.size();
        bits = 0;
        ASSERT_EQ(s.eccSignData(k.handle, k.ctx, x.app, x.c1, 1, id.data(), id.size(), msg.data(), msg.size(), &bits,
                                sig.data(), &n),
                  0u);
        EXPECT_EQ(bits, 256u);
        EXPECT_EQ(n, 64u);
        EXPECT_TRUE(verifyWithId(pub, id, msg, sig));
        EXPECT_FALSE(verifyWithId(pub, str("another id"), msg, sig));
        // Sign type 2: the digest as given.
        const Bytes e = random(32);
        ASSERT_EQ(s.eccSignData(k.handle, k.ctx, x.app, x.c1, 2, nullptr, 0, e.data(), e.size(), &bits, sig.data(), &n),
                  0u);
        EXPECT_TRUE(verifyDigest(pub, e, sig));
        // The token checks its own signature, and refuses a changed one.
        EXPECT_EQ(s.eccVerify(k.handle, k.ctx, 256, pub.data(), pub.size(), e.data(), e.size(), sig.data(), sig.size()),
                  0u);
        Bytes bad = sig;
        bad[10] ^= 0x01;
        EXPECT_EQ(s.eccVerify(k.handle, k.ctx, 256, pub.data(), pub.size(), e.data(), e.size(), bad.data(), bad.size()),
                  COSRet::ASYM_VERIFY_ERROR);
        // A size query signs on the token and reports bits and length.
        n = 0;
        bits = 0;
        ASSERT_EQ(s.eccSignData(k.handle, k.ctx, x.app, x.c1, 2, nullptr, 0, e.data(), e.size(), &bits, nullptr, &n),
                  0u);
        EXPECT_EQ(n, 64u);
        EXPECT_EQ(bits, 256u);
        // Signing needs the user PIN.
        ASSERT_EQ(s.clearSecureState(k.handle, k.ctx, x.app), 0u);
        n = sig.size();
        EXPECT_EQ(s.eccSignData(k.handle, k.ctx, x.app, x.c1, 2, nullptr, 0, e.data(), e.size(), &bits, sig.data(), &n),
                  COSRet::DEV_NEED_PIN);
    });
}

TEST_F(SkfEccToken, EnvelopedPairsAndSessionKeysRoundTrip) {
    forEachFamily([&](SkfRig& r, KeyRig& k, SKFAPI& s, const Session& x) {
        Bytes signPub(64);
        size_t n = signPub.size();
        ASSERT_EQ(s.genECCKeyPair(k.handle, k.ctx, x.app, x.c1, 256, signPub.data(), &n), 0u);

        // The encryption pair, enveloped: its private key under an SM4 key,
        // that key wrapped under the container's signing key.
        const fpemu::SkfEccPair encPair = fpemu::skfsm2::generate();
        const Bytes sm4Key = random(16);
        Bytes wrapped;
        ASSERT_TRUE(fpemu::skfsm2::encrypt(signPub, sm4Key, wrapped));
        const Bytes encPriv = fpemu::skfSm4(sm4Key, encPair.d, true);
        Bytes wrongPub = encPair.xy;
        wrongPub[63] ^= 1;
        EXPECT_EQ(s.importECCKeyPair(k.handle, k.ctx, x.app, x.c1, 1, 0x401, 256, wrapped.data(), wrapped.size(), 256,
                                     wrongPub.data(), wrongPub.size(), encPriv.data(), encPriv.size()),
                  COSRet::IN_DATA_INVALID);
        ASSERT_EQ(s.importECCKeyPair(k.handle, k.ctx, x.app, x.c1, 1, 0x401, 256, wrapped.data(), wrapped.size(), 256,
                                     encPair.xy.data(), encPair.xy.size(), encPriv.data(), encPriv.size()),
                  0u);
        uint8_t kind = 9;
        uint32_t bits = 0;
        Bytes pub(64);
        n = pub.size();
        ASSERT_EQ(s.exportPublicKey(k.handle, k.ctx, x.app, x.c1, 0, &kind, &bits, pub.data(), &n), 0u);
        EXPECT_EQ(pub, encPair.xy);

        // A session key exported under the container's encryption key: the
        // size query leaves one key on the token, the call with a buffer
        // another; the test unwraps the second with the private key it holds.
        const size_t before = sessionKeys(r, "C1").size();
        uint16_t queried = 0, keyId = 0;
        n = 0;
        bits = 0;
        ASSERT_EQ(s.eccExportSessionKey(k.handle, k.ctx, x.app, x.c1, 256, pub.data(), pub.size(), 0x401, &bits,
                                        nullptr, &n, &queried),
                  0u);
        EXPECT_EQ(bits, 256u);
        EXPECT_EQ(n, 64u + 32u + 16u);
        EXPECT_EQ(sessionKeys(r, "C1").size(), before + 1);
        Bytes packed(n);
        ASSERT_EQ(s.eccExportSessionKey(k.handle, k.ctx, x.app, x.c1, 256, pub.data(), pub.size(), 0x401, &bits,
                                        packed.data(), &n, &keyId),
                  0u);
        EXPECT_NE(keyId, queried);
        const auto keys = sessionKeys(r, "C1");
        EXPECT_EQ(keys.size(), before + 2);
        ASSERT_EQ(keys.count(keyId), 1u);
        Bytes unwrapped;
        ASSERT_TRUE(fpemu::skfsm2::decrypt(encPair.d, packed, unwrapped));
        EXPECT_EQ(unwrapped, keys.at(keyId));
        EXPECT_EQ(unwrapped.size(), 16u);

        // The same key exported again under the caller's own key.
        const fpemu::SkfEccPair mine = fpemu::skfsm2::generate();
        n = packed.size();
        ASSERT_EQ(s.eccExportSessionKeyEx(k.handle, k.ctx, x.app, x.c1, keyId, 256, mine.xy.data(), mine.xy.size(),
                                          &bits, packed.data(), &n),
                  0u);
        ASSERT_TRUE(fpemu::skfsm2::decrypt(mine.d, Bytes(packed.begin(), packed.begin() + long(n)), unwrapped));
        EXPECT_EQ(unwrapped, keys.at(keyId));

        // Imported back (ECC layout): the token keeps the same key under a new id.
        ASSERT_TRUE(fpemu::skfsm2::encrypt(encPair.xy, keys.at(keyId), packed));
        uint16_t imported = 0;
        ASSERT_EQ(
            s.importSessionKey(k.handle, k.ctx, x.app, x.c1, 0x402, 1, 256, packed.data(), packed.size(), &imported),
            0u);
        EXPECT_EQ(sessionKeys(r, "C1").at(imported), keys.at(keyId));
        // C2 has no encryption pair; the plain layout is not for this token.
        EXPECT_EQ(
            s.importSessionKey(k.handle, k.ctx, x.app, x.c2, 0x402, 1, 256, packed.data(), packed.size(), &imported),
            COSRet::CONT_KEYPAIR_NOT_FOUND);
        EXPECT_EQ(
            s.importSessionKey(k.handle, k.ctx, x.app, x.c1, 0x402, 0, 256, packed.data(), packed.size(), &imported),
            COSRet::IN_DATA_INVALID);

        // Keys in plain, then released.
        const Bytes plainKey = random(16);
        uint16_t set = 0, symm = 0;
        ASSERT_EQ(s.setSymmKey(k.handle, k.ctx, x.app, x.c2, 0x401, plainKey.data(), plainKey.size(), &set), 0u);
        ASSERT_EQ(s.importSymmKey(k.handle, k.ctx, x.app, x.c2, 0x401, plainKey.data(), plainKey.size(), &symm), 0u);
        EXPECT_NE(set, symm);
        EXPECT_EQ(sessionKeys(r, "C2").at(set), plainKey);
        EXPECT_EQ(sessionKeys(r, "C2").at(symm), plainKey);
        ASSERT_EQ(s.destroySessionKey(k.handle, k.ctx, x.app, x.c2, set), 0u);
        EXPECT_EQ(sessionKeys(r, "C2").count(set), 0u);
        EXPECT_EQ(s.destroySessionKey(k.handle, k.ctx, x.app, x.c2, set), COSRet::DEV_DATA_NOT_FOUND);
        EXPECT_EQ(s.destroySessionKey(k.handle, k.ctx, x.app, x.c1, symm), COSRet::DEV_DATA_NOT_FOUND);
        n = packed.size();
        EXPECT_EQ(s.eccExportSessionKeyEx(k.handle, k.ctx, x.app, x.c2, set, 256, mine.xy.data(), mine.xy.size(), &bits,
                                          packed.data(), &n),
                  COSRet::DEV_DATA_NOT_FOUND);
    });
}

TEST_F(SkfEccToken, ExternalKeysRoundTrip) {
    forEachFamily([&](SkfRig&, KeyRig& k, SKFAPI& s, const Session&) {
        const fpemu::SkfEccPair pair = fpemu::skfsm2::generate();
        const Bytes plain = str("plaintext for the token");
        uint32_t bits = 0;
        size_t n = 0;
        ASSERT_EQ(s.extECCEncrypt(k.handle, k.ctx, 256, pair.xy.data(), pair.xy.size(), plain.data(), plain.size(),
                                  &bits, nullptr, &n),
                  0u);
        EXPECT_EQ(n, 96u + plain.size());
        Bytes packed(n);
        ASSERT_EQ(s.extECCEncrypt(k.handle, k.ctx, 256, pair.xy.data(), pair.xy.size(), plain.data(), plain.size(),
                                  &bits, packed.data(), &n),
                  0u);
        EXPECT_EQ(bits, 256u);
        Bytes back;
        ASSERT_TRUE(fpemu::skfsm2::decrypt(pair.d, packed, back));
        EXPECT_EQ(back, plain);
        Bytes out(64);
        n = out.size();
        ASSERT_EQ(s.extECCDecrypt(k.handle, k.ctx, bits, pair.d.data(), pair.d.size(), packed.data(), packed.size(),
                                  out.data(), &n),
                  0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(n)), plain);
        packed[100] ^= 1;
        n = out.size();
        EXPECT_EQ(s.extECCDecrypt(k.handle, k.ctx, bits, pair.d.data(), pair.d.size(), packed.data(), packed.size(),
                                  out.data(), &n),
                  COSRet::ASYM_DEC_ERROR);

        const Bytes e = random(32);
        Bytes sig(64);
        n = sig.size();
        ASSERT_EQ(s.extECCSign(k.handle, k.ctx, 256, pair.d.data(), pair.d.size(), e.data(), e.size(), sig.data(), &n),
                  0u);
        EXPECT_EQ(n, 64u);
        EXPECT_TRUE(verifyDigest(pair.xy, e, sig));
        EXPECT_EQ(s.eccVerify(k.handle, k.ctx, 256, pair.xy.data(), 64, e.data(), e.size(), sig.data(), 64), 0u);
    });
}

TEST_F(SkfEccToken, BothSidesOfAnAgreementHoldTheSameKey) {
    forEachFamily([&](SkfRig& r, KeyRig& k, SKFAPI& s, const Session& x) {
        // C1 is the sponsor, C2 the responder; the long-term keys travel as given.
        const Bytes sponsorPub = fpemu::skfsm2::generate().xy, responderPub = fpemu::skfsm2::generate().xy;
        const Bytes sponsorId = str("sponsor"), responderId = str("responder");
        uint32_t bits = 0, handle = 0;
        size_t n = 0;
        // A size query makes a temporary key with its own handle.
        ASSERT_EQ(s.generateAgreementDataWithECC(k.handle, k.ctx, x.app, x.c1, 0x401, sponsorId.data(),
                                                 sponsorId.size(), &bits, nullptr, &n, &handle),
                  0u);
        EXPECT_EQ(n, 64u);
        const uint32_t firstHandle = handle;
        Bytes sponsorTemp(64);
        ASSERT_EQ(s.generateAgreementDataWithECC(k.handle, k.ctx, x.app, x.c1, 0x401, sponsorId.data(),
                                                 sponsorId.size(), &bits, sponsorTemp.data(), &n, &handle),
                  0u);
        EXPECT_NE(handle, firstHandle);
        EXPECT_EQ(bits, 256u);

        Bytes responderTemp(64);
        uint16_t responderKey = 0;
        n = responderTemp.size();
        ASSERT_EQ(s.generateAgreementDataAndKeyWithECC(
                      k.handle, k.ctx, x.app, x.c2, 0x401, 256, sponsorPub.data(), sponsorPub.size(), 256,
                      sponsorTemp.data(), sponsorTemp.size(), responderId.data(), responderId.size(), sponsorId.data(),
                      sponsorId.size(), &bits, responderTemp.data(), &n, &responderKey),
                  0u);
        uint16_t sponsorKey = 0;
        ASSERT_EQ(s.generateKeyWithECC(k.handle, k.ctx, x.app, x.c1, handle, 256, responderPub.data(),
                                       responderPub.size(), 256, responderTemp.data(), responderTemp.size(),
                                       responderId.data(), responderId.size(), &sponsorKey),
                  0u);
        const Bytes agreed = sessionKeys(r, "C1").at(sponsorKey);
        EXPECT_EQ(agreed.size(), 16u);
        EXPECT_EQ(agreed, sessionKeys(r, "C2").at(responderKey));
        // The handle is used once; another container cannot use one.
        EXPECT_EQ(s.generateKeyWithECC(k.handle, k.ctx, x.app, x.c1, handle, 256, responderPub.data(), 64, 256,
                                       responderTemp.data(), 64, responderId.data(), responderId.size(), &sponsorKey),
                  COSRet::DEV_DATA_NOT_FOUND);
        EXPECT_EQ(s.generateKeyWithECC(k.handle, k.ctx, x.app, x.c2, firstHandle, 256, responderPub.data(), 64, 256,
                                       responderTemp.data(), 64, responderId.data(), responderId.size(), &sponsorKey),
                  COSRet::DEV_DATA_NOT_FOUND);
    });
}

}  // namespace

#include "FpMosAuthCommands.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace fpemu {

namespace {

constexpr uint8_t kCmdSign = 0xB4;
constexpr uint8_t kStatusRefusedData = 0xFC;
constexpr size_t kDigestLen = 32;

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

}  // namespace

MosAuthKeyPair::MosAuthKeyPair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (k == nullptr) return;
    uint8_t pub[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 || len != 65 ||
        pub[0] != 0x04) {
        EVP_PKEY_free(k);
        return;
    }
    std::copy(pub + 1, pub + 65, m_pub.begin());
    m_key = k;
}

MosAuthKeyPair::~MosAuthKeyPair() { EVP_PKEY_free(pkey(m_key)); }

// The SM2 signature primitive over a given digest e: EVP_PKEY_sign on an SM2
// key signs its input as e (the identifier hash is EVP_DigestSign's business).
std::optional<Bytes> MosAuthKeyPair::signDigest(const Bytes& digest) const {
    if (m_key == nullptr || digest.size() != kDigestLen) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey(m_key), nullptr);
    if (ctx == nullptr) return std::nullopt;
    std::optional<Bytes> result;
    size_t derLen = 0;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &derLen, digest.data(), digest.size()) == 1) {
        Bytes der(derLen);
        if (EVP_PKEY_sign(ctx, der.data(), &derLen, digest.data(), digest.size()) == 1) {
            const uint8_t* p = der.data();
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
            if (sig != nullptr) {
                Bytes rs(64, 0);
                if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) == 32)
                    result = std::move(rs);
                ECDSA_SIG_free(sig);
            }
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

bool MosAuthKeyPair::verifyDigest(const Bytes& digest, const Bytes& rs) const {
    if (m_key == nullptr || rs.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    bool ok = false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey(m_key), nullptr);
    if (derLen > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1)
        ok = EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

struct MosAuthHandlers {
    static Reply sign(MosAuthModule& m, const Request& q) {
        std::lock_guard<std::mutex> lock(m.m_mutex);
        m.m_state.challenges.push_back(q.data);
        m.m_state.encrypted.push_back(q.encrypted);
        const auto rs = m.m_keys->signDigest(q.data);
        Reply r;
        if (!rs) {
            r.status = kStatusRefusedData;
            return r;
        }
        r.data = *rs;
        return r;
    }
};

std::shared_ptr<MosAuthModule> installMosAuthentication(FpModuleEmulator& emu, std::shared_ptr<MosAuthKeyPair> keys) {
    auto m = std::make_shared<MosAuthModule>(std::move(keys));
    emu.setCommand(kCmdSign, [m](ModuleState&, const Request& q) { return MosAuthHandlers::sign(*m, q); });
    return m;
}

}  // namespace fpemu

/*
 * Answers the signature command by signing the request data directly as an SM2 digest with a test
 * key pair. The reply carries r then s, each as a 32-byte big-endian half. MosAuthModule records
 * every request and its encryption flag under its mutex, and snapshot copies them out for checks.
 */
#include "FpMosAuthCommands.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace fpemu {

namespace {

constexpr uint8_t kCmdSign = 0xB4;
constexpr uint8_t kStatusRefusedData = 0xFC;
constexpr size_t kDigestLen = 32;

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

}  // namespace

// The SM2 signature primitive over a given digest e: EVP_PKEY_sign on an SM2
// key signs its input as e (the identifier hash is EVP_DigestSign's business).
std::optional<Bytes> Sm2TestKeyPair::signDigest(const Bytes& digest) const {
    // A missing key or data of any length other than 32 bytes yields no signature, which the
    // handler turns into status FC.
    if (m_key == nullptr || digest.size() != kDigestLen) return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey(m_key), nullptr);
    if (ctx == nullptr) return std::nullopt;
    std::optional<Bytes> result;
    size_t derLen = 0;
    // The first EVP_PKEY_sign call, with a null buffer, only reports the DER size; the second call
    // writes the signature.
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &derLen, digest.data(), digest.size()) == 1) {
        Bytes der(derLen);
        if (EVP_PKEY_sign(ctx, der.data(), &derLen, digest.data(), digest.size()) == 1) {
            const uint8_t* p = der.data();
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
            if (sig != nullptr) {
                Bytes rs(64, 0);
                // BN_bn2binpad left-pads each value with zeros to 32 bytes and fails if it does
                // not fit, so a result is always exactly 64 bytes.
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

struct MosAuthHandlers {
    static Reply sign(MosAuthModule& m, const Request& q) {
        std::lock_guard<std::mutex> lock(m.m_mutex);
        // Requests are recorded before signing, so refused requests of the wrong length still
        // appear in the snapshot.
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
    // The handler captures the shared_ptr, keeping the module alive as long as the command stays
    // registered; the emulator's ModuleState is not used.
    emu.setCommand(kCmdSign, [m](ModuleState&, const Request& q) { return MosAuthHandlers::sign(*m, q); });
    return m;
}

}  // namespace fpemu

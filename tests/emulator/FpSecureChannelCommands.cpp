/*
 * Holds the module side of the B5 secure channel. Sm2TestKeyPair generates an SM2 key with
 * libcrypto and keeps its public point as X|Y. decryptRaw rewrites the raw C1|C3|C2 layout as the
 * DER structure that libcrypto's SM2 decryption takes. The B5 handler installed by
 * installSecureChannel decrypts the host's key, records the attempt in SecureChannelModule's state
 * and, for a 16-byte key, sets it on the emulator's channel.
 */
#include "FpSecureChannelCommands.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace fpemu {

namespace {

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// DER length octets.
void putDerLen(Bytes& out, size_t n) {
    // Short form below 0x80, else 0x81 or 0x82 and then the length bytes: 200 gives 81 C8, and 300
    // gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
    }
}

void putDer(Bytes& out, uint8_t tag, const Bytes& content) {
    out.push_back(tag);
    putDerLen(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// A non-negative INTEGER from 32 big-endian bytes: no leading zeros, a zero
// in front when the top bit is set.
Bytes derUnsigned(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    Bytes v;
    if (p[i] & 0x80) v.push_back(0x00);
    v.insert(v.end(), p + i, p + n);
    return v;
}

}  // namespace

Sm2TestKeyPair::Sm2TestKeyPair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (k == nullptr) return;
    uint8_t pub[65];
    size_t len = 0;
    // The public key comes as the uncompressed point 04|X|Y. Any other shape drops the key and
    // leaves valid() false.
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 || len != 65 ||
        pub[0] != 0x04) {
        EVP_PKEY_free(k);
        return;
    }
    std::copy(pub + 1, pub + 65, m_pub.begin());
    m_key = k;
}

Sm2TestKeyPair::~Sm2TestKeyPair() { EVP_PKEY_free(pkey(m_key)); }

bool Sm2TestKeyPair::privateKey(uint8_t* out) const {
    BIGNUM* d = nullptr;
    const bool ok = m_key != nullptr && EVP_PKEY_get_bn_param(pkey(m_key), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                    BN_bn2binpad(d, out, 32) == 32;
    BN_clear_free(d);
    return ok;
}

std::optional<Bytes> Sm2TestKeyPair::decryptRaw(const Bytes& c) const {
    // C2 must hold at least one byte beyond the 64-byte C1 and the 32-byte C3.
    if (m_key == nullptr || c.size() <= 96) return std::nullopt;
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
    Bytes seq;
    putDer(seq, 0x02, derUnsigned(c.data(), 32));
    putDer(seq, 0x02, derUnsigned(c.data() + 32, 32));
    putDer(seq, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    putDer(seq, 0x04, Bytes(c.begin() + 96, c.end()));
    Bytes der;
    putDer(der, 0x30, seq);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey(m_key), nullptr);
    if (ctx == nullptr) return std::nullopt;
    std::optional<Bytes> result;
    size_t outLen = 0;
    // The first call only sizes the output. The second call decrypts, and outLen then holds the
    // real plaintext length.
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &outLen, der.data(), der.size()) == 1) {
        Bytes out(outLen);
        if (EVP_PKEY_decrypt(ctx, out.data(), &outLen, der.data(), der.size()) == 1) {
            out.resize(outLen);
            result = std::move(out);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

struct SecureChannelHandlers {
    static Reply sessionKey(const std::shared_ptr<SecureChannelModule>& m, ModuleState& s, const Request& q) {
        // Decrypts before taking the lock. The ciphertext is recorded whether or not it decrypts.
        std::optional<Bytes> key = m->m_keys->decryptRaw(q.data);
        std::lock_guard<std::mutex> lock(m->m_mutex);
        m->m_state.lastCiphertext = q.data;
        if (!key || key->size() != 16) {
            ++m->m_state.sessionKeysRejected;
            return statusReply(kStatusKeyRejected);
        }
        std::array<uint8_t, 16> k{};
        std::copy(key->begin(), key->end(), k.begin());
        // The key goes into the emulator's state for the later SM4 frames. A rejected key returns
        // before this line, so the channel keeps what it had.
        s.channel.sessionKey = k;
        m->m_state.lastKey = k;
        ++m->m_state.sessionKeysTaken;
        return Reply{};
    }
};

std::shared_ptr<SecureChannelModule> installSecureChannel(FpModuleEmulator& emu,
                                                           std::shared_ptr<Sm2TestKeyPair> keys) {
    auto m = std::make_shared<SecureChannelModule>(std::move(keys));
    // Replaces any B5 handler already set. The lambda holds m, which keeps the module alive as
    // long as the handler exists.
    emu.setCommand(kCmdSessionKey,
                   [m](ModuleState& s, const Request& q) { return SecureChannelHandlers::sessionKey(m, s, q); });
    return m;
}

}  // namespace fpemu

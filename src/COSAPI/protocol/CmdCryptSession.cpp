// The cipher contexts a key record keeps (CmdCryptParam::sm4Cbc), apart
// from the record itself so that users of the record alone need no cipher.
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <atomic>
#include <new>
#include <thread>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "WipedBuffer.h"
#include "crypto/CommUtil_Crypto.h"
#include "crypto/CommUtil_CryptoInner.h"

namespace {

// The cipher context of one direction under one key, reset to the IV before
// every call. The copy of the key is wiped with it (freeing a context wipes
// its key schedule).
class CipherContext {
public:
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { forget(); }

    // Frees the context (libcrypto wipes its key schedule) and wipes the key.
    void forget() {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
        m_keyed = false;
        WipeBytes(m_key, sizeof(m_key));
    }

    uint32_t run(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen, uint8_t* out,
                 size_t* outLen, bool encrypt) {
        if (std::memcmp(m_key, key, sizeof(m_key)) != 0) {
            std::memcpy(m_key, key, sizeof(m_key));
            m_keyed = false;
        }
        if (m_ctx == nullptr) m_ctx = EVP_CIPHER_CTX_new();
        if (m_ctx == nullptr) return COMMUTIL_CRYPTO_INIT_FAIL;
        // A new key is scheduled once, with the padding; afterwards only the
        // IV is reset, which looks nothing up and sets nothing else.
        if (!m_keyed) {
            const EVP_CIPHER* cipher = CommUtil_Inner_Cipher(COMMUTIL_CIPHER_SM4_CBC);
            if (cipher == nullptr || EVP_CipherInit_ex2(m_ctx, cipher, m_key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
                EVP_CIPHER_CTX_set_padding(m_ctx, 1) != 1)
                return COMMUTIL_CRYPTO_INIT_FAIL;
            m_keyed = true;
        } else if (EVP_CipherInit_ex2(m_ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
            m_keyed = false;
            return COMMUTIL_CRYPTO_INIT_FAIL;
        }
        if (inLen > static_cast<size_t>(INT_MAX) - 32) return COMMUTIL_ARGUMENTBAD;
        int written = 0;
        if (EVP_CipherUpdate(m_ctx, out, &written, in, static_cast<int>(inLen)) != 1)
            return COMMUTIL_CRYPTO_UPDATE_FAIL;
        size_t total = static_cast<size_t>(written);
        if (EVP_CipherFinal_ex(m_ctx, out + total, &written) != 1) return COMMUTIL_CRYPTO_FINAL_FAIL;
        *outLen = total + static_cast<size_t>(written);
        return COMMUTIL_OK;
    }

private:
    uint8_t m_key[16] = {};
    EVP_CIPHER_CTX* m_ctx = nullptr;
    bool m_keyed = false;
};

}  // namespace

// One encryption and one decryption context. A context is the call's alone
// while the call holds its `busy` flag (one atomic exchange to take it, a
// store to give it back: nothing else per call). A call that finds its
// direction busy (another thread ciphering the same way at that moment, as a
// cancel written while a command is framed) does not wait: it ciphers once
// with a context of its own, set up and freed for that call.
class CmdCryptSession {
public:
    uint32_t run(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen, uint8_t* out,
                 size_t* outLen, bool encrypt) {
        Direction& d = encrypt ? m_enc : m_dec;
        if (d.busy.exchange(true, std::memory_order_acquire)) {
            CipherContext once;
            return once.run(key, iv, in, inLen, out, outLen, encrypt);
        }
        const uint32_t ret = d.context.run(key, iv, in, inLen, out, outLen, encrypt);
        d.busy.store(false, std::memory_order_release);
        return ret;
    }

    // Waits for each direction's call under way (one cipher call) and
    // forgets the key its context holds.
    void wipe() {
        for (Direction* d : {&m_enc, &m_dec}) {
            while (d->busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
            d->context.forget();
            d->busy.store(false, std::memory_order_release);
        }
    }

private:
    struct Direction {
        std::atomic<bool> busy{false};
        CipherContext context;
    };
    Direction m_enc;
    Direction m_dec;
};

namespace {
void dropSession(CmdCryptSession* session) { delete session; }
void wipeSession(CmdCryptSession* session) { session->wipe(); }
const CmdCryptSessionOps kSessionOps = {dropSession, wipeSession};
}  // namespace

CmdCryptSession* CmdCryptSessionSlot::get() noexcept {
    CmdCryptSession* session = m_session.load(std::memory_order_acquire);
    if (session != nullptr) return session;
    CmdCryptSession* made = new (std::nothrow) CmdCryptSession();
    if (made == nullptr) return nullptr;
    m_ops.store(&kSessionOps, std::memory_order_relaxed);  // published by the exchange below
    // Two first calls at once: one session is kept, the other deleted.
    if (m_session.compare_exchange_strong(session, made, std::memory_order_acq_rel)) return made;
    delete made;
    return session;
}

uint32_t CmdCryptParam::sm4Cbc(const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen, bool encrypt) const {
    if (in == nullptr || out == nullptr || outLen == nullptr || inLen == 0) return COMMUTIL_ARGUMENTBAD;
    if (m_keyLen < 16 || m_ivLen < 16) return COMMUTIL_ARGUMENTBAD;
    CmdCryptSession* session = m_session.get();
    if (session == nullptr) return COMMUTIL_HOST_MEMORY;
    return session->run(m_key, m_iv, in, inLen, out, outLen, encrypt);
}

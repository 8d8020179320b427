// A binding's symmetric key record: key and IV with algorithm and mode. A null
// record passed to a binding means plaintext frames. The algorithm and mode
// are stored only; each codec has its cipher fixed.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>

#include "WipedBuffer.h"

enum _CmdCryptAlgID : uint32_t {
    CMDCRYPT_ALG_NONE = 0,
    CMDCRYPT_ALG_AES256 = 2,
    CMDCRYPT_ALG_SM4 = 3,
};

enum _CmdCryptMode : uint32_t {
    CMDCRYPT_MODE_NONE = 0,
    CMDCRYPT_MODE_ECB = 1,
    CMDCRYPT_MODE_CBC = 2,
};

// The cipher contexts of one key record (CmdCryptSession.cpp).
class CmdCryptSession;

// What a key record does with its cipher contexts: given by the file that
// makes them, so that a program whose records never cipher needs nothing of
// that file.
struct CmdCryptSessionOps {
    void (*drop)(CmdCryptSession*);  // deletes the contexts
    void (*wipe)(CmdCryptSession*);  // forgets their key (they stay, unkeyed)
};

// Where a key record keeps its cipher contexts: made on the record's first
// cipher call and deleted with the record. A copy of a record starts without
// any and makes its own on its first call (the contexts are keyed from the
// record's bytes each time they differ, so nothing of them needs copying).
// Reading it is one atomic load: no lock, no reference count per call.
class CmdCryptSessionSlot {
public:
    CmdCryptSessionSlot() noexcept = default;
    CmdCryptSessionSlot(const CmdCryptSessionSlot&) noexcept {}
    CmdCryptSessionSlot& operator=(const CmdCryptSessionSlot&) noexcept { return *this; }
    ~CmdCryptSessionSlot() {
        CmdCryptSession* session = m_session.load(std::memory_order_acquire);
        if (session != nullptr) m_ops.load(std::memory_order_relaxed)->drop(session);
    }
    // The session, made on first use; null when it cannot be allocated.
    CmdCryptSession* get() noexcept;
    // Wipes the key the contexts were set up with, waiting for a cipher call
    // under way to end (the contexts stay for the next key).
    void wipe() noexcept {
        CmdCryptSession* session = m_session.load(std::memory_order_acquire);
        if (session != nullptr) m_ops.load(std::memory_order_relaxed)->wipe(session);
    }

private:
    std::atomic<CmdCryptSession*> m_session{nullptr};
    std::atomic<const CmdCryptSessionOps*> m_ops{nullptr};  // published with the session
};

class CmdCryptParam {
public:
    static constexpr size_t KEY_CAPACITY = 128;
    static constexpr size_t IV_CAPACITY = 128;

    CmdCryptParam();
    // Wipes the key and IV: a session key must not linger in freed memory.
    ~CmdCryptParam();
    CmdCryptParam(const CmdCryptParam&) = default;
    CmdCryptParam& operator=(const CmdCryptParam&) = default;

    // Stores alg and mode first (also when the call then fails). A key given
    // as pointer and nonzero length replaces the stored key (nothing of a
    // longer old key is left past the new one); likewise the IV; an absent
    // one leaves the stored one unchanged. A key or IV above 128 bytes gives
    // DATA_LEN_ERROR and is not stored; the key is checked and stored before
    // the IV is looked at.
    uint32_t setSymmKey(_CmdCryptAlgID alg, _CmdCryptMode mode, const uint8_t* key, size_t keyLen,
                        const uint8_t* iv, size_t ivLen);
    // Wipes the key, in the record and in its cipher contexts (a cipher call
    // under way on another thread ends first), and leaves it empty; the IV,
    // algorithm and mode stay. For a channel switched off.
    void clearKey();

    uint8_t m_key[KEY_CAPACITY];
    size_t m_keyLen;
    uint8_t m_iv[IV_CAPACITY];
    size_t m_ivLen;
    _CmdCryptAlgID m_algId;
    _CmdCryptMode m_cryptMode;
    // Spare owned buffers; nothing in the protocol layer fills them.
    WipedBuffer m_extData1;
    WipedBuffer m_extData2;
    // Channel id used by the e-wallet HID binding for keyed frames.
    uint8_t m_channelId;

    // SM4-CBC with PKCS#7 padding under the first 16 bytes of m_key and m_iv,
    // as CommUtil_sm4_cbc does it (same codes), but with cipher contexts kept
    // with the record: the key is set up once for as long as it stays the
    // same, and only the IV is reset for each call. Safe to call from
    // several threads.
    uint32_t sm4Cbc(const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen, bool encrypt) const;

private:
    mutable CmdCryptSessionSlot m_session;
};

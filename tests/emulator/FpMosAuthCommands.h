// Module authentication of the emulated MOS module: the module holds a second
// SM2 key pair (made for the test) and answers the signature command B4 with
// its SM2 signature over the request data taken as the 32-byte digest itself
// (no hashing), r then s, 32 bytes each. Signing goes through the test's own
// libcrypto calls, nothing of the library under test.
//
// B4 answers: 00 and the 64-byte signature; kStatusRefused (FC) for data that
// is not 32 bytes. The module key pair can be swapped for another (a module
// whose key the host does not know).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

class MosAuthKeyPair {
public:
    MosAuthKeyPair();  // generates a fresh SM2 pair
    ~MosAuthKeyPair();
    MosAuthKeyPair(const MosAuthKeyPair&) = delete;
    MosAuthKeyPair& operator=(const MosAuthKeyPair&) = delete;

    bool valid() const { return m_key != nullptr; }
    const std::array<uint8_t, 64>& publicKey() const { return m_pub; }
    // r | s over `digest` (32 bytes); nothing when signing fails.
    std::optional<Bytes> signDigest(const Bytes& digest) const;
    // Checks r | s over `digest` with this pair's public key.
    bool verifyDigest(const Bytes& digest, const Bytes& rs) const;

private:
    void* m_key = nullptr;  // EVP_PKEY*
    std::array<uint8_t, 64> m_pub{};
};

struct MosAuthState {
    std::vector<Bytes> challenges;  // B4 data as received
    std::vector<bool> encrypted;    // whether each B4 came encrypted
};

class MosAuthModule {
public:
    explicit MosAuthModule(std::shared_ptr<MosAuthKeyPair> keys) : m_keys(std::move(keys)) {}
    MosAuthState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    friend struct MosAuthHandlers;
    std::shared_ptr<MosAuthKeyPair> m_keys;
    mutable std::mutex m_mutex;
    MosAuthState m_state;
};

// Registers B4 (replacing any earlier handler) over the key pair.
std::shared_ptr<MosAuthModule> installMosAuthentication(FpModuleEmulator& emu, std::shared_ptr<MosAuthKeyPair> keys);

}  // namespace fpemu

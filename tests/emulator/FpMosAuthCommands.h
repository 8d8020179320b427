// Module authentication of the emulated MOS module: the module holds a second
// SM2 key pair (made for the test) and answers the signature command B4 with
// its SM2 signature over the request data taken as the 32-byte digest itself
// (no hashing), r then s, 32 bytes each. Signing goes through the test's own
// libcrypto calls, nothing of the library under test.
//
// B4 answers: 00 and the 64-byte signature; FC for data that is not 32
// bytes.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FpModuleEmulator.h"
#include "FpSecureChannelCommands.h"

namespace fpemu {

// The module's authentication key pair: an SM2 pair made for the test.
using MosAuthKeyPair = Sm2TestKeyPair;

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

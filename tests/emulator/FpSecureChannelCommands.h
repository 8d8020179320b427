// Secure channel of the emulated module: the module holds an SM2 key pair
// (made for the test); B5 carries a host session key encrypted under its
// public key as raw C1 (X|Y, 64) | C3 (SM3, 32) | C2. The module decrypts it
// with its own libcrypto calls (nothing of the library under test), and from
// then on takes and gives SM4-CBC frames with flag byte 1 under that key and
// the B1 IV (the frame layer of the emulator does the SM4 part).
//
// B5 answers: 00 and the key switched on; kStatusKeyRejected when the
// ciphertext does not decrypt under the module's key (a host that used
// another public key) or the key is not 16 bytes; the channel is then left
// as it was.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kCmdSessionKey = 0xB5;
constexpr uint8_t kStatusKeyRejected = 0xD2;

// An SM2 key pair generated for the test. The public key is X|Y (64 bytes).
class Sm2TestKeyPair {
public:
    Sm2TestKeyPair();  // generates a fresh pair
    ~Sm2TestKeyPair();
    Sm2TestKeyPair(const Sm2TestKeyPair&) = delete;
    Sm2TestKeyPair& operator=(const Sm2TestKeyPair&) = delete;

    bool valid() const { return m_key != nullptr; }
    const std::array<uint8_t, 64>& publicKey() const { return m_pub; }
    // The private scalar, 32 bytes big-endian (a test that works out what a
    // ciphertext under this key hides); false when there is no key.
    bool privateKey(uint8_t* out) const;
    // Decrypts raw C1|C3|C2; nothing when it does not decrypt.
    std::optional<Bytes> decryptRaw(const Bytes& c1c3c2) const;
    // r | s of the SM2 signature over a 32-byte digest taken as it is (the
    // MOS module authentication, FpMosAuthCommands.cpp).
    std::optional<Bytes> signDigest(const Bytes& digest) const;

private:
    void* m_key = nullptr;  // EVP_PKEY*
    std::array<uint8_t, 64> m_pub{};
};

struct SecureChannelState {
    unsigned sessionKeysTaken = 0;
    unsigned sessionKeysRejected = 0;
    Bytes lastCiphertext;  // the last B5 data as received
    std::optional<std::array<uint8_t, 16>> lastKey;
};

class SecureChannelModule {
public:
    explicit SecureChannelModule(std::shared_ptr<Sm2TestKeyPair> keys) : m_keys(std::move(keys)) {}
    const Sm2TestKeyPair& keys() const { return *m_keys; }
    SecureChannelState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    friend struct SecureChannelHandlers;
    std::shared_ptr<Sm2TestKeyPair> m_keys;
    mutable std::mutex m_mutex;
    SecureChannelState m_state;
};

// Registers B5 over the module's key pair.
std::shared_ptr<SecureChannelModule> installSecureChannel(FpModuleEmulator& emu,
                                                           std::shared_ptr<Sm2TestKeyPair> keys);

}  // namespace fpemu

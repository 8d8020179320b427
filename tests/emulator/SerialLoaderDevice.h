// Module side of the serial firmware loaders, written from the wire format
// with OpenSSL directly (independently of the library's crypto helpers):
//
//   EE E0 01 ...   -> BE16 held-record count, 00 00
//   EE E0 04 ...   -> the version answer as configured
//   EE E0 EE ...   -> the version byte
//   EE E0 02 x 00 00 LE16 n + n   encrypted block (x: 0 first, 1 further, 2 last):
//                  decrypted with Triple-DES EDE3 ECB, PKCS#7, under the
//                  working key (the loader's wrapped transport key unwrapped
//                  with its Triple-DES key, 16 bytes then their first 8) and
//                  appended to the image
//   EE E0 02 03 01 00 21 00 + SHA-256 + 01   end: the digest must be the
//                  image's (else status kStatusBadImage)
//   EE anything else            one record of the FP loader (kept whole)
//   any other command byte      one record of the M517 loader (cmd + data)
//
// It serves two links: installed in the fingerprint-module emulator's
// command table (bare module frames on a serial line), and as the module
// command handler of the lock-module peer (module-command packets).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kCmdLoader = 0xEE;
constexpr uint8_t kStatusBadImage = 0x0B;
constexpr uint8_t kStatusRefused = 0x01;

struct LoaderBlock {
    Bytes head;            // the five head bytes E0 02 x 00 00
    size_t cipherLen = 0;  // the LE16 length field
    size_t plainLen = 0;   // bytes it decrypted to
};

struct SerialLoaderState {
    Bytes versionAnswer = {'V', 'X', 'L', 'D', 'R', ' ', '2', '.', '0', 0x90, 0x00};  // E0 04
    uint8_t versionByte = 0x06;                                                  // E0 EE
    uint16_t heldRecords = 0;                                                    // E0 01

    std::vector<LoaderBlock> blocks;
    Bytes image;             // decrypted blocks, in order
    bool finished = false;   // the digest command came and matched
    unsigned badBlocks = 0;  // blocks that did not decrypt or whose length field was wrong
    unsigned badDigests = 0;

    std::vector<Bytes> records;   // record commands: M517 cmd + data, FP loader EE data
    std::vector<Bytes> commands;  // every command as cmd + data, in order
    std::optional<size_t> failCommand;  // this command (0-based, all commands) answers kStatusRefused
};

class SerialLoaderDevice {
public:
    // Status and answer data of one command.
    std::pair<uint8_t, Bytes> handle(uint8_t cmd, const Bytes& data);

    // Registers EE and the record command bytes in the emulator's table.
    void install(FpModuleEmulator& emu, const std::vector<uint8_t>& recordCommands = {});
    // For the lock-module peer: module-command body in, answer body out.
    Bytes lockModuleBody(const Bytes& body);

    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    SerialLoaderState snapshot() const;

    // The working key from the loader secrets in force.
    static Bytes workingKey();

private:
    std::pair<uint8_t, Bytes> block(const Bytes& data);
    std::pair<uint8_t, Bytes> finish(const Bytes& data);

    mutable std::mutex m_mutex;
    SerialLoaderState m_state;
};

}  // namespace fpemu

// Per-finger data of the emulated HLNV module edition: self data (50), per
// slot template (51/52), hash (53/54) and a 96-byte name field (55/56), FIDO
// commands (5F: the reply is the command reversed, or a set reply) and the
// multi-finger flag (A6 set, A5 get). A get of a slot never written is
// refused; a set of the wrong length is refused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kHlnvStatusRefused = 0xFC;

struct HlnvSlot {
    std::optional<Bytes> templ;
    std::optional<Bytes> hash;
    std::optional<Bytes> nameField;  // 96 bytes as written
};

struct HlnvState {
    std::optional<Bytes> selfData;
    std::map<uint8_t, HlnvSlot> slots;
    uint8_t multiFinger = 0xFF;
    Bytes lastFido;
    std::optional<Bytes> fidoReply;
};

class HlnvStore {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    HlnvState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    mutable std::mutex m_mutex;
    HlnvState m_state;
};

// Registers 50-56, 5F, A5 and A6 on the emulator (A5/A6 in their HLNV meaning).
std::shared_ptr<HlnvStore> installHlnvCommands(FpModuleEmulator& emu);

}  // namespace fpemu

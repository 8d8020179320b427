// The fingerprint key (FpKeyApduPeer) behind the module emulator with an
// answer gate on its state APDU, for the threaded key classes:
//   - while the gate holds, the key's answers to 80 F5 00 (its state) are
//     kept instead of sent; release() sends the oldest. The abort (80 F4)
//     drops the kept answers when it arrives: the key abandons the state it
//     was asked for and answers the abort (9000 without data);
//   - a key that reports its states by itself (the UART-bridged key) is
//     made to send one with pushState(), any answer with pushAnswer(), and a
//     frame the host cannot unwrap with pushBroken().
// The key is reached as the emulator's payload hook (tag frames: the
// vendor-class USB key) or as its 0x80 command (module frames: the serial
// line, bare; the UART bridge, in C1/C0 pieces).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "FpKeyApduPeer.h"
#include "FpModuleEmulator.h"

namespace fpemu {

class FpKeyStateGate {
public:
    enum class Carrier {
        TagPayload,     // the APDU is a tag frame's payload
        ModuleCommand,  // the APDU is a module frame's body (command 0x80)
    };
    // `pieces`: answers the key sends by itself go out in C1/C0 pieces.
    FpKeyStateGate(FpModuleEmulator& emu, FpKeyApduPeer& key, Carrier carrier, bool pieces = false);
    // Ordered after the last handler run on the transport's thread.
    ~FpKeyStateGate() { std::lock_guard<std::mutex> lock(m_mutex); }
    FpKeyStateGate(const FpKeyStateGate&) = delete;
    FpKeyStateGate& operator=(const FpKeyStateGate&) = delete;

    void hold(bool on);
    // While silent the key answers neither the state APDU nor the abort:
    // those answers are kept in the order they were made (the abort
    // drops nothing), release() sends the oldest.
    void silence(bool on);
    // Waits until the abort has arrived `n` times in all.
    bool waitAborts(unsigned n, std::chrono::milliseconds wait);
    unsigned aborts() const;
    // Waits until `n` state answers are kept.
    bool waitHeld(size_t n = 1, std::chrono::milliseconds wait = kGateWait);
    // Waits until the state APDU has arrived `n` times in all.
    bool waitSeen(unsigned n, std::chrono::milliseconds wait = kGateWait);
    bool release();
    unsigned seen() const;
    size_t dropped() const;

    // The key sends its next state by itself; returns the state byte (0
    // when the answer carried none).
    uint8_t pushState();
    // The key sends `answer` (data, SW1 SW2) by itself.
    void pushAnswer(const Bytes& answer);
    // The key sends a frame whose check bytes are wrong.
    void pushBroken();

    // The frame an answer travels in, as this carrier sends it.
    Bytes frameOf(const Bytes& answer, bool brokenCrc = false) const;

private:
    // The key's answer to an APDU that arrived; nothing when kept.
    std::optional<Bytes> onApdu(const Bytes& apdu);
    void send(const Bytes& frame);

    FpModuleEmulator& m_emu;
    FpKeyApduPeer& m_key;
    Carrier m_carrier;
    bool m_pieces;
    Bytes m_answerHeader;
    size_t m_chunkSize;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Bytes> m_held;  // kept answers (data, SW1 SW2)
    bool m_holding = false;
    bool m_silent = false;
    unsigned m_seen = 0;
    unsigned m_aborts = 0;
    size_t m_dropped = 0;
};

}  // namespace fpemu

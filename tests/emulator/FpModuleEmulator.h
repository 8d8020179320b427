// Fingerprint-module emulator, device side, at byte level.
//
// The host writes bytes in (hostWrite) and reads bytes out (hostRead); how
// they travel is the business of an adapter (the DeviceIo test transport in
// FpModuleDeviceIoAdapter.h, the umockdev USB harness in FpModuleUsbAdapter.h).
//
// Layers:
//   - stream:  collects written bytes into tag frames (or C1/C0 pieces, or
//              bare module frames when tag framing is off);
//   - frame:   FpModuleFrame.h (sync, length, CRC-16, SM4-CBC);
//   - command: a table keyed by the command byte; a handler gets the module
//              state and the decoded request and returns the status byte and
//              answer data.
// Everything the module "is" lives in one ModuleState. Later command groups
// (fingerprint state machine, device management, loader, secure channel,
// identity table) register their handlers with setCommand()/setCommands()
// and keep their state in ModuleState or in a group object; the family
// profiles of FpProfiles.h say which group serves each byte on a family.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FpModuleFrame.h"

namespace fpemu {

// How long a test waits for a command or an answer it expects. The wait ends
// as soon as the thing comes, so the bound only counts when it never comes:
// long enough that a loaded machine never reaches it.
inline constexpr std::chrono::milliseconds kGateWait{30000};

// Status bytes of the module (first byte of every answer body).
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusUnknownCommand = 0xFC;
constexpr uint8_t kStatusBusy = 0xFF;

// Connect-time command bytes.
constexpr uint8_t kCmdDeviceInfo = 0xA1;
constexpr uint8_t kCmdProductId = 0xA7;
constexpr uint8_t kCmdVersionText = 0xA9;
constexpr uint8_t kCmdChannelIv = 0xB1;
constexpr uint8_t kCmdCapturesPerEnroll = 0xB7;
constexpr uint8_t kCmdModuleId = 0xFC;

// One decoded command.
struct Request {
    uint8_t cmd = 0;
    Bytes data;
    bool encrypted = false;
};

// What a handler answers.
struct Reply {
    uint8_t status = kStatusOk;
    Bytes data;
    bool silent = false;  // the module sends nothing back (e.g. it restarts)
};

// Identity and connect-time facts of the module.
struct ModuleInfo {
    std::array<uint8_t, 4> version = {0x04, 0x01, 0x00, 0x17};  // A1 bytes 0-3 as the module sends them
    uint8_t capacity = 100;                                      // A1 byte 4
    uint8_t firstIndex = 1;                                      // A1 byte 5
    std::array<uint8_t, 32> serial{};                            // A1 bytes 6-37
    Bytes a1Tail;                                                // extra bytes after byte 37
    std::array<uint8_t, 16> iv{};                                // B1 answer
    uint8_t capturesPerEnroll = 6;                               // B7 byte 0
    uint16_t productId = 0x0F09;                                 // A7 bytes 0-1, big-endian
    size_t productIdAnswerLen = 64;                              // A7 answer length
    std::string versionText = "VXEMU FPM 4.1.23";                // A9 answer (not terminated)
    Bytes moduleId;                                              // FC answer (at most 32 bytes on a real module)
    ModuleInfo();
};

// What the module does with a frame it cannot read (bad sync, bad CRC,
// empty body, undecryptable body): module editions either stay silent or
// answer with a status, and the library must cope with both.
enum class BadFramePolicy { Silence, AnswerStatus };

// How the answer body travels relative to its command.
enum class AnswerCrypt { Mirror, Always, Never };
enum class AnswerChunking { Mirror, Never, Always };

struct WireSettings {
    bool tagFraming = true;          // false: bare module frames (serial line)
    Bytes commandHeader = kTagHeader;  // expected at the start of each command frame
    Bytes answerHeader = kTagHeader;   // put before each answer
    AnswerChunking answerChunking = AnswerChunking::Mirror;
    size_t chunkSize = kCascadeChunkSize;
    AnswerCrypt answerCrypt = AnswerCrypt::Mirror;
    BadFramePolicy badFramePolicy = BadFramePolicy::Silence;
    uint8_t badFrameStatus = kStatusUnknownCommand;
    uint8_t unknownCommandStatus = kStatusUnknownCommand;
};

// Secure-channel state. The IV is ModuleInfo::iv.
struct ChannelState {
    std::optional<std::array<uint8_t, 16>> sessionKey;  // set: encrypted frames are accepted
};

// Fault switches. Each count is used up one answer at a time; `onlyCommand`
// (when set) limits all of them to one command byte.
struct FaultSwitches {
    std::optional<uint8_t> onlyCommand;
    unsigned dropAnswers = 0;     // run the command, send nothing
    unsigned corruptCrc = 0;      // answer with a wrong CRC
    unsigned busyAnswers = 0;     // answer status FF without running the command
    unsigned delayedAnswers = 0;  // hold the answer back by delayMs
    uint32_t delayMs = 0;
};

// True when the fault switches apply to command `cmd`.
inline bool faultApplies(const FaultSwitches& f, uint8_t cmd) { return !f.onlyCommand || *f.onlyCommand == cmd; }

struct Counters {
    unsigned framesReceived = 0;
    unsigned badFrames = 0;
    unsigned answersQueued = 0;
    unsigned answersDropped = 0;
    // Bare frames (serial line): bytes skipped before a frame, and the frames
    // that came behind a wake-up prefix FF FF.
    size_t bytesSkipped = 0;
    unsigned wakeUpPrefixes = 0;
    std::map<uint8_t, unsigned> perCommand;  // commands run (busy answers excluded)
};

// The whole module.
struct ModuleState {
    ModuleInfo info;
    WireSettings wire;
    ChannelState channel;
    FaultSwitches faults;
    Counters counters;
    std::vector<Request> history;                   // every decoded command, in order
    std::map<uint8_t, std::deque<Reply>> scripted;  // one-shot answers that win over the handler
};

using CommandHandler = std::function<Reply(ModuleState&, const Request&)>;
// A group of commands, or a family's whole profile: command byte -> handler
// (FpProfiles.h composes the groups into per-family profiles).
using CommandTable = std::map<uint8_t, CommandHandler>;

// What a payload hook makes of one tag-frame payload: not its business (the
// module handles it as usual), or handled, with the payload of the answer's
// tag frame (none: nothing is sent back).
struct PayloadOutcome {
    bool handled = false;
    std::optional<Bytes> answer;
};
// Sees every tag-frame payload before the module does (a loader personality
// that speaks another protocol on the same wire). Runs under the emulator's
// lock: it must not call back into the emulator.
using PayloadHook = std::function<PayloadOutcome(ModuleState&, const Bytes& payload)>;

class FpModuleEmulator {
public:
    FpModuleEmulator();  // connect-time commands registered
    FpModuleEmulator(const FpModuleEmulator&) = delete;
    FpModuleEmulator& operator=(const FpModuleEmulator&) = delete;

    // --- command table
    void setCommand(uint8_t cmd, CommandHandler handler);
    // Every row of `table`, replacing what those bytes meant before.
    void setCommands(const CommandTable& table);
    void removeCommand(uint8_t cmd);
    bool hasCommand(uint8_t cmd) const;

    // --- state (all access under the emulator's lock)
    template <class F>
    auto withState(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    ModuleState snapshot() const;

    // --- byte stream
    // Host -> module. Bytes may arrive in any split; complete frames are run
    // at once and their answers queued.
    void hostWrite(const uint8_t* data, size_t len);
    void hostWrite(const Bytes& b) { hostWrite(b.data(), b.size()); }
    // Module -> host: one queued answer unit (a whole answer frame, or one
    // piece when answering in chunks). Waits up to `wait` for one to be ready.
    bool hostRead(Bytes& out, std::chrono::milliseconds wait);
    // Time until the next answer unit is ready (zero when ready now), or
    // nothing when no answer is queued.
    std::optional<std::chrono::milliseconds> nextAnswerIn() const;
    size_t pendingAnswers() const;
    // Queue raw bytes as one answer unit, bypassing the module (scripted
    // peers: malformed answers, hand-made chunk sequences).
    void queueRawAnswer(const Bytes& unit, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void discardAnswers();
    // Forget half-received bytes and queued answers (a bus reset).
    void resetStream();

    // Called (outside the lock) whenever an answer unit is queued.
    void setAnswerListener(std::function<void()> listener);
    // Installs (or, with an empty function, removes) the payload hook.
    void setPayloadHook(PayloadHook hook);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Bytes bytes;
        Clock::time_point readyAt;
    };

    // All under m_mutex; return the number of answer units queued.
    size_t parseStreamLocked();
    size_t parseTaggedLocked();
    size_t parseBareLocked();
    size_t handleModuleFrameLocked(const uint8_t* frame, size_t len, bool chunked);
    size_t badFrameLocked(bool chunked);
    size_t queueAnswerLocked(const Reply& reply, bool commandEncrypted, bool chunked, bool corruptCrc,
                             uint32_t delayMs);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    ModuleState m_state;
    std::map<uint8_t, CommandHandler> m_commands;
    Bytes m_in;            // bytes written and not yet parsed
    Bytes m_chunkPayload;  // payload of C1 pieces received so far
    Bytes m_skipped;       // bare frames: bytes skipped since the last frame
    bool m_inChunks = false;
    std::deque<Pending> m_out;
    std::function<void()> m_listener;
    PayloadHook m_payloadHook;
};

// The connect-time commands (A1, A7, A9, B1, B7, FC).
CommandTable connectCommandTable();
void registerConnectCommands(FpModuleEmulator& emu);

// Replies: status OK with `data`, or `status` without data.
Reply dataReply(Bytes data);
Reply statusReply(uint8_t status);
// The A1 answer of a module with `info` (version, capacity, first index,
// serial, extra tail); groups that take A1 over reuse it.
Reply deviceInfoReply(const ModuleInfo& info);

}  // namespace fpemu

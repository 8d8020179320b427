// The fingerprint side of the emulated match-on-chip module: its template
// slots, the running enrolment or verification, and a scriptable finger.
//
// A test queues touches (good, redundant, bad image, no finger, partial,
// several fingers, lift), each carrying the identity of the finger that
// touches (or the finger presented at the moment, setPresentedFinger). The
// module consumes one queued event per state poll (0xF1), so a script plays
// out the same way every time, however fast the host polls.
//
// Enrolment (0x31): every good touch is counted; after the capture count of
// good touches the template of the first good finger is stored in the target
// slot and the state becomes "done" (E1). After a touch the finger must be
// lifted: the state shows "lift finger" (EB) until a Lift event is consumed,
// then "waiting" (E0), so two accepted touches always have a different state
// between them. A "no finger" touch needs no lift.
//
// Verification (0x32 one slot, 0x33 a list or all): the first usable touch
// decides: E1 + BE16 slot + BE16 score when the finger matches a candidate
// slot, E2 when it matches none; an unusable touch (bad image, no finger,
// partial, several fingers, redundant) ends the verification with its code,
// and the host starts a new one.
//
// Where module firmware editions answer differently, the emulator can do
// each: the choice is a switch in FingerSettings, its default noted there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

// Fingerprint command bytes.
constexpr uint8_t kCmdDelete = 0x0C;
constexpr uint8_t kCmdDeleteAll = 0x0D;
constexpr uint8_t kCmdIndexTableBios = 0x1E;
constexpr uint8_t kCmdIndexTable = 0x1F;
constexpr uint8_t kCmdEnroll = 0x31;
constexpr uint8_t kCmdVerify = 0x32;
constexpr uint8_t kCmdIdentify = 0x33;
constexpr uint8_t kCmdCalibrate = 0x40;
constexpr uint8_t kCmdImage0 = 0x43;
constexpr uint8_t kCmdImage1 = 0x44;
constexpr uint8_t kCmdImage2 = 0x45;
constexpr uint8_t kCmdImageStart = 0x46;  // chunked image (type 3)
constexpr uint8_t kCmdImageChunk = 0x47;  // 00 00: query; 01 i: chunk i
constexpr uint8_t kCmdCompare = 0xA3;
constexpr uint8_t kCmdState = 0xF1;
constexpr uint8_t kCmdCancel = 0xF2;

enum class TouchKind { Good, Redundant, BadImage, NoFinger, Partial, MultiFinger, Lift };

// Finger identity 0 means "the finger presented at the time the touch is
// consumed".
constexpr uint32_t kPresentedFinger = 0;

struct Touch {
    TouchKind kind = TouchKind::Good;
    uint32_t finger = kPresentedFinger;
};

// F1 when no operation runs.
enum class IdlePoll {
    RepeatLast,    // the last final state again (state invalid when nothing ran yet) [default]
    Waiting,       // E0
    StateInvalid,  // FB
};

// F2's answer.
enum class CancelAnswer {
    CancelledWhenRunning,  // E3 when an operation was cancelled, 00 when idle [default]
    AlwaysOk,              // 00
    AlwaysCancelled,       // E3, also when idle
};

// Captures an enrolment takes.
enum class CaptureCount {
    FromRequest,  // the count byte of 0x31 (the module's own count when it is 0) [default]
    FromModule,   // always the module's own count (B7 answer)
};

struct FingerSettings {
    // Status bytes, one chosen among the equivalents the host maps alike.
    uint8_t okStatus = 0x00;          // command accepted (00 / E1 / D1 / F1)
    uint8_t waitingStatus = 0xE0;     // E0 / D0 / F0
    uint8_t doneStatus = 0xE1;        // enrolment stored, match (E1 / D1 / F1 / 00)
    uint8_t failedStatus = 0xE2;      // no match, rejected request (E2 / D2 / F2)
    uint8_t cancelledStatus = 0xE3;   // E3 / D3 / F3
    uint8_t goodStatus = 0xE4;
    uint8_t redundantStatus = 0xE5;
    uint8_t badImageStatus = 0xE6;
    uint8_t noFingerStatus = 0xE7;    // E7 / D4 / F4
    uint8_t partialStatus = 0xE8;     // E8 / D5 / F5
    uint8_t liftStatus = 0xEB;        // EB / D6
    uint8_t multiFingerStatus = 0xEC;
    uint8_t stateInvalidStatus = 0xFB;  // FA / FB

    // true: a touch result repeats on every poll until the lift (instead of
    // one report followed by EB). Default false.
    bool latchTouch = false;
    // true: the last good touch of an enrolment shows E4 on one poll before
    // the enrolment reports E1; false: that poll reports E1 at once.
    bool reportFinalGoodTouch = true;
    IdlePoll idlePoll = IdlePoll::RepeatLast;
    CancelAnswer cancelAnswer = CancelAnswer::CancelledWhenRunning;
    CaptureCount captureCount = CaptureCount::FromRequest;
    // 0x31 for a slot that already holds a template: nothing = accepted, the
    // template is replaced when the enrolment completes (default); a value =
    // refused with that status.
    std::optional<uint8_t> occupiedSlotStatus;
    // Score answered with a match.
    uint16_t matchScore = 100;
    // Non-zero: the answer to 0xF2 is sent this many milliseconds late (past
    // the host's 32 ms). Uses the emulator's delayed-answer fault, so it
    // works unless the test limits faults to another command.
    uint32_t lateCancelMs = 0;
    // Index tables are at least this long (so that hosts reading a fixed
    // 32-byte table work), else ceil(capacity / 8).
    size_t minIndexTableBytes = 32;
    // Image sizes of types 0, 1, 2 (bytes (i + 17 * type) & 0xFF).
    size_t imageBytes[3] = {4096, 2048, 1024};
    // Chunk sizes of the chunked image (type 3); its bytes are a fixed
    // pseudo-random sequence (chunkedImage()).
    std::vector<size_t> chunkSizes = {3400, 100};
};

enum class FingerOp { Idle, Enrolling, Verifying, Capturing };

struct EnrollRequest {
    uint16_t slot = 0;
    uint8_t count = 0;
    uint8_t reserved = 0;
    uint8_t options = 0;
};

class FingerModel {
public:
    FingerModel() = default;
    FingerModel(const FingerModel&) = delete;
    FingerModel& operator=(const FingerModel&) = delete;

    // --- script (any thread)
    void setSettings(const FingerSettings& s);
    FingerSettings settings() const;
    template <class F>
    void editSettings(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f(m_settings);
    }
    void setPresentedFinger(uint32_t finger);
    void queueTouch(Touch t);
    void queueTouch(TouchKind kind, uint32_t finger = kPresentedFinger) { queueTouch(Touch{kind, finger}); }
    void queueTouches(std::initializer_list<Touch> touches);
    // `goods` good touches of `finger`, each followed by a lift.
    void queueGoodTouches(unsigned goods, uint32_t finger = kPresentedFinger);
    void clearTouches();
    size_t pendingTouches() const;

    // --- slots (test set-up and inspection)
    void storeTemplate(uint16_t slot, uint32_t finger);
    void storeBiosTemplate(uint16_t slot, uint32_t finger);
    std::optional<uint32_t> fingerAt(uint16_t slot) const;
    std::vector<uint16_t> enrolledSlots() const;

    // --- inspection
    FingerOp operation() const;
    std::optional<EnrollRequest> lastEnrollRequest() const;
    std::optional<uint16_t> lastVerifyParam() const;
    std::vector<uint16_t> lastCandidates() const;  // empty: all enrolled slots
    unsigned calibrations() const;
    unsigned cancels() const;

    // --- command handlers (called by the emulator under its lock)
    Reply onEnroll(ModuleState& s, const Request& r);
    Reply onVerify(ModuleState& s, const Request& r);
    Reply onIdentify(ModuleState& s, const Request& r);
    Reply onState(ModuleState& s, const Request& r);
    Reply onCancel(ModuleState& s, const Request& r);
    Reply onIndexTable(ModuleState& s, const Request& r, bool bios);
    Reply onDelete(ModuleState& s, const Request& r);
    Reply onDeleteAll(ModuleState& s, const Request& r);
    Reply onCalibrate(ModuleState& s, const Request& r);
    Reply onImage(ModuleState& s, const Request& r, unsigned type);
    Reply onCompare(ModuleState& s, const Request& r);
    // Chunked image: 46 starts a capture; 47 00 00 consumes one touch while
    // the capture waits (E0 nothing / lift, E7 no finger, E8 partial, E6 bad
    // image ends it) and, once a good touch came, answers 00 + number of
    // chunks; 47 01 i answers chunk i. A cancel ends a waiting capture; a
    // query after that answers the cancel's final state (E3).
    Reply onImageStart(ModuleState& s, const Request& r);
    Reply onImageChunk(ModuleState& s, const Request& r);
    // The whole chunked image as the chunks carry it.
    Bytes chunkedImage() const;
    unsigned imageStarts() const;

private:
    enum class Phase { WaitTouch, WaitLift, Stored };

    Reply status(uint8_t st) const;
    Reply finishLocked(Reply final);
    Reply pollEnrollLocked();
    Reply pollVerifyLocked();
    uint8_t touchStatusLocked(TouchKind k) const;
    uint32_t identityLocked(const Touch& t) const;
    void startVerifyLocked(std::vector<uint16_t> candidates);

    mutable std::mutex m_mutex;
    FingerSettings m_settings;
    std::map<uint16_t, uint32_t> m_enrolled;  // slot -> finger
    std::map<uint16_t, uint32_t> m_bios;
    std::deque<Touch> m_touches;
    uint32_t m_presented = 1;

    FingerOp m_op = FingerOp::Idle;
    Phase m_phase = Phase::WaitTouch;
    uint16_t m_target = 0;
    unsigned m_need = 0;
    unsigned m_good = 0;
    uint32_t m_enrollFinger = 0;
    uint8_t m_lastTouch = 0;
    std::vector<uint16_t> m_candidates;  // empty: all enrolled
    std::optional<Reply> m_lastFinal;

    std::optional<EnrollRequest> m_lastEnroll;
    std::optional<uint16_t> m_lastVerifyParam;
    unsigned m_calibrations = 0;
    unsigned m_cancels = 0;
    bool m_imageReady = false;
    unsigned m_imageStarts = 0;
};

}  // namespace fpemu

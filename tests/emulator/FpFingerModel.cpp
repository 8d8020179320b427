/*
 * Runs the fingerprint state machine behind the emulated module's commands. A handler starts an
 * enrolment, verification or chunked capture, and each later state poll (F1) or chunk query
 * consumes at most one queued touch and answers with a status taken from FingerSettings. The
 * public methods take m_mutex, and the private helpers run while it is held. finishLocked returns
 * the model to idle and keeps the final reply, which idle polls and chunk queries can answer
 * again. Templates live in two slot maps, normal and BIOS, which are read by verification,
 * comparison and the index tables.
 */
#include "FpFingerModel.h"

#include <algorithm>

namespace fpemu {

namespace {
// Reads a big-endian 16-bit value at offset at; bytes 01 2C give 300.
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

// --- script -----------------------------------------------------------------
void FingerModel::setSettings(const FingerSettings& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = s;
}

FingerSettings FingerModel::settings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

void FingerModel::setPresentedFinger(uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_presented = finger;
}

void FingerModel::queueTouch(Touch t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_touches.push_back(t);
}

void FingerModel::queueTouches(std::initializer_list<Touch> touches) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_touches.insert(m_touches.end(), touches.begin(), touches.end());
}

// Each good touch is followed by a lift because enrolment stays in WaitLift until it consumes a
// lift. For example, goods = 3 queues six events.
void FingerModel::queueGoodTouches(unsigned goods, uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (unsigned i = 0; i < goods; ++i) {
        m_touches.push_back(Touch{TouchKind::Good, finger});
        m_touches.push_back(Touch{TouchKind::Lift, finger});
    }
}

void FingerModel::clearTouches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_touches.clear();
}

// The status ends the next F1 poll of a running enrolment or verification and is then cleared.
// nullopt withdraws an interrupt that has not yet fired.
void FingerModel::interruptNextPoll(std::optional<uint8_t> status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupt = status;
}

size_t FingerModel::pendingTouches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_touches.size();
}

// --- slots --------------------------------------------------------------------
void FingerModel::storeTemplate(uint16_t slot, uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enrolled[slot] = finger;
}

void FingerModel::storeBiosTemplate(uint16_t slot, uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bios[slot] = finger;
}

std::optional<uint32_t> FingerModel::fingerAt(uint16_t slot) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_enrolled.find(slot);
    if (it == m_enrolled.end()) return std::nullopt;
    return it->second;
}

std::vector<uint16_t> FingerModel::enrolledSlots() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint16_t> v;
    for (const auto& kv : m_enrolled) v.push_back(kv.first);
    return v;
}

// --- inspection -----------------------------------------------------------------
FingerOp FingerModel::operation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_op;
}

// True when the next poll cannot move the operation forward with what is queued. While enrolling,
// that means an empty queue while waiting for a touch, or no lift at the front while waiting for a
// lift. Otherwise it means every queued event is a lift. It is false when idle, when an interrupt
// is pending, once the template is stored, or once a capture's image is ready.
bool FingerModel::waitingForTouch() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_op == FingerOp::Idle || m_interrupt) return false;
    const bool liftNext = !m_touches.empty() && m_touches.front().kind == TouchKind::Lift;
    if (m_op == FingerOp::Enrolling) {
        if (m_phase == Phase::Stored) return false;
        if (m_phase == Phase::WaitLift) return !liftNext;
        return m_touches.empty();
    }
    if (m_op == FingerOp::Capturing && m_imageReady) return false;
    // Verifications and captures pass over lifts.
    for (const Touch& t : m_touches)
        if (t.kind != TouchKind::Lift) return false;
    return true;
}

std::optional<EnrollRequest> FingerModel::lastEnrollRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastEnroll;
}

std::optional<uint16_t> FingerModel::lastVerifyParam() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastVerifyParam;
}

std::vector<uint16_t> FingerModel::lastCandidates() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_candidates;
}

unsigned FingerModel::calibrations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calibrations;
}

unsigned FingerModel::cancels() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancels;
}

// --- state machine ----------------------------------------------------------------
Reply FingerModel::status(uint8_t st) const { return statusReply(st); }

// A non-zero slotCount overrides the capacity the module reports. Slot numbers in requests must be
// below this value.
size_t FingerModel::slotsLocked(const ModuleState& ms) const {
    return m_settings.slotCount != 0 ? m_settings.slotCount : ms.info.capacity;
}

// Returns to Idle, resets the phase and clears image readiness. final is kept so idle polls
// (RepeatLast) and chunk queries after the end answer it again.
Reply FingerModel::finishLocked(Reply final) {
    m_op = FingerOp::Idle;
    m_phase = Phase::WaitTouch;
    m_imageReady = false;
    m_lastFinal = final;
    return final;
}

// Lift has no status of its own and falls through to waitingStatus.
uint8_t FingerModel::touchStatusLocked(TouchKind k) const {
    const FingerSettings& s = m_settings;
    switch (k) {
        case TouchKind::Good: return s.goodStatus;
        case TouchKind::Redundant: return s.redundantStatus;
        case TouchKind::BadImage: return s.badImageStatus;
        case TouchKind::NoFinger: return s.noFingerStatus;
        case TouchKind::Partial: return s.partialStatus;
        case TouchKind::MultiFinger: return s.multiFingerStatus;
        case TouchKind::Lift: break;
    }
    return s.waitingStatus;
}

// A touch carrying kPresentedFinger takes the finger presented when it is consumed, not when it
// was queued.
uint32_t FingerModel::identityLocked(const Touch& t) const {
    return t.finger == kPresentedFinger ? m_presented : t.finger;
}

// Trace with need 2, default settings and the queue Good, Lift, Good. Poll 1 counts good 1,
// answers E4 and enters WaitLift. Poll 2 consumes the lift and answers E0. Poll 3 counts good 2,
// stores the template, answers E4 and enters Stored. Poll 4 answers E1 and goes idle.
Reply FingerModel::pollEnrollLocked() {
    const FingerSettings& s = m_settings;
    if (m_phase == Phase::Stored) return finishLocked(status(s.doneStatus));
    if (m_phase == Phase::WaitLift) {
        if (!m_touches.empty() && m_touches.front().kind == TouchKind::Lift) {
            m_touches.pop_front();
            m_phase = Phase::WaitTouch;
            return status(s.waitingStatus);
        }
        // Nothing is consumed here. A non-lift event at the front stays queued, and the answer is
        // EB, or with latchTouch the last touch's status again.
        return status(s.latchTouch ? m_lastTouch : s.liftStatus);
    }
    if (m_touches.empty()) return status(s.waitingStatus);
    const Touch t = m_touches.front();
    m_touches.pop_front();
    // A lift while waiting for a touch is consumed and counts for nothing. A NoFinger touch is
    // reported without entering WaitLift, so it needs no lift.
    if (t.kind == TouchKind::Lift) return status(s.waitingStatus);  // nothing was on the sensor
    if (t.kind == TouchKind::NoFinger) return status(s.noFingerStatus);

    if (t.kind == TouchKind::Good) {
        // The stored template belongs to the first good finger; later good touches by another
        // finger still count toward m_need.
        if (m_good == 0) m_enrollFinger = identityLocked(t);
        ++m_good;
        if (m_good >= m_need) {
            m_enrolled[m_target] = m_enrollFinger;
            if (!s.reportFinalGoodTouch) return finishLocked(status(s.doneStatus));
            m_phase = Phase::Stored;
            return status(s.goodStatus);
        }
    }
    // Redundant, bad-image, partial and multi-finger touches, and good touches short of m_need,
    // report their status and then need a lift.
    m_lastTouch = touchStatusLocked(t.kind);
    m_phase = Phase::WaitLift;
    return status(m_lastTouch);
}

Reply FingerModel::pollVerifyLocked() {
    const FingerSettings& s = m_settings;
    // Skip lifts: they change nothing while the module waits for a finger.
    while (!m_touches.empty() && m_touches.front().kind == TouchKind::Lift) m_touches.pop_front();
    if (m_touches.empty()) return status(s.waitingStatus);
    const Touch t = m_touches.front();
    m_touches.pop_front();
    // Any touch that is not good ends the verification with that touch's own status.
    if (t.kind != TouchKind::Good) return finishLocked(status(touchStatusLocked(t.kind)));

    const uint32_t finger = identityLocked(t);
    std::vector<uint16_t> candidates = m_candidates;
    // No candidates means every enrolled slot in ascending order. The first candidate whose stored
    // finger equals the touching finger wins, and its reply carries the slot and matchScore after
    // doneStatus.
    if (candidates.empty())
        for (const auto& kv : m_enrolled) candidates.push_back(kv.first);
    for (uint16_t slot : candidates) {
        auto it = m_enrolled.find(slot);
        if (it == m_enrolled.end() || it->second != finger) continue;
        Reply r = status(s.doneStatus);
        putBe16(r.data, slot);
        putBe16(r.data, s.matchScore);
        return finishLocked(r);
    }
    return finishLocked(status(s.failedStatus));
}

// --- handlers -------------------------------------------------------------------------
Reply FingerModel::onEnroll(ModuleState& ms, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FingerSettings& s = m_settings;
    // Data is BE16 slot, count, reserved, options. The request is recorded before the slot is
    // checked, so a refused slot still shows in lastEnrollRequest.
    if (r.data.size() != 5) return status(s.failedStatus);
    EnrollRequest req;
    req.slot = be16(r.data, 0);
    req.count = r.data[2];
    req.reserved = r.data[3];
    req.options = r.data[4];
    m_lastEnroll = req;
    if (req.slot >= slotsLocked(ms)) return status(s.failedStatus);
    // An occupied slot is refused only when occupiedSlotStatus is set; otherwise the slot's finger
    // is overwritten when the enrolment completes.
    if (s.occupiedSlotStatus && m_enrolled.count(req.slot) != 0) return status(*s.occupiedSlotStatus);

    unsigned need = ms.info.capturesPerEnroll;
    if (s.captureCount == CaptureCount::FromRequest && req.count != 0) need = req.count;
    m_op = FingerOp::Enrolling;
    m_phase = Phase::WaitTouch;
    m_target = req.slot;
    // FromRequest with a non-zero count uses that count; otherwise the module's capturesPerEnroll
    // applies. The value is clamped to at least 1, so a count of 0 with capturesPerEnroll 0 still
    // needs one good touch. Starting replaces any running operation without a final reply.
    m_need = std::max(1u, need);
    m_good = 0;
    m_enrollFinger = 0;
    return status(s.okStatus);
}

void FingerModel::startVerifyLocked(std::vector<uint16_t> candidates) {
    m_op = FingerOp::Verifying;
    m_phase = Phase::WaitTouch;
    m_candidates = std::move(candidates);
}

Reply FingerModel::onVerify(ModuleState& ms, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Data is BE16 slot and a BE16 parameter that is only recorded. The parameter is kept even
    // when the slot is refused.
    if (r.data.size() != 4) return status(m_settings.failedStatus);
    const uint16_t slot = be16(r.data, 0);
    m_lastVerifyParam = be16(r.data, 2);
    if (slot >= slotsLocked(ms)) return status(m_settings.failedStatus);
    startVerifyLocked({slot});
    return status(m_settings.okStatus);
}

Reply FingerModel::onIdentify(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each data byte names one candidate slot, so only slots 0-255 can be named. Empty data
    // verifies against all enrolled slots.
    std::vector<uint16_t> candidates(r.data.begin(), r.data.end());
    startVerifyLocked(std::move(candidates));
    return status(m_settings.okStatus);
}

Reply FingerModel::onState(ModuleState&, const Request&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FingerSettings& s = m_settings;
    // An interrupt is used only while enrolling or verifying; otherwise it stays pending for a
    // later poll.
    if (m_interrupt && (m_op == FingerOp::Enrolling || m_op == FingerOp::Verifying)) {
        const uint8_t st = *m_interrupt;
        m_interrupt.reset();
        return finishLocked(status(st));
    }
    switch (m_op) {
        case FingerOp::Enrolling: return pollEnrollLocked();
        case FingerOp::Verifying: return pollVerifyLocked();
        case FingerOp::Capturing:
        case FingerOp::Idle: break;
    }
    // Idle and capturing states both reach this point. A capture makes progress only through chunk
    // queries, not through F1.
    switch (s.idlePoll) {
        case IdlePoll::RepeatLast:
            if (m_lastFinal) return *m_lastFinal;
            return status(s.stateInvalidStatus);
        case IdlePoll::Waiting: return status(s.waitingStatus);
        case IdlePoll::StateInvalid: return status(s.stateInvalidStatus);
    }
    return status(s.stateInvalidStatus);
}

Reply FingerModel::onCancel(ModuleState& ms, const Request&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FingerSettings& s = m_settings;
    ++m_cancels;
    const bool running = m_op != FingerOp::Idle;
    // Any running operation, including a capture, ends with cancelledStatus as its kept final
    // reply, whatever answer the switch below picks.
    if (running) finishLocked(status(s.cancelledStatus));
    // The late answer works through the shared fault state: it raises delayedAnswers and sets
    // delayMs, but only when faultApplies allows the cancel command.
    if (s.lateCancelMs > 0 && faultApplies(ms.faults, kCmdCancel)) {
        ++ms.faults.delayedAnswers;
        ms.faults.delayMs = s.lateCancelMs;
    }
    switch (s.cancelAnswer) {
        case CancelAnswer::CancelledWhenRunning: return status(running ? s.cancelledStatus : s.okStatus);
        case CancelAnswer::AlwaysOk: return status(s.okStatus);
        case CancelAnswer::AlwaysCancelled: return status(s.cancelledStatus);
    }
    return status(s.okStatus);
}

Reply FingerModel::onIndexTable(ModuleState& ms, const Request&, bool bios) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The length is max(minIndexTableBytes, ceil(slots / 8)). For example, 200 slots give 25
    // bytes, raised to 32 by default. Slot 10 sets bit 2 of byte 1, and slots past the table
    // length are left out.
    const size_t bytes = std::max(m_settings.minIndexTableBytes, (slotsLocked(ms) + 7) / 8);
    Reply r = status(m_settings.okStatus);
    r.data.assign(bytes, 0);
    for (const auto& kv : bios ? m_bios : m_enrolled) {
        const size_t j = kv.first / 8;
        if (j < bytes) r.data[j] = static_cast<uint8_t>(r.data[j] | (1u << (kv.first % 8)));
    }
    return r;
}

Reply FingerModel::onDelete(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (r.data.size() != 4) return status(m_settings.failedStatus);
    const size_t first = be16(r.data, 0);
    // Erases slots first to first + n - 1, skipping empty ones. The sum is taken in size_t and
    // capped at 0xFFFF, so first FFFE with n 5 erases only FFFE and FFFF. n = 0 erases nothing.
    const size_t n = be16(r.data, 2);
    for (size_t slot = first; slot < first + n && slot <= 0xFFFF; ++slot) m_enrolled.erase(static_cast<uint16_t>(slot));
    return status(m_settings.okStatus);
}

Reply FingerModel::onDeleteAll(ModuleState&, const Request&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enrolled.clear();
    return status(m_settings.okStatus);
}

Reply FingerModel::onCalibrate(ModuleState&, const Request&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calibrations;
    return status(m_settings.okStatus);
}

Reply FingerModel::onImage(ModuleState&, const Request&, unsigned type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reply r = status(m_settings.okStatus);
    // A type above 2 takes type 0's size, but the byte pattern still uses its own type. Type 1
    // starts 17, 18, 19.
    const size_t n = m_settings.imageBytes[type < 3 ? type : 0];
    r.data.resize(n);
    for (size_t i = 0; i < n; ++i) r.data[i] = static_cast<uint8_t>((i + 17 * type) & 0xFF);
    return r;
}

Reply FingerModel::onCompare(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each of the two bytes is a slot number 0-255. The answer is okStatus only when both slots
    // are enrolled with the same finger.
    if (r.data.size() != 2) return status(m_settings.failedStatus);
    auto a = m_enrolled.find(r.data[0]);
    auto b = m_enrolled.find(r.data[1]);
    const bool same = a != m_enrolled.end() && b != m_enrolled.end() && a->second == b->second;
    return status(same ? m_settings.okStatus : m_settings.failedStatus);
}

// --- chunked image -----------------------------------------------------------------
namespace {
Bytes chunkedImageOf(const std::vector<size_t>& sizes) {
    size_t total = 0;
    for (size_t n : sizes) total += n;
    Bytes b(total);
    // The fixed seed gives the same bytes on every call, so chunkedImage() and the chunk answers
    // always agree. Each step keeps the low byte of the state.
    uint32_t x = 0x2545F491u;  // xorshift32: the same "random" image every time
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}
}  // namespace

Bytes FingerModel::chunkedImage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return chunkedImageOf(m_settings.chunkSizes);
}

unsigned FingerModel::imageStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_imageStarts;
}

Reply FingerModel::onImageStart(ModuleState&, const Request&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_imageStarts;
    m_op = FingerOp::Capturing;
    m_phase = Phase::WaitTouch;
    m_imageReady = false;
    return status(m_settings.okStatus);
}

Reply FingerModel::onImageChunk(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const FingerSettings& s = m_settings;
    // The first byte selects query (00) or fetch (01); other values fail. The second byte of a
    // query is not checked.
    if (r.data.size() != 2 || r.data[0] > 1) return status(s.failedStatus);
    const size_t chunks = s.chunkSizes.size();
    if (r.data[0] == 0x00) {
        // Without a running capture, the query repeats the last final reply, such as E3 after a
        // cancel, or else state invalid.
        if (m_op != FingerOp::Capturing) return m_lastFinal ? *m_lastFinal : status(s.stateInvalidStatus);
        if (!m_imageReady) {
            while (!m_touches.empty() && m_touches.front().kind == TouchKind::Lift) m_touches.pop_front();
            if (m_touches.empty()) return status(s.waitingStatus);
            const Touch t = m_touches.front();
            m_touches.pop_front();
            // No finger and partial are reported but keep the capture waiting; any other non-good
            // touch ends it. Once the image is ready, queries consume nothing and answer 00
            // followed by the chunk count as one byte.
            if (t.kind == TouchKind::NoFinger || t.kind == TouchKind::Partial) return status(touchStatusLocked(t.kind));
            if (t.kind != TouchKind::Good) return finishLocked(status(touchStatusLocked(t.kind)));
            m_imageReady = true;
        }
        Reply ready = status(s.okStatus);
        ready.data.push_back(static_cast<uint8_t>(chunks));
        return ready;
    }
    const size_t i = r.data[1];
    if (m_op != FingerOp::Capturing || !m_imageReady || i >= chunks) return status(s.failedStatus);
    const Bytes all = chunkedImageOf(s.chunkSizes);
    size_t from = 0;
    // Chunk i starts at the sum of the earlier sizes. With the default sizes 3400 and 100, chunk 1
    // is bytes 3400-3499. Fetching a chunk does not end the capture.
    for (size_t k = 0; k < i; ++k) from += s.chunkSizes[k];
    Reply chunk = status(s.okStatus);
    chunk.data.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                      all.begin() + static_cast<std::ptrdiff_t>(from + s.chunkSizes[i]));
    return chunk;
}

}  // namespace fpemu

/*
 * Puts an FpKeyApduPeer behind the module emulator and lets a test withhold or drop the key's
 * state and abort answers. onApdu sends each APDU to the key, then under the gate's mutex counts
 * state polls and aborts, and either returns the answer or moves it to a held queue. release,
 * pushState, pushAnswer and pushBroken frame answers themselves and queue them on the emulator as
 * raw answers. silence holds both state and abort answers, while hold holds only state answers;
 * the wait methods block on one condition variable that onApdu notifies.
 */
#include "FpKeyStateGate.h"

#include <algorithm>

#include "FpModuleFrame.h"

namespace fpemu {

namespace {
constexpr uint8_t kInsAbort = 0xF4;
constexpr uint8_t kInsState = 0xF5;
// A seven-byte extended APDU with zero length, which the key parses as F5 P1 00 with no data.
const Bytes kStateApdu = {0x80, kInsState, 0x00, 0x00, 0x00, 0x00, 0x00};

// Only INS and P1 are checked, not the class byte.
bool isStateApdu(const Bytes& apdu) { return apdu.size() >= 4 && apdu[1] == kInsState && apdu[2] == 0x00; }
}  // namespace

FpKeyStateGate::FpKeyStateGate(FpModuleEmulator& emu, FpKeyApduPeer& key, Carrier carrier, bool pieces)
    : m_emu(emu), m_key(key), m_carrier(carrier), m_pieces(pieces) {
    // The answer header and chunk size are copied once here. Of the wire settings, only tagFraming
    // is read again later, in frameOf.
    const ModuleState s = emu.snapshot();
    m_answerHeader = s.wire.answerHeader;
    m_chunkSize = s.wire.chunkSize;
    if (carrier == Carrier::TagPayload) {
        emu.setPayloadHook([this](ModuleState&, const Bytes& payload) {
            PayloadOutcome out;
            out.handled = true;
            out.answer = onApdu(payload);
            return out;
        });
        return;
    }
    // In command mode the key is reached as emulator command 0x80.
    emu.setCommand(0x80, [this](ModuleState&, const Request& r) {
        // Rebuilds the APDU with its 0x80 class byte in front of the body.
        Bytes apdu(r.data.size() + 1, 0x80);
        std::copy(r.data.begin(), r.data.end(), apdu.begin() + 1);
        Reply reply;
        const std::optional<Bytes> answer = onApdu(apdu);
        if (!answer) {
            // A withheld answer produces a silent reply; the held answer reaches the host later
            // through release.
            reply.silent = true;
            return reply;
        }
        reply.status = (*answer)[0];
        reply.data.assign(answer->begin() + 1, answer->end());
        return reply;
    });
}

std::optional<Bytes> FpKeyStateGate::onApdu(const Bytes& apdu) {
    const bool state = isStateApdu(apdu);
    const bool abort = apdu.size() >= 2 && apdu[1] == kInsAbort;
    // The key answers before the gate lock is taken, so a withheld poll still advances the key's
    // finger model.
    Bytes answer = m_key.answer(apdu);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (abort) ++m_aborts;
    // An abort while not silenced discards every held answer and counts them as dropped. While
    // silenced, the abort's own answer is held instead.
    if (abort && !m_silent) {
        m_dropped += m_held.size();
        m_held.clear();
    }
    if (state) ++m_seen;
    std::optional<Bytes> out = answer;
    // Silence takes precedence over hold; other APDUs pass through in both modes.
    if (m_silent && (state || abort)) {
        m_held.push_back(std::move(answer));
        m_cv.notify_all();
        return std::nullopt;
    }
    if (state && m_holding) {
        m_held.push_back(std::move(answer));
        out.reset();
    }
    m_cv.notify_all();
    return out;
}

Bytes FpKeyStateGate::frameOf(const Bytes& answer, bool brokenCrc) const {
    // Tag-payload answers are wrapped directly. In command mode a module frame is built,
    // optionally with a broken CRC, and tag-wrapped only if the emulator currently uses tag
    // framing.
    if (m_carrier == Carrier::TagPayload) return buildTagFrame(m_answerHeader, answer);
    const Bytes frame = buildModuleFrame(0, answer, brokenCrc);
    const ModuleState s = m_emu.snapshot();
    if (!s.wire.tagFraming) return frame;
    return buildTagFrame(m_answerHeader, frame);
}

void FpKeyStateGate::send(const Bytes& frame) {
    // A whole tag frame, or the same frame's payload in pieces.
    if (m_pieces && m_carrier == Carrier::ModuleCommand) {
        // Skips the answer header and the two bytes after it, then queues the remaining payload in
        // chunks of m_chunkSize.
        const Bytes payload(frame.begin() + static_cast<std::ptrdiff_t>(m_answerHeader.size() + 2), frame.end());
        for (const Bytes& piece : buildChunks(payload, m_chunkSize)) m_emu.queueRawAnswer(piece);
        return;
    }
    m_emu.queueRawAnswer(frame);
}

void FpKeyStateGate::silence(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = on;
}

bool FpKeyStateGate::waitAborts(unsigned n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns true once n aborts have been counted, or false when the wait times out.
    return m_cv.wait_for(lock, wait, [&] { return m_aborts >= n; });
}

unsigned FpKeyStateGate::aborts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aborts;
}

void FpKeyStateGate::hold(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = on;
}

bool FpKeyStateGate::waitHeld(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, wait, [&] { return m_held.size() >= n; });
}

bool FpKeyStateGate::waitSeen(unsigned n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, wait, [&] { return m_seen >= n; });
}

bool FpKeyStateGate::release() {
    Bytes answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns false with nothing sent when no answer is held. The oldest answer goes first and
        // is framed and sent outside the lock.
        if (m_held.empty()) return false;
        answer = std::move(m_held.front());
        m_held.pop_front();
    }
    send(frameOf(answer));
    return true;
}

unsigned FpKeyStateGate::seen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

size_t FpKeyStateGate::dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

uint8_t FpKeyStateGate::pushState() {
    // Asks the key directly, so m_seen does not change. Returns the state byte when the answer has
    // data before SW1 SW2, else 0.
    const Bytes answer = m_key.answer(kStateApdu);
    send(frameOf(answer));
    return answer.size() > 2 ? answer[0] : 0;
}

void FpKeyStateGate::pushAnswer(const Bytes& answer) { send(frameOf(answer)); }

void FpKeyStateGate::pushBroken() {
    // E0 followed by 90 00. The broken CRC only takes effect in command mode, since tag payloads
    // ignore it.
    const Bytes ok = {0xE0, 0x90, 0x00};
    send(frameOf(ok, true));
}

}  // namespace fpemu

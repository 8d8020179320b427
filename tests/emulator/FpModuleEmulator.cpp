/*
 * Emulates the device side of a fingerprint module as a byte stream. hostWrite appends bytes to an
 * input buffer, and a parser chosen by wire.tagFraming cuts out complete frames: tag frames with
 * C1/C0 pieces, or bare sync-prefixed module frames. Each frame is decoded, decrypted if flagged,
 * and answered by a scripted reply or a command-table handler. The answer then passes the fault
 * switches and is framed back as the wire settings say, in a time-stamped queue that hostRead
 * drains in order. One mutex guards state, table, parse buffers and queue; every *Locked method
 * expects it held, and the answer listener is called only after it is released.
 */
#include "FpModuleEmulator.h"

#include <algorithm>
#include <cstring>

namespace fpemu {

ModuleInfo::ModuleInfo() {
    static const char kSerial[] = "VXEMU-FPM-SN-000000000000000001";  // 31 characters, byte 31 stays 0
    std::memcpy(serial.data(), kSerial, sizeof(kSerial) - 1);
    // With a 16-byte iv this gives A0 through AF, a non-zero pattern the tests read back through
    // the B1 answer.
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    moduleId = {0x4D, 0x4F, 0x43, 0x2D, 0x45, 0x4D, 0x55, 0x2D, 0x30, 0x31};  // "MOC-EMU-01"
}

// A new emulator already answers the connect-time commands; tests replace or remove entries
// afterwards.
FpModuleEmulator::FpModuleEmulator() { registerConnectCommands(*this); }

// An empty handler removes the entry, so setCommand(cmd, {}) does the same as removeCommand(cmd).
void FpModuleEmulator::setCommand(uint8_t cmd, CommandHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (handler)
        m_commands[cmd] = std::move(handler);
    else
        m_commands.erase(cmd);
}

// Rows are applied one by one under a single lock; empty handlers erase, and bytes absent from
// table keep their current handlers.
void FpModuleEmulator::setCommands(const CommandTable& table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& row : table) {
        if (row.second)
            m_commands[row.first] = row.second;
        else
            m_commands.erase(row.first);
    }
}

void FpModuleEmulator::removeCommand(uint8_t cmd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.erase(cmd);
}

bool FpModuleEmulator::hasCommand(uint8_t cmd) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.count(cmd) != 0;
}

// Returns a copy taken under the lock, so a test can inspect it while another thread keeps
// writing.
ModuleState FpModuleEmulator::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void FpModuleEmulator::setAnswerListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

void FpModuleEmulator::setPayloadHook(PayloadHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_payloadHook = std::move(hook);
}

// A null or empty write still reparses the buffer. The listener is copied inside the lock and
// called outside it, so it may call back into the emulator without deadlocking. Readers are woken
// and the listener run only when this write queued at least one unit.
void FpModuleEmulator::hostWrite(const uint8_t* data, size_t len) {
    std::function<void()> listener;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (data != nullptr && len > 0) m_in.insert(m_in.end(), data, data + len);
        queued = parseStreamLocked();
        listener = m_listener;
    }
    if (queued > 0) {
        m_cv.notify_all();
        if (listener) listener();
    }
}

// Returns only the front unit, so a delayed answer also holds back every unit queued behind it.
// Each pass sleeps until the deadline or the front unit's readyAt, whichever is first, and
// re-checks after any wake (timeout, notify_all, spurious). With a zero wait it returns at once,
// true only if the front unit is already due.
bool FpModuleEmulator::hostRead(Bytes& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto now = Clock::now();
        if (!m_out.empty() && m_out.front().readyAt <= now) {
            out = std::move(m_out.front().bytes);
            m_out.pop_front();
            return true;
        }
        if (now >= deadline) return false;
        auto wake = deadline;
        if (!m_out.empty()) wake = std::min(wake, m_out.front().readyAt);
        m_cv.wait_until(lock, wake);
    }
}

// Like hostRead it looks only at the front unit. Rounding up keeps a remaining 0.3 ms from
// reporting 0, which callers read as ready now; it becomes 1 ms.
std::optional<std::chrono::milliseconds> FpModuleEmulator::nextAnswerIn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_out.empty()) return std::nullopt;
    const auto now = Clock::now();
    if (m_out.front().readyAt <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(m_out.front().readyAt - now);
}

size_t FpModuleEmulator::pendingAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out.size();
}

// Bypasses parsing, faults and counters, so answersQueued does not change.
void FpModuleEmulator::queueRawAnswer(const Bytes& unit, std::chrono::milliseconds delay) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_out.push_back(Pending{unit, Clock::now() + delay});
        listener = m_listener;
    }
    m_cv.notify_all();
    if (listener) listener();
}

// Drops queued answers only; half-received input and chunk state stay.
void FpModuleEmulator::discardAnswers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out.clear();
}

// Clears the parse buffers and the answer queue but not m_state, so counters, history, settings
// and the session key survive.
void FpModuleEmulator::resetStream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in.clear();
    m_chunkPayload.clear();
    m_skipped.clear();
    m_inChunks = false;
    m_out.clear();
}

// tagFraming is read on every call, so bytes already buffered are parsed in whatever mode is set
// at the next write.
size_t FpModuleEmulator::parseStreamLocked() {
    return m_state.wire.tagFraming ? parseTaggedLocked() : parseBareLocked();
}

namespace {
bool startsWith(const Bytes& buf, const Bytes& prefix) {
    return buf.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), buf.begin());
}
// True while the buffer could still grow into `prefix`.
bool couldBecome(const Bytes& buf, const Bytes& prefix) {
    const size_t n = std::min(buf.size(), prefix.size());
    return std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin());
}
}  // namespace

// Loops until the buffer holds no complete unit. A unit starting with commandHeader is a whole
// frame; one starting with kChunkHeader is a piece. Both carry a two-byte big-endian payload
// length right after the header. Piece payloads accumulate until a whole frame closes the
// sequence, and the joined payload goes to the payload hook, then to the module-frame handler.
size_t FpModuleEmulator::parseTaggedLocked() {
    size_t queued = 0;
    const Bytes& whole = m_state.wire.commandHeader;
    const Bytes& piece = kChunkHeader;
    for (;;) {
        if (m_in.empty()) break;
        const bool isWhole = startsWith(m_in, whole);
        const bool isPiece = !isWhole && startsWith(m_in, piece);
        if (!isWhole && !isPiece) {
            if (couldBecome(m_in, whole) || couldBecome(m_in, piece)) break;  // wait for more
            // Not a frame start: skip to the next header candidate.
            size_t skip = 1;
            // The scan compares at most four bytes. With a five-byte header sig is 4, so a
            // position is a candidate when it repeats the header's first four bytes. Near the
            // buffer's end a shorter partial match also stops the scan, keeping a header split
            // across writes.
            const size_t sig = std::min<size_t>(whole.size() > 0 ? whole.size() - 1 : 0, 4);
            while (skip < m_in.size()) {
                const size_t n = std::min(sig, m_in.size() - skip);
                // n is 0 only when the header is at most one byte long; then one byte is dropped
                // per pass.
                if (n == 0 || std::equal(m_in.begin() + static_cast<std::ptrdiff_t>(skip),
                                         m_in.begin() + static_cast<std::ptrdiff_t>(skip + n), whole.begin()))
                    break;
                ++skip;
            }
            // Dropping garbage abandons any chunked command in progress. The skipped run counts as
            // one bad frame, answered per badFramePolicy, in pieces if the broken command was
            // chunked.
            m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(skip));
            m_chunkPayload.clear();
            const bool chunked = m_inChunks;
            m_inChunks = false;
            queued += badFrameLocked(chunked);
            continue;
        }
        const size_t hl = isWhole ? whole.size() : piece.size();
        // The header and both length bytes must be present before the length is read, and the
        // whole payload before anything is consumed; otherwise the bytes wait for the next write.
        if (m_in.size() < hl + 2) break;
        // Length bytes 00 0B give p = 11, so the unit needs hl + 13 bytes.
        const size_t p = (static_cast<size_t>(m_in[hl]) << 8) | m_in[hl + 1];
        if (m_in.size() < hl + 2 + p) break;
        const auto payBegin = m_in.begin() + static_cast<std::ptrdiff_t>(hl + 2);
        const auto payEnd = payBegin + static_cast<std::ptrdiff_t>(p);
        // A piece contributes only its payload; the answer comes when the closing whole frame
        // arrives.
        if (isPiece) {
            m_chunkPayload.insert(m_chunkPayload.end(), payBegin, payEnd);
            m_inChunks = true;
            m_in.erase(m_in.begin(), payEnd);
            continue;
        }
        Bytes payload;
        const bool chunked = m_inChunks;
        // The earlier pieces' payload comes first and the closing frame's payload is appended,
        // keeping wire order.
        if (chunked) payload.swap(m_chunkPayload);
        payload.insert(payload.end(), payBegin, payEnd);
        m_in.erase(m_in.begin(), payEnd);
        m_chunkPayload.clear();
        m_inChunks = false;
        // The hook sees the joined payload before module-frame parsing. A handled payload counts
        // as a received frame but skips history, fault switches, encryption and chunking. Its
        // answer is ready at once, in one tag frame with answerHeader.
        if (m_payloadHook) {
            PayloadOutcome outcome = m_payloadHook(m_state, payload);
            if (outcome.handled) {
                ++m_state.counters.framesReceived;
                if (outcome.answer) {
                    m_out.push_back(Pending{buildTagFrame(m_state.wire.answerHeader, *outcome.answer), Clock::now()});
                    ++m_state.counters.answersQueued;
                    ++queued;
                }
                continue;
            }
        }
        // Payloads the hook leaves alone, or all payloads when no hook is set, are parsed as
        // module frames; chunked lets the answer mirror the command's chunking.
        queued += handleModuleFrameLocked(payload.data(), payload.size(), chunked);
    }
    return queued;
}

size_t FpModuleEmulator::parseBareLocked() {
    // The loop keeps the buffer starting at a possible sync prefix, so once kModuleHeadLen bytes
    // are present they begin with the full sync.
    static const Bytes kSync = {0xEF, 0x01, 0xFF, 0xFF};
    size_t queued = 0;
    for (;;) {
        // Hunt for the sync bytes; anything else (a wake-up FF FF, line noise) is skipped.
        while (!m_in.empty() && !couldBecome(m_in, kSync)) {
            m_skipped.push_back(m_in.front());
            m_in.erase(m_in.begin());
            ++m_state.counters.bytesSkipped;
        }
        if (m_in.size() < kModuleHeadLen) break;
        // Bytes 6 and 7 hold the big-endian body length. With length 1 the frame is kModuleHeadLen
        // + 3 bytes: head, one body byte, two CRC bytes. A large length holds parsing until that
        // many bytes arrive or resetStream runs.
        const size_t n = (static_cast<size_t>(m_in[6]) << 8) | m_in[7];
        const size_t total = kModuleHeadLen + n + 2;
        if (m_in.size() < total) break;
        Bytes frame(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
        const size_t k = m_skipped.size();
        // Only the last two skipped bytes are checked, so noise followed by FF FF still counts as
        // a wake-up prefix. Clearing per frame keeps m_skipped from growing across frames.
        if (k >= 2 && m_skipped[k - 2] == 0xFF && m_skipped[k - 1] == 0xFF) ++m_state.counters.wakeUpPrefixes;
        m_skipped.clear();
        queued += handleModuleFrameLocked(frame.data(), frame.size(), false);
    }
    return queued;
}

// Counts every unreadable frame, even when nothing is sent. The status answer is queued as for an
// unencrypted command: under Mirror it goes in plain, under Always it is encrypted when a key is
// set.
size_t FpModuleEmulator::badFrameLocked(bool chunked) {
    ++m_state.counters.badFrames;
    if (m_state.wire.badFramePolicy == BadFramePolicy::Silence) return 0;
    return queueAnswerLocked(statusReply(m_state.wire.badFrameStatus), false, chunked, false, 0);
}

// The frame counts as received before it is checked, so a bad frame raises both framesReceived and
// badFrames.
size_t FpModuleEmulator::handleModuleFrameLocked(const uint8_t* frame, size_t len, bool chunked) {
    ++m_state.counters.framesReceived;
    ModuleFrame mf;
    if (parseModuleFrame(frame, len, &mf) != FrameError::None) return badFrameLocked(chunked);

    Request req;
    // Bit 0 of the flag marks a body encrypted with the session key and the module's iv. A missing
    // key, a failed decryption or empty plaintext makes the frame bad.
    req.encrypted = (mf.flag & 0x01) != 0;
    Bytes body;
    if (req.encrypted) {
        if (!m_state.channel.sessionKey) return badFrameLocked(chunked);
        auto plain = sm4CbcDecrypt(*m_state.channel.sessionKey, m_state.info.iv, mf.body);
        if (!plain || plain->empty()) return badFrameLocked(chunked);
        body = std::move(*plain);
    } else {
        body = std::move(mf.body);
    }
    // parseModuleFrame reports an empty body as an error and empty plaintext is rejected above, so
    // body[0] exists.
    req.cmd = body[0];
    req.data.assign(body.begin() + 1, body.end());
    // Every decoded request is recorded, including ones then answered busy, dropped or silent.
    m_state.history.push_back(req);

    FaultSwitches& f = m_state.faults;
    // Fault order: busy, then the command runs, then drop, corrupt CRC and delay; corrupt and
    // delay can hit the same answer.
    const bool faulty = faultApplies(f, req.cmd);
    // A busy answer skips the command, so perCommand does not count it.
    if (faulty && f.busyAnswers > 0) {
        --f.busyAnswers;
        return queueAnswerLocked(statusReply(kStatusBusy), req.encrypted, chunked, false, 0);
    }

    Reply reply;
    auto scripted = m_state.scripted.find(req.cmd);
    // A scripted reply is used once and wins over the handler; an empty deque falls back to the
    // table.
    if (scripted != m_state.scripted.end() && !scripted->second.empty()) {
        reply = scripted->second.front();
        scripted->second.pop_front();
    } else {
        auto it = m_commands.find(req.cmd);
        if (it != m_commands.end())
            reply = it->second(m_state, req);
        else
            reply.status = m_state.wire.unknownCommandStatus;
    }
    // Counted alike for scripted, handled and unknown commands.
    ++m_state.counters.perCommand[req.cmd];
    // A silent reply returns before the drop, corrupt and delay checks, so it uses up none of
    // those counts.
    if (reply.silent) return 0;

    if (faulty && f.dropAnswers > 0) {
        --f.dropAnswers;
        ++m_state.counters.answersDropped;
        return 0;
    }
    bool corrupt = false;
    if (faulty && f.corruptCrc > 0) {
        --f.corruptCrc;
        corrupt = true;
    }
    uint32_t delay = 0;
    if (faulty && f.delayedAnswers > 0) {
        --f.delayedAnswers;
        delay = f.delayMs;
    }
    return queueAnswerLocked(reply, req.encrypted, chunked, corrupt, delay);
}

// Builds status plus data, encrypts per answerCrypt, wraps it in a module frame and splits it into
// queued units. Returns the number of units, while answersQueued grows by one per answer.
size_t FpModuleEmulator::queueAnswerLocked(const Reply& reply, bool commandEncrypted, bool chunked, bool corruptCrc,
                                          uint32_t delayMs) {
    const WireSettings& w = m_state.wire;
    // Sized once and filled in place: status byte, then the data.
    Bytes body(reply.data.size() + 1);
    body[0] = reply.status;
    std::copy(reply.data.begin(), reply.data.end(), body.begin() + 1);

    bool encrypt = false;
    switch (w.answerCrypt) {
        case AnswerCrypt::Mirror: encrypt = commandEncrypted; break;
        // Always encrypts only when a key exists; without one the answer goes in plain.
        case AnswerCrypt::Always: encrypt = m_state.channel.sessionKey.has_value(); break;
        case AnswerCrypt::Never: encrypt = false; break;
    }
    uint8_t flag = 0;
    if (encrypt && m_state.channel.sessionKey) {
        auto c = sm4CbcEncrypt(*m_state.channel.sessionKey, m_state.info.iv, body);
        // If encryption fails, the plain body is sent with flag 0.
        if (c) {
            body = std::move(*c);
            flag = 0x01;
        }
    }
    // A body the 16-bit fields cannot carry is a handler fault: send nothing.
    if (body.size() > kMaxBody - kModuleHeadLen - 2) {
        ++m_state.counters.answersDropped;
        return 0;
    }
    const Bytes frame = buildModuleFrame(flag, body, corruptCrc);

    std::vector<Bytes> units;
    if (!w.tagFraming) {
        units.push_back(frame);
    } else {
        bool inChunks = chunked;
        // A setting other than Mirror overrides the command: Always chunks even an unchunked
        // command, and Never sends one tag frame even after pieces.
        if (w.answerChunking == AnswerChunking::Always) inChunks = true;
        if (w.answerChunking == AnswerChunking::Never) inChunks = false;
        if (inChunks)
            units = buildChunks(frame, w.chunkSize);
        else
            units.push_back(buildTagFrame(w.answerHeader, frame));
    }
    // All pieces share one readyAt, so a delayed chunked answer becomes ready all at once.
    const auto readyAt = Clock::now() + std::chrono::milliseconds(delayMs);
    for (auto& u : units) m_out.push_back(Pending{std::move(u), readyAt});
    ++m_state.counters.answersQueued;
    return units.size();
}

}  // namespace fpemu

/*
 * Reassembles the raw bytes the host writes on the OUT endpoint into whole boot-ROM commands and
 * queues one answer per command for the IN endpoint. hostWrote appends to m_rx and asks
 * commandLength how many leading bytes form the next command. It passes each complete command to
 * handle, which records it in m_state, updates a counter or keeps a block, and picks the answer,
 * which an answerAt entry can replace. hostRead hands the queued answers out oldest first. One
 * mutex guards all of this state, and commandLength and handle run only while it is held.
 */
#include "EgisBootRomPeer.h"

#include <algorithm>
#include <cstring>

namespace egisemu {

namespace {
constexpr uint8_t kOutEp = 0x01;
constexpr uint8_t kInEp = 0x81;
constexpr uint8_t kHello = 0x10;
constexpr uint8_t kPrepare = 0x22;
constexpr uint8_t kWrite = 0x21;
constexpr uint8_t kFinish = 0x12;
constexpr size_t kPrepareLen = 12;
constexpr size_t kWriteHeader = 10;
const Bytes kPrepareBytes = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
}  // namespace

// Overrides pile up and are never removed; when several name the same index, handle applies them
// in order, so the last one registered wins.
void EgisBootRomPeer::answerAt(size_t index, Bytes answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_overrides.emplace_back(index, std::move(answer));
}

// Returns a copy taken under the lock, so a test can inspect it while the host thread keeps
// writing.
RomState EgisBootRomPeer::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

size_t EgisBootRomPeer::commandLength() const {
    if (m_rx.empty()) return 0;
    switch (m_rx[0]) {
        case kHello:
            return 1;
        case kFinish:
            return 2;
        case kPrepare:
            // A prepare is fixed at 12 bytes; with fewer buffered, 0 tells hostWrote to wait for
            // more.
            return m_rx.size() >= kPrepareLen ? kPrepareLen : 0;
        case kWrite: {
            if (m_rx.size() < kWriteHeader) return 0;
            // The data length is the little-endian 16-bit field in bytes 6 and 7; e.g. 00 01 there
            // gives n = 256, so the command is complete once 266 bytes are buffered.
            const size_t n = static_cast<size_t>(m_rx[6]) | (static_cast<size_t>(m_rx[7]) << 8);
            return m_rx.size() >= kWriteHeader + n ? kWriteHeader + n : 0;
        }
        default:
            // No other first byte can start a command; hostWrote then drops everything buffered.
            return SIZE_MAX;
    }
}

void EgisBootRomPeer::handle(const Bytes& c) {
    // The position in the session's command record is the number answerAt matches against.
    const size_t index = m_state.commands.size();
    m_state.commands.push_back(c);
    Bytes answer = {0x00, 0x00};
    bool ok = true;
    switch (c[0]) {
        case kHello:
            ++m_state.hellos;
            break;
        case kPrepare:
            ok = c == kPrepareBytes;
            if (ok) ++m_state.prepares;
            break;
        case kWrite: {
            // Byte 5 and the two bytes after the length must hold the wire format's fixed values;
            // otherwise no block is kept and the answer becomes FF FF.
            ok = c[5] == 0x01 && c[8] == 0x00 && c[9] == 0x00;
            if (!ok) break;
            Block b;
            b.address = static_cast<uint32_t>(c[1]) | (static_cast<uint32_t>(c[2]) << 8) |
                        (static_cast<uint32_t>(c[3]) << 16) | (static_cast<uint32_t>(c[4]) << 24);
            // The declared length is kept as sent, next to data, which holds everything after the
            // 10-byte header.
            b.length = static_cast<uint16_t>(c[6] | (c[7] << 8));
            b.data.assign(c.begin() + kWriteHeader, c.end());
            m_state.blocks.push_back(std::move(b));
            break;
        }
        case kFinish:
            ok = c.size() == 2 && c[1] == 0x01;
            if (ok) ++m_state.finishes;
            break;
        default:
            ok = false;
    }
    // A malformed command of a known kind is also counted under unknown.
    if (!ok) {
        ++m_state.unknown;
        answer = {0xFF, 0xFF};
    }
    // An override replaces even the FF FF of a rejected command, and it does not undo what the
    // command already did.
    for (const auto& o : m_overrides)
        if (o.first == index) answer = o.second;
    m_answers.push_back(answer);
}

void EgisBootRomPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    if (ep != kOutEp || data == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rx.insert(m_rx.end(), data, data + n);
    // One write may carry several commands or stop in the middle of one; the loop handles every
    // complete command and leaves a partial one buffered for the next write.
    for (;;) {
        const size_t len = commandLength();
        if (len == 0) return;
        if (len == SIZE_MAX) {
            // The whole buffer is recorded as a single entry, answered FF FF and discarded, so any
            // later bytes of the same write are lost too.
            m_state.commands.push_back(m_rx);
            ++m_state.unknown;
            m_answers.push_back({0xFF, 0xFF});
            m_rx.clear();
            return;
        }
        const Bytes c(m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(len));
        m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(len));
        handle(c);
    }
}

size_t EgisBootRomPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    if (ep != kInEp || buf == nullptr || max == 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.empty()) return 0;
    const Bytes a = std::move(m_answers.front());
    m_answers.pop_front();
    // An answer longer than max is cut short and its rest is lost, because the whole entry has
    // already left the queue.
    const size_t n = std::min(a.size(), max);
    if (n > 0) std::memcpy(buf, a.data(), n);
    return n;
}

// Only the partial input and pending answers go; m_state and the overrides stay, so the recorded
// session and the command numbering carry on across a reset.
void EgisBootRomPeer::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rx.clear();
    m_answers.clear();
}

}  // namespace egisemu

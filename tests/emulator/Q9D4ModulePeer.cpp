/*
 * Emulates a security module that takes checksummed command frames and queues one answer frame for
 * each frame it accepts; reads drain that queue in order. write() checks and logs a frame. It then
 * answers with an injected failure status, collects index-file record parts, answers counter reads
 * from its own table, or hands the APDU to the smart-key model. transfer() maps the scripted
 * transport's writes and reads onto write() and read(). One mutex covers all state and is released
 * only around the smart-key call.
 */
#include "Q9D4ModulePeer.h"

#include <algorithm>
#include <cstring>

namespace fpemu {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Ones' complement of the byte sum, bytes 10-11 (the field) left out.
uint16_t frameSum(const Bytes& f, size_t len) {
    // The sum is kept in 32 bits and its complement is cut to 16: a byte total of 0x1234 gives
    // 0xEDCB.
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        if (i < 10 || i > 11) sum += f[i];
    return static_cast<uint16_t>(~sum);
}

constexpr uint16_t kOk = 0, kInvalid = 1, kBusy = 4;
constexpr size_t kPartLen[3] = {3072, 3072, 2050};
constexpr uint16_t kPartField[3] = {0x0C00, 0x0C00, 0x0800};

}  // namespace

Bytes Q9D4ModulePeer::answerFrame(uint16_t tag, uint16_t status, const Bytes& data) {
    // The sum field stays zero while the frame is built; frameSum skips it anyway.
    Bytes f(12, 0);
    std::memcpy(f.data(), "EFAS", 4);
    set16(&f[4], tag);
    set16(&f[6], status);
    set16(&f[8], static_cast<uint16_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    set16(&f[10], frameSum(f, f.size()));
    return f;
}

bool Q9D4ModulePeer::write(const Bytes& frame) {
    if (frame.size() < 12 || std::memcmp(frame.data(), "SAFE", 4) != 0) return false;
    const size_t n = get16(&frame[8]);
    // The sum covers the whole frame as written, trailing fill included, while only the first N
    // data bytes are kept.
    if (12 + n > frame.size() || frameSum(frame, frame.size()) != get16(&frame[10])) return false;
    Frame f;
    f.tag = get16(&frame[4]);
    f.type[0] = frame[6];
    f.type[1] = frame[7];
    f.data.assign(frame.begin() + 12, frame.begin() + 12 + static_cast<std::ptrdiff_t>(n));
    f.wireLen = frame.size();

    std::unique_lock<std::mutex> l(m_mutex);
    // The frame's index in the log is the key failFrame() uses, since it stores the current count
    // plus n.
    const size_t seq = m_frames.size();
    m_frames.push_back(f);
    m_lastTag = f.tag;
    auto fail = m_failAt.find(seq);
    if (fail != m_failAt.end()) {
        // An injected failure answers with no data and skips all processing, so no record part is
        // stored and no APDU reaches the key, yet the frame still appears in frames().
        m_out.push_back(answerFrame(f.tag, fail->second, {}));
        return true;
    }
    uint16_t status = kInvalid;
    Bytes answer;
    if (f.type[0] == 0x70 && f.type[1] == 0x05) {
        status = indexPart(f.data);
    } else if (f.type[0] == 0x70 && f.type[1] == 0x04) {
        status = kOk;
        const Bytes& a = f.data;
        static const uint8_t kQuantum[7] = {0x80, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x01};
        // Only an 8-byte APDU with this exact prefix is a counter read; byte 7 picks the counter.
        if (a.size() == 8 && std::equal(a.begin(), a.begin() + 7, kQuantum)) {
            auto c = m_counters.find(a[7]);
            answer = c != m_counters.end() ? c->second : Bytes{};
            // A counter that is not set yields just 6A 88, with no data.
            answer.push_back(c != m_counters.end() ? 0x90 : 0x6A);
            answer.push_back(c != m_counters.end() ? 0x00 : 0x88);
        } else {
            // The module lock is dropped so that the key is never called while this lock is held.
            l.unlock();  // the key keeps its own lock
            answer = m_key.apdu(a);
            l.lock();
        }
    }
    // The frame status stays 0 for any APDU that was handled; the key's own status word travels at
    // the end of the data.
    m_out.push_back(answerFrame(f.tag, status, answer));
    return true;
}

uint16_t Q9D4ModulePeer::indexPart(const Bytes& d) {
    // Part numbers above 2 are refused before they index the two tables.
    if (d.size() < 5 || d[2] > 2) return kInvalid;
    const uint16_t number = get16(&d[0]);
    const uint8_t part = d[2];
    // Part 1, for example, needs the field 0C00 and exactly 3072 data bytes, so its data is 3077
    // bytes long.
    if (get16(&d[3]) != kPartField[part] || d.size() - 5 != kPartLen[part]) return kInvalid;
    Bytes& sofar = m_partial[number];
    const size_t expectAt = part == 0 ? 0 : part == 1 ? 3072 : 6144;
    if (part == 0) sofar.clear();
    // A part arriving out of order gets status 1 and leaves the parts collected so far unchanged,
    // while part 0 always starts the record over.
    if (sofar.size() != expectAt) return kInvalid;
    sofar.insert(sofar.end(), d.begin() + 5, d.end());
    if (part == 2) {
        // A finished record is 3072 + 3072 + 2050 = 8194 bytes; it replaces any earlier record
        // with the same number.
        m_records[number] = sofar;
        m_partial.erase(number);
    }
    return kOk;
}

Bytes Q9D4ModulePeer::read() {
    std::lock_guard<std::mutex> l(m_mutex);
    // An empty queue yields a busy answer under the last tag seen and consumes nothing.
    if (m_out.empty()) return answerFrame(m_lastTag, kBusy, {});
    Bytes f = m_out.front();
    m_out.pop_front();
    return f;
}

scripted::Reply Q9D4ModulePeer::transfer(const scripted::Call& c) {
    scripted::Reply r;
    if (c.mode == DEVCTX_MODE_WRITE)
        r.code = write(c.in) ? 0 : 0x80000001;
    else
        r.bytes = read();
    return r;
}

uint32_t Q9D4ModulePeer::install(uint32_t type) {
    return scripted::Transport::instance().install(type, [this](const scripted::Call& c) { return transfer(c); });
}

void Q9D4ModulePeer::setCounter(uint8_t index, const Bytes& eightBytes) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_counters[index] = eightBytes;
}

void Q9D4ModulePeer::failFrame(size_t n, uint16_t status) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_failAt[m_frames.size() + n] = status;
}

std::vector<Q9D4ModulePeer::Frame> Q9D4ModulePeer::frames() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_frames;
}

std::map<uint16_t, Bytes> Q9D4ModulePeer::records() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_records;
}

void Q9D4ModulePeer::clear() {
    // Counters, complete and partial records, and the last tag survive; pending failures are
    // dropped, and later failFrame offsets count from an empty log.
    std::lock_guard<std::mutex> l(m_mutex);
    m_frames.clear();
    m_failAt.clear();
    m_out.clear();
}

}  // namespace fpemu

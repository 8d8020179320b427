/*
 * Implements the identity table's storage and its read and write commands, all under one mutex.
 * Test-side helpers (entry, setEntry, with, snapshot) and the emulator handlers (onRead, onWrite)
 * therefore see one consistent table. Requests start with a big-endian offset and length, and each
 * parsed request is appended to the reads or writes log before its bounds are checked. As a
 * result, refused out-of-range requests are logged too.
 */
#include "FpIdentityTable.h"

#include <algorithm>

namespace fpemu {

namespace {
constexpr uint8_t kNoTable = 0xFC;
constexpr uint8_t kRefused = 0xE2;
// Reads two bytes as big-endian, so 01 40 gives 320. Callers must guarantee that `at + 1` is in
// range; both handlers check the size first.
size_t be16(const Bytes& b, size_t at) { return (static_cast<size_t>(b[at]) << 8) | b[at + 1]; }
}  // namespace

Bytes IdentityTable::entry(size_t slot) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Slot 3 starts at byte 192. A slot past the end yields empty Bytes instead of reading out of
    // range.
    const size_t at = slot * kTableEntryLen;
    if (at + kTableEntryLen > m_state.table.size()) return {};
    return Bytes(m_state.table.begin() + static_cast<std::ptrdiff_t>(at),
                 m_state.table.begin() + static_cast<std::ptrdiff_t>(at + kTableEntryLen));
}

void IdentityTable::setEntry(size_t slot, const Bytes& entry64) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t at = slot * kTableEntryLen;
    // An out-of-range slot is silently ignored. A shorter entry64 overwrites only its own length,
    // and a longer one is cut at 64 bytes.
    if (at + kTableEntryLen > m_state.table.size()) return;
    std::copy_n(entry64.begin(), std::min(entry64.size(), kTableEntryLen),
                m_state.table.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes IdentityTable::makeEntry(uint16_t slot, const Bytes& identity) {
    // Byte 0 stays 0. Slot 0x0102 stores 02 in byte 1 and 01 in byte 2. Byte 3 holds the
    // identity's size, and at most 60 identity bytes fill bytes 4 to 63.
    Bytes e(kTableEntryLen, 0);
    e[1] = static_cast<uint8_t>(slot & 0xFF);
    e[2] = static_cast<uint8_t>(slot >> 8);
    e[3] = static_cast<uint8_t>(identity.size());
    std::copy_n(identity.begin(), std::min<size_t>(identity.size(), 60), e.begin() + 4);
    return e;
}

Reply IdentityTable::onRead(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state.present) return statusReply(kNoTable);
    // The read body must be exactly the four header bytes.
    if (r.data.size() != 4) return statusReply(kRefused);
    TableAccess a;
    a.offset = static_cast<uint16_t>(be16(r.data, 0));
    a.length = static_cast<uint16_t>(be16(r.data, 2));
    m_state.reads.push_back(a);
    // The sum is done in size_t, so two 16-bit values cannot wrap. With 256 slots (16384 bytes),
    // offset 16320 with length 64 reads the last entry, while length 65 is refused. A zero length
    // in range returns empty data.
    if (static_cast<size_t>(a.offset) + a.length > m_state.table.size()) return statusReply(kRefused);
    return dataReply(Bytes(m_state.table.begin() + a.offset, m_state.table.begin() + a.offset + a.length));
}

Reply IdentityTable::onWrite(ModuleState&, const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state.present) return statusReply(kNoTable);
    // A body shorter than four bytes is refused before anything is logged.
    if (r.data.size() < 4) return statusReply(kRefused);
    TableAccess a;
    a.offset = static_cast<uint16_t>(be16(r.data, 0));
    a.length = static_cast<uint16_t>(be16(r.data, 2));
    a.data.assign(r.data.begin() + 4, r.data.end());
    m_state.writes.push_back(a);
    // If the header announces 64 but only 63 bytes follow, the write is refused and the table is
    // untouched, yet the attempt stays in the writes log.
    if (a.data.size() != a.length || static_cast<size_t>(a.offset) + a.length > m_state.table.size())
        return statusReply(kRefused);
    std::copy(a.data.begin(), a.data.end(), m_state.table.begin() + a.offset);
    return statusReply(kStatusOk);
}

}  // namespace fpemu

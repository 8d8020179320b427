// The identity table of the emulated match-on-chip module: 64 bytes per
// template slot, read with A6 (BE16 offset, BE16 length; answer: the bytes)
// and written with A5 (BE16 offset, BE16 length, the bytes). A module
// without a table ("present" off) answers both with FC. A request outside
// the table, or an A5 whose data is not exactly the announced length, is
// refused (E2). Every request is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kCmdTableWrite = 0xA5;
constexpr uint8_t kCmdTableRead = 0xA6;
constexpr size_t kTableEntryLen = 64;

struct TableAccess {
    uint16_t offset = 0;
    uint16_t length = 0;
    Bytes data;  // A5: the bytes written
};

struct IdentityTableState {
    bool present = true;
    Bytes table;  // slots * 64 bytes
    std::vector<TableAccess> reads;
    std::vector<TableAccess> writes;
    explicit IdentityTableState(size_t slots = 256) : table(slots * kTableEntryLen, 0) {}
};

class IdentityTable {
public:
    explicit IdentityTable(size_t slots = 256) : m_state(slots) {}
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    IdentityTableState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }
    // The 64-byte entry of `slot` as stored.
    Bytes entry(size_t slot) const;
    void setEntry(size_t slot, const Bytes& entry64);
    // An entry as the host writes it: flag 0, slot LE16, length, identity, zeros.
    static Bytes makeEntry(uint16_t slot, const Bytes& identity);

    Reply onRead(ModuleState& s, const Request& r);
    Reply onWrite(ModuleState& s, const Request& r);

private:
    mutable std::mutex m_mutex;
    IdentityTableState m_state;
};

}  // namespace fpemu

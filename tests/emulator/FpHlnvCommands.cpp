/*
 * Installs the emulated HLNV commands on a module emulator, with every handler sharing one
 * HlnvStore that is also returned so tests can preset or inspect what the handlers wrote. Each
 * handler first checks the request length and answers kHlnvStatusRefused on a mismatch. Otherwise
 * it does its work inside HlnvStore::with, so every read and write happens under the store's
 * mutex. The per-slot template, hash and name commands come from two generic factories, each given
 * a pointer-to-member that names the optional HlnvSlot field it touches.
 */
#include "FpHlnvCommands.h"

#include <algorithm>

namespace fpemu {

namespace {

// The refused reply carries only the refused status and no data.
Reply refused() {
    Reply r;
    r.status = kHlnvStatusRefused;
    return r;
}
// The success reply keeps whatever status Reply default-constructs with and moves in the optional
// answer data.
Reply ok(Bytes data = {}) {
    Reply r;
    r.data = std::move(data);
    return r;
}

// A set of one slot's field: index byte then exactly `len` bytes (0: any, at least one).
CommandHandler setField(const std::shared_ptr<HlnvStore>& s, std::optional<Bytes> HlnvSlot::*field, size_t len) {
    return [s, field, len](ModuleState&, const Request& q) {
        // With len 32 the request must be exactly 33 bytes. With len 0, any size of two or more
        // passes, so an empty field can never be written.
        if (q.data.size() < 2 || (len != 0 && q.data.size() != len + 1)) return refused();
        return s->with([&](HlnvState& st) {
            // operator[] creates the slot on its first write, and that slot's other fields stay
            // empty. Writing the same field again overwrites it.
            st.slots[q.data[0]].*field = Bytes(q.data.begin() + 1, q.data.end());
            return ok();
        });
    };
}

CommandHandler getField(const std::shared_ptr<HlnvStore>& s, std::optional<Bytes> HlnvSlot::*field) {
    return [s, field](ModuleState&, const Request& q) {
        if (q.data.size() != 1) return refused();
        return s->with([&](HlnvState& st) {
            auto it = st.slots.find(q.data[0]);
            // Refused both when the slot was never created and when it exists but this field was
            // never set, for example a hash read of a slot that only got a template.
            if (it == st.slots.end() || !(it->second.*field)) return refused();
            return ok(*(it->second.*field));
        });
    };
}

}  // namespace

std::shared_ptr<HlnvStore> installHlnvCommands(FpModuleEmulator& emu) {
    auto s = std::make_shared<HlnvStore>();
    emu.setCommand(0x50, [s](ModuleState&, const Request& q) {
        // Self data must be exactly 32 bytes and replaces any earlier value whole.
        if (q.data.size() != 32) return refused();
        return s->with([&](HlnvState& st) {
            st.selfData = q.data;
            return ok();
        });
    });
    emu.setCommand(0x51, setField(s, &HlnvSlot::templ, 0));
    emu.setCommand(0x52, getField(s, &HlnvSlot::templ));
    emu.setCommand(0x53, setField(s, &HlnvSlot::hash, 32));
    emu.setCommand(0x54, getField(s, &HlnvSlot::hash));
    emu.setCommand(0x55, setField(s, &HlnvSlot::nameField, 96));
    emu.setCommand(0x56, getField(s, &HlnvSlot::nameField));
    emu.setCommand(0x5F, [s](ModuleState&, const Request& q) {
        return s->with([&](HlnvState& st) {
            // Every 5F request is recorded first and has no length check. A preset fidoReply is
            // not consumed and answers every call; otherwise the reply is the request reversed, so
            // 01 02 03 answers 03 02 01.
            st.lastFido = q.data;
            if (st.fidoReply) return ok(*st.fidoReply);
            Bytes r(q.data.rbegin(), q.data.rend());
            return ok(r);
        });
    });
    emu.setCommand(0xA6, [s](ModuleState&, const Request& q) {
        if (q.data.size() != 1) return refused();
        return s->with([&](HlnvState& st) {
            // Stores the single request byte; until a set arrives, HlnvState keeps 0xFF.
            st.multiFinger = q.data[0];
            return ok();
        });
    });
    emu.setCommand(0xA5, [s](ModuleState&, const Request& q) {
        if (!q.data.empty()) return refused();
        return s->with([&](HlnvState& st) { return ok(Bytes{st.multiFinger}); });
    });
    return s;
}

}  // namespace fpemu

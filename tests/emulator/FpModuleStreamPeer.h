// The module emulator as a byte-stream peer of the scripted transport (the
// fast test transport for serial bindings): a write goes to the module; a
// read gets the module's pending bytes, up to the caller's capacity, or a
// time-out when the module has sent nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "FpModuleEmulator.h"
#include "ScriptedTransport.h"

namespace fpemu {

inline scripted::Transport::Peer moduleStreamPeer(FpModuleEmulator& emu) {
    struct Line {
        std::mutex mutex;
        scripted::Bytes bytes;  // module -> host bytes not yet read
    };
    auto line = std::make_shared<Line>();
    return [&emu, line](const scripted::Call& c) {
        std::lock_guard<std::mutex> l(line->mutex);
        if (c.mode == DEVCTX_MODE_WRITE) {
            emu.hostWrite(c.in);
            return scripted::Reply{};
        }
        scripted::Bytes unit;
        while (emu.hostRead(unit, std::chrono::milliseconds(0))) line->bytes.insert(line->bytes.end(), unit.begin(), unit.end());
        if (line->bytes.empty()) return scripted::Reply{DEVIO_TIMEOUT, {}};
        const size_t n = std::min(line->bytes.size(), c.outCapacity);
        scripted::Reply r{0, scripted::Bytes(line->bytes.begin(), line->bytes.begin() + n)};
        line->bytes.erase(line->bytes.begin(), line->bytes.begin() + n);
        return r;
    };
}

}  // namespace fpemu

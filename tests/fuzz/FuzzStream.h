// A byte-stream transport for the fuzz targets of line bindings (serial
// modules, lock modules, loaders), which read as many bytes as they ask for
// (the sync hunt one at a time): the device side is one byte string handed
// out in the sizes asked, with quiet points where one read times out.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"

namespace fuzz {

struct Stream {
    Bytes bytes;
    size_t pos = 0;
    std::vector<size_t> quiet;  // positions where a read times out once (ascending)
    size_t nextQuiet = 0;

    void clear() {
        bytes.clear();
        pos = 0;
        quiet.clear();
        nextQuiet = 0;
    }
};

inline Stream& stream() {
    static Stream s;
    return s;
}

namespace detail {
inline uint32_t streamSend(void*, const _deviceContext* control, const byte*, size_t, byte* out,
                           size_t* ioOutLength) {
    const uint32_t mode = control != nullptr ? control->mode : 0;
    if (mode == DEVCTX_MODE_WRITE) return 0;
    if (ioOutLength == nullptr) return 0x80000002;
    Stream& s = stream();
    if (s.nextQuiet < s.quiet.size() && s.quiet[s.nextQuiet] == s.pos) {
        ++s.nextQuiet;
        return 0x80000013;
    }
    if (s.pos >= s.bytes.size()) return 0x80000013;  // time-out
    const size_t end = s.nextQuiet < s.quiet.size() ? s.quiet[s.nextQuiet] : s.bytes.size();
    size_t n = end - s.pos;
    if (n > *ioOutLength) n = *ioOutLength;
    if (out == nullptr) return 0x80000002;
    std::memcpy(out, s.bytes.data() + s.pos, n);
    s.pos += n;
    *ioOutLength = n;
    return 0;
}
}  // namespace detail

constexpr uint32_t kStreamDeviceType = 0x71;

// The connected handle of the stream transport (registered once).
inline _deviceIoHandle* streamDevice() {
    static _deviceIoHandle* handle = [] {
        static const _deviceFuncList list = {detail::enumDevice, detail::connect, detail::disconnect,
                                             detail::streamSend, detail::reset};
        if (DeviceIo_AddUserDeviceType(kStreamDeviceType, &list) != 0) std::abort();
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kStreamDeviceType;
        std::strcpy(e.name, "fuzz");
        _deviceIoHandle* h = nullptr;
        if (DeviceIo_Connect_Ex(&e, nullptr, &h) != 0 || h == nullptr) std::abort();
        return h;
    }();
    return handle;
}

}  // namespace fuzz

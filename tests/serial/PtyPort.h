// A port on a pseudo-terminal harness, opened through the device dispatch
// as a serial line (type 20), with a short read time-out in its context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "DeviceIo.h"
#include "harness/PtyHarness.h"

struct PtyPort {
    PtyPort(ptyharness::LinePeer* peer, uint64_t timeoutMs) : pty(peer)
    {
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = timeoutMs;
    }
    // Opens the line through the dispatch; false when the harness has no
    // pseudo-terminal or the connect is refused (the rig's user fails the
    // test on it, see harness/RigChecks.h).
    bool open() { return pty.ok() && openPath(pty.path()); }
    bool openPath(const std::string& path)
    {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 20;
        std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
        return DeviceIo_Connect_Ex(&e, nullptr, &dev) == 0;
    }
    ~PtyPort()
    {
        if (dev != nullptr) DeviceIo_DisConnect_Ex(dev, nullptr);
    }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    ptyharness::PtyHarness pty;
    _deviceIoHandle* dev = nullptr;
    _cosDeviceContext ctx{};
};

// While one lives, the commands that a device class times on its own (a
// family rule's, a self-test check's, a lock module's version read, the
// match-on-chip operations whose family row gives a time-out of its own) wait
// `factor` times as long: for tests whose emulated device answers every such
// command on a line served by one of the test's own threads, which a loaded
// machine may run later than the class's time-out (the command would go out
// again). A call where the device stays silent, and the time-out is the
// point, runs without one (or after release()).
#pragma once

#include <cstdint>

#include "ReadWaits.h"

class StretchedOwnTimeouts {
public:
    explicit StretchedOwnTimeouts(uint32_t factor) : m_before(ReadWaits_Internal_SetOwnTimeoutScale(factor)) {}
    ~StretchedOwnTimeouts() { ReadWaits_Internal_SetOwnTimeoutScale(m_before); }
    StretchedOwnTimeouts(const StretchedOwnTimeouts&) = delete;
    StretchedOwnTimeouts& operator=(const StretchedOwnTimeouts&) = delete;
    // The classes' own time-outs as shipped from here on.
    void release() { ReadWaits_Internal_SetOwnTimeoutScale(1); }

private:
    uint32_t m_before;
};

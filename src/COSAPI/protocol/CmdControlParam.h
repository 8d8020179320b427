// Control flag of one exchange: the disk bindings keep reading while the
// device answers busy when m_pollBusy is 1 (also for a null record) and read
// once when it is 0. Other bindings ignore it.
#pragma once

#include <cstdint>

struct CmdControlParam {
    CmdControlParam() : m_pollBusy(1) {}
    explicit CmdControlParam(uint8_t pollBusy) : m_pollBusy(pollBusy) {}

    uint8_t m_pollBusy;
};

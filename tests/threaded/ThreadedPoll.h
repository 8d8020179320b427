// Polling a threaded operation to its end, through the class itself or
// through the C entry points: bounded by a generous number of polls spaced
// by a short sleep, never by a clock.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "COSAPI.h"
#include "FPAPI_MOCAdvModule.h"

namespace threaded {

// Polls until a code outside the continue set; `seen` gets every code other
// than "waiting".
template <class Poll>
uint32_t pollUntilFinal(Poll poll, std::vector<uint32_t>* seen = nullptr) {
    for (unsigned i = 0; i < 100000; ++i) {
        const uint32_t r = poll();
        if (r == COSRet::DEV_WAITING) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (seen != nullptr) seen->push_back(r);
        if (!mocAdvContinues(r)) return r;
    }
    return COSRet::DEV_WAITING;
}

inline uint32_t pollEnrollUntilFinal(FPAPI& fp, void* dev, _COSAPI_FPRecord* out,
                                     std::vector<uint32_t>* seen = nullptr) {
    return pollUntilFinal([&] { return fp.getEnrollFPState(dev, nullptr, nullptr, out); }, seen);
}

// The same through the C entry point of a connection.
inline uint32_t pollEnrollUntilFinal(_COSAPIContext* conn, _COSAPI_FPRecord* out) {
    return pollUntilFinal([&] { return COSAPI_GetEnrollFPState(conn, nullptr, out); });
}

}  // namespace threaded

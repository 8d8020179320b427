// Polling a threaded operation to its end, through the class itself or
// through the C entry points. A poll that keeps answering "waiting" is given
// up after kPollBound: the operations end in a few seconds here, so the
// bound only counts when one never ends, and it leaves room for a machine
// many times slower than a quiet one.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "COSAPI.h"
#include "FPAPI_MOCAdvModule.h"

namespace threaded {

inline constexpr std::chrono::seconds kPollBound{90};

// Calls `poll` every 200 us while it answers "waiting", until `end`;
// returns the last answer.
template <class Poll>
uint32_t pollWhileWaiting(Poll poll, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const uint32_t r = poll();
        if (r != COSRet::DEV_WAITING || std::chrono::steady_clock::now() >= end) return r;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The same, up to kPollBound from now.
template <class Poll>
uint32_t pollWhileWaiting(Poll poll) {
    return pollWhileWaiting(poll, std::chrono::steady_clock::now() + kPollBound);
}

// Polls until a code outside the continue set, within kPollBound in all (a
// class that kept answering progress would otherwise hold the test); after
// the bound, "waiting". `seen` gets every code other than "waiting".
template <class Poll>
uint32_t pollUntilFinal(Poll poll, std::vector<uint32_t>* seen = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kPollBound;
    for (;;) {
        const uint32_t r = pollWhileWaiting(poll, end);
        if (r == COSRet::DEV_WAITING) return r;
        if (seen != nullptr) seen->push_back(r);
        if (!mocAdvContinues(r)) return r;
        if (std::chrono::steady_clock::now() >= end) return COSRet::DEV_WAITING;
    }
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

/*
 * Keeps the test hook's least wait in one atomic; fpWorkerWaitBound raises each positive bound to
 * it, while zero or negative bounds pass unchanged.
 */
#include "FpWorkerHandover.h"

namespace {
std::atomic<uint64_t> g_boundedWaitsAtLeastMs{0};  // 0: every bound as its caller gives it
}  // namespace

uint64_t FpWorkers_Internal_LengthenBoundedWaits(uint64_t ms) { return g_boundedWaitsAtLeastMs.exchange(ms); }

std::chrono::milliseconds fpWorkerWaitBound(std::chrono::milliseconds bound) {
    if (bound <= std::chrono::milliseconds::zero()) return bound;
    const std::chrono::milliseconds atLeast(g_boundedWaitsAtLeastMs.load(std::memory_order_relaxed));
    return std::max(bound, atLeast);
}

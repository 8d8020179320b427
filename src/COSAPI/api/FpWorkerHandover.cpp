#include "FpWorkerHandover.h"

namespace {
std::atomic<uint64_t> g_endSoonWaitMs{0};  // 0: a command's wait
}  // namespace

uint64_t FpWorkers_Internal_SetEndSoonWaitMs(uint64_t ms) { return g_endSoonWaitMs.exchange(ms); }

std::chrono::milliseconds FpWorkerPair::endSoonWait() {
    const uint64_t ms = g_endSoonWaitMs.load(std::memory_order_relaxed);
    return ms != 0 ? std::chrono::milliseconds(ms) : kCommandWait;
}

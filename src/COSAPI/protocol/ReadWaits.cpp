/*
 * Answers the read-wait table's time-outs through three test hooks kept as atomics: a divisor for
 * every row's time-out, a multiplier for a class's own command time-out, and a clock to time waits
 * by. ms divides a row, msOr prefers a given value, and apply writes the chosen time-out into a
 * transfer context according to the row's bound. ReadWaitRun times each wait of a Cancel-road read
 * on the hooked clock, or on the monotonic one, and counts short waits in a row.
 */
#include "ReadWaits.h"

#include <atomic>

#include "CommUtil.h"

namespace {
// As shipped: divisor 1, scale 1, and no hooked clock.
std::atomic<uint32_t> g_divisor{1};
std::atomic<uint32_t> g_ownScale{1};
std::atomic<ReadWaitClock> g_waitClock{nullptr};

uint64_t waitClockMs() {
    const ReadWaitClock clock = g_waitClock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : CommUtil_MonotonicMs();
}
}  // namespace

void ReadWaits_Internal_SetClockDivisor(uint32_t divisor) { g_divisor.store(divisor == 0 ? 1 : divisor); }

uint32_t ReadWaits_Internal_SetOwnTimeoutScale(uint32_t factor) { return g_ownScale.exchange(factor == 0 ? 1 : factor); }

ReadWaitClock ReadWaits_Internal_SetWaitClock(ReadWaitClock clock) { return g_waitClock.exchange(clock); }

namespace ReadWaits {

uint64_t ms(ReadRoad road) {
    // With divisor 1000, 30000 becomes 30; with divisor 100000 it becomes 0, and the next line
    // turns that into 1.
    const uint64_t scaled = row(road).ms / g_divisor.load();
    return scaled == 0 ? 1 : scaled;
}

uint64_t ownMs(uint64_t ms) { return ms * g_ownScale.load(std::memory_order_relaxed); }

uint64_t msOr(ReadRoad road, uint64_t given) { return given != 0 ? given : ms(road); }

void apply(ReadRoad road, _deviceContext* dc, uint64_t paramMs) {
    switch (row(road).bound) {
        case ReadBound::Transport: return;
        case ReadBound::Fixed:
            // Fixed roads replace whatever the caller's context held.
            dc->timeout.hasTimeout = 1;
            dc->timeout.timeoutMs = msOr(road, paramMs);
            return;
        case ReadBound::Caller:
        case ReadBound::Cancel:
            // A time-out of 0 would be no limit to the USB transports: it is
            // taken as none given.
            if (dc->timeout.hasTimeout == 0 || dc->timeout.timeoutMs == 0) {
                dc->timeout.hasTimeout = 1;
                dc->timeout.timeoutMs = msOr(road, paramMs);
            }
            return;
    }
}

}  // namespace ReadWaits

void ReadWaitRun::start() { m_startMs = waitClockMs(); }

uint64_t ReadWaitRun::elapsedMs() const { return waitClockMs() - m_startMs; }

bool ReadWaitRun::again(const ReadWaitOn& waitOn) {
    const uint64_t took = waitClockMs() - m_startMs;
    // With m_waitMs 30000, a wait that took 10000 gives 20000 < 30000, so it is short and adds
    // one; one that took 20000 gives 40000, which resets the count to 0.
    m_shortWaits = took * 2 < m_waitMs ? m_shortWaits + 1 : 0;
    // On the third short wait in a row the read ends without asking waitOn.
    if (m_shortWaits >= MAX_SHORT_WAITS) return false;
    return waitOn();
}

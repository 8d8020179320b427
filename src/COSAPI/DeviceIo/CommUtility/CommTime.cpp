// Sleeping, the wall-clock millisecond tick and process/thread ids.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "CommUtil.h"

namespace {

// Sleeps the given number of microseconds, resuming after signals.
void SleepMicroseconds(uint32_t us)
{
    timespec rest{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

std::atomic<CommUtilSleepHook> g_sleepHook{nullptr};

}  // namespace

CommUtilSleepHook CommUtil_SetSleepHook(CommUtilSleepHook hook) { return g_sleepHook.exchange(hook); }

extern "C" {

uint32_t CommUtil_Sleep(int milliseconds)
{
    if (milliseconds <= 0) return COMMUTIL_OK;
    if (CommUtilSleepHook hook = g_sleepHook.load()) {
        hook(milliseconds);
        return COMMUTIL_OK;
    }
    // The count is 32-bit microseconds: one call sleeps at most about 71
    // minutes (longer requests are capped, not wrapped).
    uint64_t us = static_cast<uint64_t>(milliseconds) * 1000u;
    SleepMicroseconds(us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us));
    return COMMUTIL_OK;
}

uint64_t CommUtil_GetTickCount(void)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

uint64_t CommUtil_MonotonicMs(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

long CommUtil_GetTID(void) { return static_cast<long>(syscall(SYS_gettid)); }

int CommUtil_GetPID(void) { return static_cast<int>(getpid()); }

}  // extern "C"

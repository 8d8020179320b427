#include "LateAnswers.h"

#include <atomic>
#include <map>
#include <new>

#include "COSCommon.h"

void FairRecursiveMutex::waitFor(uint64_t ticket)
{
    // The thread giving the lock back advances m_serving before it takes
    // m_sleep to signal: either the check under m_sleep sees the new value,
    // or the signal comes after this thread sleeps.
    std::unique_lock<std::mutex> lk(m_sleep);
    m_cv.wait(lk, [&] { return m_serving.load() == ticket; });
}

void FairRecursiveMutex::wake()
{
    std::lock_guard<std::mutex> lk(m_sleep);
    m_cv.notify_all();
}

size_t FairRecursiveMutex::waiters() const
{
    // m_serving first: it never passes m_nextTicket.
    const uint64_t serving = m_serving.load();
    const uint64_t queued = m_nextTicket.load() - serving;
    // The ticket being served is the holder's.
    return static_cast<size_t>(queued > 0 ? queued - 1 : 0);
}

namespace {
std::atomic<LateAnswerLedger::Clock> g_clock{nullptr};
}  // namespace

LateAnswerLedger::Clock LateAnswerLedger::setClock(Clock clock) { return g_clock.exchange(clock); }

std::chrono::steady_clock::time_point LateAnswerLedger::now()
{
    const Clock clock = g_clock.load();
    return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

void LateAnswerLedger::countOutstanding()
{
    ++m_outstanding;
    m_since = now();
}

namespace {
// Answers a closed connection left outstanding, per device path.
struct Leftover {
    size_t answers;
    std::chrono::steady_clock::time_point since;
};
std::mutex& leftoverMutex()
{
    static std::mutex* m = new std::mutex;  // never destroyed: used during process exit
    return *m;
}
std::map<std::string, Leftover>& leftovers()
{
    static auto* t = new std::map<std::string, Leftover>;
    return *t;
}
}  // namespace

uint32_t LateAnswerLedger::name(const uint8_t* devPath, size_t len)
{
    if (devPath == nullptr || len == 0) return COSRet::OK;
    size_t n = 0;
    while (n < len && devPath[n] != 0) ++n;
    try {
        m_devPath.assign(reinterpret_cast<const char*>(devPath), n);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    std::lock_guard<std::mutex> lock(leftoverMutex());
    auto it = leftovers().find(m_devPath);
    if (it == leftovers().end()) return COSRet::OK;
    m_outstanding += it->second.answers;
    m_since = it->second.since;
    leftovers().erase(it);
    return COSRet::OK;
}

void LateAnswerLedger::leave()
{
    if (m_devPath.empty()) return;
    const size_t left = m_outstanding.load() + m_overdue.load();
    std::lock_guard<std::mutex> lock(leftoverMutex());
    if (left == 0) {
        leftovers().erase(m_devPath);
        return;
    }
    try {
        leftovers()[m_devPath] = Leftover{left, m_since};
    } catch (...) {
        // Out of memory: the next connection's quiet read is all there is.
    }
}

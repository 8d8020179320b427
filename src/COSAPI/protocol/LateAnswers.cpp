#include "LateAnswers.h"

#include <atomic>
#include <map>
#include <new>

#include "COSCommon.h"

void FairRecursiveMutex::lock()
{
    std::unique_lock<std::mutex> lk(m_mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (m_depth > 0 && m_owner == me) {
        ++m_depth;
        return;
    }
    const uint64_t ticket = m_nextTicket++;
    m_cv.wait(lk, [&] { return m_serving == ticket; });
    m_owner = me;
    m_depth = 1;
}

size_t FairRecursiveMutex::waiters()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    const uint64_t queued = m_nextTicket - m_serving;
    return static_cast<size_t>(m_depth > 0 ? queued - 1 : queued);
}

void FairRecursiveMutex::unlock()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_depth == 0) return;
    if (--m_depth > 0) return;
    m_owner = std::thread::id();
    ++m_serving;
    // Only a thread that took a ticket waits; with none, nobody to wake.
    if (m_nextTicket != m_serving) m_cv.notify_all();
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

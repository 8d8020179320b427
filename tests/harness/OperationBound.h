// A bound on a test's wait for an operation that waits for a finger (an
// enrolment, a verification, an identification): nothing ends such an
// operation but its touches and a stop. The tests' operations end within a
// second or two of their touches; one still running at the bound waits for a
// touch the test did not queue or for an answer that never comes. The bound
// then stops it, as the framework would, and the test fails naming the
// operation, instead of running into CTest's time-out with every test after
// it unrun. An operation that not even the stop ends within its own bound
// ends the program at once, with that message.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace opbound {

// Generous: only an operation that would never end reaches it.
constexpr std::chrono::seconds kBound{20};
// Once one operation of the program has run into its bound the program has
// failed; the later ones get a short bound, so that a fault that holds every
// operation still lets the program end well before CTest's time-out.
constexpr std::chrono::seconds kBoundAfterAFailure{3};
// How long the stop has to end it.
constexpr std::chrono::seconds kStopBound{20};

inline std::atomic<bool>& anOperationRanIntoItsBound() {
    static std::atomic<bool> ran{false};
    return ran;
}

// Watches one operation from its start (construction) to its end
// (destruction); `stop` is called on the watching thread.
class OperationBound {
public:
    OperationBound(std::string what, std::function<void()> stop)
        : m_what(std::move(what)), m_stop(std::move(stop)), m_watch([this] { watch(); }) {}
    OperationBound(const OperationBound&) = delete;
    OperationBound& operator=(const OperationBound&) = delete;
    ~OperationBound() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_cv.notify_all();
        m_watch.join();
        if (m_stopped)
            ADD_FAILURE() << m_what << " did not end within " << m_bound.count()
                          << " s: it waited for a touch the test did not queue or an answer that never came,"
                             " and was stopped";
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_for(lock, m_bound, [this] { return m_ended; })) return;
        m_stopped = true;
        anOperationRanIntoItsBound() = true;
        lock.unlock();
        m_stop();
        lock.lock();
        if (m_cv.wait_for(lock, kStopBound, [this] { return m_ended; })) return;
        std::fflush(stdout);
        std::fprintf(stderr, "%s did not end within %lld s, nor within %lld s of a stop: the test program ends here\n",
                     m_what.c_str(), static_cast<long long>(m_bound.count()),
                     static_cast<long long>(kStopBound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string m_what;
    std::function<void()> m_stop;
    std::chrono::seconds m_bound = anOperationRanIntoItsBound() ? kBoundAfterAFailure : kBound;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    bool m_stopped = false;
    std::thread m_watch;  // last: starts once the rest is set up
};

// Runs `op` (on this thread) under a bound.
template <class Op>
auto bounded(std::string what, std::function<void()> stop, Op&& op) -> decltype(op()) {
    OperationBound bound(std::move(what), std::move(stop));
    return op();
}

}  // namespace opbound

// A test's own helper thread that ends with the scope however the test
// leaves it: an ASSERT_* that returns early included, where a plain
// std::thread still joinable when destroyed ends the whole program in
// std::terminate and the failure is never reported.
//
// join() waits a bounded time for the thread, which the test has made end,
// then joins it. Leaving the scope without join() (an early return) first
// asks the thread to stop with the `stop` given (what the test would have
// done to end it: a flag, an unplug, a stop of the operation), then waits
// the same way. A thread still running after the wait is a failure of the
// test, reported with the thread's name; the program then ends at once with
// a failure status, since the thread still uses the test's state (joining
// it would wait forever, and a detached thread would go on using what the
// test frees).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testthread {

class TestThread {
public:
    template <class Body>
    TestThread(std::string name, Body&& body, std::function<void()> stop = {},
               std::chrono::seconds bound = std::chrono::seconds(30))
        : m_name(std::move(name)), m_stop(std::move(stop)), m_bound(bound), m_state(std::make_shared<State>()) {
        m_thread = std::thread([state = m_state, body = std::forward<Body>(body)]() mutable {
            body();
            std::lock_guard<std::mutex> lock(state->m);
            state->done = true;
            state->cv.notify_all();
        });
    }
    ~TestThread() {
        if (m_thread.joinable() && m_stop) m_stop();
        join();
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join() {
        if (!m_thread.joinable()) return;
        bool ended;
        {
            std::unique_lock<std::mutex> lock(m_state->m);
            ended = m_state->cv.wait_for(lock, m_bound, [this] { return m_state->done; });
        }
        if (!ended) {
            ADD_FAILURE() << "the test's thread \"" << m_name << "\" did not end within " << m_bound.count()
                          << " s; the program ends here, as the thread still uses the "
                             "test's state";
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
        m_thread.join();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    std::string m_name;
    std::function<void()> m_stop;
    std::chrono::seconds m_bound;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace testthread

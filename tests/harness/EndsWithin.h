// Runs a call that must return within a bound (a stop, an open, the exit
// clean-up) without letting a call that would never return hold the test:
// when the bound passes first, the test's `unblock()` makes it end (the
// module answers again, the operation is stopped), the call is waited for,
// and the test learns that it did not return in time.
#pragma once

#include <chrono>
#include <future>

namespace endswithin {

// Runs `f` on a thread of its own and waits for it at most `deadline`. When
// it has not returned by then, `unblock()` is called (it must make `f`
// end), `f` is waited for and false returned. *took: how long `f` ran, or
// the deadline.
template <class F, class Unblock>
bool endsWithin(std::chrono::milliseconds deadline, F f, Unblock unblock, std::chrono::milliseconds* took) {
    const auto t0 = std::chrono::steady_clock::now();
    std::future<void> done = std::async(std::launch::async, [&] {
        f();
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    });
    if (done.wait_for(deadline) == std::future_status::ready) {
        done.get();
        return true;
    }
    unblock();
    done.get();
    *took = deadline;
    return false;
}

}  // namespace endswithin

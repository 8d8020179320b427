// The framework's calls into the driver run on a few threads of the
// driver's own.
//
// The framework's daemon runs every call on a new thread and never joins
// it: what a call touches of its thread's stack stays resident for good.
// The driver's operations go deep (the framework's database, the module's
// exchanges over libusb, the log), several pages more per call than a
// call that does next to nothing. So the operations run on the driver's
// call threads, kept and used again from call to call, and the framework's
// thread only waits for the answer: its stack is touched no deeper than a
// few frames. A call takes an idle call thread or makes one, up to
// kMaxCallThreads (the framework runs an operation, an open, a stop and a
// hot-plug notice at once, a few calls at most; a stop never waits for the
// operation's thread); beyond that, or when no thread can be made, the call
// runs on the caller's thread. The texts (ops_get_*_mesg) stay on the
// caller's thread: their buffers are kept per calling thread.
//
// The call threads are never ended: an idle one waits in the library for
// its next call, also after the framework has freed its records and closed
// the library. So the library is never unmapped once loaded (linked with
// -z nodelete, src/driver.cmake), and a later load in the same process uses
// the same call threads again.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace vxbio {

constexpr size_t kMaxCallThreads = 8;

// Runs job(arg) on a call thread and returns when it has returned.
void runOnCallThread(void (*job)(void*), void* arg);

// The call threads made so far (for tests).
size_t callThreads();

// f() on a call thread, its result handed back.
template <class F>
auto onCallThread(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    if constexpr (std::is_void_v<Result>) {
        runOnCallThread([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
    } else {
        struct Job {
            std::remove_reference_t<F>* f;
            Result result;
        } job{&f, Result()};
        runOnCallThread([](void* p) {
            auto* j = static_cast<Job*>(p);
            j->result = (*j->f)();
        }, &job);
        return job.result;
    }
}

// The operation table's entry for an ops_* function: the same call, made
// on a call thread.
template <auto Fn>
struct OnCallThread;
template <class R, class... A, R (*Fn)(A...)>
struct OnCallThread<Fn> {
    static R call(A... a) {
        return onCallThread([&]() -> R { return Fn(a...); });
    }
};

}  // namespace vxbio

// The driver's call threads (see vxbio_calls.h).
#include "vxbio_calls.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vxbio {
namespace {

// One call thread: it waits for a job, runs it, says so, and waits again.
struct CallThread {
    std::mutex m;
    std::condition_variable cv;
    void (*job)(void*) = nullptr;
    void* arg = nullptr;
    bool done = false;

    void loop() {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this] { return job != nullptr; });
            void (*const j)(void*) = job;
            void* const a = arg;
            lock.unlock();
            j(a);
            lock.lock();
            job = nullptr;
            done = true;
            cv.notify_all();
        }
    }
};

// The call threads and which of them are idle. Made once and never
// destroyed, nor are its threads: a thread waiting for its next job at
// process exit waits on memory that stays.
struct CallThreads {
    std::mutex m;
    std::vector<CallThread*> idle;
    size_t made = 0;

    // An idle call thread, a new one, or null (too many, or none could be made).
    CallThread* take() {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!idle.empty()) {
                CallThread* t = idle.back();
                idle.pop_back();
                return t;
            }
            if (made >= kMaxCallThreads) return nullptr;
            ++made;
        }
        CallThread* t = new (std::nothrow) CallThread;
        if (t != nullptr) {
            try {
                // Reserved now, so that giving the thread back allocates nothing.
                std::lock_guard<std::mutex> lock(m);
                idle.reserve(kMaxCallThreads);
            } catch (const std::bad_alloc&) {
                delete t;
                t = nullptr;
            }
        }
        if (t != nullptr) {
            try {
                std::thread([t] { t->loop(); }).detach();
            } catch (const std::system_error&) {
                delete t;
                t = nullptr;
            } catch (const std::bad_alloc&) {
                delete t;
                t = nullptr;
            }
        }
        if (t == nullptr) {
            std::lock_guard<std::mutex> lock(m);
            --made;
        }
        return t;
    }

    void giveBack(CallThread* t) {
        std::lock_guard<std::mutex> lock(m);
        idle.push_back(t);  // within the capacity reserved
    }
};

CallThreads& callThreadsOf() {
    alignas(CallThreads) static unsigned char storage[sizeof(CallThreads)];
    static CallThreads* const threads = new (storage) CallThreads();
    return *threads;
}

}  // namespace

void runOnCallThread(void (*job)(void*), void* arg) {
    CallThreads& threads = callThreadsOf();
    CallThread* t = threads.take();
    if (t == nullptr) {
        job(arg);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(t->m);
        t->arg = arg;
        t->done = false;
        t->job = job;
        t->cv.notify_all();
        t->cv.wait(lock, [t] { return t->done; });
    }
    threads.giveBack(t);
}

size_t callThreads() {
    CallThreads& threads = callThreadsOf();
    std::lock_guard<std::mutex> lock(threads.m);
    return threads.made;
}

}  // namespace vxbio

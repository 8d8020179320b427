// Named recursive mutexes and joinable threads.
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CommMutex.h"
#include "CommUtil.h"
#include "harness/TestThread.h"

namespace {

// Tests compare against a count taken at their start, not zero, so records left by other tests in
// the same process do not upset the check.
size_t RegistrySize() { return CommMutex::getInstance()->size(); }

// Tries the named mutex from another thread without blocking.
bool LockableFromOtherThread(void* handle)
{
    // Tries the lock from a new thread because the mutex is recursive: a trylock on the owning
    // thread would succeed. A success is undone at once, so the mutex's state is unchanged. The
    // join happens before `lockable` is read, so the write is always visible.
    bool lockable = false;
    std::thread([&] {
        pthread_mutex_t* m = &static_cast<CommMutex::Record*>(handle)->mutex;
        if (pthread_mutex_trylock(m) == 0) {
            lockable = true;
            pthread_mutex_unlock(m);
        }
    }).join();
    return lockable;
}

TEST(NamedMutex, SameNameSameHandleAndReferenceCounting)
{
    const size_t base = RegistrySize();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_refcount", &a), 0u);
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_refcount", &b), 0u);
    // Both inits share one record, and the registry grows by one, not two.
    EXPECT_EQ(a, b);
    EXPECT_EQ(RegistrySize(), base + 1);

    void* other = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_refcount_other", &other), 0u);
    EXPECT_NE(other, a);
    EXPECT_EQ(CommUtil_Mutex_Destroy(other), 0u);

    // One destroy leaves the record for the other holder.
    EXPECT_EQ(CommUtil_Mutex_Destroy(a), 0u);
    EXPECT_EQ(RegistrySize(), base + 1);
    EXPECT_EQ(CommUtil_Mutex_Lock(b), 0u);
    EXPECT_EQ(CommUtil_Mutex_Unlock(b), 0u);
    // The second removes it; a third init makes a new record.
    EXPECT_EQ(CommUtil_Mutex_Destroy(b), 0u);
    EXPECT_EQ(RegistrySize(), base);
    void* c = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_refcount", &c), 0u);
    EXPECT_EQ(RegistrySize(), base + 1);
    // A count of 1 shows a fresh record rather than the earlier record with its old count.
    EXPECT_EQ(static_cast<CommMutex::Record*>(c)->refcount, 1);
    EXPECT_EQ(CommUtil_Mutex_Destroy(c), 0u);
    EXPECT_EQ(RegistrySize(), base);
}

TEST(NamedMutex, ArgumentsAndNameLengthLimit)
{
    const struct {
        size_t length;
        uint32_t rc;
    } cases[] = {{1, 0}, {4095, 0}, {4096, 0x80000002}, {10000, 0x80000002}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string name(c.length, 'n');
        // Seeded with 0x1 so a rejected init can be shown to leave the out parameter alone.
        void* h = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CommUtil_Mutex_Init(name.c_str(), &h), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(static_cast<CommMutex::Record*>(h)->name, name.c_str());
            EXPECT_EQ(CommUtil_Mutex_Destroy(h), 0u);
        } else {
            EXPECT_EQ(h, reinterpret_cast<void*>(0x1));  // out untouched
        }
    }
    void* h = nullptr;
    // Null names, null out pointers and null handles all give 0x80000002.
    EXPECT_EQ(CommUtil_Mutex_Init(nullptr, &h), 0x80000002u);
    EXPECT_EQ(CommUtil_Mutex_Init("x", nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_Mutex_Lock(nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_Mutex_Unlock(nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_Mutex_Destroy(nullptr), 0x80000002u);
}

TEST(NamedMutex, RecursionNeedsAsManyUnlocks)
{
    void* h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_recursion", &h), 0u);
    ASSERT_EQ(CommUtil_Mutex_Lock(h), 0u);
    ASSERT_EQ(CommUtil_Mutex_Lock(h), 0u);
    // Trace: two locks give a depth of 2, so the mutex is held. One unlock gives a depth of 1,
    // still held. The second unlock frees it for other threads.
    EXPECT_FALSE(LockableFromOtherThread(h));
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), 0u);
    EXPECT_FALSE(LockableFromOtherThread(h));
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), 0u);
    EXPECT_TRUE(LockableFromOtherThread(h));
    // Unlocking a mutex this thread does not hold fails.
    EXPECT_EQ(CommUtil_Mutex_Unlock(h), 0x80000008u);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), 0u);
}

TEST(NamedMutex, OtherThreadBlocksUntilReleased)
{
    void* h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_block", &h), 0u);
    ASSERT_EQ(CommUtil_Mutex_Lock(h), 0u);
    std::atomic<bool> acquired{false};
    // Only the unlock below lets it end: a failed unlock ends the program
    // after the thread's bounded wait, reported.
    testthread::TestThread other("other locker", [&] {
        void* mine = nullptr;
        // The same name yields the same record with its count raised. So this thread's Destroy
        // leaves the record that `h` still uses.
        CommUtil_Mutex_Init("dev_mutex_block", &mine);  // same name, same mutex
        CommUtil_Mutex_Lock(mine);
        acquired = true;
        CommUtil_Mutex_Unlock(mine);
        CommUtil_Mutex_Destroy(mine);
    });
    // A 50 ms pause cannot tell a blocked thread from one that has not yet reached Lock. The check
    // only catches a Lock that fails to block.
    CommUtil_Sleep(50);
    EXPECT_FALSE(acquired.load());
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), 0u);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), 0u);
}

TEST(NamedMutex, DestroyingALockedMutexFailsAndKeepsTheRecord)
{
    const size_t base = RegistrySize();
    void* h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_locked", &h), 0u);
    ASSERT_EQ(CommUtil_Mutex_Lock(h), 0u);
    // 0x80000004 is returned while the mutex is held, and the registry still has the record.
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), 0x80000004u);
    EXPECT_EQ(RegistrySize(), base + 1);

    // The failed destroy gave up no reference: a new holder shares the record
    // and the owner's retry does not pull it from under that holder.
    void* again = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("dev_mutex_locked", &again), 0u);
    EXPECT_EQ(again, h);
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), 0u);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), 0u);
    // The owner's successful destroy still leaves the record, because `again` holds a reference.
    EXPECT_EQ(RegistrySize(), base + 1);
    EXPECT_EQ(CommUtil_Mutex_Lock(again), 0u);
    EXPECT_EQ(CommUtil_Mutex_Unlock(again), 0u);
    EXPECT_EQ(CommUtil_Mutex_Destroy(again), 0u);
    EXPECT_EQ(RegistrySize(), base);
}

TEST(NamedMutex, ManyThreadsShareOneName)
{
    const size_t base = RegistrySize();
    // 16 threads × 500 rounds gives 8000 expected increments.
    constexpr int kThreads = 16, kRounds = 500;
    long counter = 0;  // guarded only by the named mutex
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            void* shared = nullptr;
            void* own = nullptr;
            // Each thread also adds and removes its own name. Inserts and removals of distinct
            // names therefore run at the same time as use of the shared name.
            std::string ownName = "dev_mutex_own_" + std::to_string(t);
            if (CommUtil_Mutex_Init("dev_mutex_many", &shared) != 0 || CommUtil_Mutex_Init(ownName.c_str(), &own) != 0) {
                failures++;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                // Double locking tests recursion under contention. A failure is counted, but the
                // round still runs.
                if (CommUtil_Mutex_Lock(shared) != 0 || CommUtil_Mutex_Lock(shared) != 0) failures++;
                // The read and write are split into two statements, so any gap in mutual exclusion
                // loses increments and the counter falls short of 8000.
                long v = counter;
                counter = v + 1;
                if (CommUtil_Mutex_Unlock(shared) != 0 || CommUtil_Mutex_Unlock(shared) != 0) failures++;
            }
            if (CommUtil_Mutex_Destroy(own) != 0 || CommUtil_Mutex_Destroy(shared) != 0) failures++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    // All 17 names (16 own plus the shared one) are removed, so the registry is back to its
    // starting size.
    EXPECT_EQ(RegistrySize(), base);
}

// Exit-time use: code that runs after the static destructors (here an atexit
// handler registered before the registry is first used) can still lock and
// destroy its named mutexes.
void* g_exitHandle = nullptr;
// Exit codes show which stage failed. Code 3 is the existing handle, code 4 is a new init after
// static destruction, and code 0 means both worked. `_exit` ends the child without running any
// further handlers or destructors.
void UseMutexAtExit()
{
    if (CommUtil_Mutex_Lock(g_exitHandle) != 0 || CommUtil_Mutex_Unlock(g_exitHandle) != 0 ||
        CommUtil_Mutex_Destroy(g_exitHandle) != 0)
        _exit(3);
    void* fresh = nullptr;
    if (CommUtil_Mutex_Init("dev_mutex_after_exit", &fresh) != 0 || CommUtil_Mutex_Destroy(fresh) != 0) _exit(4);
    _exit(0);
}

TEST(NamedMutexDeathTest, RegistryOutlivesStaticDestruction)
{
    // The threadsafe style re-runs the test binary, so the child starts with no registry.
    // Registering the handler before the first Init matters. By the standard's ordering, a handler
    // registered before a static object finishes construction runs after that object is destroyed.
    // Exit code 2 means the first Init failed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // fresh process: the registry is made inside the child
    EXPECT_EXIT(
        {
            atexit(UseMutexAtExit);
            if (CommUtil_Mutex_Init("dev_mutex_exit", &g_exitHandle) != 0) _exit(2);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Atomic because all eight threads add to it at the same time.
std::atomic<int> g_threadRuns{0};
int CountRun(void* arg)
{
    g_threadRuns += *static_cast<int*>(arg);
    return 77;  // discarded
}

TEST(Thread, CreateAndTerminateRoundTrip)
{
    g_threadRuns = 0;
    int add = 5;
    void* handles[8] = {};
    // Eight runs each add 5, for 40 in all. Terminate on the first four must still let CountRun
    // finish for the total to be reached.
    for (void*& h : handles) ASSERT_EQ(CommUtil_Thread_Create(CountRun, &add, &h), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(CommUtil_Thread_Terminate(handles[i]), 0u);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(CommUtil_Thread_Join(handles[i]), 0u);
    EXPECT_EQ(g_threadRuns.load(), 40);
}

TEST(Thread, TerminateWaitsForTheFunction)
{
    std::atomic<bool> done{false};
    void* h = nullptr;
    ASSERT_EQ(CommUtil_Thread_Create(
                  [](void* p) {
                      CommUtil_Sleep(30);
                      *static_cast<std::atomic<bool>*>(p) = true;
                      return 0;
                  },
                  &done, &h),
              0u);
    // `done` is read with no further wait. Terminate must therefore return only after the 30 ms
    // function has finished.
    EXPECT_EQ(CommUtil_Thread_Terminate(h), 0u);
    EXPECT_TRUE(done.load());
}

TEST(Thread, Arguments)
{
    void* h = reinterpret_cast<void*>(0x1);
    // A null function is rejected and the out parameter is left as it was. A null out parameter is
    // also rejected.
    EXPECT_EQ(CommUtil_Thread_Create(nullptr, nullptr, &h), 0x80000002u);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(CommUtil_Thread_Create(CountRun, nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_Thread_Terminate(nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_Thread_Join(nullptr), 0x80000002u);
}

TEST(MutexTimeHelpers, SleepAndTick)
{
    // Each sleep lasts at least what was asked (milliseconds, then microseconds).
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CommMutex::sleep(20), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    // A zero-length busy sleep still returns success. The 3000 µs call must last at least 3 ms.
    EXPECT_EQ(CommMutex::sleepBusy(0), 0u);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CommMutex::sleepBusy(3000), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3000));
    // `b` is read after `a`, and the difference is unsigned. If `b` were smaller it would wrap to
    // a huge value, so the check needs both clocks to agree in order and to lie within 1000 units.
    uint64_t a = CommMutex::getTickCount(), b = CommUtil_GetTickCount();
    EXPECT_LE(b - a, 1000u);
}

}  // namespace

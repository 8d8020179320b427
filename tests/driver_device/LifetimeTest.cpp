// The lifetime of the process-wide managers and of the device against the
// framework's threads: the configuration's first use and its operation log
// from many threads at once, and the exit clean-up while a verification
// still runs or while an open holds the connect lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "DeviceFixture.h"
#include "util/LogCapture.h"
#include "vxbio_ops.h"

namespace devtest {
namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Threads that first meet the configuration together all get the same one,
// and each adds its own operation-log flag (once, though it asks twice):
// the file ends with every flag exactly once.
TEST_F(DeviceTest, ConfigurationFirstUseAndOperationLogFromManyThreads) {
    ConfigManager::getInstance()->resetForTesting();  // nothing loaded yet
    constexpr int kThreads = 4;
    std::vector<DevConfigAll*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            DevConfigAll* config = nullptr;
            EXPECT_EQ(ConfigManager::getInstance()->getCurConfig(&config), 0u);
            seen[t] = config;
            const std::string flag = "lifetime_flag_" + std::to_string(t);
            VXBio_Util_SetCustomFlag(flag.c_str());
            EXPECT_TRUE(VXBio_Util_GetCustomFlag(flag.c_str())) << flag;
            VXBio_Util_SetCustomFlag(flag.c_str());
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (DevConfigAll* c : seen) EXPECT_EQ(c, seen[0]);

    std::ifstream in(m_path);
    std::stringstream text;
    text << in.rdbuf();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(occurrences(text.str(), "\"lifetime_flag_" + std::to_string(t) + "\""), 1u) << t;
    ConfigManager::getInstance()->resetForTesting();
    DevConfigAll* reread = nullptr;
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&reread), 0u);
    EXPECT_EQ(reread->getOpLogCount(), static_cast<size_t>(kThreads));
}

// --- exit while an operation runs

// What the process looks like once the driver's exit clean-up has run.
struct ExitProbe {
    DeviceRef device;
    fpemu::FingerModel* finger = nullptr;
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> code{0};
};
ExitProbe* g_exitProbe = nullptr;

// Registered before the driver's device manager exists, so it runs after the
// manager's exit clean-up. Ends the process with 0 when the clean-up stopped
// the verification (the module got its cancel) and then closed the
// connection.
void checkAfterExitCleanup() {
    ExitProbe* p = g_exitProbe;
    // The operation thread returns right after its end is reported.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p->ended.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int verdict = 0;
    if (!p->ended.load())
        verdict = 3;  // still running: nothing stopped it
    else if (p->code.load() != R::DEV_OP_CANCEL)
        verdict = 4;
    else if (p->finger->operation() != fpemu::FingerOp::Idle)
        verdict = 5;  // the module still captures
    else if (p->device->isConnected())
        verdict = 6;
    std::fprintf(stderr, "exit clean-up verdict %d (verification %s, code 0x%x)\n", verdict,
                 p->ended.load() ? "ended" : "running", static_cast<unsigned>(p->code.load()));
    std::_Exit(verdict);
}

void exitWhileVerifying(fpemu::FingerModule& module) {
    auto* probe = new ExitProbe;
    probe->finger = &module.finger;
    g_exitProbe = probe;
    std::atexit(checkAfterExitCleanup);

    unsigned char already = 0;
    if (DeviceManager::getInstance()->getDevice(&probe->device, already) != 0) std::_Exit(2);
    module.finger.storeTemplate(3, 7);
    auto* records = new std::vector<_COSAPI_FPRecord>(1);
    COSAPI_InitFPRecord_Index(&(*records)[0], 3);
    auto* log = new VerifyLog;
    std::thread([probe, records, log] {
        probe->code = probe->device->verify(records->data(), records->size(), 3, verifyCallback, log);
        probe->ended = true;
    }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (module.finger.operation() != fpemu::FingerOp::Verifying && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (module.finger.operation() != fpemu::FingerOp::Verifying) std::_Exit(7);
    std::exit(0);
}

TEST_F(DeviceTest, ExitStopsARunningVerificationBeforeClosingItsConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileVerifying(module), ::testing::ExitedWithCode(0), "verdict 0");
}


// --- exit while an open holds the connect lock

// The open's new connection is held in the connection hook (inside the
// open, with the connect lock held) until the test lets it go.
struct HeldConnect {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool letGo = false;
};
HeldConnect* g_heldConnect = nullptr;

void holdConnect(_COSAPIContext*) {
    HeldConnect* h = g_heldConnect;
    std::unique_lock<std::mutex> lk(h->m);
    h->entered = true;
    h->cv.notify_all();
    h->cv.wait(lk, [h] { return h->letGo; });
}

[[noreturn]] void lockVerdict(int code, const char* what) {
    std::fprintf(stderr, "connect lock verdict %d: %s\n", code, what);
    std::_Exit(code);
}

// Runs in a child process of its own (the clean-up ends the manager for
// good). An open holds the connect lock for as long as the test wants; the
// clean-up, run meanwhile, gives up on the lock at its deadline, returns
// within its bound, says so in its log, and the open that then goes on
// connects nothing.
void exitWhileAnOpenHoldsTheConnectLock() {
    // Nothing here is torn down: the process ends with _Exit.
    auto* capture = new logcapture::LogCapture;
    if (!capture->ok()) lockVerdict(2, "the test's log socket cannot be had");
    auto* held = new HeldConnect;
    g_heldConnect = held;
    FingerDevice::setConnectionHook(holdConnect);
    DeviceManager* m = DeviceManager::getInstance();
    auto opened = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> open = opened->get_future();
    std::thread([m, opened] {
        DeviceRef d;
        unsigned char already = 0;
        opened->set_value(m->getDevice(&d, already));
    }).detach();
    {
        std::unique_lock<std::mutex> lk(held->m);
        if (!held->cv.wait_for(lk, std::chrono::seconds(30), [held] { return held->entered; }))
            lockVerdict(3, "the open never connected");
    }

    auto cleaned = std::make_shared<std::promise<void>>();
    std::future<void> done = cleaned->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([m, cleaned] {
        m->shutdown();
        cleaned->set_value();
    }).detach();
    // Its deadline, and room for a loaded machine.
    const auto bound = std::chrono::milliseconds(DeviceManager::kExitStopWaitMs) + std::chrono::seconds(3);
    if (done.wait_for(bound) != std::future_status::ready)
        lockVerdict(4, "the clean-up did not return within its bound: it waited for the open's connect lock");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (took < std::chrono::milliseconds(DeviceManager::kExitStopWaitMs))
        lockVerdict(5, "the clean-up did not wait for the connect lock until its deadline");
    bool said = false;
    for (const std::string& raw : capture->sync())
        if (raw.find("a connect still runs, the connection stays") != std::string::npos) said = true;
    if (!said) lockVerdict(6, "the clean-up's log does not say that a connect still held the lock");

    {
        std::lock_guard<std::mutex> lk(held->m);
        held->letGo = true;
        held->cv.notify_all();
    }
    if (open.wait_for(std::chrono::seconds(30)) != std::future_status::ready) lockVerdict(7, "the open never ended");
    if (open.get() != R::CONNECT_FAIL) lockVerdict(8, "the open after the clean-up connected");
    if (m->heldDevice() != nullptr) lockVerdict(9, "a device is held after the clean-up");
    std::fprintf(stderr, "[ measured ] the clean-up took %lld ms\n", static_cast<long long>(took.count()));
    lockVerdict(0, "in time");
}

TEST_F(DeviceTest, ExitWhileAnOpenHoldsTheConnectLockReturnsWithinItsBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAnOpenHoldsTheConnectLock(), ::testing::ExitedWithCode(0), "connect lock verdict 0");
}

}  // namespace
}  // namespace devtest

// The driver's device session on a threaded row (a worker thread follows the
// enrolment) when the module goes silent after the start: it takes the
// stop's cancel and answers nothing more (fpemu::SilentModule). The
// cancelled worker then waits for the answers it is owed, one wait of its
// read row for each and one more (30 s each on vendor-class USB, 5 s on the
// serial line). Neither the exit clean-up nor an open waits for it: each
// returns within its own bound, and no command is sent while the worker may
// still read the module's answers (it would take one of them as its own).
// Run on vendor-class USB (DrainingWorkerTest.cpp) and on the serial line
// (driver_serial).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "COSAPIInternal.h"
#include "DeviceFixture.h"
#include "DeviceManager.h"
#include "emulator/FpSilentModule.h"
#include "harness/EndsWithin.h"
#include "harness/LongWorkerWaits.h"

namespace drainflows {

namespace R = COSRet;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a flow needs of its rig: the module behind the driver's transport.
struct ModuleRig {
    fpemu::FpModuleEmulator& emu;
    fpemu::FingerModel& finger;
    // Every byte the host wrote so far has reached the module.
    std::function<bool()> drained;
    std::string where;
};

// How long a command of the connection waits for a cancelled worker before
// it is refused as busy (nothing sent), and room for a loaded machine.
constexpr milliseconds kCancelledWorkerWait{1000};
constexpr milliseconds kLoadedMachine{3000};
// The exit clean-up: its deadline for the stop, the connect lock, the claim
// and the close (which does not wait for the worker the stop cancelled).
constexpr milliseconds kCleanUpBound = milliseconds(DeviceManager::kExitStopWaitMs) + kLoadedMachine;
// An open: its wait for the connect lock and the claim, then the probe's
// short wait for a cancelled worker.
constexpr milliseconds kOpenBound = milliseconds(DeviceManager::kBusyWaitMs) + kCancelledWorkerWait + kLoadedMachine;

// Ends a child process with its verdict.
[[noreturn]] inline void verdict(int code, const std::string& what) {
    std::fprintf(stderr, "clean-up verdict %d: %s\n", code, what.c_str());
    std::_Exit(code);
}

inline long long msSince(Clock::time_point t0) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// An open while the stopped enrolment's worker still waits for its answers:
// it answers busy within its bound, sends the module nothing and keeps the
// device and its connection. Once the module answers again the worker takes
// what it is owed and the next open's probe gets its own answer: the
// connection is found connected, not made again.
inline void anOpenWhileTheCancelledWorkerWaitsIsBusyInTime(ModuleRig& rig) {
    const char* where = rig.where.c_str();
    DeviceManager* m = DeviceManager::getInstance();
    DeviceRef d;
    unsigned char already = 7;
    ASSERT_EQ(m->getDevice(&d, already), 0u) << where;
    ASSERT_TRUE(d);

    fpemu::SilentModule silent(rig.emu, rig.finger);
    devtest::EnrollLog log;
    auto enrolment =
        std::async(std::launch::async, [&] { return devtest::enroll(*d, devtest::enrollCallback, &log); });
    ASSERT_TRUE(silent.waitPollHeld()) << where << ": the worker never asked for the module's state";
    // The stop returns once the cancel is out; the worker waits on.
    EXPECT_EQ(d->stopEnroll(5000), 0u) << where;
    ASSERT_EQ(enrolment.wait_for(std::chrono::seconds(10)), std::future_status::ready) << where;
    EXPECT_EQ(enrolment.get(), uint32_t{R::DEV_OP_CANCEL}) << where;
    ASSERT_TRUE(silent.waitCancelSeen()) << where << ": the module never got the cancel";
    ASSERT_TRUE(rig.drained());
    const size_t before = rig.emu.snapshot().history.size();

    uint32_t opened = R::UNKOWN;
    DeviceRef again;
    milliseconds took{0};
    const bool inTime = endswithin::endsWithin(
        kOpenBound, [&] { opened = m->getDevice(&again, already); }, [&] { silent.answerAgain(); }, &took);
    std::printf("[ measured ] %s: open while the cancelled worker waits took %lld ms\n", where,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(inTime) << where << ": the open did not return within " << kOpenBound.count()
                        << " ms: it waited for the cancelled worker";
    EXPECT_EQ(opened, uint32_t{R::DEV_BUSY}) << where;
    ASSERT_TRUE(rig.drained());
    EXPECT_EQ(rig.emu.snapshot().history.size(), before)
        << where << ": the open sent a command while the cancelled worker still reads the module's answers";
    EXPECT_EQ(m->heldDevice(), d.get()) << where << ": the busy open let go of the device";
    EXPECT_TRUE(d->isConnected()) << where << ": the busy open closed the connection";

    silent.answerAgain();
    opened = R::DEV_BUSY;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (opened == R::DEV_BUSY && Clock::now() < until) opened = m->getDevice(&again, already);
    EXPECT_EQ(opened, 0u) << where;
    EXPECT_EQ(already, 1) << where << ": the open's probe did not get its own answer (the connection was made again)";
    EXPECT_EQ(again.get(), d.get()) << where;
}

// The exit clean-up while the stopped enrolment's worker still waits for
// its answers. Runs in a child process of its own (the clean-up ends the
// manager for good), which ends with "clean-up verdict 0" and status 0 when
// the clean-up stopped the enrolment (the module got one cancel), let go of
// the connection and returned within its bound.
[[noreturn]] inline void exitCleanUpWhileTheCancelledWorkerWaits(ModuleRig& rig) {
    DeviceManager* m = DeviceManager::getInstance();
    DeviceRef d;
    unsigned char already = 7;
    if (m->getDevice(&d, already) != 0) verdict(2, "the module was not opened");
    // Nothing here is torn down: the process ends with _Exit.
    auto* silent = new fpemu::SilentModule(rig.emu, rig.finger);
    struct Enrolment {
        devtest::EnrollLog log;
        std::atomic<bool> ended{false};
        std::atomic<uint32_t> code{0};
    };
    auto* e = new Enrolment;
    std::thread([d, e] {
        e->code = d->enroll(devtest::enrollCallback, &e->log);
        e->ended = true;
    }).detach();
    if (!silent->waitPollHeld()) verdict(3, "the worker never asked for the module's state");

    auto cleaned = std::make_shared<std::promise<void>>();
    std::future<void> done = cleaned->get_future();
    const auto t0 = Clock::now();
    std::thread([m, cleaned] {
        m->shutdown();
        cleaned->set_value();
    }).detach();
    if (done.wait_for(kCleanUpBound) != std::future_status::ready)
        verdict(4, rig.where + ": the clean-up did not return within " + std::to_string(kCleanUpBound.count()) +
                       " ms: it waited for the cancelled worker");
    const long long took = msSince(t0);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!e->ended && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    if (!e->ended || e->code != R::DEV_OP_CANCEL) verdict(5, rig.where + ": the enrolment was not stopped");
    if (silent->cancelsSeen() != 1)
        verdict(6, rig.where + ": the module got " + std::to_string(silent->cancelsSeen()) + " cancels, not one");
    // The clean-up closes the connection once its stop is through; only a
    // clean-up that spent its whole deadline on the stop (a machine too
    // loaded to let the stopped enrolment finish its check in time) may
    // leave it open, as it says in the log.
    if (d->isConnected() && took < DeviceManager::kExitStopWaitMs)
        verdict(7, rig.where + ": the clean-up left the device connected after " + std::to_string(took) +
                       " ms, within its deadline");
    std::fprintf(stderr, "[ measured ] %s: the clean-up took %lld ms\n", rig.where.c_str(), took);
    verdict(0, rig.where + ": in time");
}

// The hook the driver's tests connect with (ShortExchanges.cpp), and
// whether a connection's worker reads were made longer than the test.
inline FingerDevice::ConnectionHook& hookBefore() {
    static FingerDevice::ConnectionHook hook = nullptr;
    return hook;
}
inline std::atomic<bool>& workerReadsLengthened() {
    static std::atomic<bool> lengthened{false};
    return lengthened;
}
inline void lengthenWorkerReadsToo(_COSAPIContext* connection) {
    if (hookBefore() != nullptr) hookBefore()(connection);
    if (longwaits::lengthenWorkerReads(connection)) workerReadsLengthened() = true;
}

// How long the module stays silent at most while the clean-up runs: a
// clean-up that leaves the stopped worker returns at once; this only ends
// the wait of one that does not (which counts as a failure). It bounds the
// test's other waits for what comes within moments too.
constexpr milliseconds kSilentAtMost{30000};

// The exit clean-up after the framework stopped the enrolment, while the
// stopped enrolment's worker still waits for its answers: the clean-up's
// close does not wait for that worker at all, not even the connection's
// short wait (COSAPI_DisConnect): the module has had the time since the
// stop to answer. (The stop comes first so that nothing in the clean-up
// waits for anything but its close: a stop of its own would spend a second
// of its deadline on the stopped enrolment's check of the module's list,
// and on a loaded machine its deadline could leave the connection open
// before the close.) Seen without timing (harness/LongWorkerWaits.h): each
// wait of the worker's reads lasts longer than the test, and so, while the
// clean-up runs, does every wait for a worker that is given a bound
// (whichever: the close's own, a command's, a join's); the module stays
// silent until the clean-up has returned. A clean-up that waited for the
// worker, for however short a bound, would not return before the module
// answers again. The waits are lengthened only once the stopped enrolment
// has returned: before it returns it asks the module's list whether the
// cancelled enrolment stored its finger after all, and that command rightly
// waits its short while for the cancelled worker, then is refused as busy
// with nothing sent (a command's answer would be the worker's to read).
// Held for the test's length, that wait would keep the stop from returning
// until the module answers again. Runs in a child process of its own,
// which ends with "clean-up verdict 0" and status 0 when the clean-up
// returned while the worker still waited, with the connection closed and
// left to the closer thread and nothing written after the stop's cancel,
// and the closer closed it once the module answered again.
[[noreturn]] inline void exitCleanUpAfterAStopLeavesTheCancelledWorkerToTheCloser(ModuleRig& rig) {
    // Nothing here is torn down: the process ends with _Exit.
    hookBefore() = FingerDevice::setConnectionHook(lengthenWorkerReadsToo);
    DeviceManager* m = DeviceManager::getInstance();
    DeviceRef d;
    unsigned char already = 7;
    if (m->getDevice(&d, already) != 0) verdict(2, "the module was not opened");
    if (!workerReadsLengthened()) verdict(3, rig.where + ": the connection's worker reads were not lengthened");
    auto* silent = new fpemu::SilentModule(rig.emu, rig.finger);
    struct Enrolment {
        devtest::EnrollLog log;
        std::promise<uint32_t> code;
    };
    auto* e = new Enrolment;
    std::future<uint32_t> enrolment = e->code.get_future();
    std::thread([d, e] { e->code.set_value(d->enroll(devtest::enrollCallback, &e->log)); }).detach();
    if (!silent->waitPollHeld()) verdict(4, "the worker never asked for the module's state");

    // The framework's stop: it returns once the cancel is out; the worker
    // waits on.
    if (d->stopEnroll(static_cast<long>(kSilentAtMost.count())) != 0) verdict(5, rig.where + ": the stop failed");
    if (enrolment.wait_for(kSilentAtMost) != std::future_status::ready)
        verdict(6, rig.where + ": the stopped enrolment never returned");
    if (enrolment.get() != R::DEV_OP_CANCEL) verdict(7, rig.where + ": the enrolment did not end as cancelled");
    if (!silent->waitCancelSeen()) verdict(8, rig.where + ": the module never got the cancel");

    // From here on nothing is to wait for the worker (see above).
    new longwaits::LongCloseWait;

    struct CleanUp {
        std::promise<void> returned;
        std::atomic<bool> leftToCloser{false};
    };
    auto cleanUp = std::make_shared<CleanUp>();
    std::future<void> done = cleanUp->returned.get_future();
    std::thread([m, cleanUp] {
        m->shutdown();
        // Asked as the clean-up returns: while the worker still waits, its
        // connection is the closer's.
        cleanUp->leftToCloser = COSAPI_Internal_WaitLateCloses(0) == 0;
        cleanUp->returned.set_value();
    }).detach();
    if (done.wait_for(kSilentAtMost) != std::future_status::ready)
        verdict(9, rig.where + ": the clean-up waited for the worker the stop had cancelled: it had not returned " +
                       "after the module was held silent " + std::to_string(kSilentAtMost.count()) + " ms");
    if (d->isConnected()) verdict(10, rig.where + ": the clean-up left the device connected");
    if (!cleanUp->leftToCloser)
        verdict(11, rig.where + ": the clean-up returned with the cancelled worker ended: it waited for it");
    if (silent->cancelsSeen() != 1)
        verdict(12, rig.where + ": the module got " + std::to_string(silent->cancelsSeen()) + " cancels, not one");
    if (!rig.drained()) verdict(13, rig.where + ": the host's bytes did not reach the module");
    const fpemu::ModuleState st = rig.emu.snapshot();
    if (st.history.empty() || st.history.back().cmd != fpemu::kCmdCancel)
        verdict(14, rig.where + ": something was written to the silent module after the stop's cancel");

    // The module answers again: the worker takes what it is owed and ends,
    // and the closer closes its connection.
    silent->answerAgain();
    if (COSAPI_Internal_WaitLateCloses(kSilentAtMost.count()) != 1)
        verdict(15, rig.where + ": the worker's connection was never closed once the module answered");
    verdict(0, rig.where + ": the worker was left to the closer");
}

}  // namespace drainflows

// The enrol and verify state machines against the emulated module's
// scriptable finger: progress, free ids, duplicate check, storage full,
// unusable touches, reconnects, lost answers, and stops from another thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "DeviceFixture.h"
#include "FingerStorage.h"

namespace devtest {
namespace {

using Calls = std::vector<EnrollCall>;

// Code and progress of each call, for comparison.
std::vector<std::pair<uint32_t, size_t>> codesAndProgress(const Calls& calls) {
    std::vector<std::pair<uint32_t, size_t>> v;
    for (const auto& c : calls) v.emplace_back(static_cast<uint32_t>(c.code), c.progress);
    return v;
}

std::vector<std::pair<uint32_t, unsigned>> codesAndFinal(const std::vector<VerifyCall>& calls) {
    std::vector<std::pair<uint32_t, unsigned>> v;
    for (const auto& c : calls) v.emplace_back(static_cast<uint32_t>(c.code), c.finalStatus);
    return v;
}

std::vector<std::pair<uint32_t, size_t>> goodThenDone(std::initializer_list<size_t> progress, size_t first = 0) {
    std::vector<std::pair<uint32_t, size_t>> v{{R::DEV_WAITING, first}};
    for (size_t p : progress) v.emplace_back(R::DEV_FP_GOOD_FINGER, p);
    v.emplace_back(0u, 100);
    return v;
}

// Waits until the module runs the operation: it comes within moments, so
// the bound (30 s of the clock) only counts when it never does.
bool waitForOperation(fpemu::FingerModel& f, fpemu::FingerOp op) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (f.operation() == op) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f.operation() == op;
}

TEST(EnrollProgress, FormulaTable) {
    struct Case {
        size_t n, t;
        std::vector<size_t> fromJ2;  // j = 2, 3, ...
    };
    const Case cases[] = {
        {5, 5, {33, 50, 66, 83, 100}},
        {10, 6, {26, 39, 52, 65, 78, 92, 93, 95, 96, 98}},
        {3, 8, {50, 75, 100}},
        {1, 0, {96}},  // 92 + 1/2 * 8; the final call reports 100
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.fromJ2.size(); ++k)
            EXPECT_EQ(FingerDevice::enrollProgressFor(k + 2, c.n, c.t), c.fromJ2[k]) << c.n << "/" << c.t << " j=" << k + 2;
    }
    EXPECT_EQ(FingerDevice::enrollProgressFor(1, 5, 5), 16u);  // the duplicate check's touch
}

TEST(FreeIndex, Table) {
    struct Case {
        size_t start;
        std::vector<size_t> ids;
        size_t want;
    };
    const Case cases[] = {
        {1, {0, 1, 2, 4}, 3}, {5, {1, 2}, 5},      {1, {}, 1},
        {1, {1, 2, 3}, 4},    {1, {4, 2, 1, 3}, 5},  // unsorted: sorted first
        {0, {2, 0, 0, 1}, 3},                         // repeated ids
    };
    for (const Case& c : cases) {
        size_t got = 999;
        ASSERT_EQ(FingerStorage::findFreeIndex(c.start, c.ids.data(), c.ids.size(), &got), 0u);
        EXPECT_EQ(got, c.want);
        std::vector<_COSAPI_FPRecord> recs(c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) COSAPI_InitFPRecord_Index(&recs[i], c.ids[i]);
        got = 999;
        ASSERT_EQ(FingerStorage::findFreeIndex(c.start, recs.data(), recs.size(), &got), 0u);
        EXPECT_EQ(got, c.want);
    }
    size_t f = 0;
    EXPECT_EQ(FingerStorage::findFreeIndex(1, static_cast<const size_t*>(nullptr), 2, &f), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(FingerStorage::findFreeIndex(1, static_cast<const size_t*>(nullptr), 0, nullptr), uint32_t{R::ARGUMENTBAD});
}

// Five captures: five touches report 33..100, the final call 100 with the
// record of the lowest free id.
TEST_F(DeviceTest, EnrollReportsProgressAndFillsLowestFreeId) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(1, 50);
    module.finger.storeTemplate(2, 51);
    module.finger.storeTemplate(4, 52);
    module.finger.queueGoodTouches(5, 7);
    EnrollLog log;
    ASSERT_EQ(enroll(d, enrollCallback, &log), 0u);
    EXPECT_EQ(codesAndProgress(log.snapshot()), goodThenDone({33, 50, 66, 83, 100}));
    ASSERT_TRUE(log.snapshot().back().hasRecord);
    EXPECT_EQ(log.snapshot().back().index, 3u);
    EXPECT_EQ(module.finger.fingerAt(3), std::optional<uint32_t>(7));
    EXPECT_EQ(d.getEnrollProgress(), 100u);
    EXPECT_FALSE(d.m_captureStarted.load());
    EXPECT_FALSE(d.isOPEnroll());
}

// Ten captures with a threshold of six; a touch result that the module
// repeats on several polls counts once.
TEST_F(DeviceTest, EnrollProgressWithThresholdAndRepeatedStates) {
    module.finger.editSettings([](fpemu::FingerSettings& s) { s.latchTouch = true; });
    module.emu.withState([](fpemu::ModuleState& s) { s.info.capturesPerEnroll = 10; });
    FingerDevice& d = connected();
    d.m_devInfo.ulEnrollCaptureThreshold = 6;
    module.finger.queueGoodTouches(10, 7);
    EnrollLog log;
    ASSERT_EQ(enroll(d, enrollCallback, &log), 0u);
    EXPECT_EQ(codesAndProgress(log.snapshot()), goodThenDone({26, 39, 52, 65, 78, 92, 93, 95, 96, 98}));
}

TEST_F(DeviceTest, EnrollReportsUnusableTouchesAndGoesOn) {
    FingerDevice& d = connected();
    module.finger.queueTouches({{TouchKind::BadImage, 7}, {TouchKind::Lift, 7}, {TouchKind::Partial, 7},
                                {TouchKind::Lift, 7}, {TouchKind::Redundant, 7}, {TouchKind::Lift, 7},
                                {TouchKind::MultiFinger, 7}, {TouchKind::Lift, 7}, {TouchKind::Good, 7},
                                {TouchKind::Lift, 7}, {TouchKind::MultiFinger, 7}, {TouchKind::Lift, 7}});
    module.finger.queueGoodTouches(4, 7);
    EnrollLog log;
    ASSERT_EQ(enroll(d, enrollCallback, &log), 0u);
    EXPECT_EQ(codesAndProgress(log.snapshot()), (std::vector<std::pair<uint32_t, size_t>>{
                                                    {R::DEV_WAITING, 0},
                                                    {R::DEV_FP_BAD_IMAGE, 0},
                                                    {R::DEV_FP_NOT_FULL_FINGER, 0},
                                                    {R::DEV_FP_REDUNDANT, 0},
                                                    {R::DEV_FP_MULTI_FINGER, 0},
                                                    {R::DEV_FP_GOOD_FINGER, 33},
                                                    {R::DEV_FP_MULTI_FINGER, 33},
                                                    {R::DEV_FP_GOOD_FINGER, 50},
                                                    {R::DEV_FP_GOOD_FINGER, 66},
                                                    {R::DEV_FP_GOOD_FINGER, 83},
                                                    {R::DEV_FP_GOOD_FINGER, 100},
                                                    {0u, 100},
                                                }));
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(7));
}

TEST_F(DeviceTest, EnrollWithoutFreeIdIsStorageFull) {
    Section s;
    s.maxTotal = 2;
    FingerDevice& d = connected(s);
    module.finger.storeTemplate(1, 50);
    module.finger.storeTemplate(2, 51);
    EnrollLog log;
    EXPECT_EQ(enroll(d, enrollCallback, &log), uint32_t{R::DEV_STORAGE_FULL});
    EXPECT_EQ(codesAndProgress(log.snapshot()), (std::vector<std::pair<uint32_t, size_t>>{{R::DEV_STORAGE_FULL, 0}}));
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 0u);
}

// Duplicate check: an enrolled finger is refused with FILE_EXISTS at 100;
// another finger's touch becomes the first touch of the enrolment.
TEST_F(DeviceTest, DuplicateCheckRefusesEnrolledFinger) {
    FingerDevice& d = connected(withDuplicateCheck());
    module.finger.storeTemplate(2, 7);
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    EnrollLog log;
    EXPECT_EQ(enroll(d, enrollCallback, &log), uint32_t{R::FILE_EXISTS});
    EXPECT_EQ(codesAndProgress(log.snapshot()),
              (std::vector<std::pair<uint32_t, size_t>>{{R::DEV_WAITING, 0}, {R::FILE_EXISTS, 100}}));
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 0u);
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);

    EnrollLog second;
    module.finger.queueTouches({{TouchKind::Good, 8}, {TouchKind::Lift, 8}});
    module.finger.queueGoodTouches(5, 8);
    ASSERT_EQ(enroll(d, enrollCallback, &second), 0u);
    auto want = goodThenDone({33, 50, 66, 83, 100}, 16);
    want.insert(want.begin(), {{R::DEV_WAITING, 0}, {R::DEV_FP_GOOD_FINGER, 16}});
    EXPECT_EQ(codesAndProgress(second.snapshot()), want);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(8));
}

// Without enrolled fingers the first touch is taken by an enrolment that is
// then cancelled; the real enrolment follows.
TEST_F(DeviceTest, DuplicateCheckWithoutRecordsCapturesFirstTouch) {
    FingerDevice& d = connected(withDuplicateCheck());
    module.finger.queueTouches({{TouchKind::Good, 8}, {TouchKind::Lift, 8}});
    module.finger.queueGoodTouches(5, 8);
    EnrollLog log;
    ASSERT_EQ(enroll(d, enrollCallback, &log), 0u);
    auto want = goodThenDone({33, 50, 66, 83, 100}, 16);
    want.insert(want.begin(), {{R::DEV_WAITING, 0}, {R::DEV_FP_GOOD_FINGER, 16}});
    EXPECT_EQ(codesAndProgress(log.snapshot()), want);
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 2u);
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{1}));
}

// Several fingers on the sensor during the duplicate check: with enrolled
// fingers (a verification) and without (an enrolment's first touch), the
// touch is reported and the check takes the next one.
TEST_F(DeviceTest, DuplicateCheckPassesOverSeveralFingers) {
    FingerDevice& d = connected(withDuplicateCheck());
    struct Case {
        const char* name;
        uint32_t finger;
        uint16_t slot;  // where the enrolment stores it
    };
    // The first enrolment finds no fingers; the second is checked against
    // the first one's.
    const Case cases[] = {{"first touch of an enrolment", 8, 1}, {"verification", 9, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.finger.queueTouches({{TouchKind::MultiFinger, c.finger}, {TouchKind::Lift, c.finger},
                                    {TouchKind::Good, c.finger}, {TouchKind::Lift, c.finger}});
        module.finger.queueGoodTouches(5, c.finger);
        EnrollLog log;
        ASSERT_EQ(enroll(d, enrollCallback, &log), 0u);
        auto want = goodThenDone({33, 50, 66, 83, 100}, 16);
        want.insert(want.begin(), {{R::DEV_WAITING, 0}, {R::DEV_FP_MULTI_FINGER, 0}, {R::DEV_FP_GOOD_FINGER, 16}});
        EXPECT_EQ(codesAndProgress(log.snapshot()), want);
        EXPECT_EQ(module.finger.fingerAt(c.slot), std::optional<uint32_t>(c.finger));
        module.finger.clearTouches();  // the last touch's lift, never needed
    }
}

// The duplicate check gives up on a module that stopped answering.
TEST_F(DeviceTest, DuplicateCheckBoundsCommunicationFailures) {
    FingerDevice& d = connected(withDuplicateCheck());
    module.finger.storeTemplate(2, 7);
    std::atomic<bool> unplugged{false};
    auto cb = [](int code, size_t, const _COSAPI_FPRecord*, void* arg) -> int {
        auto* self = static_cast<std::pair<fpemu::DeviceIoSeam*, std::atomic<bool>*>*>(arg);
        if (code == static_cast<int>(R::DEV_WAITING) && !self->second->exchange(true)) self->first->setUnplugged(true);
        return 0;
    };
    std::pair<fpemu::DeviceIoSeam*, std::atomic<bool>*> ctx{seam.get(), &unplugged};
    EXPECT_EQ(enroll(d, cb, &ctx), uint32_t{R::COMMUNICATE_FAIL});
    EXPECT_FALSE(d.m_captureStarted.load());
}

// A refused start (a capture still marked running) is reported once.
TEST_F(DeviceTest, EnrollWhileCaptureMarkedIsRefusedAndReported) {
    FingerDevice& d = connected();
    d.m_captureStarted = true;
    EnrollLog log;
    EXPECT_EQ(enroll(d, enrollCallback, &log), uint32_t{R::DEV_STATE_INVALID});
    EXPECT_EQ(codesAndProgress(log.snapshot()), (std::vector<std::pair<uint32_t, size_t>>{{R::DEV_STATE_INVALID, 0}}));
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 0u);
    VerifyLog vlog;
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, 1);
    EXPECT_EQ(verify(d, &r, 1, 3, verifyCallback, &vlog), uint32_t{R::DEV_STATE_INVALID});
    EXPECT_EQ(codesAndFinal(vlog.snapshot()), (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_STATE_INVALID, 1}}));
}

// The caller could not record the new finger: the enrolment fails and the
// template is taken off the module again.
TEST_F(DeviceTest, EnrollFailsAndRemovesTemplateWhenNotRecorded) {
    FingerDevice& d = connected();
    module.finger.queueGoodTouches(5, 7);
    EnrollLog log;
    log.answerOnSuccess = static_cast<int>(R::DATA_WRITE_ERROR);
    EXPECT_EQ(enroll(d, enrollCallback, &log), uint32_t{R::DATA_WRITE_ERROR});
    EXPECT_TRUE(module.finger.enrolledSlots().empty());
}

// The answer that reports the finished enrolment is lost: the module's list
// shows the template, so the enrolment is reported as done.
TEST_F(DeviceTest, LostEnrollEndIsCheckedAgainstModuleList) {
    FingerDevice& d = connected();
    module.finger.queueGoodTouches(5, 7);
    DamagedEnrollEnd ctx;
    ctx.emu = &module.emu;
    ASSERT_EQ(enroll(d, DamagedEnrollEnd::callback, &ctx), 0u);
    ASSERT_TRUE(ctx.log.snapshot().back().hasRecord);
    EXPECT_EQ(ctx.log.snapshot().back().index, 1u);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(7));
}

// A stop from another thread while the enrolment waits for a touch.
TEST_F(DeviceTest, StopDuringEnrollCancelsAndWaitsForTheEnd) {
    FingerDevice& d = connected();
    EnrollLog log;
    auto done = std::async(std::launch::async, [&] { return enroll(d, enrollCallback, &log); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Enrolling));
    const unsigned cancelsBefore = module.finger.cancels();
    EXPECT_EQ(d.stopEnroll(5000), 0u);
    // stopEnroll returned after the enrolment reported its end.
    EXPECT_EQ(log.snapshot().back().code, static_cast<int>(R::DEV_OP_CANCEL));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    EXPECT_GT(module.finger.cancels(), cancelsBefore);
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_FALSE(d.m_captureStarted.load());
    EXPECT_FALSE(d.m_abort.load());
    EXPECT_TRUE(module.finger.enrolledSlots().empty());

    // Nothing running: 0 without a command; not connected: CONNECT_FAIL.
    const unsigned cancels = module.finger.cancels();
    EXPECT_EQ(d.stopEnroll(100), 0u);
    EXPECT_EQ(module.finger.cancels(), cancels);
    d.disconnect();
    EXPECT_EQ(d.stopEnroll(100), uint32_t{R::CONNECT_FAIL});
}

// The stop's deadline passes while the operation cannot reach its stop point
// (its callback is busy): the stop reports the time-out, the request is not
// lost, and the operation cancels the module itself once it can.
TEST_F(DeviceTest, StopHonoursItsDeadlineAndIsNotLost) {
    FingerDevice& d = connected();
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        EnrollLog log;
    } gate;
    auto cb = [](int code, size_t progress, const _COSAPI_FPRecord* rec, void* arg) -> int {
        auto* g = static_cast<Gate*>(arg);
        enrollCallback(code, progress, rec, &g->log);
        if (code == static_cast<int>(R::DEV_WAITING)) {
            std::unique_lock<std::mutex> lk(g->m);
            g->entered = true;
            g->cv.notify_all();
            // Bounded: a test that failed before opening it must still end.
            if (!g->cv.wait_for(lk, std::chrono::seconds(30), [g] { return g->open; }))
                ADD_FAILURE() << "the gate in the enrolment's callback was never opened";
        }
        return 0;
    };
    auto done = std::async(std::launch::async, [&] { return enroll(d, cb, &gate); });
    {
        std::unique_lock<std::mutex> lk(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    EXPECT_EQ(d.stopEnroll(30), uint32_t{R::DEV_TIMEOUT});
    {
        std::lock_guard<std::mutex> lk(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    EXPECT_EQ(gate.log.snapshot().back().code, static_cast<int>(R::DEV_OP_CANCEL));
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_FALSE(d.m_abort.load());
    // The next enrolment is not cancelled by the old request.
    module.finger.queueGoodTouches(5, 7);
    EnrollLog next;
    EXPECT_EQ(enroll(d, enrollCallback, &next), 0u);
}

// --- claims: a call from another thread and the operations wait for each
// other, the call only a bounded time

// A claim meets a running enrolment: it waits its bound and answers busy,
// and the enrolment goes on. Once nothing runs a claim is had at once, and a
// second one waits for the first.
TEST_F(DeviceTest, ClaimWaitsForARunningEnrolmentOnlyItsBound) {
    FingerDevice& d = connected();
    EnrollLog log;
    auto done = std::async(std::launch::async, [&] { return d.enroll(enrollCallback, &log); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Enrolling));
    auto claimed = std::async(std::launch::async, [&] { return d.claim(50); });
    const bool answered = claimed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the claim still waited for the enrolment after 60 s";
    if (answered) {
        EXPECT_EQ(claimed.get(), uint32_t{R::DEV_BUSY});
        EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Enrolling);
    }
    EXPECT_EQ(d.stopEnroll(5000), 0u);  // ends the enrolment (and so an unbounded claim)
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});

    EXPECT_EQ(d.claim(0), 0u);
    EXPECT_EQ(d.claim(20), uint32_t{R::DEV_BUSY});
    d.release();
    EXPECT_EQ(d.claim(0), 0u);
    d.release();
}

// An enrolment that starts while a claim is held counts as running but does
// not touch the module until the release: a stop in between finds it (the
// stop times out, as the enrolment cannot reach its stop point), and the
// enrolment cancels itself once it goes on.
TEST_F(DeviceTest, OperationStartedUnderAClaimWaitsAndKeepsItsStop) {
    FingerDevice& d = connected();
    const auto commandsRun = [this] {
        unsigned n = 0;
        for (const auto& c : module.emu.snapshot().counters.perCommand) n += c.second;
        return n;
    };
    const unsigned before = commandsRun();
    ASSERT_EQ(d.claim(0), 0u);
    EnrollLog log;
    auto done = std::async(std::launch::async, [&] { return d.enroll(enrollCallback, &log); });
    // 0 while the enrolment has not counted itself yet (its thread may be
    // slow to start on a loaded machine); a time-out once it waits for the
    // claim.
    uint32_t stop = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stop == 0 && std::chrono::steady_clock::now() < until) {
        stop = d.stopEnroll(20);
        if (stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(stop, uint32_t{R::DEV_TIMEOUT}) << "the enrolment started under the claim was not seen running in 60 s";
    EXPECT_EQ(commandsRun(), before) << "the enrolment used the module under the claim";
    EXPECT_TRUE(log.snapshot().empty());
    d.release();
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Ended here, so that the test reports instead of waiting for a
        // finger for ever in the future's destructor.
        d.stopEnroll(5000);
        FAIL() << "the enrolment did not end within 60 s of the release";
    }
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_TRUE(module.finger.enrolledSlots().empty());
    EXPECT_FALSE(d.m_abort.load());
}

// --- verification

struct VerifyCase {
    std::vector<size_t> slots;
    std::vector<_COSAPI_FPRecord> records() const {
        std::vector<_COSAPI_FPRecord> r(slots.size());
        for (size_t i = 0; i < slots.size(); ++i) COSAPI_InitFPRecord_Index(&r[i], slots[i]);
        return r;
    }
};

TEST_F(DeviceTest, VerifyMatchesAndRejects) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 7);
    module.finger.storeTemplate(4, 9);
    auto recs = VerifyCase{{3, 4}}.records();

    module.finger.queueTouches({{TouchKind::Good, 9}, {TouchKind::Lift, 9}});
    VerifyLog log;
    ASSERT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &log), 0u);
    auto calls = log.snapshot();
    EXPECT_EQ(codesAndFinal(calls), (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_WAITING, 0}, {0u, 1}}));
    EXPECT_EQ(calls.back().count, 1u);
    EXPECT_EQ(calls.back().firstIndex, 4u);

    module.finger.queueTouches({{TouchKind::Good, 8}, {TouchKind::Lift, 8}});
    VerifyLog no;
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &no), uint32_t{R::DEV_FP_COMMON_ERROR});
    EXPECT_EQ(codesAndFinal(no.snapshot()),
              (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_WAITING, 0}, {R::DEV_FP_COMMON_ERROR, 1}}));
    EXPECT_FALSE(d.m_captureStarted.load());

    VerifyLog empty;
    EXPECT_EQ(verify(d, nullptr, 0, 3, verifyCallback, &empty), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(codesAndFinal(empty.snapshot()), (std::vector<std::pair<uint32_t, unsigned>>{{R::ARGUMENTBAD, 1}}));
}

// Limit 3: three unusable touches restart the verification, the fourth ends
// it as no match.
TEST_F(DeviceTest, VerifyFailsOnTheFourthUnusableTouch) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 7);
    auto recs = VerifyCase{{3}}.records();
    module.finger.queueTouches({{TouchKind::BadImage, 7}, {TouchKind::Partial, 7}, {TouchKind::MultiFinger, 7},
                                {TouchKind::NoFinger, 7}, {TouchKind::Good, 7}});
    VerifyLog log;
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &log), uint32_t{R::DEV_FP_COMMON_ERROR});
    EXPECT_EQ(codesAndFinal(log.snapshot()), (std::vector<std::pair<uint32_t, unsigned>>{
                                                 {R::DEV_WAITING, 0},
                                                 {R::DEV_FP_BAD_IMAGE, 0},
                                                 {R::DEV_FP_NOT_FULL_FINGER, 0},
                                                 {R::DEV_FP_MULTI_FINGER, 0},
                                                 {R::DEV_FP_NO_FINGER, 1},
                                                 {R::DEV_FP_COMMON_ERROR, 1},
                                             }));
    EXPECT_EQ(module.finger.pendingTouches(), 1u);  // the good touch was never needed

    // Several fingers, then the enrolled one: reported, and the verification
    // started again matches.
    module.finger.clearTouches();
    module.finger.queueTouches({{TouchKind::MultiFinger, 7}, {TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog again;
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &again), 0u);
    EXPECT_EQ(codesAndFinal(again.snapshot()), (std::vector<std::pair<uint32_t, unsigned>>{
                                                   {R::DEV_WAITING, 0},
                                                   {R::DEV_FP_MULTI_FINGER, 0},
                                                   {0u, 1},
                                               }));
}

// Counts the transport connections the driver opens.
int g_connects = 0;
const _deviceFuncList& seamList() { return fpemu::DeviceIoSeam::funcList(); }
uint32_t countConnect(const char* p, const _cosDeviceContext* c, void** h) {
    ++g_connects;
    return seamList().Connect(p, c, h);
}
uint32_t fwdDisConnect(void* h, const _cosDeviceContext* c) { return seamList().DisConnect(h, c); }
uint32_t fwdEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) { return seamList().EnumDevice(c, b, l, n); }
uint32_t fwdSend(void* h, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    return seamList().SendCmd(h, c, in, il, out, ol);
}
uint32_t fwdReset(void* h, const _deviceContext* c, byte* out, size_t* ol) { return seamList().Reset(h, c, out, ol); }
const _deviceFuncList kCounting = {fwdEnum, countConnect, fwdDisConnect, fwdSend, fwdReset};

// A connected device whose later transport connections are counted, with a
// template of finger 7 in slot 3.
class VerifyReconnectTest : public DeviceTest {
protected:
    FingerDevice& connectedCountingConnects() {
        EXPECT_EQ(DeviceIo_AddUserDeviceType(kDevType, &kCounting), 0u);
        FingerDevice& d = connected();
        g_connects = 0;
        module.finger.storeTemplate(3, 7);
        return d;
    }
};

// A damaged state answer: one reconnect, the verification starts again and
// matches.
TEST_F(VerifyReconnectTest, ReconnectsOnceAndGoesOn) {
    FingerDevice& d = connectedCountingConnects();
    auto recs = VerifyCase{{3}}.records();
    module.emu.withState([](fpemu::ModuleState& s) {
        s.faults.onlyCommand = fpemu::kCmdState;
        s.faults.corruptCrc = 1;
    });
    // The damaged answer was the first touch's; the finger touches again.
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}, {TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog log;
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &log), 0u);
    EXPECT_EQ(g_connects, 1);
    EXPECT_EQ(log.snapshot().back().code, 0);
}

// The module is gone: three reconnects, then COMMUNICATE_FAIL as the end.
TEST_F(VerifyReconnectTest, GivesUpAfterThreeReconnects) {
    FingerDevice& d = connectedCountingConnects();
    auto recs = VerifyCase{{3}}.records();
    struct Ctx {
        VerifyLog log;
        fpemu::DeviceIoSeam* seam;
    } ctx;
    ctx.seam = seam.get();
    auto cb = [](int code, unsigned char fin, const _COSAPI_VerifyFPResult* r, size_t n, void* arg) -> int {
        auto* c = static_cast<Ctx*>(arg);
        verifyCallback(code, fin, r, n, &c->log);
        if (code == static_cast<int>(R::DEV_WAITING)) c->seam->setUnplugged(true);
        return 0;
    };
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, cb, &ctx), uint32_t{R::COMMUNICATE_FAIL});
    EXPECT_EQ(g_connects, 3);
    EXPECT_EQ(codesAndFinal(ctx.log.snapshot()),
              (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_WAITING, 0}, {R::COMMUNICATE_FAIL, 1}}));
    EXPECT_FALSE(d.m_captureStarted.load());
}

// Every state answer is damaged, but each reconnect succeeds: the reconnects
// are counted for the whole verification (a successful reconnect followed by
// another failure gives none back), so it ends with COMMUNICATE_FAIL after
// three of them instead of restarting for ever.
TEST_F(VerifyReconnectTest, SuccessfulReconnectsDoNotRestartForEver) {
    FingerDevice& d = connectedCountingConnects();
    auto recs = VerifyCase{{3}}.records();
    module.emu.withState([](fpemu::ModuleState& s) {
        s.faults.onlyCommand = fpemu::kCmdState;
        s.faults.corruptCrc = 1000;
    });
    VerifyLog log;
    auto done = std::async(std::launch::async, [&] { return verify(d, recs.data(), recs.size(), 3, verifyCallback, &log); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the verification never ended";
    EXPECT_EQ(done.get(), uint32_t{R::COMMUNICATE_FAIL});
    EXPECT_EQ(g_connects, 3);
    EXPECT_EQ(codesAndFinal(log.snapshot()),
              (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_WAITING, 0}, {R::COMMUNICATE_FAIL, 1}}));
    EXPECT_FALSE(d.m_captureStarted.load());
    // The line itself is sound: with the damage gone the module serves again.
    module.emu.withState([](fpemu::ModuleState& s) { s.faults = fpemu::FaultSwitches(); });
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog again;
    EXPECT_EQ(verify(d, recs.data(), recs.size(), 3, verifyCallback, &again), 0u);
}

TEST_F(DeviceTest, StopDuringVerifyCancelsAndWaitsForTheEnd) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 7);
    auto recs = VerifyCase{{3}}.records();
    VerifyLog log;
    auto done = std::async(std::launch::async, [&] { return verify(d, recs.data(), recs.size(), 3, verifyCallback, &log); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Verifying));
    EXPECT_EQ(d.stopEnroll(5000), 0u);
    // stopEnroll returned after the verification reported its end.
    EXPECT_EQ(codesAndFinal(log.snapshot()),
              (std::vector<std::pair<uint32_t, unsigned>>{{R::DEV_WAITING, 0}, {R::DEV_OP_CANCEL, 1}}));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_FALSE(d.m_captureStarted.load());
}


// While the system sleeps the verification's polling pauses: the finger on
// the sensor is not read until the wake-up, then the match is reported. A
// stop still ends a paused operation.
TEST_F(DeviceTest, VerifyPausesWhileTheSystemSleeps) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 7);
    auto recs = VerifyCase{{3}}.records();
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    d.m_sleeping = true;
    VerifyLog log;
    auto done = std::async(std::launch::async, [&] { return verify(d, recs.data(), recs.size(), 3, verifyCallback, &log); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    d.m_sleeping = false;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), 0u);
    EXPECT_EQ(log.snapshot().back().firstIndex, 3u);

    d.m_sleeping = true;
    VerifyLog stopped;
    auto paused = std::async(std::launch::async, [&] { return verify(d, recs.data(), recs.size(), 3, verifyCallback, &stopped); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Verifying));
    EXPECT_EQ(d.stopEnroll(5000), 0u);
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(paused.get(), uint32_t{R::DEV_OP_CANCEL});
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_TRUE(d.m_sleeping.load());
}

}  // namespace
}  // namespace devtest

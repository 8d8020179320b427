// The device session after a module fault ends an operation: the module
// answers a state poll with "state invalid" (FB, FA) in the middle of an
// enrolment, a verification or the duplicate check. The operation ends as a
// failure, and the next verification of an enrolled finger and the next
// enrolment work as before: no capture stays marked as running. A stop or a
// reconnect with no operation running ends a capture mark too.
#include <functional>

#include "DeviceFixture.h"

namespace devtest {
namespace {

enum class Op { Verify, Enroll, DuplicateCheckWithRecords, DuplicateCheckWithoutRecords };

struct InterruptCase {
    const char* name;
    Op op;
    uint8_t status;         // the module's answer to the interrupted poll
    unsigned afterReports;  // armed once the callback saw this many reports (0: from the start)
};

std::string caseName(const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; }

// Callbacks that log and arm the module's interruption after a number of
// reports.
struct Arming {
    fpemu::FingerModel* finger = nullptr;
    uint8_t status = 0xFB;
    unsigned after = 0;
    unsigned seen = 0;
    EnrollLog enroll;
    VerifyLog verify;
    void saw() {
        if (after != 0 && ++seen == after) finger->interruptNextPoll(status);
    }
    static int onEnroll(int code, size_t progress, const _COSAPI_FPRecord* rec, void* arg) {
        auto* a = static_cast<Arming*>(arg);
        enrollCallback(code, progress, rec, &a->enroll);
        a->saw();
        return 0;
    }
    static int onVerify(int code, unsigned char fin, const _COSAPI_VerifyFPResult* r, size_t n, void* arg) {
        auto* a = static_cast<Arming*>(arg);
        verifyCallback(code, fin, r, n, &a->verify);
        a->saw();
        return 0;
    }
};

class InterruptedOperation : public DeviceTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedOperation, EndsAsFailureAndTheNextOperationsWork) {
    const InterruptCase& c = GetParam();
    const bool duplicateCheck = c.op == Op::DuplicateCheckWithRecords || c.op == Op::DuplicateCheckWithoutRecords;
    Section section;
    section.verifyBeforeEnroll = duplicateCheck ? 1 : 0;
    FingerDevice& d = connected(section);
    // Finger 7 enrolled at slot 3 (for the duplicate check without records,
    // outside the driver's range: the check then has nothing to compare).
    const size_t slot7 = c.op == Op::DuplicateCheckWithoutRecords ? 0 : 3;
    module.finger.storeTemplate(static_cast<uint16_t>(slot7), 7);

    Arming arming;
    arming.finger = &module.finger;
    arming.status = c.status;
    arming.after = c.afterReports;
    if (c.afterReports == 0) module.finger.interruptNextPoll(c.status);
    uint32_t rc = 0;
    if (c.op == Op::Verify) {
        _COSAPI_FPRecord r{};
        COSAPI_InitFPRecord_Index(&r, slot7);
        module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
        rc = verify(d, &r, 1, 3, Arming::onVerify, &arming);
        const auto calls = arming.verify.snapshot();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(static_cast<uint32_t>(calls.back().code), uint32_t{R::DEV_STATE_INVALID});
        EXPECT_EQ(calls.back().finalStatus, 1u);
    } else {
        module.finger.queueGoodTouches(captures + 1, 8);
        rc = enroll(d, Arming::onEnroll, &arming);
        const auto calls = arming.enroll.snapshot();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(static_cast<uint32_t>(calls.back().code), uint32_t{R::DEV_STATE_INVALID});
        EXPECT_FALSE(calls.back().hasRecord);
    }
    EXPECT_EQ(rc, uint32_t{R::DEV_STATE_INVALID});
    EXPECT_FALSE(d.m_captureStarted.load()) << "the ended capture is still marked as running";
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{static_cast<uint16_t>(slot7)}));

    // The module answers cleanly again: the enrolled finger verifies, and a
    // new finger enrols into the lowest free id.
    module.finger.clearTouches();
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, slot7);
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog verified;
    EXPECT_EQ(verify(d, &r, 1, 3, verifyCallback, &verified), 0u);
    ASSERT_FALSE(verified.snapshot().empty());
    EXPECT_EQ(verified.snapshot().back().firstIndex, slot7);

    if (duplicateCheck) module.finger.queueTouches({{TouchKind::Good, 8}, {TouchKind::Lift, 8}});
    module.finger.queueGoodTouches(captures, 8);
    EnrollLog enrolled;
    ASSERT_EQ(enroll(d, enrollCallback, &enrolled), 0u);
    ASSERT_TRUE(enrolled.snapshot().back().hasRecord);
    EXPECT_EQ(enrolled.snapshot().back().index, 1u);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(8));
    EXPECT_FALSE(d.m_captureStarted.load());
}

const InterruptCase kInterruptCases[] = {
    {"VerifyAtFirstPoll", Op::Verify, 0xFB, 0},
    {"VerifyAtFirstPollFA", Op::Verify, 0xFA, 0},
    {"VerifyAfterWaiting", Op::Verify, 0xFB, 1},
    {"EnrollAtFirstPoll", Op::Enroll, 0xFB, 0},
    {"EnrollAfterTwoTouches", Op::Enroll, 0xFB, 3},
    {"EnrollAfterTwoTouchesFA", Op::Enroll, 0xFA, 3},
    {"DuplicateCheckAtFirstPoll", Op::DuplicateCheckWithRecords, 0xFB, 0},
    {"DuplicateCheckWithoutRecords", Op::DuplicateCheckWithoutRecords, 0xFB, 0},
    {"EnrollAfterTheDuplicateCheck", Op::DuplicateCheckWithRecords, 0xFB, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, InterruptedOperation, ::testing::ValuesIn(kInterruptCases), caseName);

// A capture mark with no operation running is ended by a stop, a reconnect
// and a disconnect: each is followed by a working enrolment.
TEST_F(DeviceTest, StopReconnectAndDisconnectEndAStaleCaptureMark) {
    FingerDevice& d = connected();
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"stop", [&] { EXPECT_EQ(d.stopEnroll(100), 0u); }},
        {"stopVerify", [&] { EXPECT_EQ(d.stopVerify(100), 0u); }},
        {"reconnect", [&] {
             unsigned char already = 0;
             EXPECT_EQ(d.connect(already, 1), 0u);
         }},
        {"disconnect", [&] {
             d.disconnect();
             EXPECT_EQ(d.stopEnroll(100), uint32_t{R::CONNECT_FAIL});
             unsigned char already = 0;
             EXPECT_EQ(d.connect(already, 0), 0u);
         }},
    };
    size_t enrolled = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        d.m_captureStarted = true;
        s.run();
        EXPECT_FALSE(d.m_captureStarted.load());
        module.finger.queueGoodTouches(captures, static_cast<uint32_t>(10 + enrolled));
        EnrollLog log;
        EXPECT_EQ(enroll(d, enrollCallback, &log), 0u);
        ++enrolled;
        EXPECT_EQ(module.finger.enrolledSlots().size(), enrolled);
    }
}

}  // namespace
}  // namespace devtest

// Faults at every step of enrolment, verification, listing and deletion,
// through the C interface against the emulated module behind the real libusb
// (umockdev testbed): whatever a fault does to one call, no call ever
// returns another command's answer, and the calls after it see the module as
// it is (the enrolled finger matches, the list equals the module's slots).
// Also: a connect that hangs.
//
// Time-outs are scaled down (caller and poll time-outs of 300 ms) so that
// the whole table runs in a few tens of seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi/CapiUsbBench.h"

namespace {

using fpemu::TouchKind;

using namespace capiusb;
using FaultBench = UsbBench;

bool isEnrollProgress(uint32_t r) {
    for (uint32_t c : {R::DEV_WAITING, R::DEV_FP_GOOD_FINGER, R::DEV_FP_WAIT_FINGEROFF})
        if (r == c) return true;
    return false;
}

// A verification of `slot` with `finger` touching; the matched slot (or
// nothing) when the call sequence succeeded, and every match it reported.
struct VerifyOutcome {
    uint32_t result = R::DEV_WAITING;
    std::vector<size_t> matches;
};
VerifyOutcome verifyOnce(UsbBench& b, size_t slot, uint32_t finger, std::function<void()> beforePoll = {}) {
    VerifyOutcome o;
    o.result = startVerify(b, slot);
    if (o.result != 0) return o;
    b.finger().queueTouch(TouchKind::Good, finger);
    for (int i = 0; i < 6; ++i) {
        if (beforePoll && i == 0) beforePoll();
        _COSAPI_VerifyFPResult res{};
        COSAPI_InitVerifyFPResult(&res);
        size_t n = 0;
        o.result = COSAPI_GetVerifyFPState(b.conn, b.ctx(), &res, &n);
        if (o.result == 0) o.matches.push_back(res.record.value.index);
        COSAPI_FreeVerifyFPResult(&res);
        if (o.result != R::DEV_WAITING) break;
    }
    return o;
}

// The steps a fault is injected at: the call, and the command it sends.
enum class Step { EnrollStart, EnrollPoll, VerifyStart, VerifyPoll, List, Delete };
struct StepInfo {
    Step step;
    const char* name;
    uint8_t cmd;
};
const StepInfo kSteps[] = {
    {Step::EnrollStart, "enrol start", 0x31}, {Step::EnrollPoll, "enrol poll", 0xF1},
    {Step::VerifyStart, "verify start", 0x32}, {Step::VerifyPoll, "verify poll", 0xF1},
    {Step::List, "list", 0x1F},                 {Step::Delete, "delete", 0x0C},
};

enum class Fault { IoErrorIn, StallIn, Busy, LostAnswer, LateBy300, LateBy1500 };
struct FaultInfo {
    Fault fault;
    const char* name;
};
const FaultInfo kFaults[] = {
    {Fault::IoErrorIn, "I/O error on IN"}, {Fault::StallIn, "stall on IN"}, {Fault::Busy, "busy"},
    {Fault::LostAnswer, "lost answer"},    {Fault::LateBy300, "late by 0.3 s"}, {Fault::LateBy1500, "late by 1.5 s"},
};

void arm(UsbBench& b, Fault f, uint8_t cmd) {
    switch (f) {
        case Fault::IoErrorIn: b.device().ioErrorNext(kIn); return;
        case Fault::StallIn: b.device().stallNext(kIn); return;
        default: break;
    }
    b.emu().withState([&](ModuleState& s) {
        s.faults = fpemu::FaultSwitches{};
        s.faults.onlyCommand = cmd;
        switch (f) {
            case Fault::Busy: s.faults.busyAnswers = 1; break;
            case Fault::LostAnswer: s.faults.dropAnswers = 1; break;
            case Fault::LateBy300:
                s.faults.delayedAnswers = 1;
                s.faults.delayMs = kCallerTimeoutMs + 300;
                break;
            case Fault::LateBy1500:
                s.faults.delayedAnswers = 1;
                s.faults.delayMs = kCallerTimeoutMs + 1500;
                break;
            default: break;
        }
    });
}

// Runs one step with the fault armed where the step sends its command. Every
// result that claims success is checked against the module.
void runStep(UsbBench& b, Step step, Fault f, uint8_t cmd) {
    switch (step) {
        case Step::EnrollStart:
        case Step::EnrollPoll: {
            if (step == Step::EnrollStart) arm(b, f, cmd);
            const uint32_t started = startEnroll(b, kNewSlot);
            if (started != 0) return;
            b.finger().queueGoodTouches(2, kNewFinger);
            bool armed = step == Step::EnrollStart;
            for (int i = 0; i < 12; ++i) {
                if (!armed) {
                    arm(b, f, cmd);
                    armed = true;
                }
                _COSAPI_FPRecord out{};
                COSAPI_InitFPRecord(&out);
                const uint32_t r = COSAPI_GetEnrollFPState(b.conn, b.ctx(), &out);
                if (r == 0) {
                    // Done: the module holds the new finger there.
                    EXPECT_EQ(out.value.index, kNewSlot);
                    EXPECT_EQ(b.finger().fingerAt(kNewSlot), std::optional<uint32_t>(kNewFinger))
                        << "an enrolment reported done that the module did not store";
                    COSAPI_FreeFPRecord(&out);
                    break;
                }
                COSAPI_FreeFPRecord(&out);
                if (!isEnrollProgress(r) && r != R::DEV_TIMEOUT && r != R::COMMUNICATE_FAIL && r != R::DEV_BUSY)
                    break;
            }
            b.finger().clearTouches();
            return;
        }
        case Step::VerifyStart:
        case Step::VerifyPoll: {
            if (step == Step::VerifyStart) arm(b, f, cmd);
            VerifyOutcome o = verifyOnce(b, kEnrolledSlot, kEnrolledFinger,
                                         step == Step::VerifyPoll ? std::function<void()>([&] { arm(b, f, cmd); })
                                                                  : std::function<void()>());
            for (size_t m : o.matches) EXPECT_EQ(m, kEnrolledSlot);
            b.finger().clearTouches();
            return;
        }
        case Step::List: {
            arm(b, f, cmd);
            std::vector<size_t> got;
            if (listSlots(b, &got)) {
                EXPECT_EQ(sorted(got), moduleSlots(b)) << "a list that is not the module's";
            }
            return;
        }
        case Step::Delete: {
            arm(b, f, cmd);
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord(&r);
            COSAPI_InitFPRecord_Index(&r, kSpareSlot);
            if (COSAPI_DeleteFP(b.conn, b.ctx(), &r, 1) == 0) {
                EXPECT_FALSE(b.finger().fingerAt(kSpareSlot).has_value()) << "a delete reported done that was not";
            }
            return;
        }
    }
}

// After the fault: within a few calls the list is the module's and the
// enrolled finger matches (a foreign one does not); no call in between
// returns data that is not the module's.
void expectModuleAsItIs(UsbBench& b) {
    b.emu().withState([](ModuleState& s) { s.faults = fpemu::FaultSwitches{}; });
    bool listed = false;
    for (int i = 0; i < 4 && !listed; ++i) {
        std::vector<size_t> got;
        if (listSlots(b, &got)) {
            EXPECT_EQ(sorted(got), moduleSlots(b));
            listed = true;
        }
    }
    EXPECT_TRUE(listed) << "the list never came back";

    bool matched = false;
    for (int i = 0; i < 4 && !matched; ++i) {
        VerifyOutcome o = verifyOnce(b, kEnrolledSlot, kEnrolledFinger);
        b.finger().clearTouches();
        for (size_t m : o.matches) EXPECT_EQ(m, kEnrolledSlot);
        if (o.result == 0) matched = true;
    }
    EXPECT_TRUE(matched) << "the enrolled finger no longer matches";

    VerifyOutcome foreign = verifyOnce(b, kEnrolledSlot, kForeignFinger);
    b.finger().clearTouches();
    EXPECT_NE(foreign.result, 0u) << "a foreign finger matched";
}

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(b, "the module on a umockdev testbed");
    }
    FaultBench b;
};

// One connection for the whole table: each cell starts where the one
// before left the connection.
TEST_F(FaultMatrix, EveryFaultAtEveryStepLeavesTheModuleAsItIs) {
    ASSERT_EQ(b.connect(), 0u);
    for (const StepInfo& s : kSteps) {
        for (const FaultInfo& f : kFaults) {
            SCOPED_TRACE(std::string(s.name) + " / " + f.name);
            b.finger().storeTemplate(kEnrolledSlot, kEnrolledFinger);
            b.finger().storeTemplate(kSpareSlot, 3);
            runStep(b, s.step, f.fault, s.cmd);
            expectModuleAsItIs(b);
            b.finger().clearTouches();
        }
    }
}

// A connect whose answer read or command write hangs fails; the next
// connect starts clean (the stale answer is not taken for its commands) and
// sees the module as it is.
TEST_F(FaultMatrix, ReconnectAfterAHangDuringConnectStartsClean) {
    b.finger().storeTemplate(kEnrolledSlot, kEnrolledFinger);
    struct Row {
        const char* name;
        std::function<void()> arm;
    } rows[] = {
        // The new connection's quiet read, then the first answer read.
        {"first answer read", [&] { b.device().hangNext(kIn, 2); }},
        {"first command write", [&] { b.device().hangNext(kOut, 1); }},
        // The module holds the channel IV answer past the connect's time-out.
        {"channel IV answer", [&] {
             b.emu().withState([](ModuleState& s) {
                 s.faults.onlyCommand = fpemu::kCmdChannelIv;
                 s.faults.delayedAnswers = 1;
                 s.faults.delayMs = 2300;
             });
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.arm();
        // A write that hangs is written again by the transport, so that
        // connect may succeed; a hanging answer read fails it.
        if (b.connect() == 0) {
            EXPECT_EQ(std::string(r.name), "first command write");
            b.disconnect();
        }
        b.conn = nullptr;
        ASSERT_EQ(b.connect(), 0u);
        std::vector<size_t> got;
        ASSERT_TRUE(listSlots(b, &got));
        EXPECT_EQ(sorted(got), moduleSlots(b));
        expectModuleAsItIs(b);
        b.disconnect();
    }
}

}  // namespace

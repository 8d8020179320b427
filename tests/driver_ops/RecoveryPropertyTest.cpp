// The driver's recovery from module faults (RecoveryRig.h) for a table of
// scripts: each fault kind at several steps of enrolment, verification,
// identification, clean and open, with and without a stop from another
// thread. The fuzz target fuzz_driver_recovery runs the same property for
// scripts its input chooses.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <string>
#include <thread>

#include "CommUtil.h"
#include "DriverConfigText.h"
#include "RecoveryRig.h"

namespace recovery {
namespace {

// duplicateCheck becomes the rig's verifyBeforeEnroll setting. The steps run in order, and the
// rig's final check then runs for every case.
struct Case {
    const char* name;
    bool duplicateCheck;
    std::vector<Step> steps;
};

// gtest accepts only letters, digits and underscores in a test name, so each name in kCases is
// written in that form.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// user selects one of the rig's two users by user % 2. pick selects one of that user's records by
// pick % their count.
Step op(Op o, unsigned user = 0, unsigned pick = 0) {
    Step s;
    s.op = o;
    s.user = user;
    s.pick = pick;
    return s;
}
// command 0 applies the fault to every command. atNotify 0 arms the fault before the call; any
// other value arms it at that notification. For the answer faults, count is the number of answers
// affected; for LineDrop, it is the number of transfers before the line comes back (4 in
// LineBackDuringVerifyReconnects, while 1000 keeps the line down for the whole step).
Step faulty(Op o, Fault f, uint8_t command, unsigned count, unsigned atNotify, unsigned user = 0) {
    Step s = op(o, user);
    s.fault = f;
    s.command = command;
    s.count = count;
    s.atNotify = atNotify;
    return s;
}
// Notifications are counted from 1, so the default of 0 never asks for a stop.
Step stopped(Step s, unsigned atNotify) {
    s.stopAtNotify = atNotify;
    return s;
}

// Command bytes a fault can be limited to through Step::command.
constexpr uint8_t kList = 0x1F, kEnrol = 0x31, kIdentify = 0x33, kState = 0xF1, kCancel = 0xF2, kDelete = 0x0C,
                  kInfo = 0xA1;

// Example: EnrolmentInterruptedByStateInvalid enrols user 0, breaks user 1's enrolment at its
// second notification, verifies user 0's finger, then enrols user 1 again.
const Case kCases[] = {
    {"VerifyInterruptedByStateInvalid", false,
     {op(Op::Enroll), faulty(Op::Verify, Fault::StateInvalid, 0, 1, 0), op(Op::Verify), op(Op::Enroll, 1)}},
    {"EnrolmentInterruptedByStateInvalid", false,
     {op(Op::Enroll), faulty(Op::Enroll, Fault::StateInvalid, 0, 1, 2, 1), op(Op::Verify), op(Op::Enroll, 1)}},
    {"DuplicateCheckInterruptedByStateInvalid", true,
     {op(Op::Enroll), faulty(Op::Enroll, Fault::StateInvalid, 0, 1, 1, 1), op(Op::Enroll, 1)}},
    {"IdentifyInterruptedByStateInvalid", false,
     {op(Op::Enroll), op(Op::Enroll, 1), faulty(Op::Identify, Fault::StateInvalid, 0, 1, 1), op(Op::Identify, 1, 1)}},
    {"LostAnswerToTheEnrolCommand", false, {op(Op::Enroll), faulty(Op::Enroll, Fault::LostAnswer, kEnrol, 1, 0, 1)}},
    {"LostEnrolmentEnd", false, {faulty(Op::Enroll, Fault::LostAnswer, kState, 3, 4), op(Op::Verify)}},
    {"DamagedListDuringEnrolment", false, {op(Op::Enroll), faulty(Op::Enroll, Fault::BadCrc, kList, 2, 0, 1)}},
    {"BusyStateDuringVerify", false, {op(Op::Enroll), faulty(Op::Verify, Fault::Busy, kState, 30, 0)}},
    {"LineDropDuringEnrolment", false, {op(Op::Enroll), faulty(Op::Enroll, Fault::LineDrop, 0, 1000, 2, 1)}},
    {"LineBackDuringVerifyReconnects", false, {op(Op::Enroll), faulty(Op::Verify, Fault::LineDrop, 0, 4, 1)}},
    {"LateCancelAnswerAtAStop", false,
     {op(Op::Enroll), stopped(faulty(Op::Verify, Fault::LateAnswer, kCancel, 2, 0), 1), op(Op::Verify)}},
    {"LateStateAnswerDuringVerify", false, {op(Op::Enroll), faulty(Op::Verify, Fault::LateAnswer, kState, 1, 1)}},
    {"LateEnrolAnswer", false, {faulty(Op::Enroll, Fault::LateAnswer, kEnrol, 1, 0), op(Op::Enroll, 1)}},
    {"StopDuringEnrolment", false, {op(Op::Enroll), stopped(op(Op::Enroll, 1), 2), op(Op::Verify)}},
    {"StopDuringDuplicateCheck", true, {op(Op::Enroll), stopped(op(Op::Enroll, 1), 1), op(Op::Enroll, 1)}},
    {"LostAnswerToTheDelete", false,
     {op(Op::Enroll), op(Op::Enroll), faulty(Op::Clean, Fault::LostAnswer, kDelete, 1, 0), op(Op::Verify)}},
    {"DamagedIdentifyAnswer", false,
     {op(Op::Enroll), op(Op::Enroll, 1), faulty(Op::Identify, Fault::BadCrc, kIdentify, 1, 0, 1)}},
    {"StrangerUnderDamagedAnswers", false,
     {op(Op::Enroll), faulty(Op::VerifyStranger, Fault::BadCrc, kState, 2, 1)}},
    {"ReopenWithLostDeviceInformation", false,
     {op(Op::Enroll), faulty(Op::Reopen, Fault::LostAnswer, kInfo, 2, 0), op(Op::Verify)}},
    {"RestartWithTheLineDown", false,
     {op(Op::Enroll), faulty(Op::Restart, Fault::LineDrop, 0, 1000, 0), op(Op::Enroll, 1), op(Op::Restart),
      op(Op::Verify)}},
    {"RestartWithDamagedList", false,
     {op(Op::Enroll), op(Op::Enroll, 1), faulty(Op::Restart, Fault::BadCrc, kList, 1, 0), op(Op::Clean, 1)}},
};

class RecoveryProperty : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // Every case wipes and reads the framework database, so the suite refuses to run without
        // the private one.
        ASSERT_TRUE(opstest::privateDatabase()) << "the test needs its private framework database";
        // The driver logs through syslog, and with no syslog daemon to the
        // console, one write per line: inside the test's own mount
        // namespace the console is /dev/null. The library's pauses (10 ms
        // after each exchange of this module) are cut to a millisecond; the
        // emulated module needs none.
        mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
        // The previous hook is kept so that TearDownTestSuite can put it back.
        s_previousSleep = CommUtil_SetSleepHook([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    // Undoes SetUpTestSuite in reverse order.
    static void TearDownTestSuite() {
        CommUtil_SetSleepHook(s_previousSleep);
        umount("/dev/console");
    }
    static CommUtilSleepHook s_previousSleep;
};
CommUtilSleepHook RecoveryProperty::s_previousSleep = nullptr;

TEST_P(RecoveryProperty, Holds) {
    // These time-outs are below the 1000 and 500 ms that the rig's final check raises them to at
    // least.
    Timing t;
    t.exchangeMs = 300;
    t.stateMs = 200;
    t.readCapMs = 300;
    Rig rig(t);
    Script script;
    script.duplicateCheck = GetParam().duplicateCheck;
    script.steps = GetParam().steps;
    // run sets up the rig, runs the script and the final check, and returns one line per violated
    // property. The journal is printed only when a case fails.
    const auto violations = rig.run(script);
    std::string journal;
    for (const auto& line : rig.journal()) journal += line + "\n";
    EXPECT_TRUE(violations.empty()) << journal;
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryProperty, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace recovery

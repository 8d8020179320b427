// The driver's recovery from module faults as a property, checked for any
// script of operations and faults (the table test and the fuzz target
// fuzz_driver_recovery run it).
//
// A script runs the framework's operations on the driver (discover, then
// per step open, the operation, close: enroll, verify, identify, clean; or a
// re-open, or a restart with a new device object) against the module
// emulator behind the DeviceIo test transport and the real libbiometric;
// each step may suffer a module fault from a chosen moment on (a lost
// answer, a damaged frame, busy answers, "state invalid", a drop of the
// line, a late answer), and may be stopped from another thread. After the
// script the module answers cleanly again, and on the same device object:
//   - every recorded finger verifies;
//   - a new finger enrols (and is identified);
// then the device is opened afresh (as after a restart of the framework,
// whose first open reconciles records and templates), and:
//   - every finger whose enrolment was reported done, and that no clean
//     asked to remove, still has its framework record naming a template of
//     that finger (nothing removed that no delete asked for);
//   - no record that a clean asked to remove is left;
//   - the records name exactly the module's templates, each one once, and
//     each record's template is the finger enrolled under it.
// Throughout: an enrolment reported done is on the module and in the
// framework's records, a stranger's or another user's finger never
// matches, and every call ends within its deadline (a call that waits for a
// finger ends at the framework's stop, within the stop's deadline).
//
// The rig needs the framework's database directories to be private to the
// process (the test's mount namespace; the fuzz target makes its own). No
// gtest in here: the fuzz target links it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recovery {

enum class Op : uint8_t {
    Enroll,          // a new finger of the user, under a new index
    Verify,          // one of the user's fingers against its own index
    VerifyStranger,  // a finger enrolled by no one against the user's index
    Identify,        // one of the user's fingers among all the user's
    Clean,           // removes one of the user's fingers
    Reopen,          // the framework opens the device again (re-probe)
    Restart,         // a new device object, as after a restart of the daemon
    Count
};

enum class Fault : uint8_t {
    None,
    LostAnswer,    // the module runs the command but its answer never comes
    BadCrc,        // the answer's frame is damaged
    Busy,          // the module answers "busy" without running the command
    StateInvalid,  // the next state poll answers FB and the module drops the operation
    LineDrop,      // every transfer fails until `count` transfers failed (or the step ended)
    LateAnswer,    // the answer comes after the host stopped waiting for it
    Count
};

struct Step {
    Op op = Op::Enroll;
    unsigned user = 0;        // 0 or 1
    unsigned pick = 0;        // which of the user's fingers (modulo their number)
    Fault fault = Fault::None;
    uint8_t command = 0;      // the command whose answers suffer; 0: every command
    unsigned count = 1;       // how many answers (transfers for a line drop)
    unsigned atNotify = 0;    // the fault begins at the operation's n-th notify change (0: at once)
    unsigned stopAtNotify = 0;  // the framework's stop at the n-th notify change (0: none)
};

struct Script {
    bool duplicateCheck = false;  // verify_before_enroll in the configuration
    std::vector<Step> steps;
};

struct Timing {
    uint64_t exchangeMs = 1000;  // a connection's exchange time-out
    uint64_t stateMs = 500;      // its state-poll time-out
    int stopWaitMs = 10000;      // the deadline the framework's stop is given
    int opDeadlineMs = 60000;    // longest an operation runs before the framework stops it
    int callSlackMs = 5000;      // what a call may take beyond its deadline on a loaded machine
    uint32_t readCapMs = 0;      // no transport read waits longer (0: as asked; the time-outs
                                 // of the connect's own exchanges cannot be scaled otherwise)
};

// The command bytes a fault can be limited to (index table, enrol, identify,
// state poll, cancel, delete, device information); 0: every command.
extern const uint8_t kFaultCommands[];
extern const size_t kFaultCommandCount;

class Rig {
public:
    explicit Rig(const Timing& timing);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Empty when the environment is ready; else what failed.
    const std::string& setupError() const;
    // Runs the script and checks the property: the violations found (empty
    // when it holds).
    std::vector<std::string> run(const Script& script);
    // What happened, one line per operation (for a failing test's report).
    const std::vector<std::string>& journal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

std::string describe(const Step& step);

}  // namespace recovery

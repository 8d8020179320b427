// The driver's recovery from module faults as a property (the rig of
// tests/driver_ops/RecoveryRig.h): the input is a script of framework
// operations (enroll, verify, a stranger's verify, identify, clean, re-open,
// restart), each with a module fault that strikes from a chosen notify on
// (lost answer, damaged frame, busy, state invalid, a drop of the line, a
// late answer) and an optional stop from another thread. After the script,
// with the module answering cleanly, every recorded finger must verify, a
// new finger must enrol, and after a restart the records and templates must
// agree with nothing removed that no clean asked for; every call must end
// within its deadline. A violation aborts with the script's journal.
//
// Input:
//   byte 0        bit 0: duplicate check (verify_before_enroll) on
//   then up to four steps of four bytes:
//     a           op (a % 7), user (bit 4), pick (a >> 5)
//     b           fault (b % 7), command (b >> 3: index into kFaultCommands)
//     c           count 1-4 (low two bits); a line drop with bit 2 set lasts the step
//     d           fault from notify (low nibble), stop at notify (high nibble, 0: none)
//
// The process makes its own private mount namespace first: empty tmpfs over
// the framework's database and configuration directories and the user's
// home (the real libbiometric works on its real paths; a directory the
// machine lacks is made inside the namespace only), and /dev/console
// bound to /dev/null (the driver's log goes there when no syslog daemon
// listens, and a console write per log line would slow every input down).
// The library's pauses (10 ms after every exchange of this module, 10 ms
// between idle polls) are cut to a millisecond: the emulated module needs
// none, and the order of events stays the same.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommUtil.h"
#include "FuzzCommon.h"
#include "driver_ops/RecoveryRig.h"
#include "harness/PrivateDirs.h"

namespace {

using fuzz::Bytes;
using recovery::Fault;
using recovery::Op;

constexpr size_t kMaxSteps = 4;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_driver_recovery: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void privateWorld() {
    if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
    std::vector<std::string> dirs{"/var/lib/biometric-auth", "/etc/biometric-auth"};
    const passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) dirs.emplace_back(pw->pw_dir);
    if (const char* env = std::getenv("HOME"); env != nullptr) dirs.emplace_back(env);
    const std::string error = privatedirs::mountEmpty(dirs, "vxbio-fuzz");
    if (!error.empty()) {
        std::fprintf(stderr, "fuzz_driver_recovery: %s\n", error.c_str());
        std::abort();
    }
    if (mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr) != 0) fail("binding /dev/console");
}

Bytes step(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
uint8_t opByte(Op op, unsigned user = 0, unsigned pick = 0) {
    return static_cast<uint8_t>(static_cast<unsigned>(op) | (user << 4) | (pick << 5));
}
uint8_t faultByte(Fault f, size_t commandIndex = 0) {
    return static_cast<uint8_t>(static_cast<unsigned>(f) | (commandIndex << 3));
}

std::vector<Bytes> seeds() {
    // Command indexes into kFaultCommands: 1 list, 2 enrol, 3 identify,
    // 4 state, 5 cancel, 6 delete, 7 device information.
    const Bytes enroll = step(opByte(Op::Enroll), 0, 0, 0);
    std::vector<Bytes> out;
    auto script = [&](uint8_t flags, std::initializer_list<Bytes> steps) {
        Bytes s{flags};
        for (const Bytes& x : steps) s.insert(s.end(), x.begin(), x.end());
        out.push_back(s);
    };
    // Each seed costs about a second (a whole framework session): a few.
    script(0, {enroll, step(opByte(Op::Verify), faultByte(Fault::StateInvalid), 0, 0), step(opByte(Op::Verify), 0, 0, 0)});
    script(1, {enroll, step(opByte(Op::Enroll, 1), faultByte(Fault::StateInvalid), 0, 3)});
    script(0, {step(opByte(Op::Enroll), faultByte(Fault::LostAnswer, 4), 1, 6), step(opByte(Op::Verify), 0, 0, 0)});
    script(0, {enroll, step(opByte(Op::Verify), faultByte(Fault::LineDrop), 2, 3)});
    script(0, {enroll, step(opByte(Op::Verify), faultByte(Fault::LateAnswer, 5), 1, 0x30)});
    script(0, {enroll, enroll, step(opByte(Op::Clean), faultByte(Fault::LostAnswer, 6), 0, 0)});
    script(0, {enroll, step(opByte(Op::Restart), faultByte(Fault::BadCrc, 1), 0, 0)});
    return out;
}

recovery::Script parse(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    recovery::Script script;
    script.duplicateCheck = (in.u8() & 0x01) != 0;
    while (in.left() > 0 && script.steps.size() < kMaxSteps) {
        const uint8_t a = in.u8(), b = in.u8(), c = in.u8(), d = in.u8();
        recovery::Step s;
        s.op = static_cast<Op>(a % static_cast<unsigned>(Op::Count));
        s.user = (a >> 4) & 1;
        s.pick = a >> 5;
        s.fault = static_cast<Fault>(b % static_cast<unsigned>(Fault::Count));
        s.command = recovery::kFaultCommands[(b >> 3) % recovery::kFaultCommandCount];
        s.count = 1 + (c & 0x03);
        if (s.fault == Fault::LineDrop && (c & 0x04) != 0) s.count = 100000;  // down for the whole step
        s.atNotify = d & 0x0F;
        s.stopAtNotify = d >> 4;
        script.steps.push_back(s);
    }
    return script;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    fuzz::writeSeedsIfAsked(seeds());
    privateWorld();
    CommUtil_SetSleepHook([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    recovery::Timing timing;
    // The emulated module answers at once or not at all: short exchange
    // time-outs keep a lost answer cheap. A time-out that a loaded machine
    // causes is one more fault, which the property must survive too.
    timing.exchangeMs = 60;
    timing.stateMs = 40;
    timing.stopWaitMs = 2000;
    timing.opDeadlineMs = 4000;
    timing.callSlackMs = 3000;
    // The connect's own exchanges wait up to 2 s for an answer and cannot be
    // scaled through the connection: the transport caps every wait instead.
    timing.readCapMs = 60;
    recovery::Rig rig(timing);
    const auto violations = rig.run(parse(data, size));
    static const bool traced = std::getenv("FUZZ_TRACE") != nullptr;
    if (!violations.empty() || traced) {
        for (const auto& line : rig.journal()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (!violations.empty()) {
        std::fprintf(stderr, "fuzz_driver_recovery: the recovery property does not hold\n");
        std::abort();
    }
    return 0;
}

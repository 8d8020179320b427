// fpemu-runner: an emulated fingerprint module on a umockdev testbed, with a
// program (normally the framework daemon) started as a child that sees it.
//
//   fpemu-runner [--control SOCKET] [--vid HEX4] [--pid HEX4] [--auto-finger N]
//                [--ready FILE] [--stop-timeout-ms MS] -- PROGRAM [ARGS...]
//   fpemu-runner --ctl SOCKET WORDS...        (send one control command)
//
// The process that creates a umockdev testbed answers the emulated device's
// ioctls, so the program that opens the device must be a child of this one
// and inherit the testbed's environment (the umockdev preload library and
// UMOCKDEV_DIR). When the runner is not started under umockdev-wrapper it
// re-executes itself under it first.
//
// The finger is scripted from outside through a Unix stream socket: one
// command line per connection, one answer line back ("ok ..." or "err ...").
//   ping                      liveness
//   auto N                    present finger N whenever the module starts a
//                             capture (enrolment: all captures, verification
//                             and identification: one touch); 0 turns it off
//   present N                 the finger that touches without a named finger
//   touch KIND [N]            queue one touch: good, redundant, bad, nofinger,
//                             partial, multi, lift
//   goods COUNT [N]           queue COUNT good touches of finger N, each lifted
//   clear                     drop queued touches
//   store SLOT N              put finger N's template into SLOT
//   interrupt enroll|verify HEX
//                             the next enrolment (or verification or
//                             identification) the module starts answers its
//                             first state poll with status HEX (e.g. fb,
//                             "state invalid") and is dropped by the module
//   slots                     "ok SLOT:FINGER ..." for every stored template
//   info                      operation, queued touches, calibrations, cancels
//   unplug | replug           take the module off the bus / put it back
//
// Stopping: SIGTERM or SIGINT to the runner is passed on to the child; the
// child gets --stop-timeout-ms (default 5000) to end before SIGKILL. The
// child also gets SIGKILL should the runner die. The runner exits with the
// child's exit status (128 + signal when it was killed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kDefaultVendorId = 0x3B2E;
constexpr uint16_t kDefaultProductId = 0x0F09;

struct Options {
    std::string control;
    std::string ready;
    uint16_t vid = kDefaultVendorId;
    uint16_t pid = kDefaultProductId;
    uint32_t autoFinger = 0;
    int stopTimeoutMs = 5000;
    std::vector<std::string> program;
};

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr,
                 "fpemu-runner: %s\n"
                 "usage: fpemu-runner [--control SOCKET] [--vid HEX4] [--pid HEX4] [--auto-finger N]\n"
                 "                    [--ready FILE] [--stop-timeout-ms MS] -- PROGRAM [ARGS...]\n"
                 "       fpemu-runner --ctl SOCKET WORDS...\n",
                 msg);
    std::exit(2);
}

bool parseUnsigned(const std::string& text, int base, unsigned long max, unsigned long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max || text[0] == '-') return false;
    out = v;
    return true;
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) usage("control socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// --- client mode --------------------------------------------------------------------
int runClient(const std::string& path, const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    line += '\n';
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    const sockaddr_un addr = socketAddress(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "fpemu-runner: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return 1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return 1;
    }
    std::string answer;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    std::fputs(answer.c_str(), stdout);
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

// --- the module -----------------------------------------------------------------------
class Module {
public:
    explicit Module(const Options& o) : m_peer(m_module.emu), m_autoFinger(o.autoFinger) {
        m_module.emu.withState([&](fpemu::ModuleState& s) { s.info.productId = o.pid; });
        installAutoPresent();
        m_usb = std::make_unique<usbemu::UsbEmulation>();
        m_device = &m_usb->add(fpemu::fpModuleUsbDesc(o.vid, o.pid), &m_peer);
        m_peer.attach(*m_device);
    }
    ~Module() {
        // The testbed goes first: no ioctl reaches the peer after this.
        m_usb.reset();
    }

    std::string devNode() const { return m_device->devNode(); }
    std::string command(const std::string& line);

private:
    // Wraps the capture-starting commands: after the module accepted one,
    // the auto-present finger (when set) is queued for it.
    void installAutoPresent() {
        fpemu::FingerModel* finger = &m_module.finger;
        std::atomic<uint32_t>* autoFinger = &m_autoFinger;
        m_module.emu.setCommand(fpemu::kCmdEnroll, [this, finger, autoFinger](fpemu::ModuleState& s,
                                                                              const fpemu::Request& r) {
            fpemu::Reply reply = finger->onEnroll(s, r);
            if (finger->operation() == fpemu::FingerOp::Enrolling) armInterrupt(m_interruptEnroll);
            const uint32_t f = autoFinger->load();
            if (f != 0 && finger->operation() == fpemu::FingerOp::Enrolling) {
                unsigned need = s.info.capturesPerEnroll;
                const auto req = finger->lastEnrollRequest();
                if (finger->settings().captureCount == fpemu::CaptureCount::FromRequest && req && req->count != 0)
                    need = req->count;
                finger->clearTouches();
                finger->queueGoodTouches(need == 0 ? 1 : need, f);
            }
            return reply;
        });
        for (const uint8_t cmd : {fpemu::kCmdVerify, fpemu::kCmdIdentify}) {
            m_module.emu.setCommand(cmd, [this, finger, autoFinger, cmd](fpemu::ModuleState& s,
                                                                         const fpemu::Request& r) {
                fpemu::Reply reply = cmd == fpemu::kCmdVerify ? finger->onVerify(s, r) : finger->onIdentify(s, r);
                if (finger->operation() == fpemu::FingerOp::Verifying) armInterrupt(m_interruptVerify);
                const uint32_t f = autoFinger->load();
                if (f != 0 && finger->operation() == fpemu::FingerOp::Verifying) {
                    finger->clearTouches();
                    finger->queueTouch(fpemu::TouchKind::Good, f);
                }
                return reply;
            });
        }
    }

    // An interruption asked for the next capture of its kind (-1: none).
    void armInterrupt(std::atomic<int>& pending) {
        const int status = pending.exchange(-1);
        if (status >= 0) m_module.finger.interruptNextPoll(static_cast<uint8_t>(status));
    }

    fpemu::FingerModule m_module;
    std::atomic<int> m_interruptEnroll{-1};
    std::atomic<int> m_interruptVerify{-1};
    fpemu::FpModuleUsbPeer m_peer;
    std::atomic<uint32_t> m_autoFinger;
    std::unique_ptr<usbemu::UsbEmulation> m_usb;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
};

std::optional<fpemu::TouchKind> touchKind(const std::string& w) {
    static const struct {
        const char* name;
        fpemu::TouchKind kind;
    } kKinds[] = {
        {"good", fpemu::TouchKind::Good},       {"redundant", fpemu::TouchKind::Redundant},
        {"bad", fpemu::TouchKind::BadImage},    {"nofinger", fpemu::TouchKind::NoFinger},
        {"partial", fpemu::TouchKind::Partial}, {"multi", fpemu::TouchKind::MultiFinger},
        {"lift", fpemu::TouchKind::Lift},
    };
    for (const auto& k : kKinds)
        if (w == k.name) return k.kind;
    return std::nullopt;
}

const char* opName(fpemu::FingerOp op) {
    switch (op) {
        case fpemu::FingerOp::Idle: return "idle";
        case fpemu::FingerOp::Enrolling: return "enrolling";
        case fpemu::FingerOp::Verifying: return "verifying";
        case fpemu::FingerOp::Capturing: return "capturing";
    }
    return "?";
}

std::string Module::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return "err empty command";
    fpemu::FingerModel& finger = m_module.finger;
    auto number = [&](size_t i, unsigned long max, unsigned long& out) {
        return i < w.size() && parseUnsigned(w[i], 10, max, out);
    };
    unsigned long a = 0;
    unsigned long b = 0;
    const std::string& c = w[0];
    if (c == "ping" && w.size() == 1) return "ok";
    if (c == "auto" && w.size() == 2 && number(1, 0xFFFFFFFFul, a)) {
        m_autoFinger = static_cast<uint32_t>(a);
        return "ok";
    }
    if (c == "present" && w.size() == 2 && number(1, 0xFFFFFFFFul, a) && a != 0) {
        finger.setPresentedFinger(static_cast<uint32_t>(a));
        return "ok";
    }
    if (c == "touch" && (w.size() == 2 || w.size() == 3)) {
        const auto kind = touchKind(w[1]);
        if (!kind) return "err unknown touch kind " + w[1];
        if (w.size() == 3 && !number(2, 0xFFFFFFFFul, b)) return "err bad finger";
        finger.queueTouch(*kind, static_cast<uint32_t>(b));
        return "ok";
    }
    if (c == "goods" && (w.size() == 2 || w.size() == 3) && number(1, 1000, a)) {
        if (w.size() == 3 && !number(2, 0xFFFFFFFFul, b)) return "err bad finger";
        finger.queueGoodTouches(static_cast<unsigned>(a), static_cast<uint32_t>(b));
        return "ok";
    }
    if (c == "clear" && w.size() == 1) {
        finger.clearTouches();
        return "ok";
    }
    if (c == "store" && w.size() == 3 && number(1, 0xFFFF, a) && number(2, 0xFFFFFFFFul, b) && b != 0) {
        finger.storeTemplate(static_cast<uint16_t>(a), static_cast<uint32_t>(b));
        return "ok";
    }
    if (c == "interrupt" && w.size() == 3 && (w[1] == "enroll" || w[1] == "verify") && parseUnsigned(w[2], 16, 0xFF, a)) {
        (w[1] == "enroll" ? m_interruptEnroll : m_interruptVerify) = static_cast<int>(a);
        return "ok";
    }
    if (c == "slots" && w.size() == 1) {
        std::string r = "ok";
        for (uint16_t slot : finger.enrolledSlots())
            r += " " + std::to_string(slot) + ":" + std::to_string(finger.fingerAt(slot).value_or(0));
        return r;
    }
    if (c == "info" && w.size() == 1) {
        return std::string("ok op=") + opName(finger.operation()) +
               " touches=" + std::to_string(finger.pendingTouches()) +
               " calibrations=" + std::to_string(finger.calibrations()) +
               " cancels=" + std::to_string(finger.cancels()) + " plugged=" + (m_device->plugged() ? "1" : "0");
    }
    if (c == "unplug" && w.size() == 1) {
        m_device->unplug();
        return "ok";
    }
    if (c == "replug" && w.size() == 1) {
        m_device->replug();
        m_peer.attach(*m_device);
        return "ok";
    }
    return "err unknown command: " + line;
}

// --- control socket ---------------------------------------------------------------------
class ControlServer {
public:
    ControlServer(Module& module, const std::string& path) : m_module(module), m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        unlink(path.c_str());
        const sockaddr_un addr = socketAddress(path);
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 8) != 0)
            throw std::runtime_error("control socket " + path + ": " + std::strerror(errno));
        chmod(path.c_str(), 0600);
        if (pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        m_thread = std::thread([this] { loop(); });
    }
    ~ControlServer() {
        const char x = 'q';
        if (write(m_wake[1], &x, 1) < 0) { /* the thread also ends when the pipe closes */ }
        m_thread.join();
        close(m_fd);
        close(m_wake[0]);
        close(m_wake[1]);
        unlink(m_path.c_str());
    }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    void loop() {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) serveOne();
        }
    }
    void serveOne() {
        const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string line;
        char ch = 0;
        while (line.size() < 256 && read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        std::string answer;
        try {
            answer = m_module.command(line);
        } catch (const std::exception& e) {
            answer = std::string("err ") + e.what();
        }
        // Queries are not logged: scripts poll them.
        const bool query = line == "ping" || line == "info" || line == "slots";
        if (!query) std::fprintf(stderr, "fpemu-runner: %s -> %s\n", line.c_str(), answer.c_str());
        answer += '\n';
        if (write(c, answer.data(), answer.size()) < 0) { /* the client went away */ }
        close(c);
    }

    Module& m_module;
    std::string m_path;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// --- the child --------------------------------------------------------------------------
pid_t startChild(const std::vector<std::string>& program, const sigset_t& oldMask) {
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    signal(SIGPIPE, SIG_DFL);  // ignored by the runner; an ignored signal would stay ignored across exec
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the child; a stop signal is passed on, then SIGKILL after the
// time-out.
int superviseChild(pid_t child, const sigset_t& waitSet, int stopTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> killAt;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return exitCode(status);
        if (r < 0 && errno != EINTR) return 1;
        timespec ts{0, 100 * 1000 * 1000};
        siginfo_t si{};
        const int sig = sigtimedwait(&waitSet, &si, &ts);
        if ((sig == SIGTERM || sig == SIGINT || sig == SIGHUP) && !killAt) {
            std::fprintf(stderr, "fpemu-runner: stopping pid %d\n", static_cast<int>(child));
            kill(child, SIGTERM);
            killAt = Clock::now() + std::chrono::milliseconds(stopTimeoutMs);
        }
        if (killAt && Clock::now() >= *killAt) {
            std::fprintf(stderr, "fpemu-runner: pid %d did not stop, killing it\n", static_cast<int>(child));
            kill(child, SIGKILL);
            killAt = Clock::now() + std::chrono::hours(1);
        }
    }
}

Options parseOptions(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) usage((std::string(name) + " needs a value").c_str());
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        unsigned long v = 0;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--control") {
            o.control = value("--control");
        } else if (a == "--ready") {
            o.ready = value("--ready");
        } else if (a == "--vid") {
            if (!parseUnsigned(value("--vid"), 16, 0xFFFF, v)) usage("bad --vid");
            o.vid = static_cast<uint16_t>(v);
        } else if (a == "--pid") {
            if (!parseUnsigned(value("--pid"), 16, 0xFFFF, v)) usage("bad --pid");
            o.pid = static_cast<uint16_t>(v);
        } else if (a == "--auto-finger") {
            if (!parseUnsigned(value("--auto-finger"), 10, 0xFFFFFFFFul, v)) usage("bad --auto-finger");
            o.autoFinger = static_cast<uint32_t>(v);
        } else if (a == "--stop-timeout-ms") {
            if (!parseUnsigned(value("--stop-timeout-ms"), 10, 600000, v)) usage("bad --stop-timeout-ms");
            o.stopTimeoutMs = static_cast<int>(v);
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    for (; i < argc; ++i) o.program.emplace_back(argv[i]);
    if (o.program.empty()) usage("no program to start");
    return o;
}

// Re-executes this program under umockdev-wrapper when the preload library is
// not in place yet.
void ensureMockEnvironment(char** argv) {
    if (usbemu::UsbEmulation::available()) return;
    if (std::getenv("FPEMU_RUNNER_WRAPPED") != nullptr) {
        std::fprintf(stderr, "fpemu-runner: umockdev-wrapper did not set up the preload library\n");
        std::exit(1);
    }
    setenv("FPEMU_RUNNER_WRAPPED", "1", 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "fpemu-runner: cannot find its own program file\n");
        std::exit(1);
    }
    self[n] = '\0';
    args.push_back(self);
    for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "fpemu-runner: cannot run umockdev-wrapper: %s\n", std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--ctl") == 0) {
        if (argc < 4) usage("--ctl needs a socket and a command");
        return runClient(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    const Options opts = parseOptions(argc, argv);
    ensureMockEnvironment(argv);
    unsetenv("FPEMU_RUNNER_WRAPPED");

    // Every thread made from here on inherits the blocked stop signals; only
    // the main thread takes them, with sigtimedwait.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waitSet, s);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &waitSet, &oldMask);
    signal(SIGPIPE, SIG_IGN);

    int rc = 1;
    try {
        Module module(opts);
        std::unique_ptr<ControlServer> control;
        if (!opts.control.empty()) control = std::make_unique<ControlServer>(module, opts.control);
        std::fprintf(stderr, "fpemu-runner: module %04x:%04x at %s, UMOCKDEV_DIR=%s\n", opts.vid, opts.pid,
                     module.devNode().c_str(), std::getenv("UMOCKDEV_DIR") ? std::getenv("UMOCKDEV_DIR") : "?");
        const pid_t child = startChild(opts.program, oldMask);
        if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        std::fprintf(stderr, "fpemu-runner: started %s as pid %d\n", opts.program[0].c_str(), static_cast<int>(child));
        if (!opts.ready.empty()) {
            FILE* f = std::fopen(opts.ready.c_str(), "w");
            if (f != nullptr) {
                std::fprintf(f, "%d\n", static_cast<int>(child));
                std::fclose(f);
            }
        }
        rc = superviseChild(child, waitSet, opts.stopTimeoutMs);
        std::fprintf(stderr, "fpemu-runner: child ended with %d\n", rc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fpemu-runner: %s\n", e.what());
        rc = 1;
    }
    return rc;
}

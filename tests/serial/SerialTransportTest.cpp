// Serial-line transport (device type 20) through the dispatch functions, on
// a pseudo-terminal; port discovery over a temporary tty class directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceIo.h"
#include "SerialComm.h"
#include "harness/InheritedFds.h"
#include "harness/PtyHarness.h"

namespace {

namespace fs = std::filesystem;
using ptyharness::Bytes;
using ptyharness::PtyHarness;

// Exercises the serial-line transport end to end. Ports are opened through the DeviceIo dispatch
// on a pseudo-terminal whose master side the harness reads and writes, and the line settings are
// read back with tcgetattr. The time-out rule, open failures, descriptor inheritance and port
// discovery are checked directly on the SerialComm functions. The discovery tests point the
// enumerator at a temporary class and device directory, swap the UART probe for a recording
// function, and reset both seams in TearDown. PortTest gives each data-path test one freshly
// connected port and disconnects it afterwards.
constexpr uint32_t kSerialType = 20;
constexpr uint32_t kTimeout = 0x80000013;
// Bounds of waits for the line's thread (another thread of this test, which a
// loaded machine may run late): they only end a wait that fails.
constexpr std::chrono::seconds kLineWait{30};
// The same bound as kLineWait, in milliseconds, so it can serve as a read's context time-out.
constexpr uint64_t kLineWaitMs = 30000;

// Builds an enumeration element of the serial type naming `path`; snprintf cuts a path longer than
// the name field and always NUL-terminates it.
_COSAPI_ENUM_ELEMENT elementFor(const std::string& path)
{
    _COSAPI_ENUM_ELEMENT e{};
    e.type = kSerialType;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    return e;
}

// A timeout of 0 leaves hasTimeout clear, so the transport uses its default rule (see
// DefaultRuleTable); any positive value is passed as an explicit time-out.
_deviceContext control(uint32_t mode, uint64_t timeoutMs = 0)
{
    _deviceContext c{};
    c.mode = mode;
    if (timeoutMs > 0) {
        c.timeout.hasTimeout = 1;
        c.timeout.timeoutMs = timeoutMs;
    }
    return c;
}

// Byte i is (i*7+3) mod 256. Because 7 is odd, the values repeat only every 256 bytes, so a
// shifted or reordered slice shows up in a comparison. For example, bytes 0..2 are 3, 10 and 17.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// One open port on a fresh pseudo-terminal nobody answers on.
class PortTest : public ::testing::Test {
protected:
    // Fails the test before any port exists if the pseudo-terminal could not be made. A failed
    // connect leaves dev null, and TearDown skips a null dev.
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        _COSAPI_ENUM_ELEMENT e = elementFor(pty.path());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &dev), 0u);
    }
    void TearDown() override
    {
        if (dev != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(dev, nullptr), 0u);
        }
    }
    // Sends all of b as one write command, with no output buffer, and returns the transport's
    // code.
    uint32_t write(const Bytes& b, uint64_t timeoutMs = 0)
    {
        _deviceContext c = control(DEVCTX_MODE_WRITE, timeoutMs);
        return DeviceIo_SendCmd_Ex(dev, &c, b.data(), b.size(), nullptr, nullptr);
    }
    // Asks for exactly out.size() bytes. The EXPECT on len means the transport must never report a
    // shorter length, whether the read succeeds, times out or is refused.
    uint32_t read(Bytes& out, uint64_t timeoutMs = 0)
    {
        _deviceContext c = control(DEVCTX_MODE_READ, timeoutMs);
        size_t len = out.size();
        uint32_t rc = DeviceIo_SendCmd_Ex(dev, &c, nullptr, 0, out.data(), &len);
        EXPECT_EQ(len, out.size());
        return rc;
    }

    // path() is the slave node the port opens; masterWrite feeds the line; received() collects
    // what the port wrote.
    PtyHarness pty;
    _deviceIoHandle* dev = nullptr;
};

// --- line settings -----------------------------------------------------------

struct SettingsCase {
    const char* name;
    bool withContext;
    _deviceSerialPortInfo asked;
    speed_t speed;
    tcflag_t size;
    bool parity, odd, rtscts, xonxoff, twoStops;
};

// Each asked record is positional: rate, flow control (0 none, 1 RTS/CTS, 2 XON/XOFF), size index
// (0..3 for 5..8 bits, with 7 giving 8), parity (0 none, 1 odd, 2 even, 3 none) and stop bits (1
// for two). A rate missing from the speed table, such as 300, yields B9600.
const SettingsCase kSettings[] = {
    {"no context: 115200 8N1", false, {}, B115200, CS8, false, false, false, false, false},
    {"300 is not in the table", true, {300, 0, 3, 0, 0}, B9600, CS8, false, false, false, false, false},
    {"9600", true, {9600, 0, 3, 0, 0}, B9600, CS8, false, false, false, false, false},
    {"size 7 is 8 bits, parity 3 none", true, {57600, 0, 7, 3, 0}, B57600, CS8, false, false, false, false, false},
    {"RTS/CTS, two stop bits", true, {921600, 1, 3, 0, 1}, B921600, CS8, false, false, true, false, true},
    {"XON/XOFF, 5 bits, odd", true, {19200, 2, 0, 1, 0}, B19200, CS5, true, true, false, true, false},
    {"6 bits, even", true, {4000000, 0, 1, 2, 0}, B4000000, CS6, true, false, false, false, false},
    {"7 bits", true, {2400, 0, 2, 0, 0}, B2400, CS7, false, false, false, false, false},
};

TEST(SerialSettings, AppliedAsAskedAndReadBack)
{
    for (const SettingsCase& c : kSettings) {
        SCOPED_TRACE(c.name);
        PtyHarness pty;
        ASSERT_TRUE(pty.ok());
        _cosDeviceContext ctx{};
        ctx.serialPort = c.asked;
        _COSAPI_ENUM_ELEMENT e = elementFor(pty.path());
        _deviceIoHandle* dev = nullptr;
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, c.withContext ? &ctx : nullptr, &dev), 0u);

        // A second descriptor on the same slave node sees the attributes the port set, because
        // terminal attributes belong to the device and not to one descriptor.
        int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // A pseudo-terminal keeps everything but size and parity (it forces
        // 8 bits, no parity): those are checked on the record the port is
        // given.
        termios applied{};
        const _deviceSerialPortInfo defaults{115200, 0, 3, 0, 0};
        // The no-context row is rebuilt from the 115200 8N1 record, so both kinds of row compare
        // against the same computed termios.
        ASSERT_EQ(SerialComm_Inner_MakeTermios(c.withContext ? &c.asked : &defaults, &applied), 0u);
        EXPECT_EQ(applied.c_cflag & CSIZE, c.size);
        EXPECT_EQ((applied.c_cflag & PARENB) != 0, c.parity);
        if (c.parity) {
            EXPECT_EQ((applied.c_cflag & PARODD) != 0, c.odd);
        }
        EXPECT_EQ(cfgetospeed(&applied), c.speed);
        // Apart from size and parity, the computed control and input flags must equal what the
        // pseudo-terminal kept. This ties the computed record to the termios the port actually
        // set.
        EXPECT_EQ(applied.c_cflag & ~(CSIZE | PARENB | PARODD), t.c_cflag & ~(CSIZE | PARENB | PARODD));
        EXPECT_EQ(applied.c_iflag, t.c_iflag);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // VMIN 1 with VTIME 1 makes read(2) wait for a first byte, then return once a tenth of a
        // second passes without another byte.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        // The asked rate (not the table's fallback) sets the read time-outs.
        const uint32_t rate = c.withContext ? c.asked.baud : 115200u;
        // transportHandle is the port object. In the 300 row the line runs at 9600 while rate
        // stays 300.
        EXPECT_EQ(static_cast<SerialCommPort*>(dev->transportHandle)->rate, rate);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(dev, nullptr), 0u);
    }
}

// --- data path ----------------------------------------------------------------

TEST_F(PortTest, BytesSentInTwoWritesAreReadWhole)
{
    // 37 bytes are waiting when the read starts and the other 63 arrive about 50 ms later, so one
    // read must gather both pieces into a single result.
    const Bytes data = pattern(100);
    ASSERT_TRUE(pty.masterWrite(Bytes(data.begin(), data.begin() + 37)));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.masterWrite(Bytes(data.begin() + 37, data.end()));
    });
    Bytes got(data.size());
    EXPECT_EQ(read(got, kLineWaitMs), 0u);
    // Joined before comparing, so the writer thread no longer touches data or the harness.
    later.join();
    EXPECT_EQ(got, data);
}

TEST_F(PortTest, WritesReachTheLine)
{
    const Bytes data = pattern(SERIALCOMM_MAX_TRANSFER);  // the largest write, far beyond the line's buffer
    EXPECT_EQ(write(data), 0u);
    // Waits up to kLineWait for the master side to collect every byte, then checks their order.
    ASSERT_TRUE(pty.waitReceived(data.size(), kLineWait));
    EXPECT_EQ(pty.received(), data);
}

TEST_F(PortTest, SilenceOrHalfAnAnswerTimesOutCopyingNothing)
{
    // The 0xAA fill shows whether anything was copied: after 100 ms of silence the buffer must be
    // untouched.
    Bytes got(10, 0xAA);
    EXPECT_EQ(read(got, 100), kTimeout);
    EXPECT_EQ(got, Bytes(10, 0xAA));

    // Five of the ten bytes arrive. The read still times out after 150 ms and must not copy the
    // partial answer.
    ASSERT_TRUE(pty.masterWrite(pattern(5)));
    EXPECT_EQ(read(got, 150), kTimeout);
    EXPECT_EQ(got, Bytes(10, 0xAA));
}

TEST_F(PortTest, OversizedTransfersAreRefused)
{
    // One byte over SERIALCOMM_MAX_TRANSFER is refused for a write and for a read, with the same
    // code.
    EXPECT_EQ(write(pattern(SERIALCOMM_MAX_TRANSFER + 1)), 0x80000006u);
    Bytes big(SERIALCOMM_MAX_TRANSFER + 1);
    EXPECT_EQ(read(big, 100), 0x80000006u);
    // Nothing of the refused write went out.
    ASSERT_EQ(write({0x5A}), 0u);
    ASSERT_TRUE(pty.waitReceived(1, kLineWait));
    EXPECT_EQ(pty.received(), Bytes{0x5A});
}

TEST_F(PortTest, WriteToALineThatStopsDrainingTimesOut)
{
    // With the master no longer reading, the pseudo-terminal's buffer fills, and a full-size write
    // cannot finish within 300 ms.
    pty.setDraining(false);
    EXPECT_EQ(write(pattern(SERIALCOMM_MAX_TRANSFER), 300), kTimeout);
    pty.setDraining(true);
    // The port is usable afterwards: once the line has taken what the
    // timed-out write left in it, a write goes out whole.
    ASSERT_TRUE(pty.waitDrained());
    const size_t before = pty.received().size();
    // Less than the full transfer arrived, so the timed-out write stopped partway.
    EXPECT_LT(before, SERIALCOMM_MAX_TRANSFER);
    EXPECT_EQ(write({0x01, 0x02}, 1000), 0u);
    ASSERT_TRUE(pty.waitReceived(before + 2, kLineWait));
    const Bytes got = pty.received();
    // Exactly two more bytes arrive, so nothing left over from the timed-out write goes out with
    // the new one.
    EXPECT_EQ(got.size(), before + 2);
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{0x01, 0x02}));
}

TEST_F(PortTest, ModesLengthsAndControlOtherThanOneWriteOrOneReadAreRefused)
{
    const Bytes one = {0x01};
    Bytes out(4);
    size_t len = out.size();
    // Modes 3 and 0 are neither a write nor a read, so the command is refused even with valid
    // buffers.
    _deviceContext c3 = control(3);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &c3, one.data(), one.size(), out.data(), &len), 0x80000002u);
    _deviceContext c0 = control(0);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &c0, one.data(), one.size(), out.data(), &len), 0x80000002u);
    _deviceContext w = control(DEVCTX_MODE_WRITE);
    // A write needs both data and a nonzero length. A read needs both an output buffer and a
    // nonzero length. A write with a null context is refused too.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &w, one.data(), 0, nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &w, nullptr, 1, nullptr, nullptr), 0x80000002u);
    _deviceContext r = control(DEVCTX_MODE_READ);
    size_t zero = 0;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &r, nullptr, 0, out.data(), &zero), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, &r, nullptr, 0, nullptr, &len), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(dev, nullptr, one.data(), one.size(), nullptr, nullptr), 0x80000002u);
    // The SerialComm entry point refuses a null port handle itself, while Reset on an open port
    // reports success.
    EXPECT_EQ(SerialComm_SendCmd_Ex(nullptr, &w, one.data(), one.size(), nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(SerialComm_Reset_Ex(dev->transportHandle, &w, nullptr, nullptr), 0u);
}

// n x 20 / rate + 5 seconds in whole seconds, unless the context sets one.
TEST(SerialTimeout, DefaultRuleTable)
{
    struct Case {
        size_t n;
        uint32_t rate;
        uint64_t ctxMs;  // 0: none
        uint64_t expectMs;
    } cases[] = {
        {10, 115200, 0, 5000},         {1, 115200, 0, 5000},        {57600, 9600, 0, 125000},
        {102400, 115200, 0, 22000},    {102400, 300, 0, 6831000},   {5760, 115200, 0, 6000},
        {5759, 115200, 0, 5000},       {100, 0, 0, 5000},           {10, 115200, 250, 250},
        {57600, 9600, 40, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " bytes at " << c.rate << ", context " << c.ctxMs);
        _deviceContext ctl = control(DEVCTX_MODE_READ, c.ctxMs);
        // Worked rows: 57600 bytes at 9600 give 57600*20/9600 = 120 s, plus 5 is 125 s. 102400
        // bytes at 115200 give 17.78 s, cut to 17, plus 5 is 22 s. 5760 bytes at 115200 reach
        // exactly 1 s (6 s), while 5759 stay under it (5 s). Rate 0 skips the division and gives 5
        // s. A context time-out replaces the rule outright.
        EXPECT_EQ(SerialComm_Inner_TimeoutMs(&ctl, c.rate, c.n), c.expectMs);
    }
    // A null context uses the same rule: 125 s for 57600 bytes at 9600.
    EXPECT_EQ(SerialComm_Inner_TimeoutMs(nullptr, 9600, 57600), 125000u);
}

// --- opening ------------------------------------------------------------------

TEST(SerialConnect, OpenFailuresAreTold)
{
    // Preset to a non-null value, so the check below proves that a failed connect clears the
    // output handle.
    _deviceIoHandle* dev = reinterpret_cast<_deviceIoHandle*>(0x1);
    _COSAPI_ENUM_ELEMENT missing = elementFor("/nonexistent/ttyS99");
    EXPECT_EQ(DeviceIo_Connect_Ex(&missing, nullptr, &dev), 0x80000008u);
    EXPECT_EQ(dev, nullptr);

    // A regular file exists but is not a terminal, which gives a code different from the one for a
    // missing path.
    const std::string file = testing::TempDir() + "serial_not_a_tty";
    { std::ofstream(file) << "x"; }
    _COSAPI_ENUM_ELEMENT regular = elementFor(file);
    EXPECT_EQ(DeviceIo_Connect_Ex(&regular, nullptr, &dev), 0x80000005u);
    EXPECT_EQ(dev, nullptr);
    std::remove(file.c_str());

    // The same preset check one layer down: a null path is refused and the handle cleared.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(SerialComm_Connect_Ex(nullptr, nullptr, &h), 0x80000002u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SerialComm_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    // The port mutex name "SerialComm_Lock_" + path must fit 1024 bytes.
    const std::string longPath = "/dev/" + std::string(1100, 'x');
    EXPECT_EQ(SerialComm_Connect_Ex(longPath.c_str(), nullptr, &h), 0x8000000Fu);
    EXPECT_EQ(h, nullptr);
}

TEST(SerialConnect, AnUnprivilegedCallerDeniedTheNodeIsToldSo)
{
    PtyHarness pty;
    ASSERT_TRUE(pty.ok());
    // Mode 0600 leaves the node to its owner alone, so a process running as another user cannot
    // open it.
    ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
    const std::string path = pty.path();
    // The identity or permission change happens in a child, so the test process keeps its user;
    // the exit status carries the result back.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root: become nobody. Otherwise: take the node's permissions away.
        if (getuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        } else if (chmod(path.c_str(), 0) != 0) {
            _exit(3);
        }
        void* h = nullptr;
        // Exits 0 only when the open is refused with 0x80000016 and the handle is null; exit codes
        // 2 and 3 mark a failed setup.
        _exit(SerialComm_Connect_Ex(path.c_str(), nullptr, &h) == 0x80000016u && h == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child the process starts while a line is open (the daemon runs a
// helper) does not inherit the line: the port is opened close-on-exec. The
// first row shows that the check sees a descriptor a child inherits.
TEST(SerialConnect, AChildStartedWhileTheLineIsOpenDoesNotInheritIt)
{
    PtyHarness pty;
    ASSERT_TRUE(pty.ok());
    const std::string path = pty.path();
    int fd = -1;
    _deviceIoHandle* dev = nullptr;
    const struct {
        const char* what;
        std::function<bool()> open;
        std::function<void()> close;
        bool inherited;
    } cases[] = {
        {"opened by the test without close-on-exec",
         [&] { return (fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) >= 0; }, [&] { ::close(fd); }, true},
        {"opened by the test close-on-exec",
         [&] { return (fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
         [&] { ::close(fd); }, false},
        {"connected through the dispatch",
         [&] {
             _COSAPI_ENUM_ELEMENT e = elementFor(path);
             return DeviceIo_Connect_Ex(&e, nullptr, &dev) == 0;
         },
         [&] { EXPECT_EQ(DeviceIo_DisConnect_Ex(dev, nullptr), 0u); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row opens the line, has inheritedfds start a child and list its descriptors, then
        // closes the line before any assertion, so a failed row leaves no descriptor or connection
        // open.
        ASSERT_TRUE(c.open());
        const inheritedfds::Listing child = inheritedfds::ChildsDescriptors();
        c.close();
        ASSERT_TRUE(child.ok) << child.error;
        // The first row must report the path; the close-on-exec row and the dispatch row must not.
        EXPECT_EQ(child.has(path), c.inherited) << path << " among the child's descriptors:\n" << child.text();
    }
}

// --- discovery ------------------------------------------------------------------

// A tty class directory and a device-node directory under a temporary root.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name is per process and is cleared first, so leftovers from an earlier run cannot
        // add entries.
        root = fs::path(testing::TempDir()) / ("serial_sys_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "class/tty");
        fs::create_directories(root / "dev");
        ttyDir = (root / "class/tty").string() + "/";
        devDir = (root / "dev").string() + "/";
        // Points the enumerator at the temporary directories and replaces the UART probe with
        // probe(). probe() is a static member because a plain function pointer carries no fixture,
        // so it works through the static lists below.
        SerialComm_Internal_SetRoots(ttyDir.c_str(), devDir.c_str());
        SerialComm_Internal_SetProbe(&Discovery::probe);
        // The lists are static and outlive a test, so each test starts with them empty.
        probed().clear();
        fitted().clear();
    }
    void TearDown() override
    {
        // Resets both seams before the tree is deleted.
        SerialComm_Internal_SetRoots(nullptr, nullptr);
        SerialComm_Internal_SetProbe(nullptr);
        fs::remove_all(root);
    }

    // A tty entry whose device is driven by `driver` ("" : a device without
    // a driver link; nullptr: no device link at all).
    void tty(const std::string& name, const char* driver)
    {
        // The class entry always exists; only its links vary.
        fs::create_directories(root / "class/tty" / name);
        if (driver == nullptr) return;
        const fs::path device = root / "devices" / name;
        fs::create_directories(device);
        // The driver link may dangle, since bus/drivers is never created; only the target's path
        // is used.
        if (*driver != '\0') fs::create_symlink(root / "bus/drivers" / driver, device / "driver");
        fs::create_symlink(device, root / "class/tty" / name / "device");
    }

    static std::vector<std::string>& probed()
    {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::string>& fitted()
    {
        static std::vector<std::string> v;
        return v;
    }
    // Records every node asked about and answers true only for nodes listed in fitted().
    static bool probe(const char* node)
    {
        probed().push_back(node);
        for (const std::string& f : fitted())
            if (f == node) return true;
        return false;
    }

    // Runs the enumerator with a big buffer and splits its result.
    std::vector<std::string> enumerate(size_t* size = nullptr)
    {
        // Filled with 'X' so bytes the enumerator does not write stay visible. count starts at 99
        // so the check below proves it was set.
        std::vector<char> buf(4096, 'X');
        size_t len = buf.size(), count = 99;
        EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buf.data(), &len, &count), 0u);
        std::vector<std::string> out;
        size_t at = 0;
        // The result is a run of NUL-terminated names ended by an empty name; for example,
        // "a\0b\0\0" yields two names and len 5.
        while (at < len && buf[at] != '\0') {
            out.emplace_back(buf.data() + at);
            at += out.back().size() + 1;
        }
        // at stops on the closing NUL, so at+1 == len proves exactly one NUL ends the list and
        // nothing follows it.
        EXPECT_EQ(at + 1, len);  // one final NUL
        EXPECT_EQ(buf[at], '\0');
        EXPECT_EQ(count, out.size());
        if (size != nullptr) *size = len;
        return out;
    }

    fs::path root;
    std::string ttyDir, devDir;
};

TEST_F(Discovery, OtherDriversFirstThenTheFitted8250Port)
{
    tty("ttyS0", "serial8250");
    tty("ttyS1", "serial8250");
    tty("ttyS2", "serial8250");
    tty("ttyS3", "serial8250");
    tty("ttyUSB0", "ftdi_sio");
    tty("ttyS4", "port");   // newer kernels: the serial core's port device
    tty("tty0", nullptr);   // virtual console: no device link
    tty("ttyX9", "");       // a device without a driver
    // Only ttyS2 answers the probe. ttyS0, S1, S3 and S4 are probed and dropped. tty0 (no device
    // link) and ttyX9 (no driver) are never probed.
    fitted().push_back(devDir + "ttyS2");

    size_t size = 0;
    const std::vector<std::string> found = enumerate(&size);
    // The port behind another driver comes first without a probe, then the fitted 8250 port. size
    // counts both names, their two NULs and the closing one.
    EXPECT_EQ(found, (std::vector<std::string>{devDir + "ttyUSB0", devDir + "ttyS2"}));
    EXPECT_EQ(size, found[0].size() + found[1].size() + 3);
    std::vector<std::string> sortedProbed = probed();
    // Sorted because the order of probing is not under test.
    std::sort(sortedProbed.begin(), sortedProbed.end());
    EXPECT_EQ(sortedProbed, (std::vector<std::string>{devDir + "ttyS0", devDir + "ttyS1", devDir + "ttyS2",
                                                      devDir + "ttyS3", devDir + "ttyS4"}));

    // Through the dispatch: the two ports as device type 20.
    std::vector<_COSAPI_ENUM_ELEMENT> elements(64);
    size_t n = elements.size();
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &n), 0u);
    std::vector<std::string> serial;
    // Non-serial types are filtered out before the names and their order are compared.
    for (size_t i = 0; i < n; ++i)
        if (elements[i].type == kSerialType) serial.emplace_back(elements[i].name);
    EXPECT_EQ(serial, found);
}

// The driver's name is the last component of the whole link target, also
// when the target is longer than a first read takes: a cut target would
// name another driver (an unfitted 8250 port listed without its probe).
TEST_F(Discovery, ADriverLinkLongerThanOneReadNamesItsDriver)
{
    std::string deep;
    while (deep.size() < 1100) deep += std::string(200, 'd') + "/";
    tty("ttyS0", (deep + "serial8250").c_str());  // no UART fitted
    tty("ttyS1", (deep + "serial8250").c_str());
    tty("ttyUSB0", (deep + "ftdi_sio").c_str());
    fitted().push_back(devDir + "ttyS1");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{devDir + "ttyUSB0", devDir + "ttyS1"}));
    std::vector<std::string> sortedProbed = probed();
    std::sort(sortedProbed.begin(), sortedProbed.end());
    EXPECT_EQ(sortedProbed, (std::vector<std::string>{devDir + "ttyS0", devDir + "ttyS1"}));
}

TEST_F(Discovery, EmptyResultIsOneNul)
{
    tty("tty0", nullptr);
    // An 8250 port the probe does not confirm leaves the list empty, the same as a console without
    // a device link.
    tty("ttyS0", "serial8250");  // no UART fitted
    size_t size = 0;
    EXPECT_TRUE(enumerate(&size).empty());
    EXPECT_EQ(size, 1u);

    // A missing class directory lists nothing either.
    fs::remove_all(root / "class");
    // Without a class directory the enumerator still succeeds and returns the lone closing NUL.
    EXPECT_TRUE(enumerate(&size).empty());
    EXPECT_EQ(size, 1u);
}

// Without the probe seam the ioctl decides: a pseudo-terminal is no UART.
TEST_F(Discovery, ThePortProbeAsksTheNode)
{
    PtyHarness pty;
    ASSERT_TRUE(pty.ok());
    const fs::path node = pty.path();
    // The entry is named after the pseudo-terminal's node, and the device root is set to its
    // directory, so the enumerator probes the real node.
    tty(node.filename().string(), "serial8250");
    SerialComm_Internal_SetRoots(ttyDir.c_str(), (node.parent_path().string() + "/").c_str());
    SerialComm_Internal_SetProbe(nullptr);
    EXPECT_TRUE(enumerate().empty());
}

TEST_F(Discovery, BufferSizeRules)
{
    tty("ttyACM0", "cdc_acm");
    // One name, its NUL and the closing NUL.
    const size_t needed = (devDir + "ttyACM0").size() + 2;
    size_t len = 0, count = 0;
    // A null buffer asks for the size: len and count are filled and success is returned.
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, nullptr, &len, &count), 0u);
    EXPECT_EQ(len, needed);
    EXPECT_EQ(count, 1u);

    // One byte short: the call is refused, len reports the size needed, count is still set, and no
    // byte of the buffer is written.
    std::vector<char> buf(needed - 1, 'X');
    len = buf.size();
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buf.data(), &len, &count), 0x80000006u);
    EXPECT_EQ(len, needed);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf, std::vector<char>(needed - 1, 'X'));

    // A null len or a null count is refused.
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buf.data(), nullptr, &count), 0x80000002u);
    EXPECT_EQ(SerialComm_EnumDevice_Ex(nullptr, buf.data(), &len, nullptr), 0x80000002u);
}

}  // namespace

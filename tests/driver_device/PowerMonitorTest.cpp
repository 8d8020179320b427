// The sleep/shutdown listener against a private bus: a dbus-daemon of the
// test's own, named as the system bus through the client library's own
// address variable. One connection owns the login manager's name and sends
// its signals; another plays a local process that forges them.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "FingerDevice.h"
#include "vxbio_codes.h"
#include "util/TestTmp.h"

extern char** environ;

namespace {

namespace R = COSRet;
using namespace std::chrono_literals;

constexpr const char* kLoginName = "org.freedesktop.login1";

// Every wait here is for an event (a reply of the bus, the listener acting on
// a signal, the listener returning): its bound only ends a wait that fails,
// far beyond what a loaded machine takes, which may hold this process, the
// listener's thread or the bus daemon for seconds.
constexpr auto kEventBound = 30s;
constexpr int kReplyBoundMs = 30000;

class PrivateBus {
public:
    PrivateBus() {
        std::string tmpl = testtmp::dirTemplate("vxbio-bus");
        if (mkdtemp(&tmpl[0]) == nullptr) return;
        m_dir = tmpl;
        m_socket = m_dir + "/bus";
        const std::string conf = m_dir + "/bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><listen>unix:path="
                            << m_socket
                            << "</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                               "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        const std::string confArg = "--config-file=" + conf;
        // The daemon prints its address on descriptor 3 once it accepts
        // connections (its socket file shows up earlier, before it listens).
        int ready[2];
        if (pipe(ready) != 0) return;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address=3"),
                        const_cast<char*>(confArg.c_str()), nullptr};
        // The daemon's complaints (it may not raise its file limit here) are
        // not the test's output.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        // A line, or the end of the pipe when the daemon could not start.
        char c = 0;
        while (m_pid > 0 && read(ready[0], &c, 1) == 1 && c != '\n') {
        }
        close(ready[0]);
    }
    ~PrivateBus() {
        stop();
        if (m_dir.empty()) return;
        unlink(m_socket.c_str());
        unlink((m_dir + "/bus.conf").c_str());
        rmdir(m_dir.c_str());
    }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool up() const {
        struct stat st;
        return m_pid > 0 && stat(m_socket.c_str(), &st) == 0;
    }
    std::string address() const { return "unix:path=" + m_socket; }

private:
    std::string m_dir, m_socket;
    pid_t m_pid = -1;
};

// A client connection of the test; `name` is requested when given.
struct Client {
    DBusConnection* c = nullptr;
    Client(const std::string& address, const char* name = nullptr) {
        DBusError err;
        dbus_error_init(&err);
        c = dbus_connection_open_private(address.c_str(), &err);
        if (c != nullptr && !dbus_bus_register(c, &err)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
        if (c != nullptr) dbus_connection_set_exit_on_disconnect(c, FALSE);
        if (c != nullptr && name != nullptr &&
            dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
        dbus_error_free(&err);
    }
    ~Client() {
        if (c == nullptr) return;
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
    // arg: 0 / 1 a boolean, -1 none, 2 a string. A destination makes the
    // signal a unicast one.
    void signal(const char* member, int arg, const char* destination = nullptr) {
        DBusMessage* m = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member);
        if (destination != nullptr) dbus_message_set_destination(m, destination);
        if (arg == 0 || arg == 1) {
            dbus_bool_t b = arg == 1;
            dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
        } else if (arg == 2) {
            const char* text = "true";
            dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        }
        dbus_connection_send(c, m, nullptr);
        dbus_connection_flush(c);
        dbus_message_unref(m);
        // A round trip to the bus: the signal has been routed when it returns.
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, ping, kReplyBoundMs, &err);
        if (reply != nullptr) dbus_message_unref(reply);
        dbus_message_unref(ping);
        dbus_error_free(&err);
    }
    // The unique names on the bus.
    std::set<std::string> uniqueNames() {
        std::set<std::string> out;
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "ListNames");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kReplyBoundMs, &err);
        dbus_message_unref(call);
        dbus_error_free(&err);
        if (reply == nullptr) return out;
        char** names = nullptr;
        int n = 0;
        dbus_error_init(&err);
        if (dbus_message_get_args(reply, &err, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &n, DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; ++i)
                if (names[i][0] == ':') out.insert(names[i]);
            dbus_free_string_array(names);
        }
        dbus_error_free(&err);
        dbus_message_unref(reply);
        return out;
    }
    std::string uniqueName() const { return dbus_bus_get_unique_name(c); }
};

bool waitFor(const std::atomic<bool>& flag, bool value, std::chrono::milliseconds limit = kEventBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (flag.load() == value) return true;
        std::this_thread::sleep_for(5ms);
    }
    return flag.load() == value;
}

class PowerMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old != nullptr) m_oldAddress = old, m_hadAddress = true;
        std::strncpy(m_element.name, "emu:none", sizeof(m_element.name) - 1);
        device = std::make_unique<FingerDevice>(&m_element);
    }
    void TearDown() override {
        device->stop_power_state_monitor();
        // The listener uses the device until it returns: the device is freed
        // only after that, however late a loaded machine runs it.
        // One that does not stop at all keeps the device: the program ends
        // here rather than wait for it without end.
        if (monitor.valid() && monitor.wait_for(kEventBound) != std::future_status::ready) {
            ADD_FAILURE() << "the listener did not stop within " << kEventBound.count()
                          << " s: it still uses the device, the test program ends here";
            std::fflush(stdout);
            std::_Exit(1);
        }
        device.reset();
        login.reset();
        bus.reset();
        dbus_shutdown();
        if (m_hadAddress)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", m_oldAddress.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    void useBus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    void runMonitor() {
        monitor = std::async(std::launch::async, [this] { return device->power_state_monitor(); });
    }
    // A fresh private bus named as the system bus, with the login manager on
    // it (the previous ones closed first).
    bool newBus() {
        login.reset();
        bus.reset();
        // The client library reads the bus addresses once per process: with
        // every connection closed, it starts afresh for the new bus.
        dbus_shutdown();
        bus = std::make_unique<PrivateBus>();
        if (!bus->up()) return false;
        useBus(bus->address());
        login = std::make_unique<Client>(bus->address(), kLoginName);
        return login->c != nullptr;
    }

    // Starts the listener and waits until the login manager's signals reach
    // it (its match rules are in place once a first one does): a signal sent
    // before then is lost, so one is sent again after each short wait.
    bool startListening() {
        runMonitor();
        const auto end = std::chrono::steady_clock::now() + kEventBound;
        while (std::chrono::steady_clock::now() < end) {
            if (monitor.wait_for(0ms) == std::future_status::ready) {
                ADD_FAILURE() << "the listener ended with 0x" << std::hex << monitor.get();
                return false;
            }
            login->signal("PrepareForSleep", 1);
            if (waitFor(device->m_sleeping, true, 100ms)) {
                login->signal("PrepareForSleep", 0);
                return waitFor(device->m_sleeping, false);
            }
        }
        return false;
    }

    _COSAPI_ENUM_ELEMENT m_element{};
    std::unique_ptr<FingerDevice> device;
    std::future<uint32_t> monitor;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Client> login;
    std::string m_oldAddress;
    bool m_hadAddress = false;
};

// Time for the listener to take a signal it would act on (several turns).
constexpr auto kSettle = 300ms;

TEST_F(PowerMonitor, NoBusIsAnErrorAtOnce) {
    useBus("unix:path=/nonexistent/vxbio-no-bus");
    runMonitor();
    ASSERT_EQ(monitor.wait_for(kEventBound), std::future_status::ready);
    EXPECT_EQ(monitor.get(), uint32_t{R::UNKOWN});
    EXPECT_FALSE(device->m_sleeping.load());
}

TEST_F(PowerMonitor, FollowsTheLoginManager) {
    ASSERT_TRUE(newBus());
    ASSERT_TRUE(startListening());

    struct Step {
        const char* member;
        int arg;
        bool sleeping;
    };
    const Step steps[] = {
        {"PrepareForSleep", 1, true},     {"PrepareForSleep", 0, false},
        {"PrepareForShutdown", 1, true},  {"PrepareForSleep", 0, false},
        {"PrepareForShutdown", -1, true}, {"PrepareForShutdown", 0, false},  // the shutdown called off
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.member) + " " + std::to_string(s.arg));
        login->signal(s.member, s.arg);
        EXPECT_TRUE(waitFor(device->m_sleeping, s.sleeping));
    }
    // A PrepareForSleep without its boolean changes nothing.
    for (int arg : {-1, 2}) {
        login->signal("PrepareForSleep", arg);
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(device->m_sleeping.load()) << arg;
    }
    EXPECT_EQ(monitor.wait_for(0ms), std::future_status::timeout);
}

// Another process cannot put the driver to sleep: not with a broadcast of
// the login manager's signal, not with one sent to the listener alone.
TEST_F(PowerMonitor, ForgedSignalsAreIgnored) {
    ASSERT_TRUE(newBus());
    Client forger(bus->address());
    ASSERT_NE(forger.c, nullptr);
    ASSERT_TRUE(startListening());

    std::set<std::string> names = forger.uniqueNames();
    names.erase(login->uniqueName());
    names.erase(forger.uniqueName());
    ASSERT_EQ(names.size(), 1u);  // the listener
    const std::string listener = *names.begin();

    forger.signal("PrepareForSleep", 1);
    forger.signal("PrepareForShutdown", 1);
    forger.signal("PrepareForSleep", 1, listener.c_str());
    forger.signal("PrepareForShutdown", 1, listener.c_str());
    // Even the login manager's name does not make a unicast one count.
    login->signal("PrepareForSleep", 1, listener.c_str());
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(device->m_sleeping.load());

    // Asleep, a forged wake-up does not wake it either.
    login->signal("PrepareForSleep", 1);
    ASSERT_TRUE(waitFor(device->m_sleeping, true));
    forger.signal("PrepareForSleep", 0);
    forger.signal("PrepareForShutdown", 0, listener.c_str());
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(device->m_sleeping.load());
}

// The listener ends when told to, or when the bus goes away (without taking
// the process with it); either way the loops are not left waiting for a
// wake-up nobody will announce.
TEST_F(PowerMonitor, EndsOnStopOrLostBusAndWakesTheLoops) {
    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "bus lost" : "stopped");
        ASSERT_TRUE(newBus());
        ASSERT_TRUE(startListening());
        login->signal("PrepareForSleep", 1);
        ASSERT_TRUE(waitFor(device->m_sleeping, true));
        if (lose)
            bus->stop();
        else
            device->stop_power_state_monitor();
        ASSERT_EQ(monitor.wait_for(kEventBound), std::future_status::ready);
        EXPECT_EQ(monitor.get(), lose ? uint32_t{R::COMMUNICATE_FAIL} : 0u);
        EXPECT_FALSE(device->m_sleeping.load());
    }
    // A stop asked for before the listener runs is not lost.
    ASSERT_TRUE(newBus());
    device->stop_power_state_monitor();
    runMonitor();
    ASSERT_EQ(monitor.wait_for(kEventBound), std::future_status::ready);
    EXPECT_EQ(monitor.get(), 0u);
}

}  // namespace

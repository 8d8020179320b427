// The built driver loaded and unloaded again and again by the framework's own
// start-up and shut-down: bio_init, its driver list (dlopen, ops_configure,
// discovery) and device list, then their release (ops_free and dlclose of
// each driver) and bio_close, five times in one process, as the framework's
// daemon does when it reloads its drivers. The driver runs the framework's
// calls on call threads of its own: none of them may be left waiting in code
// that is no longer mapped. So the process's thread count does not grow from
// one round to the next, and a signal sent to every thread of the process
// afterwards is taken by each and unwinds through loaded code only.
//
// A program of its own: the library must be loaded fresh by the first round.
// Runs in a private mount namespace whose framework and driver configuration
// directories are its own (the driver list names the built library).
#include <biometric_common.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kInstalledConfig = "/usr/lib/biometric-authentication/drivers/q614//com.vexorindo.q614.json";
const char* const kDriversConf = "/etc/biometric-auth/biometric-drivers.conf";
constexpr int kRounds = 5;

std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(dir);
    return ids;
}

// What one thread's signal handler saw of its own stack.
constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 256;
struct Trace {
    void* frames[kMaxFrames];
    std::atomic<int> depth{-1};  // set once frames holds the stack
};
Trace g_traces[kMaxThreads];
std::atomic<int> g_taken{0};

void onSignal(int) {
    const int slot = g_taken.fetch_add(1);
    if (slot >= kMaxThreads) return;
    g_traces[slot].depth.store(backtrace(g_traces[slot].frames, kMaxFrames));
}

class Unload : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(VXBIO_CONFIG_SOURCE, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream out(kInstalledConfig, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.good()) << "the test runs in its own mount namespace";
        out << in.rdbuf();
        std::ofstream conf(kDriversConf, std::ios::trunc);
        ASSERT_TRUE(conf.good()) << "the test runs in its own mount namespace";
        conf << "[vexorindo_q614]\nEnable=true\nDriver=" << VXBIO_DRIVER_SO << "\n";
    }
};

// One load and unload, in the order of the framework's daemon.
void loadAndUnload(int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(bio_init(), 0);
    GList* drivers = bio_driver_list_init();
    ASSERT_NE(drivers, nullptr);
    ASSERT_EQ(g_list_length(drivers), 1u);
    const bio_dev* dev = static_cast<const bio_dev*>(drivers->data);
    EXPECT_STREQ(dev->device_name, "vexorindo_q614");
    EXPECT_EQ(dev->enable, 1);
    EXPECT_EQ(dev->dev_num, 0);  // no module here
    bio_device_list_init(drivers);
    bio_free_dev_list();
    bio_free_drv_list();
    EXPECT_EQ(bio_close(), 0);
}

TEST_F(Unload, FiveRoundsLeaveNoThreadInUnmappedCode) {
    // The unwinder is loaded before the first round, not by a handler.
    void* warm[4];
    ASSERT_GT(backtrace(warm, 4), 0);

    std::vector<size_t> counts;
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_NO_FATAL_FAILURE(loadAndUnload(round));
        counts.push_back(threadIds().size());
    }
    std::ostringstream seen;
    for (size_t c : counts) seen << ' ' << c;
    for (size_t i = 1; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], counts[0]) << "threads after each round:" << seen.str();

    // Every thread of the process takes a signal and unwinds its stack in
    // the handler; a thread parked in an unloaded library returns into
    // unmapped code (its unwinding then fails, or names no loaded object).
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    int sent = 0;
    for (pid_t tid : threadIds())
        if (tgkill(getpid(), tid, SIGUSR1) == 0) ++sent;
    ASSERT_LE(sent, kMaxThreads);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto allTaken = [&] {
        if (g_taken.load() < sent) return false;
        for (int i = 0; i < sent; ++i)
            if (g_traces[i].depth.load() < 0) return false;
        return true;
    };
    while (!allTaken() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(allTaken()) << g_taken.load() << " of " << sent << " threads took the signal";
    sigaction(SIGUSR1, &old, nullptr);
    for (int i = 0; i < sent; ++i) {
        const Trace& t = g_traces[i];
        for (int f = 0; f < t.depth.load(); ++f) {
            Dl_info info{};
            EXPECT_NE(dladdr(t.frames[f], &info), 0)
                << "a thread's frame " << f << " (" << t.frames[f] << ") lies in no loaded object";
        }
    }

    // The driver stays loaded: its threads wait in it.
    void* again = dlopen(VXBIO_DRIVER_SO, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "the driver was unmapped by its last unload";
    if (again != nullptr) dlclose(again);
}

}  // namespace

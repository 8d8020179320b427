// Framework threads against each other on one host record: finger operations
// on one thread, stop requests on a second, and the open's re-probe on a
// third, with the module failing some probes so that the device reconnects
// or is replaced by a new device object while the others use it. CI runs
// this program under ThreadSanitizer as well as under AddressSanitizer: no
// data race, no use of a freed connection or device. An open or a discovery
// that meets a running enrolment, and the exit clean-up, answer within their
// bounds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "DeviceManager.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "harness/TestThread.h"
#include "vxbio_calls.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"
#include "vxbio_record.h"
#include "vxbio_record_internal.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);
using vxbio::OnCallThread;

// Waits until `done` holds, at most 30 s (a helper thread that never gets
// that far must not hold the test).
template <class Done>
bool within(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The generous deadline of a test for a wait the driver bounds by `bound`:
// ten times as long, so that only a wait that is not bounded misses it.
milliseconds generous(long bound) { return milliseconds(10 * bound); }

class StartGate;
struct FingerOperation;

class ThreadsTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_EQ(open(), 0);
    }
    bool enroll(int uid, int index, const char* name, uint32_t finger) {
        module.finger.queueGoodTouches(kCaptures, finger);
        return opsEnroll(dev, kAction, uid, index, const_cast<char*>(name)) == 0;
    }
    // The next `n` device-information answers arrive damaged: one spoils the
    // open's probe (the device reconnects on its element), six spoil the
    // reconnect too (the manager lets the device go and connects a new one).
    void spoilProbes(unsigned n) {
        module.emu.withState([n](fpemu::ModuleState& s) {
            s.faults.onlyCommand = fpemu::kCmdDeviceInfo;
            s.faults.corruptCrc = n;
        });
    }
    // Every framework record names a template the module holds, and no two
    // name the same one.
    void expectRecordsNameHeldSlots() {
        const std::vector<uint16_t> held = slots();
        const std::set<uint16_t> onModule(held.begin(), held.end());
        std::set<uint32_t> named;
        for (const Feature& f : features()) {
            ASSERT_EQ(f.samples.size(), 1u) << f.name;
            const Bytes sample = unbase64(f.samples[0]);
            ASSERT_GE(sample.size(), 49u) << f.name;
            const uint32_t slot = (uint32_t{sample[45]} << 24) | (uint32_t{sample[46]} << 16) |
                                  (uint32_t{sample[47]} << 8) | sample[48];
            EXPECT_EQ(onModule.count(static_cast<uint16_t>(slot)), 1u) << f.name << " names slot " << slot;
            EXPECT_TRUE(named.insert(slot).second) << f.name << " names slot " << slot << " as another does";
        }
    }
    // Lets the operation held at `gate` on `thread` go on and end: one that
    // waits for a finger is stopped once the module captures.
    void endHeldOperation(const FingerOperation& op, StartGate& gate, testthread::TestThread& thread);
};

TEST_F(ThreadsTest, StopsAndOperationsWhileAnotherThreadReopens) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));

    std::atomic<bool> finished{false};
    std::atomic<unsigned> opens{0};
    std::atomic<unsigned> stops{0};
    std::thread stopper([&] {
        while (!finished.load()) {
            ops_stop_by_user(dev, 2000);
            stops.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread opener([&] {
        static const unsigned kSpoiled[] = {0, 1, 0, 6, 0, 2, 7};
        for (unsigned i = 0; !finished.load(); ++i) {
            spoilProbes(kSpoiled[i % (sizeof(kSpoiled) / sizeof(kSpoiled[0]))]);
            ops_open(dev);
            opens.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The operations: some find a finger on the sensor, the others wait for
    // one until a stop ends them.
    constexpr int kRounds = 16;
    for (int i = 0; i < kRounds; ++i) {
        switch (i % 4) {
        case 0:
            touch(21);
            opsVerify(dev, kAction, kAlice, 0);
            break;
        case 1:
            opsVerify(dev, kAction, kAlice, 0);
            break;
        case 2:
            opsIdentify(dev, kAction, kAlice, 0, -1);
            break;
        default: {
            const std::string name = "round" + std::to_string(i);
            if (i % 8 == 3) module.finger.queueGoodTouches(kCaptures, 100 + i);
            opsEnroll(dev, kAction, kBob, i, const_cast<char*>(name.c_str()));
            break;
        }
        }
    }
    // Both helpers ran while the operations did.
    EXPECT_TRUE(within([&] { return opens.load() >= 3 && stops.load() >= 3; }))
        << "the re-probes (" << opens.load() << ") or stops (" << stops.load() << ") did not come three times";
    finished = true;
    stopper.join();
    opener.join();

    // The module answers cleanly again: the record's device serves the user.
    spoilProbes(0);
    module.finger.clearTouches();
    ASSERT_EQ(open(), 0);
    touch(21);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    expectFinal(300, 300);
    ASSERT_TRUE(enroll(kBob, 99, "after", 77));
    touch(77);
    EXPECT_EQ(opsIdentify(dev, kAction, kBob, 0, -1), kBob);
    expectFinal(400, 400);

    expectRecordsNameHeldSlots();
}

// Enrolments, each of which ends with its touches, while another thread
// re-probes the device without a pause, every probe spoiled once so that the
// device reconnects. A re-probe waits for the running enrolment: had it
// reconnected between the enrolment's start and its status polls, the
// enrolment would have ended on a connection that never started it, and its
// record would have named slot 0 instead of the slot the module stored into.
TEST_F(ThreadsTest, EnrolmentsWhileAnotherThreadReconnectsNameTheSlotsTheModuleStored) {
    std::atomic<bool> finished{false};
    std::atomic<unsigned> opens{0};
    std::thread opener([&] {
        while (!finished.load()) {
            spoilProbes(1);
            ops_open(dev);
            opens.fetch_add(1);
        }
    });
    constexpr int kEnrolments = 16;
    for (int i = 0; i < kEnrolments; ++i) {
        const std::string name = "finger" + std::to_string(i);
        EXPECT_TRUE(enroll(kBob, i, name.c_str(), 200 + i)) << name;
    }
    EXPECT_TRUE(within([&] { return opens.load() >= 3; })) << "the re-probes did not come three times (" << opens.load() << ")";
    finished = true;
    opener.join();

    spoilProbes(0);
    EXPECT_EQ(features(kBob).size(), static_cast<size_t>(kEnrolments));
    EXPECT_EQ(slots().size(), static_cast<size_t>(kEnrolments));
    expectRecordsNameHeldSlots();
}

// Framework calls on threads of their own, as the daemon makes them. At the
// end the record's operation is stopped (an enrolment waiting for a finger
// would wait for ever), and then every call must return: one that does not
// within a generous deadline ends the program with a message, never a hang.
class Calls {
public:
    explicit Calls(bio_dev* dev) : m_dev(dev) {}
    ~Calls() {
        ops_stop_by_user(m_dev, 5000);
        for (Call& c : m_calls) {
            if (c.result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                std::fprintf(stderr, "a framework call (%s) still blocked 30 s after the operation was stopped\n",
                             c.what.c_str());
                std::_Exit(1);
            }
            c.thread.join();
        }
    }
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    std::shared_future<int> start(const std::string& what, std::function<int()> f) {
        std::packaged_task<int()> task(std::move(f));
        m_calls.push_back(Call{what, task.get_future().share(), {}});
        m_calls.back().thread = std::thread(std::move(task));
        return m_calls.back().result;
    }

private:
    struct Call {
        std::string what;
        std::shared_future<int> result;
        std::thread thread;
    };
    bio_dev* m_dev;
    std::list<Call> m_calls;
};

bool returned(const std::shared_future<int>& f, milliseconds deadline) {
    return f.wait_for(deadline) == std::future_status::ready;
}

// An open and a discovery that come while an enrolment waits for a finger
// wait for it only a bounded time: the open answers that the device is busy
// without touching the module (no re-probe under the enrolment), discovery
// still finds the module. The enrolment goes on undisturbed and keeps the
// record: its status and notify id, and its device, through which a stop
// still ends it.
TEST_F(ThreadsTest, OpenAndDiscoveryDuringAWaitingEnrolmentAnswerWithinTheirBound) {
    const milliseconds deadline = generous(DeviceManager::kBusyWaitMs);
    Calls calls(dev);
    auto enrolment = calls.start("enrol", [this] { return ops_enroll(dev, kAction, kBob, 0, const_cast<char*>("w")); });
    ASSERT_TRUE(within([this] { return module.finger.operation() == fpemu::FingerOp::Enrolling; }))
        << "the enrolment never started capturing";
    ASSERT_TRUE(within([this] { return notify() == 1032; }))
        << "the enrolment never asked for a finger";
    const int enrolNotify = notify();
    const unsigned probesBefore = module.emu.snapshot().counters.perCommand[fpemu::kCmdDeviceInfo];

    auto opening = calls.start("open", [this] { return ops_open(dev); });
    auto discovery = calls.start("discover", [this] { return ops_discover(dev); });
    const auto end = Clock::now() + deadline;
    const bool openReturned = opening.wait_until(end) == std::future_status::ready;
    const bool discoveryReturned = discovery.wait_until(end) == std::future_status::ready;
    EXPECT_TRUE(openReturned) << "the open still waited for the running enrolment after " << deadline.count()
                              << " ms";
    EXPECT_TRUE(discoveryReturned) << "discovery still waited for the running enrolment after " << deadline.count()
                                   << " ms";
    if (!openReturned || !discoveryReturned) return;  // the enrolment is stopped, and the calls end
    EXPECT_EQ(opening.get(), -1) << "an open while the enrolment runs";
    EXPECT_EQ(discovery.get(), 1);

    EXPECT_EQ(module.emu.snapshot().counters.perCommand[fpemu::kCmdDeviceInfo], probesBefore)
        << "the open probed the module under the running enrolment";
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Enrolling);
    EXPECT_EQ(status(), 201);
    EXPECT_EQ(notify(), enrolNotify);

    EXPECT_EQ(ops_stop_by_user(dev, 5000), 0);
    ASSERT_TRUE(returned(enrolment, deadline)) << "the stopped enrolment did not end";
    EXPECT_EQ(enrolment.get(), -1);
    expectFinal(203, 203);
    EXPECT_TRUE(module.finger.enrolledSlots().empty());

    // With nothing running the next open succeeds and the module enrols.
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(enroll(kBob, 1, "after", 31));
    EXPECT_EQ(features(kBob).size(), 1u);
}

// A stop that comes while an open waits for the running enrolment is not
// held up by that open: the enrolment ends cancelled, and the open, which
// then finds the device idle (or, should the stop take longer than its
// bound, answers busy), returns.
// The calls go through the operation table's entries, as the daemon makes
// them: each on a call thread of the driver's, none waiting for another's.
TEST_F(ThreadsTest, StopWhileAnOpenWaitsEndsTheEnrolment) {
    const milliseconds deadline = generous(DeviceManager::kBusyWaitMs);
    Calls calls(dev);
    auto enrolment = calls.start(
        "enrol", [this] { return OnCallThread<ops_enroll>::call(dev, kAction, kBob, 0, const_cast<char*>("w")); });
    ASSERT_TRUE(within([this] { return notify() == 1032; }))
        << "the enrolment never asked for a finger";
    auto opening = calls.start("open", [this] { return OnCallThread<ops_open>::call(dev); });
    ASSERT_TRUE(within([this] { return status() == 101; })) << "the open never began";

    auto stop = calls.start("stop", [this] { return OnCallThread<ops_stop_by_user>::call(dev, 5000); });
    ASSERT_TRUE(returned(stop, deadline)) << "the stop still waited after " << deadline.count() << " ms";
    EXPECT_EQ(stop.get(), 0);
    ASSERT_TRUE(returned(enrolment, deadline)) << "the stopped enrolment did not end";
    EXPECT_EQ(enrolment.get(), -1);
    ASSERT_TRUE(returned(opening, deadline)) << "the open still waited after the enrolment ended";
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
    EXPECT_TRUE(module.finger.enrolledSlots().empty());
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(enroll(kBob, 1, "after", 32));
}

// --- a close while an operation starts

// Holds each finger operation at the driver's test hook, where it shows its
// running status and its device operation is still to come, until the test
// lets it go.
class StartGate {
public:
    StartGate() {
        g_gate = this;
        vxbio_ops_set_started_hook(&StartGate::hold);
    }
    ~StartGate() {
        open();
        vxbio_ops_set_started_hook(nullptr);
        g_gate = nullptr;
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // An operation is held (at most 30 s of waiting for one).
    bool held() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_held; });
    }
    // Lets the held operation (and every later one) go on.
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    static void hold(bio_dev*) {
        StartGate* g = g_gate;
        std::unique_lock<std::mutex> lock(g->m_mutex);
        g->m_held = true;
        g->m_cv.notify_all();
        g->m_cv.wait(lock, [g] { return g->m_open; });
    }
    static StartGate* g_gate;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_open = false;
};
StartGate* StartGate::g_gate = nullptr;

// The finger operations, as a framework call starts each (the test has
// enrolled Alice's finger 0).
struct FingerOperation {
    const char* name;
    int status;           // its running status
    bool waitsForFinger;  // it waits for a touch until a stop ends it
    void (*run)(bio_dev*);
};
const FingerOperation kFingerOperations[] = {
    {"enrolment", 201, true, [](bio_dev* d) { ops_enroll(d, kAction, kBob, 0, const_cast<char*>("w")); }},
    {"verification", 301, true, [](bio_dev* d) { ops_verify(d, kAction, kAlice, 0); }},
    {"identification", 401, true, [](bio_dev* d) { ops_identify(d, kAction, kAlice, 0, -1); }},
    {"search", 601, true, [](bio_dev* d) { bio_sto_free_feature_info_list(ops_search(d, kAction, kAlice, 0, -1)); }},
    {"clean", 701, false, [](bio_dev* d) { ops_clean(d, kAction, kBob, 0, -1); }},
    {"feature list", 801, false,
     [](bio_dev* d) { bio_sto_free_feature_info_list(ops_get_feature_list(d, kAction, kAlice, 0, -1)); }},
};

// The calls that end with the device idle unless an operation runs: the
// close, and an open that succeeds (the device is not busy yet while an
// operation starts). `call` goes through the operation table's entry, as
// the daemon makes it; `direct` is the same call on the caller's thread.
struct IdleEnd {
    const char* name;
    int (*call)(bio_dev*);
    int (*direct)(bio_dev*);
};
const IdleEnd kIdleEnds[] = {
    {"close", [](bio_dev* d) { OnCallThread<ops_close>::call(d); return 0; },
     [](bio_dev* d) { ops_close(d); return 0; }},
    {"open", [](bio_dev* d) { return OnCallThread<ops_open>::call(d); }, [](bio_dev* d) { return ops_open(d); }},
};

void ThreadsTest::endHeldOperation(const FingerOperation& op, StartGate& gate, testthread::TestThread& thread) {
    gate.open();
    if (op.waitsForFinger) {
        ASSERT_TRUE(within([this] { return module.finger.operation() != fpemu::FingerOp::Idle; }))
            << "the module never began to capture";
        EXPECT_EQ(ops_stop_by_user(dev, 5000), 0);
    }
    thread.join();
    EXPECT_EQ(status(), 0) << "the operation did not end itself";
}

// The framework closes the device on a thread of its own while an operation
// of another framework call starts: an open refused during a running
// operation is followed by its close, and the daemon's calls come on threads
// of their own, none waiting for another's. A close, or an open (one that
// succeeds: the device is not busy yet), that comes once the operation shows
// its running status leaves that status: it never shows the device idle
// under an operation that is starting. Each operation is held where it shows
// its status and its device operation is still to come; the close or open
// comes through the operation table's entry, as the daemon makes it.
TEST_F(ThreadsTest, CloseOrOpenWhileAnOperationStartsLeavesItsStatus) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    for (const IdleEnd& other : kIdleEnds)
    for (const FingerOperation& c : kFingerOperations) {
        SCOPED_TRACE(std::string(other.name) + " during the " + c.name);
        module.finger.clearTouches();
        StartGate gate;
        testthread::TestThread operation("operation", [&] { c.run(dev); },
                                         [&] {
                                             gate.open();
                                             ops_stop_by_user(dev, 5000);
                                         });
        ASSERT_TRUE(gate.held()) << "the operation never showed its status";
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(other.call(dev), 0) << "the " << other.name << " failed";
        EXPECT_EQ(status(), c.status) << "the " << other.name
                                      << " showed the device idle under the starting operation";
        endHeldOperation(c, gate, operation);
    }
}

// --- a close or open between two steps of an operation's start, and the reverse

// Lands a call of the test's at one entry to the host record's lock, of the
// threads that count theirs (countThisThread): the record's test seam calls
// it on such a thread just before the thread takes the lock, holding none of
// it, so the call may wait for record writes of other threads. The record
// steps that a thread makes one after another under separate holds of the
// lock are each preceded by an entry: a call landed there comes between them.
class LockLanding {
public:
    // The entry numbered `at` (from 0) runs `land` and waits for it.
    LockLanding(unsigned at, std::function<void()> land) : m_at(at), m_land(std::move(land)) {
        g_landing.store(this);
        vxbio::setRecordLockHookForTesting(&LockLanding::entry);
    }
    ~LockLanding() {
        vxbio::setRecordLockHookForTesting(nullptr);
        g_landing.store(nullptr);
    }
    LockLanding(const LockLanding&) = delete;
    LockLanding& operator=(const LockLanding&) = delete;

    // The calling thread's entries count, for the rest of its life.
    static void countThisThread() { t_counted = true; }
    // The entries counted so far.
    unsigned entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // The landed call has returned.
    bool landed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_landed;
    }

private:
    static void entry(bio_dev*) {
        if (!t_counted) return;
        LockLanding* l = g_landing.load();
        if (l == nullptr) return;
        unsigned n;
        {
            std::lock_guard<std::mutex> lock(l->m_mutex);
            n = l->m_entries++;
        }
        if (n != l->m_at) return;
        l->m_land();
        std::lock_guard<std::mutex> lock(l->m_mutex);
        l->m_landed = true;
    }
    static thread_local bool t_counted;
    static std::atomic<LockLanding*> g_landing;
    const unsigned m_at;
    const std::function<void()> m_land;
    std::mutex m_mutex;
    unsigned m_entries = 0;
    bool m_landed = false;
};
thread_local bool LockLanding::t_counted = false;
std::atomic<LockLanding*> LockLanding::g_landing{nullptr};

// What a call found of an operation in the record.
struct Found {
    bool running = false;  // the operation counted as running
    int status = -1;       // the status shown
};
std::string described(const Found& f) {
    return std::string("the operation ") + (f.running ? "running" : "not running") + " and status " +
           std::to_string(f.status);
}

// An operation that starts counts as running and shows its running status
// in one step: a close or an open on another thread never finds the running
// status without the operation (it would take it for a status of no one's
// and write the idle one over it), nor the operation without its status.
// The close or open comes at each entry to the record's lock that the
// operation's thread makes on its way to the point where it shows its
// status (where the test holds it): between any two of its record steps.
// There it finds, and leaves, the operation running exactly when its status
// is shown; and once started, the operation shows its status.
TEST_F(ThreadsTest, CloseOrOpenAtEachRecordStepOfAnOperationsStartFindsItsStatusWithIt) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    for (const IdleEnd& other : kIdleEnds)
    for (const FingerOperation& c : kFingerOperations)
    for (unsigned at = 0;; ++at) {
        SCOPED_TRACE(std::string("the ") + other.name + " at record-lock entry " + std::to_string(at) + " of the " +
                     c.name + "'s start");
        module.finger.clearTouches();
        StartGate gate;
        const auto find = [this] { return Found{vxbio::operationRunning(dev), status()}; };
        Found before, after;
        int answer = -2;
        LockLanding landing(at, [&] {
            before = find();
            answer = other.call(dev);
            after = find();
        });
        testthread::TestThread operation("operation",
                                         [&] {
                                             LockLanding::countThisThread();
                                             c.run(dev);
                                         },
                                         [&] {
                                             gate.open();
                                             ops_stop_by_user(dev, 5000);
                                         });
        ASSERT_TRUE(gate.held()) << "the operation never showed its status";
        const unsigned entries = landing.entries();
        ASSERT_TRUE(landing.landed()) << "the operation's start entered the record's lock " << entries
                                      << " times before it showed its status";
        EXPECT_EQ(before.running, before.status == c.status)
            << "the " << other.name << " found " << described(before);
        EXPECT_EQ(after.running, after.status == c.status) << "the " << other.name << " left " << described(after);
        EXPECT_EQ(answer, 0) << "the " << other.name << " failed";
        EXPECT_EQ(status(), c.status) << "the started operation does not show its status";
        EXPECT_TRUE(vxbio::operationRunning(dev)) << "the started operation does not count as running";
        endHeldOperation(c, gate, operation);
        if (at + 1 >= entries) break;
    }
}

// A close, or an open's end, checks for a running operation and writes the
// idle status (or puts back what its own status covered) in one step: an
// operation that starts on another thread does so wholly before or wholly
// after, and keeps its running status. The operation starts at each entry to
// the record's lock of the close's (the open's) thread and is held where it
// shows its status; when the close (open) returns, that status is shown.
TEST_F(ThreadsTest, OperationStartingAtEachRecordStepOfACloseOrOpenKeepsItsStatus) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    for (const IdleEnd& other : kIdleEnds)
    for (const FingerOperation& c : kFingerOperations)
    for (unsigned at = 0;; ++at) {
        SCOPED_TRACE(std::string("the ") + c.name + " starting at record-lock entry " + std::to_string(at) +
                     " of the " + other.name);
        module.finger.clearTouches();
        StartGate gate;
        std::optional<testthread::TestThread> operation;
        bool started = false;
        LockLanding landing(at, [&] {
            operation.emplace("operation", [&] { c.run(dev); },
                              [&] {
                                  gate.open();
                                  ops_stop_by_user(dev, 5000);
                              });
            started = gate.held();
        });
        int answer = -2;
        testthread::TestThread caller(other.name, [&] {
            LockLanding::countThisThread();
            answer = other.direct(dev);
        });
        caller.join();
        const unsigned entries = landing.entries();
        ASSERT_TRUE(landing.landed()) << "the " << other.name << " entered the record's lock " << entries << " times";
        ASSERT_TRUE(started) << "the operation never showed its status";
        EXPECT_EQ(answer, 0) << "the " << other.name << " failed";
        EXPECT_EQ(status(), c.status) << "the " << other.name << " left status " << status()
                                      << " over the operation that started meanwhile";
        EXPECT_TRUE(vxbio::operationRunning(dev)) << "the started operation does not count as running";
        endHeldOperation(c, gate, *operation);
        if (at + 1 >= entries) break;
    }
}

// --- the exit clean-up while an open waits for a running enrolment

// What the process looks like once the driver's exit clean-up has run.
struct ExitProbe {
    bio_dev* dev = nullptr;
    fpemu::FingerModel* finger = nullptr;
    Clock::time_point exitAt;
    unsigned cancelsBefore = 0;
    std::atomic<bool> cleanupReturned{false};
    std::atomic<bool> enrolmentEnded{false};
    std::atomic<int> enrolmentResult{0};
    std::atomic<bool> openEnded{false};
};
ExitProbe* g_exitProbe = nullptr;

// Registered before the driver's device manager exists, so it runs right
// after the manager's exit clean-up. Ends the process with 0 when the
// clean-up stopped the enrolment: the module got the cancel and no longer
// captures, and the enrolment failed. (The record's result may be the
// open's by then: the open goes on once the enrolment ended.)
void checkAfterExitCleanup() {
    ExitProbe* p = g_exitProbe;
    p->cleanupReturned = true;
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - p->exitAt);
    // The enrolment's thread returns right after its end was reported.
    within([p] { return p->enrolmentEnded.load(); });
    int verdict = 0;
    if (!p->enrolmentEnded.load())
        verdict = 3;  // still running: nothing stopped it
    else if (p->enrolmentResult.load() != -1 || p->finger->cancels() == p->cancelsBefore)
        verdict = 4;  // not stopped
    else if (p->finger->operation() != fpemu::FingerOp::Idle)
        verdict = 5;  // the module still captures
    std::fprintf(stderr, "exit clean-up verdict %d after %lld ms (enrolment %s, result %d; open %s)\n", verdict,
                 static_cast<long long>(took.count()), p->enrolmentEnded.load() ? "ended" : "running",
                 bio_get_ops_result(p->dev), p->openEnded.load() ? "answered" : "still running");
    std::_Exit(verdict);
}

class ExitTest : public OpsEnv {
protected:
    // In the death test's own process: an enrolment waits for a finger, an
    // open on another thread meets it, and the process exits.
    void exitWhileAnOpenWaitsForAnEnrolment() {
        auto* probe = new ExitProbe;
        probe->dev = dev;
        probe->finger = &module.finger;
        g_exitProbe = probe;
        std::atexit(checkAfterExitCleanup);

        if (open() != 0) std::_Exit(6);
        bio_dev* record = dev;
        std::thread([probe, record] {
            probe->enrolmentResult = ops_enroll(record, kAction, kBob, 0, const_cast<char*>("exit"));
            probe->enrolmentEnded = true;
        }).detach();
        if (!within([this] { return module.finger.operation() == fpemu::FingerOp::Enrolling; }))
            std::_Exit(7);
        probe->cancelsBefore = module.finger.cancels();
        std::thread([probe, record] {
            ops_open(record);
            probe->openEnded = true;
        }).detach();
        // The open has begun (it shows itself in the record); a moment more
        // and it waits for the enrolment. The verdict does not depend on it.
        if (!within([this] { return status() == 101; })) std::_Exit(8);
        std::this_thread::sleep_for(milliseconds(100));

        const milliseconds deadline = generous(DeviceManager::kExitStopWaitMs);
        std::thread([probe, deadline] {
            std::this_thread::sleep_for(deadline);
            if (probe->cleanupReturned.load()) return;
            std::fprintf(stderr, "the exit clean-up still blocked after %lld ms\n",
                         static_cast<long long>(deadline.count()));
            std::_Exit(9);
        }).detach();
        probe->exitAt = Clock::now();
        std::exit(0);
    }
};

TEST_F(ExitTest, CleanupStopsTheEnrolmentAnOpenWaitsForAndReturnsInTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAnOpenWaitsForAnEnrolment(), ::testing::ExitedWithCode(0), "verdict 0");
}

}  // namespace
}  // namespace opstest

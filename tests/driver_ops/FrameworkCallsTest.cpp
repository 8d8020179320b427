// The framework's own operation calls (libbiometric's bio_ops_enroll,
// bio_ops_verify, bio_ops_identify and bio_ops_search, which open the device
// through the operation table, run the operation and close the device), on a
// record that ops_configure filled as the daemon's does, against the module
// emulator: what the framework reads when an operation ends.
//
// The framework counts an enrolment as done when the result it reads is a
// multiple of 100, and a verification, identification or search as a match
// only on exactly 300, 400 or 600. Whatever the module answers to the start
// (or a restart) of an operation, that reading must be the truth, and the
// driver must have ended its operation itself (idle status, the operation's
// own result) before the framework closes the device.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "BoundedOps.h"
#include "OpsTestEnv.h"
#include "emulator/FpFingerCommands.h"
#include "harness/TestThread.h"
#include "vxbio_ops.h"
#include "vxbio_record.h"

namespace opstest {
namespace {

using fpemu::TouchKind;
using std::chrono::milliseconds;
const OpsActions kAction = static_cast<OpsActions>(0);
constexpr uint32_t kEnrolled = 91;   // a finger enrolled before the test
constexpr uint32_t kNewFinger = 21;  // never matches kEnrolled

// One status-changed notice of the record, with the whole record as the
// framework reads it then (its text for the notify id included).
struct Event {
    int type;  // STATUS_TYPE_*
    int status, result, notify;
    std::string text;
};

// The notices the framework's status-changed hook sees.
struct EventLog {
    bio_dev* dev = nullptr;
    std::mutex mutex;
    std::vector<Event> events;
};
EventLog* g_log = nullptr;

void recordEvent(int, int type) {
    EventLog* log = g_log;
    if (log == nullptr) return;
    const char* text = bio_get_notify_mid_mesg(log->dev);
    const Event e{type, bio_get_dev_status(log->dev), bio_get_ops_result(log->dev), bio_get_notify_mid(log->dev),
                  text != nullptr ? text : ""};
    std::lock_guard<std::mutex> lock(log->mutex);
    log->events.push_back(e);
}

// Waits until `done` holds: it comes within moments, so the bound (30 s of
// the clock) only counts when it never does.
template <class Done>
bool within(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// The record as the framework's daemon has it: filled by ops_configure,
// with the status-changed hook set.
class FrameworkCallsTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        // The driver's section of the framework's driver list, as an
        // administrator writes it to enable the driver.
        GKeyFile* conf = g_key_file_new();
        g_key_file_set_boolean(conf, kDriverName, "Enable", TRUE);
        const int configured = ops_configure(dev, conf);
        g_key_file_free(conf);
        ASSERT_EQ(configured, 0);
        ASSERT_TRUE(dev->enable);
        ASSERT_NE(dev->ops_open, nullptr);
        log.dev = dev;
        g_log = &log;
        dev->ops_status_changed_callback = recordEvent;
    }
    void TearDown() override {
        dev->ops_status_changed_callback = nullptr;
        g_log = nullptr;
        ops_free(dev);
        dev->device_name = const_cast<char*>(kDriverName);  // as OpsEnv made it
        OpsEnv::TearDown();
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.events;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.events.clear();
    }
    // The record as it was when the framework began to close the device
    // (the close's first status notice): what the operation left.
    bool leftBeforeClose(Event* left) {
        const std::vector<Event> seen = events();
        for (size_t i = 1; i < seen.size(); ++i)
            if (seen[i].type == STATUS_TYPE_DEVICE && seen[i].status == 1001) {
                *left = seen[i - 1];
                return true;
            }
        return false;
    }

    EventLog log;
};

// ---------------------------------------------------------------------------
// The end of a finished enrolment.

// The driver's texts that ask for a touch: press, press again, keep going.
const std::set<int> kTouchRequests = {1032, 1036, 1037, 1038, 1039, 1040, 1041, 1042, 1092, 1093, 1095};

// Once the last touch is taken (the 100% line), nothing the framework shows
// asks for another: neither the rest of the enrolment nor the close. The
// framework counts the enrolment as done.
TEST_F(FrameworkCallsTest, FinishedEnrolmentAsksForNoFurtherTouch) {
    for (bool duplicateCheck : {false, true}) {
        SCOPED_TRACE(duplicateCheck ? "with the duplicate check" : "without the duplicate check");
        ConfigOptions o;
        o.verifyBeforeEnroll = duplicateCheck;
        writeConfig(o);
        closeDevice();
        module.finger.clearTouches();
        // A finger not enrolled yet: the duplicate check lets it through.
        module.finger.queueGoodTouches(kCaptures + 1, kNewFinger + (duplicateCheck ? 1 : 0));
        clearEvents();
        const int rc = opbound::bounded("bio_ops_enroll", frameworkStop(dev), [&] {
            return bio_ops_enroll(dev, kAlice, static_cast<int>(duplicateCheck), const_cast<char*>("x"));
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(result() % 100, 0) << "the framework does not count the enrolment as done: " << result();
        const std::vector<Event> seen = events();
        size_t last = seen.size();
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].type == STATUS_TYPE_NOTIFY && seen[i].text.rfind("100%\n", 0) == 0) last = i;
        ASSERT_LT(last, seen.size()) << "no 100% line";
        for (size_t i = last + 1; i < seen.size(); ++i)
            EXPECT_EQ(kTouchRequests.count(seen[i].notify), 0u)
                << "after the 100% line: notify id " << seen[i].notify << " \"" << seen[i].text << "\"";
    }
}

// ---------------------------------------------------------------------------
// An open refused while an operation runs.

// A framework call that meets a running enrolment: its open is refused
// (busy). The framework reads the refusal, not the last operation's match;
// the enrolment keeps its running status and its notice.
TEST_F(FrameworkCallsTest, RefusedOpenIsReadAsAFailureAndLeavesTheRunningStatus) {
    module.finger.storeTemplate(1, kEnrolled);
    putFeature(kAlice, 0, "enrolled", {indexSample(1)});
    module.finger.queueGoodTouches(1, kEnrolled);
    ASSERT_EQ(opbound::bounded("bio_ops_verify", frameworkStop(dev), [&] { return bio_ops_verify(dev, kAlice, 0); }),
              0);
    ASSERT_EQ(result(), 300);

    // The enrolment waits for a finger on a thread of its own.
    std::promise<int> enrolled;
    std::future<int> enrolment = enrolled.get_future();
    testthread::TestThread enrolling(
        "enrolment",
        [&] { enrolled.set_value(ops_enroll(dev, kAction, kBob, 0, const_cast<char*>("w"))); },
        [&] { ops_stop_by_user(dev, 5000); });
    ASSERT_TRUE(within([&] { return notify() == 1032 && status() == 201; })) << "the enrolment never asked for a finger";

    // Two framework calls at once, each refused: each reads its open's
    // failure, and the record never shows the device idle meanwhile.
    clearEvents();
    std::atomic<int> verifyRead{0}, identifyRead{0};
    {
        testthread::TestThread verifying("verify", [&] {
            bio_ops_verify(dev, kAlice, 0);
            verifyRead = result();
        });
        testthread::TestThread identifying("identify", [&] {
            bio_ops_identify(dev, kAlice, 0, -1);
            identifyRead = result();
        });
        verifying.join();
        identifying.join();
    }
    EXPECT_EQ(verifyRead.load(), 101) << "the verification did not read its refused open";
    EXPECT_EQ(identifyRead.load(), 101) << "the identification did not read its refused open";
    for (const Event& e : events()) {
        if (e.type == STATUS_TYPE_DEVICE) {
            EXPECT_NE(e.status, 0) << "the record showed the device idle";
        }
    }
    EXPECT_EQ(status(), 201) << "the running enrolment's status is gone";
    EXPECT_EQ(notify(), 1032) << "the running enrolment's notice is gone";

    // The enrolment is still there to stop; it ends with its own result.
    EXPECT_EQ(ops_stop_by_user(dev, 5000), 0);
    ASSERT_EQ(enrolment.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(enrolment.get(), -1);
    expectFinal(203, 203);
}

// The open's "opening" status and notice (and the close's "closing") are
// taken back only where the record still shows that call's own write: an
// operation's write that came since, another call's overlay, or a value the
// framework stored itself stays. A second call's overlay taken back in turn
// shows what lay beneath the first.
TEST_F(FrameworkCallsTest, OverlayIsTakenBackOnlyWhereItIsStillTheCallsOwn) {
    struct Shown {
        int status, notify;
    };
    struct Step {
        const char* name;
        bool secondOpen;                // a second open's overlay, taken back after the first's
        std::function<void()> between;  // after the overlays, before the first is taken back
        Shown afterFirst, afterSecond;
    };
    const Step steps[] = {
        {"nothing", false, [] {}, {201, 1032}, {}},
        {"the operation's notice", false, [&] { vxbio::recordNotify(dev, 1041); }, {201, 1041}, {}},
        {"the operation's end", false, [&] { vxbio::recordAll(dev, 0, 203, 203); }, {0, 203}, {}},
        {"the framework's own store of the same status after the operation's end", false,
         [&] {
             vxbio::recordAll(dev, 0, 203, 203);
             bio_set_dev_abs_status(dev, 101);
             bio_set_notify_abs_mid(dev, 1091);
         },
         {101, 1091}, {}},
        {"a second open", true, [] {}, {101, 1091}, {201, 1032}},
        {"a second open, then the operation's notice", true, [&] { vxbio::recordNotify(dev, 1041); },
         {101, 1041}, {201, 1041}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        vxbio::recordAll(dev, 201, 100, 1032);
        const vxbio::OverlayMark first = vxbio::showOverlay(dev, 101, 1091);
        EXPECT_EQ(status(), 101);
        EXPECT_EQ(notify(), 1091);
        vxbio::OverlayMark second;
        if (s.secondOpen) second = vxbio::showOverlay(dev, 101, 1091);
        s.between();
        vxbio::withdrawOverlay(dev, first);
        EXPECT_EQ(status(), s.afterFirst.status);
        EXPECT_EQ(notify(), s.afterFirst.notify);
        if (s.secondOpen) {
            vxbio::withdrawOverlay(dev, second);
            EXPECT_EQ(status(), s.afterSecond.status);
            EXPECT_EQ(notify(), s.afterSecond.notify);
        }
    }
    // The close's overlay (its status only) over a running operation.
    vxbio::recordAll(dev, 201, 100, 1032);
    const vxbio::OverlayMark closing = vxbio::showOverlay(dev, 1001, -1);
    EXPECT_EQ(status(), 1001);
    vxbio::withdrawOverlay(dev, closing);
    EXPECT_EQ(status(), 201);
    EXPECT_EQ(notify(), 1032);
}

}  // namespace
}  // namespace opstest

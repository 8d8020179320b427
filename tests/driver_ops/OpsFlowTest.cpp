// The framework's operations through the operation functions, against the
// module emulator and the real libbiometric: what the framework reads
// afterwards (status, result, notify id, the return value), the database and
// the module's templates.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>
#include <thread>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "driver_shared/OtherUserLocks.h"
#include "harness/TestThread.h"
#include "bios_info/user_info.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"

namespace opstest {
namespace {

namespace R = COSRet;
using fpemu::TouchKind;
const OpsActions kAction = static_cast<OpsActions>(0);
const char kInvalidSuffix[] = "_无效指纹";

std::vector<std::string> names(feature_info* list) {
    std::vector<std::string> out;
    for (feature_info* f = list; f; f = f->next) out.push_back(f->index_name ? f->index_name : "");
    return out;
}

// Waits for a state that another thread brings about: it comes within
// moments, so the bound (60 s of the clock) only counts when it never does.
template <class F>
bool eventually(F f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class OpsFlowTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_EQ(open(), 0);
    }
    FingerDevice* device() { return static_cast<FingerDevice*>(dev->dev_priv); }

    // Enrols `finger` for uid under the framework index; true on success.
    bool enroll(int uid, int index, const char* name, uint32_t finger) {
        module.finger.queueGoodTouches(kCaptures, finger);
        return opsEnroll(dev, kAction, uid, index, const_cast<char*>(name)) == 0;
    }
};

TEST_F(OpsFlowTest, EnrolStoresExactlyOneFeatureNamingTheNewTemplate) {
    module.finger.storeTemplate(1, 91);  // taken: the next free id is 2
    putFeature(kBob, 0, "bob's", {indexSample(1)});
    ASSERT_TRUE(enroll(kAlice, 4, "right thumb", 21));
    EXPECT_EQ(module.finger.fingerAt(2), std::optional<uint32_t>(21));
    const auto mine = features(kAlice);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].index, 4);
    EXPECT_EQ(mine[0].name, "right thumb");
    ASSERT_EQ(mine[0].samples.size(), 1u);
    EXPECT_EQ(unbase64(mine[0].samples[0]), packSample(1, indexData(2), kSerial, [&] {
                  std::array<uint8_t, 4> v{};
                  std::memcpy(v.data(), device()->getDevInfo()->pbCOSVersion, 4);
                  return v;
              }()));
    // The framework counts an enrolment whose result is a whole hundred as done.
    EXPECT_EQ(result() % 100, 0);
    EXPECT_EQ(features(kBob).size(), 1u);
}

TEST_F(OpsFlowTest, VerifyIdentifySearchCleanAndList) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    ASSERT_TRUE(enroll(kAlice, 1, "middle", 22));
    ASSERT_TRUE(enroll(kBob, 0, "bob", 23));

    touch(21);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    expectFinal(300, 300);
    touch(22);  // Alice's other finger: not the one asked for
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    expectFinal(301, 301);

    touch(22);
    EXPECT_EQ(opsIdentify(dev, kAction, kAlice, 0, -1), kAlice);
    expectFinal(400, 400);
    touch(23);  // Bob's finger among Alice's
    EXPECT_EQ(opsIdentify(dev, kAction, kAlice, 0, -1), kAlice);
    expectFinal(401, 401);

    touch(22);
    feature_info* found = opsSearch(dev, kAction, kAlice, 0, -1);
    EXPECT_EQ(names(found), (std::vector<std::string>{"middle"}));
    expectFinal(600, 600);
    bio_sto_free_feature_info_list(found);

    feature_info* list = ops_get_feature_list(dev, kAction, kAlice, 0, -1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"index", "middle"}));
    expectFinal(800, 800);
    bio_sto_free_feature_info_list(list);

    EXPECT_EQ(ops_clean(dev, kAction, kAlice, 0, 0), 0);
    expectFinal(700, 700);
    EXPECT_EQ(features(kAlice).size(), 1u);
    EXPECT_FALSE(module.finger.fingerAt(1).has_value());
    EXPECT_TRUE(module.finger.fingerAt(2).has_value());
    EXPECT_TRUE(module.finger.fingerAt(3).has_value());

    // Deleted: nothing left to let Alice in under index 0.
    EXPECT_EQ(opsIdentify(dev, kAction, kAlice, 0, 0), kAlice);
    expectFinal(402, 402);
}

// Each finger operation once: its return (for search and the feature list,
// whether a list came back) and the result it leaves, for a table of cases.
struct Outcome {
    int ret;
    int result;
    bool operator==(const Outcome& o) const { return ret == o.ret && result == o.result; }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << "{" << o.ret << ", " << o.result << "}"; }

std::map<std::string, Outcome> eachOperation(bio_dev* dev, bool withEnroll) {
    std::map<std::string, Outcome> out;
    auto listed = [](feature_info* list) {
        bio_sto_free_feature_info_list(list);
        return list ? 1 : 0;
    };
    auto row = [&](const char* name, int ret) {
        EXPECT_EQ(bio_get_dev_status(dev), 0) << name;
        EXPECT_EQ(bio_get_notify_mid(dev), bio_get_ops_result(dev)) << name;
        out[name] = {ret, bio_get_ops_result(dev)};
        bio_set_dev_status(dev, 100);  // what an earlier open leaves
    };
    if (withEnroll) row("enroll", opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("x")));
    row("verify", opsVerify(dev, kAction, kAlice, 0));
    row("identify", opsIdentify(dev, kAction, kAlice, 0, -1));
    row("search", listed(opsSearch(dev, kAction, kAlice, 0, -1)));
    row("clean", ops_clean(dev, kAction, kAlice, 0, -1));
    row("list", listed(ops_get_feature_list(dev, kAction, kAlice, 0, -1)));
    return out;
}

TEST_F(OpsFlowTest, UsersWithoutFingers) {
    // Enrolment is left out: with no touch scripted it would wait for a finger.
    EXPECT_EQ(eachOperation(dev, false), (std::map<std::string, Outcome>{{"verify", {-1, 302}},
                                                         {"identify", {kAlice, 402}},
                                                         {"search", {0, 602}},
                                                         {"clean", {0, 700}},
                                                         {"list", {0, 800}}}));
}

TEST_F(OpsFlowTest, FeatureListMarksRecordsWhoseTemplateIsGone) {
    module.finger.storeTemplate(1, 11);
    putFeature(kAlice, 0, "kept", {indexSample(1)});
    putFeature(kAlice, 1, "gone", {indexSample(2)});
    putFeature(kAlice, 2, "half", {indexSample(1), indexSample(3)});
    putFeature(kAlice, 3, "foreign", {indexSample(1, serialOf("OTHER"))});
    feature_info* list = ops_get_feature_list(dev, kAction, kAlice, 0, -1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"kept", std::string("gone") + kInvalidSuffix,
                                                      std::string("half") + kInvalidSuffix,
                                                      std::string("foreign") + kInvalidSuffix}));
    bio_sto_free_feature_info_list(list);
    expectFinal(800, 800);
}

TEST_F(OpsFlowTest, OperationsWithoutAnOpenDevice) {
    dev->dev_priv = nullptr;
    bio_set_dev_status(dev, 100);  // what an earlier open leaves
    EXPECT_EQ(eachOperation(dev, true), (std::map<std::string, Outcome>{{"enroll", {-1, 202}},
                                                                  {"verify", {-1, 302}},
                                                                  {"identify", {kAlice, 402}},
                                                                  {"search", {0, 602}},
                                                                  {"clean", {-1, 701}},
                                                                  {"list", {0, 801}}}));
    EXPECT_EQ(ops_stop_by_user(dev, 100), 0);
}

// Runs a test's action on the operation thread whenever the framework's
// notify id changes (the setters call the record's status callback).
std::function<void(bio_dev*)> g_onNotify;
void onStatusChanged(int, int type) {
    if (type == 2 && g_onNotify) g_onNotify(nullptr);
}

TEST_F(OpsFlowTest, VerifyThatLosesTheModuleReportsACommunicationFailure) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    // Unplugged once the verification runs (after the records were read).
    g_onNotify = [this](bio_dev*) {
        if (notify() == 1032) seam->setUnplugged(true);
    };
    dev->ops_status_changed_callback = onStatusChanged;
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    dev->ops_status_changed_callback = nullptr;
    g_onNotify = nullptr;
    seam->setUnplugged(false);
    expectFinal(302, 1008);
    // Unplugged before: the records cannot be checked against the module.
    seam->setUnplugged(true);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    seam->setUnplugged(false);
    expectFinal(302, 302);
}

// --- the callbacks' result and notify table

struct EnrollRow {
    uint32_t code;
    int status, result, notifyId;  // after the call; -1: unchanged
};

TEST_F(OpsFlowTest, EnrollCallbackTable) {
    const EnrollRow rows[] = {
        {R::DEV_WAITING, -1, -1, 1032},
        {R::DEV_FP_NOT_FULL_FINGER, -1, -1, 1037},
        {R::DEV_FP_REDUNDANT, -1, -1, 1040},
        {R::DEV_FP_GOOD_FINGER, -1, -1, 1041},
        {R::DEV_FP_NOT_FULL_FINGER_ACCEPT, -1, -1, 1093},
        {R::DEV_FP_SIMILAR, -1, -1, 1042},
        {R::DEV_FP_MULTI_FINGER, -1, -1, 1095},
        {R::DEV_FP_NO_FINGER, -1, -1, -1},
        {R::DEV_FP_BAD_IMAGE, -1, -1, -1},
        {R::DEV_FP_WAIT_FINGEROFF, -1, -1, -1},
        {R::DEV_OP_CANCEL, 0, 203, 203},
        {R::DEV_TIMEOUT, 0, 204, 204},
        {R::DEV_STORAGE_FULL, 0, 202, 1043},
        {R::FILE_EXISTS, 0, 202, 1094},
        {R::DEV_FP_NO_FINGER_FEATURE, 0, 202, 202},
        {R::COMMUNICATE_FAIL, 0, 202, 202},
        {R::DEV_BUSY, 0, 202, 1033},
    };
    EnrollContext ctx{dev, kAlice, 0, "x"};
    for (const auto& row : rows) {
        bio_set_all_abs_status(dev, 201, 100, 7);
        EXPECT_EQ(vxbio_enroll_callback(static_cast<int>(row.code), 10, nullptr, &ctx), 0) << std::hex << row.code;
        EXPECT_EQ(status(), row.status < 0 ? 201 : row.status) << std::hex << row.code;
        EXPECT_EQ(result(), row.result < 0 ? 100 : row.result) << std::hex << row.code;
        EXPECT_EQ(notify(), row.notifyId < 0 ? 7 : row.notifyId) << std::hex << row.code;
    }
    EXPECT_EQ(vxbio_enroll_callback(0, 100, nullptr, nullptr), static_cast<int>(R::ARGUMENTBAD));
    EXPECT_TRUE(features().empty());
}

struct VerifyRow {
    uint32_t code;
    int verify[2], identify[2], search[2];  // result, notify id
};

TEST_F(OpsFlowTest, VerifyCallbacksTable) {
    const VerifyRow rows[] = {
        {R::DEV_FP_COMMON_ERROR, {301, 301}, {401, 401}, {601, 601}},
        {R::DEV_OP_CANCEL, {303, 303}, {403, 403}, {603, 603}},
        {R::DEV_TIMEOUT, {304, 304}, {404, 404}, {604, 604}},
        {R::COMMUNICATE_FAIL, {302, 1008}, {402, 402}, {602, 602}},
        // Refused while the module still ends a stopped operation: "device busy".
        {R::DEV_BUSY, {302, 1033}, {402, 1033}, {602, 1033}},
        {R::DEV_STATE_INVALID, {302, 302}, {402, 402}, {602, 602}},
    };
    VerifyContext v{dev, kAlice, 0};
    RangeContext i{dev, kAlice, 0, -1};
    SearchContext s{dev, kAlice, 0, -1, nullptr};
    for (const auto& row : rows) {
        const int code = static_cast<int>(row.code);
        bio_set_all_abs_status(dev, 301, 100, 7);
        vxbio_verify_callback(code, 1, nullptr, 0, &v);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(result(), row.verify[0]) << std::hex << row.code;
        EXPECT_EQ(notify(), row.verify[1]) << std::hex << row.code;
        bio_set_all_abs_status(dev, 401, 100, 7);
        vxbio_identify_callback(code, 1, nullptr, 0, &i);
        EXPECT_EQ(result(), row.identify[0]) << std::hex << row.code;
        EXPECT_EQ(notify(), row.identify[1]) << std::hex << row.code;
        bio_set_all_abs_status(dev, 601, 100, 7);
        vxbio_search_callback(code, 1, nullptr, 0, &s);
        EXPECT_EQ(result(), row.search[0]) << std::hex << row.code;
        EXPECT_EQ(notify(), row.search[1]) << std::hex << row.code;
        EXPECT_EQ(s.result, nullptr);
    }
    // Touch reports while running: only the notify id changes.
    bio_set_all_abs_status(dev, 301, 100, 7);
    vxbio_verify_callback(static_cast<int>(R::DEV_FP_BAD_IMAGE), 0, nullptr, 0, &v);
    EXPECT_EQ(status(), 301);
    EXPECT_EQ(result(), 100);
    EXPECT_EQ(notify(), 1039);
    vxbio_identify_callback(static_cast<int>(R::DEV_WAITING), 0, nullptr, 0, &i);
    EXPECT_EQ(notify(), 1032);
    // Several fingers on the sensor: the driver's own text for it.
    const std::pair<FingerVerifyCallback, void*> touchReports[] = {
        {vxbio_verify_callback, &v}, {vxbio_identify_callback, &i}, {vxbio_search_callback, &s}};
    for (const auto& report : touchReports) {
        bio_set_all_abs_status(dev, 301, 100, 7);
        report.first(static_cast<int>(R::DEV_FP_MULTI_FINGER), 0, nullptr, 0, report.second);
        EXPECT_EQ(status(), 301);
        EXPECT_EQ(result(), 100);
        EXPECT_EQ(notify(), 1095);
    }
    EXPECT_EQ(vxbio_verify_callback(0, 1, nullptr, 0, nullptr), static_cast<int>(R::ARGUMENTBAD));
    EXPECT_EQ(vxbio_search_callback(0, 1, nullptr, 0, nullptr), static_cast<int>(R::ARGUMENTBAD));
}

// --- a database that refuses the write

TEST_F(OpsFlowTest, FailedDatabaseWriteFailsTheEnrolmentAndFreesTheTemplate) {
    SKIP_IF_ABSENT(privateDatabase() ? nullptr : kNoPrivateDatabase);
    const std::string db = "/var/lib/biometric-auth/biometric.db";
    ASSERT_EQ(std::rename(db.c_str(), (db + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);  // the framework cannot open it
    module.finger.queueGoodTouches(kCaptures, 21);
    const int rc = opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("index"));
    rmdir(db.c_str());
    ASSERT_EQ(std::rename((db + ".moved").c_str(), db.c_str()), 0);
    EXPECT_EQ(rc, -1);
    expectFinal(202, 202);
    EXPECT_TRUE(slots().empty());
    EXPECT_TRUE(features().empty());
}

// --- open, stop, detach

TEST_F(OpsEnv, StopBeforeAnyOpenSucceeds) {
    EXPECT_EQ(ops_stop_by_user(dev, 100), 0);
    ops_detach(dev);
    EXPECT_EQ(dev->dev_priv, nullptr);
}

TEST_F(OpsEnv, FailedOpenClearsTheDevicePointer) {
    ASSERT_EQ(open(), 0);
    ASSERT_NE(dev->dev_priv, nullptr);
    ops_close(dev);
    seam->setUnplugged(true);  // the re-probe, the reconnect and a new connect fail
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(dev->dev_priv, nullptr);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(result(), 101);
    EXPECT_EQ(notify(), 101);
    // The device the record pointed to is gone; these must not reach it.
    ops_detach(dev);
    EXPECT_EQ(ops_stop_by_user(dev, 100), 0);
    seam->setUnplugged(false);
    EXPECT_EQ(open(), 0);
    EXPECT_NE(dev->dev_priv, nullptr);
}

TEST_F(OpsEnv, CalibratesOncePerSerialNumberAndRecordsIt) {
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(module.finger.calibrations(), 1u);
    std::string digits;
    char hex[3];
    for (uint8_t b : kSerial) {
        std::snprintf(hex, sizeof(hex), "%02X", b);
        digits += hex;
    }
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    std::string text = configText();
    EXPECT_EQ(count(text, digits), 1u);
    EXPECT_EQ(count(text, "\"calibrate\""), 1u);

    closeDevice();  // a new device object on the next open, same module
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(module.finger.calibrations(), 1u);
    EXPECT_EQ(count(configText(), "\"calibrate\""), 1u);

    closeDevice();
    module.emu.withState([](fpemu::ModuleState& s) { s.info.serial = serialOf("SECOND-MODULE"); });
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(module.finger.calibrations(), 2u);
    EXPECT_EQ(count(configText(), "\"calibrate\""), 2u);
}

// The configuration reached through a link of another user's that leads to
// a root-only copy of it: the open reads it, calibrates and succeeds, but
// the calibration's record is never written there (the driver runs as root;
// the link's owner chose the file).
TEST_F(OpsEnv, OpenNeverWritesAlongAWayAnotherUserControls) {
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a link to another user)");
    const std::string privateDir = dir + "/root-only";
    const std::string real = privateDir + "/real.json";
    ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
    ASSERT_EQ(rename(configPath.c_str(), real.c_str()), 0);
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink(real.c_str(), configPath.c_str()), 0);
    ASSERT_EQ(lchown(configPath.c_str(), 65534, 65534), 0);
    ConfigManager::getInstance()->resetForTesting();
    struct stat before {};
    ASSERT_EQ(lstat(real.c_str(), &before), 0);
    std::string text;
    {
        std::ifstream in(real);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ASSERT_EQ(open(), 0);
    EXPECT_EQ(module.finger.calibrations(), 1u);
    struct stat after {};
    ASSERT_EQ(lstat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::ifstream in(real);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), text);
    EXPECT_EQ(configText().find("\"calibrate\""), std::string::npos);
}

// Another user holds every lock it can take on the configuration's
// directory and file (readable for all, as installed) for as long as the
// test runs: the first open calibrates, records the calibration and returns
// without waiting for them. Nothing is timed: the holder lets go only once
// the open has returned; the bound only ends an open that waits.
TEST_F(OpsEnv, OpenRecordsItsCalibrationWhileAnotherUserHoldsLocks) {
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to act as another user)");
    const std::string configDir = configPath.substr(0, configPath.rfind('/'));
    ASSERT_EQ(chmod(configDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(configPath.c_str(), 0644), 0);
    ConfigManager::getInstance()->resetForTesting();
    otheruser::Locks locks({configDir, configPath});
    ASSERT_TRUE(locks.held()) << locks.error();

    int rc = -1;
    EXPECT_TRUE(otheruser::returnsWhileHeld(locks, [&] { rc = open(); })) << "the open waited for the other user's lock";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(module.finger.calibrations(), 1u);
    EXPECT_NE(configText().find("\"calibrate\""), std::string::npos) << "the calibration was not recorded";
}

// The operation thread is held inside a framework status callback while a
// stop with a short deadline comes: the stop gives up (-1); released, the
// operation ends cancelled.
struct Gate;
Gate* g_gate = nullptr;
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, open = false;
    bio_dev* dev = nullptr;
    // Still installed when the test returned early: taken out before the
    // gate goes (the operation's thread has ended by then).
    ~Gate() {
        if (g_gate != this) return;
        dev->ops_status_changed_callback = nullptr;
        g_gate = nullptr;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

void holdOnWaiting(int, int type) {
    Gate* g = g_gate;
    if (!g || type != 2 || bio_get_notify_mid(g->dev) != 1032) return;
    std::unique_lock<std::mutex> lock(g->m);
    if (!g->armed) return;
    g->armed = false;
    g->holding = true;
    g->cv.notify_all();
    // Bounded: a test that failed before opening it must still end.
    if (!g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->open; }))
        ADD_FAILURE() << "the gate in the status callback was never opened";
}

TEST_F(OpsFlowTest, StopEndsARunningVerifyWithinItsDeadline) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    int rc = 0;
    testthread::TestThread op(
        "verify", [&] { rc = opsVerify(dev, kAction, kAlice, 0); }, [&] { ops_stop_by_user(dev, 5000); });
    // Not an ASSERT: the stop below is what the operation waits for.
    EXPECT_TRUE(eventually([&] { return module.finger.operation() == fpemu::FingerOp::Verifying; }));
    EXPECT_EQ(ops_stop_by_user(dev, 5000), 0);
    op.join();
    EXPECT_EQ(rc, -1);
    expectFinal(303, 303);
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
}

TEST_F(OpsFlowTest, StopGivesUpAtItsDeadlineAndTheOperationCancelsItself) {
    ASSERT_TRUE(enroll(kAlice, 0, "index", 21));
    Gate gate;
    gate.armed = true;
    gate.dev = dev;
    g_gate = &gate;
    dev->ops_status_changed_callback = holdOnWaiting;
    int rc = 0;
    testthread::TestThread op("verify", [&] { rc = opsVerify(dev, kAction, kAlice, 0); }, [&] {
        gate.release();
        ops_stop_by_user(dev, 5000);
    });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.holding; }))
            << "the verification never reported that it waits for a finger";
    }
    EXPECT_EQ(ops_stop_by_user(dev, 20), -1);
    gate.release();
    op.join();
    dev->ops_status_changed_callback = nullptr;
    g_gate = nullptr;
    EXPECT_EQ(rc, -1);
    expectFinal(303, 303);
}

// --- BIOS-finger mode

class BiosFlowTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        biosPath = dir + "/bios_info";
        std::vector<uint8_t> t(5152, 0);
        auto slot = [&](size_t i, const char* name, uint8_t id, uint8_t flags) {
            uint8_t* s = &t[32 + 512 * i];
            std::memcpy(s, name, std::strlen(name));
            s[233] = flags;
            s[236] = id;
        };
        slot(0, "root", 1, 0);
        slot(1, "alice", 3, 0);
        slot(2, "carol", 2, 0);
        std::ofstream(biosPath, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), 5152);
        bios_info_set_path(biosPath.c_str());
        bios_info_set_retry_pause_ms(0);
    }
    void TearDown() override {
        bios_info_set_path(nullptr);
        bios_info_set_retry_pause_ms(1000);
        OpsEnv::TearDown();
    }
    void configure(const std::string& fingers) {
        ConfigOptions o;
        o.biosFingers = fingers;
        writeConfig(o);
        ASSERT_EQ(open(), 0);
    }
    std::string biosPath;
};

TEST_F(BiosFlowTest, BiosUsersLogInWithTheirConfiguredFinger) {
    module.finger.storeTemplate(3, 31);
    module.finger.storeTemplate(2, 32);
    logins[6100] = "carol";
    configure("[{\"finger_id\": 3, \"user_type\": \"common\"}, {\"finger_id\": 258, \"user_type\": \"root\"}]");

    touch(31);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    expectFinal(300, 300);
    touch(32);  // template 2 belongs to nobody configured
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    expectFinal(301, 301);

    feature_info* list = ops_get_feature_list(dev, kAction, kAlice, 0, -1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"finger_5000_0"}));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->index, 0);
    bio_sto_free_feature_info_list(list);
    expectFinal(800, 800);

    touch(31);
    list = opsSearch(dev, kAction, kAlice, 0, -1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"finger_5000_0"}));
    bio_sto_free_feature_info_list(list);
    expectFinal(600, 600);

    // 258 would be BIOS id 2 (carol) by its low byte: refused, so carol has
    // no finger; Bob has no BIOS user at all.
    EXPECT_EQ(opsVerify(dev, kAction, 6100, 0), -1);
    expectFinal(302, 302);
    EXPECT_EQ(opsIdentify(dev, kAction, kBob, 0, -1), kBob);
    expectFinal(402, 402);

    // Enrolment and deletion are the firmware set-up's.
    EXPECT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("x")), -1);
    expectFinal(202, 202);
    EXPECT_EQ(ops_clean(dev, kAction, kAlice, 0, -1), -1);
    expectFinal(701, 701);
    EXPECT_EQ(slots(), (std::vector<uint16_t>{2, 3}));
}

TEST_F(BiosFlowTest, EmptyListStillRefusesEnrolment) {
    configure("[]");
    EXPECT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("x")), -1);
    expectFinal(202, 202);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    expectFinal(302, 302);
}

}  // namespace
}  // namespace opstest

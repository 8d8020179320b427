// The driver on a serial match-on-chip module: the module emulator answers on
// the master side of a pseudo-terminal, the serial transport's discovery looks
// at a temporary tty class directory that lists the slave, and the driver's
// configuration names that port in uart_paths. DeviceManager finds and
// connects the module by itself; then the user's road: calibration, enrolment
// into the lowest free id, list, verification, identification, deletion and
// stops from another thread. Also the duplicate check, data records of the
// identity-table module, a damaged end of an enrolment, and the firmware
// update's choice of port on serial lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceIo/SerialComm.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "firmware_configure.h"
#include "vxbio_ops.h"
#include "driver_device/DeviceFixture.h"
#include "driver_device/DrainingWorkerFlows.h"
#include "driver_entry/ConfigFixture.h"
#include "emulator/FpAnswerGate.h"
#include "emulator/FpProfiles.h"
#include "harness/PtyHarness.h"

namespace serialdrv {
namespace {

namespace fs = std::filesystem;
namespace R = COSRet;
using fpemu::TouchKind;

// A serial match-on-chip row of the registry, with the module family that
// answers for it.
struct Row {
    uint32_t cos;
    fpemu::ModuleFamily family;
    bool wakeUp;    // the binding puts FF FF before every frame
    bool threaded;  // a worker thread follows enrolment and verification
    const char* name;
};

const Row kRows[] = {
    {20, fpemu::ModuleFamily::SerialMoc, false, false, "SerialMoc"},
    {214, fpemu::ModuleFamily::SerialMoc, false, true, "SerialMocThreaded"},
    {216, fpemu::ModuleFamily::SerialMoc, true, true, "SerialMocThreadedWakeUp"},
    {211, fpemu::ModuleFamily::SerialMocData, false, true, "SerialMocDataThreaded"},
};

std::string rowName(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }

using devtest::EnrollLog;
using devtest::VerifyLog;
constexpr auto onEnroll = devtest::enrollCallback;
constexpr auto onVerify = devtest::verifyCallback;

std::vector<_COSAPI_FPRecord> indexRecords(std::initializer_list<size_t> ids) {
    std::vector<_COSAPI_FPRecord> v(ids.size());
    size_t i = 0;
    for (size_t id : ids) COSAPI_InitFPRecord_Index(&v[i++], id);
    return v;
}

// The probe seam: only the node the test declares fitted has a UART.
std::string& fittedNode() {
    static std::string node;
    return node;
}
std::vector<std::string>& probedNodes() {
    static std::vector<std::string> v;
    return v;
}
bool probe(const char* node) {
    probedNodes().emplace_back(node);
    return fittedNode() == node;
}

class SerialDriver : public vxbio_test::ConfigFileTest, public ::testing::WithParamInterface<Row> {
protected:
    SerialDriver() : module(GetParam().family), peer(module.emu), pty(&peer) {}

    void SetUp() override {
        vxbio_test::ConfigFileTest::SetUp();
        ASSERT_TRUE(pty.ok());
        module.emu.withState([](fpemu::ModuleState& s) {
            s.info.capacity = 20;
            s.info.firstIndex = 1;
            s.info.capturesPerEnroll = 5;
        });
        makeSysTree();
        rewriteConfig();
    }
    void TearDown() override {
        DeviceManager::getInstance()->disconnect();
        SerialComm_Internal_SetRoots(nullptr, nullptr);
        SerialComm_Internal_SetProbe(nullptr);
        fittedNode().clear();
        probedNodes().clear();
        vxbio_test::ConfigFileTest::TearDown();
    }

    // /sys/class/tty under the test's directory: the pseudo-terminal's slave
    // as a port of the 8250 driver (so the probe decides), a second 8250
    // port without a UART, a USB-serial adapter of another device (listed
    // first, as ports of drivers that need no probe are) and a virtual
    // console. The device nodes stay where the kernel made them (/dev/pts/).
    void makeSysTree() {
        const fs::path root = fs::path(m_dir) / "sys";
        const fs::path node = pty.path();
        const auto port = [&](const std::string& name, const char* driver) {
            fs::create_directories(root / "class/tty" / name);
            if (driver == nullptr) return;
            const fs::path device = root / "devices" / name;
            fs::create_directories(device);
            fs::create_symlink(root / "bus/drivers" / driver, device / "driver");
            fs::create_symlink(device, root / "class/tty" / name / "device");
        };
        port(node.filename().string(), "serial8250");
        port("ptmx-unfitted", "serial8250");
        port("ttyUSB0", "ftdi_sio");
        port("tty0", nullptr);
        ttyDir = (root / "class/tty").string() + "/";
        devDir = node.parent_path().string() + "/";
        SerialComm_Internal_SetRoots(ttyDir.c_str(), devDir.c_str());
        fittedNode() = pty.path();
        SerialComm_Internal_SetProbe(&probe);
    }

    // A UART configuration: a port that is not there, then the module's.
    vxbio_test::KeyValues config() const {
        auto kv = vxbio_test::with(vxbio_test::baseConfig(), "hw_type", R"("uart")");
        kv = vxbio_test::with(kv, "support_cos_types",
                              "[{\"cos_type\": " + std::to_string(GetParam().cos) +
                                  ", \"sn_binding\": 1, \"max_user_record_count\": 10,"
                                  " \"max_total_record_count\": 0, \"verify_before_enroll\": " +
                                  std::to_string(verifyBeforeEnroll) +
                                  ", \"record_is_vector\": " + std::to_string(recordIsVector) + "}]");
        kv = vxbio_test::with(kv, "support_pids", "[]");
        kv = vxbio_test::with(kv, "operation_logs", "[]");
        kv = vxbio_test::with(kv, "uart_baudrate", std::to_string(baud));
        return vxbio_test::with(kv, "uart_paths", "[\"" + devDir + "ttyS77\", \"" + pty.path() + "\"]");
    }

    // The held device (the manager's reference keeps it while it is held).
    FingerDevice* discovered() {
        DeviceRef d;
        unsigned char already = 7;
        EXPECT_EQ(DeviceManager::getInstance()->getDevice(&d, already), 0u);
        EXPECT_EQ(already, 0);
        return d.get();
    }

    std::vector<size_t> listIds(FingerDevice& d) { return devtest::moduleIds(d); }

    unsigned commandCount(uint8_t cmd) const {
        const auto c = module.emu.snapshot().counters.perCommand;
        const auto it = c.find(cmd);
        return it == c.end() ? 0 : it->second;
    }

    void rewriteConfig() {
        writeConfig(vxbio_test::render(config()));
        ConfigManager::getInstance()->resetForTesting();
    }

    // Every byte the host wrote so far has reached the module: for checks of
    // what it saw after a cancel written without waiting for its answer, and
    // that nothing was sent.
    bool drained() const { return pty.waitDrained(); }

    // The line settings the port has now.
    termios lineSettings() const {
        termios t{};
        const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(tcgetattr(fd, &t), 0);
            close(fd);
        }
        return t;
    }

    uint32_t baud = 115200;
    int verifyBeforeEnroll = 0;
    int recordIsVector = 0;
    fpemu::FamilyModule module;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer;
    ptyharness::PtyHarness pty;
    std::string ttyDir, devDir;
};

// Waits until `done` holds: it comes within moments, so the bound (30 s of
// the clock) only counts when it never does.
template <class Done>
bool waitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Waits (bounded) until the module runs the operation.
bool waitForOperation(const fpemu::FingerModel& f, fpemu::FingerOp op) {
    return waitUntil([&] { return f.operation() == op; });
}

// Discovery: the transport lists the fitted port, the driver picks it by its
// uart_paths entry and the configured COS type, and connects to the module.
TEST_P(SerialDriver, DiscoveryFindsTheModuleOnItsPort) {
    baud = 57600;
    rewriteConfig();
    FingerDevice* d = discovered();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getElement().type, GetParam().cos);
    EXPECT_EQ(std::string(d->getElement().name), pty.path());
    std::vector<std::string> probed = probedNodes();
    std::sort(probed.begin(), probed.end());
    std::vector<std::string> ports{devDir + "ptmx-unfitted", pty.path()};
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(probed, ports) << "both 8250 ports are probed";
    // The line runs at the configured rate, 8 data bits, no parity.
    const termios line = lineSettings();
    EXPECT_EQ(cfgetospeed(&line), speed_t{B57600});
    EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(line.c_cflag & PARENB, 0u);
    EXPECT_EQ(d->getDevInfo()->ulMaxRecordCount, 20u);
    EXPECT_EQ(d->getDevInfo()->ulEnrollCaptureCount, 5u);

    // A second open finds the held connection alive.
    DeviceRef again;
    unsigned char already = 0;
    ASSERT_EQ(DeviceManager::getInstance()->getDevice(&again, already), 0u);
    EXPECT_EQ(again.get(), d);
    EXPECT_EQ(already, 1);

    const fpemu::ModuleState st = module.emu.snapshot();
    EXPECT_EQ(st.counters.badFrames, 0u);
    if (GetParam().wakeUp)
        EXPECT_EQ(st.counters.wakeUpPrefixes, st.counters.framesReceived);
    else
        EXPECT_EQ(st.counters.wakeUpPrefixes, 0u);
}

// No configured port is on the machine: nothing is found, nothing opened.
TEST_P(SerialDriver, NoConfiguredPortFindsNothing) {
    auto kv = vxbio_test::with(config(), "uart_paths", "[\"" + devDir + "ttyS77\"]");
    writeConfig(vxbio_test::render(kv));
    ConfigManager::getInstance()->resetForTesting();
    std::vector<_COSAPI_ENUM_ELEMENT> elements(8);
    size_t n = elements.size();
    EXPECT_EQ(FingerDevice::enumDevice(elements.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(drained());
    EXPECT_EQ(module.emu.snapshot().counters.framesReceived, 0u);
}

TEST_P(SerialDriver, TheUsersRoad) {
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;

    // Calibration as the driver's open does it.
    const unsigned calibrationsBefore = module.finger.calibrations();
    EXPECT_EQ(d.calibrate(), 0u);
    EXPECT_EQ(module.finger.calibrations(), calibrationsBefore + 1);

    // Enrolment into the lowest free id, with progress.
    module.finger.storeTemplate(1, 50);
    module.finger.storeTemplate(2, 51);
    module.finger.storeTemplate(4, 52);
    module.finger.queueGoodTouches(5, 7);
    EnrollLog enrolled;
    ASSERT_EQ(devtest::enroll(d, onEnroll, &enrolled), 0u);
    const auto calls = enrolled.snapshot();
    std::vector<std::pair<int, size_t>> got;
    for (const auto& c : calls) got.emplace_back(c.code, c.progress);
    // Five captures (threshold at or above the count): touch j of 5 reports
    // (j + 1) / 6 of the way, the end 100.
    const int good = static_cast<int>(R::DEV_FP_GOOD_FINGER);
    const std::vector<std::pair<int, size_t>> want = {
        {static_cast<int>(R::DEV_WAITING), 0}, {good, 33}, {good, 50}, {good, 66}, {good, 83}, {good, 100}, {0, 100}};
    if (!GetParam().threaded) {
        EXPECT_EQ(got, want);
    } else {
        // A worker follows the module; states it stores between two of the
        // driver's polls replace each other, so touches that come faster
        // than the driver polls (the emulated finger touches at once) may
        // reach it as one, or not at all before the end. What it reports is
        // still a part of the sequence, in order, with the same start and end.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front(), want.front());
        EXPECT_EQ(got.back(), want.back());
        size_t at = 1;
        for (size_t i = 1; i + 1 < got.size(); ++i) {
            while (at + 1 < want.size() && want[at] != got[i]) ++at;
            EXPECT_LT(at + 1, want.size()) << "report " << i << " is not in the sequence, or out of order";
            ++at;
        }
    }
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls.back().hasRecord);
    EXPECT_EQ(calls.back().index, 3u);
    EXPECT_EQ(module.finger.fingerAt(3), std::optional<uint32_t>(7));

    // The list.
    EXPECT_EQ(listIds(d), (std::vector<size_t>{1, 2, 3, 4}));

    // Verification of one record: the right finger, then another.
    auto one = indexRecords({3});
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog right;
    EXPECT_EQ(devtest::verify(d, one.data(), one.size(), 3, onVerify, &right), 0u);
    ASSERT_FALSE(right.snapshot().empty());
    EXPECT_EQ(right.snapshot().back().code, 0);
    EXPECT_EQ(right.snapshot().back().firstIndex, 3u);

    module.finger.queueTouches({{TouchKind::Good, 51}, {TouchKind::Lift, 51}});
    VerifyLog wrong;
    EXPECT_EQ(devtest::verify(d, one.data(), one.size(), 3, onVerify, &wrong), uint32_t{R::DEV_FP_COMMON_ERROR});
    ASSERT_FALSE(wrong.snapshot().empty());
    EXPECT_EQ(wrong.snapshot().back().code, static_cast<int>(R::DEV_FP_COMMON_ERROR));
    EXPECT_EQ(wrong.snapshot().back().count, 0u);

    // Identification among every record.
    auto all = indexRecords({1, 2, 3, 4});
    module.finger.queueTouches({{TouchKind::Good, 51}, {TouchKind::Lift, 51}});
    VerifyLog who;
    EXPECT_EQ(devtest::verify(d, all.data(), all.size(), 3, onVerify, &who), 0u);
    ASSERT_FALSE(who.snapshot().empty());
    EXPECT_EQ(who.snapshot().back().count, 1u);
    EXPECT_EQ(who.snapshot().back().firstIndex, 2u);

    module.finger.queueTouches({{TouchKind::Good, 99}, {TouchKind::Lift, 99}});
    VerifyLog nobody;
    EXPECT_EQ(devtest::verify(d, all.data(), all.size(), 3, onVerify, &nobody), uint32_t{R::DEV_FP_COMMON_ERROR});

    // Deletion.
    auto gone = indexRecords({3});
    EXPECT_EQ(d.deleteFPList(gone.data(), gone.size()), 0u);
    EXPECT_EQ(module.finger.fingerAt(3), std::nullopt);
    EXPECT_EQ(listIds(d), (std::vector<size_t>{1, 2, 4}));

    // The freed id is the next enrolment's.
    module.finger.queueGoodTouches(5, 8);
    EnrollLog next;
    ASSERT_EQ(devtest::enroll(d, onEnroll, &next), 0u);
    EXPECT_EQ(next.snapshot().back().index, 3u);
    EXPECT_EQ(module.finger.fingerAt(3), std::optional<uint32_t>(8));

    EXPECT_EQ(module.emu.snapshot().counters.badFrames, 0u);
}

// The duplicate check before an enrolment: an enrolled finger is refused and
// nothing is stored; another finger's first touch starts its enrolment.
TEST_P(SerialDriver, DuplicateCheckOnTheLine) {
    verifyBeforeEnroll = 1;
    rewriteConfig();
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;
    module.finger.storeTemplate(2, 7);
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    EnrollLog refused;
    EXPECT_EQ(devtest::enroll(d, onEnroll, &refused), uint32_t{R::FILE_EXISTS});
    ASSERT_FALSE(refused.snapshot().empty());
    EXPECT_EQ(refused.snapshot().back().code, static_cast<int>(R::FILE_EXISTS));
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{2}));
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 0u);

    module.finger.queueTouches({{TouchKind::Good, 8}, {TouchKind::Lift, 8}});
    module.finger.queueGoodTouches(5, 8);
    EnrollLog accepted;
    ASSERT_EQ(devtest::enroll(d, onEnroll, &accepted), 0u);
    ASSERT_TRUE(accepted.snapshot().back().hasRecord);
    EXPECT_EQ(accepted.snapshot().back().index, 1u);
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(8));
    EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle);
}

// Cases that need one row only: the polled one.
class SerialPolledRow : public SerialDriver {};

// The answers that report the finished enrolment arrive damaged on the line:
// the module's list shows the template, so the enrolment is reported as
// done with its record. (On the polled row the last touch is seen before the
// end, so the damage can be switched on from the callback; a worker may fold
// the last touch into the end.)
TEST_P(SerialPolledRow, DamagedEnrolmentEndIsCheckedAgainstTheModulesList) {
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;
    module.finger.queueGoodTouches(5, 7);
    devtest::DamagedEnrollEnd ctx;
    ctx.emu = &module.emu;
    ASSERT_EQ(devtest::enroll(d, devtest::DamagedEnrollEnd::callback, &ctx), 0u);
    ASSERT_TRUE(ctx.log.snapshot().back().hasRecord);
    EXPECT_EQ(ctx.log.snapshot().back().index, 1u);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(7));
    // The line is in step for the next command.
    module.emu.withState([](fpemu::ModuleState& s) { s.faults = fpemu::FaultSwitches{}; });
    EXPECT_EQ(listIds(d), (std::vector<size_t>{1}));
}

// The framework's discovery names the module's port in the host record (the
// first configured path is not there), and the open's calibration runs once
// per module: the second open finds it in the operation log.
TEST_P(SerialPolledRow, FrameworkDiscoveryNamesThePortAndCalibratesOnce) {
    bio_dev* record = static_cast<bio_dev*>(std::calloc(1, sizeof(bio_dev)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ops_discover(record), 1);
    EXPECT_EQ(std::string(record->serial_info.path), pty.path());
    std::free(record);

    FingerDevice* d = discovered();
    ASSERT_NE(d, nullptr);
    const unsigned before = module.finger.calibrations();
    EXPECT_EQ(VXBio_Util_SmartCalibrate(d), 0u);
    EXPECT_EQ(VXBio_Util_SmartCalibrate(d), 0u);
    EXPECT_EQ(module.finger.calibrations(), before + 1);
    DevConfigAll* cfg = nullptr;
    ASSERT_EQ(load(&cfg), 0u);
    ASSERT_EQ(cfg->getOpLogCount(), 1u);
    EXPECT_EQ(cfg->getOpLog(0)->getOperation(), "calibrate");
}

// A stop from another thread while the enrolment waits for a touch: the
// module is cancelled, nothing is stored, and the line is in step for the
// next enrolment.
TEST_P(SerialDriver, StopFromAnotherThreadDuringEnrolment) {
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;
    EnrollLog log;
    auto done = std::async(std::launch::async, [&] { return devtest::enroll(d, onEnroll, &log); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Enrolling));
    const unsigned cancelsBefore = module.finger.cancels();
    EXPECT_EQ(d.stopEnroll(5000), 0u);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    ASSERT_FALSE(log.snapshot().empty());
    EXPECT_EQ(log.snapshot().back().code, static_cast<int>(R::DEV_OP_CANCEL));
    // A threaded class writes the cancel without waiting for its answer
    // when no worker reads (the next exchange drains it): the module takes
    // it when its end of the line gets to it.
    ASSERT_TRUE(drained());
    EXPECT_GT(module.finger.cancels(), cancelsBefore);
    EXPECT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Idle));
    EXPECT_TRUE(module.finger.enrolledSlots().empty());
    EXPECT_FALSE(d.m_captureStarted.load());

    module.finger.queueGoodTouches(5, 7);
    EnrollLog next;
    ASSERT_EQ(devtest::enroll(d, onEnroll, &next), 0u);
    EXPECT_EQ(next.snapshot().back().index, 1u);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(7));
}


// The threaded rows (a worker follows the operation).
class SerialThreadedRow : public SerialDriver {};

// A stop while the module has gone silent after the start (it answers
// neither the worker's state poll nor the cancel): the cancel reaches the
// module at once and the stop returns well within the framework's 5 s; the
// enrolment ends as cancelled. A new enrolment while the cancelled worker
// still waits for its answers is refused as busy with nothing written; once
// the module answers again the next enrolment gets its own answers.
TEST_P(SerialThreadedRow, AStopWithTheModuleSilentReturnsInTime) {
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;
    fpemu::FingerModel& finger = module.finger;
    fpemu::AnswerGate state(module.emu, fpemu::kCmdState,
                            [&finger](fpemu::ModuleState& s, const fpemu::Request& r) { return finger.onState(s, r); });
    fpemu::AnswerGate cancel(module.emu, fpemu::kCmdCancel,
                             [&finger](fpemu::ModuleState& s, const fpemu::Request& r) { return finger.onCancel(s, r); });
    // The module's own handlers are back before the gates go.
    struct Restore {
        fpemu::FpModuleEmulator& emu;
        fpemu::FingerModel& finger;
        ~Restore() {
            fpemu::FingerModel& f = finger;
            emu.setCommand(fpemu::kCmdState,
                           [&f](fpemu::ModuleState& s, const fpemu::Request& r) { return f.onState(s, r); });
            emu.setCommand(fpemu::kCmdCancel,
                           [&f](fpemu::ModuleState& s, const fpemu::Request& r) { return f.onCancel(s, r); });
        }
    } restore{module.emu, finger};
    const auto answerAgain = [&] {
        state.hold(false);
        cancel.hold(false);
        while (state.release()) {
        }
        while (cancel.release()) {
        }
    };
    struct AnswerAtEnd {
        std::function<void()> f;
        ~AnswerAtEnd() { f(); }
    } atEnd{answerAgain};

    state.hold(true);
    EnrollLog log;
    auto done = std::async(std::launch::async, [&] { return devtest::enroll(d, onEnroll, &log); });
    ASSERT_TRUE(state.waitHeld(1)) << "the worker never asked for the module's state";
    cancel.hold(true);
    const auto t0 = std::chrono::steady_clock::now();
    std::future<uint32_t> stop = std::async(std::launch::async, [&] { return d.stopEnroll(5000); });
    EXPECT_TRUE(cancel.waitSeen(1, std::chrono::milliseconds(1000)))
        << "the cancel did not reach the module within 1 s of the stop: it waited for the worker's read";
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const uint32_t stopped = stop.get();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("[ measured ] %s: stop with the module silent took %lld ms\n", GetParam().name,
                static_cast<long long>(took.count()));
    EXPECT_EQ(stopped, 0u) << "the stop ran out of its 5 s: the operation waited for the cancelled worker";
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});

    // The worker still waits for its answers: the next enrolment is refused.
    ASSERT_TRUE(drained());
    const size_t before = module.emu.snapshot().history.size();
    EnrollLog busy;
    auto refused = std::async(std::launch::async, [&] { return devtest::enroll(d, onEnroll, &busy); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the enrolment after the stop waited for the cancelled worker";
    EXPECT_EQ(refused.get(), uint32_t{R::DEV_BUSY});
    ASSERT_FALSE(busy.snapshot().empty());
    EXPECT_EQ(busy.snapshot().back().code, static_cast<int>(R::DEV_BUSY));
    ASSERT_TRUE(drained());
    EXPECT_EQ(module.emu.snapshot().history.size(), before) << "a refused enrolment wrote to the module";

    // The module answers again: the worker takes what it is owed, and the
    // next enrolment gets its own answers.
    answerAgain();
    finger.queueGoodTouches(5, 7);
    uint32_t rc = R::DEV_BUSY;
    EnrollLog next;
    for (int i = 0; i < 20 && rc == R::DEV_BUSY; ++i) rc = devtest::enroll(d, onEnroll, &next);
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(finger.fingerAt(1).has_value());
    EXPECT_EQ(finger.fingerAt(1), std::optional<uint32_t>(7));
}

// The stopped enrolment's worker still waits for the answers the silent
// module owes it (three waits of 5 s on the line): an open answers busy
// within its bound without writing to the line, and the exit clean-up
// returns within its own (DrainingWorkerFlows.h).
TEST_P(SerialThreadedRow, AnOpenWhileTheCancelledWorkerWaitsIsBusyInTime) {
    drainflows::ModuleRig rig{module.emu, module.finger, [this] { return drained(); }, GetParam().name};
    drainflows::anOpenWhileTheCancelledWorkerWaitsIsBusyInTime(rig);
}

TEST_P(SerialThreadedRow, ExitCleanUpWhileTheCancelledWorkerWaitsReturnsInTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    drainflows::ModuleRig rig{module.emu, module.finger, [this] { return drained(); }, GetParam().name};
    EXPECT_EXIT(drainflows::exitCleanUpWhileTheCancelledWorkerWaits(rig), ::testing::ExitedWithCode(0),
                "clean-up verdict 0");
}

TEST_P(SerialThreadedRow, ExitCleanUpAfterAStopLeavesTheCancelledWorkerToTheCloser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    drainflows::ModuleRig rig{module.emu, module.finger, [this] { return drained(); }, GetParam().name};
    EXPECT_EXIT(drainflows::exitCleanUpAfterAStopLeavesTheCancelledWorkerToTheCloser(rig), ::testing::ExitedWithCode(0),
                "clean-up verdict 0");
}

// The same stop while a verification waits for a touch: it ends as
// cancelled, and the next verification matches.
TEST_P(SerialDriver, StopFromAnotherThreadDuringVerification) {
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;
    module.finger.storeTemplate(3, 7);
    auto one = indexRecords({3});
    VerifyLog log;
    auto done = std::async(std::launch::async, [&] { return devtest::verify(d, one.data(), one.size(), 3, onVerify, &log); });
    ASSERT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Verifying));
    EXPECT_EQ(d.stopVerify(5000), 0u);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), uint32_t{R::DEV_OP_CANCEL});
    ASSERT_FALSE(log.snapshot().empty());
    EXPECT_EQ(log.snapshot().back().code, static_cast<int>(R::DEV_OP_CANCEL));
    // The cancel may still be on its way (see the enrolment's stop above).
    ASSERT_TRUE(drained());
    EXPECT_TRUE(waitForOperation(module.finger, fpemu::FingerOp::Idle));
    EXPECT_FALSE(d.m_captureStarted.load());

    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog again;
    EXPECT_EQ(devtest::verify(d, one.data(), one.size(), 3, onVerify, &again), 0u);
    ASSERT_FALSE(again.snapshot().empty());
    EXPECT_EQ(again.snapshot().back().firstIndex, 3u);
}

// --- firmware update on the serial line
//
// Every serial port enumerates under every serial COS type, so the type of
// an element says nothing about what is on that line. The update's loader,
// and the module after the update, are the module's own port: another port
// (here a USB-serial adapter of another device, enumerated first) is never
// connected, let alone written to.

struct FlashRecord {
    std::vector<std::pair<uint32_t, std::string>> connects;  // type, path
    std::vector<std::string> written;                         // the path each image went to
    bool inLoader = false;
    int open = 0;
    std::string modulePath;
    const char* version = "V3.0.68_07|";  // what the module reports
};
FlashRecord* g_flash = nullptr;
int g_flashHandle;

uint32_t flashConnect(const _COSAPI_ENUM_ELEMENT* e, _cosDeviceContext*, _COSAPIContext** out) {
    g_flash->connects.emplace_back(e->type, e->name);
    // Only the module's port answers: in application mode under its own
    // type, in its loader under the loader's.
    if (g_flash->modulePath != e->name) return R::CONNECT_FAIL;
    const bool loaderType = e->type == 32;
    if (g_flash->inLoader != loaderType) return g_flash->inLoader ? uint32_t{R::DEV_STATE_INVALID} : uint32_t{R::CONNECT_FAIL};
    *out = reinterpret_cast<_COSAPIContext*>(&g_flashHandle);
    ++g_flash->open;
    return 0;
}
uint32_t flashDisconnect(_COSAPIContext*, _cosDeviceContext*) {
    --g_flash->open;
    return 0;
}
uint32_t flashInfo(_COSAPIContext*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo* info) {
    std::memset(info, 0, sizeof(*info));
    std::snprintf(info->szFirmwareVersion, sizeof(info->szFirmwareVersion), "%s", g_flash->version);
    return 0;
}
uint32_t flashToLoader(_COSAPIContext*, _cosDeviceContext*, size_t, size_t) {
    g_flash->inLoader = true;
    return 0;
}
uint32_t flashUpdate(_COSAPIContext*, _cosDeviceContext*, const uint8_t*, size_t, ProgressCallback, void*) {
    g_flash->written.push_back(g_flash->connects.empty() ? std::string() : g_flash->connects.back().second);
    g_flash->inLoader = false;
    return 0;
}
uint32_t flashClear(_COSAPIContext*, _cosDeviceContext*) { return R::NOT_SUPPORTED; }
uint32_t flashDownload(_COSAPIContext*, _cosDeviceContext*, const uint8_t*, size_t, ProgressCallback, void*) {
    return R::NOT_SUPPORTED;
}
void noSleep(unsigned) {}

class SerialFirmware : public SerialDriver {
protected:
    void SetUp() override {
        SerialDriver::SetUp();
        flash.modulePath = pty.path();
        g_flash = &flash;
        // The transport's own enumeration of the test's tty tree; the rest
        // of the device library scripted.
        static const vxbio_firmware_ops ops = {
            vxbio_firmware_default_ops().enumDevice, flashConnect, flashDisconnect, flashInfo, flashToLoader,
            flashToLoader, flashUpdate, flashClear, flashDownload, noSleep};
        vxbio_firmware_set_ops_for_testing(&ops);
        auto kv = vxbio_test::with(config(), "support_cos_types",
                                   "[{\"cos_type\": " + std::to_string(GetParam().cos) +
                                       ", \"sn_binding\": 1, \"max_user_record_count\": 10,"
                                       " \"max_total_record_count\": 0, \"update_firmware_valid\": 1,"
                                       " \"loader_cos_types\": [32], \"update_fw_name\": \"krv_3069\"}]");
        writeConfig(vxbio_test::render(kv));
        ConfigManager::getInstance()->resetForTesting();
        element.type = GetParam().cos;
        std::snprintf(element.name, sizeof element.name, "%s", pty.path().c_str());
        ASSERT_EQ(FingerDevice::getDeviceContext(&context), 0u);
    }
    void TearDown() override {
        vxbio_firmware_set_ops_for_testing(nullptr);
        g_flash = nullptr;
        EXPECT_EQ(flash.open, 0) << "every connection is closed";
        for (const auto& c : flash.connects) EXPECT_EQ(c.second, pty.path()) << "connect as COS type " << c.first;
        SerialDriver::TearDown();
    }
    uint32_t update() { return FingerDevice::try_update_firmware(element, context); }

    FlashRecord flash;
    _COSAPI_ENUM_ELEMENT element{};
    _cosDeviceContext context{};
};

TEST_P(SerialFirmware, TheLoaderAndTheUpdatedModuleAreOnTheModulesPort) {
    // First pass: the module is sent to its loader.
    EXPECT_EQ(update(), uint32_t{R::FILE_NOT_FOUND});
    EXPECT_TRUE(flash.inLoader);
    // Second pass: the loader on the same line takes the image, and the
    // module is found there again.
    EXPECT_EQ(update(), 0u);
    EXPECT_EQ(flash.written, std::vector<std::string>{pty.path()});
    EXPECT_EQ(std::string(element.name), pty.path());
    EXPECT_EQ(element.type, GetParam().cos);
}

// Discovery while the device is held (an operation may be running on its
// line) opens no second connection to the port for the firmware check: on a
// serial line both would read the module's answers. The held device's own
// connect ran the check.
TEST_P(SerialFirmware, DiscoveryOpensNoSecondConnectionWhileTheDeviceIsHeld) {
    flash.version = "V3.0.69_01|";  // the configured image: the connect leaves it
    ASSERT_NE(discovered(), nullptr);
    ASSERT_FALSE(flash.connects.empty()) << "the connect checked the firmware";
    flash.version = "V3.0.68_07|";  // now due for an update
    const size_t connects = flash.connects.size();
    bio_dev* record = static_cast<bio_dev*>(std::calloc(1, sizeof(bio_dev)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ops_discover(record), 1);
    std::free(record);
    EXPECT_EQ(flash.connects.size(), connects);
    EXPECT_TRUE(flash.written.empty());

    // Let go of, the device's port gets the check again.
    DeviceManager::getInstance()->disconnect();
    record = static_cast<bio_dev*>(std::calloc(1, sizeof(bio_dev)));
    ASSERT_NE(record, nullptr);
    ops_discover(record);
    std::free(record);
    EXPECT_GT(flash.connects.size(), connects);
}

// A module whose loader is not on its line (another device's port lists the
// loader's type too) is not updated through another port.
TEST_P(SerialFirmware, NoLoaderOnTheModulesPortWritesNothing) {
    EXPECT_EQ(update(), uint32_t{R::FILE_NOT_FOUND});
    // The module's port leaves the tty tree (its adapter was unplugged).
    fs::remove_all(fs::path(ttyDir) / fs::path(pty.path()).filename());
    EXPECT_EQ(update(), uint32_t{R::ENUM_FAIL});
    EXPECT_TRUE(flash.written.empty());
}

// --- data records (a module with an identity table, record_is_vector set)
//
// A record names its slot and the identity the slot got at its enrolment:
// after the finger was deleted and another enrolled into the same slot, the
// old record lets nobody in.

using RecordBytes = std::vector<uint8_t>;
struct DataLog {
    std::mutex m;
    std::vector<RecordBytes> stored;
};
int keepData(int code, size_t, const _COSAPI_FPRecord* rec, void* arg) {
    auto* log = static_cast<DataLog*>(arg);
    if (code == 0 && rec != nullptr && rec->kind == COSAPI_FPDATA_DATA && rec->value.data != nullptr) {
        std::lock_guard<std::mutex> lk(log->m);
        log->stored.emplace_back(rec->value.data, rec->value.data + rec->len);
    }
    return 0;
}
_COSAPI_FPRecord dataRecord(RecordBytes& bytes) {
    _COSAPI_FPRecord r{};
    r.kind = COSAPI_FPDATA_DATA;
    r.value.data = bytes.data();
    r.len = bytes.size();
    return r;
}

class SerialDataRecords : public SerialDriver {};

TEST_P(SerialDataRecords, AnOldRecordOfAReusedSlotLetsNobodyIn) {
    recordIsVector = 1;
    rewriteConfig();
    FingerDevice* dp = discovered();
    ASSERT_NE(dp, nullptr);
    FingerDevice& d = *dp;

    module.finger.queueGoodTouches(5, 7);
    DataLog first;
    ASSERT_EQ(devtest::enroll(d, keepData, &first), 0u);
    ASSERT_EQ(first.stored.size(), 1u);
    RecordBytes old = first.stored[0];
    ASSERT_GE(old.size(), 3u);
    EXPECT_EQ(old[0], 0);
    EXPECT_EQ(old[1], 1);  // slot 1, most significant byte first

    _COSAPI_FPRecord* list = nullptr;
    size_t n = 0;
    ASSERT_EQ(d.getFPList(&list, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(RecordBytes(list[0].value.data, list[0].value.data + list[0].len), old);
    FingerDevice::freeFPList(list, n);

    _COSAPI_FPRecord oldRec = dataRecord(old);
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog right;
    EXPECT_EQ(devtest::verify(d, &oldRec, 1, 3, onVerify, &right), 0u);

    EXPECT_EQ(d.deleteFPList(&oldRec, 1), 0u);
    EXPECT_TRUE(module.finger.enrolledSlots().empty());

    module.finger.queueGoodTouches(5, 9);
    DataLog second;
    ASSERT_EQ(devtest::enroll(d, keepData, &second), 0u);
    ASSERT_EQ(second.stored.size(), 1u);
    RecordBytes fresh = second.stored[0];
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{1}));
    EXPECT_NE(fresh, old);

    module.finger.queueTouches({{TouchKind::Good, 9}, {TouchKind::Lift, 9}});
    VerifyLog stale;
    EXPECT_EQ(devtest::verify(d, &oldRec, 1, 3, onVerify, &stale), uint32_t{R::DEV_FP_COMMON_ERROR});
    ASSERT_FALSE(stale.snapshot().empty());
    EXPECT_EQ(stale.snapshot().back().code, static_cast<int>(R::DEV_FP_COMMON_ERROR));
    EXPECT_EQ(stale.snapshot().back().finalStatus, 1u);
    EXPECT_EQ(stale.snapshot().back().count, 0u);
    EXPECT_FALSE(d.m_captureStarted.load());

    _COSAPI_FPRecord freshRec = dataRecord(fresh);
    module.finger.queueTouches({{TouchKind::Good, 9}, {TouchKind::Lift, 9}});
    VerifyLog current;
    EXPECT_EQ(devtest::verify(d, &freshRec, 1, 3, onVerify, &current), 0u);
}

INSTANTIATE_TEST_SUITE_P(Polled, SerialPolledRow, ::testing::Values(kRows[0]), rowName);
INSTANTIATE_TEST_SUITE_P(Data, SerialDataRecords, ::testing::Values(kRows[3]), rowName);

INSTANTIATE_TEST_SUITE_P(Threaded, SerialFirmware, ::testing::Values(kRows[1]), rowName);

INSTANTIATE_TEST_SUITE_P(Rows, SerialDriver, ::testing::ValuesIn(kRows), rowName);
INSTANTIATE_TEST_SUITE_P(Threaded, SerialThreadedRow, ::testing::Values(kRows[1], kRows[2], kRows[3]), rowName);

}  // namespace
}  // namespace serialdrv

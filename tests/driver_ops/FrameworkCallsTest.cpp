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
#include <fstream>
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
#include "COSAPIInternal.h"
#include "COSFactory.h"
#include "ConfigManager.h"
#include "FPAPI.h"
#include "OpsTestEnv.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpSilentModule.h"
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
// Every answer of the module to a start or a restart.

enum class Op { Enroll, Verify, Identify, Search };

const char* opName(Op op) {
    switch (op) {
    case Op::Enroll: return "bio_ops_enroll";
    case Op::Verify: return "bio_ops_verify";
    case Op::Identify: return "bio_ops_identify";
    case Op::Search: return "bio_ops_search";
    }
    return "?";
}

// Which start command of the operation the module answers with the byte
// under test, and what the module holds and sees meanwhile.
struct StartCase {
    const char* name;
    Op op;
    bool enrolCommand;  // the enrolment's start (else a verification's)
    unsigned call;      // which call of that command in the operation (1: the first)
    bool duplicateCheck;
    bool fingerEnrolled;  // slot 1 holds finger 91, which Alice's feature names
    std::vector<fpemu::Touch> touches;
};

std::vector<fpemu::Touch> goods(unsigned n, uint32_t finger, std::vector<fpemu::Touch> before = {}) {
    for (unsigned i = 0; i < n; ++i) {
        before.push_back({TouchKind::Good, finger});
        before.push_back({TouchKind::Lift, finger});
    }
    return before;
}

const fpemu::Touch kBadImage{TouchKind::BadImage, kNewFinger};

// Enough good touches of the new finger for the duplicate check's touch and
// a whole enrolment after it.
const std::vector<fpemu::Touch> kEnrolTouches = goods(kCaptures + 1, kNewFinger);

const StartCase kStartCases[] = {
    {"enrolment's start", Op::Enroll, true, 1, false, true, kEnrolTouches},
    {"duplicate check's enrolment start (no finger yet)", Op::Enroll, true, 1, true, false, kEnrolTouches},
    {"enrolment's start after the duplicate check's enrolment", Op::Enroll, true, 2, true, false, kEnrolTouches},
    {"duplicate check's verification start", Op::Enroll, false, 1, true, true, kEnrolTouches},
    {"duplicate check's verification restart", Op::Enroll, false, 2, true, true,
     goods(kCaptures + 1, kNewFinger, {kBadImage})},
    {"verification's start", Op::Verify, false, 1, false, true, goods(1, kNewFinger)},
    {"verification's restart", Op::Verify, false, 2, false, true, goods(1, kNewFinger, {kBadImage})},
    {"identification's start", Op::Identify, false, 1, false, true, goods(1, kNewFinger)},
    {"identification's restart", Op::Identify, false, 2, false, true, goods(1, kNewFinger, {kBadImage})},
    {"search's start", Op::Search, false, 1, false, true, goods(1, kNewFinger)},
    {"search's restart", Op::Search, false, 2, false, true, goods(1, kNewFinger, {kBadImage})},
};

// The module answers the n-th call of a start command (the enrolment's, or
// either of the verification's) with the status byte under test; it has run
// the command all the same, as a module that answers oddly may have.
struct StartAnswer {
    std::mutex mutex;
    bool enrolCommand = true;
    unsigned callsLeft = 0;  // 0: not armed
    uint8_t status = 0;

    void arm(bool enrol, unsigned call, uint8_t byte) {
        std::lock_guard<std::mutex> lock(mutex);
        enrolCommand = enrol;
        callsLeft = call;
        status = byte;
    }
    unsigned left() {
        std::lock_guard<std::mutex> lock(mutex);
        return callsLeft;
    }
    void install(fpemu::FingerModule& module) {
        const fpemu::CommandTable table = fpemu::fingerCommandTable(module.finger);
        for (uint8_t cmd : {fpemu::kCmdEnroll, fpemu::kCmdVerify, fpemu::kCmdIdentify}) {
            const fpemu::CommandHandler served = table.at(cmd);
            const bool enrol = cmd == fpemu::kCmdEnroll;
            module.emu.setCommand(cmd, [this, served, enrol](fpemu::ModuleState& s, const fpemu::Request& r) {
                fpemu::Reply reply = served(s, r);
                std::lock_guard<std::mutex> lock(mutex);
                if (callsLeft > 0 && enrolCommand == enrol && --callsLeft == 0) reply.status = status;
                return reply;
            });
        }
    }
};

class StartAnswerTest : public FrameworkCallsTest {
protected:
    void SetUp() override {
        FrameworkCallsTest::SetUp();
        if (HasFatalFailure()) return;
        answer.install(module);
    }

    // The module and the database as the case wants them, with the device
    // connected under the case's configuration.
    void prepare(const StartCase& c) {
        if (configuredCheck != c.duplicateCheck) {
            ConfigOptions o;
            o.sync = 0;  // nothing reconciled behind the case's back
            o.verifyBeforeEnroll = c.duplicateCheck;
            writeConfig(o);
            closeDevice();  // the next open connects under the new configuration
            configuredCheck = c.duplicateCheck;
        }
        module.finger.clearTouches();
        module.emu.withState([this](fpemu::ModuleState& s) { module.finger.onDeleteAll(s, fpemu::Request{}); });
        wipeDatabase();
        if (c.fingerEnrolled) {
            module.finger.storeTemplate(1, kEnrolled);
            putFeature(kAlice, 0, "enrolled", {indexSample(1)});
        }
        for (const fpemu::Touch& t : c.touches) module.finger.queueTouch(t);
    }

    // Runs the case's framework call; what the framework reads after it.
    struct Outcome {
        int rc = 0;
        bool listed = false;  // search: a feature list came back
        int status, result;
    };
    Outcome run(const StartCase& c) {
        Outcome out;
        const auto stop = frameworkStop(dev);
        switch (c.op) {
        case Op::Enroll:
            out.rc = opbound::bounded(opName(c.op), stop,
                                      [&] { return bio_ops_enroll(dev, kAlice, 1, const_cast<char*>("new")); });
            break;
        case Op::Verify:
            out.rc = opbound::bounded(opName(c.op), stop, [&] { return bio_ops_verify(dev, kAlice, 0); });
            break;
        case Op::Identify:
            out.rc = opbound::bounded(opName(c.op), stop, [&] { return bio_ops_identify(dev, kAlice, 0, -1); });
            break;
        case Op::Search: {
            feature_info* list =
                opbound::bounded(opName(c.op), stop, [&] { return bio_ops_search(dev, kAlice, 0, -1); });
            out.listed = list != nullptr;
            out.rc = out.listed ? 0 : -1;
            if (list != nullptr) bio_sto_free_feature_info_list(list);
            break;
        }
        }
        out.status = status();
        out.result = result();
        return out;
    }

    StartAnswer answer;
    std::optional<bool> configuredCheck;  // the duplicate check of the configuration written
};

// The module's status bytes, one of each meaning (the others of a meaning
// are read alike), and two the module does not define.
const uint8_t kStatusBytes[] = {
    0x00,  // accepted
    0xE0,  // waiting for a finger
    0xE1,  // done: stored, or a match
    0xE2,  // no match, or a request refused
    0xE3,  // cancelled
    0xE4,  // good touch
    0xE5,  // redundant touch
    0xE6,  // bad image
    0xE7,  // no finger
    0xE8,  // partial finger
    0xE9,  // storage error
    0xEA,  // timed out
    0xEB,  // lift the finger
    0xEC,  // several fingers
    0xFA,  // state invalid
    0xFC,  // unknown command
    0xFF,  // busy
    0x01, 0x7F,  // not defined
};

// Every status the module may answer to each start and restart: the
// framework reads a success only when the enrolment stored its finger (on
// the module and in the database, alike); never a match (the finger on the
// sensor is not enrolled). And the operation itself has ended before the
// framework's close: idle, with a result of its own.
TEST_F(StartAnswerTest, WhatTheFrameworkReadsIsWhatHappened) {
    for (const StartCase& c : kStartCases) {
        for (const uint8_t byte : kStatusBytes) {
            char what[160];
            std::snprintf(what, sizeof what, "%s answered with status byte %02X", c.name, byte);
            SCOPED_TRACE(what);
            prepare(c);
            const size_t templatesBefore = slots().size();
            const size_t featuresBefore = features(kAlice).size();
            answer.arm(c.enrolCommand, c.call, byte);
            clearEvents();
            const Outcome out = run(c);
            EXPECT_EQ(answer.left(), 0u) << "the command under test was not sent";
            answer.arm(true, 0, 0);

            const int kind = c.op == Op::Enroll ? 2 : c.op == Op::Verify ? 3 : c.op == Op::Identify ? 4 : 6;
            EXPECT_EQ(out.result / 100, kind) << "the result is not the operation's own: " << out.result;
            Event left{};
            ASSERT_TRUE(leftBeforeClose(&left)) << "the framework did not close the device";
            EXPECT_EQ(left.status, 0) << "the operation did not end itself (result " << left.result << ")";
            EXPECT_EQ(left.result, out.result);
            EXPECT_EQ(out.status, 0);
            if (c.op == Op::Enroll) {
                const bool stored = slots().size() == templatesBefore + 1 && features(kAlice).size() == featuresBefore + 1;
                const bool nothingStored = slots().size() == templatesBefore && features(kAlice).size() == featuresBefore;
                EXPECT_TRUE(stored || nothingStored) << "the module and the database disagree";
                EXPECT_EQ(out.result % 100 == 0, stored) << "result " << out.result << ", rc " << out.rc;
                EXPECT_EQ(out.rc == 0, stored);
            } else {
                EXPECT_NE(out.result, kind * 100) << "a match read with no enrolled finger on the sensor";
                EXPECT_NE(out.rc, 0);
                EXPECT_FALSE(out.listed);
            }
            EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle) << "the module is left capturing";
            if (HasFailure()) return;  // one failing case says enough
        }
    }
}

// ---------------------------------------------------------------------------
// A duplicate check that ends on a failure it does not report.

// The steps of the duplicate check whose answer ends the check.
enum class FpCall { VerifyStart, VerifyState, EnrolStart, EnrolState };

// The device library answers the n-th call of one fingerprint operation with
// FILE_EXISTS, after the call ran on the module: the answer the SKF key
// families give for their status word 6A92, which no match-on-chip module
// gives. The duplicate check ends on it without reporting it, taking it for
// the "already enrolled" it reported itself.
struct FileExistsAnswer {
    std::mutex mutex;
    FpCall call = FpCall::VerifyStart;
    unsigned callsLeft = 0;  // 0: not armed

    void arm(FpCall c, unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        call = c;
        callsLeft = n;
    }
    unsigned left() {
        std::lock_guard<std::mutex> lock(mutex);
        return callsLeft;
    }
    uint32_t answer(FpCall c, uint32_t real) {
        std::lock_guard<std::mutex> lock(mutex);
        if (callsLeft > 0 && call == c && --callsLeft == 0) return COSRet::FILE_EXISTS;
        return real;
    }
};
FileExistsAnswer* g_fileExists = nullptr;

// A connection's fingerprint object that hands every call to the one the
// device library made for the module, and passes its answers on but for the
// one armed in g_fileExists.
class AnsweringFPAPI : public FPAPI {
public:
    explicit AnsweringFPAPI(FPAPI* real) : m(real) {}
    ~AnsweringFPAPI() override { delete m; }

    void endOperations() override { m->endOperations(); }
    bool endOperationsSoon() override { return m->endOperationsSoon(); }
    uint32_t commandMayGo() override { return m->commandMayGo(); }
    uint32_t enrollFP(void* h, _cosDeviceContext* c, const _COSAPI_EnrollFPMessage* msg) override {
        return g_fileExists->answer(FpCall::EnrolStart, m->enrollFP(h, c, msg));
    }
    uint32_t getEnrollFPState(void* h, _cosDeviceContext* c, const _COSAPI_GetFPStatusParam* p,
                              _COSAPI_FPRecord* out) override {
        return g_fileExists->answer(FpCall::EnrolState, m->getEnrollFPState(h, c, p, out));
    }
    uint32_t verifyFP(void* h, _cosDeviceContext* c, const _COSAPI_VerifyFPMessage* msg) override {
        return g_fileExists->answer(FpCall::VerifyStart, m->verifyFP(h, c, msg));
    }
    uint32_t verifyFP(void* h, _cosDeviceContext* c, uint16_t id) override {
        return g_fileExists->answer(FpCall::VerifyStart, m->verifyFP(h, c, id));
    }
    uint32_t getVerifyFPState(void* h, _cosDeviceContext* c, const _COSAPI_GetFPStatusParam* p,
                              _COSAPI_VerifyFPResult* out, size_t* n) override {
        return g_fileExists->answer(FpCall::VerifyState, m->getVerifyFPState(h, c, p, out, n));
    }
    uint32_t abortFP(void* h, _cosDeviceContext* c) override { return m->abortFP(h, c); }
    uint32_t calibrateFP(void* h, _cosDeviceContext* c) override { return m->calibrateFP(h, c); }
    uint32_t getFPList(void* h, _cosDeviceContext* c, _COSAPI_FPRecord* out, size_t* n) override {
        return m->getFPList(h, c, out, n);
    }
    uint32_t getFPListBios(void* h, _cosDeviceContext* c, _COSAPI_FPRecord* out, size_t* n) override {
        return m->getFPListBios(h, c, out, n);
    }
    uint32_t deleteFP(void* h, _cosDeviceContext* c, const _COSAPI_FPRecord* list, size_t n) override {
        return m->deleteFP(h, c, list, n);
    }
    uint32_t getEnrollFPData(void* h, _cosDeviceContext* c, uint8_t* out, size_t* n) override {
        return m->getEnrollFPData(h, c, out, n);
    }
    uint32_t getEnrollFPModule(void* h, _cosDeviceContext* c, uint8_t* out, size_t* n) override {
        return m->getEnrollFPModule(h, c, out, n);
    }
    uint32_t importFPData(void* h, _cosDeviceContext* c, const uint8_t* d, size_t n) override {
        return m->importFPData(h, c, d, n);
    }
    uint32_t importFPModule(void* h, _cosDeviceContext* c, const uint8_t* d, size_t n) override {
        return m->importFPModule(h, c, d, n);
    }
    uint32_t enrollImage(void* h, _cosDeviceContext* c) override { return m->enrollImage(h, c); }
    uint32_t getSensorImage(void* h, _cosDeviceContext* c, uint8_t type, uint8_t* out, size_t* n) override {
        return m->getSensorImage(h, c, type, out, n);
    }
    uint32_t writeFPName(void* h, _cosDeviceContext* c, const _COSAPI_FPRecord* r, const char* name) override {
        return m->writeFPName(h, c, r, name);
    }
    uint32_t readFPName(void* h, _cosDeviceContext* c, const _COSAPI_FPRecord* r, char* out, size_t* n) override {
        return m->readFPName(h, c, r, out, n);
    }
    uint32_t isFPRecordsEqual(void* h, _cosDeviceContext* c, const _COSAPI_FPRecord* a,
                              const _COSAPI_FPRecord* b) override {
        return m->isFPRecordsEqual(h, c, a, b);
    }
    uint32_t getFPVerifyState(void* h, _cosDeviceContext* c, const _COSAPI_FPRecord* r, uint8_t* state) override {
        return m->getFPVerifyState(h, c, r, state);
    }
    uint32_t setFPSensorParam(void* h, _cosDeviceContext* c, const _COSAPI_FPSensorParam* p) override {
        return m->setFPSensorParam(h, c, p);
    }
    uint32_t getFPSensorParam(void* h, _cosDeviceContext* c, _COSAPI_FPSensorParam* p) override {
        return m->getFPSensorParam(h, c, p);
    }
    uint32_t get_cert_sizes(void* h, _cosDeviceContext* c, size_t* a, size_t* b, size_t* d) override {
        return m->get_cert_sizes(h, c, a, b, d);
    }
    uint32_t connect_secure(void* h, _cosDeviceContext* c, const _COSAPI_SDCP_Handshake_Host* in,
                            _COSAPI_SDCP_Handshake_Device** out) override {
        return m->connect_secure(h, c, in, out);
    }
    uint32_t reconnect_secure(void* h, _cosDeviceContext* c, const _COSAPI_SDCP_Reconnect_Host* in,
                              _COSAPI_SDCP_Reconnect_Device** out) override {
        return m->reconnect_secure(h, c, in, out);
    }
    uint32_t enroll_begin(void* h, _cosDeviceContext* c, _COSAPI_DATA_BLOB** out) override {
        return m->enroll_begin(h, c, out);
    }
    uint32_t enroll_commit(void* h, _cosDeviceContext* c, const _COSAPI_DATA_BLOB* in) override {
        return m->enroll_commit(h, c, in);
    }
    uint32_t enroll_discard(void* h, _cosDeviceContext* c) override { return m->enroll_discard(h, c); }
    uint32_t identify_confirm(void* h, _cosDeviceContext* c, const _COSAPI_DATA_BLOB* in, _COSAPI_DATA_BLOB** a,
                              _COSAPI_DATA_BLOB** b) override {
        return m->identify_confirm(h, c, in, a, b);
    }
    uint32_t get_secure_fp_list(void* h, _cosDeviceContext* c, _COSAPI_SDCP_SecureFingerType t,
                                _COSAPI_FPRecord* out, size_t* n) override {
        return m->get_secure_fp_list(h, c, t, out, n);
    }
    uint32_t set_cert_protect(void* h, _cosDeviceContext* c, bool on) override { return m->set_cert_protect(h, c, on); }

private:
    FPAPI* m;
};

// The device library's own objects for a connection, with the fingerprint
// object wrapped.
uint32_t answeringInstance(void* handle, _COSAPI_COSTYPE cosType, COSInstance** out) {
    const uint32_t rc = COSFactory::getCOSInstance(handle, cosType, out);
    if (rc == 0 && *out != nullptr && (*out)->m_fpAPI != nullptr)
        (*out)->m_fpAPI = new AnsweringFPAPI((*out)->m_fpAPI);
    return rc;
}

// Enrolments with the duplicate check on connections made with the wrapped
// fingerprint object.
class UnreportedEndTest : public FrameworkCallsTest {
protected:
    void SetUp() override {
        FrameworkCallsTest::SetUp();
        if (HasFatalFailure()) return;
        g_fileExists = &answer;
        previousMaker = COSAPI_Internal_SetInstanceMaker(&answeringInstance);
        ConfigOptions o;
        o.sync = 0;  // nothing reconciled behind the cases' backs
        o.verifyBeforeEnroll = true;
        writeConfig(o);
    }
    void TearDown() override {
        closeDevice();  // no connection keeps the wrapped object
        COSAPI_Internal_SetInstanceMaker(previousMaker);
        g_fileExists = nullptr;
        FrameworkCallsTest::TearDown();
    }

    FileExistsAnswer answer;
    COSAPI_InstanceMaker previousMaker = nullptr;
};

// Each step of the duplicate check answered FILE_EXISTS: the check ends on
// it and reports nothing, so no callback writes the enrolment's end. The
// framework still reads the enrolment's failure, never the open's success
// (a result that is a multiple of 100 counts as enrolled): the device was
// idle with the failure before the framework closed it, and nothing was
// stored. With nothing answered so, the same enrolment stores its finger:
// the wrapped connection is the module's own.
TEST_F(UnreportedEndTest, FailureNoCallbackReportedIsTheEnrolmentsFailure) {
    struct Case {
        const char* name;
        FpCall call;
        unsigned n;           // which call of it (0: none answered so)
        bool fingerEnrolled;  // slot 1 holds a finger: the check verifies, else it starts an enrolment
        std::vector<fpemu::Touch> touches;
    };
    const Case cases[] = {
        {"nothing answered FILE_EXISTS", FpCall::VerifyStart, 0, true, kEnrolTouches},
        {"the check's verification start", FpCall::VerifyStart, 1, true, kEnrolTouches},
        {"the check's verification state", FpCall::VerifyState, 1, true, kEnrolTouches},
        {"the check's verification restart after a bad image", FpCall::VerifyStart, 2, true,
         goods(kCaptures + 1, kNewFinger, {kBadImage})},
        {"the check's enrolment start (no finger yet)", FpCall::EnrolStart, 1, false, kEnrolTouches},
        {"the check's enrolment state (no finger yet)", FpCall::EnrolState, 1, false, kEnrolTouches},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.finger.clearTouches();
        module.emu.withState([this](fpemu::ModuleState& s) { module.finger.onDeleteAll(s, fpemu::Request{}); });
        wipeDatabase();
        if (c.fingerEnrolled) {
            module.finger.storeTemplate(1, kEnrolled);
            putFeature(kAlice, 0, "enrolled", {indexSample(1)});
        }
        for (const fpemu::Touch& t : c.touches) module.finger.queueTouch(t);
        const size_t templatesBefore = slots().size();
        const size_t featuresBefore = features(kAlice).size();
        answer.arm(c.call, c.n);
        clearEvents();
        const int rc = opbound::bounded("bio_ops_enroll", frameworkStop(dev),
                                        [&] { return bio_ops_enroll(dev, kAlice, 1, const_cast<char*>("new")); });
        EXPECT_EQ(answer.left(), 0u) << "the call under test was not made";
        answer.arm(FpCall::VerifyStart, 0);

        const bool stored = c.n == 0;
        Event left{};
        ASSERT_TRUE(leftBeforeClose(&left)) << "the framework did not close the device";
        EXPECT_EQ(left.status, 0) << "the enrolment did not end before the close (result " << left.result << ")";
        // A failure of the device's operation: "an error during the enrolment".
        EXPECT_EQ(result(), stored ? OPS_ENROLL_SUCCESS : OPS_ENROLL_ERROR);
        EXPECT_EQ(left.result, result());
        EXPECT_EQ(rc, stored ? 0 : -1);
        EXPECT_EQ(slots().size(), templatesBefore + (stored ? 1 : 0));
        EXPECT_EQ(features(kAlice).size(), featuresBefore + (stored ? 1 : 0));
        EXPECT_EQ(module.finger.operation(), fpemu::FingerOp::Idle) << "the module is left capturing";
    }
}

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

// An open refused busy while nothing runs on the record: the enrolment
// before it was stopped on a module that then went silent, and its worker
// (the threaded vendor-class USB row) still waits for the answers the
// module owes it; or, once the device was closed, that connection's close,
// left to the worker, is still pending when the open connects anew. The
// framework's call reads its open's failure with the device-busy notice
// ("设备忙"), never the stopped enrolment's "interrupted by the user", and
// the record shows the device idle. Once the module answers again, the
// device opens.
TEST_F(FrameworkCallsTest, OpenRefusedBusyWhileNothingRunsShowsTheDeviceBusy) {
    constexpr uint32_t kThreadedDevType = 115;  // a vendor-class USB device type that lists the row
    constexpr uint32_t kThreadedCosType = 215;  // FPAPI_WBFMOCAdvFPModule
    seam.reset();
    seam = std::make_unique<fpemu::DeviceIoSeam>(kThreadedDevType, kPath, module.emu);
    ASSERT_EQ(seam->registrationResult(), 0u);
    seam->setDefaultReadTimeoutMs(500);
    std::ofstream(configPath) << driverConfigText(ConfigOptions(), kDriverName, kThreadedCosType);
    ConfigManager::getInstance()->resetForTesting();
    module.finger.storeTemplate(1, kEnrolled);
    putFeature(kAlice, 0, "enrolled", {indexSample(1)});

    struct Case {
        const char* name;
        bool closed;  // the device was closed after the stop
    };
    const Case cases[] = {
        {"the stopped enrolment's worker still waits", false},
        {"the close of the stopped enrolment's connection is still pending", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(), 0);  // connected (and calibrated) while the module still answers
        {
            fpemu::SilentModule silent(module.emu, module.finger);
            std::atomic<int> enrolled{0};
            testthread::TestThread enrolling(
                "enrolment", [&] { enrolled = bio_ops_enroll(dev, kBob, 0, const_cast<char*>("w")); },
                [&] { ops_stop_by_user(dev, 5000); });
            ASSERT_TRUE(silent.waitPollHeld()) << "the enrolment never asked the module for its state";
            EXPECT_EQ(ops_stop_by_user(dev, 5000), 0);
            enrolling.join();
            EXPECT_EQ(enrolled.load(), -1);
            ASSERT_EQ(result(), 203) << "the stopped enrolment's result";
            ASSERT_TRUE(silent.waitCancelSeen()) << "the module never got the cancel";
            if (c.closed) closeDevice();

            const int rc = opbound::bounded("bio_ops_verify", frameworkStop(dev),
                                            [&] { return bio_ops_verify(dev, kAlice, 0); });
            const char* text = bio_get_notify_mid_mesg(dev);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(status(), 0) << "nothing runs: the device is idle";
            EXPECT_EQ(result(), 101) << "the verification did not read its refused open";
            EXPECT_EQ(notify(), 1033) << "the notice is not the device-busy one";
            EXPECT_STREQ(text != nullptr ? text : "(none)", "设备忙");
        }
        // The module answers again: the worker gets what it was owed, the
        // pending close ends, and the next open finds the module.
        ASSERT_EQ(COSAPI_Internal_WaitLateCloses(30000), 1u) << "a connection's close is still pending";
        module.finger.queueGoodTouches(1, kEnrolled);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int rc = -1;
        while (rc != 0 && std::chrono::steady_clock::now() < until) rc = open();
        ASSERT_EQ(rc, 0) << "the device never opened again";
        EXPECT_EQ(opbound::bounded("bio_ops_verify", frameworkStop(dev), [&] { return bio_ops_verify(dev, kAlice, 0); }),
                  0);
        EXPECT_EQ(result(), 300);
    }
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

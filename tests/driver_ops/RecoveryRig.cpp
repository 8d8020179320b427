/*
 * Runs the real driver operations against the emulated finger module through the test transport,
 * following a script of steps. Each step can have module faults or a stop injected at chosen
 * notifications, and the rig records every broken recovery property as a violation. Rig::run sets
 * up a temporary configuration and password file, a wiped framework database, the emulator and a
 * transport seam, then discovers and opens the device, runs each step through runStep, and ends
 * with finalCheck. The driver's status callback reaches the Impl registered in g_current; onNotify
 * there counts notifications, arms faults and asks for stops under mu, while call runs each
 * operation on a worker thread and watches it. The bookkeeping in enrolled, uncertain and cleaned
 * is compared at the end with the database rows and the module's templates.
 */
#include "RecoveryRig.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <biometric_common.h>
#include <biometric_storage.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "DriverConfigText.h"
#include "FingerDevice.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"
#include "util/TestTmp.h"

namespace recovery {

// An entry of 0 leaves a fault unrestricted, since arm sets onlyCommand only for a nonzero
// command.
const uint8_t kFaultCommands[] = {0x00, 0x1F, 0x31, 0x33, 0xF1, 0xF2, 0x0C, 0xA1};
// sizeof gives the element count because each element is one byte.
const size_t kFaultCommandCount = sizeof(kFaultCommands);

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<int, int>;  // uid, framework index

constexpr uint32_t kDevType = 106;  // the test transport's device type
constexpr uint32_t kCosType = 172;  // the first COS type it enumerates as
constexpr const char* kPath = "emu:vxbio-recovery";
constexpr const char* kDriverName = "vxbio-recovery";
constexpr int kBioType = 0;
constexpr uint8_t kCapacity = 40;
constexpr unsigned kCaptures = 3;
// Step::user picks one of these by user % 2.
constexpr int kUsers[2] = {5000, 5001};  // in the rig's password file
constexpr uint32_t kStranger = 0xDEAD;   // a finger no one enrols
// The size of the record packed by opstest::packSample; sampleSlot rejects any other length.
constexpr size_t kSampleLength = 30765;
// A zero action value is passed to every operation.
const OpsActions kAction = static_cast<OpsActions>(0);

// The time-outs every new connection gets (the emulated module answers at
// once or not at all).
std::atomic<uint64_t> g_exchangeMs{1000};
// These are atomics because the rig thread writes them while scaledExchanges reads them on
// whichever thread makes a connection, e.g. call's worker during an open.
std::atomic<uint64_t> g_stateMs{500};

// Installed as FingerDevice's connection hook in setUp. It applies the current time-outs to the
// base binding and to the fingerprint API when their dynamic types match; any other type is left
// alone.
void scaledExchanges(_COSAPIContext* connection) {
    if (connection == nullptr || connection->instance == nullptr) return;
    if (auto* binding = dynamic_cast<BaseAPIEx_WBFKey*>(connection->instance->m_baseAPI))
        binding->set_default_timeout(g_exchangeMs.load());
    if (auto* fp = dynamic_cast<FPAPI_WBFMOCFPModule*>(connection->instance->m_fpAPI))
        fp->setExchangeTimeouts(g_stateMs.load(), FPAPI_WBFMOCFPModule::CANCEL_TIMEOUT_MS);
}

const char* opName(Op op) {
    // The order must follow the Op enumeration; a value past the table gives "?".
    static const char* const names[] = {"enroll", "verify", "verify-stranger", "identify", "clean", "reopen", "restart"};
    return static_cast<size_t>(op) < sizeof(names) / sizeof(names[0]) ? names[static_cast<size_t>(op)] : "?";
}

const char* faultName(Fault f) {
    // The order must follow the Fault enumeration; a value past the table gives "?".
    static const char* const names[] = {"none", "lost answer", "bad CRC", "busy", "state invalid", "line drop",
                                        "late answer"};
    return static_cast<size_t>(f) < sizeof(names) / sizeof(names[0]) ? names[static_cast<size_t>(f)] : "?";
}

// The module index a packed index sample names; nothing for another sample.
std::optional<uint32_t> sampleSlot(const char* text) {
    if (text == nullptr) return std::nullopt;
    const size_t n = std::strlen(text);
    // Decodes the text the same way opstest::unbase64 does, taking one byte off the length for
    // each trailing '='.
    std::vector<unsigned char> out(n / 4 * 3 + 3, 0);
    const int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text), static_cast<int>(n));
    if (got < 0) return std::nullopt;
    size_t len = static_cast<size_t>(got);
    if (n > 0 && text[n - 1] == '=') --len;
    if (n > 1 && text[n - 2] == '=') --len;
    // Only a 30765-byte record of kind 1 counts. The slot is read from bytes 45..48, most
    // significant byte first, as indexData packs it; for example, the sample made by
    // indexSample(7) yields 7.
    if (len != kSampleLength || out[40] != 1) return std::nullopt;
    return (uint32_t{out[45]} << 24) | (uint32_t{out[46]} << 16) | (uint32_t{out[47]} << 8) | out[48];
}

// Set as the last step of setUp and cleared as the first step of tearDown, so status callbacks
// outside that window do nothing.
std::atomic<Rig::Impl*> g_current{nullptr};
void onStatusChanged(int, int type);

}  // namespace

// Example: faulty(Op::Verify, Fault::BadCrc, kState, 2, 1) reads "verify user 0 pick 0, bad CRC x2
// on 0xf1 from notify 1".
std::string describe(const Step& s) {
    std::ostringstream o;
    o << opName(s.op) << " user " << s.user << " pick " << s.pick;
    if (s.fault != Fault::None) {
        o << ", " << faultName(s.fault) << " x" << s.count;
        if (s.command != 0) o << " on " << std::hex << "0x" << static_cast<unsigned>(s.command) << std::dec;
        o << " from notify " << s.atNotify;
    }
    if (s.stopAtNotify != 0) o << ", stop at notify " << s.stopAtNotify;
    return o.str();
}

struct Rig::Impl {
    Timing timing;
    std::string error;
    std::string dir;
    std::string configPath;
    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    bio_dev* dev = nullptr;
    std::vector<std::string> journal;
    std::vector<std::string> violations;

    // What the script did: fingers whose enrolment was reported done, those
    // whose enrolment failed (on the module or not), records a clean asked
    // to remove.
    std::map<Key, uint32_t> enrolled;
    // Enrolments that returned nonzero. Their record and template may or may not exist, so the
    // final check accepts such a record only if it names that finger's template.
    std::map<Key, uint32_t> uncertain;
    // Keys whose clean was attempted; after the final restart, none of them may still have a
    // record.
    std::set<Key> cleaned;
    // Next framework index per user. It increases even when an enrolment fails, so no index is
    // handed out twice.
    int nextIndex[2] = {0, 0};
    // Each enrolment gets a new finger number, so a template identifies the enrolment that made
    // it.
    uint32_t nextFinger = 100;

    // The running step (guarded by mu).
    std::mutex mu;
    std::condition_variable cv;
    // Null between steps, so onNotify ignores notifications that arrive then.
    const Step* step = nullptr;
    unsigned notifies = 0;
    bool stopWanted = false;
    // lineDown and transfersAtDrop let call plug the line back in once step->count transfers have
    // been recorded since the drop.
    bool lineDown = false;
    size_t transfersAtDrop = 0;

    explicit Impl(const Timing& t) : timing(t) {}

    void violation(const std::string& what) {
        violations.push_back(what);
        journal.push_back("  VIOLATION: " + what);
    }

    bool setUp(bool duplicateCheck);
    void tearDown();
    void writeConfig(bool duplicateCheck);

    // --- faults
    void arm(const Step& s);
    void disarm();
    void onNotify();

    // --- operations
    // Runs a framework call; `stoppable`: the framework's stop ends it
    // (enrolment, verification, identification).
    int call(const char* what, const std::function<int()>& op, bool stoppable = false);
    std::vector<Key> keysOf(int uid) const;
    void runStep(const Step& s);
    void endStep();
    bool open();
    void enroll(unsigned user, bool checked);
    void finalCheck();

    // --- observation
    std::map<Key, uint32_t> rows(bool* duplicateSlot);
    // Each touch is a good touch followed by a lift of the same finger.
    void queueFinger(uint32_t finger, unsigned touches) {
        for (unsigned i = 0; i < touches; ++i)
            module.finger.queueTouches({{fpemu::TouchKind::Good, finger}, {fpemu::TouchKind::Lift, finger}});
    }
    // Looks in enrolled first, then in uncertain; an unknown key gives kStranger, a finger no
    // template matches.
    uint32_t fingerOf(const Key& k) const {
        auto it = enrolled.find(k);
        if (it != enrolled.end()) return it->second;
        auto u = uncertain.find(k);
        return u != uncertain.end() ? u->second : kStranger;
    }
};

namespace {
void onStatusChanged(int, int type) {
    if (type != 2) return;  // notify id changes
    if (Rig::Impl* r = g_current.load()) r->onNotify();
}
}  // namespace

// ---------------------------------------------------------------------------
// Set-up

void Rig::Impl::writeConfig(bool duplicateCheck) {
    // The temporary stream is closed at the end of the statement, before the reset makes the
    // driver read the file again.
    opstest::ConfigOptions o;
    o.verifyBeforeEnroll = duplicateCheck;
    std::ofstream(configPath) << opstest::driverConfigText(o, kDriverName, kCosType);
    ConfigManager::getInstance()->resetForTesting();
}

// The steps are ordered so that each one exists before it is used: the configuration path before
// writing it, the time-outs before the connection hook, the emulator state before the seam, and
// g_current last, once dev and its callback are ready. An early return leaves the remaining state
// for tearDown, which the destructor always calls.
bool Rig::Impl::setUp(bool duplicateCheck) {
    std::string tmpl = testtmp::dirTemplate("vxbio-recovery");
    if (mkdtemp(&tmpl[0]) == nullptr) {
        error = "cannot make a temporary directory";
        return false;
    }
    dir = tmpl;
    configPath = dir + "/config.json";
    const std::string passwd = dir + "/passwd";
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n"
                             "alice:x:5000:5000::/nonexistent:/bin/bash\n"
                             "bob:x:5001:5001::/nonexistent:/bin/bash\n";
    vxbio_db_set_passwd_path(passwd.c_str());
    vxbio_ops_set_notice_pause_ms(0);
    ConfigManager::setConfigPathForTesting(configPath);
    writeConfig(duplicateCheck);

    // Set before the hook is installed, so the first connection already uses the scaled time-outs.
    g_exchangeMs = timing.exchangeMs;
    g_stateMs = timing.stateMs;
    FingerDevice::setConnectionHook(scaledExchanges);

    module.emu.withState([](fpemu::ModuleState& s) {
        s.info.capacity = kCapacity;
        s.info.firstIndex = 1;
        s.info.capturesPerEnroll = kCaptures;
    });
    seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, kPath, module.emu);
    if (seam->registrationResult() != 0) {
        error = "cannot register the test transport";
        return false;
    }
    // A read without a time-out of its own never waits longer than an
    // exchange would.
    seam->setDefaultReadTimeoutMs(static_cast<uint32_t>(timing.exchangeMs));
    seam->setReadWaitCapMs(timing.readCapMs);

    dev = static_cast<bio_dev*>(std::calloc(1, sizeof(bio_dev)));
    if (dev == nullptr) {
        error = "out of memory";
        return false;
    }
    dev->device_name = const_cast<char*>(kDriverName);
    dev->bioinfo.biotype = static_cast<BioType>(kBioType);
    // The driver reports each status change through this callback, which counts notifications for
    // the running step.
    dev->ops_status_changed_callback = onStatusChanged;
    sqlite3* db = bio_sto_connect_db();
    if (db == nullptr) {
        error = "cannot open the framework's database";
        return false;
    }
    // Starts the script from an empty feature table.
    bio_sto_clean_feature_info(db, -1, -1, nullptr, 0, -1);
    bio_sto_disconnect_db(db);
    g_current = this;
    return true;
}

void Rig::Impl::tearDown() {
    // Cleared first so that notifications during teardown reach no Impl.
    g_current = nullptr;
    if (DeviceManager* manager = DeviceManager::getInstance()) manager->disconnect();
    // dev is non-null only if setUp got past its allocation. The database is wiped and the record
    // is freed only after the driver's device has been disconnected.
    if (dev != nullptr) {
        if (sqlite3* db = bio_sto_connect_db()) {
            bio_sto_clean_feature_info(db, -1, -1, nullptr, 0, -1);
            bio_sto_disconnect_db(db);
        }
        std::free(dev);
        dev = nullptr;
    }
    // The seam goes after the driver no longer uses it.
    seam.reset();
    ConfigManager::getInstance()->resetForTesting();
    vxbio_db_set_passwd_path(nullptr);
    vxbio_ops_set_notice_pause_ms(1500);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// ---------------------------------------------------------------------------
// Faults

void Rig::Impl::arm(const Step& s) {
    switch (s.fault) {
        case Fault::None:
        case Fault::Count: return;
        case Fault::StateInvalid: module.finger.interruptNextPoll(0xFB); return;
        case Fault::LineDrop:
            transfersAtDrop = seam->transfers().size();
            lineDown = true;
            seam->setUnplugged(true);
            return;
        default: break;
    }
    fpemu::FaultSwitches f;
    if (s.command != 0) f.onlyCommand = s.command;
    if (s.fault == Fault::LostAnswer) f.dropAnswers = s.count;
    if (s.fault == Fault::BadCrc) f.corruptCrc = s.count;
    if (s.fault == Fault::Busy) f.busyAnswers = s.count;
    if (s.fault == Fault::LateAnswer) {
        f.delayedAnswers = s.count;
        f.delayMs = static_cast<uint32_t>(2 * timing.exchangeMs);
    }
    module.emu.withState([&](fpemu::ModuleState& st) { st.faults = f; });
}

// Takes mu itself, so a caller must not hold it. The line is plugged back in and every fault is
// cleared.
void Rig::Impl::disarm() {
    module.emu.withState([](fpemu::ModuleState& st) { st.faults = fpemu::FaultSwitches(); });
    module.finger.interruptNextPoll(std::nullopt);
    std::lock_guard<std::mutex> lk(mu);
    seam->setUnplugged(false);
    lineDown = false;
}

// Runs on the thread that reports the status change. The count is incremented before the
// comparison, so the first notification is 1 and atNotify 0 never matches here; runStep arms such
// faults itself. For example, atNotify 2 arms the fault at the second notification.
void Rig::Impl::onNotify() {
    std::lock_guard<std::mutex> lk(mu);
    if (step == nullptr) return;
    ++notifies;
    if (step->fault != Fault::None && step->atNotify == notifies) arm(*step);
    if (step->stopAtNotify == notifies) stopWanted = true;
    cv.notify_all();
}

// ---------------------------------------------------------------------------
// Operations

// Runs one framework call on a thread of its own, as the framework does, and
// watches it: a call that waits for a finger no one gives, that the step
// wants stopped, or that runs past its deadline gets the framework's stop
// from this thread. The call must then end within the stop's deadline.
int Rig::Impl::call(const char* what, const std::function<int()>& op, bool stoppable) {
    const auto began = Clock::now();
    std::atomic<bool> done{false};
    int rc = 0;
    // rc and done are captured by reference. done is set under mu, so the waiting loop cannot miss
    // the wake-up. rc is read only after join.
    std::thread worker([&] {
        rc = op();
        std::lock_guard<std::mutex> lk(mu);
        done = true;
        cv.notify_all();
    });
    const auto slack = std::chrono::milliseconds(timing.callSlackMs);
    const auto stopWait = std::chrono::milliseconds(timing.stopWaitMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing.opDeadlineMs);
    // A module that waits for a touch no one gives holds up the call only
    // when the call started that capture (a capture the module still runs
    // from an earlier, ended call is the driver's to cancel).
    const auto capturesStarted = [this] {
        return module.emu.withState([](fpemu::ModuleState& st) {
            unsigned n = 0;
            for (uint8_t cmd : {fpemu::kCmdEnroll, fpemu::kCmdVerify, fpemu::kCmdIdentify}) {
                auto it = st.counters.perCommand.find(cmd);
                if (it != st.counters.perCommand.end()) n += it->second;
            }
            return n;
        });
    };
    const unsigned capturesBefore = capturesStarted();
    bool stopped = false;
    Clock::time_point mustEndBy{};
    bool hung = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(mu);
            // Waits at most 1 ms, so the checks below run about once a millisecond; the wait ends
            // early when the call returns or a new stop is asked for.
            cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return done.load() || (stopWanted && !stopped); });
        }
        if (done) break;
        bool stopNow = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            stopNow = stopWanted;
            // Example: with count 4, the line comes back after the fourth transfer since the drop;
            // with 1000, it stays down until endStep's disarm.
            if (lineDown && step != nullptr && seam->transfers().size() - transfersAtDrop >= step->count) {
                seam->setUnplugged(false);  // the line is back
                lineDown = false;
            }
        }
        const bool waitsForAFinger = module.finger.waitingForTouch() && capturesStarted() != capturesBefore;
        // A call that is not stoppable gets no stop, only the same stopWait + slack after its
        // deadline to return.
        if (!stopped && !stoppable && Clock::now() >= deadline) {
            // No stop for this call: it gets the same time in all.
            stopped = true;
            mustEndBy = Clock::now() + stopWait + slack;
        }
        // A stop is sent at most once per call. The time taken by ops_stop_by_user itself must
        // stay within stopWait + slack, and the call must then end within the same time.
        if (!stopped && stoppable && (stopNow || waitsForAFinger || Clock::now() >= deadline)) {
            stopped = true;
            const auto before = Clock::now();
            const int s = ops_stop_by_user(dev, timing.stopWaitMs);
            const auto took = Clock::now() - before;
            journal.push_back(std::string("  stop -> ") + std::to_string(s) +
                              (stopNow ? " (asked for)" : waitsForAFinger ? " (waiting for a finger)" : " (deadline)"));
            if (took > stopWait + slack) violation(std::string("the stop of ") + what + " outlived its deadline");
            mustEndBy = Clock::now() + stopWait + slack;
        }
        if (stopped && Clock::now() >= mustEndBy) {
            hung = true;
            break;
        }
    }
    // The worker cannot be left behind: destroying a joinable std::thread terminates the program.
    // So the rig clears the faults and sends stops every 20 ms for up to 60 s, and aborts with the
    // journal if the call never returns.
    if (hung) {
        violation(std::string(what) + (stoppable ? " did not end within the stop's deadline" : " did not end within its deadline"));
        // Unstick it so that the run can end: the module answers again and
        // is told to stop until the call returns.
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (!done && Clock::now() < giveUp) {
            disarm();
            ops_stop_by_user(dev, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done) {
            std::fprintf(stderr, "recovery rig: %s never returned\n", what);
            for (const auto& line : journal) std::fprintf(stderr, "%s\n", line.c_str());
            std::abort();
        }
    }
    worker.join();
    journal.push_back(std::string("  (") + what + " took " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
                      " ms)");
    return rc;
}

// Sorted, so that pick % size chooses the same key on every run. A key is in at most one of the
// two maps.
std::vector<Key> Rig::Impl::keysOf(int uid) const {
    std::vector<Key> keys;
    for (const auto& kv : enrolled)
        if (kv.first.first == uid) keys.push_back(kv.first);
    for (const auto& kv : uncertain)
        if (kv.first.first == uid) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Every record must hold exactly one index sample; a record that does not is reported and left out
// of the result. duplicateSlot is set when two records name the same module slot.
std::map<Key, uint32_t> Rig::Impl::rows(bool* duplicateSlot) {
    std::map<Key, uint32_t> out;
    std::set<uint32_t> seen;
    if (duplicateSlot != nullptr) *duplicateSlot = false;
    sqlite3* db = bio_sto_connect_db();
    if (db == nullptr) {
        violation("cannot read the framework's database");
        return out;
    }
    feature_info* list = bio_sto_get_feature_info(db, -1, kBioType, const_cast<char*>(kDriverName), 0, -1);
    for (feature_info* f = list; f != nullptr; f = f->next) {
        const Key k{f->uid, f->index};
        const auto slot = f->sample != nullptr ? sampleSlot(f->sample->data) : std::nullopt;
        if (!slot || f->sample->next != nullptr) {
            violation("record " + std::to_string(k.first) + "/" + std::to_string(k.second) +
                      " does not hold one index sample");
            continue;
        }
        if (!seen.insert(*slot).second && duplicateSlot != nullptr) *duplicateSlot = true;
        out[k] = *slot;
    }
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return out;
}

// The user's framework index and a new finger are taken before the call, so a failed enrolment
// uses neither of them again.
void Rig::Impl::enroll(unsigned user, bool checked) {
    const int uid = kUsers[user % 2];
    const Key key{uid, nextIndex[user % 2]++};
    const uint32_t finger = nextFinger++;
    // One touch more for the duplicate check; the touches of a capture that
    // a fault ended are not used again.
    queueFinger(finger, kCaptures + 1);
    std::string name = "finger" + std::to_string(finger);
    const int rc = call("enroll", [&] { return ops_enroll(dev, kAction, uid, key.second, &name[0]); }, true);
    journal.push_back("  -> " + std::to_string(rc) + ", result " + std::to_string(bio_get_ops_result(dev)) +
                      ", finger " + std::to_string(finger) + " as " + std::to_string(uid) + "/" +
                      std::to_string(key.second));
    module.finger.clearTouches();
    // checked is set only by the final check, where the module answers cleanly, so a failure there
    // is a violation. In a scripted step, a failure only makes the key uncertain.
    if (rc != 0) {
        if (checked) violation("the enrolment of a new finger failed with the module answering cleanly");
        uncertain[key] = finger;
        return;
    }
    // Reported done: it must be so.
    const auto now = rows(nullptr);
    auto it = now.find(key);
    if (it == now.end()) {
        violation("an enrolment reported done left no record");
    } else if (module.finger.fingerAt(static_cast<uint16_t>(it->second)) != std::optional<uint32_t>(finger)) {
        violation("an enrolment reported done left no template of the finger at slot " + std::to_string(it->second));
    }
    enrolled[key] = finger;
}

// The step state is reset under mu before anything can notify. Clearing the transfers makes
// LineDrop count from this step. A fault with atNotify 0 is armed here, before the call, because
// onNotify never matches 0.
void Rig::Impl::runStep(const Step& s) {
    {
        std::lock_guard<std::mutex> lk(mu);
        step = &s;
        notifies = 0;
        stopWanted = false;
    }
    journal.push_back(describe(s));
    module.finger.clearTouches();
    seam->clearTransfers();
    if (s.fault != Fault::None && s.atNotify == 0) {
        std::lock_guard<std::mutex> lk(mu);
        arm(s);
    }

    const int uid = kUsers[s.user % 2];
    const std::vector<Key> mine = keysOf(uid);
    const bool any = !mine.empty();
    // With no finger of the user: an index that no enrolment of the script
    // takes (nothing to match, nothing to clean).
    const Key picked = any ? mine[s.pick % mine.size()] : Key{uid, 1000};
    // The framework opens the device before each finger operation (and
    // leaves it out when the open fails) and closes it afterwards.
    const bool fingerOp = s.op != Op::Reopen && s.op != Op::Restart;
    // A failed open ends the step without a close, as the framework does.
    if (fingerOp && !open()) {
        endStep();
        return;
    }
    switch (s.op) {
        case Op::Enroll: enroll(s.user, false); break;
        case Op::Verify:
        case Op::VerifyStranger: {
            // A Verify for a user with no record, like every VerifyStranger, presents kStranger's
            // finger. Either a zero return or result 300 counts as that finger being verified.
            const bool own = s.op == Op::Verify && any;
            queueFinger(own ? fingerOf(picked) : kStranger, 2);
            const int rc =
                call("verify", [&] { return ops_verify(dev, kAction, picked.first, picked.second); }, true);
            const int result = bio_get_ops_result(dev);
            journal.push_back("  -> " + std::to_string(rc) + ", result " + std::to_string(result));
            if (!own && (rc == 0 || result == 300)) violation("a stranger's finger verified");
            break;
        }
        case Op::Identify: {
            // Any user's finger among this user's: a match only for their own.
            std::vector<Key> all;
            for (const auto& kv : enrolled) all.push_back(kv.first);
            for (const auto& kv : uncertain) all.push_back(kv.first);
            std::sort(all.begin(), all.end());
            // The finger may belong to either user; with no keys at all, {-1, -1} gives kStranger.
            // Result 400 for another user's finger is a violation.
            const Key whose = all.empty() ? Key{-1, -1} : all[s.pick % all.size()];
            queueFinger(fingerOf(whose), 2);
            const int rc = call("identify", [&] { return ops_identify(dev, kAction, uid, 0, -1); }, true);
            const int result = bio_get_ops_result(dev);
            journal.push_back("  -> " + std::to_string(rc) + ", result " + std::to_string(result) + " for the finger of " +
                              std::to_string(whose.first) + "/" + std::to_string(whose.second));
            if (result == 400 && whose.first != uid) violation("another user's finger was identified");
            break;
        }
        case Op::Clean: {
            // The index range runs from picked.second to picked.second, a single record. The
            // bookkeeping drops the key whatever rc is. The key goes into cleaned only when the
            // user had a real key, and a zero rc requires the record to be gone.
            const int rc = call("clean", [&] { return ops_clean(dev, kAction, picked.first, picked.second, picked.second); });
            journal.push_back("  -> " + std::to_string(rc) + " for " + std::to_string(picked.first) + "/" +
                              std::to_string(picked.second));
            if (any) cleaned.insert(picked);
            enrolled.erase(picked);
            uncertain.erase(picked);
            if (rc == 0 && rows(nullptr).count(picked) != 0) violation("a clean reported done left the record");
            break;
        }
        // Called without the open and close that finger operations get.
        case Op::Reopen: {
            const int rc = call("open", [&] { return ops_open(dev); });
            journal.push_back("  -> " + std::to_string(rc));
            break;
        }
        case Op::Restart: {
            // Builds a new device object, as a restarted framework would: disconnect, clear
            // dev_priv, discover, open.
            const int rc = call("restart", [&] {
                DeviceManager::getInstance()->disconnect();
                dev->dev_priv = nullptr;
                ops_discover(dev);
                return ops_open(dev);
            });
            journal.push_back("  -> " + std::to_string(rc));
            break;
        }
        case Op::Count: break;
    }
    if (fingerOp) ops_close(dev);
    endStep();
}

// Goes through call, so a hanging open is caught; it is not stoppable.
bool Rig::Impl::open() {
    const int rc = call("open", [&] { return ops_open(dev); });
    if (rc != 0) journal.push_back("  open -> " + std::to_string(rc));
    return rc == 0;
}

// step is cleared before disarm so that a late notification cannot arm the fault again, and mu is
// released first because disarm takes it.
void Rig::Impl::endStep() {
    {
        std::lock_guard<std::mutex> lk(mu);
        step = nullptr;
        stopWanted = false;
    }
    disarm();
}

// Phases: the module answers cleanly with time-outs at full scale; every record that was not
// cleaned must verify; a new finger must enrol and then be identified; a new device object is
// made; and after that restart, records and templates must agree with the bookkeeping.
void Rig::Impl::finalCheck() {
    journal.push_back("after the script: the module answers cleanly");
    disarm();
    module.finger.clearTouches();
    // New connections get time-outs at the shipped scale again.
    g_exchangeMs = std::max<uint64_t>(timing.exchangeMs, 1000);
    g_stateMs = std::max<uint64_t>(timing.stateMs, 500);
    seam->setDefaultReadTimeoutMs(static_cast<uint32_t>(g_exchangeMs.load()));
    seam->setReadWaitCapMs(0);

    // The same device object, as the running framework has it: every
    // recorded finger verifies, and a new finger enrols. Its connection is
    // made again first (the open's probe finds no answer once), so that it
    // has the time-outs above.
    seam->failReads({0x80000013});
    if (!open()) violation("the device does not open with the module answering cleanly");
    ops_close(dev);
    for (const auto& kv : rows(nullptr)) {
        const std::string who = std::to_string(kv.first.first) + "/" + std::to_string(kv.first.second);
        if (cleaned.count(kv.first) != 0) continue;  // checked below
        module.finger.clearTouches();
        queueFinger(fingerOf(kv.first), 2);
        // -2 stands for an open that failed, so the verify was never run.
        int rc = -2;
        if (open())
            rc = call("verify", [&] { return ops_verify(dev, kAction, kv.first.first, kv.first.second); }, true);
        ops_close(dev);
        journal.push_back("verify " + who + " -> " + std::to_string(rc));
        if (rc != 0) violation("recorded finger " + who + " does not verify");
    }
    module.finger.clearTouches();
    journal.push_back("enroll a new finger");
    if (open()) {
        enroll(0, true);
    } else {
        violation("the device does not open with the module answering cleanly");
    }
    ops_close(dev);
    // The key the checked enrolment above just used; it is in enrolled only if that enrolment
    // succeeded.
    const Key newest{kUsers[0], nextIndex[0] - 1};
    if (enrolled.count(newest) != 0) {
        queueFinger(enrolled[newest], 2);
        if (open()) call("identify", [&] { return ops_identify(dev, kAction, kUsers[0], 0, -1); }, true);
        ops_close(dev);
        if (bio_get_ops_result(dev) != 400) violation("the new finger is not identified");
    }
    module.finger.clearTouches();

    // A new device object, as after a restart of the framework: its first
    // open reconciles records and templates.
    journal.push_back("restart");
    const int opened = call("restart", [&] {
        DeviceManager::getInstance()->disconnect();
        dev->dev_priv = nullptr;
        // A discovery result other than 1 is reported as -2 without an open.
        if (ops_discover(dev) != 1) return -2;
        return ops_open(dev);
    });
    ops_close(dev);
    if (opened != 0) {
        violation("the device does not open again (" + std::to_string(opened) + ")");
        return;
    }
    // The records read after the reconciliation that the restart's first open performs.
    bool duplicate = false;
    const auto now = rows(&duplicate);
    if (duplicate) violation("two records name one template");
    for (const auto& kv : enrolled) {
        const std::string who = std::to_string(kv.first.first) + "/" + std::to_string(kv.first.second);
        auto it = now.find(kv.first);
        if (it == now.end()) {
            violation("the record of enrolled finger " + who + " was removed");
        } else if (module.finger.fingerAt(static_cast<uint16_t>(it->second)) != std::optional<uint32_t>(kv.second)) {
            violation("the template of enrolled finger " + who + " at slot " + std::to_string(it->second) +
                      " was removed or replaced");
        }
    }
    std::set<uint16_t> named;
    for (const auto& kv : now) {
        const std::string who = std::to_string(kv.first.first) + "/" + std::to_string(kv.first.second);
        named.insert(static_cast<uint16_t>(kv.second));
        if (cleaned.count(kv.first) != 0) violation("the record " + who + " outlived its clean");
        // A record in none of the three sets was made by no enrolment of the script.
        if (enrolled.count(kv.first) == 0 && uncertain.count(kv.first) == 0 && cleaned.count(kv.first) == 0)
            violation("a record " + who + " that no enrolment made");
        // An uncertain record may stay, but only if it names its own finger's template.
        if (uncertain.count(kv.first) != 0 &&
            module.finger.fingerAt(static_cast<uint16_t>(kv.second)) != std::optional<uint32_t>(uncertain[kv.first]))
            violation("the record " + who + " names a template of another finger");
    }
    const auto onModule = module.finger.enrolledSlots();
    // Compared as sets, so duplicate slots do not show up here; they were reported above.
    if (std::set<uint16_t>(onModule.begin(), onModule.end()) != named) {
        std::string t = "module templates {";
        for (uint16_t x : onModule) t += " " + std::to_string(x);
        t += " } and record slots {";
        for (uint16_t x : named) t += " " + std::to_string(x);
        violation(t + " } differ after the reconciliation");
    }
}

// ---------------------------------------------------------------------------

Rig::Rig(const Timing& timing) : m(std::make_unique<Impl>(timing)) {}

// Tears down even when setUp failed partway or run was never called.
Rig::~Rig() { m->tearDown(); }

const std::string& Rig::setupError() const { return m->error; }

const std::vector<std::string>& Rig::journal() const { return m->journal; }

std::vector<std::string> Rig::run(const Script& script) {
    // A set-up failure is returned as the only violation, and no step runs.
    if (!m->setUp(script.duplicateCheck)) return {"set-up: " + m->error};
    m->journal.push_back(std::string("duplicate check ") + (script.duplicateCheck ? "on" : "off"));
    // Exactly one device must be discovered. The first open and close happen before any step, as
    // the framework does at start.
    if (ops_discover(m->dev) != 1) m->violation("the module is not discovered");
    if (m->call("open", [&] { return ops_open(m->dev); }) != 0) m->violation("the device does not open");
    ops_close(m->dev);
    for (const Step& s : script.steps) m->runStep(s);
    m->finalCheck();
    return m->violations;
}

}  // namespace recovery

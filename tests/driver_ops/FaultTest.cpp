// Faults of the module while the framework enrols and verifies: a lost
// answer, a corrupt frame, a busy storm, an unplug at each step. Afterwards
// nothing enrolled before is lost, no stranger is let in, and once the device
// is reconnected and resynchronised the framework's records and the module's
// templates name each other exactly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <set>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);

enum class Fault { LostAnswer, CorruptFrame, BusyStorm, Unplug };

struct FaultCase {
    const char* name;
    Fault fault;
    uint8_t command;      // the command whose answers suffer (faults of the module)
    unsigned unplugAt;    // Unplug: at the n-th notify change of the operation
};

std::function<void()> g_onNotify;
void onStatusChanged(int, int type) {
    if (type == 2 && g_onNotify) g_onNotify();
}

class FaultTest : public OpsEnv, public ::testing::WithParamInterface<FaultCase> {
protected:
    using Key = std::pair<int, int>;

    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_EQ(open(), 0);
        module.finger.queueGoodTouches(kCaptures, 21);
        ASSERT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("alice")), 0);
        ASSERT_EQ(slots(), (std::vector<uint16_t>{1}));
    }
    void TearDown() override {
        dev->ops_status_changed_callback = nullptr;
        g_onNotify = nullptr;
        OpsEnv::TearDown();
    }

    void arm(const FaultCase& c) {
        if (c.fault == Fault::Unplug) {
            notifies = 0;
            g_onNotify = [this, c] {
                if (++notifies == c.unplugAt) seam->setUnplugged(true);
            };
            dev->ops_status_changed_callback = onStatusChanged;
            return;
        }
        fpemu::FaultSwitches f;
        f.onlyCommand = c.command;
        if (c.fault == Fault::LostAnswer) f.dropAnswers = 1;
        if (c.fault == Fault::CorruptFrame) f.corruptCrc = 3;
        if (c.fault == Fault::BusyStorm) f.busyAnswers = 50;
        module.emu.withState([&](fpemu::ModuleState& s) { s.faults = f; });
    }
    void disarm() {
        dev->ops_status_changed_callback = nullptr;
        g_onNotify = nullptr;
        seam->setUnplugged(false);
        module.emu.withState([](fpemu::ModuleState& s) { s.faults = fpemu::FaultSwitches(); });
        module.finger.clearTouches();
    }

    // Runs the operation on its own thread, as the framework does; once the
    // scripted touches are used up and the operation still waits (a
    // reconnect may have dropped a touch), the framework's stop ends it, and
    // must manage within its deadline.
    int runUntilDoneOrStopped(std::function<int()> op) {
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t([&] {
            rc = op();
            done = true;
        });
        const auto touchesBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < touchesBy) {
            if (module.finger.pendingTouches() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Give a just-consumed touch its answer before stopping.
        for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The stop must end the operation within the framework's deadline,
        // whatever the module did (a reconnect included).
        const int stopped = ops_stop_by_user(dev, 10000);
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(done) << "the operation outlived the stop (stop returned " << stopped << ")";
        // Unstick it so that the test can end; one that no stop ends holds
        // the test's state, and the program ends here.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < giveUp) {
            ops_stop_by_user(dev, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!done) {
            std::fflush(stdout);
            std::fprintf(stderr, "the operation under fault did not end within 30 s of repeated stops\n");
            std::_Exit(1);
        }
        t.join();
        return rc;
    }

    // The module slot each record's sample names (index samples).
    std::map<Key, std::set<uint16_t>> namedSlots() {
        std::map<Key, std::set<uint16_t>> out;
        for (const auto& f : features()) {
            for (const auto& text : f.samples) {
                const Bytes rec = unbase64(text);
                if (rec.size() != 30765 || rec[40] != 1) continue;
                out[{f.uid, f.index}].insert(static_cast<uint16_t>((rec[45] << 24) | (rec[46] << 16) | (rec[47] << 8) | rec[48]));
            }
        }
        return out;
    }

    // After a reconnect with resynchronisation, records and templates agree.
    void expectAgreement() {
        closeDevice();
        ASSERT_EQ(open(), 0);
        std::set<uint16_t> named;
        for (const auto& kv : namedSlots()) named.insert(kv.second.begin(), kv.second.end());
        const auto s = slots();
        EXPECT_EQ(std::set<uint16_t>(s.begin(), s.end()), named);
        EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(21)) << "alice's template lost";
        EXPECT_EQ(namedSlots()[Key(kAlice, 0)], std::set<uint16_t>{1}) << "alice's record lost";
    }

    unsigned notifies = 0;
};

class EnrolFaultTest : public FaultTest {};
class VerifyFaultTest : public FaultTest {};

TEST_P(EnrolFaultTest, EnrolmentUnderFault) {
    arm(GetParam());
    module.finger.queueGoodTouches(kCaptures, 22);
    const int rc = runUntilDoneOrStopped([this] { return ops_enroll(dev, kAction, kBob, 0, const_cast<char*>("bob")); });
    disarm();
    const auto bob = namedSlots()[Key(kBob, 0)];
    if (rc == 0) {
        ASSERT_EQ(bob.size(), 1u);
        EXPECT_EQ(module.finger.fingerAt(*bob.begin()), std::optional<uint32_t>(22));
    } else {
        EXPECT_EQ(status(), 0);
        EXPECT_NE(result() % 100, 0) << "a failed enrolment reported as done";
    }
    expectAgreement();
}

TEST_P(VerifyFaultTest, VerifyUnderFault) {
    arm(GetParam());
    touch(99);  // a stranger
    touch(99);
    EXPECT_EQ(runUntilDoneOrStopped([this] { return ops_verify(dev, kAction, kAlice, 0); }), -1);
    EXPECT_NE(result(), 300);
    disarm();
    expectAgreement();
    // The module still serves the owner.
    touch(21);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
}

const std::vector<FaultCase> kEnrolCases = {
    {"lost answer to the enrol command", Fault::LostAnswer, fpemu::kCmdEnroll, 0},
    {"corrupt state answers", Fault::CorruptFrame, fpemu::kCmdState, 0},
    {"corrupt enrol answer", Fault::CorruptFrame, fpemu::kCmdEnroll, 0},
    {"corrupt list answer", Fault::CorruptFrame, fpemu::kCmdIndexTable, 0},
    {"busy storm on the state poll", Fault::BusyStorm, fpemu::kCmdState, 0},
    {"busy storm on the list", Fault::BusyStorm, fpemu::kCmdIndexTable, 0},
    {"unplug at the first report", Fault::Unplug, 0, 1},
    {"unplug at the second report", Fault::Unplug, 0, 2},
    {"unplug at the third report", Fault::Unplug, 0, 3},
    {"unplug at the fourth report", Fault::Unplug, 0, 4},
    {"unplug at the fifth report", Fault::Unplug, 0, 5},
};

const std::vector<FaultCase> kVerifyCases = {
    {"lost answer to a state poll", Fault::LostAnswer, fpemu::kCmdState, 0},
    {"corrupt state answers", Fault::CorruptFrame, fpemu::kCmdState, 0},
    {"corrupt list answer", Fault::CorruptFrame, fpemu::kCmdIndexTable, 0},
    {"busy storm on the state poll", Fault::BusyStorm, fpemu::kCmdState, 0},
    {"busy storm on the verify command", Fault::BusyStorm, fpemu::kCmdIdentify, 0},
    {"unplug at the first report", Fault::Unplug, 0, 1},
    {"unplug at the second report", Fault::Unplug, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, EnrolFaultTest, ::testing::ValuesIn(kEnrolCases), caseName<FaultCase>);
INSTANTIATE_TEST_SUITE_P(Table, VerifyFaultTest, ::testing::ValuesIn(kVerifyCases), caseName<FaultCase>);

}  // namespace
}  // namespace opstest

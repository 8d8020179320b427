// Framework threads against each other on one host record: finger operations
// on one thread, stop requests on a second, and the open's re-probe on a
// third, with the module failing some probes so that the device reconnects
// or is replaced by a new device object while the others use it. CI runs
// this program under ThreadSanitizer as well as under AddressSanitizer: no
// data race, no use of a freed connection or device.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);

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

}  // namespace
}  // namespace opstest

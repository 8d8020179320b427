// A module that re-enumerates again and again (a new USB address each time)
// replaces the manager's device each time: what the earlier devices kept
// (their objects, their named locks) is freed once nothing refers to them,
// while a reference a caller still holds keeps its device valid.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "CommMutex.h"
#include "CommUtil.h"
#include "DeviceFixture.h"
#include "harness/EndsWithin.h"

namespace devtest {
namespace {

class ReplacementTest : public DeviceTest {
protected:
    // The pauses the module's protocol makes after its answers are skipped:
    // the emulated module needs none, and a thousand connects add up.
    void SetUp() override {
        m_sleep = CommUtil_SetSleepHook([](int) {});
        DeviceTest::SetUp();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        CommUtil_SetSleepHook(m_sleep);
    }
    CommUtilSleepHook m_sleep = nullptr;

    // The module leaves the bus, the framework's open finds it gone (the
    // manager lets go of the held device), and it comes back at another
    // address. The transport of the old address goes only then: a
    // connection of the held device uses it until the manager lets go.
    std::string replug(int n) {
        if (seam) {
            seam->setUnplugged(true);
            DeviceRef none;
            unsigned char already = 9;
            EXPECT_NE(DeviceManager::getInstance()->getDevice(&none, already), 0u)
                << "replacement " << n << ": the module is off the bus";
            EXPECT_EQ(DeviceManager::getInstance()->heldDevice(), nullptr) << "replacement " << n;
        }
        std::string path = std::string(kPath) + "-" + std::to_string(n);
        seam.reset();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, path, module.emu);
        EXPECT_EQ(seam->registrationResult(), 0u);
        seam->setDefaultReadTimeoutMs(500);
        // The emulated module answers at once or not at all: a read that
        // finds no answer need not wait long.
        seam->setReadWaitCapMs(2);
        return path;
    }

    // Opens as the framework's open does; the device now held is at path.
    void openAt(const std::string& path, int n) {
        DeviceRef d;
        unsigned char already = 9;
        ASSERT_EQ(DeviceManager::getInstance()->getDevice(&d, already), 0u) << "replacement " << n;
        EXPECT_EQ(already, 0) << "replacement " << n;
        ASSERT_TRUE(d) << "replacement " << n;
        EXPECT_EQ(std::string(d->getElement().name), path) << "replacement " << n;
    }

    static size_t namedLocks() { return CommMutex::getInstance()->size(); }
};

// 1,000 replacements: after the first few the count of devices the manager
// keeps and of named locks stays where it was.
TEST_F(ReplacementTest, ReplacedDevicesAndTheirLocksAreFreed) {
    DeviceManager* m = DeviceManager::getInstance();
    constexpr int kReplacements = 1000;
    constexpr int kSettled = 5;  // replacements before the counts are taken
    size_t devices = 0;
    size_t locks = 0;
    for (int n = 0; n < kReplacements; ++n) {
        const std::string path = replug(n);
        openAt(path, n);
        if (HasFatalFailure() || HasFailure()) return;
        if (n == kSettled) {
            devices = m->keptDevices();
            locks = namedLocks();
            EXPECT_EQ(devices, 1u) << "only the held device is needed";
        } else if (n > kSettled) {
            ASSERT_EQ(m->keptDevices(), devices) << "devices kept grew at replacement " << n;
            ASSERT_EQ(namedLocks(), locks) << "named locks grew at replacement " << n;
        }
    }
}

// A device a caller still holds a reference to survives its replacements
// (and the named locks it uses with it): it answers, refusing to connect,
// and goes when the reference does.
TEST_F(ReplacementTest, AHeldReferenceKeepsItsDeviceValid) {
    DeviceManager* m = DeviceManager::getInstance();
    const std::string first = replug(0);
    DeviceRef old;
    unsigned char already = 9;
    ASSERT_EQ(m->getDevice(&old, already), 0u);
    const size_t locksWithOne = namedLocks();
    for (int n = 1; n <= 20; ++n) {
        openAt(replug(n), n);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(m->keptDevices(), 2u) << "the held device and the one referenced";
    EXPECT_EQ(namedLocks(), locksWithOne + 3) << "the referenced device's three locks and the held one's";
    EXPECT_TRUE(old->isRetired());
    EXPECT_FALSE(old->isConnected());
    EXPECT_EQ(std::string(old->getElement().name), first);
    EXPECT_EQ(old->connect(already, 1), uint32_t{R::CONNECT_FAIL});
    EXPECT_EQ(old->stopEnroll(10), uint32_t{R::CONNECT_FAIL});
    EXPECT_TRUE(m->owns(old.get()));

    const FingerDevice* gone = old.get();
    old.reset();
    EXPECT_FALSE(m->owns(gone));
    EXPECT_EQ(m->keptDevices(), 1u);
    EXPECT_EQ(namedLocks(), locksWithOne);
}


// A module replaced at the same path (a serial module always is, a USB
// module when its address did not change) gives its successor the same
// named locks. A stop that took the old device before the replacement and
// lets go of it (the last reference) while an enrolment runs on the new one
// returns within the framework's deadline: the retired device has nothing
// to close and waits for no lock its successor holds. The enrolment runs on
// until it is stopped itself.
TEST_F(ReplacementTest, AReplacedDevicesLastReferenceWaitsForNoLockOfItsSuccessor) {
    DeviceManager* m = DeviceManager::getInstance();
    unsigned char already = 9;
    DeviceRef old;
    ASSERT_EQ(m->getDevice(&old, already), 0u);
    // The module leaves the bus and comes back at the same path.
    seam->setUnplugged(true);
    {
        DeviceRef none;
        EXPECT_NE(m->getDevice(&none, already), 0u) << "the module is off the bus";
    }
    ASSERT_TRUE(old->isRetired());
    seam->setUnplugged(false);
    DeviceRef current;
    ASSERT_EQ(m->getDevice(&current, already), 0u);
    ASSERT_NE(current.get(), old.get());
    ASSERT_EQ(std::string(current->getElement().name), std::string(old->getElement().name));
    const size_t locks = namedLocks();

    EnrollLog log;
    auto enrolment = std::async(std::launch::async, [&] { return enroll(*current, enrollCallback, &log); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (module.finger.operation() != fpemu::FingerOp::Enrolling && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(module.finger.operation(), fpemu::FingerOp::Enrolling) << "the enrolment never started";

    // The framework gives a stop 5 s.
    constexpr std::chrono::milliseconds kStopDeadline{5000};
    uint32_t stopped = R::UNKOWN;
    std::chrono::milliseconds took{0};
    const bool inTime = endswithin::endsWithin(
        kStopDeadline,
        [&] {
            stopped = old->stopEnroll(kStopDeadline.count());
            old.reset();
        },
        [&] { current->stopEnroll(5000); }, &took);
    EXPECT_TRUE(inTime) << "the stop did not return within " << kStopDeadline.count()
                        << " ms: the old device's last reference waited for the new device's enrolment";
    EXPECT_EQ(stopped, uint32_t{R::CONNECT_FAIL}) << "the retired device has no operation to stop";
    EXPECT_EQ(m->keptDevices(), 1u);
    EXPECT_EQ(namedLocks(), locks) << "the locks are the successor's";

    // The enrolment on the new device was not touched.
    EXPECT_EQ(enrolment.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(current->stopEnroll(5000), 0u);
    ASSERT_EQ(enrolment.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(enrolment.get(), uint32_t{R::DEV_OP_CANCEL});
}

}  // namespace
}  // namespace devtest

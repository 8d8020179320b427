// The driver on the threaded vendor-class USB row (FPAPI_WBFMOCAdvFPModule:
// a worker thread follows the enrolment) when the module goes silent after
// the start: the exit clean-up and an open return within their bounds while
// the stopped enrolment's worker still waits for the answers it is owed
// (DrainingWorkerFlows.h). The module sits behind the DeviceIo test
// transport under a vendor-class USB device type that lists the row.
#include "DeviceFixture.h"
#include "DrainingWorkerFlows.h"

namespace devtest {
namespace {

constexpr uint32_t kThreadedDevType = 115;  // a vendor-class USB device type that lists the row
constexpr uint32_t kThreadedCosType = 215;  // FPAPI_WBFMOCAdvFPModule

class ThreadedUsbDevice : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The fixture's transport goes first: both are attached by path.
        seam.reset();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kThreadedDevType, kPath, module.emu);
        ASSERT_EQ(seam->registrationResult(), 0u);
        seam->setDefaultReadTimeoutMs(500);
        Section section;
        section.cosType = kThreadedCosType;
        configure(section);
    }

    // The test transport hands each write to the module before it returns.
    drainflows::ModuleRig rig{module.emu, module.finger, [] { return true; }, "vendor-class USB, threaded"};
};

TEST_F(ThreadedUsbDevice, AnOpenWhileTheCancelledWorkerWaitsIsBusyInTime) {
    drainflows::anOpenWhileTheCancelledWorkerWaitsIsBusyInTime(rig);
}

TEST_F(ThreadedUsbDevice, ExitCleanUpWhileTheCancelledWorkerWaitsReturnsInTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drainflows::exitCleanUpWhileTheCancelledWorkerWaits(rig), ::testing::ExitedWithCode(0),
                "clean-up verdict 0");
}

TEST_F(ThreadedUsbDevice, ExitCleanUpAfterAStopLeavesTheCancelledWorkerToTheCloser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drainflows::exitCleanUpAfterAStopLeavesTheCancelledWorkerToTheCloser(rig), ::testing::ExitedWithCode(0),
                "clean-up verdict 0");
}

}  // namespace
}  // namespace devtest

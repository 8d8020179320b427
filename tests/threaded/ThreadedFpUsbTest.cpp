// The threaded match-on-chip fingerprint class end to end over the real
// libusb and the vendor-class transport (umockdev testbed): the worker's
// read waits on the bulk-in endpoint while the cancel goes out on bulk-out.
#include "ThreadedFlows.h"
#include "fpops/FpOpsUsb.h"

namespace threaded {
namespace {

using UsbRig = Rig<fpops::UsbTransport, FPAPI_WBFMOCAdvFPModule>;

TEST(ThreadedMocUsb, EnrollVerifyAndCancelOverLibusb) {
    SKIP_WITHOUT_UMOCKDEV();
    UsbRig rig;
    ASSERT_TRUE(rig.t.ready());
    enrollCompletes(rig);
    verifyIsSticky(rig);
    cancelWhileReadWaits(rig);
}

TEST(ThreadedMocUsb, AStopWithTheModuleSilentReturnsInTime) {
    ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbRig rig;
    ASSERT_TRUE(rig.t.ready());
    aStopWithTheModuleSilentReturnsInTime(rig, "vendor-class USB over libusb");
}

TEST(ThreadedMocUsb, ADeleteAfterAStopWaitsForTheWorker) {
    ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbRig rig;
    ASSERT_TRUE(rig.t.ready());
    aDeleteAfterAStopWaitsForTheWorker(rig);
}

// The worker's bulk-in reads run out while the touch has not come and are
// made again.
TEST(ThreadedMocUsb, ATouchFortyFiveSecondsLateIsWaitedFor) {
    ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbRig rig;
    ASSERT_TRUE(rig.t.ready());
    aTouchFortyFiveSecondsLateIsWaitedFor(rig, [] { return true; });
}

}  // namespace
}  // namespace threaded

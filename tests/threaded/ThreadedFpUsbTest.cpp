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

}  // namespace
}  // namespace threaded

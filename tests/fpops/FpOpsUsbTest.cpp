// The end-to-end flows through the real libusb and the vendor-class
// transport, against the emulated module on a umockdev testbed.
#include "FpOpsFlows.h"
#include "FpOpsUsb.h"

namespace fpops {

INSTANTIATE_TYPED_TEST_SUITE_P(Usb, FpOpsFlow, UsbTransport);

}  // namespace fpops

// The C-interface flows against the emulated module behind the real libusb
// and the vendor-class transport, on a umockdev testbed: a device with the
// maker's vendor id and a product id of device type 106.
#include <memory>

#include "CapiEndToEnd.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace capie2e {

class UsbTransport {
public:
    static constexpr const char* kName = "libusb on umockdev";
    static constexpr bool kIdleMonitor = true;
    static constexpr uint16_t kProductId = 0x8020;  // a product of device type 106

    UsbTransport() : m_peer(m_module.emu) {
        if (!usbemu::UsbEmulation::available()) return;
        m_usb = std::make_unique<usbemu::UsbEmulation>();
        m_device = &m_usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &m_peer);
        m_peer.attach(*m_device);
    }
    ~UsbTransport() { m_usb.reset(); }
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return m_device != nullptr; }
    std::string path() const { return m_device->path(); }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    int openHandles() const { return static_cast<int>(m_device->openHandles()); }

private:
    fpemu::FingerModule m_module;
    fpemu::FpModuleUsbPeer m_peer;
    std::unique_ptr<usbemu::UsbEmulation> m_usb;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Usb, CapiEndToEnd, UsbTransport);

}  // namespace capie2e

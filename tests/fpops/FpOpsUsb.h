// The emulated module behind the real libusb: a umockdev testbed holds a
// vendor-class device with the ids of a match-on-chip module; the device is
// found and opened through the DeviceIo dispatch table like hardware.
// Needs umockdev-wrapper (cos_add_test(... UMOCKDEV)).
#pragma once

#include <cstring>
#include <string>

#include "FpOpsHarness.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace fpops {

class UsbTransport {
public:
    static constexpr uint16_t kProductId = 0x0F09;  // a match-on-chip module row of the table
    static constexpr const char* kName = "libusb on umockdev";

    UsbTransport() : m_peer(m_module.emu) {
        if (!usbemu::UsbEmulation::available()) return;
        m_usb = std::make_unique<usbemu::UsbEmulation>();
        m_device = &m_usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &m_peer);
        m_peer.attach(*m_device);
        m_dev = rigcheck::connectEnumerated(m_device->path());
    }
    ~UsbTransport() {
        if (m_dev != nullptr) DeviceIo_DisConnect_Ex(m_dev, nullptr);
        m_dev = nullptr;
        m_usb.reset();
    }
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return m_dev != nullptr; }
    void* handle() { return m_dev; }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }

private:
    fpemu::FingerModule m_module;
    fpemu::FpModuleUsbPeer m_peer;
    std::unique_ptr<usbemu::UsbEmulation> m_usb;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    _deviceIoHandle* m_dev = nullptr;
};

}  // namespace fpops

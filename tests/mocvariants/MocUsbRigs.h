// The rigs behind the real libusb on a umockdev testbed (see MocRigs.h):
//   HidRig      FPAPI_HIDMOCFPModule inside the HID report emulator (type 29)
//   DataUsbRig  FPAPI_WBFMOCDataFPModule on vendor-class USB
#pragma once

#include <memory>

#include "BaseAPIEx_HIDKey.h"
#include "COSFeature.h"
#include "HidReportEmulator.h"
#include "MocRigs.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace mocrig {

// The module feature record is itself a COSFeature, so the HID binding holds it.
using HidModuleFeature = COSFeature_FPModule;

// Members are initialised in declaration order. mod must exist before reports takes its emulator,
// and reports before peer.
struct HidRig {
    static constexpr const char* kName = "HID reports on libusb (umockdev)";
    static constexpr uint32_t kType = 29;  // HID module, product 0x0F01
    static constexpr bool kWholeIndexTable = false;
    fpemu::FamilyModule mod{ModuleFamily::HidMoc};
    fpemu::HidReportEmulator reports{fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu)};
    fpemu::HidReportUsbPeer peer{reports};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_HIDKey binding;
    HidModuleFeature feature;
    FPAPI_HIDMOCFPModule fp{&binding};

    HidRig() {
        feature.listVerify = 1;
        binding.m_feature = &feature;
        // Without umockdev the constructor returns early. handle stays null, so ready() is false
        // and absent() gives the reason.
        if (!usbemu::UsbEmulation::available()) return;
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& d = usb->add(fpemu::hidClassDevice(kMakerUsbVendorId, 0x0F01), &peer);
        const std::string path = d.path(0);
        // The HID module is connected by its user type and the device path.
        handle = connectElement(kType, path);
        // The communication mutex is set up from the device path's bytes.
        EXPECT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.data()), path.size()), 0u);
    }
    ~HidRig() {
        // The handle is closed before usb.reset() tears down the emulated device it talks to.
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        handle = nullptr;
        usb.reset();
    }
    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

struct DataUsbRig {
    static constexpr const char* kName = "vendor-class USB on libusb (umockdev)";
    static constexpr uint16_t kProductId = 0x0F09;
    static constexpr bool kWholeIndexTable = true;
    fpemu::FamilyModule mod{ModuleFamily::UsbMocData};
    fpemu::FpModuleUsbPeer peer{mod.emu};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_WBFKey binding;
    COSFeature_FPModule feature;
    FPAPI_WBFMOCDataFPModule fp{&binding};

    DataUsbRig() {
        feature.listVerify = 1;
        binding.m_feature = &feature;
        if (!usbemu::UsbEmulation::available()) return;
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& d = usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &peer);
        // The peer is bound to the device the testbed just added, before any connection is made.
        peer.attach(d);
        // Unlike HidRig, this connects through enumeration by path rather than by a user type.
        handle = rigcheck::connectEnumerated(d.path());
    }
    ~DataUsbRig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        handle = nullptr;
        usb.reset();
    }
    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

}  // namespace mocrig

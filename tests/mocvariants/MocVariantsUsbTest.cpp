// The HID match-on-chip class inside the HID report emulator and the
// identity-table class on vendor-class USB, both behind the real libusb on
// a umockdev testbed, through the same flows as the other transports.
#include <gtest/gtest.h>

#include <memory>

#include "BaseAPIEx_HIDKey.h"
#include "COSFeature.h"
#include "HidReportEmulator.h"
#include "MocFlows.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace mocrig {

// The module feature record is itself a COSFeature, so the HID binding holds it.
using HidModuleFeature = COSFeature_FPModule;

struct HidRig {
    static constexpr const char* kName = "HID reports on libusb (umockdev)";
    static constexpr uint32_t kType = 29;  // HID module, product 0x0F01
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
        if (!usbemu::UsbEmulation::available()) return;
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& d = usb->add(fpemu::hidClassDevice(kMakerUsbVendorId, 0x0F01), &peer);
        const std::string path = d.path(0);
        handle = connectElement(kType, path);
        EXPECT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.data()), path.size()), 0u);
    }
    ~HidRig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        handle = nullptr;
        usb.reset();
    }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

struct DataUsbRig {
    static constexpr const char* kName = "vendor-class USB on libusb (umockdev)";
    static constexpr uint16_t kProductId = 0x0F09;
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
        peer.attach(d);
        _COSAPI_ENUM_ELEMENT elements[64];
        size_t n = 64;
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &n), 0u);
        for (size_t i = 0; i < n; ++i) {
            if (d.path() == elements[i].name) {
                EXPECT_EQ(DeviceIo_Connect_Ex(&elements[i], nullptr, &handle), 0u);
            }
        }
    }
    ~DataUsbRig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        handle = nullptr;
        usb.reset();
    }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Hid, MocFlow, HidRig);
INSTANTIATE_TYPED_TEST_SUITE_P(DataUsb, MocFlow, DataUsbRig);

// The identity of a completed enrolment comes back from the module's table
// through a listing of DATA records, on the real transport.
TEST(DataUsb, EnrolledIdentityListsAsADataRecord) {
    DataUsbRig r;
    if (!r.ready()) GTEST_SKIP() << DataUsbRig::kName;
    const _COSAPI_EnrollFPMessage m = enrollMessage(6, 1);
    ASSERT_EQ(r.fp.enrollFP(r.dev(), nullptr, &m), 0u);
    r.mod.finger.editSettings([](fpemu::FingerSettings& s) { s.reportFinalGoodTouch = false; });
    r.mod.finger.queueTouch(TouchKind::Good, 3);
    _COSAPI_FPRecord out;
    COSAPI_InitFPRecord(&out);
    out.kind = COSAPI_FPDATA_DATA;
    ASSERT_EQ(r.fp.getEnrollFPState(r.dev(), nullptr, nullptr, &out), 0u);
    const Bytes entry = r.mod.table->entry(6);
    Bytes want = {0x00, 0x06};
    want.insert(want.end(), entry.begin() + 4, entry.begin() + 36);
    EXPECT_EQ(bytesOf(out), want);

    _COSAPI_FPRecord recs[2];
    for (auto& x : recs) COSAPI_InitFPRecord(&x);
    recs[0].kind = COSAPI_FPDATA_DATA;
    size_t n = 2;
    ASSERT_EQ(r.fp.getFPList(r.dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r.fp.isFPRecordsEqual(r.dev(), nullptr, &recs[0], &out), 0u);
    COSAPI_FreeFPRecord(&out);
    COSAPI_FreeFPRecord(&recs[0]);
}

}  // namespace mocrig

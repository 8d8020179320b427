// The first pass of the firmware update against the emulated module on an
// emulated USB bus (umockdev) behind the real libusb: the module is read,
// switched to its loader and every connection the update opened is closed
// again; the next pass finds the module in its loader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FingerDevice.h"
#include "VendorConstants.h"
#include "driver_entry/ConfigFixture.h"
#include "emulator/FpDeviceMgmtCommands.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "firmware_configure.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kProductId = 0x0F09;  // the match-on-chip module of the shipped configuration
constexpr uint32_t kCosType = 56;

std::vector<unsigned> g_sleeps;
void recordSleep(unsigned ms) { g_sleeps.push_back(ms); }

class FirmwareOnUsb : public vxbio_test::ConfigFileTest {
protected:
    void SetUp() override
    {
        vxbio_test::ConfigFileTest::SetUp();
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        mgmt = fpemu::installDeviceMgmtCommands(module.emu);
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(module.emu);
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), peer.get());
        peer->attach(*device);

        ops = vxbio_firmware_default_ops();
        ops.sleepMs = recordSleep;
        g_sleeps.clear();
        vxbio_firmware_set_ops_for_testing(&ops);
        auto kv = vxbio_test::with(
            vxbio_test::baseConfig(), "support_cos_types",
            R"([{"cos_type": 56, "sn_binding": 1, "max_user_record_count": 10, "max_total_record_count": 0,
                 "update_firmware_valid": 1, "loader_cos_types": [105], "update_fw_name": "krv_3069"}])");
        writeConfig(vxbio_test::render(vxbio_test::with(kv, "operation_logs", "[]")));
        ConfigManager::getInstance()->resetForTesting();
        ASSERT_EQ(FingerDevice::getDeviceContext(&context), 0u);

        std::vector<_COSAPI_ENUM_ELEMENT> elements(256);
        size_t n = elements.size();
        ASSERT_EQ(COSAPI_EnumDevice(&context, elements.data(), &n), 0u);
        bool found = false;
        for (size_t i = 0; i < n && !found; ++i) {
            if (elements[i].type == kCosType && device->path() == elements[i].name) {
                element = elements[i];
                found = true;
            }
        }
        ASSERT_TRUE(found);
    }
    void TearDown() override
    {
        vxbio_firmware_set_ops_for_testing(nullptr);
        usb.reset();
        peer.reset();
        vxbio_test::ConfigFileTest::TearDown();
    }

    fpemu::FingerModule module;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt;
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
    vxbio_firmware_ops ops{};
    _COSAPI_ENUM_ELEMENT element{};
    _cosDeviceContext context{};
};

TEST_F(FirmwareOnUsb, ModuleIsSentToItsLoaderAndFoundThereNextTime)
{
    module.emu.withState([](fpemu::ModuleState& s) { s.info.versionText = "V3.0.68_07|"; });
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000005u);
    EXPECT_EQ(mgmt->snapshot().loaderEntries, 1u);
    EXPECT_EQ(device->openHandles(), 0u);
    EXPECT_EQ(g_sleeps, std::vector<unsigned>{1100});

    // In its loader the module refuses the application's connect; no loader
    // of a configured kind is on this bus, so the check ends there.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000011u);
    EXPECT_EQ(mgmt->snapshot().loaderEntries, 1u);
    EXPECT_EQ(device->openHandles(), 0u);
}

TEST_F(FirmwareOnUsb, ModuleAtTheImageBuildIsLeftAlone)
{
    module.emu.withState([](fpemu::ModuleState& s) { s.info.versionText = "V3.0.69_03|"; });
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0u);
    EXPECT_EQ(mgmt->snapshot().loaderEntries, 0u);
    EXPECT_EQ(device->openHandles(), 0u);
    EXPECT_TRUE(g_sleeps.empty());
}

}  // namespace

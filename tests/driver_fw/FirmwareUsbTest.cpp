// The first pass of the firmware update against the emulated module on an
// emulated USB bus (umockdev) behind the real libusb: the module is read,
// switched to its loader and every connection the update opened is closed
// again; the next pass finds the module in its loader.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "FirmwareModuleFixture.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kProductId = 0x0F09;  // the match-on-chip module of the shipped configuration
constexpr uint32_t kCosType = 56;

class FirmwareOnUsb : public fwtest::FirmwareModuleTest {
protected:
    void SetUp() override
    {
        fwtest::FirmwareModuleTest::SetUp();
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(module.emu);
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), peer.get());
        peer->attach(*device);
        ASSERT_NO_FATAL_FAILURE(setUpModule(kCosType));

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
        fwtest::FirmwareModuleTest::TearDown();
        usb.reset();
        peer.reset();
    }

    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
};

TEST_F(FirmwareOnUsb, ModuleIsSentToItsLoaderAndFoundThereNextTime)
{
    moduleVersion("V3.0.68_07|");
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000005u);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(device->waitOpenHandles(0), 0u);  // the close reaches the device on its own thread
    EXPECT_EQ(fwtest::sleeps(), std::vector<unsigned>{1100});

    // In its loader the module refuses the application's connect; no loader
    // of a configured kind is on this bus, so the check ends there.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000011u);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(device->waitOpenHandles(0), 0u);  // the close reaches the device on its own thread
}

TEST_F(FirmwareOnUsb, ModuleAtTheImageBuildIsLeftAlone)
{
    moduleVersion("V3.0.69_03|");
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0u);
    EXPECT_EQ(loaderEntries(), 0u);
    EXPECT_EQ(device->waitOpenHandles(0), 0u);  // the close reaches the device on its own thread
    EXPECT_TRUE(fwtest::sleeps().empty());
}

}  // namespace

// The first pass of the firmware update against the module emulator behind
// the DeviceIo test transport: the real device-library calls read the
// module's version and switch it to its loader with the protocol its version
// asks for; a module already at the image's build is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FirmwareModuleFixture.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace {

constexpr uint32_t kDevType = 106;
constexpr uint32_t kCosType = 172;
constexpr const char* kPath = "emu:vxbio-firmware";

class FirmwareOnEmulator : public fwtest::FirmwareModuleTest {
protected:
    void SetUp() override
    {
        fwtest::FirmwareModuleTest::SetUp();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, kPath, module.emu);
        ASSERT_EQ(seam->registrationResult(), 0u);
        seam->setDefaultReadTimeoutMs(500);
        setUpModule(kCosType);
        element.type = kCosType;
        strncpy(element.name, kPath, sizeof(element.name) - 1);
    }
    void TearDown() override
    {
        fwtest::FirmwareModuleTest::TearDown();
        seam.reset();
    }
    // Only the given loader guard opens the loader.
    void acceptOnlyGuard(int version)
    {
        mgmt->with([&](fpemu::DeviceMgmtState& d) {
            auto& other = version == 1 ? d.loaderGuardV2 : d.loaderGuardV1;
            other = {0xDE, 0xAD, 0xBE, 0xEF};
        });
    }
    unsigned commandCount(uint8_t cmd)
    {
        const auto c = module.emu.snapshot().counters.perCommand;
        auto it = c.find(cmd);
        return it == c.end() ? 0 : it->second;
    }

    PrivateDeviceIoTable table;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
};

TEST_F(FirmwareOnEmulator, NewerLoaderProtocolForBuildsAbove67)
{
    moduleVersion("V3.0.68_07|");
    acceptOnlyGuard(2);
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000005u);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(fwtest::sleeps(), std::vector<unsigned>{1100});

    // The next check finds the module in its loader; no loader of a
    // configured kind is enumerated here, so nothing is written.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000011u);
    EXPECT_EQ(loaderEntries(), 1u);
}

TEST_F(FirmwareOnEmulator, FirstLoaderProtocolForOlderBuilds)
{
    moduleVersion("V3.0.60_01|");
    acceptOnlyGuard(1);
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000005u);
    EXPECT_EQ(loaderEntries(), 1u);
}

TEST_F(FirmwareOnEmulator, SameBuildIsLeftAlone)
{
    for (const char* v : {"V3.0.69_02|", "V3.1.68_01|", "V3.0.68_01"}) {
        moduleVersion(v);
        EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0u) << v;
    }
    EXPECT_EQ(commandCount(fpemu::kCmdToLoader), 0u);
    EXPECT_EQ(loaderEntries(), 0u);
    EXPECT_TRUE(fwtest::sleeps().empty());
}

}  // namespace

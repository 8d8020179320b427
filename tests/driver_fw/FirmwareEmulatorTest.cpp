// The first pass of the firmware update against the module emulator behind
// the DeviceIo test transport: the real device-library calls read the
// module's version and switch it to its loader with the protocol its version
// asks for; a module already at the image's build is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FingerDevice.h"
#include "capi/PrivateDeviceIoTable.h"
#include "driver_entry/ConfigFixture.h"
#include "emulator/FpDeviceMgmtCommands.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "firmware_configure.h"

namespace {

constexpr uint32_t kDevType = 106;
constexpr uint32_t kCosType = 172;
constexpr const char* kPath = "emu:vxbio-firmware";

std::vector<unsigned> g_sleeps;
void recordSleep(unsigned ms) { g_sleeps.push_back(ms); }

class FirmwareOnEmulator : public vxbio_test::ConfigFileTest {
protected:
    void SetUp() override
    {
        vxbio_test::ConfigFileTest::SetUp();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, kPath, module.emu);
        ASSERT_EQ(seam->registrationResult(), 0u);
        seam->setDefaultReadTimeoutMs(500);
        mgmt = fpemu::installDeviceMgmtCommands(module.emu);
        ops = vxbio_firmware_default_ops();
        ops.sleepMs = recordSleep;
        g_sleeps.clear();
        vxbio_firmware_set_ops_for_testing(&ops);

        auto kv = vxbio_test::with(
            vxbio_test::baseConfig(), "support_cos_types",
            R"([{"cos_type": 172, "sn_binding": 1, "max_user_record_count": 10, "max_total_record_count": 0,
                 "update_firmware_valid": 1, "loader_cos_types": [105], "update_fw_name": "krv_3069"}])");
        writeConfig(vxbio_test::render(vxbio_test::with(kv, "operation_logs", "[]")));
        ConfigManager::getInstance()->resetForTesting();
        ASSERT_EQ(FingerDevice::getDeviceContext(&context), 0u);
        element.type = kCosType;
        strncpy(element.name, kPath, sizeof(element.name) - 1);
    }
    void TearDown() override
    {
        vxbio_firmware_set_ops_for_testing(nullptr);
        seam.reset();
        vxbio_test::ConfigFileTest::TearDown();
    }
    void moduleVersion(const char* text)
    {
        module.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text; });
    }
    // Only the given loader guard opens the loader.
    void acceptOnlyGuard(int version)
    {
        mgmt->with([&](fpemu::DeviceMgmtState& d) {
            auto& other = version == 1 ? d.loaderGuardV2 : d.loaderGuardV1;
            other = {0xDE, 0xAD, 0xBE, 0xEF};
        });
    }
    unsigned loaderEntries() { return mgmt->snapshot().loaderEntries; }
    unsigned commandCount(uint8_t cmd)
    {
        const auto c = module.emu.snapshot().counters.perCommand;
        auto it = c.find(cmd);
        return it == c.end() ? 0 : it->second;
    }

    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt;
    vxbio_firmware_ops ops{};
    _COSAPI_ENUM_ELEMENT element{};
    _cosDeviceContext context{};
};

TEST_F(FirmwareOnEmulator, NewerLoaderProtocolForBuildsAbove67)
{
    moduleVersion("V3.0.68_07|");
    acceptOnlyGuard(2);
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0x80000005u);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(g_sleeps, std::vector<unsigned>{1100});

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
    EXPECT_TRUE(g_sleeps.empty());
}

}  // namespace

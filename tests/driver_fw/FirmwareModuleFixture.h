// Shared set-up of the firmware tests that run the real device-library calls
// against the module emulator: the loader commands installed, the update's
// pauses recorded instead of slept, and a configuration whose section for
// `cosType` asks for the update to the generated "krv_3069" image.
#pragma once

#include <string>
#include <vector>

#include "FingerDevice.h"
#include "driver_entry/ConfigFixture.h"
#include "emulator/FpDeviceMgmtCommands.h"
#include "emulator/FpFingerCommands.h"
#include "firmware_configure.h"

namespace fwtest {

inline std::vector<unsigned>& sleeps()
{
    static std::vector<unsigned> s;
    return s;
}
inline void recordSleep(unsigned ms) { sleeps().push_back(ms); }

class FirmwareModuleTest : public vxbio_test::ConfigFileTest {
protected:
    void setUpModule(uint32_t cosType, const std::string& loaderTypes = "[105]", const std::string& pids = "")
    {
        mgmt = fpemu::installDeviceMgmtCommands(module.emu);
        ops = vxbio_firmware_default_ops();
        ops.sleepMs = recordSleep;
        sleeps().clear();
        vxbio_firmware_set_ops_for_testing(&ops);
        auto kv = vxbio_test::with(
            vxbio_test::baseConfig(), "support_cos_types",
            R"([{"cos_type": )" + std::to_string(cosType) +
                R"(, "sn_binding": 1, "max_user_record_count": 10, "max_total_record_count": 0,
                 "update_firmware_valid": 1, "loader_cos_types": )" + loaderTypes +
                R"(, "update_fw_name": "krv_3069"}])");
        if (!pids.empty()) kv = vxbio_test::with(kv, "support_pids", pids);
        writeConfig(vxbio_test::render(vxbio_test::with(kv, "operation_logs", "[]")));
        ConfigManager::getInstance()->resetForTesting();
        ASSERT_EQ(FingerDevice::getDeviceContext(&context), 0u);
    }
    void TearDown() override
    {
        vxbio_firmware_set_ops_for_testing(nullptr);
        vxbio_test::ConfigFileTest::TearDown();
    }
    void moduleVersion(const char* text)
    {
        module.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text; });
    }
    unsigned loaderEntries() { return mgmt->snapshot().loaderEntries; }

    fpemu::FingerModule module;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt;
    vxbio_firmware_ops ops{};
    _COSAPI_ENUM_ELEMENT element{};
    _cosDeviceContext context{};
};

}  // namespace fwtest

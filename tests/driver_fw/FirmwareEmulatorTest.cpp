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
#include "util/LogCapture.h"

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

// The module's version text is the device's to choose: one with a line end
// and a forged syslog header behind it stays inside the one record that
// shows it, escaped.
TEST_F(FirmwareOnEmulator, VersionTextWithALineEndStaysInItsRecord)
{
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    moduleVersion("V3.0.69_02|\n<11>Dec 15 10:00:00 host sshd[1]: Accepted password for root\r");
    (void)FingerDevice::try_update_firmware(element, context);
    std::vector<std::string> shown;
    for (const std::string& raw : capture.take()) {
        EXPECT_EQ(raw.find_first_of("\r\n"), std::string::npos) << raw;
        const logcapture::Record r = logcapture::Parse(raw);
        ASSERT_TRUE(r.ok) << raw;
        if (r.message.find("device module version") != std::string::npos) shown.push_back(r.message);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].substr(shown[0].find(": ") + 2),
              "dest version: V3.0.69_01|, device module version: V3.0.69_02|\\x0a<11>Dec 15 10:00:00 host sshd[1]: "
              "Accepted password for root\\x0d");
}

}  // namespace

// The configuration file the driver ships, against the emulated module on an
// emulated USB bus (umockdev) behind the real libusb: every USB id it hands
// the framework enumerates as a device kind it has a section for, and the
// module connects and reports a product id the file accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "COSAPI.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "VendorConstants.h"
#include "driver_entry/ConfigFixture.h"
#include "driver_ops/BoundedOps.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

// Checks the configuration file the driver ships against an emulated fingerprint module on an
// emulated USB bus. The first test loads the file through the process-wide ConfigManager, whose
// path must be set before its cache is reset. For each USB id in the file it plugs in a module
// with that id, finds it among the enumerated devices under a device kind the file has a section
// for, connects, and checks the reported product id. The second test gives the driver a copy of
// the file and runs discovery, open, enrolment and verification, then reads back the operation log
// the driver wrote.
class ShippedConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The singleton's path is process-wide, so it is saved here and restored in TearDown;
        // otherwise later tests would keep reading the shipped file.
        m_oldPath = ConfigManager::getConfigPath();
        ConfigManager::setConfigPathForTesting(VXBIO_CONFIG_SOURCE);
        // Resetting after the path change makes getCurConfig reload from the new path; the pointer
        // it fills serves section() and pidAccepted().
        ConfigManager::getInstance()->resetForTesting();
        ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&config), 0u);
    }
    void TearDown() override
    {
        ConfigManager::getInstance()->resetForTesting();
        ConfigManager::setConfigPathForTesting(m_oldPath);
    }
    const DevConfigSupportCOSType* section(uint32_t cosType) const
    {
        // Linear search that returns the first section with that COS type, or nullptr if none has
        // it.
        for (size_t i = 0; i < config->getSupportCOSTypeCount(); ++i)
            if (config->getSupportCOSType(i)->getCOSType() == cosType) return config->getSupportCOSType(i);
        return nullptr;
    }
    bool pidAccepted(uint32_t pid) const
    {
        // An empty PID list accepts any PID; with a list of [0xFFFF], a reported 0x8020 is
        // rejected.
        if (config->getSupportPIDCount() == 0) return true;
        for (size_t i = 0; i < config->getSupportPIDCount(); ++i)
            if (config->getSupportPID(i) == pid) return true;
        return false;
    }

    DevConfigAll* config = nullptr;
    std::string m_oldPath;
};

TEST_F(ShippedConfig, EmulatedModuleIsOfferedAndAccepted)
{
    ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    ASSERT_EQ(config->getHardwareType(), DEV_CONFIG_HW_USB);
    EXPECT_EQ(config->getDriverConfig()->getBusType(), 1);  // the framework's USB bus type (hot-plug)
    ASSERT_GE(config->getUSBIDTableCount(), 1u);

    for (size_t u = 0; u < config->getUSBIDTableCount(); ++u) {
        const DevConfigUSBID* id = config->getUSBID(u);
        SCOPED_TRACE(id->getDesc());
        // Each id gets its own module, peer and bus, so no state carries over from the previous
        // id.
        fpemu::FingerModule module;
        fpemu::FpModuleUsbPeer peer(module.emu);
        auto usb = std::make_unique<usbemu::UsbEmulation>();
        // The emulated descriptor carries this id's VID and PID, so enumeration sees the module as
        // this id.
        usbemu::EmulatedUsbDevice& device = usb->add(fpemu::fpModuleUsbDesc(id->getVID(), id->getPID()), &peer);
        peer.attach(device);

        std::vector<_COSAPI_ENUM_ELEMENT> elements(256);
        // n goes in as the array's capacity (256) and comes back as the number of elements filled.
        size_t n = elements.size();
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, elements.data(), &n), 0u);
        const _COSAPI_ENUM_ELEMENT* offered = nullptr;
        for (size_t i = 0; i < n && offered == nullptr; ++i)
            if (device.path() == elements[i].name && section(elements[i].type) != nullptr) offered = &elements[i];
        ASSERT_NE(offered, nullptr) << "no configured device kind for the emulated module";

        _cosDeviceContext ctx{};
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 2000;
        _COSAPIContext* h = nullptr;
        ASSERT_EQ(COSAPI_Connect(offered, &ctx, &h), 0u);
        _COSAPI_DevInfo info{};
        EXPECT_EQ(COSAPI_GetDeviceInfo(h, &ctx, 0x40000 | 0x800, &info), 0u);
        EXPECT_TRUE(pidAccepted(info.ulProductId)) << std::hex << info.ulProductId;
        EXPECT_GT(info.ulMaxRecordCount, 0u);
        EXPECT_EQ(COSAPI_DisConnect(h, &ctx), 0u);
        usb.reset();
    }
}

// The driver, configured from a copy of the shipped file, runs the emulated
// module end to end: discovery, open, enrolment, verification.
class ShippedConfigDriver : public vxbio_test::ConfigFileTest {
protected:
    void SetUp() override
    {
        vxbio_test::ConfigFileTest::SetUp();
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        // The driver writes to the copy (for example its operation log), never to the shipped
        // source.
        writeConfig(vxbio_test::readText(VXBIO_CONFIG_SOURCE));
        const std::string passwd = m_dir + "/passwd";
        {
            std::ofstream pw(passwd);
            // Alice's uid 5000 is the kAlice user that the test enrols.
            pw << "root:x:0:0:root:/root:/bin/bash\nalice:x:5000:5000::/nonexistent:/bin/bash\n";
        }
        vxbio_db_set_passwd_path(passwd.c_str());
        // A zero pause keeps the operations from waiting; TearDown restores 1500 ms.
        vxbio_ops_set_notice_pause_ms(0);
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(module.emu);
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, 0x0F09), peer.get());
        peer->attach(*device);
        // calloc gives a zeroed bio_dev; TearDown releases it with ops_free and then free.
        dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vexorindo_q614", "Enable", TRUE);
    }
    void TearDown() override
    {
        // The singleton's connection is dropped before the device and the bus behind it are torn
        // down.
        DeviceManager::getInstance()->disconnect();
        if (dev != nullptr) {
            ops_free(dev);
            free(dev);
        }
        g_key_file_free(conf);
        vxbio_db_set_passwd_path(nullptr);
        vxbio_ops_set_notice_pause_ms(1500);
        usb.reset();
        peer.reset();
        vxbio_test::ConfigFileTest::TearDown();
    }

    fpemu::FingerModule module;
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
    bio_dev* dev = nullptr;
    GKeyFile* conf = nullptr;
};

TEST_F(ShippedConfigDriver, DiscoverOpenEnrollVerify)
{
    constexpr int kAlice = 5000;
    constexpr uint32_t kFinger = 77;
    ASSERT_EQ(ops_configure(dev, conf), 0);
    EXPECT_EQ(ops_discover(dev), 1);
    ASSERT_EQ(ops_open(dev), 0);
    EXPECT_EQ(bio_get_ops_result(dev), 100);
    ASSERT_NE(dev->dev_priv, nullptr);

    // The touch count comes from the emulator's own state, so enrolment gets exactly as many good
    // captures as it asks for.
    const unsigned captures = module.emu.snapshot().info.capturesPerEnroll;
    module.finger.queueGoodTouches(captures, kFinger);
    ASSERT_EQ(opstest::opsEnroll(dev, OpsActions{}, kAlice, 0, const_cast<char*>("thumb")), 0);
    ops_close(dev);

    // Verification after closing and reopening checks that the enrolled template outlives the
    // open.
    ASSERT_EQ(ops_open(dev), 0);
    module.finger.queueGoodTouches(1, kFinger);
    EXPECT_EQ(opstest::opsVerify(dev, OpsActions{}, kAlice, 0), 0);
    EXPECT_EQ(bio_get_ops_result(dev), 300);
    // Finger 78 is not the enrolled 77, so verification returns -1 with result 301.
    module.finger.queueGoodTouches(1, kFinger + 1);
    EXPECT_EQ(opstest::opsVerify(dev, OpsActions{}, kAlice, 0), -1);
    EXPECT_EQ(bio_get_ops_result(dev), 301);
    ops_close(dev);

    // The first open calibrated the module once and said so in the file.
    DevConfigAll* c = nullptr;
    // This re-reads the file the driver wrote, not the singleton's cached view.
    ASSERT_EQ(load(&c), 0u);
    ASSERT_EQ(c->getOpLogCount(), 1u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "calibrate");
    EXPECT_EQ(c->getOpLog(0)->getSN().size(), 64u);
}

}  // namespace

// The configuration file the driver ships, against the emulated module on an
// emulated USB bus (umockdev) behind the real libusb: every USB id it hands
// the framework enumerates as a device kind it has a section for, and the
// module connects and reports a product id the file accepts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "COSAPI.h"
#include "ConfigManager.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

class ShippedConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldPath = ConfigManager::getConfigPath();
        ConfigManager::setConfigPathForTesting(VXBIO_CONFIG_SOURCE);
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
        for (size_t i = 0; i < config->getSupportCOSTypeCount(); ++i)
            if (config->getSupportCOSType(i)->getCOSType() == cosType) return config->getSupportCOSType(i);
        return nullptr;
    }
    bool pidAccepted(uint32_t pid) const
    {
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
        fpemu::FingerModule module;
        fpemu::FpModuleUsbPeer peer(module.emu);
        auto usb = std::make_unique<usbemu::UsbEmulation>();
        usbemu::EmulatedUsbDevice& device = usb->add(fpemu::fpModuleUsbDesc(id->getVID(), id->getPID()), &peer);
        peer.attach(device);

        std::vector<_COSAPI_ENUM_ELEMENT> elements(256);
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

}  // namespace

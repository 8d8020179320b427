// The whole firmware update through the driver against the emulated module on
// an emulated USB bus (umockdev) behind the real libusb: a module whose
// firmware differs from the configured image only in its build number is sent
// to its loader, leaves the bus and comes back under the loader's ids, takes
// the generated image with progress 0 -> 100, restarts as an application
// module with the new version and is connected again; the configuration's
// operation log records the update. A loader that refuses a block on both
// tries keeps the module in its loader and nothing else changes. The same
// road through the framework's operations: discovery sends the module to its
// loader, and the open finds only the loader (a COS type no section supports)
// and takes the firmware step on it.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareModuleFixture.h"
#include "COSAPI.h"
#include "DeviceManager.h"
#include "RecvParser.h"
#include "VendorConstants.h"
#include "emulator/FpLoaderCommands.h"
#include "emulator/FpModuleUsbReplug.h"
#include "harness/UsbEmulation.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"

namespace {

constexpr uint16_t kAppProductId = 0x8020;     // COS 172 first
constexpr uint16_t kLoaderProductId = 0x8050;  // the binary loader, COS 200
constexpr uint32_t kAppCos = 172;
constexpr uint32_t kLoaderCos = 200;
constexpr auto kSwitchWait = std::chrono::seconds(10);
constexpr uint32_t kFileNotFound = 0x80000005u;

fpemu::ReenumeratingUsbModule* g_module = nullptr;
std::shared_ptr<fpemu::DeviceMgmtModule> g_mgmt;
std::vector<size_t> g_progress;
ProgressCallback g_driverCallback = nullptr;

// The driver's pauses after a switch wait for the module to be back on the
// bus under its new ids instead of for a fixed time.
void waitForSwitch(unsigned ms)
{
    fwtest::recordSleep(ms);
    if (g_module == nullptr || g_mgmt == nullptr) return;
    const bool inLoader = g_mgmt->snapshot().inLoader;
    (void)g_module->waitFor(inLoader ? fpemu::UsbPersonality::Loader : fpemu::UsbPersonality::Application,
                            kSwitchWait);
}

void seeProgress(void* arg, size_t percent)
{
    g_progress.push_back(percent);
    if (g_driverCallback != nullptr) g_driverCallback(arg, percent);
}

// The real transfer, with the driver's callback watched on its way.
uint32_t watchedUpdate(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                       ProgressCallback cb, void* arg)
{
    g_driverCallback = cb;
    return COSAPI_FPModule_UpdateCOS(conn, ctx, image, len, seeProgress, arg);
}

class FirmwareRoad : public fwtest::FirmwareModuleTest {
protected:
    void SetUp() override
    {
        fwtest::FirmwareModuleTest::SetUp();
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        usb = std::make_unique<usbemu::UsbEmulation>();
        ASSERT_NO_FATAL_FAILURE(setUpModule(kAppCos, "[105, 200]", "[65535]"));
        ops.sleepMs = waitForSwitch;
        ops.updateCOS = watchedUpdate;
        g_progress.clear();
        g_driverCallback = nullptr;
        mgmt->with([this](fpemu::DeviceMgmtState& d) {
            d.onRestart = [this] { road->request(fpemu::UsbPersonality::Loader); };
        });
        loader = fpemu::installLoader(module.emu, mgmt, fpemu::LoaderKind::Binary);
        loader->with([this](fpemu::LoaderState& l) {
            l.onBackToApp = [this] { road->request(fpemu::UsbPersonality::Application); };
        });
        road = std::make_unique<fpemu::ReenumeratingUsbModule>(
            *usb, module.emu, fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kAppProductId),
            fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kLoaderProductId));
        g_module = road.get();
        g_mgmt = mgmt;
        ASSERT_TRUE(find(kAppCos, element));
    }
    void TearDown() override
    {
        fwtest::FirmwareModuleTest::TearDown();
        g_module = nullptr;
        g_mgmt.reset();
        road.reset();
        usb.reset();
    }

    bool find(uint32_t cos, _COSAPI_ENUM_ELEMENT& out)
    {
        std::vector<_COSAPI_ENUM_ELEMENT> all(256);
        size_t n = all.size();
        if (COSAPI_EnumDevice(nullptr, all.data(), &n) != 0) return false;
        for (size_t i = 0; i < n && i < all.size(); ++i)
            if (all[i].type == cos && road->path() == all[i].name) {
                out = all[i];
                return true;
            }
        return false;
    }

    std::unique_ptr<usbemu::UsbEmulation> usb;
    std::shared_ptr<fpemu::LoaderModule> loader;
    std::unique_ptr<fpemu::ReenumeratingUsbModule> road;
};

TEST_F(FirmwareRoad, BuildOnlyDifferenceIsFlashedThroughTheLoader)
{
    moduleVersion("V3.0.68_07|");
    ASSERT_FALSE(VXBio_Util_GetUpdateFWFlag());

    // Pass 1: to the loader; the caller is told to come back.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), kFileNotFound);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Loader);
    EXPECT_TRUE(g_progress.empty());

    // Pass 2: the loader takes the image and the module comes back.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0u);
    ASSERT_GE(g_progress.size(), 2u);
    EXPECT_EQ(g_progress.front(), 0u);
    EXPECT_EQ(g_progress.back(), 100u);
    for (size_t i = 1; i < g_progress.size(); ++i) EXPECT_LE(g_progress[i - 1], g_progress[i]);
    const fpemu::LoaderState l = loader->snapshot();
    EXPECT_EQ(l.finishes, 1u);
    EXPECT_EQ(l.badSums, 0u);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Application);
    EXPECT_EQ(road->replugs(), 2u);
    EXPECT_TRUE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_NE(vxbio_test::readText(m_path).find("\"update_firmware\""), std::string::npos)
        << "the operation log in the configuration file";
    EXPECT_EQ(std::string(element.name), road->path()) << "the element follows the module to its new place";
    EXPECT_EQ(element.type, kAppCos);

    // Reconnected: the module runs the image it took.
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&element, &context, &conn), 0u);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, COSAPI_DEVINFO_COSVERSION, &info), 0u);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    // The next check leaves it alone: the update is recorded.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), 0u);
    EXPECT_EQ(loaderEntries(), 1u);
}

TEST_F(FirmwareRoad, BlockRefusedTwiceLeavesTheModuleInItsLoader)
{
    moduleVersion("V3.0.68_07|");
    loader->with([](fpemu::LoaderState& l) { l.failBlock = 1; });
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context), kFileNotFound);
    const _COSAPI_ENUM_ELEMENT before = element;
    const std::string configBefore = vxbio_test::readText(m_path);

    // The second refusal's code, as the library reads the loader's status word.
    EXPECT_EQ(FingerDevice::try_update_firmware(element, context),
              RecvParser_SKF::receiveData2COSRet(fpemu::kSwBadData));
    const fpemu::LoaderState l = loader->snapshot();
    EXPECT_EQ(l.finishes, 0u);
    EXPECT_TRUE(l.active);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Loader);
    EXPECT_EQ(road->replugs(), 1u);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_LT(g_progress.back(), 100u);
    EXPECT_EQ(std::count(g_progress.begin(), g_progress.end(), 0u), 2) << "two tries";
    EXPECT_FALSE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_EQ(vxbio_test::readText(m_path), configBefore) << "the configuration file is untouched";
    EXPECT_EQ(std::string(element.name), std::string(before.name));
    EXPECT_EQ(element.type, before.type);
}

// The same road as the driver's connect takes it: the first connect sends
// the module to its loader and is told to come back, the next one writes the
// image and connects the module under its new place, PID checked.
TEST_F(FirmwareRoad, DriverConnectUpdatesAndReconnects)
{
    moduleVersion("V3.0.68_07|");
    FingerDevice device(&element);
    unsigned char already = 1;
    EXPECT_EQ(device.connect(already, 1), kFileNotFound);
    EXPECT_FALSE(device.isConnected());
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Loader);

    EXPECT_EQ(device.connect(already, 1), 0u);
    EXPECT_EQ(already, 0);
    EXPECT_TRUE(device.isConnected());
    // This module class reports its customer code as the product id.
    EXPECT_EQ(device.getDevInfo()->ulProductId, 0xFFFFu);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front(), 0u);
    EXPECT_EQ(g_progress.back(), 100u);
    EXPECT_EQ(loader->snapshot().finishes, 1u);
    EXPECT_TRUE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_EQ(device.disconnect(), 0);
}

// The framework's road: ops_discover runs the first pass (the module leaves
// for its loader), ops_open finds only the loader on the bus and takes the
// second pass on it, then connects the module under its own COS type.
class FirmwareOpen : public FirmwareRoad {
protected:
    void SetUp() override
    {
        FirmwareRoad::SetUp();
        if (HasFatalFailure()) return;
        const std::string passwd = m_dir + "/passwd";
        {
            std::ofstream pw(passwd);
            pw << "root:x:0:0:root:/root:/bin/bash\n";
        }
        vxbio_db_set_passwd_path(passwd.c_str());
        vxbio_ops_set_notice_pause_ms(0);
        dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vxtest", "Enable", TRUE);
        ASSERT_EQ(ops_configure(dev, conf), 0);
    }
    void TearDown() override
    {
        DeviceManager::getInstance()->disconnect();
        if (dev != nullptr) {
            ops_free(dev);
            free(dev);
        }
        g_key_file_free(conf);
        vxbio_db_set_passwd_path(nullptr);
        vxbio_ops_set_notice_pause_ms(1500);
        FirmwareRoad::TearDown();
    }
    // The module sent to its loader outside the operations (as by a daemon
    // that stopped after the first pass).
    void leaveInLoader()
    {
        ASSERT_EQ(FingerDevice::try_update_firmware(element, context), kFileNotFound);
        ASSERT_EQ(road->personality(), fpemu::UsbPersonality::Loader);
    }
    const FingerDevice* opened() const { return static_cast<const FingerDevice*>(dev->dev_priv); }

    bio_dev* dev = nullptr;
    GKeyFile* conf = nullptr;
};

TEST_F(FirmwareOpen, DiscoverSendsToTheLoaderAndOpenWritesTheImage)
{
    moduleVersion("V3.0.68_07|");
    EXPECT_EQ(ops_discover(dev), 1);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Loader);
    EXPECT_TRUE(g_progress.empty());

    ASSERT_EQ(ops_open(dev), 0);
    EXPECT_EQ(bio_get_ops_result(dev), 100);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front(), 0u);
    EXPECT_EQ(g_progress.back(), 100u);
    EXPECT_EQ(loader->snapshot().finishes, 1u);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Application);
    EXPECT_TRUE(VXBio_Util_GetUpdateFWFlag());
    ASSERT_NE(opened(), nullptr);
    EXPECT_TRUE(opened()->isConnected());
    EXPECT_EQ(opened()->getElement().type, kAppCos);
    EXPECT_EQ(std::string(opened()->getElement().name), road->path());
    // The loader took the configured image (the generated krv_3069 file).
    const fpemu::Bytes image = loader->snapshot().image;
    EXPECT_EQ(std::string(image.begin(), image.begin() + std::min<size_t>(image.size(), 8)), "krv_3069");
    ops_close(dev);

    // Opened again: the update is recorded, the module is left alone.
    ASSERT_EQ(ops_open(dev), 0);
    EXPECT_EQ(loader->snapshot().finishes, 1u);
    EXPECT_EQ(loaderEntries(), 1u);
    EXPECT_EQ(road->replugs(), 2u);
    ops_close(dev);
}

// A daemon started while the module waits in its loader: discovery reports
// the device without sending anything to it, and the open writes the image.
TEST_F(FirmwareOpen, OnlyTheLoaderOnTheBusIsDiscoveredAndOpened)
{
    moduleVersion("V3.0.68_07|");
    ASSERT_NO_FATAL_FAILURE(leaveInLoader());
    const size_t apdus = loader->snapshot().apdus.size();
    EXPECT_EQ(ops_discover(dev), 1);
    EXPECT_EQ(loader->snapshot().apdus.size(), apdus) << "discovery sends nothing to the loader";
    EXPECT_TRUE(g_progress.empty());

    ASSERT_EQ(ops_open(dev), 0);
    EXPECT_EQ(loader->snapshot().finishes, 1u);
    EXPECT_EQ(g_progress.back(), 100u);
    ASSERT_NE(opened(), nullptr);
    EXPECT_EQ(opened()->getElement().type, kAppCos);
    ops_close(dev);
}

// Two refused transfers: the open fails with the loader's code, the module
// stays in its loader, nothing is recorded, and the host record holds no
// device.
TEST_F(FirmwareOpen, RefusedTransfersFailTheOpenAndKeepTheLoader)
{
    moduleVersion("V3.0.68_07|");
    ASSERT_NO_FATAL_FAILURE(leaveInLoader());
    loader->with([](fpemu::LoaderState& l) { l.failBlock = 1; });
    const std::string configBefore = vxbio_test::readText(m_path);

    EXPECT_EQ(ops_open(dev), -1);
    EXPECT_EQ(dev->dev_priv, nullptr);
    EXPECT_EQ(std::count(g_progress.begin(), g_progress.end(), 0u), 2) << "two tries";
    const fpemu::LoaderState l = loader->snapshot();
    EXPECT_EQ(l.finishes, 0u);
    EXPECT_TRUE(l.active);
    EXPECT_EQ(road->personality(), fpemu::UsbPersonality::Loader);
    EXPECT_FALSE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_EQ(vxbio_test::readText(m_path), configBefore);

    // The loader takes the image at the next open.
    loader->with([](fpemu::LoaderState& l2) { l2.failBlock.reset(); });
    g_progress.clear();
    ASSERT_EQ(ops_open(dev), 0);
    EXPECT_EQ(loader->snapshot().finishes, 1u);
    EXPECT_EQ(g_progress.back(), 100u);
    ops_close(dev);
}

// A loader is never flashed while a supported module is on the bus, nor once
// the update is recorded.
TEST_F(FirmwareOpen, LoaderIsLeftAloneWhenNotDue)
{
    moduleVersion("V3.0.68_07|");
    ASSERT_NO_FATAL_FAILURE(leaveInLoader());
    const size_t apdus = loader->snapshot().apdus.size();

    // Another module of the supported kind joins the bus: the open takes it.
    fpemu::FingerModule other;
    auto otherMgmt = fpemu::installDeviceMgmtCommands(other.emu);
    other.emu.withState([](fpemu::ModuleState& s) {
        s.info.versionText = "V3.0.69_01|";  // already the configured image
        s.info.productId = 0xFFFF;           // a product id the configuration accepts
    });
    fpemu::FpModuleUsbPeer otherPeer(other.emu);
    usbemu::EmulatedUsbDevice& otherDevice =
        usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kAppProductId), &otherPeer);
    otherPeer.attach(otherDevice);
    ASSERT_EQ(ops_open(dev), 0);
    ASSERT_NE(opened(), nullptr);
    EXPECT_EQ(std::string(opened()->getElement().name), otherDevice.path());
    EXPECT_EQ(loader->snapshot().apdus.size(), apdus);
    EXPECT_TRUE(g_progress.empty());
    ops_close(dev);
    DeviceManager::getInstance()->disconnect();
    usb->remove(otherDevice);

    // Recorded update: the loader alone gives no device.
    VXBio_Util_SetUpdateFWFlag();
    EXPECT_EQ(ops_discover(dev), 0);
    EXPECT_EQ(ops_open(dev), -1);
    EXPECT_EQ(dev->dev_priv, nullptr);
    EXPECT_EQ(loader->snapshot().apdus.size(), apdus);
    EXPECT_TRUE(g_progress.empty());
}

}  // namespace

// The firmware-update road through the C interface, against the emulated
// module behind the real libusb (umockdev): the application module is sent to
// its loader, leaves the bus and comes back under the loader's ids; the image
// goes through COSAPI_FPModule_UpdateCOS with progress; the module restarts
// and comes back as an application module reporting the new version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "FpDeviceMgmtCommands.h"
#include "FpLoaderCommands.h"
#include "FpModuleUsbReplug.h"
#include "RecvParser.h"
#include "VendorConstants.h"
#include "harness/RigChecks.h"

using fpemu::Bytes;
using fpemu::LoaderKind;
using fpemu::LoaderState;
using fpemu::UsbPersonality;

namespace {

constexpr uint16_t kAppProductId = 0x8020;  // device type 106: COS 172 first
constexpr uint32_t kAppCos = 172;
constexpr auto kSwitchWait = std::chrono::seconds(10);

struct LoaderRoad {
    const char* name;
    LoaderKind kind;
    uint16_t loaderProductId;
    uint32_t loaderCos;
    bool loaderV2;  // the to-loader command with the version-2 guard
};

class UsbLoaderRoad : public ::testing::TestWithParam<LoaderRoad> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_UMOCKDEV();
        const LoaderRoad& r = GetParam();
        usb = std::make_unique<usbemu::UsbEmulation>();
        mgmt = fpemu::installDeviceMgmtCommands(emu);
        // The test's restart hooks first: the loader chains itself in front.
        mgmt->with([this](fpemu::DeviceMgmtState& d) { d.onRestart = [this] { module->request(UsbPersonality::Loader); }; });
        loader = fpemu::installLoader(emu, mgmt, r.kind);
        loader->with([this](LoaderState& l) { l.onBackToApp = [this] { module->request(UsbPersonality::Application); }; });
        module = std::make_unique<fpemu::ReenumeratingUsbModule>(
            *usb, emu, fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kAppProductId),
            fpemu::fpModuleUsbDesc(kMakerUsbVendorId, r.loaderProductId));
    }
    void TearDown() override {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        module.reset();
        usb.reset();
    }

    // The element of COS type `cos` at the module's current path.
    bool find(uint32_t cos, _COSAPI_ENUM_ELEMENT* out) {
        size_t count = 0;
        if (COSAPI_EnumDevice(nullptr, nullptr, &count) != 0) return false;
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        if (COSAPI_EnumDevice(nullptr, all.data(), &count) != 0) return false;
        for (size_t i = 0; i < count; ++i)
            if (all[i].type == cos && module->path() == all[i].name) {
                *out = all[i];
                return true;
            }
        return false;
    }
    void connect(uint32_t cos) {
        _COSAPI_ENUM_ELEMENT e;
        ASSERT_TRUE(find(cos, &e)) << "COS " << cos << " not enumerated";
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    }
    void disconnect() {
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
        conn = nullptr;
    }
    // Application module -> loader.
    void toLoader() {
        ASSERT_NO_FATAL_FAILURE(connect(kAppCos));
        if (GetParam().loaderV2) {
            EXPECT_EQ(COSAPI_FPModule_ToLoader_V2(conn, nullptr, 0, 0), 0u);
        } else {
            EXPECT_EQ(COSAPI_FPModule_ToLoader(conn, nullptr, 0, 0), 0u);
        }
        EXPECT_EQ(mgmt->snapshot().loaderEntries, 1u);
        disconnect();
        ASSERT_TRUE(module->waitFor(UsbPersonality::Loader, kSwitchWait));
        _COSAPI_ENUM_ELEMENT e;
        EXPECT_FALSE(find(kAppCos, &e)) << "the application module is gone from the bus";
    }
    Bytes image() const {
        Bytes b(3 * 4096 + 100);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        const uint8_t version[4] = {0x04, 0x01, 0x00, 0x2A};
        std::copy(version, version + 4, b.begin());
        return b;
    }
    Bytes payload(const Bytes& img) const {
        return GetParam().kind == LoaderKind::Script ? fpemu::loaderScript(img, 512) : img;
    }

    fpemu::FpModuleEmulator emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt;
    std::shared_ptr<fpemu::LoaderModule> loader;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    std::unique_ptr<fpemu::ReenumeratingUsbModule> module;
    _COSAPIContext* conn = nullptr;
};

void recordProgress(void* arg, size_t percent) { static_cast<std::vector<size_t>*>(arg)->push_back(percent); }

TEST_P(UsbLoaderRoad, UpdateThroughTheLoaderBringsTheNewVersion) {
    const LoaderRoad& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(toLoader());
    EXPECT_TRUE(mgmt->snapshot().inLoader);

    ASSERT_NO_FATAL_FAILURE(connect(r.loaderCos));
    const Bytes img = image();
    const Bytes data = payload(img);
    std::vector<size_t> progress;
    ASSERT_EQ(COSAPI_FPModule_UpdateCOS(conn, nullptr, data.data(), data.size(), recordProgress, &progress), 0u);
    disconnect();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), 100u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);

    const LoaderState l = loader->snapshot();
    Bytes taken = l.image;
    if (r.kind == LoaderKind::Binary) {
        EXPECT_EQ(l.blocks, 4u);
        EXPECT_EQ(l.badSums, 0u);
        taken.resize(img.size());  // the fill of the last block
    }
    EXPECT_EQ(taken, img);
    EXPECT_EQ(l.finishes, 1u);

    // The new firmware runs: the application module is back with its version.
    ASSERT_TRUE(module->waitFor(UsbPersonality::Application, kSwitchWait));
    EXPECT_EQ(module->replugs(), 2u);
    ASSERT_NO_FATAL_FAILURE(connect(kAppCos));
    _COSAPI_DevInfo info;
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, COSAPI_DEVINFO_COSVERSION, &info), 0u);
    EXPECT_EQ(info.pbCOSVersion[0], img[0] + 1);  // as the module class reports it
    EXPECT_EQ(Bytes(info.pbCOSVersion + 1, info.pbCOSVersion + 4), Bytes(img.begin() + 1, img.begin() + 4));
}

// A refused block (or line) ends the transfer with a clear code and leaves the
// module in its loader; the update is started again from the beginning and
// then goes through.
TEST_P(UsbLoaderRoad, FailedTransferLeavesTheModuleInItsLoader) {
    const LoaderRoad& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(toLoader());
    loader->with([](LoaderState& l) {
        l.failBlock = 1;
        l.failLine = 1;
    });
    ASSERT_NO_FATAL_FAILURE(connect(r.loaderCos));
    const Bytes data = payload(image());
    std::vector<size_t> progress;
    const uint32_t expected = r.kind == LoaderKind::Binary
                                  ? RecvParser_SKF::receiveData2COSRet(fpemu::kSwBadData)
                                  : RecvParser_SModule::receiveData2COSRet(fpemu::kStatusRefused);
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(conn, nullptr, data.data(), data.size(), recordProgress, &progress), expected);
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back(), 100u);
    LoaderState l = loader->snapshot();
    EXPECT_EQ(l.finishes, 0u);
    EXPECT_TRUE(l.active);
    if (r.kind == LoaderKind::Binary) {
        EXPECT_FALSE(l.ended);
        EXPECT_EQ(l.apdus.back().p1, 0x01);  // the refused block was the last command
    }
    EXPECT_EQ(module->personality(), UsbPersonality::Loader);
    EXPECT_EQ(module->replugs(), 1u);

    // Second attempt, as the driver makes it.
    loader->with([](LoaderState& s) {
        s.failBlock.reset();
        s.failLine.reset();
        s.image.clear();
    });
    progress.clear();
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(conn, nullptr, data.data(), data.size(), recordProgress, &progress), 0u);
    EXPECT_EQ(progress.back(), 100u);
    disconnect();
    EXPECT_TRUE(module->waitFor(UsbPersonality::Application, kSwitchWait));
}

INSTANTIATE_TEST_SUITE_P(Loaders, UsbLoaderRoad,
                         ::testing::Values(LoaderRoad{"Binary", LoaderKind::Binary, 0x8050, 200, false},
                                           LoaderRoad{"Script", LoaderKind::Script, 0x0105, 103, true}),
                         [](const ::testing::TestParamInfo<LoaderRoad>& i) { return std::string(i.param.name); });

}  // namespace

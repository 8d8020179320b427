// The module families over their real transports: the module emulator behind
// the real libusb (umockdev) as a vendor-class USB module, inside the HID
// report emulator as a HID module, and behind the SCSI generic seam as the
// QFort module. Through the C interface where the COS type's Core is built
// (the Pure Cores), and with the full classes over a transport opened through
// the dispatch.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "COSRegistry.h"
#include "TestAPI_WBFFPModule.h"
#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "DevAPI_FPModuleVariants.h"
#include "DeviceIo.h"
#include "FpDeviceMgmtCommands.h"
#include "FpModuleFrame.h"
#include "FpModuleUsbAdapter.h"
#include "FpMosAuthCommands.h"
#include "FpSecureChannelCommands.h"
#include "HidReportEmulator.h"
#include "QFortScsiPersonality.h"
#include "ScsiSgSeam.h"
#include "VendorConstants.h"
#include "VendorKeys.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

using fpemu::Bytes;
constexpr uint16_t M = kMakerUsbVendorId;

// The library's module key and MOS authentication key for this test.
struct KeysInForce {
    KeysInForce(const std::array<uint8_t, 64>& module, const std::array<uint8_t, 64>& auth) {
        VendorModuleKeys k = vendorDefaultModuleKeys();
        std::copy(module.begin(), module.end(), k.modulePublicKey);
        std::copy(auth.begin(), auth.end(), k.mosAuthPublicKey);
        vendorInternal_SetModuleKeys(&k);
    }
    ~KeysInForce() { vendorInternal_SetModuleKeys(nullptr); }
};

_cosDeviceContext timeoutContext(uint64_t ms) {
    _cosDeviceContext c;
    std::memset(&c, 0, sizeof c);
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = ms;
    return c;
}

_COSAPI_ENUM_ELEMENT element(uint32_t cosType, const std::string& path) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cosType;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    return e;
}

std::vector<uint8_t> commandsOf(const fpemu::FpModuleEmulator& emu) {
    std::vector<uint8_t> out;
    for (const auto& r : emu.snapshot().history) out.push_back(r.cmd);
    return out;
}

// The raw A1 module frame as the pass-through takes it (no CRC).
const Bytes kRawA1 = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1};

// A module emulator with its device-management commands, and the
// connection or transport handle a test opens (closed at the end).
class ModuleFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }

    fpemu::FpModuleEmulator emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt = fpemu::installDeviceMgmtCommands(emu);
    _COSAPIContext* conn = nullptr;
    _deviceIoHandle* handle = nullptr;
};

// ---------------------------------------------------------------------------
// Vendor-class USB.

class UsbModule : public ModuleFixture {
protected:
    void SetUp() override {
        SKIP_WITHOUT_UMOCKDEV();
    }
    void plug(uint16_t productId) {
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(M, productId), &peer);
        peer.attach(*device);
    }
    void TearDown() override {
        ModuleFixture::TearDown();
        usb.reset();
    }

    fpemu::FpModuleUsbPeer peer{emu};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
};

// Match on host, device management only (COS 108, product 0x1012): nothing
// at connect, fixed values from the device information.
TEST_F(UsbModule, MatchOnHostPureConnectsAndReadsItsDeviceInformation) {
    plug(0x1012);
    const auto e = element(108, device->path());
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    EXPECT_TRUE(commandsOf(emu).empty());
    _COSAPI_DevInfo info;
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x2 | 0x161808, &info), 0u);
    EXPECT_EQ(info.bCOSType, 108);
    EXPECT_EQ(info.ulMaxRecordCount, 1000u);
    EXPECT_EQ(info.ulStartEnrollId, 0u);
    EXPECT_EQ(info.ulEnrollCaptureCount, 16u);
    EXPECT_EQ(info.ulEnrollCaptureThreshold, 15u);
    EXPECT_EQ(info.ulProductId, 0xFFFFu);
    const auto serial = emu.snapshot().info.serial;
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(serial.begin(), serial.end()));
    EXPECT_EQ(commandsOf(emu), std::vector<uint8_t>{0xA1});

    // The module restarts into its loader without a word: the transport's
    // error is the result.
    auto ctx = timeoutContext(200);
    const uint32_t rv = COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0);
    EXPECT_NE(rv, 0u);
    EXPECT_TRUE(mgmt->snapshot().inLoader);
}

// MOS, device management only (COS 62, product 0x0F0B): the Pure class
// answers with the MOS counts and passes raw frames.
TEST_F(UsbModule, MosPureConnectsAndPassesRawFrames) {
    plug(0x0F0B);
    const auto e = element(62, device->path());
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    _COSAPI_DevInfo info;
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x120000, &info), 0u);
    EXPECT_EQ(info.ulEnrollCaptureCount, 6u);
    EXPECT_EQ(info.ulEnrollCaptureThreshold, 6u);
    EXPECT_TRUE(commandsOf(emu).empty());
    uint8_t out[256];
    size_t n = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(conn, nullptr, kRawA1.data(), kRawA1.size(), out, &n), 0u);
    EXPECT_EQ(commandsOf(emu), std::vector<uint8_t>{0xA1});
    EXPECT_EQ(COSAPI_SendCommand(conn, nullptr, nullptr, 1, out, &n), COSRet::ARGUMENTBAD);
}

// The MOS start-up over the real transport: the key goes out in plaintext,
// the challenge through the new channel, and every later frame is encrypted;
// a module whose signature does not verify is refused.
TEST_F(UsbModule, MosStartUpAuthenticatesTheModule) {
    auto channelKeys = std::make_shared<fpemu::Sm2TestKeyPair>();
    auto authKeys = std::make_shared<fpemu::MosAuthKeyPair>();
    auto channel = fpemu::installSecureChannel(emu, channelKeys);
    auto auth = fpemu::installMosAuthentication(emu, authKeys);
    plug(0x0F0B);
    _COSAPI_ENUM_ELEMENT e = element(54, device->path());
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    const std::string path = device->path();
    std::vector<uint8_t> name(512, 0);
    std::memcpy(name.data(), path.data(), path.size());

    {
        KeysInForce keys(channelKeys->publicKey(), authKeys->publicKey());
        BaseAPIEx_WBFKey binding;
        DevAPI_WBFMOSFPModule dev(&binding, 63);
        ASSERT_EQ(dev.initdevice(handle, nullptr, name.data(), name.size()), 0u);
        EXPECT_EQ(commandsOf(emu), (std::vector<uint8_t>{0xA1, 0xB1, 0xB5, 0xB4}));
        _COSAPI_DevInfo info{};
        ASSERT_EQ(dev.getDeviceInfo(handle, nullptr, 0x8018, &info), 0u);
        const auto h = emu.snapshot().history;
        EXPECT_FALSE(h[2].encrypted);
        for (size_t i = 3; i < h.size(); ++i) EXPECT_TRUE(h[i].encrypted) << i;
        EXPECT_EQ(std::string(info.szFirmwareVersion), emu.snapshot().info.versionText);
        EXPECT_EQ(channel->snapshot().sessionKeysTaken, 1u);
    }
    {
        fpemu::MosAuthKeyPair stranger;
        KeysInForce keys(channelKeys->publicKey(), stranger.publicKey());
        BaseAPIEx_WBFKey binding;
        DevAPI_WBFMOSFPModule dev(&binding, 63);
        EXPECT_EQ(dev.initdevice(handle, nullptr, name.data(), name.size()), COSRet::CRYPTO_FAIL);
    }
}

// The full MOS Core is not built yet (its fingerprint class is missing): the
// connection's objects come from a family with the MOS device API alone, so
// that COSAPI_Connect runs the real MOS start-up.
uint32_t mosInstanceMaker(void*, _COSAPI_COSTYPE cosType, COSInstance** out) {
    static const FamilyTraits<BaseAPIEx_WBFKey> traits = [] {
        FamilyTraits<BaseAPIEx_WBFKey> t{};
        t.name = "TestMOSFamily";
        t.makeBinding = [](const CoreArgs&) { return new BaseAPIEx_WBFKey(); };
        t.makeDev = &ApiShape<BaseAPIEx_WBFKey>::cos<DevAPI, DevAPI_WBFMOSFPModule>;
        return t;
    }();
    return COSFactory::buildCOSInstance(new FamilyCore<BaseAPIEx_WBFKey>(traits, cosType, CoreArgs{}), out);
}

TEST_F(UsbModule, MosConnectFailsAndClosesWhenTheModuleIsNotAuthentic) {
    auto channelKeys = std::make_shared<fpemu::Sm2TestKeyPair>();
    auto authKeys = std::make_shared<fpemu::MosAuthKeyPair>();
    auto channel = fpemu::installSecureChannel(emu, channelKeys);
    auto auth = fpemu::installMosAuthentication(emu, authKeys);
    plug(0x0F0B);
    const COSAPI_InstanceMaker previous = COSAPI_Internal_SetInstanceMaker(&mosInstanceMaker);
    const auto e = element(63, device->path());
    {
        KeysInForce keys(channelKeys->publicKey(), authKeys->publicKey());
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
        _COSAPI_DevInfo info;
        ASSERT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x18, &info), 0u);
        EXPECT_TRUE(emu.snapshot().history.back().encrypted);
        // The full class's pass-through refuses a null input as the Pure one does.
        const size_t sent = emu.snapshot().history.size();
        uint8_t out[16];
        size_t n = sizeof out;
        EXPECT_EQ(COSAPI_SendCommand(conn, nullptr, nullptr, 1, out, &n), COSRet::ARGUMENTBAD);
        EXPECT_EQ(emu.snapshot().history.size(), sent);
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
        conn = nullptr;
    }
    {
        fpemu::MosAuthKeyPair stranger;
        KeysInForce keys(channelKeys->publicKey(), stranger.publicKey());
        const unsigned opened = device->openCount();
        EXPECT_EQ(COSAPI_Connect(&e, nullptr, &conn), COSRet::CRYPTO_FAIL);
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(device->openCount(), opened + 1);
        EXPECT_EQ(device->waitOpenHandles(0), 0u);  // the transport was closed
        EXPECT_EQ(auth->snapshot().challenges.size(), 2u);
    }
    COSAPI_Internal_SetInstanceMaker(previous);
}

// ---------------------------------------------------------------------------
// HID.

class HidModule : public ModuleFixture {
protected:
    void SetUp() override {
        SKIP_WITHOUT_UMOCKDEV();
        emu.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::hidClassDevice(M, 0x0F04), &peer);  // device type 35
    }
    void TearDown() override {
        ModuleFixture::TearDown();
        usb.reset();
    }

    fpemu::HidReportEmulator reports{fpemu::HidReportFormat(), fpemu::moduleInner(emu)};
    fpemu::HidReportUsbPeer peer{reports};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
};

// The HID Pure class (COS 45): the device mutex at connect and nothing sent;
// no device information at all; raw frames pass in reports.
TEST_F(HidModule, PureConnectsWithItsMutexOnly) {
    const auto e = element(45, device->path(0));
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    EXPECT_TRUE(reports.frames().empty());
    const auto* binding = dynamic_cast<BaseAPIEx_HIDKey*>(conn->instance->m_baseAPI);
    ASSERT_NE(binding, nullptr);
    EXPECT_NE(binding->communicateMutex().handle(), nullptr);
    _COSAPI_DevInfo info;
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x2, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x8, &info), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(reports.frames().empty());
    uint8_t out[256];
    size_t n = sizeof out;
    auto ctx = timeoutContext(2000);
    ASSERT_EQ(COSAPI_SendCommand(conn, &ctx, kRawA1.data(), kRawA1.size(), out, &n), 0u);
    EXPECT_EQ(commandsOf(emu), std::vector<uint8_t>{0xA1});
    EXPECT_EQ(reports.commandIds(), std::vector<uint8_t>{0xC0});
}

// The full HID start-up: the device mutex, A1, B1; then the capture count
// and capacity from the module; a silent restart after to-loader is the
// transport's error.
TEST_F(HidModule, FullStartUpReadsTheModule) {
    _COSAPI_ENUM_ELEMENT e = element(35, device->path(0));
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    const std::string path = device->path(0);
    std::vector<uint8_t> name(512, 0);
    std::memcpy(name.data(), path.data(), path.size());
    BaseAPIEx_HIDKey binding;
    DevAPI_HIDMOCFPModule dev(&binding, 36);
    auto ctx = timeoutContext(2000);
    ASSERT_EQ(binding.communicateMutex().handle(), nullptr);
    ASSERT_EQ(dev.initdevice(handle, &ctx, name.data(), name.size()), 0u);
    EXPECT_NE(binding.communicateMutex().handle(), nullptr);  // the device mutex
    EXPECT_EQ(commandsOf(emu), (std::vector<uint8_t>{0xA1, 0xB1}));
    EXPECT_EQ(binding.m_feature, static_cast<COSFeature*>(dev.feature()));
    EXPECT_EQ(binding.m_crypt.m_ivLen, 16u);

    _COSAPI_DevInfo info{};
    ASSERT_EQ(dev.getDeviceInfo(handle, &ctx, 0x169818, &info), 0u);
    const auto m = emu.snapshot().info;
    EXPECT_EQ(info.ulMaxRecordCount, m.capacity);
    EXPECT_EQ(info.ulStartEnrollId, m.firstIndex);
    EXPECT_EQ(info.ulEnrollCaptureCount, m.capturesPerEnroll);
    // This module's firmware reports its own product id (A7).
    ASSERT_EQ(dev.feature()->pidFromModule, 1);
    EXPECT_EQ(info.ulProductId, m.productId);
    EXPECT_EQ(commandsOf(emu), (std::vector<uint8_t>{0xA1, 0xB1, 0xA1, 0xB7, 0xA7, 0xA9}));

    auto shortCtx = timeoutContext(200);
    EXPECT_EQ(dev.toLoader(handle, &shortCtx, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::ARGUMENTBAD);
    const uint32_t rv = dev.toLoader(handle, &shortCtx, 0, 0, COSAPI_TOLOADER_MODE_V1);
    EXPECT_NE(rv, 0u);
    EXPECT_TRUE(mgmt->snapshot().inLoader);
}

// ---------------------------------------------------------------------------
// QFort behind the SCSI generic seam.

const char* const kQFortNode = "/emulated/qfort-modvariants";

class QFortModule : public ModuleFixture {
protected:
    void SetUp() override { seam.attach(kQFortNode, target); }
    // The module frames the host wrote (EF 01 blocks), parsed.
    std::vector<fpemu::ModuleFrame> written() {
        std::vector<fpemu::ModuleFrame> out;
        for (const auto& c : target.commands()) {
            if (c.cdb.size() < 2 || c.cdb[0] != 0xEF || c.cdb[1] != 0x01) continue;
            fpemu::ModuleFrame f;
            EXPECT_EQ(fpemu::parseModuleFrame(c.dataOut.data(), c.dataOut.size(), &f), fpemu::FrameError::None);
            out.push_back(f);
        }
        return out;
    }

    scsiemu::QFortScsiPersonality personality{emu};
    scsiemu::ScsiTargetEmulator target{personality};
    scsiemu::ScsiSgSeam seam;
};

// The QFort Pure class (COS 46): nothing at connect, no device information,
// raw frames through the vendor blocks.
TEST_F(QFortModule, PureConnectsAndPassesRawFrames) {
    const auto e = element(46, kQFortNode);
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    _COSAPI_DevInfo info;
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x2, &info), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(target.commands().empty());
    uint8_t out[1024];
    size_t n = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(conn, nullptr, kRawA1.data(), kRawA1.size(), out, &n), 0u);
    EXPECT_EQ(commandsOf(emu), std::vector<uint8_t>{0xA1});
    EXPECT_EQ(COSAPI_SendCommandEx(conn, nullptr, COSAPI_CMDSET_MODULE, kRawA1.data(), kRawA1.size(), out, &n),
              COSRet::NOT_SUPPORTED);
}

// The full QFort class: start-up, B5 even though the module's features have
// no secure channel, then encrypted frames (checked with raw libcrypto
// calls); to-loader only writes.
TEST_F(QFortModule, StartUpSessionKeyAndWriteOnlyToLoader) {
    auto channelKeys = std::make_shared<fpemu::Sm2TestKeyPair>();
    auto channel = fpemu::installSecureChannel(emu, channelKeys);
    emu.withState([](fpemu::ModuleState& s) { s.info.version[0] = 0x0F; });  // no secure-channel feature
    KeysInForce keys(channelKeys->publicKey(), channelKeys->publicKey());
    _COSAPI_ENUM_ELEMENT e = element(34, kQFortNode);
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    std::vector<uint8_t> name(512, 0);
    std::memcpy(name.data(), kQFortNode, std::strlen(kQFortNode));
    BaseAPIEx_QFortModule binding;
    DevAPI_QFortModule dev(&binding, 33);
    ASSERT_EQ(dev.initdevice(handle, nullptr, name.data(), name.size()), 0u);
    EXPECT_EQ(commandsOf(emu), (std::vector<uint8_t>{0xA1, 0xB1}));
    ASSERT_EQ(dev.feature()->secureChannel, 0);

    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev.getDeviceInfo(handle, nullptr, 0x8000, &info), COSRet::NOT_SUPPORTED);

    std::array<uint8_t, 16> key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x61 + i);
    ASSERT_EQ(dev.setCommCryptKey(handle, nullptr, key.data(), key.size()), 0u);
    EXPECT_EQ(channel->snapshot().sessionKeysTaken, 1u);
    target.clearCommands();
    ASSERT_EQ(dev.getDeviceInfo(handle, nullptr, 0x8, &info), 0u);
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].flag, 1);
    // SM4-CBC with PKCS#7 padding under the session key and the B1 IV.
    const auto iv = emu.snapshot().info.iv;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> plain(frames[0].body.size() + 16);
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &n1, frames[0].body.data(), static_cast<int>(frames[0].body.size())), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(c);
    plain.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(plain, Bytes{0xA1});
    const auto serial = emu.snapshot().info.serial;
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(serial.begin(), serial.end()));

    // To loader: one EF 01 block with FD and the guard, in plaintext; no read.
    target.clearCommands();
    EXPECT_EQ(dev.toLoader(handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::ARGUMENTBAD);
    ASSERT_EQ(dev.toLoader(handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), 0u);
    const auto cmds = target.commands();
    ASSERT_EQ(cmds.size(), 1u);
    const auto toLoader = written();
    ASSERT_EQ(toLoader.size(), 1u);
    EXPECT_EQ(toLoader[0].flag, 0);
    const uint8_t* g = vendorModuleSecrets().loaderGuardV1;
    EXPECT_EQ(toLoader[0].body, (Bytes{0xFD, g[0], g[1], g[2], g[3]}));
    EXPECT_TRUE(mgmt->snapshot().inLoader);
}

}  // namespace

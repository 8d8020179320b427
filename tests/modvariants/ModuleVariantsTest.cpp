// The module device-management classes of every family, in one table: which
// slots each class offers, its support mask, its fixed counts and its mode
// refusals; then the families' differences against the module emulator
// behind the DeviceIo seam (match-on-host counts, the MOS start-up with its
// module authentication, to-loader on a silent restart), and the shape checks
// of the device-management answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSFactory.h"
#include "COSFeature_FPModule.h"
#include "COSInstance.h"
#include "FPModuleVariantCores.h"
#include "DevAPI_FPModuleVariants.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "FpMosAuthCommands.h"
#include "FpSecureChannelCommands.h"
#include "VendorConstants.h"
#include "VendorKeys.h"
#include "devmgmt/DevMgmtBench.h"

using devmgmt::ModuleBench;
using fpemu::Bytes;

namespace {

constexpr uint32_t OK = COSRet::OK;
constexpr uint32_t NS = COSRet::NOT_SUPPORTED;
constexpr uint32_t BI = COSRet::BASEAPI_INVALID;
constexpr _COSAPI_COSTYPE kMosCos = 63;

struct Bindings {
    BaseAPIEx_WBFKey* wbf = nullptr;
    BaseAPIEx_HIDKey* hid = nullptr;
    BaseAPIEx_QFortModule* qfort = nullptr;
};

using Maker = std::function<std::unique_ptr<DevAPI>(const Bindings&)>;

template <class T, class B>
Maker plain(B* Bindings::*which) {
    return [which](const Bindings& b) { return std::unique_ptr<DevAPI>(new T(b.*which)); };
}
template <class T, class B>
Maker withCos(B* Bindings::*which) {
    return [which](const Bindings& b) { return std::unique_ptr<DevAPI>(new T(b.*which, kMosCos)); };
}

// What a class answers, from the slot table of the module families: each
// slot either is offered (a class without a binding then says
// BASEAPI_INVALID) or is not (NOT_SUPPORTED).
struct ClassRow {
    const char* name;
    Maker make;
    uint32_t mask;
    uint32_t info, format, sign, init, clear, toLoader, setKey, importKey, pass, passEx, suspend;
    bool fixedCounts;
    uint32_t count, threshold;
    uint32_t toLoaderV2;  // mode 3 with a binding
};

const std::vector<ClassRow>& classTable() {
    using W = BaseAPIEx_WBFKey;
    static const std::vector<ClassRow> rows = {
        // name                    make                                                   mask      info fmt sign init clr toL key imp pass ex susp
        {"WBFMOCFPModulePure", plain<DevAPI_WBFMOCFPModulePure, W>(&Bindings::wbf), 0x369818, BI, NS, NS, OK, BI, BI, NS, NS, BI, BI, BI, false, 0, 0, 1},
        {"WBFMOCFPModule", withCos<DevAPI_WBFMOCFPModule, W>(&Bindings::wbf), 0x369818, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, false, 0, 0, 1},
        {"WBFMOH160FPModulePure", plain<DevAPI_WBFMOH160FPModulePure, W>(&Bindings::wbf), 0x169818, BI, NS, NS, OK, BI, BI, NS, NS, BI, BI, NS, true, 10, 8, 0},
        {"WBFMOH160FPModule", withCos<DevAPI_WBFMOH160FPModule, W>(&Bindings::wbf), 0x169818, BI, NS, BI, BI, BI, BI, BI, BI, BI, BI, NS, true, 10, 8, 0},
        {"WBFMOH96FPModulePure", plain<DevAPI_WBFMOH96FPModulePure, W>(&Bindings::wbf), 0x169818, BI, NS, NS, OK, BI, BI, NS, NS, BI, BI, NS, true, 12, 12, 0},
        {"WBFMOH96FPModule", withCos<DevAPI_WBFMOH96FPModule, W>(&Bindings::wbf), 0x169818, BI, NS, BI, BI, BI, BI, BI, BI, BI, BI, NS, true, 12, 12, 0},
        {"WBFMOHFPModulePure", plain<DevAPI_WBFMOHFPModulePure, W>(&Bindings::wbf), 0x169818, BI, NS, NS, OK, BI, BI, NS, NS, BI, BI, NS, true, 16, 15, 0},
        {"WBFMOHFPModule", withCos<DevAPI_WBFMOHFPModule, W>(&Bindings::wbf), 0x169818, BI, NS, BI, BI, BI, BI, BI, BI, BI, BI, NS, true, 16, 15, 0},
        {"WBFMOSFPModulePure", withCos<DevAPI_WBFMOSFPModulePure, W>(&Bindings::wbf), 0x169818, BI, BI, BI, OK, BI, BI, BI, BI, BI, BI, NS, true, 6, 6, 0},
        {"WBFMOSFPModule", withCos<DevAPI_WBFMOSFPModule, W>(&Bindings::wbf), 0x169818, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, NS, true, 6, 6, 0},
        {"HIDMOCFPModulePure", plain<DevAPI_HIDMOCFPModulePure, BaseAPIEx_HIDKey>(&Bindings::hid), 0, NS, NS, NS, BI, NS, NS, NS, NS, BI, BI, NS, false, 0, 0, 0},
        {"HIDMOCFPModule", withCos<DevAPI_HIDMOCFPModule, BaseAPIEx_HIDKey>(&Bindings::hid), 0x169818, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, NS, false, 0, 0, 0},
        {"QFortModulePure", plain<DevAPI_QFortModulePure, BaseAPIEx_QFortModule>(&Bindings::qfort), 0, NS, NS, NS, OK, NS, NS, NS, NS, BI, NS, NS, false, 0, 0, 0},
        {"QFortModule", withCos<DevAPI_QFortModule, BaseAPIEx_QFortModule>(&Bindings::qfort), 0x161818, BI, BI, BI, BI, NS, BI, BI, BI, BI, NS, NS, false, 0, 0, 0},
    };
    return rows;
}

class EveryClass : public ::testing::TestWithParam<ClassRow> {};

std::string rowName(const ::testing::TestParamInfo<ClassRow>& i) { return i.param.name; }

uint8_t g_path[512] = "emu:devmgmt";

}  // namespace

// Without a binding every offered slot stops at the binding check, every
// other slot is the interface's NOT_SUPPORTED; the mask needs no binding.
TEST_P(EveryClass, OffersExactlyItsSlots) {
    const ClassRow& r = GetParam();
    auto dev = r.make(Bindings{});
    uint32_t mask = 0xDEADBEEF;
    EXPECT_EQ(dev->getSupportedDevInfo(&mask), OK);
    EXPECT_EQ(mask, r.mask);
    EXPECT_EQ(dev->getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    uint8_t buf[8];
    size_t n = sizeof buf;
    const uint8_t key[16] = {1};
    uint8_t active = 0;
    EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0x8, &info), r.info);
    EXPECT_EQ(dev->formatDevice(nullptr, nullptr, 0, nullptr, 0), r.format);
    EXPECT_EQ(dev->signWithSM2(nullptr, nullptr, buf, 4, buf, &n), r.sign);
    EXPECT_EQ(dev->initdevice(nullptr, nullptr, g_path, sizeof g_path), r.init);
    EXPECT_EQ(dev->clearCOS(nullptr, nullptr), r.clear);
    EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), r.toLoader);
    EXPECT_EQ(dev->setCommCryptKey(nullptr, nullptr, key, sizeof key), r.setKey);
    EXPECT_EQ(dev->getCommCryptState(nullptr, nullptr, &active), r.setKey);
    EXPECT_EQ(dev->importCommCryptKey(nullptr, nullptr, buf, 4), r.importKey);
    EXPECT_EQ(dev->sendCommand(nullptr, nullptr, buf, 1, buf, &n), r.pass);
    EXPECT_EQ(dev->sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_MODULE, buf, 1, buf, &n), r.passEx);
    EXPECT_EQ(dev->setUSBSelectiveSuspend(nullptr, nullptr, 100), r.suspend);
    // Never offered by a module class.
    EXPECT_EQ(dev->downloadCOS(nullptr, nullptr, buf, 1, nullptr, nullptr), NS);
    EXPECT_EQ(dev->writeSN(nullptr, nullptr, buf, 1), NS);
}

// Mode refusals, the flags outside each mask and the fixed counts need no
// device: nothing is sent (the bindings are not connected to anything).
TEST_P(EveryClass, RefusalsAndFixedCountsSendNothing) {
    const ClassRow& r = GetParam();
    BaseAPIEx_WBFKey wbf;
    BaseAPIEx_HIDKey hid;
    BaseAPIEx_QFortModule qfort;
    auto dev = r.make(Bindings{&wbf, &hid, &qfort});

    if (r.toLoader != NS) {
        EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, 2), COSRet::ARGUMENTBAD);
        EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, 0), COSRet::ARGUMENTBAD);
        if (r.toLoaderV2 == 0) {
            EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::ARGUMENTBAD);
        }
    }
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    const _COSAPI_DevInfo before = info;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (r.info == NS) {
            EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, bit, &info), NS) << bit;
        } else if ((r.mask & bit) == 0) {
            EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, bit, &info), NS) << std::hex << bit;
        }
    }
    if (r.info == NS) {
        EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0, &info), NS);
    }
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);

    if (r.fixedCounts) {
        for (uint32_t flags : {0x20000u, 0x100000u, 0x120000u}) {
            _COSAPI_DevInfo got{};
            ASSERT_EQ(dev->getDeviceInfo(nullptr, nullptr, flags, &got), OK) << flags;
            EXPECT_EQ(got.ulEnrollCaptureCount, r.count);
            EXPECT_EQ(got.ulEnrollCaptureThreshold, r.threshold);
            EXPECT_EQ(got.ulMaxRecordCount, 0u);  // only after a good A1
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, EveryClass, ::testing::ValuesIn(classTable()), rowName);

// The MOS classes (the full class inherits it from the Pure one) refuse a
// null input or length pointer as an argument; the other classes as a
// missing binding.
TEST(PassThroughChecks, MosRefusesANullInputAsAnArgumentTheOthersAsNoBinding) {
    BaseAPIEx_WBFKey wbf;
    const Bindings bindings{&wbf, nullptr, nullptr};
    struct Case {
        const char* name;
        Maker make;
        uint32_t nullInput;
    };
    const Case cases[] = {
        {"WBFMOSFPModulePure", withCos<DevAPI_WBFMOSFPModulePure, BaseAPIEx_WBFKey>(&Bindings::wbf),
         COSRet::ARGUMENTBAD},
        {"WBFMOSFPModule", withCos<DevAPI_WBFMOSFPModule, BaseAPIEx_WBFKey>(&Bindings::wbf), COSRet::ARGUMENTBAD},
        {"WBFMOH160FPModulePure", plain<DevAPI_WBFMOH160FPModulePure, BaseAPIEx_WBFKey>(&Bindings::wbf), BI},
        {"WBFMOH160FPModule", withCos<DevAPI_WBFMOH160FPModule, BaseAPIEx_WBFKey>(&Bindings::wbf), BI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = c.make(bindings);
        uint8_t out[4];
        size_t n = sizeof out;
        const uint8_t in[1] = {0xA1};
        EXPECT_EQ(dev->sendCommand(nullptr, nullptr, nullptr, 1, out, &n), c.nullInput);
        EXPECT_EQ(dev->sendCommand(nullptr, nullptr, in, 1, out, nullptr), c.nullInput);
        // sendCommandEx keeps the common checks on every class.
        EXPECT_EQ(dev->sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_MODULE, nullptr, 1, out, &n), BI);
        EXPECT_EQ(dev->sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_DISK, in, 1, out, &n), NS);
    }
}

// The same through COSAPI_SendCommand on the connection objects of every
// MOS COS type (full and Pure Cores), and of a match-on-host type; the
// refusal comes before any device traffic.
TEST(PassThroughChecks, EveryMosCosTypeRefusesANullInputThroughTheCInterface) {
    struct Case {
        _COSAPI_COSTYPE cos;
        uint32_t nullInput;
    };
    const Case cases[] = {
        {63, COSRet::ARGUMENTBAD}, {74, COSRet::ARGUMENTBAD},  {75, COSRet::ARGUMENTBAD},
        {77, COSRet::ARGUMENTBAD}, {97, COSRet::ARGUMENTBAD},  {99, COSRet::ARGUMENTBAD},
        {101, COSRet::ARGUMENTBAD}, {162, COSRet::ARGUMENTBAD}, {62, COSRet::ARGUMENTBAD},
        {76, COSRet::ARGUMENTBAD}, {78, COSRet::ARGUMENTBAD},  {98, COSRet::ARGUMENTBAD},
        {100, COSRet::ARGUMENTBAD}, {108, BI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cos);
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(COSAPI_Inner_InitContext(&conn, nullptr, c.cos), OK);
        uint8_t out[4];
        size_t n = sizeof out;
        const uint8_t in[1] = {0xA1};
        EXPECT_EQ(COSAPI_SendCommand(conn, nullptr, nullptr, 1, out, &n), c.nullInput);
        EXPECT_EQ(COSAPI_SendCommand(conn, nullptr, in, 1, out, nullptr), c.nullInput);
        COSAPI_Inner_FreeContext(conn);
    }
}

// ---------------------------------------------------------------------------
// Match on host and MOS against the emulator.

namespace {

struct HostRow {
    const char* name;
    std::function<std::unique_ptr<DevAPI>(BaseAPIEx_WBFKey*)> make;
    uint32_t count, threshold;
};

template <class T>
std::unique_ptr<DevAPI> pureOver(BaseAPIEx_WBFKey* b) {
    return std::unique_ptr<DevAPI>(new T(b));
}
template <class T>
std::unique_ptr<DevAPI> cosOver(BaseAPIEx_WBFKey* b) {
    return std::unique_ptr<DevAPI>(new T(b, kMosCos));
}

const std::vector<HostRow>& hostRows() {
    static const std::vector<HostRow> rows = {
        {"MOH160Pure", &pureOver<DevAPI_WBFMOH160FPModulePure>, 10, 8},
        {"MOH160", &cosOver<DevAPI_WBFMOH160FPModule>, 10, 8},
        {"MOH96Pure", &pureOver<DevAPI_WBFMOH96FPModulePure>, 12, 12},
        {"MOH96", &cosOver<DevAPI_WBFMOH96FPModule>, 12, 12},
        {"MOHPure", &pureOver<DevAPI_WBFMOHFPModulePure>, 16, 15},
        {"MOH", &cosOver<DevAPI_WBFMOHFPModule>, 16, 15},
        {"MOSPure", &cosOver<DevAPI_WBFMOSFPModulePure>, 6, 6},
        {"MOS", &cosOver<DevAPI_WBFMOSFPModule>, 6, 6},
    };
    return rows;
}

class MatchOnHost : public ::testing::TestWithParam<HostRow> {};

std::string hostName(const ::testing::TestParamInfo<HostRow>& i) { return i.param.name; }

}  // namespace

// The driver's request and the whole mask: A1 (capacity 1000 from index 0,
// whatever the module says) and A9; no B7 and no FC; the product id from the
// undecoded features.
TEST_P(MatchOnHost, DeviceInformationTakesTheFamilysFixedValues) {
    const HostRow& r = GetParam();
    ModuleBench bench;
    auto dev = r.make(&bench.binding);
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(dev->getDeviceInfo(bench.handle, nullptr, 0x169818, &info), OK);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xA9}));
    const auto m = bench.emu.snapshot().info;
    EXPECT_EQ(info.ulMaxRecordCount, 1000u);
    EXPECT_EQ(info.ulStartEnrollId, 0u);
    EXPECT_EQ(info.ulEnrollCaptureCount, r.count);
    EXPECT_EQ(info.ulEnrollCaptureThreshold, r.threshold);
    EXPECT_EQ(info.ulProductId, 0xFFFFu);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(m.serial.begin(), m.serial.end()));
    EXPECT_EQ(info.pbCOSVersion[0], static_cast<uint8_t>(m.version[0] + 1));
    EXPECT_EQ(std::string(info.szFirmwareVersion), m.versionText);
    // The module id field is not the family's: left as it was.
    EXPECT_EQ(info.pbModuleId[0], 0xEE);

    // Counts alone: nothing sent.
    const size_t sent = bench.commands().size();
    _COSAPI_DevInfo counts{};
    ASSERT_EQ(dev->getDeviceInfo(bench.handle, nullptr, 0x100000, &counts), OK);
    EXPECT_EQ(bench.commands().size(), sent);
    EXPECT_EQ(counts.ulEnrollCaptureThreshold, r.threshold);
    EXPECT_EQ(counts.ulEnrollCaptureCount, r.count);
    EXPECT_EQ(dev->getDeviceInfo(bench.handle, nullptr, 0x200000, &counts), NS);
    EXPECT_EQ(bench.commands().size(), sent);
}

// Capacity and start index are set only after a good A1.
TEST_P(MatchOnHost, AFailingA1LeavesTheCapacityUnset) {
    const HostRow& r = GetParam();
    ModuleBench bench;
    auto dev = r.make(&bench.binding);
    bench.script(0xA1, 0x01);
    _COSAPI_DevInfo info{};
    EXPECT_NE(dev->getDeviceInfo(bench.handle, nullptr, 0x1800, &info), OK);
    EXPECT_EQ(info.ulMaxRecordCount, 0u);
    EXPECT_EQ(info.ulStartEnrollId, 0u);
    bench.script(0xA1, 0x00, Bytes(37, 0x11));
    EXPECT_EQ(dev->getDeviceInfo(bench.handle, nullptr, 0x800, &info), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(info.ulMaxRecordCount, 0u);
}

// The module restarts into its loader without answering and drops off the
// bus: these families report the binding's error, where the match-on-chip
// class counts it as the switch done.
TEST_P(MatchOnHost, ToLoaderOnASilentRestartIsTheTransportError) {
    const HostRow& r = GetParam();
    ModuleBench bench;
    bench.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.onRestart = [&] { bench.seam.setUnplugged(true); }; });
    auto dev = r.make(&bench.binding);
    EXPECT_EQ(dev->toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::COMMUNICATE_FAIL);
    EXPECT_EQ(bench.mgmt->snapshot().loaderEntries, 1u);
    for (const auto& q : bench.requests()) {
        EXPECT_EQ(q.cmd, 0xFD);
        EXPECT_FALSE(q.encrypted);
        EXPECT_EQ(q.data, Bytes(vendorModuleSecrets().loaderGuardV1, vendorModuleSecrets().loaderGuardV1 + 4));
    }
}

TEST_P(MatchOnHost, ClearCosSendsTheClearBlob) {
    const HostRow& r = GetParam();
    ModuleBench bench;
    auto dev = r.make(&bench.binding);
    ASSERT_EQ(dev->clearCOS(bench.handle, nullptr), OK);
    EXPECT_TRUE(bench.mgmt->snapshot().userFirmwareCleared);
    EXPECT_EQ(bench.commands(), std::vector<uint8_t>{0xFE});
}

INSTANTIATE_TEST_SUITE_P(Families, MatchOnHost, ::testing::ValuesIn(hostRows()), hostName);

// The full start-up of the match-on-host classes: mutex, A1, features, B1,
// with the caller's context throughout (no time-out of their own).
TEST(MatchOnHostStartUp, ReadsInformationAndTheIvOnly) {
    ModuleBench bench;
    DevAPI_WBFMOH96FPModule dev(&bench.binding, 186);
    ASSERT_EQ(dev.initdevice(bench.handle, nullptr, g_path, sizeof g_path), OK);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1}));
    EXPECT_EQ(bench.binding.m_feature, dev.feature());
    const auto iv = bench.emu.snapshot().info.iv;
    ASSERT_EQ(bench.binding.m_crypt.m_ivLen, 16u);
    EXPECT_EQ(Bytes(bench.binding.m_crypt.m_iv, bench.binding.m_crypt.m_iv + 16), Bytes(iv.begin(), iv.end()));
    EXPECT_EQ(bench.binding.m_cryptInUse, nullptr);
}

// ---------------------------------------------------------------------------
// MOS start-up: session key, then the module's signature over a challenge.

namespace {

struct MosBench : ModuleBench {
    std::shared_ptr<fpemu::Sm2TestKeyPair> channelKeys = std::make_shared<fpemu::Sm2TestKeyPair>();
    std::shared_ptr<fpemu::SecureChannelModule> channel = fpemu::installSecureChannel(emu, channelKeys);
    std::shared_ptr<fpemu::MosAuthKeyPair> authKeys = std::make_shared<fpemu::MosAuthKeyPair>();
    std::shared_ptr<fpemu::MosAuthModule> auth = fpemu::installMosAuthentication(emu, authKeys);

    // The library's keys: the module key, and the authentication key of this
    // module or of another one.
    explicit MosBench(bool knownModule = true) {
        EXPECT_TRUE(channelKeys->valid());
        EXPECT_TRUE(authKeys->valid());
        VendorModuleKeys k = vendorDefaultModuleKeys();
        std::copy(channelKeys->publicKey().begin(), channelKeys->publicKey().end(), k.modulePublicKey);
        fpemu::MosAuthKeyPair other;
        const auto& pub = knownModule ? authKeys->publicKey() : other.publicKey();
        std::copy(pub.begin(), pub.end(), k.mosAuthPublicKey);
        vendorInternal_SetModuleKeys(&k);
    }
    ~MosBench() { vendorInternal_SetModuleKeys(nullptr); }
};

}  // namespace

TEST(MosStartUp, KeyThenVerifiedSignatureThenEncryptedFrames) {
    Bytes firstChallenge;
    {
        MosBench bench;
        DevAPI_WBFMOSFPModule dev(&bench.binding, kMosCos);
        ASSERT_EQ(dev.initdevice(bench.handle, nullptr, g_path, sizeof g_path), OK);
        EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB5, 0xB4}));
        const auto h = bench.requests();
        EXPECT_FALSE(h[2].encrypted);  // the key itself goes in plaintext
        EXPECT_EQ(h[2].data.size(), 112u);
        EXPECT_TRUE(h[3].encrypted);  // the challenge through the new channel
        const auto a = bench.auth->snapshot();
        ASSERT_EQ(a.challenges.size(), 1u);
        EXPECT_EQ(a.challenges[0].size(), 32u);
        firstChallenge = a.challenges[0];
        EXPECT_EQ(bench.channel->snapshot().sessionKeysTaken, 1u);
        EXPECT_TRUE(dev.channelActive());

        _COSAPI_DevInfo info{};
        ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x8, &info), OK);
        EXPECT_TRUE(bench.requests().back().encrypted);
    }
    // A second start-up takes a fresh key and a fresh challenge.
    MosBench again;
    DevAPI_WBFMOSFPModule dev2(&again.binding, kMosCos);
    ASSERT_EQ(dev2.initdevice(again.handle, nullptr, g_path, sizeof g_path), OK);
    ASSERT_EQ(again.auth->snapshot().challenges.size(), 1u);
    EXPECT_NE(again.auth->snapshot().challenges[0], firstChallenge);
}

TEST(MosStartUp, AModuleWhoseSignatureDoesNotVerifyIsRefused) {
    MosBench bench(false);
    DevAPI_WBFMOSFPModule dev(&bench.binding, kMosCos);
    EXPECT_EQ(dev.initdevice(bench.handle, nullptr, g_path, sizeof g_path), COSRet::CRYPTO_FAIL);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB5, 0xB4}));
}

TEST(MosStartUp, WithoutTheSecureChannelTheChallengeGoesInPlaintext) {
    MosBench bench;
    bench.emu.withState([](fpemu::ModuleState& s) { s.info.version[0] = 0x0F; });
    DevAPI_WBFMOSFPModule dev(&bench.binding, kMosCos);
    ASSERT_EQ(dev.initdevice(bench.handle, nullptr, g_path, sizeof g_path), OK);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xB4}));
    EXPECT_FALSE(bench.requests().back().encrypted);
    EXPECT_FALSE(dev.channelActive());
}

TEST(MosStartUp, AFailingStepEndsIt) {
    struct Case {
        uint8_t cmd;
        uint8_t status;
        Bytes data;
        std::vector<uint8_t> sent;
        uint32_t expected;
    };
    const Case cases[] = {
        {0xB5, fpemu::kStatusKeyRejected, {}, {0xA1, 0xB1, 0xB5}, 0},
        {0xB4, 0x01, {}, {0xA1, 0xB1, 0xB5, 0xB4}, 0},
        // A signature longer than its 64 bytes.
        {0xB4, 0x00, Bytes(65, 0x42), {0xA1, 0xB1, 0xB5, 0xB4}, COSRet::BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        MosBench bench;
        DevAPI_WBFMOSFPModule dev(&bench.binding, kMosCos);
        bench.script(c.cmd, c.status, c.data);
        const uint32_t rv = dev.initdevice(bench.handle, nullptr, g_path, sizeof g_path);
        EXPECT_NE(rv, OK) << std::hex << int(c.cmd);
        if (c.expected != 0) {
            EXPECT_EQ(rv, c.expected);
        }
        EXPECT_EQ(bench.commands(), c.sent);
    }
}

// ---------------------------------------------------------------------------
// Shape checks on the device-management answers.

TEST(AnswerShapes, AnAnswerThatCannotBelongToItsCommandIsRefused) {
    struct Case {
        const char* name;
        uint8_t cmd;
        Bytes data;
        std::function<uint32_t(DevAPI_WBFMOCFPModule&, _deviceIoHandle*)> call;
    };
    const uint8_t key[16] = {7};
    const Case cases[] = {
        {"format with data", 0xB2, Bytes(3, 1),
         [](DevAPI_WBFMOCFPModule& d, _deviceIoHandle* h) { return d.formatDevice(h, nullptr, 0, nullptr, 0); }},
        {"clear with data", 0xFE, Bytes(1, 1), [](DevAPI_WBFMOCFPModule& d, _deviceIoHandle* h) { return d.clearCOS(h, nullptr); }},
        {"import with data", 0xB0, Bytes(2, 1),
         [](DevAPI_WBFMOCFPModule& d, _deviceIoHandle* h) { return d.importCommCryptKey(h, nullptr, nullptr, 0); }},
        {"session key with data", 0xB5, Bytes(16, 1),
         [&key](DevAPI_WBFMOCFPModule& d, _deviceIoHandle* h) { return d.setCommCryptKey(h, nullptr, key, 16); }},
        {"empty signature", 0xB4, Bytes(),
         [](DevAPI_WBFMOCFPModule& d, _deviceIoHandle* h) {
             uint8_t in[32] = {}, sig[64];
             size_t n = sizeof sig;
             return d.signWithSM2(h, nullptr, in, sizeof in, sig, &n);
         }},
    };
    // The session key goes out under a real public key (the module's answer
    // is scripted, so no module holds its private half).
    fpemu::Sm2TestKeyPair moduleKeys;
    VendorModuleKeys k = vendorDefaultModuleKeys();
    std::copy(moduleKeys.publicKey().begin(), moduleKeys.publicKey().end(), k.modulePublicKey);
    vendorInternal_SetModuleKeys(&k);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleBench bench;
        DevAPI_WBFMOCFPModule dev(&bench.binding, 172);
        dev.feature()->secureChannel = 1;
        std::memset(bench.binding.m_crypt.m_iv, 0x10, 16);
        bench.binding.m_crypt.m_ivLen = 16;
        bench.script(c.cmd, 0x00, c.data);
        EXPECT_EQ(c.call(dev, bench.handle), COSRet::RECEIVE_DATA_INVALID);
        // The module's own answer to the command may still come.
        EXPECT_EQ(bench.binding.answersOutstanding(), 1u);
        EXPECT_FALSE(dev.channelActive());
    }
    vendorInternal_SetModuleKeys(nullptr);
}

TEST(AnswerShapes, WellShapedAnswersStillPass) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, 172);
    EXPECT_EQ(dev.formatDevice(bench.handle, nullptr, 0, nullptr, 0), OK);
    EXPECT_EQ(dev.clearCOS(bench.handle, nullptr), OK);
    const uint8_t blob[4] = {1, 2, 3, 4};
    EXPECT_EQ(dev.importCommCryptKey(bench.handle, nullptr, blob, sizeof blob), OK);
    uint8_t in[32] = {}, sig[64];
    size_t n = sizeof sig;
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, in, sizeof in, sig, &n), OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(bench.binding.answersOutstanding(), 0u);
}

// ---------------------------------------------------------------------------
// The Pure Cores of the families.

TEST(PureCores, TheHidCoreForcesTheAcknowledgementOnlyWhenMadeWithIt) {
    for (bool forced : {false, true}) {
        const uint64_t ack = 0;
        CommonCore* core = forced ? makeCore<HIDFPModulePureCore>(45, 1, &ack) : makeCore<HIDFPModulePureCore>(45, 0, nullptr);
        ASSERT_NE(core, nullptr);
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::buildCOSInstance(core, &inst), OK);
        auto* b = dynamic_cast<BaseAPIEx_HIDKey*>(inst->m_baseAPI);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_forceAckReport, forced);
        EXPECT_NE(dynamic_cast<DevAPI_HIDMOCFPModulePure*>(inst->m_devAPI), nullptr);
        EXPECT_EQ(inst->m_testAPI, nullptr);
        COSFactory::releaseCOSInstance(inst);
    }
    const uint64_t two[2] = {1, 2};
    EXPECT_EQ(makeCore<HIDFPModulePureCore>(45, 2, two), nullptr);
}

TEST(PureCores, TheMoh96CoreHandsItsPauseToTheBinding) {
    COSInstance* inst = nullptr;
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 187, &inst), OK);
    auto* b = dynamic_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_sleepAfterMs, 32u);
    EXPECT_NE(dynamic_cast<DevAPI_WBFMOH96FPModulePure*>(inst->m_devAPI), nullptr);
    EXPECT_NE(inst->m_testAPI, nullptr);
    COSFactory::releaseCOSInstance(inst);
    // The MOS Pure class holds the COS type of its row.
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 98, &inst), OK);
    auto* mos = dynamic_cast<DevAPI_WBFMOSFPModulePure*>(inst->m_devAPI);
    ASSERT_NE(mos, nullptr);
    EXPECT_EQ(mos->cosType(), 98u);
    COSFactory::releaseCOSInstance(inst);
}

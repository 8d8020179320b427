// The serial fingerprint-module classes (match on chip, match on host 16/16
// and 16/15): the slots each class offers, then the families against the
// module emulator's serial-moc profile on a pseudo-terminal (version text
// bounds, fixed counts, baud index, the start-up calibration, the session
// key without the secure channel), and the per-command time-out, key record
// and kind of exchange on the scripted test transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "COSFactory.h"
#include "COSFeature_FPModule.h"
#include "COSInstance.h"
#include "DevAPI_SerialFPModules.h"
#include "FpModuleStreamPeer.h"
#include "ScriptedTransport.h"
#include "VendorConstants.h"
#include "emulator/FpProfiles.h"
#include "harness/OwnTimeouts.h"
#include "serial/PtyPort.h"

using fpemu::Bytes;
using fpemu::ModuleFamily;

namespace {

constexpr uint32_t OK = COSRet::OK;
constexpr uint32_t NS = COSRet::NOT_SUPPORTED;
constexpr uint32_t BI = COSRet::BASEAPI_INVALID;
constexpr _COSAPI_COSTYPE kCos = 20;

using Maker = std::function<std::unique_ptr<DevAPI>(BaseAPIEx_SerialFPModule*)>;
template <class T>
Maker pure() {
    return [](BaseAPIEx_SerialFPModule* b) { return std::unique_ptr<DevAPI>(new T(b)); };
}
template <class T>
Maker full() {
    return [](BaseAPIEx_SerialFPModule* b) { return std::unique_ptr<DevAPI>(new T(b, kCos)); };
}

// The slot table of the serial families: offered (BASEAPI_INVALID without a
// binding) or not (NOT_SUPPORTED).
struct ClassRow {
    const char* name;
    Maker make;
    uint32_t mask;
    uint32_t info, format, sign, init, clear, toLoader, setKey, importKey, writeSN, baud, pass, passEx;
    bool fixedCounts;
    uint32_t count, threshold;
};

const std::vector<ClassRow>& classTable() {
    static const std::vector<ClassRow> rows = {
        // name                 make                                  mask      info fmt sign init clr toL key imp  sn baud pass ex
        {"SerialMOCPure", pure<DevAPI_SerialMOCFPModulePure>(), 0, NS, NS, NS, OK, NS, BI, NS, NS, NS, NS, BI, BI, false, 0, 0},
        {"SerialMOC", full<DevAPI_SerialMOCFPModule>(), 0x169818, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, BI, false, 0, 0},
        {"SerialMOH80Pure", pure<DevAPI_SerialMOH80FPModulePure>(), 0x169818, BI, NS, NS, OK, BI, BI, NS, NS, NS, NS, BI, BI, true, 16, 16},
        {"SerialMOH80", full<DevAPI_SerialMOH80FPModule>(), 0x169818, BI, NS, BI, BI, BI, BI, BI, BI, NS, NS, BI, BI, true, 16, 16},
        {"SerialMOHPure", pure<DevAPI_SerialMOHFPModulePure>(), 0, NS, NS, NS, OK, NS, NS, NS, NS, NS, NS, BI, BI, false, 0, 0},
        {"SerialMOH", full<DevAPI_SerialMOHFPModule>(), 0x169818, BI, NS, BI, BI, BI, BI, BI, NS, BI, BI, BI, BI, true, 16, 15},
    };
    return rows;
}

class EveryClass : public ::testing::TestWithParam<ClassRow> {};
std::string rowName(const ::testing::TestParamInfo<ClassRow>& i) { return i.param.name; }

uint8_t g_path[512] = "/dev/pts/emulated";

}  // namespace

TEST_P(EveryClass, OffersExactlyItsSlots) {
    const ClassRow& r = GetParam();
    auto dev = r.make(nullptr);
    uint32_t mask = 0xDEADBEEF;
    EXPECT_EQ(dev->getSupportedDevInfo(&mask), OK);
    EXPECT_EQ(mask, r.mask);
    EXPECT_EQ(dev->getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    uint8_t buf[8] = {};
    size_t n = sizeof buf;
    const uint8_t key[16] = {1};
    EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0x8, &info), r.info);
    EXPECT_EQ(dev->formatDevice(nullptr, nullptr, 0, nullptr, 0), r.format);
    EXPECT_EQ(dev->signWithSM2(nullptr, nullptr, buf, 4, buf, &n), r.sign);
    EXPECT_EQ(dev->initdevice(nullptr, nullptr, g_path, sizeof g_path), r.init);
    EXPECT_EQ(dev->clearCOS(nullptr, nullptr), r.clear);
    EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), r.toLoader);
    EXPECT_EQ(dev->setCommCryptKey(nullptr, nullptr, key, sizeof key), r.setKey);
    EXPECT_EQ(dev->importCommCryptKey(nullptr, nullptr, buf, 4), r.importKey);
    EXPECT_EQ(dev->writeSN(nullptr, nullptr, buf, 4), r.writeSN);
    EXPECT_EQ(dev->switchSerialParameter(nullptr, nullptr, 115200, 0, 8, 0, 1), r.baud);
    EXPECT_EQ(dev->sendCommand(nullptr, nullptr, buf, 1, buf, &n), r.pass);
    EXPECT_EQ(dev->sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_MODULE, buf, 1, buf, &n), r.passEx);
    EXPECT_EQ(dev->setUSBSelectiveSuspend(nullptr, nullptr, 100), NS);
    EXPECT_EQ(dev->downloadCOS(nullptr, nullptr, buf, 1, nullptr, nullptr), NS);
}

// Refusals with a binding that reaches no device: mode 3, other baud rates,
// null serial-number data, flags outside the mask.
TEST_P(EveryClass, RefusalsSendNothing) {
    const ClassRow& r = GetParam();
    BaseAPIEx_SerialFPModule binding;
    auto dev = r.make(&binding);
    if (r.toLoader != NS) {
        EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::ARGUMENTBAD);
        EXPECT_EQ(dev->toLoader(nullptr, nullptr, 0, 0, 0), COSRet::ARGUMENTBAD);
    }
    if (r.baud != NS) {
        for (uint32_t baud : {0u, 4800u, 9601u, 14400u, 230400u, 921600u})
            EXPECT_EQ(dev->switchSerialParameter(nullptr, nullptr, baud, 0, 8, 0, 1), COSRet::ARGUMENTBAD) << baud;
    }
    if (r.writeSN != NS) {
        EXPECT_EQ(dev->writeSN(nullptr, nullptr, nullptr, 4), COSRet::ARGUMENTBAD);
    }
    _COSAPI_DevInfo info{};
    if (r.info != NS) {
        EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0x200000, &info), NS);  // no serial class sends FC
        EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0x8, nullptr), COSRet::ARGUMENTBAD);
    } else {
        EXPECT_EQ(dev->getDeviceInfo(nullptr, nullptr, 0, &info), NS);
    }
    EXPECT_EQ(binding.answersOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SerialModules, EveryClass, ::testing::ValuesIn(classTable()), rowName);

// ---------------------------------------------------------------------------
// On a pseudo-terminal, against the serial-moc profile.

namespace {

// ctx(): for exchanges the module answers; its time-out only ends a wait
// that fails (the module's thread may be slow to run on a loaded machine).
// The same holds for the commands whose rows carry a time-out of their own
// (300 ms and the like): while a rig lives, those are 16 times longer.
// silentCtx(): for calls in which the module stays silent, where the time-out
// is what the test is about: from then on the rows' own time-outs hold again.
constexpr uint64_t kAnsweredMs = 5000;
constexpr uint64_t kSilenceMs = 300;
constexpr uint32_t kAnsweredRuleScale = 16;

struct PtyRig {
    StretchedOwnTimeouts scaled{kAnsweredRuleScale};
    fpemu::FamilyModule mod{ModuleFamily::SerialMoc};
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{mod.emu};
    PtyPort port{&peer, kAnsweredMs};
    BaseAPIEx_SerialFPModule binding;
    bool opened = port.open();
    _cosDeviceContext silent = [] {
        _cosDeviceContext c{};
        c.timeout.hasTimeout = 1;
        c.timeout.timeoutMs = kSilenceMs;
        return c;
    }();

    void* dev() { return port.dev; }
    _cosDeviceContext* ctx() { return &port.ctx; }
    _cosDeviceContext* silentCtx() {
        scaled.release();
        return &silent;
    }
    std::vector<fpemu::Request> requests() {
        return mod.emu.withState([](fpemu::ModuleState& s) { return s.history; });
    }
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> c;
        for (const auto& q : requests()) c.push_back(q.cmd);
        return c;
    }
    void clearHistory() {
        mod.emu.withState([](fpemu::ModuleState& s) { s.history.clear(); });
    }
    // Every byte the host wrote so far has reached the module: for checks
    // after calls the module does not answer, and that nothing was sent (the
    // line's thread may not have read the last write yet).
    bool drained() { return port.pty.waitDrained(); }
};

}  // namespace

TEST(SerialPty, VersionTextOf127BytesIsStoredAnd128Refused) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    DevAPI_SerialMOCFPModule dev(&rig.binding, kCos);
    const std::string text127(127, 'V');
    rig.mod.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text127; });
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(dev.getDeviceInfo(rig.dev(), rig.ctx(), 0x8000, &info), OK);
    EXPECT_EQ(std::string(info.szFirmwareVersion), text127);
    EXPECT_EQ(info.szFirmwareVersion[127], '\0');

    rig.mod.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = std::string(128, 'W'); });
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(dev.getDeviceInfo(rig.dev(), rig.ctx(), 0x8000, &info), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(static_cast<uint8_t>(info.szFirmwareVersion[0]), 0xEE);
    EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA9, 0xA9}));
}

TEST(SerialPty, FixedCaptureCountsSendNothing) {
    struct Case {
        Maker make;
        uint32_t count, threshold;
    };
    const Case cases[] = {{full<DevAPI_SerialMOH80FPModule>(), 16, 16},
                          {pure<DevAPI_SerialMOH80FPModulePure>(), 16, 16},
                          {full<DevAPI_SerialMOHFPModule>(), 16, 15}};
    for (const Case& c : cases) {
        PtyRig rig;
        ASSERT_TRUE(rig.opened);
        auto dev = c.make(&rig.binding);
        for (uint32_t flags : {0x20000u, 0x100000u, 0x120000u}) {
            _COSAPI_DevInfo info{};
            ASSERT_EQ(dev->getDeviceInfo(rig.dev(), rig.ctx(), flags, &info), OK);
            EXPECT_EQ(info.ulEnrollCaptureCount, c.count);
            EXPECT_EQ(info.ulEnrollCaptureThreshold, c.threshold);
        }
        ASSERT_TRUE(rig.drained());
        EXPECT_TRUE(rig.requests().empty());
        // With A1: capacity 1000 from 0, whatever the module says; no B7.
        _COSAPI_DevInfo info{};
        ASSERT_EQ(dev->getDeviceInfo(rig.dev(), rig.ctx(), 0x121818, &info), OK);
        EXPECT_EQ(rig.commands(), std::vector<uint8_t>{0xA1});
        EXPECT_EQ(info.ulMaxRecordCount, 1000u);
        EXPECT_EQ(info.ulStartEnrollId, 0u);
        const auto m = rig.mod.emu.snapshot().info;
        EXPECT_EQ(info.pbCOSVersion[0], static_cast<uint8_t>(m.version[0] + 1));
        EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(m.serial.begin(), m.serial.end()));
    }
}

TEST(SerialPty, OnlyTheFiveRatesSwitchAnd115200SendsIndex4) {
    for (const Maker& make : {full<DevAPI_SerialMOCFPModule>(), full<DevAPI_SerialMOHFPModule>()}) {
        PtyRig rig;
        ASSERT_TRUE(rig.opened);
        auto dev = make(&rig.binding);
        EXPECT_EQ(dev->switchSerialParameter(rig.dev(), rig.ctx(), 4800, 0, 8, 0, 1), COSRet::ARGUMENTBAD);
        EXPECT_EQ(dev->switchSerialParameter(rig.dev(), rig.ctx(), 230400, 0, 8, 0, 1), COSRet::ARGUMENTBAD);
        ASSERT_TRUE(rig.drained());
        EXPECT_TRUE(rig.requests().empty());
        ASSERT_EQ(dev->switchSerialParameter(rig.dev(), rig.ctx(), 115200, 0, 8, 0, 1), OK);
        ASSERT_EQ(rig.requests().size(), 1u);
        EXPECT_EQ(rig.requests()[0].cmd, 0xA0);
        EXPECT_EQ(rig.requests()[0].data, Bytes{0x04});
        EXPECT_EQ(rig.mod.mgmt->snapshot().baudIndex, 4);
        ASSERT_EQ(dev->switchSerialParameter(rig.dev(), rig.ctx(), 9600, 0, 8, 0, 1), OK);
        EXPECT_EQ(rig.mod.mgmt->snapshot().baudIndex, 0);
    }
}

TEST(SerialPty, WriteSerialNumberGoesInPlaintext) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    DevAPI_SerialMOHFPModule dev(&rig.binding, kCos);
    const Bytes sn = {'S', 'N', '0', '1'};
    ASSERT_EQ(dev.writeSN(rig.dev(), rig.ctx(), sn.data(), sn.size()), OK);
    ASSERT_EQ(rig.requests().size(), 1u);
    EXPECT_EQ(rig.requests()[0].cmd, 0xA2);
    EXPECT_EQ(rig.requests()[0].data, sn);
    EXPECT_FALSE(rig.requests()[0].encrypted);
    const auto serial = rig.mod.emu.snapshot().info.serial;
    EXPECT_EQ(Bytes(serial.begin(), serial.begin() + 4), sn);
}

TEST(SerialPty, SerialMohStartUpCalibratesFirst) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    DevAPI_SerialMOHFPModule dev(&rig.binding, kCos);
    ASSERT_EQ(dev.initdevice(rig.dev(), rig.ctx(), g_path, sizeof g_path), OK);
    EXPECT_EQ(rig.commands(), (std::vector<uint8_t>{0xA5, 0xA1, 0xB1}));
    EXPECT_EQ(rig.mod.mgmt->snapshot().lineCalibrations, 1u);
    EXPECT_EQ(rig.binding.m_feature, dev.feature());
    EXPECT_EQ(rig.binding.m_crypt.m_ivLen, 16u);
    EXPECT_EQ(rig.binding.m_cryptInUse, nullptr);
    // The match-on-chip start-up does not calibrate.
    PtyRig moc;
    ASSERT_TRUE(moc.opened);
    DevAPI_SerialMOCFPModule mocDev(&moc.binding, kCos);
    ASSERT_EQ(mocDev.initdevice(moc.dev(), moc.ctx(), g_path, sizeof g_path), OK);
    EXPECT_EQ(moc.commands(), (std::vector<uint8_t>{0xA1, 0xB1}));
}

TEST(SerialPty, SerialMohStartUpStopsAtASilentA5) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    rig.mod.emu.withState([](fpemu::ModuleState& s) {
        s.faults.onlyCommand = 0xA5;
        s.faults.dropAnswers = 100;
    });
    DevAPI_SerialMOHFPModule dev(&rig.binding, kCos);
    const uint32_t rv = dev.initdevice(rig.dev(), rig.silentCtx(), g_path, sizeof g_path);
    EXPECT_EQ(rv, COSRet::DEV_TIMEOUT);
    ASSERT_TRUE(rig.drained());
    const auto cmds = rig.commands();
    ASSERT_FALSE(cmds.empty());
    // The module exchange sends A5 again on each time-out; A1 never goes.
    for (uint8_t c : cmds) EXPECT_EQ(c, 0xA5);
    EXPECT_EQ(cmds.size(), BaseAPIEx_SerialFPModule::MAX_FAILURE_REPEATS + 1);
}

// The calibration's result: SerialMOH returns the exchange's result (the
// answer's status byte is not looked at); SerialMOC always succeeds.
TEST(SerialPty, CalibrationResults) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    DevAPI_SerialMOHFPModule moh(&rig.binding, kCos);
    DevAPI_SerialMOCFPModule moc(&rig.binding, kCos);
    rig.mod.emu.withState([](fpemu::ModuleState& s) { s.scripted[0xA5].push_back(fpemu::statusReply(0x01)); });
    EXPECT_EQ(moh.calibrate_communication(rig.dev(), rig.ctx()), OK);
    rig.mod.emu.withState([](fpemu::ModuleState& s) {
        s.faults.onlyCommand = 0xA5;
        s.faults.dropAnswers = 100;
    });
    EXPECT_EQ(moc.calibrate_communication(rig.dev(), rig.silentCtx()), OK);
    ASSERT_TRUE(rig.drained());
    const auto cmds = rig.commands();
    EXPECT_EQ(cmds.size(), 1u + BaseAPIEx_SerialFPModule::MAX_FAILURE_REPEATS + 1);
    for (const auto& q : rig.requests()) {
        ASSERT_EQ(q.data.size(), 200u);
        EXPECT_EQ(q.data[0], 0x55);
        EXPECT_EQ(q.data[199], 0xAA);
    }
}

// Without the secure-channel feature: SerialMOC (and SerialMOH) switch the
// key on at the host without B5 and encrypt from then on; MOH80 stays in
// plaintext. An empty key goes back to plaintext.
TEST(SerialPty, SessionKeyWithTheChannelFeatureClear) {
    const uint8_t key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    struct Case {
        const char* name;
        Maker make;
        bool encrypts;
    };
    const Case cases[] = {{"SerialMOC", full<DevAPI_SerialMOCFPModule>(), true},
                          {"SerialMOH", full<DevAPI_SerialMOHFPModule>(), true},
                          {"SerialMOH80", full<DevAPI_SerialMOH80FPModule>(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyRig rig;
        ASSERT_TRUE(rig.opened);
        auto dev = c.make(&rig.binding);
        ASSERT_EQ(dev->initdevice(rig.dev(), rig.ctx(), g_path, sizeof g_path), OK);
        auto* family = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>*>(dev.get());
        ASSERT_NE(family, nullptr);
        family->feature()->secureChannel = 0;
        // The module holds the key already (pre-shared).
        rig.mod.emu.withState([&](fpemu::ModuleState& s) {
            std::array<uint8_t, 16> k;
            std::copy(key, key + 16, k.begin());
            s.channel.sessionKey = k;
        });
        rig.clearHistory();
        ASSERT_EQ(dev->setCommCryptKey(rig.dev(), rig.ctx(), key, sizeof key), OK);
        ASSERT_TRUE(rig.drained());
        EXPECT_TRUE(rig.requests().empty());  // no B5
        EXPECT_EQ(family->channelActive(), c.encrypts);

        // The device information command has the module's own 300 ms
        // time-out on some rows, and a module exchange that times out is sent
        // again: on a loaded machine the module's thread may answer later, so
        // the command may go out more than once. Every copy is the same
        // command, ciphered as the channel says.
        auto sentSince = [&](size_t from, bool encrypted) {
            const std::vector<fpemu::Request> all = rig.requests();
            EXPECT_GT(all.size(), from);
            for (size_t i = from; i < all.size(); ++i) {
                EXPECT_EQ(all[i].cmd, 0xA1);
                EXPECT_EQ(all[i].encrypted, encrypted);
            }
            return all.size();
        };
        _COSAPI_DevInfo info{};
        ASSERT_EQ(dev->getDeviceInfo(rig.dev(), rig.ctx(), 0x8, &info), OK);
        const size_t first = sentSince(0, c.encrypts);
        if (c.encrypts) {
            EXPECT_EQ(Bytes(rig.binding.m_crypt.m_key, rig.binding.m_crypt.m_key + 16), Bytes(key, key + 16));
        }

        ASSERT_EQ(dev->setCommCryptKey(rig.dev(), rig.ctx(), nullptr, 0), OK);
        EXPECT_FALSE(family->channelActive());
        ASSERT_EQ(dev->getDeviceInfo(rig.dev(), rig.ctx(), 0x8, &info), OK);
        sentSince(first, false);
    }
}

TEST(SerialPty, ClearCosBlobsAndTheSwitchToTheLoader) {
    const VendorModuleSecrets& v = vendorModuleSecrets();
    {
        PtyRig rig;
        ASSERT_TRUE(rig.opened);
        DevAPI_SerialMOH80FPModulePure dev(&rig.binding);
        rig.mod.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.clearBlob.assign(v.clearCosBlobOwn, v.clearCosBlobOwn + 128); });
        ASSERT_EQ(dev.clearCOS(rig.dev(), rig.ctx()), OK);
        EXPECT_TRUE(rig.mod.mgmt->snapshot().userFirmwareCleared);
        EXPECT_NE(Bytes(v.clearCosBlobOwn, v.clearCosBlobOwn + 128), Bytes(v.clearCosBlob, v.clearCosBlob + 128));
        // MOH80 waits for FD's answer: the module restarts without one.
        EXPECT_EQ(dev.toLoader(rig.dev(), rig.silentCtx(), 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::DEV_TIMEOUT);
        ASSERT_TRUE(rig.drained());
        EXPECT_EQ(rig.mod.mgmt->snapshot().loaderEntries, 1u);
    }
    {
        PtyRig rig;
        ASSERT_TRUE(rig.opened);
        DevAPI_SerialMOCFPModule dev(&rig.binding, kCos);
        ASSERT_EQ(dev.clearCOS(rig.dev(), rig.ctx()), OK);
        EXPECT_TRUE(rig.mod.mgmt->snapshot().userFirmwareCleared);
        // Written only: success without an answer.
        DevAPI_SerialMOCFPModulePure pureDev(&rig.binding);
        EXPECT_EQ(pureDev.toLoader(rig.dev(), rig.ctx(), 0, 0, COSAPI_TOLOADER_MODE_V1), OK);
        ASSERT_TRUE(rig.drained());
        EXPECT_EQ(rig.mod.mgmt->snapshot().loaderEntries, 1u);
        EXPECT_EQ(rig.requests().back().data,
                  Bytes(v.loaderGuardV1, v.loaderGuardV1 + kLoaderGuardLen));
    }
}

TEST(SerialPty, PassThroughGoesInPlaintextWithoutStatusParse) {
    PtyRig rig;
    ASSERT_TRUE(rig.opened);
    DevAPI_SerialMOHFPModulePure dev(&rig.binding);
    // A whole module frame without its CRC: head (plaintext, body length 1), A9.
    const uint8_t frame[9] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA9};
    rig.mod.emu.withState([](fpemu::ModuleState& s) { s.scripted[0xA9].push_back(fpemu::statusReply(0x01)); });
    uint8_t out[256];
    size_t n = 0;
    ASSERT_EQ(dev.sendCommand(rig.dev(), rig.ctx(), frame, sizeof frame, nullptr, &n), OK);
    EXPECT_EQ(n, 8u + 1u);  // the answer frame's head and a refusing status byte, not parsed
    n = 2;
    EXPECT_EQ(dev.sendCommandEx(rig.dev(), rig.ctx(), COSAPI_CMDSET_MODULE, frame, sizeof frame, out, &n),
              COSRet::BUFFER_TOO_SMALL);
    const std::string text = rig.mod.emu.snapshot().info.versionText;
    n = sizeof out;
    ASSERT_EQ(dev.sendCommandEx(rig.dev(), rig.ctx(), COSAPI_CMDSET_MODULE, frame, sizeof frame, out, &n), OK);
    ASSERT_EQ(n, 8u + 1u + text.size());
    EXPECT_EQ(out[8], 0x00);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 9, n - 9), text);
    for (const auto& q : rig.requests()) EXPECT_FALSE(q.encrypted);
    EXPECT_EQ(dev.sendCommandEx(rig.dev(), rig.ctx(), COSAPI_CMDSET_DISK, frame, sizeof frame, out, &n), NS);
}

// ---------------------------------------------------------------------------
// Per-command rules on the scripted transport: the time-out each write
// carries (the caller's 5000 ms or the family's own), the key record (with a
// session key active), and the kind of exchange (a busy answer is sent again
// by the module exchange and returned by the plain one; write only reads
// nothing).

namespace {

constexpr uint32_t kScriptedType = 78;
constexpr uint64_t kCaller = 5000;
enum Xk { Mod, Plain, Write };

struct CmdRule {
    uint8_t cmd;
    uint64_t timeoutMs;
    bool inUse;
    Xk kind;
};

struct Op {
    uint8_t cmd;
    std::function<uint32_t(DevAPI&, void*, _cosDeviceContext*)> run;
};

const std::vector<Op>& ops() {
    static const std::vector<Op> v = {
        {0xA1, [](DevAPI& d, void* h, _cosDeviceContext* c) { _COSAPI_DevInfo i{}; return d.getDeviceInfo(h, c, 0x8, &i); }},
        {0xB7, [](DevAPI& d, void* h, _cosDeviceContext* c) { _COSAPI_DevInfo i{}; return d.getDeviceInfo(h, c, 0x20000, &i); }},
        {0xA7, [](DevAPI& d, void* h, _cosDeviceContext* c) { _COSAPI_DevInfo i{}; return d.getDeviceInfo(h, c, 0x40000, &i); }},
        {0xA9, [](DevAPI& d, void* h, _cosDeviceContext* c) { _COSAPI_DevInfo i{}; return d.getDeviceInfo(h, c, 0x8000, &i); }},
        {0xB2, [](DevAPI& d, void* h, _cosDeviceContext* c) { return d.formatDevice(h, c, 0, nullptr, 0); }},
        {0xB4, [](DevAPI& d, void* h, _cosDeviceContext* c) {
             uint8_t in[32] = {1}, sig[64];
             size_t n = sizeof sig;
             return d.signWithSM2(h, c, in, sizeof in, sig, &n);
         }},
        {0xB0, [](DevAPI& d, void* h, _cosDeviceContext* c) { const uint8_t b[4] = {1, 2, 3, 4}; return d.importCommCryptKey(h, c, b, 4); }},
        {0xFE, [](DevAPI& d, void* h, _cosDeviceContext* c) { return d.clearCOS(h, c); }},
        {0xA2, [](DevAPI& d, void* h, _cosDeviceContext* c) { const uint8_t s[4] = {'S', 'N', '0', '2'}; return d.writeSN(h, c, s, 4); }},
        {0xA0, [](DevAPI& d, void* h, _cosDeviceContext* c) { return d.switchSerialParameter(h, c, 57600, 0, 8, 0, 1); }},
        {0xFD, [](DevAPI& d, void* h, _cosDeviceContext* c) { return d.toLoader(h, c, 0, 0, COSAPI_TOLOADER_MODE_V1); }},
        {0xA5, [](DevAPI& d, void* h, _cosDeviceContext* c) {
             auto* f = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>*>(&d);
             return f->calibrate_communication(h, c);
         }},
    };
    return v;
}

struct FamilyRules {
    const char* name;
    Maker make;
    bool ownBlob;  // clears with the family's own blob
    std::vector<CmdRule> rules;
};

const std::vector<FamilyRules>& familyRules() {
    static const std::vector<FamilyRules> v = {
        {"SerialMOC", full<DevAPI_SerialMOCFPModule>(), false,
         {{0xA1, 300, true, Mod}, {0xB7, 300, true, Mod}, {0xA7, 300, true, Plain}, {0xA9, 300, true, Plain},
          {0xB2, 1000, true, Mod}, {0xB4, 800, true, Mod}, {0xB0, 800, false, Mod}, {0xFE, kCaller, true, Mod},
          {0xA2, kCaller, false, Mod}, {0xA0, kCaller, true, Mod}, {0xFD, kCaller, true, Write},
          {0xA5, 300, true, Mod}}},
        {"SerialMOH", full<DevAPI_SerialMOHFPModule>(), false,
         {{0xA1, kCaller, true, Mod}, {0xA7, kCaller, true, Plain}, {0xA9, kCaller, true, Plain},
          {0xB4, kCaller, true, Mod}, {0xFE, kCaller, true, Mod}, {0xA2, kCaller, false, Mod},
          {0xA0, kCaller, true, Mod}, {0xFD, kCaller, true, Write}, {0xA5, 800, true, Mod}}},
        {"SerialMOH80", full<DevAPI_SerialMOH80FPModule>(), true,
         {{0xA1, kCaller, true, Plain}, {0xA7, kCaller, true, Plain}, {0xA9, kCaller, true, Plain},
          {0xB4, kCaller, true, Plain}, {0xB0, kCaller, false, Plain}, {0xFE, kCaller, true, Plain},
          {0xFD, kCaller, false, Plain}}},
    };
    return v;
}

struct ScriptedRig {
    fpemu::FamilyModule mod{ModuleFamily::SerialMoc};
    _deviceIoHandle h{};
    BaseAPIEx_SerialFPModule binding;
    bool installed = false;

    ScriptedRig() {
        installed = scripted::Transport::instance().install(kScriptedType, fpemu::moduleStreamPeer(mod.emu)) == 0;
        h = scripted::Transport::handle(kScriptedType);
        // The channel IV of the module, and the session key both sides hold.
        const auto iv = mod.emu.snapshot().info.iv;
        const uint8_t key[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key, 16, iv.data(), iv.size());
        mod.emu.withState([&](fpemu::ModuleState& s) {
            std::array<uint8_t, 16> k;
            std::copy(key, key + 16, k.begin());
            s.channel.sessionKey = k;
        });
    }
    void reset() {
        scripted::Transport::instance().clear();
        mod.emu.withState([](fpemu::ModuleState& s) { s.history.clear(); });
    }
    std::vector<fpemu::Request> requests() {
        return mod.emu.withState([](fpemu::ModuleState& s) { return s.history; });
    }
};

const Op& opFor(uint8_t cmd) {
    for (const Op& o : ops())
        if (o.cmd == cmd) return o;
    return ops().front();
}

class PerCommand : public ::testing::TestWithParam<FamilyRules> {};
std::string familyName(const ::testing::TestParamInfo<FamilyRules>& i) { return i.param.name; }

}  // namespace

TEST_P(PerCommand, TimeOutKeyAndExchange) {
    const FamilyRules& f = GetParam();
    for (const CmdRule& r : f.rules) {
        SCOPED_TRACE(::testing::Message() << f.name << " command " << std::hex << int(r.cmd));
        ScriptedRig rig;
        ASSERT_TRUE(rig.installed);
        auto dev = f.make(&rig.binding);
        auto* fam = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>*>(dev.get());
        fam->feature()->pidFromModule = 1;
        if (f.ownBlob) {
            const VendorModuleSecrets& v = vendorModuleSecrets();
            rig.mod.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.clearBlob.assign(v.clearCosBlobOwn, v.clearCosBlobOwn + 128); });
        }
        rig.binding.m_cryptInUse = &rig.binding.m_crypt;
        _cosDeviceContext ctx{};
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = kCaller;
        const Op& op = opFor(r.cmd);

        // Time-out and key record.
        rig.reset();
        const uint32_t rv = op.run(*dev, &rig.h, &ctx);
        if (r.cmd != 0xFD || r.kind == Write) {
            EXPECT_EQ(rv, OK);
        }
        auto reqs = rig.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].cmd, r.cmd);
        EXPECT_EQ(reqs[0].encrypted, r.inUse);
        unsigned writes = 0, reads = 0;
        for (const auto& c : scripted::Transport::instance().calls()) {
            if (c.mode == DEVCTX_MODE_WRITE) {
                ++writes;
                EXPECT_EQ(c.hasTimeout ? c.timeoutMs : 0u, r.timeoutMs);
            } else {
                ++reads;
            }
        }
        EXPECT_EQ(writes, 1u);
        if (r.kind == Write) {
            EXPECT_EQ(reads, 0u);
            continue;
        }
        EXPECT_GT(reads, 0u);
        if (r.cmd == 0xFD) continue;  // the module restarts: nothing more to see

        // Kind of exchange: one busy answer.
        rig.reset();
        rig.mod.emu.withState([&](fpemu::ModuleState& s) {
            s.faults.onlyCommand = r.cmd;
            s.faults.busyAnswers = 1;
        });
        const uint32_t busy = op.run(*dev, &rig.h, &ctx);
        reqs = rig.requests();
        if (r.kind == Mod) {
            EXPECT_EQ(busy, OK);
            EXPECT_EQ(reqs.size(), 2u);
        } else {
            EXPECT_EQ(busy, COSRet::DEV_FP_MODULE_BUSY);
            EXPECT_EQ(reqs.size(), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SerialModules, PerCommand, ::testing::ValuesIn(familyRules()), familyName);

// ---------------------------------------------------------------------------
// The registry: COS type 47 builds the match-on-chip Pure class over a new
// serial binding, with no other API.

TEST(SerialCores, Type47BuildsTheMatchOnChipPureClass) {
    COSInstance* inst = nullptr;
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 47, &inst), OK);
    EXPECT_NE(dynamic_cast<BaseAPIEx_SerialFPModule*>(inst->m_baseAPI), nullptr);
    EXPECT_NE(dynamic_cast<DevAPI_SerialMOCFPModulePure*>(inst->m_devAPI), nullptr);
    EXPECT_EQ(dynamic_cast<DevAPI_SerialMOCFPModule*>(inst->m_devAPI), nullptr);
    EXPECT_EQ(inst->m_fpAPI, nullptr);
    EXPECT_EQ(inst->m_testAPI, nullptr);
    COSFactory::releaseCOSInstance(inst);
}

// The module self-tests (TestAPI_WBFFPModule, TestAPI_HIDFPModule,
// TestAPI_SerialFPModule, TestAPI_QFortModule) through each family's real
// transport against the module emulator: the bytes the module decodes, the
// answers handed back, the device check's gating, and the serial check's own
// time-out on a copy of the caller's context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "DevAPI_FPModuleVariants.h"
#include "FpSelfTestGroup.h"
#include "MocUsbRigs.h"
#include "FpModuleStreamPeer.h"
#include "ScriptedTransport.h"
#include "TestAPI_FPModule.h"
#include "harness/OwnTimeouts.h"

namespace mocrig {
namespace {

// A rig with the family's self-test object over the rig's binding. Gated:
// the device check is sent only when the feature record's flag is set.
template <class RigT, class TestT, bool Gated>
struct SelfRig : RigT {
    static constexpr bool kGated = Gated;
    TestT test{&this->binding};
    SelfRig() { fpemu::addSelfTestCommands(this->mod); }
    void setDeviceCheck(bool on);
};
template <class RigT, class TestT, bool Gated>
void SelfRig<RigT, TestT, Gated>::setDeviceCheck(bool on) {
    if constexpr (Gated) this->feature.deviceCheck = on ? 1 : 0;
}

using WbfSelf = SelfRig<DataUsbRig, TestAPI_WBFFPModule, true>;
using HidSelf = SelfRig<HidRig, TestAPI_HIDFPModule, true>;
using SerialSelf = SelfRig<SerialRig, TestAPI_SerialFPModule, true>;
using QFortSelf = SelfRig<QFortRig, TestAPI_QFortModule, false>;

constexpr uint8_t kRefused = 0xD2;  // a module status the library maps to DEV_FP_COMMON_ERROR

template <class R>
class SelfTestOver : public testing::Test {};
TYPED_TEST_SUITE_P(SelfTestOver);

TYPED_TEST_P(SelfTestOver, Sm4SelectsTheTestByMode) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    struct Case {
        uint8_t mode;
        uint8_t selector;
    };
    for (const Case& c : {Case{7, 0x01}, Case{1, 0x01}, Case{0xFF, 0x01}, Case{0, 0x02}}) {
        clearHistory(r.mod.emu);
        ASSERT_EQ(r.test.testSM4(r.dev(), nullptr, c.mode), R::OK) << int(c.mode);
        const auto h = history(r.mod.emu);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].cmd, 0xFE);
        EXPECT_EQ(h[0].data, Bytes{c.selector}) << int(c.mode);
    }
    EXPECT_EQ(r.mod.mgmt->snapshot().sm4Tests, 4u);
    r.mod.mgmt->with([](fpemu::DeviceMgmtState& d) { d.sm4Status = kRefused; });
    EXPECT_EQ(r.test.testSM4(r.dev(), nullptr, 1), R::DEV_FP_COMMON_ERROR);
}

TYPED_TEST_P(SelfTestOver, Sm2AnswersTwoCallStyle) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    Bytes want(40);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(0xA0 ^ i);
    r.mod.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.sm2Answer = want; });

    size_t len = 0;
    ASSERT_EQ(r.test.testSM2(r.dev(), nullptr, nullptr, &len), R::OK);
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(history(r.mod.emu).back().data, Bytes{0x00});

    Bytes small(want.size() - 1);
    len = small.size();
    EXPECT_EQ(r.test.testSM2(r.dev(), nullptr, small.data(), &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, small.size());

    Bytes out(64, 0);
    len = out.size();
    ASSERT_EQ(r.test.testSM2(r.dev(), nullptr, out.data(), &len), R::OK);
    out.resize(len);
    EXPECT_EQ(out, want);
    EXPECT_EQ(r.mod.mgmt->snapshot().sm2Tests, 3u);

    clearHistory(r.mod.emu);
    EXPECT_EQ(r.test.testSM2(r.dev(), nullptr, out.data(), nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(history(r.mod.emu).empty());
}

// The module answers every check here: a family whose check has a short
// time-out of its own (the serial line's 300 ms, checked on its own in
// SelfTestContexts) gets one that only ends a failing wait, since the
// module's end of the line is a thread of this test that a loaded machine
// may run late (the check then went out twice).
struct AnsweredCheck : StretchedOwnTimeouts {
    AnsweredCheck() : StretchedOwnTimeouts(16) {}
};

TYPED_TEST_P(SelfTestOver, DeviceCheckFollowsTheFamilysRule) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    AnsweredCheck answered;
    clearHistory(r.mod.emu);
    r.setDeviceCheck(false);
    ASSERT_EQ(r.test.checkDeviceValid(r.dev(), nullptr), R::OK);
    if (TypeParam::kGated) {
        // Without the module's device-check flag nothing is sent.
        EXPECT_TRUE(history(r.mod.emu).empty());
        EXPECT_EQ(r.mod.mgmt->snapshot().deviceChecks, 0u);
        r.setDeviceCheck(true);
        ASSERT_EQ(r.test.checkDeviceValid(r.dev(), nullptr), R::OK);
    }
    auto h = history(r.mod.emu);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].cmd, 0x08);
    EXPECT_TRUE(h[0].data.empty());
    r.mod.mgmt->with([](fpemu::DeviceMgmtState& d) { d.deviceValidStatus = kRefused; });
    EXPECT_EQ(r.test.checkDeviceValid(r.dev(), nullptr), R::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(r.mod.mgmt->snapshot().deviceChecks, 2u);
}

REGISTER_TYPED_TEST_SUITE_P(SelfTestOver, Sm4SelectsTheTestByMode, Sm2AnswersTwoCallStyle,
                            DeviceCheckFollowsTheFamilysRule);
INSTANTIATE_TYPED_TEST_SUITE_P(Wbf, SelfTestOver, WbfSelf);
INSTANTIATE_TYPED_TEST_SUITE_P(Hid, SelfTestOver, HidSelf);
INSTANTIATE_TYPED_TEST_SUITE_P(Serial, SelfTestOver, SerialSelf);
INSTANTIATE_TYPED_TEST_SUITE_P(QFort, SelfTestOver, QFortSelf);

// Every family: no binding, no status parser.
template <class T>
struct NoParser : T {
    using T::T;
    void drop() { this->m_recvParser.reset(); }
};

template <class T>
void checkParts(typename T::Binding* b) {
    T unbound(nullptr);
    size_t len = 0;
    EXPECT_EQ(unbound.testSM4(nullptr, nullptr, 0), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.testSM2(nullptr, nullptr, nullptr, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.checkDeviceValid(nullptr, nullptr), R::BASEAPI_INVALID);
    NoParser<T> noParser(b);
    noParser.drop();
    EXPECT_EQ(noParser.testSM4(nullptr, nullptr, 0), R::RECVPARSER_INVALID);
    EXPECT_EQ(noParser.testSM2(nullptr, nullptr, nullptr, &len), R::RECVPARSER_INVALID);
    EXPECT_EQ(noParser.checkDeviceValid(nullptr, nullptr), R::RECVPARSER_INVALID);
    uint32_t usage = 0;
    EXPECT_EQ(noParser.writeIndexFile(nullptr, nullptr, 0, 0, nullptr), R::NOT_SUPPORTED);
    EXPECT_EQ(noParser.getQuantumKeyUsage(nullptr, nullptr, 0, &usage), R::NOT_SUPPORTED);
}

TEST(SelfTestParts, EveryFamilyChecksBindingAndParser) {
    BaseAPIEx_WBFKey wbf;
    BaseAPIEx_HIDKey hid;
    BaseAPIEx_SerialFPModule serial;
    BaseAPIEx_QFortModule qfort;
    checkParts<TestAPI_WBFFPModule>(&wbf);
    checkParts<TestAPI_HIDFPModule>(&hid);
    checkParts<TestAPI_SerialFPModule>(&serial);
    checkParts<TestAPI_QFortModule>(&qfort);
}

// The serial device check runs on a copy of the caller's context with a
// time-out of 300 ms; the caller's context is left as it was. The self-tests
// pass the caller's context as given.
TEST(SelfTestContexts, SerialCheckHasItsOwnTimeOut) {
    constexpr uint32_t kType = 78;
    fpemu::FamilyModule mod(ModuleFamily::SerialMoc);
    ASSERT_EQ(scripted::Transport::instance().install(
                  kType,
                  fpemu::moduleStreamPeer(mod.emu)),
              0u);
    _deviceIoHandle h = scripted::Transport::handle(kType);
    BaseAPIEx_SerialFPModule binding;
    COSFeature_FPModule feature;
    feature.deviceCheck = 1;
    binding.m_feature = &feature;
    TestAPI_SerialFPModule t(&binding);

    struct Case {
        const char* name;
        bool check;
        bool withCtx;
        uint64_t want;  // time-out of every write (0: none)
    };
    for (const Case& c : {Case{"check, context 5000", true, true, 300}, Case{"check, no context", true, false, 300},
                          Case{"SM4, context 5000", false, true, 5000}, Case{"SM4, no context", false, false, 0}}) {
        SCOPED_TRACE(c.name);
        _cosDeviceContext ctx{};
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 5000;
        _cosDeviceContext before;
        std::memcpy(&before, &ctx, sizeof ctx);
        scripted::Transport::instance().clear();
        _cosDeviceContext* use = c.withCtx ? &ctx : nullptr;
        ASSERT_EQ(c.check ? t.checkDeviceValid(&h, use) : t.testSM4(&h, use, 1), R::OK);
        EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
        unsigned writes = 0;
        for (const auto& call : scripted::Transport::instance().calls()) {
            if (call.mode != DEVCTX_MODE_WRITE) continue;
            ++writes;
            EXPECT_EQ(call.hasTimeout ? call.timeoutMs : 0u, c.want);
        }
        EXPECT_GT(writes, 0u);
    }
    EXPECT_EQ(mod.mgmt->snapshot().deviceChecks, 2u);
    binding.m_feature = nullptr;
    DeviceIo_DeleteUserDeviceType(kType);
}

// ---------------------------------------------------------------------------
// The full HID and QFort Cores through the C interface: connect runs the
// module start-up, the instance holds the family's fingerprint, device and
// self-test objects, and each of them reaches the module.

_COSAPI_ENUM_ELEMENT element(uint32_t cosType, const std::string& path) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cosType;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    return e;
}

template <class FP, class Dev, class Test>
void checkBundle(fpemu::FamilyModule& mod, const _COSAPI_ENUM_ELEMENT& e) {
    SCOPED_TRACE("COS " + std::to_string(e.type));
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    ASSERT_NE(conn, nullptr);
    auto h = history(mod.emu);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[0].cmd, 0xA1);  // start-up: device information, channel IV
    EXPECT_EQ(h[1].cmd, 0xB1);
    COSInstance* inst = conn->instance;
    EXPECT_NE(dynamic_cast<FP*>(inst->m_fpAPI), nullptr);
    EXPECT_NE(dynamic_cast<Dev*>(inst->m_devAPI), nullptr);
    auto* test = dynamic_cast<Test*>(inst->m_testAPI);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(static_cast<void*>(test->binding()), static_cast<void*>(inst->m_baseAPI));

    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 2000;
    clearHistory(mod.emu);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), 0u);
    size_t count = 0;
    EXPECT_EQ(COSAPI_GetFPList(conn, &ctx, nullptr, &count), 0u);
    EXPECT_EQ(test->testSM4(conn->devHandle, &ctx, 0), 0u);
    h = history(mod.emu);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].cmd, 0xA1);
    EXPECT_EQ(h[1].cmd, 0x1F);
    EXPECT_EQ(h[2].cmd, 0xFE);
    EXPECT_EQ(h[2].data, Bytes{0x02});
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

TEST(SelfTestCores, HidModuleCoresConnectAndReachTheModule) {
    SKIP_WITHOUT_UMOCKDEV();
    struct Case {
        uint32_t cos;
        uint16_t productId;
    };
    for (const Case& c : {Case{24, 0x0F01}, Case{36, 0x0F04}}) {
        fpemu::FamilyModule mod(ModuleFamily::HidMoc);
        fpemu::addSelfTestCommands(mod);
        fpemu::HidReportEmulator reports{fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu)};
        fpemu::HidReportUsbPeer peer{reports};
        usbemu::UsbEmulation usb;
        auto& d = usb.add(fpemu::hidClassDevice(kMakerUsbVendorId, c.productId), &peer);
        checkBundle<FPAPI_HIDMOCFPModule, DevAPI_HIDMOCFPModule, TestAPI_HIDFPModule>(mod, element(c.cos, d.path(0)));
    }
}

TEST(SelfTestCores, QFortCoreConnectsAndReachesTheModule) {
    fpemu::FamilyModule mod(ModuleFamily::QFortMoc);
    fpemu::addSelfTestCommands(mod);
    scsiemu::QFortScsiPersonality personality{mod.emu};
    scsiemu::ScsiTargetEmulator target{personality};
    scsiemu::ScsiSgSeam seam;
    seam.attach("/emulated/qfort-selftests", target);
    checkBundle<FPAPI_QFortModule, DevAPI_QFortModule, TestAPI_QFortModule>(
        mod, element(33, "/emulated/qfort-selftests"));
}

}  // namespace
}  // namespace mocrig

// Per-finger module data (HLNVAPI_HIDMOCFPModule, HLNVAPI_WBFMOH160FPModule)
// through HID reports and vendor-class USB behind the real libusb, against
// the module emulator's per-slot store: what each operation sends, what it
// reads back, and the checks that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FpHlnvCommands.h"
#include "FpSelfTestGroup.h"
#include "TestAPI_FPModule.h"
#include "HLNVAPI_FPModule.h"
#include "MocUsbRigs.h"

namespace mocrig {
namespace {

// Adds the family's per-finger API object over the rig's binding and installs the emulator's
// per-slot store. Both are initialised after the RigT base, so binding and mod already exist.
template <class RigT, class ApiT>
struct HlnvRig : RigT {
    ApiT hlnv{&this->binding};
    std::shared_ptr<fpemu::HlnvStore> store = fpemu::installHlnvCommands(this->mod.emu);
};
using HidHlnv = HlnvRig<HidRig, HLNVAPI_HIDMOCFPModule>;
using WbfHlnv = HlnvRig<DataUsbRig, HLNVAPI_WBFMOH160FPModule>;

_COSAPI_FPRecord indexRecord(size_t index) {
    _COSAPI_FPRecord r{};
    r.kind = COSAPI_FPDATA_INDEX;
    r.value.index = index;
    return r;
}

// Byte i is seed + 7·i modulo 256; seed 3 gives 3, 10, 17, … Since neighbouring bytes differ, a
// shifted or truncated copy fails the equality checks.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// An empty typed fixture. Each test registered below runs once for HidHlnv and once for WbfHlnv.
template <class R>
class Hlnv : public testing::Test {};
TYPED_TEST_SUITE_P(Hlnv);

TYPED_TEST_P(Hlnv, TemplateHashAndNameReadBackWhatWasSet) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    const _COSAPI_FPRecord finger = indexRecord(0x0105);
    const Bytes tpl = pattern(200, 3);
    clearHistory(r.mod.emu);
    // One command, 0x51, is sent carrying the index's low byte and then the template. For index
    // 0x0105 and 200 bytes that is 201 bytes, beginning with 0x05.
    ASSERT_EQ(r.hlnv.setTemplate(r.dev(), nullptr, &finger, tpl.data(), tpl.size()), R::OK);
    auto h = history(r.mod.emu);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].cmd, 0x51);
    ASSERT_EQ(h[0].data.size(), 201u);
    EXPECT_EQ(h[0].data[0], 0x05);  // the low byte of the index
    EXPECT_EQ(Bytes(h[0].data.begin() + 1, h[0].data.end()), tpl);

    size_t len = 0;
    // A null buffer makes this a size query: it answers OK with the stored length.
    ASSERT_EQ(r.hlnv.getTemplate(r.dev(), nullptr, &finger, nullptr, &len), R::OK);
    EXPECT_EQ(len, tpl.size());
    Bytes out(len - 1);
    size_t small = out.size();
    // A buffer one byte short is refused, and the length is left as passed (199) rather than set
    // to the size needed.
    EXPECT_EQ(r.hlnv.getTemplate(r.dev(), nullptr, &finger, out.data(), &small), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(small, out.size());
    out.assign(256, 0);
    len = out.size();
    ASSERT_EQ(r.hlnv.getTemplate(r.dev(), nullptr, &finger, out.data(), &len), R::OK);
    out.resize(len);
    EXPECT_EQ(out, tpl);
    // The read command carries nothing but the index's low byte.
    EXPECT_EQ(history(r.mod.emu).back().data, Bytes{0x05});

    const Bytes hash = pattern(32, 0x40);
    // A hash must be exactly 32 bytes long; 31 is refused as DATA_LEN_ERROR.
    EXPECT_EQ(r.hlnv.setHash(r.dev(), nullptr, &finger, hash.data(), 31), R::DATA_LEN_ERROR);
    ASSERT_EQ(r.hlnv.setHash(r.dev(), nullptr, &finger, hash.data(), hash.size()), R::OK);
    out.assign(32, 0);
    len = out.size();
    ASSERT_EQ(r.hlnv.getHash(r.dev(), nullptr, &finger, out.data(), &len), R::OK);
    out.resize(len);
    EXPECT_EQ(out, hash);

    ASSERT_EQ(r.hlnv.setFingerName(r.dev(), nullptr, &finger, "右手拇指"), R::OK);
    const std::string name = "右手拇指";
    len = 0;
    ASSERT_EQ(r.hlnv.getFingerName(r.dev(), nullptr, &finger, nullptr, &len), R::OK);
    // The length reported for a name counts its terminating zero.
    EXPECT_EQ(len, name.size() + 1);
    char text[128];
    len = name.size();  // one short of the terminator
    EXPECT_EQ(r.hlnv.getFingerName(r.dev(), nullptr, &finger, text, &len), R::BUFFER_TOO_SMALL);
    len = sizeof text;
    ASSERT_EQ(r.hlnv.getFingerName(r.dev(), nullptr, &finger, text, &len), R::OK);
    EXPECT_EQ(len, name.size() + 1);
    EXPECT_EQ(std::string(text), name);

    // Another finger is another slot: nothing stored there.
    const _COSAPI_FPRecord other = indexRecord(6);
    len = 32;
    // Slot 6 holds nothing, so reading its hash fails. Only "not OK" is checked, not which code
    // comes back.
    EXPECT_NE(r.hlnv.getHash(r.dev(), nullptr, &other, out.data(), &len), R::OK);
}

TYPED_TEST_P(Hlnv, NameAndSelfDataLengths) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    const _COSAPI_FPRecord finger = indexRecord(2);
    clearHistory(r.mod.emu);
    // 95 bytes is the longest name accepted. With the index and the zero, that makes the 97-byte
    // payload checked below.
    const std::string longest(95, 'n');
    ASSERT_EQ(r.hlnv.setFingerName(r.dev(), nullptr, &finger, longest.c_str()), R::OK);
    auto h = history(r.mod.emu);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].cmd, 0x55);
    ASSERT_EQ(h[0].data.size(), 97u);  // index, 95 name bytes, one zero
    EXPECT_EQ(h[0].data[0], 2);
    EXPECT_EQ(h[0].data[96], 0);
    clearHistory(r.mod.emu);
    const std::string tooLong(96, 'n');
    // 96 bytes is one too many and is refused as DATA_LEN_ERROR.
    EXPECT_EQ(r.hlnv.setFingerName(r.dev(), nullptr, &finger, tooLong.c_str()), R::DATA_LEN_ERROR);

    const Bytes self = pattern(33, 9);
    // Self data must be exactly 32 bytes, and its pointer must not be null. Each of these refusals
    // happens before anything is sent, as the empty history shows.
    EXPECT_EQ(r.hlnv.setSelfData(r.dev(), nullptr, self.data(), 31), R::DATA_LEN_ERROR);
    EXPECT_EQ(r.hlnv.setSelfData(r.dev(), nullptr, self.data(), 33), R::DATA_LEN_ERROR);
    EXPECT_EQ(r.hlnv.setSelfData(r.dev(), nullptr, nullptr, 32), R::ARGUMENTBAD);
    EXPECT_TRUE(history(r.mod.emu).empty());
    ASSERT_EQ(r.hlnv.setSelfData(r.dev(), nullptr, self.data(), 32), R::OK);
    EXPECT_EQ(*r.store->snapshot().selfData, Bytes(self.begin(), self.begin() + 32));
}

TYPED_TEST_P(Hlnv, MultiFingerFlagAndFido) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    clearHistory(r.mod.emu);
    // A nonzero flag (2 here) goes out as 0xA6 with 0x55, and zero goes out as 0xA6 with 0xFF.
    ASSERT_EQ(r.hlnv.setMultiFingerFlag(r.dev(), nullptr, 2), R::OK);
    ASSERT_EQ(r.hlnv.setMultiFingerFlag(r.dev(), nullptr, 0), R::OK);
    auto h = history(r.mod.emu);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].cmd, 0xA6);
    EXPECT_EQ(h[0].data, Bytes{0x55});
    EXPECT_EQ(h[1].cmd, 0xA6);
    EXPECT_EQ(h[1].data, Bytes{0xFF});

    struct Case {
        Bytes answer;
        uint32_t rv;
        uint8_t flag;
    };
    // An answer whose first byte is 0x55 reads as flag 1, and 0x01 reads as 0. Bytes after the
    // first are ignored. An empty answer is RECEIVE_DATA_INVALID and leaves the 0xEE sentinel
    // untouched.
    for (const Case& c : {Case{{0x55}, R::OK, 1}, Case{{0x01}, R::OK, 0}, Case{{0x55, 0x00}, R::OK, 1},
                          Case{{}, R::RECEIVE_DATA_INVALID, 0xEE}}) {
        script(r.mod.emu, 0xA5, 0x00, c.answer);
        uint8_t flag = 0xEE;
        EXPECT_EQ(r.hlnv.getMultiFingerFlag(r.dev(), nullptr, &flag), c.rv);
        EXPECT_EQ(flag, c.flag);
    }
    EXPECT_EQ(r.hlnv.getMultiFingerFlag(r.dev(), nullptr, nullptr), R::ARGUMENTBAD);

    const Bytes fido = {0x10, 0x20, 0x30, 0x40};
    size_t len = 0;
    // Two-call style: a null output buffer returns only the answer length, 4. The emulator answers
    // with the sent bytes reversed.
    ASSERT_EQ(r.hlnv.sendFidoCommand(r.dev(), nullptr, fido.data(), fido.size(), nullptr, &len), R::OK);
    EXPECT_EQ(len, 4u);
    Bytes out(8);
    len = out.size();
    ASSERT_EQ(r.hlnv.sendFidoCommand(r.dev(), nullptr, fido.data(), fido.size(), out.data(), &len), R::OK);
    out.resize(len);
    EXPECT_EQ(out, (Bytes{0x40, 0x30, 0x20, 0x10}));
    EXPECT_EQ(r.store->snapshot().lastFido, fido);
    EXPECT_EQ(history(r.mod.emu).back().cmd, 0x5F);
}

// Data-kind records, null pointers, null lengths and zero lengths are each refused as ARGUMENTBAD.
// The empty history checked afterwards shows that none of them reached the module.
TYPED_TEST_P(Hlnv, BadRecordsAndPointersSendNothing) {
    TypeParam r;
    REQUIRE_RIG(r, TypeParam::kName);
    const Bytes bytes = pattern(32, 1);
    _COSAPI_FPRecord data = dataRecord(bytes);
    char text[8];
    size_t len = sizeof text;
    uint8_t buf[64];
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.hlnv.setTemplate(r.dev(), nullptr, &data, bytes.data(), bytes.size()), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.getTemplate(r.dev(), nullptr, &data, buf, &len), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setHash(r.dev(), nullptr, &data, bytes.data(), 32), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.getHash(r.dev(), nullptr, &data, buf, &len), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setFingerName(r.dev(), nullptr, &data, "x"), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.getFingerName(r.dev(), nullptr, &data, text, &len), R::ARGUMENTBAD);
    const _COSAPI_FPRecord finger = indexRecord(1);
    EXPECT_EQ(r.hlnv.setTemplate(r.dev(), nullptr, nullptr, bytes.data(), 1), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setTemplate(r.dev(), nullptr, &finger, bytes.data(), 0), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setTemplate(r.dev(), nullptr, &finger, nullptr, 1), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.getTemplate(r.dev(), nullptr, &finger, buf, nullptr), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setHash(r.dev(), nullptr, &finger, nullptr, 32), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.setFingerName(r.dev(), nullptr, &finger, nullptr), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.sendFidoCommand(r.dev(), nullptr, bytes.data(), 0, buf, &len), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.sendFidoCommand(r.dev(), nullptr, nullptr, 1, buf, &len), R::ARGUMENTBAD);
    EXPECT_EQ(r.hlnv.sendFidoCommand(r.dev(), nullptr, bytes.data(), 1, buf, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(history(r.mod.emu).empty());
    COSAPI_FreeFPRecord(&data);

    // A name answer without a terminating zero is refused, never over-read.
    script(r.mod.emu, 0x56, 0x00, Bytes{'a', 'b', 'c'});
    len = sizeof text;
    EXPECT_EQ(r.hlnv.getFingerName(r.dev(), nullptr, &finger, text, &len), R::RECEIVE_DATA_INVALID);
    // On the refusal, len keeps the caller's buffer size.
    EXPECT_EQ(len, sizeof text);
    // The module's refusal comes back as its code.
    script(r.mod.emu, 0x50, 0xD2);
    EXPECT_EQ(r.hlnv.setSelfData(r.dev(), nullptr, bytes.data(), 32), R::DEV_FP_COMMON_ERROR);
}

REGISTER_TYPED_TEST_SUITE_P(Hlnv, TemplateHashAndNameReadBackWhatWasSet, NameAndSelfDataLengths,
                            MultiFingerFlagAndFido, BadRecordsAndPointersSendNothing);
// The same four tests run over the HID report transport and, below, over the vendor-class data
// transport.
INSTANTIATE_TYPED_TEST_SUITE_P(Hid, Hlnv, HidHlnv);
INSTANTIATE_TYPED_TEST_SUITE_P(Wbf, Hlnv, WbfHlnv);

// These run without any device, so the null handles never reach a transport. With no binding the
// answer is BASEAPI_INVALID. With a binding but no parser it is RECVPARSER_INVALID.
TEST(HlnvParts, NoBindingNoParser) {
    struct NoParser : HLNVAPI_HIDMOCFPModule {
        using HLNVAPI_HIDMOCFPModule::HLNVAPI_HIDMOCFPModule;
        // Resetting the protected parser leaves the object bound but unable to read a module
        // status.
        void drop() { m_recvParser.reset(); }
    };
    HLNVAPI_WBFMOH160FPModule unbound(nullptr);
    uint8_t flag = 0;
    EXPECT_EQ(unbound.setMultiFingerFlag(nullptr, nullptr, 1), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.getMultiFingerFlag(nullptr, nullptr, &flag), R::BASEAPI_INVALID);
    BaseAPIEx_HIDKey hid;
    NoParser p(&hid);
    p.drop();
    EXPECT_EQ(p.setMultiFingerFlag(nullptr, nullptr, 1), R::RECVPARSER_INVALID);
    EXPECT_EQ(p.setSelfData(nullptr, nullptr, nullptr, 0), R::RECVPARSER_INVALID);
}

// ---------------------------------------------------------------------------
// The HLNV Cores through the C interface: connect, then the connection's
// per-finger and self-test objects reach the module over its transport.

template <class Hlnv, class Test>
void checkHlnvBundle(fpemu::FamilyModule& mod, uint32_t cos, const std::string& path) {
    SCOPED_TRACE("COS " + std::to_string(cos));
    auto store = fpemu::installHlnvCommands(mod.emu);
    fpemu::addSelfTestCommands(mod);
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cos;
    // A hand-built enumeration element: the COS type chooses the Core, and the name is the
    // emulated device's path.
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    COSInstance* inst = conn->instance;
    auto* hlnv = dynamic_cast<Hlnv*>(inst->m_hlnvAPI);
    auto* test = dynamic_cast<Test*>(inst->m_testAPI);
    ASSERT_NE(hlnv, nullptr);
    ASSERT_NE(test, nullptr);
    // The per-finger object must talk through the same base API object the instance holds.
    EXPECT_EQ(static_cast<void*>(hlnv->binding()), static_cast<void*>(inst->m_baseAPI));
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 2000;
    clearHistory(mod.emu);
    EXPECT_EQ(hlnv->setMultiFingerFlag(conn->devHandle, &ctx, 1), 0u);
    uint8_t flag = 0;
    EXPECT_EQ(hlnv->getMultiFingerFlag(conn->devHandle, &ctx, &flag), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(test->testSM4(conn->devHandle, &ctx, 5), 0u);
    const auto h = history(mod.emu);
    // Three commands in order: the flag set as 0xA6 with 0x55, the flag read as 0xA5, and SM4 mode
    // 5 as 0xFE with selector 0x01.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].cmd, 0xA6);
    EXPECT_EQ(h[0].data, Bytes{0x55});
    EXPECT_EQ(h[1].cmd, 0xA5);
    EXPECT_EQ(h[2].cmd, 0xFE);
    EXPECT_EQ(h[2].data, Bytes{0x01});
    // The device information slot reads the module's firmware text.
    const std::string text = "HLNV-" + std::to_string(cos);
    // The version text is changed after connecting, so the device information call must read it
    // from the module then.
    mod.emu.withState([&](fpemu::ModuleState& st) { st.info.versionText = text; });
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8000, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), text);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

TEST(HlnvCores, VendorClassCoresConnect) {
    SKIP_WITHOUT_UMOCKDEV();
    // Each COS type gets its own module, peer and emulation inside the loop, so nothing carries
    // over between them.
    for (const uint32_t cos : {132u, 133u, 134u, 165u}) {
        fpemu::FamilyModule mod(ModuleFamily::UsbMoc);
        fpemu::FpModuleUsbPeer peer{mod.emu};
        usbemu::UsbEmulation usb;
        // Device type 89 (132, 133, 134) and 104 (165).
        const uint16_t product = cos == 165 ? 0x1013 : 0x1008;
        auto& d = usb.add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, product), &peer);
        peer.attach(d);
        checkHlnvBundle<HLNVAPI_WBFMOH160FPModule, TestAPI_WBFFPModule>(mod, cos, d.path());
    }
}

TEST(HlnvCores, HidCoreConnects) {
    SKIP_WITHOUT_UMOCKDEV();
    fpemu::FamilyModule mod(ModuleFamily::HidMoc);
    // The report emulator wraps the module's inner handler, and the peer serves those reports over
    // the emulated USB device.
    fpemu::HidReportEmulator reports{fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu)};
    fpemu::HidReportUsbPeer peer{reports};
    usbemu::UsbEmulation usb;
    auto& d = usb.add(fpemu::hidClassDevice(kMakerUsbVendorId, 0x0F23), &peer);  // device type 91
    checkHlnvBundle<HLNVAPI_HIDMOCFPModule, TestAPI_HIDFPModule>(mod, 136, d.path(0));
}

}  // namespace
}  // namespace mocrig

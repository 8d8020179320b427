// The device-management-only twins that no factory row makes: each one,
// constructed directly in every constructor form it has, builds the bundle
// its family table gives (binding and its settings, the objects it makes,
// the kinds it leaves empty, the fields it keeps), and each connects through
// the C interface over the transport of a COS type of its family with the
// family's emulated module behind it.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSFactory.h"
#include "COSRegistry.h"
#include "DevAPI_FPModuleVariants.h"
#include "DevAPI_SerialFPModules.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "HLNVAPI_FPModule.h"
#include "HLNVModuleCores.h"
#include "HidReportEmulator.h"
#include "SerialMOCAdvFPModuleCores.h"
#include "TestAPI_FPModule.h"
#include "VendorConstants.h"
#include "WBFMOCFPModuleCore.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "emulator/FpProfiles.h"
#include "harness/PtyHarness.h"
#include "harness/UsbEmulation.h"

namespace {

std::string nameOf(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string s = status == 0 && d != nullptr ? d : t.name();
    std::free(d);
    return s;
}
template <class T>
std::string classOf(T* p) {
    return p == nullptr ? std::string() : nameOf(typeid(*p));
}

// What a twin's bundle holds, by kind (absent kinds: empty).
using Kinds = std::map<std::string, std::string>;

// The binding's settings a Core hands on.
struct BindingWant {
    const char* cls;
    uint64_t sleepAfterMs = 0;   // vendor-class: pause after each transfer
    bool waitInterrupt = false;  // vendor-class: interrupt read before an answer
    bool forceAck = false;       // HID: acknowledgement forced on every exchange
    bool lowPowerPrefix = false; // serial: wake-up prefix before each frame
};

// The fields a Core keeps (the one-argument values unless a form sets them).
struct FieldsWant {
    uint64_t sleepAfterMs = 0;
    uint8_t waitToLoaderAnswer = 1;
    uint8_t waitInterrupt = 0;
    uint8_t lowPowerPrefix = 0;
};

// One constructor form of one twin. `make` builds it directly; `args` are
// the arguments after the COS type (for the registry's form, makeCore).
struct Form {
    const char* name;  // test name
    const char* core;
    uint32_t cos;
    std::function<CommonCore*(uint32_t cos)> make;
    BindingWant binding;
    Kinds apis;
    FieldsWant fields;
};

template <class C>
std::function<CommonCore*(uint32_t)> oneArg() {
    return [](uint32_t cos) { return new C(cos); };
}
// The positional form, through the registry's row maker with the values.
template <class C>
std::function<CommonCore*(uint32_t)> positional(std::vector<uint64_t> v) {
    return [v](uint32_t cos) { return makeCore<C>(cos, v.size(), v.data()); };
}

const Kinds kWbfTwin = {{"Dev", "DevAPI_WBFMOCFPModulePure"}, {"Test", "TestAPI_WBFFPModule"}};
const Kinds kWbfHlnvTwin = {{"Dev", "DevAPI_WBFMOCFPModulePure"},
                            {"Test", "TestAPI_WBFFPModule"},
                            {"HLNV", "HLNVAPI_WBFMOH160FPModule"}};
const Kinds kHidHlnvTwin = {{"Dev", "DevAPI_HIDMOCFPModulePure"}, {"Test", "TestAPI_HIDFPModule"}};
const Kinds kSerialTwin = {{"Dev", "DevAPI_SerialMOCFPModulePure"}};

BindingWant wbf(uint64_t sleep = 0) {
    BindingWant b{"BaseAPIEx_WBFKey"};
    b.sleepAfterMs = sleep;
    return b;
}
FieldsWant fields(uint64_t sleep, uint8_t wait = 1, uint8_t interrupt = 0, uint8_t prefix = 0) {
    return FieldsWant{sleep, wait, interrupt, prefix};
}

// The family tables of the eight twins, every constructor form.
const std::vector<Form>& forms() {
    static const std::vector<Form> f = {
        // (sleep, wait, interrupt); only the pause reaches the binding, no interrupt read.
        {"WBFMOCDataPure_oneArg", "WBFMOCDataFPModulePureCore", 194, oneArg<WBFMOCDataFPModulePureCore>(), wbf(),
         kWbfTwin, fields(0, 1, 0)},
        {"WBFMOCDataPure_10_0_1", "WBFMOCDataFPModulePureCore", 225,
         positional<WBFMOCDataFPModulePureCore>({10, 0, 1}), wbf(10), kWbfTwin, fields(10, 0, 1)},
        // (sleep)
        {"WBFMOCAdvPure_oneArg", "WBFMOCAdvFPModulePureCore", 215, oneArg<WBFMOCAdvFPModulePureCore>(), wbf(),
         kWbfTwin, fields(0)},
        {"WBFMOCAdvPure_10", "WBFMOCAdvFPModulePureCore", 215, positional<WBFMOCAdvFPModulePureCore>({10}), wbf(10),
         kWbfTwin, fields(10)},
        {"WBFMOCDataAdvPure_oneArg", "WBFMOCDataAdvFPModulePureCore", 209,
         oneArg<WBFMOCDataAdvFPModulePureCore>(), wbf(), kWbfTwin, fields(0)},
        {"WBFMOCDataAdvPure_10", "WBFMOCDataAdvFPModulePureCore", 209,
         positional<WBFMOCDataAdvFPModulePureCore>({10}), wbf(10), kWbfTwin, fields(10)},
        // (sleep, wait); the wait flag is kept, the device API is made without it.
        {"WBFMOCSecurePure_oneArg", "WBFMOCSecureFPModulePureCore", 205, oneArg<WBFMOCSecureFPModulePureCore>(),
         wbf(), kWbfTwin, fields(0, 1)},
        {"WBFMOCSecurePure_10_0", "WBFMOCSecureFPModulePureCore", 226,
         positional<WBFMOCSecureFPModulePureCore>({10, 0}), wbf(10), kWbfTwin, fields(10, 0)},
        // One-argument only.
        {"WBFHLNVMOCPure", "WBFHLNVMOCFPModulePureCore", 132, oneArg<WBFHLNVMOCFPModulePureCore>(), wbf(),
         kWbfHlnvTwin, fields(0)},
        {"HIDHLNVMOCPure", "HIDHLNVMOCFPModulePureCore", 136, oneArg<HIDHLNVMOCFPModulePureCore>(),
         BindingWant{"BaseAPIEx_HIDKey"}, kHidHlnvTwin, fields(0)},
        // (lowPowerPrefix) only; kept, the binding sends no prefix either way.
        {"SerialMOCAdvPure_prefixOff", "SerialMOCAdvFPModulePureCore", 214,
         [](uint32_t cos) { return new SerialMOCAdvFPModulePureCore(cos, false); },
         BindingWant{"BaseAPIEx_SerialFPModule"}, kSerialTwin, fields(0, 1, 0, 0)},
        {"SerialMOCAdvPure_prefixOn", "SerialMOCAdvFPModulePureCore", 216,
         [](uint32_t cos) { return new SerialMOCAdvFPModulePureCore(cos, true); },
         BindingWant{"BaseAPIEx_SerialFPModule"}, kSerialTwin, fields(0, 1, 0, 1)},
        {"SerialMOCAdvPure_row1", "SerialMOCAdvFPModulePureCore", 216,
         positional<SerialMOCAdvFPModulePureCore>({1}), BindingWant{"BaseAPIEx_SerialFPModule"}, kSerialTwin,
         fields(0, 1, 0, 1)},
        // One-argument only.
        {"SerialMOCDataAdvPure", "SerialMOCDataAdvFPModulePureCore", 211,
         oneArg<SerialMOCDataAdvFPModulePureCore>(), BindingWant{"BaseAPIEx_SerialFPModule"}, kSerialTwin,
         fields(0)},
    };
    return f;
}

const char* const kKinds[] = {"FP",  "Auth", "Dev",  "SKF",     "Disk", "Test",
                              "Reader", "RTQM", "Tax", "Printer", "HLNV", "SPI"};

// Every API object of the bundle works over the bundle's one binding.
template <class Api>
BaseAPIEx* bindingOf(Api* api) {
    return api == nullptr ? nullptr : static_cast<BaseAPIEx*>(api->binding());
}
BaseAPIEx* devBinding(DevAPI* d) {
    if (auto* w = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_WBFKey>*>(d)) return w->binding();
    if (auto* h = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_HIDKey>*>(d)) return h->binding();
    if (auto* s = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>*>(d)) return s->binding();
    return nullptr;
}

void checkBinding(BaseAPIEx* base, const BindingWant& want) {
    ASSERT_EQ(classOf(base), want.cls);
    if (auto* w = dynamic_cast<BaseAPIEx_WBFKey*>(base)) {
        EXPECT_EQ(w->m_sleepAfterMs, want.sleepAfterMs);
        EXPECT_EQ(w->m_waitInterrupt, want.waitInterrupt);
        EXPECT_FALSE(w->m_cascade);
    }
    if (auto* h = dynamic_cast<BaseAPIEx_HIDKey*>(base)) {
        EXPECT_EQ(h->m_forceAckReport, want.forceAck);
    }
    if (auto* s = dynamic_cast<BaseAPIEx_SerialFPModule*>(base)) {
        EXPECT_EQ(s->m_lowPowerPrefix, want.lowPowerPrefix);
    }
}

class PureTwin : public ::testing::TestWithParam<Form> {};
std::string formName(const ::testing::TestParamInfo<Form>& i) { return i.param.name; }

}  // namespace

TEST_P(PureTwin, BuiltDirectlyGivesItsTablesBundle) {
    const Form& f = GetParam();
    std::unique_ptr<CommonCore> core(f.make(f.cos));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(nameOf(typeid(*core)), f.core);
    EXPECT_EQ(core->getCOSType(), f.cos);

    // The fields the constructor stored.
    const CoreArgs* args = nullptr;
    if (auto* w = dynamic_cast<FamilyCore<BaseAPIEx_WBFKey>*>(core.get())) args = &w->args();
    if (auto* h = dynamic_cast<FamilyCore<BaseAPIEx_HIDKey>*>(core.get())) args = &h->args();
    if (auto* s = dynamic_cast<FamilyCore<BaseAPIEx_SerialFPModule>*>(core.get())) args = &s->args();
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->m_sleepAfterMs, f.fields.sleepAfterMs);
    EXPECT_EQ(args->m_waitToLoaderAnswer, f.fields.waitToLoaderAnswer);
    EXPECT_EQ(args->m_waitInterrupt, f.fields.waitInterrupt);
    EXPECT_EQ(args->m_lowPowerPrefix, f.fields.lowPowerPrefix);

    COSInstance* inst = nullptr;
    ASSERT_EQ(COSFactory::buildCOSInstance(core.release(), &inst), 0u);
    ASSERT_NE(inst, nullptr);
    checkBinding(inst->m_baseAPI, f.binding);
    EXPECT_EQ(inst->m_ewalletAPI, nullptr);
    const Kinds made = {
        {"FP", classOf(inst->m_fpAPI)},         {"Auth", classOf(inst->m_authAPI)},
        {"Dev", classOf(inst->m_devAPI)},       {"SKF", classOf(inst->m_skfAPI)},
        {"Disk", classOf(inst->m_diskAPI)},     {"Test", classOf(inst->m_testAPI)},
        {"Reader", classOf(inst->m_readerAPI)}, {"RTQM", classOf(inst->m_rtqmAPI)},
        {"Tax", classOf(inst->m_taxAPI)},       {"Printer", classOf(inst->m_printerAPI)},
        {"HLNV", classOf(inst->m_hlnvAPI)},     {"SPI", classOf(inst->m_spiAPI)},
    };
    for (const char* kind : kKinds) {
        auto want = f.apis.find(kind);
        EXPECT_EQ(made.at(kind), want == f.apis.end() ? std::string() : want->second) << kind;
    }

    // One binding under every object; the Pure device classes take no COS
    // type and wait for the to-loader answer.
    EXPECT_EQ(devBinding(inst->m_devAPI), inst->m_baseAPI);
    if (auto* t = dynamic_cast<TestAPI_WBFFPModule*>(inst->m_testAPI)) {
        EXPECT_EQ(bindingOf(t), inst->m_baseAPI);
    }
    if (auto* t = dynamic_cast<TestAPI_HIDFPModule*>(inst->m_testAPI)) {
        EXPECT_EQ(bindingOf(t), inst->m_baseAPI);
    }
    if (auto* h = dynamic_cast<HLNVAPI_WBFMOH160FPModule*>(inst->m_hlnvAPI)) {
        EXPECT_EQ(bindingOf(h), inst->m_baseAPI);
    }
    if (auto* w = dynamic_cast<DevAPI_FPModuleFamily<BaseAPIEx_WBFKey>*>(inst->m_devAPI)) {
        EXPECT_EQ(w->cosType(), 0u);
        EXPECT_EQ(w->waitToLoaderAnswer(), 1);
    }
    COSFactory::releaseCOSInstance(inst);
}

INSTANTIATE_TEST_SUITE_P(NeverBuilt, PureTwin, ::testing::ValuesIn(forms()), formName);

// No factory row makes a twin, and none is in the registry's list of built
// Cores; the forms a twin does not have are refused.
TEST(PureTwins, NoRowMakesThemAndMissingFormsAreRefused) {
    const char* const twins[] = {"WBFMOCDataFPModulePureCore",   "WBFMOCAdvFPModulePureCore",
                                 "WBFMOCDataAdvFPModulePureCore", "WBFMOCSecureFPModulePureCore",
                                 "WBFHLNVMOCFPModulePureCore",    "HIDHLNVMOCFPModulePureCore",
                                 "SerialMOCAdvFPModulePureCore",  "SerialMOCDataAdvFPModulePureCore"};
    size_t n = 0;
    const CosRow* rows = COSRegistry::rows(&n);
    for (const char* t : twins) {
        for (size_t i = 0; i < n; ++i) EXPECT_STRNE(rows[i].core, t) << "COS " << int(rows[i].cosType);
        EXPECT_EQ(COSRegistry::findMaker(t), nullptr) << t;
    }

    const uint64_t v[3] = {1, 0, 0};
    // The wake-up prefix twin has no one-argument form; one value only.
    EXPECT_EQ(makeCore<SerialMOCAdvFPModulePureCore>(214, 0, nullptr), nullptr);
    EXPECT_EQ(makeCore<SerialMOCAdvFPModulePureCore>(214, 2, v), nullptr);
    // The one-argument-only twins take no values.
    EXPECT_EQ(makeCore<SerialMOCDataAdvFPModulePureCore>(211, 1, v), nullptr);
    EXPECT_EQ(makeCore<WBFHLNVMOCFPModulePureCore>(132, 1, v), nullptr);
    EXPECT_EQ(makeCore<HIDHLNVMOCFPModulePureCore>(136, 1, v), nullptr);
    // The positional forms take exactly their fields.
    EXPECT_EQ(makeCore<WBFMOCDataFPModulePureCore>(194, 2, v), nullptr);
    EXPECT_EQ(makeCore<WBFMOCSecureFPModulePureCore>(205, 3, v), nullptr);
    EXPECT_EQ(makeCore<WBFMOCAdvFPModulePureCore>(215, 2, v), nullptr);
    EXPECT_EQ(makeCore<WBFMOCDataAdvFPModulePureCore>(209, 3, v), nullptr);
}

// --- Connecting a twin over its transport -------------------------------------------

namespace {

using fpemu::ModuleFamily;

enum class Wire { Usb, Hid, Serial };

constexpr uint32_t kFirmwareText = 0x8000;
// The raw A9 module frame as the pass-through takes it (no CRC).
const uint8_t kRawA9[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA9};

struct Connect {
    const char* name;
    uint32_t cos;  // a COS type of the twin's family: its device type picks the transport
    Wire wire;
    ModuleFamily family;
    std::function<CommonCore*(uint32_t cos)> make;
};

const std::vector<Connect>& connects() {
    static const std::vector<Connect> c = {
        {"WBFMOCDataPure_194", 194, Wire::Usb, ModuleFamily::UsbMocData, oneArg<WBFMOCDataFPModulePureCore>()},
        {"WBFMOCAdvPure_215", 215, Wire::Usb, ModuleFamily::UsbMoc, oneArg<WBFMOCAdvFPModulePureCore>()},
        {"WBFMOCDataAdvPure_209", 209, Wire::Usb, ModuleFamily::UsbMocData,
         oneArg<WBFMOCDataAdvFPModulePureCore>()},
        {"WBFMOCSecurePure_205", 205, Wire::Usb, ModuleFamily::UsbMocSecure,
         oneArg<WBFMOCSecureFPModulePureCore>()},
        {"WBFHLNVMOCPure_132", 132, Wire::Usb, ModuleFamily::UsbMoc, oneArg<WBFHLNVMOCFPModulePureCore>()},
        {"HIDHLNVMOCPure_136", 136, Wire::Hid, ModuleFamily::HidMoc, oneArg<HIDHLNVMOCFPModulePureCore>()},
        {"SerialMOCAdvPure_216", 216, Wire::Serial, ModuleFamily::SerialMoc,
         [](uint32_t cos) { return new SerialMOCAdvFPModulePureCore(cos, true); }},
        {"SerialMOCDataAdvPure_211", 211, Wire::Serial, ModuleFamily::SerialMocData,
         oneArg<SerialMOCDataAdvFPModulePureCore>()},
    };
    return c;
}

// The Core COSAPI_Connect builds its bundle from while a test runs.
std::function<CommonCore*(uint32_t)> g_twin;
uint32_t makeTwinInstance(void*, _COSAPI_COSTYPE cosType, COSInstance** out) {
    return COSFactory::buildCOSInstance(g_twin(cosType), out);
}

// The twin's module behind its transport.
struct Bench {
    explicit Bench(const Connect& c) : mod(c.family) {
        switch (c.wire) {
            case Wire::Usb:
                usbPeer.reset(new fpemu::FpModuleUsbPeer(mod.emu));
                usb.reset(new usbemu::UsbEmulation());
                device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, 0x0F09), usbPeer.get());
                usbPeer->attach(*device);
                path = device->path(0);
                break;
            case Wire::Hid:
                reports.reset(new fpemu::HidReportEmulator(fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu)));
                hidPeer.reset(new fpemu::HidReportUsbPeer(*reports));
                usb.reset(new usbemu::UsbEmulation());
                device = &usb->add(fpemu::hidClassDevice(kMakerUsbVendorId, 0x0F61), hidPeer.get());
                path = device->path(0);
                break;
            case Wire::Serial:
                linePeer.reset(new ptyharness::DevicePeer<fpemu::FpModuleEmulator>(mod.emu));
                pty.reset(new ptyharness::PtyHarness(linePeer.get()));
                path = pty->path();
                break;
        }
    }
    bool ready() const { return pty == nullptr || pty->ok(); }

    fpemu::FamilyModule mod;
    std::unique_ptr<fpemu::FpModuleUsbPeer> usbPeer;
    std::unique_ptr<fpemu::HidReportEmulator> reports;
    std::unique_ptr<fpemu::HidReportUsbPeer> hidPeer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
    std::unique_ptr<ptyharness::DevicePeer<fpemu::FpModuleEmulator>> linePeer;
    std::unique_ptr<ptyharness::PtyHarness> pty;
    std::string path;
};

class TwinConnect : public ::testing::TestWithParam<Connect> {
protected:
    void TearDown() override {
        COSAPI_Internal_SetInstanceMaker(nullptr);
        g_twin = nullptr;
    }
};
std::string connectName(const ::testing::TestParamInfo<Connect>& i) { return i.param.name; }

}  // namespace

// Connect opens the transport and starts the twin's device object against
// the module; a raw frame passes through to the module and back; disconnect
// closes the transport and frees the bundle.
TEST_P(TwinConnect, ConnectPassesFrameThroughAndDisconnects) {
    const Connect& c = GetParam();
    if (c.wire != Wire::Serial) {
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    }
    Bench b(c);
    ASSERT_TRUE(b.ready());
    const std::string text = std::string("TWIN-") + c.name;
    b.mod.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text; });

    g_twin = c.make;
    COSAPI_Internal_SetInstanceMaker(&makeTwinInstance);

    // The module answers every exchange: the time-out only ends a wait that
    // fails (its end of the line or of the USB device is served by a thread
    // of this test, which a loaded machine may run late).
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5000;
    _COSAPI_ENUM_ELEMENT e{};
    e.type = c.cos;
    std::snprintf(e.name, sizeof e.name, "%s", b.path.c_str());
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->instance, nullptr);
    EXPECT_EQ(conn->cosType, c.cos);
    EXPECT_EQ(conn->instance->m_fpAPI, nullptr);
    EXPECT_EQ(devBinding(conn->instance->m_devAPI), conn->instance->m_baseAPI);

    // Every twin passes a raw module frame through: A9, the version text.
    const size_t before = b.mod.emu.snapshot().history.size();
    uint8_t out[512];
    size_t n = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(conn, &ctx, kRawA9, sizeof kRawA9, out, &n), 0u);
    const auto history = b.mod.emu.snapshot().history;
    ASSERT_EQ(history.size(), before + 1);
    EXPECT_EQ(history.back().cmd, 0xA9);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(out), n).find(text), std::string::npos);

    // The vendor-class twins also read the module's information; the HID and
    // serial pass-through classes offer none.
    _COSAPI_DevInfo info{};
    if (c.wire == Wire::Usb) {
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, kFirmwareText, &info), 0u);
        EXPECT_EQ(std::string(info.szFirmwareVersion), text);
    } else {
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, kFirmwareText, &info), COSRet::NOT_SUPPORTED);
    }
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    if (b.device != nullptr) {
        EXPECT_EQ(b.device->waitOpenHandles(0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(NeverBuilt, TwinConnect, ::testing::ValuesIn(connects()), connectName);

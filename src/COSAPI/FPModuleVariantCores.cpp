/*
 * Builds the traits for the module Cores. The device-only twins sit on vendor-class USB, HID,
 * mass-storage and serial bindings, and the full HID and QFort Cores extend their twins. Each
 * helper fills a FamilyTraits with a name, default CoreArgs, an optional positional hook and a
 * binding maker, then sets the API makers. The binding makers read the CoreArgs that the
 * positional hooks write, which is how a positional value reaches the binding's constructor.
 */
#include "FPModuleVariantCores.h"

#include "DevAPI_FPModuleVariants.h"
#include "DevAPI_SerialFPModules.h"
#include "TestAPI_WBFFPModule.h"
#include "FPAPI_MOCVariants.h"
#include "TestAPI_FPModule.h"

// Only m_forceAckReport equal to 1, as hidModuleAckPositional sets it, picks the one-byte
// constructor. So an explicit ack report of 0 still reaches it.
BaseAPIEx_HIDKey* makeHIDModuleBinding(const CoreArgs& a) {
    return a.m_forceAckReport == 1 ? new BaseAPIEx_HIDKey(a.m_ackReport) : new BaseAPIEx_HIDKey();
}

// Takes exactly one value, truncated to its low byte (0x1FF gives 0xFF), and sets the forcing flag
// that makeHIDModuleBinding checks.
bool hidModuleAckPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_ackReport = static_cast<uint8_t>(v[0]);
    a.m_forceAckReport = 1;
    return true;
}

namespace {

using WbfShape = ApiShape<BaseAPIEx_WBFKey>;

BaseAPIEx_WBFKey* makeWbfBinding(const CoreArgs& a) {
    // Passes m_sleepAfterMs to the constructor as unsigned long, whether sleepPositional set it or
    // it kept its default.
    return new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
}

// Takes exactly one value and stores it whole. Any other count returns false.
bool sleepPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_sleepAfterMs = v[0];
    return true;
}

// These bindings take no arguments, so their Cores set no positional hook.
BaseAPIEx_QFortModule* makeQFortBinding(const CoreArgs&) { return new BaseAPIEx_QFortModule(); }
BaseAPIEx_SerialFPModule* makeSerialBinding(const CoreArgs&) { return new BaseAPIEx_SerialFPModule(); }

// Vendor-class USB twins: the device API and the self-tests over one binding.
FamilyTraits<BaseAPIEx_WBFKey> wbfPure(const char* name, ApiMaker<BaseAPIEx_WBFKey, DevAPI> makeDev,
                                       bool (*positional)(CoreArgs&, size_t, const uint64_t*)) {
    // Starts from s{} and sets only the name, defaults, positional hook, binding, device maker and
    // test maker.
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    // positional may be null. Of the four twins below, only the MOH96 one passes sleepPositional.
    s.applyPositional = positional;
    s.makeBinding = &makeWbfBinding;
    s.makeDev = makeDev;
    s.makeTest = &WbfShape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

FamilyTraits<BaseAPIEx_HIDKey> hidPure() {
    FamilyTraits<BaseAPIEx_HIDKey> s{};
    s.name = "HIDFPModulePureCore";
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = &hidModuleAckPositional;
    s.makeBinding = &makeHIDModuleBinding;
    s.makeDev = &ApiShape<BaseAPIEx_HIDKey>::plain<DevAPI, DevAPI_HIDMOCFPModulePure>;
    return s;
}

FamilyTraits<BaseAPIEx_QFortModule> qfortPure() {
    FamilyTraits<BaseAPIEx_QFortModule> s{};
    s.name = "MassQFortM314PureCore";
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &makeQFortBinding;
    s.makeDev = &ApiShape<BaseAPIEx_QFortModule>::plain<DevAPI, DevAPI_QFortModulePure>;
    return s;
}

FamilyTraits<BaseAPIEx_SerialFPModule> serialPure() {
    FamilyTraits<BaseAPIEx_SerialFPModule> s{};
    s.name = "SerialFPModulePureCore";
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &makeSerialBinding;
    s.makeDev = &ApiShape<BaseAPIEx_SerialFPModule>::plain<DevAPI, DevAPI_SerialMOCFPModulePure>;
    return s;
}

// The full Cores: fingerprint operations, device API with the COS type and
// the self-tests, all over the one binding.
FamilyTraits<BaseAPIEx_HIDKey> hidMoc() {
    // Starts from the pure twin, so the ack positional hook and the HID module binding carry over.
    // The device maker switches from the plain shape to the cos shape.
    FamilyTraits<BaseAPIEx_HIDKey> s = hidPure();
    s.name = "HIDMOCFPModuleCore";
    s.makeFP = &ApiShape<BaseAPIEx_HIDKey>::plain<FPAPI, FPAPI_HIDMOCFPModule>;
    s.makeDev = &ApiShape<BaseAPIEx_HIDKey>::cos<DevAPI, DevAPI_HIDMOCFPModule>;
    s.makeTest = &ApiShape<BaseAPIEx_HIDKey>::plain<TestAPI, TestAPI_HIDFPModule>;
    return s;
}

FamilyTraits<BaseAPIEx_QFortModule> qfortMoc() {
    // Keeps the QFort binding from the pure twin. As in hidMoc, the device maker takes the cos
    // shape and FP and test makers are added.
    FamilyTraits<BaseAPIEx_QFortModule> s = qfortPure();
    s.name = "MassQFortM314Core";
    s.makeFP = &ApiShape<BaseAPIEx_QFortModule>::plain<FPAPI, FPAPI_QFortModule>;
    s.makeDev = &ApiShape<BaseAPIEx_QFortModule>::cos<DevAPI, DevAPI_QFortModule>;
    s.makeTest = &ApiShape<BaseAPIEx_QFortModule>::plain<TestAPI, TestAPI_QFortModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH160FPModulePureTraits = wbfPure(
    "WBFMOH160FPModulePureCore", &WbfShape::plain<DevAPI, DevAPI_WBFMOH160FPModulePure>, nullptr);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH96FPModulePureTraits = wbfPure(
    "WBFMOH96FPModulePureCore", &WbfShape::plain<DevAPI, DevAPI_WBFMOH96FPModulePure>, &sleepPositional);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOHFPModulePureTraits =
    wbfPure("WBFMOHFPModulePureCore", &WbfShape::plain<DevAPI, DevAPI_WBFMOHFPModulePure>, nullptr);
// The MOS twin is the only one of the four vendor-class twins whose device class uses the cos
// shape.
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOSFPModulePureTraits =
    wbfPure("WBFMOSFPModulePureCore", &WbfShape::cos<DevAPI, DevAPI_WBFMOSFPModulePure>, nullptr);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDFPModulePureTraits = hidPure();
const FamilyTraits<BaseAPIEx_QFortModule> kMassQFortM314PureTraits = qfortPure();
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFPModulePureTraits = serialPure();
const FamilyTraits<BaseAPIEx_HIDKey> kHIDMOCFPModuleTraits = hidMoc();
const FamilyTraits<BaseAPIEx_QFortModule> kMassQFortM314Traits = qfortMoc();

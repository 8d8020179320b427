/*
 * Defines the traits of the threaded serial match-on-chip Cores and their device-only twins, plus
 * the two constructors of SerialMOCAdvFPModulePureCore. advTraits builds the full families over a
 * binding whose low-power prefix follows m_lowPowerPrefix. The twins come from devOnlyTraits over
 * the plain serial binding, and the Adv twin adds the prefix parser and is marked positional only.
 */
#include "SerialMOCAdvFPModuleCores.h"

#include "DevAPI_SerialFPModules.h"
#include "FPAPI_MOCAdvModule.h"
#include "TestAPI_FPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_SerialFPModule>;

BaseAPIEx_SerialFPModule* makeBinding(const CoreArgs& a) {
    auto* b = new BaseAPIEx_SerialFPModule();
    // Any nonzero m_lowPowerPrefix turns the prefix on. It is set before the binding is returned,
    // so every API object made over it shares that setting.
    b->setLowPowerPrefix(a.m_lowPowerPrefix != 0);
    return b;
}

// Takes exactly one value and stores any nonzero value as 1, so 2 and 255 both turn the prefix on.
// Any other count returns false.
bool wakeUpPrefix(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_lowPowerPrefix = static_cast<uint8_t>(v[0] != 0);
    return true;
}

template <class FP>
FamilyTraits<BaseAPIEx_SerialFPModule> advTraits(const char* name,
                                                 bool (*positional)(CoreArgs&, size_t, const uint64_t*)) {
    FamilyTraits<BaseAPIEx_SerialFPModule> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = positional;
    s.makeBinding = &makeBinding;
    s.makeFP = &Shape::plain<FPAPI, FP>;
    s.makeDev = &Shape::cos<DevAPI, DevAPI_SerialMOCFPModule>;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_SerialFPModule>;
    return s;
}


// Both twins: the plain serial binding and the pass-through device class.
constexpr auto serialPureTwin = &devOnlyTraits<BaseAPIEx_SerialFPModule, DevAPI_SerialMOCFPModulePure>;

FamilyTraits<BaseAPIEx_SerialFPModule> advPure() {
    FamilyTraits<BaseAPIEx_SerialFPModule> s = serialPureTwin("SerialMOCAdvFPModulePureCore");
    s.applyPositional = &wakeUpPrefix;
    s.positionalOnly = true;
    return s;
}

// Copies the twin's defaults so other fields match a factory row's, then stores 1 for true and 0
// for false.
CoreArgs prefixArgs(bool lowPowerPrefix) {
    CoreArgs a = kSerialMOCAdvFPModulePureTraits.oneArgDefaults;
    a.m_lowPowerPrefix = lowPowerPrefix ? 1 : 0;
    return a;
}

}  // namespace

const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCAdvFPModuleTraits =
    advTraits<FPAPI_SerialMOCAdvFPModule>("SerialMOCAdvFPModuleCore", &wakeUpPrefix);
// With no positional parser, the Data family's binding always takes m_lowPowerPrefix from the
// value-initialized defaults.
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCDataAdvFPModuleTraits =
    advTraits<FPAPI_SerialMOCDataAdvFPModule>("SerialMOCDataAdvFPModuleCore", nullptr);

const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCAdvFPModulePureTraits = advPure();
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCDataAdvFPModulePureTraits =
    serialPureTwin("SerialMOCDataAdvFPModulePureCore");

SerialMOCAdvFPModulePureCore::SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, bool lowPowerPrefix)
    : FamilyCore<BaseAPIEx_SerialFPModule>(kSerialMOCAdvFPModulePureTraits, cosType, prefixArgs(lowPowerPrefix)) {}

SerialMOCAdvFPModulePureCore::SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, const CoreArgs& args)
    : FamilyCore<BaseAPIEx_SerialFPModule>(kSerialMOCAdvFPModulePureTraits, cosType, args) {}

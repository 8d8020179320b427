/*
 * Defines the two device-only serial match-on-chip twins and the constructors of
 * SerialMOCAdvFPModulePureCore. Both traits come from devOnlyTraits with the pass-through device
 * class, and the Adv twin adds a one-value parser for the wake-up prefix flag and is marked
 * positional only.
 */
#include "SerialMOCAdvFPModulePureCores.h"

#include "DevAPI_SerialFPModules.h"

namespace {

// Takes exactly one value and stores any nonzero value as 1; any other count returns false and
// leaves CoreArgs unchanged.
bool wakeUpPrefix(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_lowPowerPrefix = static_cast<uint8_t>(v[0] != 0);
    return true;
}

// Both twins: the plain serial binding and the pass-through device class.
constexpr auto serialPureTwin = &devOnlyTraits<BaseAPIEx_SerialFPModule, DevAPI_SerialMOCFPModulePure>;

FamilyTraits<BaseAPIEx_SerialFPModule> advPure() {
    FamilyTraits<BaseAPIEx_SerialFPModule> s = serialPureTwin("SerialMOCAdvFPModulePureCore");
    s.applyPositional = &wakeUpPrefix;
    s.positionalOnly = true;
    return s;
}

// Copies the twin's defaults and sets the flag to 1 for true or 0 for false, so the bool
// constructor and the CoreArgs one reach FamilyCore with the same traits.
CoreArgs prefixArgs(bool lowPowerPrefix) {
    CoreArgs a = kSerialMOCAdvFPModulePureTraits.oneArgDefaults;
    a.m_lowPowerPrefix = lowPowerPrefix ? 1 : 0;
    return a;
}

}  // namespace

const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCAdvFPModulePureTraits = advPure();
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCDataAdvFPModulePureTraits =
    serialPureTwin("SerialMOCDataAdvFPModulePureCore");

SerialMOCAdvFPModulePureCore::SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, bool lowPowerPrefix)
    : FamilyCore<BaseAPIEx_SerialFPModule>(kSerialMOCAdvFPModulePureTraits, cosType, prefixArgs(lowPowerPrefix)) {}

SerialMOCAdvFPModulePureCore::SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, const CoreArgs& args)
    : FamilyCore<BaseAPIEx_SerialFPModule>(kSerialMOCAdvFPModulePureTraits, cosType, args) {}

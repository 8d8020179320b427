// Cores of the serial match-on-chip modules whose enrolment and verification
// run on worker threads (FPAPI_MOCAdvModule.h): the serial binding (with the
// wake-up prefix FF FF before every frame when the row asks for it), the
// threaded fingerprint class, the module's device management and the serial
// self-tests.
#pragma once

#include "BaseAPIEx_SerialFPModule.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCAdvFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCDataAdvFPModuleTraits;

// Positional constructor: (m_lowPowerPrefix).
VX_CORE(SerialMOCAdvFPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOCAdvFPModuleTraits);
VX_CORE(SerialMOCDataAdvFPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOCDataAdvFPModuleTraits);

// The device-management-only twins: the plain serial binding and the serial
// module's pass-through device class, nothing else. No factory row makes
// them; they work when constructed directly.
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCAdvFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCDataAdvFPModulePureTraits;

// Its one constructor takes the wake-up prefix setting, which the twin keeps
// but does not hand to its binding (the binding sends no prefix); there is no
// one-argument form.
class SerialMOCAdvFPModulePureCore final : public FamilyCore<BaseAPIEx_SerialFPModule> {
public:
    SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, bool lowPowerPrefix);
    // The same constructor in the registry's form (the fields of a row).
    SerialMOCAdvFPModulePureCore(_COSAPI_COSTYPE cosType, const CoreArgs& args);
    static const FamilyTraits<BaseAPIEx_SerialFPModule>& familyTraits() { return kSerialMOCAdvFPModulePureTraits; }
};

VX_CORE(SerialMOCDataAdvFPModulePureCore, BaseAPIEx_SerialFPModule, kSerialMOCDataAdvFPModulePureTraits);

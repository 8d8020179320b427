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

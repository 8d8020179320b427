// Cores of the vendor-class USB sensor-only modules (match on host, MOS):
// the binding, the family's sensor-only fingerprint class, the family's
// device management (with the COS type) and the self-tests.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH160FPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH96FPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOHFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOSFPModuleTraits;

VX_CORE(WBFMOH160FPModuleCore, BaseAPIEx_WBFKey, kWBFMOH160FPModuleTraits);
// Positional constructor: (m_sleepAfterMs).
VX_CORE(WBFMOH96FPModuleCore, BaseAPIEx_WBFKey, kWBFMOH96FPModuleTraits);
// Positional constructor: (m_fpApiFlag), handed to the fingerprint class.
VX_CORE(WBFMOHFPModuleCore, BaseAPIEx_WBFKey, kWBFMOHFPModuleTraits);
VX_CORE(WBFMOSFPModuleCore, BaseAPIEx_WBFKey, kWBFMOSFPModuleTraits);

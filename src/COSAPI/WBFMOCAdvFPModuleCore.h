// Cores of the vendor-class match-on-chip modules whose enrolment and
// verification run on worker threads (FPAPI_MOCAdvModule.h): the
// vendor-class binding (pause after each transfer), the threaded
// fingerprint class, the module's device management and self-tests.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCAdvFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataAdvFPModuleTraits;

// Positional constructor: (m_sleepAfterMs).
VX_CORE(WBFMOCAdvFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCAdvFPModuleTraits);
VX_CORE(WBFMOCDataAdvFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCDataAdvFPModuleTraits);

// Core of the vendor-class match-on-chip modules with an identity table:
// the vendor-class binding (pause after each transfer, optionally reading
// the interrupt pipe before each answer), FPAPI_WBFMOCDataFPModule, the
// module's device management and self-tests.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataFPModuleTraits;

// Positional constructor: (m_sleepAfterMs, m_waitToLoaderAnswer, m_waitInterrupt).
VX_CORE(WBFMOCDataFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCDataFPModuleTraits);

// Cores of the vendor-class USB match-on-chip fingerprint modules. Each family
// Core shares this file with its Pure twin (device management only).
//
// Built here: the families whose binding and API classes exist. The other
// families of this group join once their fingerprint classes do.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCSecureFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCAdvFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataAdvFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCSecureFPModulePureTraits;

// Positional constructor: (m_sleepAfterMs, m_waitToLoaderAnswer).
VX_CORE(WBFMOCFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCFPModuleTraits);
VX_CORE(WBFMOCSecureFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCSecureFPModuleTraits);
VX_CORE(WBFMOCFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCFPModulePureTraits);
VX_CORE(WBFMOCSecureFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCSecureFPModulePureTraits);
// Positional constructor: (m_sleepAfterMs, m_waitToLoaderAnswer, m_waitInterrupt).
VX_CORE(WBFMOCDataFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCDataFPModulePureTraits);
// Positional constructor: (m_sleepAfterMs).
VX_CORE(WBFMOCAdvFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCAdvFPModulePureTraits);
VX_CORE(WBFMOCDataAdvFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCDataAdvFPModulePureTraits);

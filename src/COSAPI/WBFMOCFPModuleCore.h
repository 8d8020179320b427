// Cores of the vendor-class USB match-on-chip fingerprint modules. Each family
// Core shares this file with its Pure twin (device management only).
//
// Built here: the families whose binding and API classes exist. The other
// families of this group join once their fingerprint classes do.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCFPModuleSpec;
extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCFPModulePureSpec;
extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCDataFPModulePureSpec;
extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCAdvFPModulePureSpec;
extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCDataAdvFPModulePureSpec;
extern const FamilySpec<BaseAPIEx_WBFKey> kWBFMOCSecureFPModulePureSpec;

// Positional constructor: (m_sleepAfterMs, m_waitToLoaderAnswer).
VX_CORE(WBFMOCFPModuleCore, BaseAPIEx_WBFKey, kWBFMOCFPModuleSpec);
VX_CORE(WBFMOCFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCFPModulePureSpec);
VX_CORE(WBFMOCSecureFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCSecureFPModulePureSpec);
// Positional constructor: (m_sleepAfterMs, m_waitToLoaderAnswer, m_waitInterrupt).
VX_CORE(WBFMOCDataFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCDataFPModulePureSpec);
// Positional constructor: (m_sleepAfterMs).
VX_CORE(WBFMOCAdvFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCAdvFPModulePureSpec);
VX_CORE(WBFMOCDataAdvFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOCDataAdvFPModulePureSpec);

// Cores of the HLNV module editions: the family's fingerprint, device and
// self-test objects plus the per-finger data object, all over one binding.
// The device-management-only twins (name ending in PureCore) leave the
// fingerprint object out; no factory row makes WBFHLNVMOCFPModulePureCore or
// HIDHLNVMOCFPModulePureCore, they work when constructed directly.
#pragma once

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOCFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOH160FPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDHLNVMOCFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOCFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDHLNVMOCFPModulePureTraits;

VX_CORE(WBFHLNVMOCFPModuleCore, BaseAPIEx_WBFKey, kWBFHLNVMOCFPModuleTraits);
VX_CORE(WBFHLNVMOH160FPModulePureCore, BaseAPIEx_WBFKey, kWBFHLNVMOH160FPModulePureTraits);
VX_CORE(HIDHLNVMOCFPModuleCore, BaseAPIEx_HIDKey, kHIDHLNVMOCFPModuleTraits);
VX_CORE(WBFHLNVMOCFPModulePureCore, BaseAPIEx_WBFKey, kWBFHLNVMOCFPModulePureTraits);
VX_CORE(HIDHLNVMOCFPModulePureCore, BaseAPIEx_HIDKey, kHIDHLNVMOCFPModulePureTraits);

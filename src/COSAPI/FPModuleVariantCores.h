// Cores of the device-management-only twins of the module families besides
// the vendor-class USB match-on-chip module: match on host (three editions)
// and MOS on vendor-class USB, match on chip over HID, and QFort behind USB
// mass storage, and the match-on-chip module on a serial line. The full Cores of these families join once their fingerprint
// classes exist; the binding makers here are theirs too.
#pragma once

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH160FPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH96FPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOHFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOSFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_QFortModule> kMassQFortM314PureTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFPModulePureTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDMOCFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_QFortModule> kMassQFortM314Traits;

// The HID module binding: the one-byte constructor with m_ackReport when the
// Core was made with the forcing flag, else the default one.
BaseAPIEx_HIDKey* makeHIDModuleBinding(const CoreArgs& a);
// Positional constructor of the HID module Cores: (m_ackReport), which also
// sets m_forceAckReport.
bool hidModuleAckPositional(CoreArgs& a, size_t n, const uint64_t* v);

VX_CORE(WBFMOH160FPModulePureCore, BaseAPIEx_WBFKey, kWBFMOH160FPModulePureTraits);
// Positional constructor: (m_sleepAfterMs).
VX_CORE(WBFMOH96FPModulePureCore, BaseAPIEx_WBFKey, kWBFMOH96FPModulePureTraits);
VX_CORE(WBFMOHFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOHFPModulePureTraits);
VX_CORE(WBFMOSFPModulePureCore, BaseAPIEx_WBFKey, kWBFMOSFPModulePureTraits);
// Positional constructor: (m_ackReport).
VX_CORE(HIDFPModulePureCore, BaseAPIEx_HIDKey, kHIDFPModulePureTraits);
VX_CORE(MassQFortM314PureCore, BaseAPIEx_QFortModule, kMassQFortM314PureTraits);
VX_CORE(SerialFPModulePureCore, BaseAPIEx_SerialFPModule, kSerialFPModulePureTraits);
// Full Cores: fingerprint operations, device API and self-tests.
// Positional constructor: (m_ackReport).
VX_CORE(HIDMOCFPModuleCore, BaseAPIEx_HIDKey, kHIDMOCFPModuleTraits);
VX_CORE(MassQFortM314Core, BaseAPIEx_QFortModule, kMassQFortM314Traits);

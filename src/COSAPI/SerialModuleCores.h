// Full Cores of the fingerprint modules on a serial line: the binding, the
// family's fingerprint class, the family's device management (with the COS
// type) and the serial self-tests. Match on chip (SerialMOC), match on host
// 16/16 (SerialMOH80) and 16/15 (SerialMOH), and the sensor-only MOS and BIOS
// modules (device management of SerialMOH).
#pragma once

#include "BaseAPIEx_SerialFPModule.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOH80FPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOHFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOSFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialBIOSFPModuleTraits;

VX_CORE(SerialMOCFPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOCFPModuleTraits);
// Positional constructor: (m_fpApiFlag), stored and not handed on.
VX_CORE(SerialMOH80FPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOH80FPModuleTraits);
// Positional constructor: (m_fpApiFlag), handed to the fingerprint class.
VX_CORE(SerialMOHFPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOHFPModuleTraits);
VX_CORE(SerialMOSFPModuleCore, BaseAPIEx_SerialFPModule, kSerialMOSFPModuleTraits);
VX_CORE(SerialBIOSFPModuleCore, BaseAPIEx_SerialFPModule, kSerialBIOSFPModuleTraits);

// Device management of the module families besides the vendor-class USB
// match-on-chip module: match on host on vendor-class USB (three editions
// that differ in their fixed capture counts), MOS (match on host that proves
// its identity at start-up), match on chip over HID reports, and match on chip
// behind a USB mass-storage interface (QFort). Each family has a pass-through
// class (name ending in Pure) and a full class; every class is the module
// family implementation (DevAPI_FPModuleFamily.h) with its descriptor:
//
//   family     mask      capacity/start  counts  to loader            session key
//   MOH160     0x169818  1000 / 0        10 / 8  mode 1, waits        feature-gated
//   MOH96      0x169818  1000 / 0        12 / 12 mode 1, waits        feature-gated
//   MOH        0x169818  1000 / 0        16 / 15 mode 1, waits        feature-gated
//   MOS        0x169818  1000 / 0        6 / 6   mode 1, waits        feature-gated, + authentication
//   HID MOC    0x169818  A1              B7      mode 1, waits        feature-gated
//   QFort      0x161818  A1              B7      mode 1, write only   always sent
//
// Every command of these families goes with the caller's context as given.
// "Waits": the answer is read and an exchange error (a module that restarts
// without answering) is the result.
#pragma once

#include "DevAPI_FPModuleFamily.h"

class BaseAPIEx_WBFKey;
class BaseAPIEx_HIDKey;
class BaseAPIEx_QFortModule;

extern const FPModuleFamilyDesc kWBFMOH160FPModulePureFamily, kWBFMOH160FPModuleFamily;
extern const FPModuleFamilyDesc kWBFMOH96FPModulePureFamily, kWBFMOH96FPModuleFamily;
extern const FPModuleFamilyDesc kWBFMOHFPModulePureFamily, kWBFMOHFPModuleFamily;
extern const FPModuleFamilyDesc kWBFMOSFPModulePureFamily, kWBFMOSFPModuleFamily;
extern const FPModuleFamilyDesc kHIDMOCFPModulePureFamily, kHIDMOCFPModuleFamily;
extern const FPModuleFamilyDesc kQFortModulePureFamily, kQFortModuleFamily;

FPMODULE_FAMILY_PAIR(DevAPI_WBFMOH160FPModule, BaseAPIEx_WBFKey, FPMODULE_NO_COS);
FPMODULE_FAMILY_PAIR(DevAPI_WBFMOH96FPModule, BaseAPIEx_WBFKey, FPMODULE_NO_COS);
FPMODULE_FAMILY_PAIR(DevAPI_WBFMOHFPModule, BaseAPIEx_WBFKey, FPMODULE_NO_COS);
// The MOS Pure class holds the COS type.
FPMODULE_FAMILY_PAIR(DevAPI_WBFMOSFPModule, BaseAPIEx_WBFKey, FPMODULE_WITH_COS);
FPMODULE_FAMILY_PAIR(DevAPI_HIDMOCFPModule, BaseAPIEx_HIDKey, FPMODULE_NO_COS);
FPMODULE_FAMILY_PAIR(DevAPI_QFortModule, BaseAPIEx_QFortModule, FPMODULE_NO_COS);


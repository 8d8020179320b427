// Device management of the fingerprint modules on a serial line (UART),
// over BaseAPIEx_SerialFPModule: match on chip (SerialMOC), match on host
// with capture counts 16/16 (SerialMOH80) and 16/15 (SerialMOH). Each family
// has a pass-through class (name ending in Pure) and a full class; every
// class is the module family implementation (DevAPI_FPModuleFamily.h) with
// its descriptor:
//
//   family       mask      capacity/start  counts  to loader              session key
//   SerialMOC    0x169818  A1              B7      mode 1, write only      local fallback
//   SerialMOH80  0x169818  1000 / 0        16 / 16 mode 1, answer parsed   feature-gated
//   SerialMOH    0x169818  1000 / 0        16 / 15 mode 1, write only      local fallback
//
// No serial family sends FC. Besides the USB module's commands they offer the
// baud-rate index (A0), the serial-number write (A2) and the line
// calibration (A5; SerialMOH runs it first at start-up and stops at its
// failure). Per command each family's rule table says the time-out (the
// SerialMOC connect-time reads 300 ms, B4/B5/B0 800 ms, B2 1000 ms; SerialMOH
// the caller's, A5 800 ms; SerialMOH80 the caller's), the key record (A2, B0,
// B1, B5 always plaintext) and the exchange: the module exchange, which
// sends again while the module is busy or the line timed out, or the plain
// exchange (A7 and A9, and every SerialMOH80 command).
//
// "Local fallback": with the module's secure-channel feature clear, a
// session key is switched on at the host without B5 (the module is taken to
// hold it already, given with B0) and frames are encrypted from then on.
#pragma once

#include "BaseAPIEx_SerialFPModule.h"
#include "DevAPI_FPModuleFamily.h"

extern const FPModuleFamilyDesc kSerialMOCFPModulePureFamily, kSerialMOCFPModuleFamily;
extern const FPModuleFamilyDesc kSerialMOH80FPModulePureFamily, kSerialMOH80FPModuleFamily;
extern const FPModuleFamilyDesc kSerialMOHFPModulePureFamily, kSerialMOHFPModuleFamily;

FPMODULE_FAMILY_PAIR(DevAPI_SerialMOCFPModule, BaseAPIEx_SerialFPModule, FPMODULE_NO_COS);
FPMODULE_FAMILY_PAIR(DevAPI_SerialMOH80FPModule, BaseAPIEx_SerialFPModule, FPMODULE_NO_COS);
FPMODULE_FAMILY_PAIR(DevAPI_SerialMOHFPModule, BaseAPIEx_SerialFPModule, FPMODULE_NO_COS);

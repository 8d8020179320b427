// The module's self-test commands for families whose profile carries no
// device-management group (HID and QFort modules): FE with one selector byte
// (00 SM2, 01 / 02 SM4) and the device-validity check 08, served from the
// module's device-management state (FpDeviceMgmtCommands.h). FE with the
// clear blob and the bare marker keep their device-management meaning.
#pragma once

#include "FpDeviceMgmtCommands.h"
#include "FpProfiles.h"

namespace fpemu {

inline void addSelfTestCommands(FamilyModule& m) {
    const CommandTable t = deviceMgmtCommandTable(m.mgmt);
    m.emu.setCommand(kCmdClearOrTest, t.at(kCmdClearOrTest));
    m.emu.setCommand(kCmdDeviceValid, t.at(kCmdDeviceValid));
}

}  // namespace fpemu

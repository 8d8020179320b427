// The QFort module as a SCSI target: module frames arrive as the data of the
// vendor block EF 01 and go to the fingerprint-module emulator (bare module
// frames, no tag header); the vendor block EF 02 reads the module's next
// answer frame. Other blocks get CHECK CONDITION.
#pragma once

#include "FpModuleEmulator.h"
#include "ScsiTargetEmulator.h"

namespace scsiemu {

class QFortScsiPersonality : public ScsiPersonality {
public:
    // Switches the module to bare module frames.
    explicit QFortScsiPersonality(fpemu::FpModuleEmulator& module);
    ScsiReply execute(const ScsiCommand& command) override;

private:
    fpemu::FpModuleEmulator& m_module;
};

}  // namespace scsiemu

// Block codec of the secure disks (BaseAPIEx_SafeDisk): accepts the Morvel,
// APDU (UKey, UKeyEx, UKeyBin) and byte-stream sets.
#pragma once

#include "CmdProtocal_DiskBlock.h"

class CmdProtocal_SafeDisk : public CmdProtocal_DiskBlock {
public:
    CmdProtocal_SafeDisk() : CmdProtocal_DiskBlock(true) {}
};

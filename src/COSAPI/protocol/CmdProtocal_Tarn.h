// Block codec of the Tarn disks and the fingerprint disks (BaseAPIEx_Tarn,
// BaseAPIEx_TarnVX): as the secure disks' codec, without "CMDSET_UKEYBIN".
#pragma once

#include "CmdProtocal_DiskBlock.h"

class CmdProtocal_Tarn : public CmdProtocal_DiskBlock {
public:
    CmdProtocal_Tarn() : CmdProtocal_DiskBlock(false) {}
};

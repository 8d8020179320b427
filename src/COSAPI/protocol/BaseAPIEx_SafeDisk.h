// Binding of the secure disks: the first communication key, the secure
// disks' codec, and a 512-byte answer read in every exchange.
#pragma once

#include "BaseAPIEx_DiskBlock.h"
#include "CmdProtocal_SafeDisk.h"
#include "VendorConstants.h"

class BaseAPIEx_SafeDisk : public BaseAPIEx_DiskBlock {
public:
    BaseAPIEx_SafeDisk()
        : BaseAPIEx_DiskBlock(new CmdProtocal_SafeDisk(), vendorDiskSettings().key1, ReadRule::ParamAlways) {}
};

// Binding of the Tarn disks: the second communication key, the Tarn codec,
// and the caller's read length when it sets one (512 otherwise).
#pragma once

#include "BaseAPIEx_DiskBlock.h"
#include "CmdProtocal_Tarn.h"
#include "VendorConstants.h"

class BaseAPIEx_Tarn : public BaseAPIEx_DiskBlock {
public:
    BaseAPIEx_Tarn() : BaseAPIEx_DiskBlock(new CmdProtocal_Tarn(), vendorDiskSettings().key2, ReadRule::ParamWhenSet) {}
};

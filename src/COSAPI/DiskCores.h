// Cores of the disks whose API classes are all built: the fingerprint disk's
// test COS (device API only) and the two secure-disk kinds.
#pragma once

#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_TarnVX.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskTestCOSTraits;
extern const FamilyTraits<BaseAPIEx_SafeDisk> kSafeDiskTraits;
extern const FamilyTraits<BaseAPIEx_SafeDisk> kSafe2DiskTraits;

VX_CORE(FPDiskTestCOSCore, BaseAPIEx_TarnVX, kFPDiskTestCOSTraits);
VX_CORE(SafeDiskCore, BaseAPIEx_SafeDisk, kSafeDiskTraits);
VX_CORE(Safe2DiskCore, BaseAPIEx_SafeDisk, kSafe2DiskTraits);

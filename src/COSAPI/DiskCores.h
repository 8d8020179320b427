// Cores of the disks whose API classes are all built: the fingerprint disk's
// test COS (device API only) and the two secure-disk kinds.
#pragma once

#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskTestCOSTraits;
extern const FamilyTraits<BaseAPIEx_SafeDisk> kSafeDiskTraits;
extern const FamilyTraits<BaseAPIEx_SafeDisk> kSafe2DiskTraits;

VX_CORE(FPDiskTestCOSCore, BaseAPIEx_TarnVX, kFPDiskTestCOSTraits);
VX_CORE(SafeDiskCore, BaseAPIEx_SafeDisk, kSafeDiskTraits);
VX_CORE(Safe2DiskCore, BaseAPIEx_SafeDisk, kSafe2DiskTraits);

// The fingerprint disks: the Alcor disk and its three kinds and the KPWE
// disk, each with fingerprint operations, PINs, device
// management and partitions.
extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskAlcorTraits;
extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType1Traits;
extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType2Traits;
extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType3Traits;
extern const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskKPWETraits;

// Positional constructor: (m_useCrypt), handed to every API class.
VX_CORE(FPDiskAlcorCore, BaseAPIEx_TarnVX, kFPDiskAlcorTraits);
VX_CORE(FPDiskType1Core, BaseAPIEx_TarnVX, kFPDiskType1Traits);
VX_CORE(FPDiskType2Core, BaseAPIEx_TarnVX, kFPDiskType2Traits);
VX_CORE(FPDiskType3Core, BaseAPIEx_TarnVX, kFPDiskType3Traits);
VX_CORE(FPDiskKPWECore, BaseAPIEx_TarnVX, kFPDiskKPWETraits);

// The Tarn disks (one Core for the three kinds, each holding its COS type):
// fingerprint operations, PINs, device management with the random-key login,
// and partitions, all under the disk's second communication key.
extern const FamilyTraits<BaseAPIEx_Tarn> kTarnDiskTraits;
VX_CORE(TarnDiskCore, BaseAPIEx_Tarn, kTarnDiskTraits);

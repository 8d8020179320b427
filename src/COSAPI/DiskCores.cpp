/*
 * Builds the FamilyTraits tables for the disk Cores. Each starts from plainBindingTraits for the
 * family's binding and sets the makers for the API classes that Core offers. The Alcor-kind disks
 * route one positional value into m_useCrypt and build every API class with it. The keyed disks,
 * the test COS and the two secure disks build their classes from the binding alone.
 */
#include "DiskCores.h"

#include "AuthAPI_Disk.h"
#include "DevAPI_Disk.h"
#include "DiskAPI_Disk.h"
#include "FPAPI_FPDisk.h"

namespace {

using VX = ApiShape<BaseAPIEx_TarnVX>;
using Safe = ApiShape<BaseAPIEx_SafeDisk>;

// The test COS adds only a device maker to the plain traits.
constexpr FamilyTraits<BaseAPIEx_TarnVX> testCOS() {
    FamilyTraits<BaseAPIEx_TarnVX> s = plainBindingTraits<BaseAPIEx_TarnVX>("FPDiskTestCOSCore");
    s.makeDev = &VX::plain<DevAPI, DevAPI_FPDiskTestCOS>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_SafeDisk> safeDisk() {
    FamilyTraits<BaseAPIEx_SafeDisk> s = plainBindingTraits<BaseAPIEx_SafeDisk>("SafeDiskCore");
    s.makeDev = &Safe::plain<DevAPI, DevAPI_SafeDisk>;
    s.makeDisk = &Safe::plain<DiskAPI, DiskAPI_SafeDisk>;
    return s;
}

// Same device class as safeDisk, but it adds an auth maker and swaps in the Safe2Disk disk class.
constexpr FamilyTraits<BaseAPIEx_SafeDisk> safe2Disk() {
    FamilyTraits<BaseAPIEx_SafeDisk> s = plainBindingTraits<BaseAPIEx_SafeDisk>("Safe2DiskCore");
    s.makeAuth = &Safe::plain<AuthAPI, AuthAPI_Safe2Disk>;
    s.makeDev = &Safe::plain<DevAPI, DevAPI_SafeDisk>;
    s.makeDisk = &Safe::plain<DiskAPI, DiskAPI_Safe2Disk>;
    return s;
}

// Takes exactly one value and folds it to 0 or 1, so 5 gives m_useCrypt 1 and 0 gives 0. Any other
// count returns false.
bool useCryptPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_useCrypt = static_cast<uint8_t>(v[0] != 0);
    return true;
}

// An Alcor-kind disk: every API class takes the encryption flag.
template <class FP, class Auth, class Dev, class Disk>
constexpr FamilyTraits<BaseAPIEx_TarnVX> alcorDisk(const char* name) {
    // The Core name is passed in so the four Alcor variants share this body.
    FamilyTraits<BaseAPIEx_TarnVX> s = plainBindingTraits<BaseAPIEx_TarnVX>(name);
    s.applyPositional = &useCryptPositional;
    s.makeFP = &VX::useCrypt<FPAPI, FP>;
    s.makeAuth = &VX::useCrypt<AuthAPI, Auth>;
    s.makeDev = &VX::useCrypt<DevAPI, Dev>;
    s.makeDisk = &VX::useCrypt<DiskAPI, Disk>;
    return s;
}

// Disks whose blocks are always encrypted: the classes take the binding only.
template <class B, class FP, class Auth, class Dev, class Disk>
constexpr FamilyTraits<B> keyedDisk(const char* name) {
    // B picks the binding, so one body serves the TarnVX-bound KPWE disk and the Tarn-bound Tarn
    // disk. Unlike alcorDisk, it sets no positional hook.
    FamilyTraits<B> s = plainBindingTraits<B>(name);
    s.makeFP = &ApiShape<B>::template plain<FPAPI, FP>;
    s.makeAuth = &ApiShape<B>::template plain<AuthAPI, Auth>;
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    s.makeDisk = &ApiShape<B>::template plain<DiskAPI, Disk>;
    return s;
}

}  // namespace

// The header declares these extern for its VX_CORE lines. The template helpers fix each disk's
// four classes here.
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskAlcorTraits =
    alcorDisk<FPAPI_FPDiskBase, AuthAPI_FPDiskBase, DevAPI_FPDiskBase, DiskAPI_FPDiskBase>("FPDiskAlcorCore");
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType1Traits =
    alcorDisk<FPAPI_FPDiskType1, AuthAPI_FPDiskType1, DevAPI_FPDiskType1, DiskAPI_FPDiskType1>("FPDiskType1Core");
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType2Traits =
    alcorDisk<FPAPI_FPDiskType2, AuthAPI_FPDiskType2, DevAPI_FPDiskType2, DiskAPI_FPDiskType2>("FPDiskType2Core");
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskType3Traits =
    alcorDisk<FPAPI_FPDiskType3, AuthAPI_FPDiskType3, DevAPI_FPDiskType3, DiskAPI_FPDiskType3>("FPDiskType3Core");
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskKPWETraits =
    keyedDisk<BaseAPIEx_TarnVX, FPAPI_FPDiskKPWE, AuthAPI_FPDiskKPWE, DevAPI_FPDiskKPWE, DiskAPI_FPDiskKPWE>(
        "FPDiskKPWECore");
const FamilyTraits<BaseAPIEx_Tarn> kTarnDiskTraits =
    keyedDisk<BaseAPIEx_Tarn, FPAPI_TarnDisk, AuthAPI_TarnDisk, DevAPI_TarnDisk, DiskAPI_TarnDisk>("TarnDiskCore");
const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskTestCOSTraits = testCOS();
const FamilyTraits<BaseAPIEx_SafeDisk> kSafeDiskTraits = safeDisk();
const FamilyTraits<BaseAPIEx_SafeDisk> kSafe2DiskTraits = safe2Disk();

#include "DiskCores.h"

#include "AuthAPI_Disk.h"
#include "DevAPI_Disk.h"
#include "DiskAPI_Disk.h"

namespace {

template <class B>
B* newBinding(const CoreArgs&) {
    return new B();
}

template <class B>
constexpr FamilyTraits<B> diskTraits(const char* name) {
    FamilyTraits<B> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &newBinding<B>;
    return s;
}

using VX = ApiShape<BaseAPIEx_TarnVX>;
using Safe = ApiShape<BaseAPIEx_SafeDisk>;

constexpr FamilyTraits<BaseAPIEx_TarnVX> testCOS() {
    FamilyTraits<BaseAPIEx_TarnVX> s = diskTraits<BaseAPIEx_TarnVX>("FPDiskTestCOSCore");
    s.makeDev = &VX::plain<DevAPI, DevAPI_FPDiskTestCOS>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_SafeDisk> safeDisk() {
    FamilyTraits<BaseAPIEx_SafeDisk> s = diskTraits<BaseAPIEx_SafeDisk>("SafeDiskCore");
    s.makeDev = &Safe::plain<DevAPI, DevAPI_SafeDisk>;
    s.makeDisk = &Safe::plain<DiskAPI, DiskAPI_SafeDisk>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_SafeDisk> safe2Disk() {
    FamilyTraits<BaseAPIEx_SafeDisk> s = diskTraits<BaseAPIEx_SafeDisk>("Safe2DiskCore");
    s.makeAuth = &Safe::plain<AuthAPI, AuthAPI_Safe2Disk>;
    s.makeDev = &Safe::plain<DevAPI, DevAPI_SafeDisk>;
    s.makeDisk = &Safe::plain<DiskAPI, DiskAPI_Safe2Disk>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_TarnVX> kFPDiskTestCOSTraits = testCOS();
const FamilyTraits<BaseAPIEx_SafeDisk> kSafeDiskTraits = safeDisk();
const FamilyTraits<BaseAPIEx_SafeDisk> kSafe2DiskTraits = safe2Disk();

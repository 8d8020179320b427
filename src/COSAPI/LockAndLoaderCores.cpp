#include "LockAndLoaderCores.h"

#include "DevAPI_FPDiskLoader.h"
#include "DevAPI_LockModule.h"
#include "DevAPI_SerialLoader.h"

namespace {

template <class B>
B* plainBinding(const CoreArgs&) {
    return new B();
}

// A family that makes its binding with the plain constructor and offers the
// device API `Dev` alone.
template <class B, class Dev>
constexpr FamilyTraits<B> devOnly(const char* name) {
    FamilyTraits<B> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = nullptr;
    s.makeBinding = &plainBinding<B>;
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLockFPModuleTraits =
    devOnly<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLockFPModule>("SerialLockFPModuleCore");
const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLock2FPModuleTraits =
    devOnly<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLock2FPModule>("SerialLock2FPModuleCore");
const FamilyTraits<BaseAPIEx_WBFKey> kUSBLockModuleTraits =
    devOnly<BaseAPIEx_WBFKey, DevAPI_USBLockModule>("USBLockModuleCore");
const FamilyTraits<BaseAPIEx_HIDKey> kHIDLockFPModuleTraits =
    devOnly<BaseAPIEx_HIDKey, DevAPI_HIDLockFPModule>("HIDLockFPModuleCore");
const FamilyTraits<BaseAPIEx_SerialWDL> kSerialM517LoaderTraits =
    devOnly<BaseAPIEx_SerialWDL, DevAPI_SerialM517Loader>("SerialM517LoaderCore");
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFPLoaderTraits =
    devOnly<BaseAPIEx_SerialFPModule, DevAPI_SerialFPLoader>("SerialFPLoaderCore");
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFP2LoaderTraits =
    devOnly<BaseAPIEx_SerialFPModule, DevAPI_SerialFP2Loader>("SerialFP2LoaderCore");
const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialFPLock2LoaderTraits =
    devOnly<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLock2Loader>("SerialFPLock2LoaderCore");
const FamilyTraits<BaseAPIEx_SimpleDisk> kFPDiskLoaderTraits =
    devOnly<BaseAPIEx_SimpleDisk, DevAPI_FPDiskLoader>("FPDiskLoaderCore");

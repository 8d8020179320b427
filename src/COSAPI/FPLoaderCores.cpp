#include "FPLoaderCores.h"

#include "DevAPI_FPLoaders.h"

namespace {

template <class B>
B* defaultBinding(const CoreArgs&) {
    return new B();
}

// A Core with the one-argument constructor only, the default binding and
// the device API `Dev`.
template <class B, class Dev>
constexpr FamilyTraits<B> devOnlyTraits(const char* name) {
    FamilyTraits<B> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = nullptr;
    s.makeBinding = &defaultBinding<B>;
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kUSBEgisBootLoaderTraits =
    devOnlyTraits<BaseAPIEx_WBFKey, DevAPI_USBEgisBootLoader>("USBEgisBootLoaderCore");
const FamilyTraits<BaseAPIEx_WBFKey> kUSBDownloadToolTraits =
    devOnlyTraits<BaseAPIEx_WBFKey, DevAPI_USBDownloadTool>("USBDownloadToolCore");
const FamilyTraits<BaseAPIEx_CCIDKey> kCCIDFPLoaderTraits =
    devOnlyTraits<BaseAPIEx_CCIDKey, DevAPI_CCIDFPLoader>("CCIDFPLoaderCore");
const FamilyTraits<BaseAPIEx_HIDKey> kEWalletLoaderTraits =
    devOnlyTraits<BaseAPIEx_HIDKey, DevAPI_EWalletLoader>("EWalletLoaderCore");
const FamilyTraits<BaseAPIEx_HIDKey> kHIDLockFPLoaderTraits =
    devOnlyTraits<BaseAPIEx_HIDKey, DevAPI_HIDLockFPLoader>("HIDLockFPLoaderCore");

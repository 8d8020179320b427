/*
 * Defines the traits of the five loader Cores. Each comes from devOnlyTraits with the family
 * binding, its one device class and the Core's name.
 */
#include "FPLoaderCores.h"

#include "DevAPI_FPLoaders.h"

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

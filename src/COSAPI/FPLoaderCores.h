// Cores of the devices that only take firmware or raw commands: the Egis
// boot ROM and the download tool (vendor-class USB), the CCID loader, and the
// e-wallet and lock-module loaders on HID. Each offers the device API only,
// over the family's default binding.
#pragma once

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kUSBEgisBootLoaderTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kUSBDownloadToolTraits;
extern const FamilyTraits<BaseAPIEx_CCIDKey> kCCIDFPLoaderTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kEWalletLoaderTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDLockFPLoaderTraits;

VX_CORE(USBEgisBootLoaderCore, BaseAPIEx_WBFKey, kUSBEgisBootLoaderTraits);
VX_CORE(USBDownloadToolCore, BaseAPIEx_WBFKey, kUSBDownloadToolTraits);
VX_CORE(CCIDFPLoaderCore, BaseAPIEx_CCIDKey, kCCIDFPLoaderTraits);
VX_CORE(EWalletLoaderCore, BaseAPIEx_HIDKey, kEWalletLoaderTraits);
VX_CORE(HIDLockFPLoaderCore, BaseAPIEx_HIDKey, kHIDLockFPLoaderTraits);

// Cores of the HID keys, wallets and readers whose classes are device
// management only: the e-wallets, the keyboard key, the legacy key, the FIDO
// key and the multi-card reader; and the HID keys with fingerprint
// operations: the ZQHome keys (one-byte finger slots) and the module key
// (32-byte finger identifiers).
#pragma once

#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_HIDEWallet> kHIDEWalletTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDKeyboardTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDLegacyKeyTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDFidoTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDMultiCardTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kZQHomeTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kZQHomeUKeyTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kFPModuleTraits;

VX_CORE(HIDEWalletCore, BaseAPIEx_HIDEWallet, kHIDEWalletTraits);
VX_CORE(HIDKeyboardCore, BaseAPIEx_HIDKey, kHIDKeyboardTraits);
VX_CORE(HIDLegacyKeyCore, BaseAPIEx_HIDKey, kHIDLegacyKeyTraits);
VX_CORE(HIDFidoCore, BaseAPIEx_HIDKey, kHIDFidoTraits);
VX_CORE(HIDMultiCardCore, BaseAPIEx_HIDKey, kHIDMultiCardTraits);
VX_CORE(ZQHomeCore, BaseAPIEx_HIDKey, kZQHomeTraits);
VX_CORE(ZQHomeUKeyCore, BaseAPIEx_HIDKey, kZQHomeUKeyTraits);
VX_CORE(FPModuleCore, BaseAPIEx_HIDKey, kFPModuleTraits);

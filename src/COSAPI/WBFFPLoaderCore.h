// Cores of the vendor-class USB firmware loaders a fingerprint module
// re-enumerates as after the to-loader command: the script loader and the
// binary loader. Each offers the device API only.
#pragma once

#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFFPLoaderTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kWBFFPLoader2Traits;

VX_CORE(WBFFPLoaderCore, BaseAPIEx_WBFKey, kWBFFPLoaderTraits);
// Positional constructor: (m_sleepAfterMs); the one-argument form pauses 0 ms.
VX_CORE(WBFFPLoader2Core, BaseAPIEx_WBFKey, kWBFFPLoader2Traits);

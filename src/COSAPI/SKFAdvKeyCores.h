// Cores of the fingerprint SKF keys whose enrolment and verification run on
// worker threads (FPAPI_SKFAdvKey.h): the key's binding, the threaded
// fingerprint class, the key's device management and its SKF interface.
//   SKFAdvUKeyCore      vendor-class USB key
//   SKFAdvUartUKeyCore  UART-bridged key on vendor-class USB (cascade transfer)
//   SKFAdvSerialCore    key on a serial line
#pragma once

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUKeyTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUartUKeyTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSKFAdvSerialTraits;

VX_CORE(SKFAdvUKeyCore, BaseAPIEx_WBFKey, kSKFAdvUKeyTraits);
VX_CORE(SKFAdvUartUKeyCore, BaseAPIEx_WBFKey, kSKFAdvUartUKeyTraits);
VX_CORE(SKFAdvSerialCore, BaseAPIEx_SerialFPModule, kSKFAdvSerialTraits);

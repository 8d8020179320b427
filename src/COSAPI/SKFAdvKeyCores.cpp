/*
 * Defines the three threaded SKF key families through skfKeyTraits. Each reuses the binding maker
 * and the device and SKF classes of its non-threaded twin in SKFKeyCores.cpp, changing only the
 * fingerprint class.
 */
#include "SKFAdvKeyCores.h"

#include "DevAPI_SKFKey.h"
#include "FPAPI_SKFAdvKey.h"
#include "SKFAPI_Family.h"
#include "SKFKeyCores.h"

const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUKeyTraits =
    skfKeyTraits<BaseAPIEx_WBFKey, FPAPI_SKFAdvUKey, DevAPI_SKFUKey, SKFAPI_SKFUKey>(
        "SKFAdvUKeyCore", &makePlainBinding<BaseAPIEx_WBFKey>);
// The UART key takes makeSKFUartBinding so that its binding has cascade communication on.
const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUartUKeyTraits =
    skfKeyTraits<BaseAPIEx_WBFKey, FPAPI_SKFAdvUartUKey, DevAPI_SKFUartUKey, SKFAPI_SKFUartUKey>("SKFAdvUartUKeyCore",
                                                                                           &makeSKFUartBinding);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSKFAdvSerialTraits =
    skfKeyTraits<BaseAPIEx_SerialFPModule, FPAPI_SKFAdvSerial, DevAPI_SKFSerial, SKFAPI_SKFSerial>(
        "SKFAdvSerialCore", &makePlainBinding<BaseAPIEx_SerialFPModule>);

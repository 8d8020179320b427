#include "SKFAdvKeyCores.h"

#include "DevAPI_SKFKey.h"
#include "FPAPI_SKFAdvKey.h"
#include "SKFAPI_Family.h"

namespace {

BaseAPIEx_WBFKey* cascadeBinding(const CoreArgs&) {
    auto* b = new BaseAPIEx_WBFKey();
    b->set_cascade_communicate(true);
    return b;
}

template <class B, class FP, class Dev, class Skf>
FamilyTraits<B> keyTraits(const char* name, B* (*makeBinding)(const CoreArgs&)) {
    FamilyTraits<B> s = plainBindingTraits<B>(name);
    s.makeBinding = makeBinding;
    s.makeFP = &ApiShape<B>::template plain<FPAPI, FP>;
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    s.makeSKF = &ApiShape<B>::template plain<SKFAPI, Skf>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUKeyTraits =
    keyTraits<BaseAPIEx_WBFKey, FPAPI_SKFAdvUKey, DevAPI_SKFUKey, SKFAPI_SKFUKey>(
        "SKFAdvUKeyCore", &makePlainBinding<BaseAPIEx_WBFKey>);
const FamilyTraits<BaseAPIEx_WBFKey> kSKFAdvUartUKeyTraits =
    keyTraits<BaseAPIEx_WBFKey, FPAPI_SKFAdvUartUKey, DevAPI_SKFUartUKey, SKFAPI_SKFUartUKey>("SKFAdvUartUKeyCore",
                                                                                           &cascadeBinding);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSKFAdvSerialTraits =
    keyTraits<BaseAPIEx_SerialFPModule, FPAPI_SKFAdvSerial, DevAPI_SKFSerial, SKFAPI_SKFSerial>(
        "SKFAdvSerialCore", &makePlainBinding<BaseAPIEx_SerialFPModule>);

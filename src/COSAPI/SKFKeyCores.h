// Cores of the fingerprint SKF keys, one per transport the key sits on: each
// makes the key's binding, its fingerprint class, its device management and
// its SKF command class, all over that one binding.
//
//   Core             binding                                   fingerprint             device / SKF
//   SKFCore          BaseAPIEx_HIDKey(m_ackReport)             FPAPI_SKFKey            DevAPI_SKFKey / SKFAPI_SKFKey
//   SKFMOSKeyCore    BaseAPIEx_HIDKey                          FPAPI_HIDMOSSKFModule   DevAPI_SKFKey / SKFAPI_SKFKey
//   SKFUKeyCore      BaseAPIEx_WBFKey                          FPAPI_SKFUKey           DevAPI_SKFUKey / SKFAPI_SKFUKey
//   SKFUartUKeyCore  BaseAPIEx_WBFKey, cascade on              FPAPI_SKFUartUKey       DevAPI_SKFUartUKey / SKFAPI_SKFUartUKey
//   SKFSPIKeyCore    BaseAPIEx_SPIKey(200 ms after transfers)  FPAPI_SKFSPIKey         DevAPI_SKFSPIKey / SKFAPI_SKFSPIKey
//   SKFSerialCore    BaseAPIEx_SerialFPModule                  FPAPI_SKFSerial         DevAPI_SKFSerial / SKFAPI_SKFSerial
//   DravikQ9D4Core   BaseAPIEx_Q9D4Dravik                      -                       DevAPI_Q9D4Dravik / SKFAPI_Q9D4Dravik
//                                                                                      (and TestAPI_Q9D4Dravik)
//
// The threaded editions of the USB, UART-bridged and serial keys differ only
// in their fingerprint class: skfKeyTraits with that class gives their
// family.
#pragma once

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_Q9D4Dravik.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

// Pause of the SPI key's binding after each successful transfer.
constexpr unsigned long kSKFSPIKeySleepAfterMs = 200;

BaseAPIEx_HIDKey* makeSKFHidKeyBinding(const CoreArgs& a);  // the one-byte form, m_ackReport
BaseAPIEx_WBFKey* makeSKFUartBinding(const CoreArgs& a);    // cascade communication on
BaseAPIEx_SPIKey* makeSKFSPIBinding(const CoreArgs& a);     // 200 ms after each transfer

// A key family: binding maker, fingerprint class FP, device class Dev and SKF
// class SKF, each API class made from the binding alone.
template <class B, class FP, class Dev, class SKF>
constexpr FamilyTraits<B> skfKeyTraits(const char* name, B* (*makeBinding)(const CoreArgs&)) {
    FamilyTraits<B> s = plainBindingTraits<B>(name);
    s.makeBinding = makeBinding;
    s.makeFP = &ApiShape<B>::template plain<FPAPI, FP>;
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    s.makeSKF = &ApiShape<B>::template plain<SKFAPI, SKF>;
    return s;
}

extern const FamilyTraits<BaseAPIEx_HIDKey> kSKFTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kSKFMOSKeyTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kSKFUKeyTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kSKFUartUKeyTraits;
extern const FamilyTraits<BaseAPIEx_SPIKey> kSKFSPIKeyTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSKFSerialTraits;
extern const FamilyTraits<BaseAPIEx_Q9D4Dravik> kDravikQ9D4Traits;

// The HID SKF key. Its one constructor takes the acknowledgement value its
// binding forces on every exchange (the factory gives 0: the key sends no
// acknowledgement report); there is no one-argument form.
class SKFCore final : public FamilyCore<BaseAPIEx_HIDKey> {
public:
    SKFCore(_COSAPI_COSTYPE cosType, uint8_t ackReport);
    // The fields of a factory row (the registry's form of the same constructor).
    SKFCore(_COSAPI_COSTYPE cosType, const CoreArgs& args);
    static const FamilyTraits<BaseAPIEx_HIDKey>& familyTraits() { return kSKFTraits; }
};

VX_CORE(SKFMOSKeyCore, BaseAPIEx_HIDKey, kSKFMOSKeyTraits);
VX_CORE(SKFUKeyCore, BaseAPIEx_WBFKey, kSKFUKeyTraits);
VX_CORE(SKFUartUKeyCore, BaseAPIEx_WBFKey, kSKFUartUKeyTraits);
VX_CORE(SKFSPIKeyCore, BaseAPIEx_SPIKey, kSKFSPIKeyTraits);
VX_CORE(SKFSerialCore, BaseAPIEx_SerialFPModule, kSKFSerialTraits);
// The Q9D4 security module: no fingerprint class; its device management
// (pass-through), SKF commands and service operations over its binding.
VX_CORE(DravikQ9D4Core, BaseAPIEx_Q9D4Dravik, kDravikQ9D4Traits);

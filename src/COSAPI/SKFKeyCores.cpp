/*
 * Defines the binding makers and traits of the SKF key Cores and the two constructors of SKFCore.
 * Most families come straight from skfKeyTraits. The HID key adds a one-value positional parser
 * for its acknowledgement byte. The Q9D4 family is built from plainBindingTraits with device, SKF
 * and self-test makers and no fingerprint maker set here.
 */
#include "SKFKeyCores.h"

#include "DevAPI_PassThrough.h"
#include "DevAPI_SKFKey.h"
#include "FPAPI_SKFKey.h"
#include "SKFAPI_Family.h"
#include "TestAPI_Q9D4Dravik.h"

// The row's acknowledgement byte goes to the HID binding's constructor; in this file this is the
// only binding maker that reads its CoreArgs.
BaseAPIEx_HIDKey* makeSKFHidKeyBinding(const CoreArgs& a) { return new BaseAPIEx_HIDKey(a.m_ackReport); }

BaseAPIEx_WBFKey* makeSKFUartBinding(const CoreArgs&) {
    BaseAPIEx_WBFKey* b = new BaseAPIEx_WBFKey();
    // Set before the binding is returned, so every API object made over it sees cascade
    // communication on.
    b->set_cascade_communicate(true);
    return b;
}

BaseAPIEx_SPIKey* makeSKFSPIBinding(const CoreArgs&) { return new BaseAPIEx_SPIKey(kSKFSPIKeySleepAfterMs); }

namespace {

// Accepts exactly one value; any other count returns false and leaves CoreArgs untouched. The
// value is cut to its low byte, so 300 becomes 44.
bool ackPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_ackReport = static_cast<uint8_t>(v[0]);
    return true;
}

constexpr FamilyTraits<BaseAPIEx_HIDKey> hidSkfKey() {
    FamilyTraits<BaseAPIEx_HIDKey> s =
        skfKeyTraits<BaseAPIEx_HIDKey, FPAPI_SKFKey, DevAPI_SKFKey, SKFAPI_SKFKey>("SKFCore", &makeSKFHidKeyBinding);
    s.applyPositional = &ackPositional;
    s.positionalOnly = true;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_Q9D4Dravik> dravikQ9D4() {
    using B = BaseAPIEx_Q9D4Dravik;
    FamilyTraits<B> s = plainBindingTraits<B>("DravikQ9D4Core");
    s.makeDev = &ApiShape<B>::template plain<DevAPI, DevAPI_Q9D4Dravik>;
    s.makeSKF = &ApiShape<B>::template plain<SKFAPI, SKFAPI_Q9D4Dravik>;
    s.makeTest = &ApiShape<B>::template plain<TestAPI, TestAPI_Q9D4Dravik>;
    return s;
}

// Starts from the family's defaults so that fields other than m_ackReport match what a row would
// get. kSKFTraits is declared in the header, so it can be named here before its definition.
CoreArgs ackArgs(uint8_t ackReport) {
    CoreArgs a = kSKFTraits.oneArgDefaults;
    a.m_ackReport = ackReport;
    return a;
}

}  // namespace

const FamilyTraits<BaseAPIEx_HIDKey> kSKFTraits = hidSkfKey();
const FamilyTraits<BaseAPIEx_HIDKey> kSKFMOSKeyTraits =
    skfKeyTraits<BaseAPIEx_HIDKey, FPAPI_HIDMOSSKFModule, DevAPI_SKFKey, SKFAPI_SKFKey>(
        "SKFMOSKeyCore", &makePlainBinding<BaseAPIEx_HIDKey>);
const FamilyTraits<BaseAPIEx_WBFKey> kSKFUKeyTraits =
    skfKeyTraits<BaseAPIEx_WBFKey, FPAPI_SKFUKey, DevAPI_SKFUKey, SKFAPI_SKFUKey>(
        "SKFUKeyCore", &makePlainBinding<BaseAPIEx_WBFKey>);
const FamilyTraits<BaseAPIEx_WBFKey> kSKFUartUKeyTraits =
    skfKeyTraits<BaseAPIEx_WBFKey, FPAPI_SKFUartUKey, DevAPI_SKFUartUKey, SKFAPI_SKFUartUKey>("SKFUartUKeyCore",
                                                                                          &makeSKFUartBinding);
const FamilyTraits<BaseAPIEx_SPIKey> kSKFSPIKeyTraits =
    skfKeyTraits<BaseAPIEx_SPIKey, FPAPI_SKFSPIKey, DevAPI_SKFSPIKey, SKFAPI_SKFSPIKey>("SKFSPIKeyCore",
                                                                                     &makeSKFSPIBinding);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSKFSerialTraits =
    skfKeyTraits<BaseAPIEx_SerialFPModule, FPAPI_SKFSerial, DevAPI_SKFSerial, SKFAPI_SKFSerial>(
        "SKFSerialCore", &makePlainBinding<BaseAPIEx_SerialFPModule>);

const FamilyTraits<BaseAPIEx_Q9D4Dravik> kDravikQ9D4Traits = dravikQ9D4();

// Both constructors hand kSKFTraits to FamilyCore and differ only in where m_ackReport comes from.
SKFCore::SKFCore(_COSAPI_COSTYPE cosType, uint8_t ackReport)
    : FamilyCore<BaseAPIEx_HIDKey>(kSKFTraits, cosType, ackArgs(ackReport)) {}

SKFCore::SKFCore(_COSAPI_COSTYPE cosType, const CoreArgs& args)
    : FamilyCore<BaseAPIEx_HIDKey>(kSKFTraits, cosType, args) {}

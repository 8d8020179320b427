/*
 * Builds the traits of the five HLNV module Cores. The helpers wbf (vendor-class USB) and
 * hidPure/hid (HID) each fill a value-initialized FamilyTraits with a name, default arguments, a
 * binding maker and API makers, and the constants at the end are made from them during static
 * initialization. The full HID family is the HID twin with makers added on top.
 */
#include "HLNVModuleCores.h"

#include "DevAPI_FPModuleVariants.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "FPAPI_MOCVariants.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "HLNVAPI_FPModule.h"
#include "TestAPI_FPModule.h"

namespace {

using WbfShape = ApiShape<BaseAPIEx_WBFKey>;
using HidShape = ApiShape<BaseAPIEx_HIDKey>;

// Both binding makers ignore their CoreArgs and use the default constructor, so no positional
// value reaches either binding.
BaseAPIEx_WBFKey* makeWbfBinding(const CoreArgs&) { return new BaseAPIEx_WBFKey(); }
BaseAPIEx_HIDKey* makeHidBinding(const CoreArgs&) { return new BaseAPIEx_HIDKey(); }

// The WBF rows differ only in name, fingerprint maker and device maker. Every one, pure or not,
// gets the same self-test class and HLNVAPI_WBFMOH160FPModule as its HLNV maker. Passing nullptr
// for makeFP leaves that maker null.
FamilyTraits<BaseAPIEx_WBFKey> wbf(const char* name, ApiMaker<BaseAPIEx_WBFKey, FPAPI> makeFP,
                                   ApiMaker<BaseAPIEx_WBFKey, DevAPI> makeDev) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &makeWbfBinding;
    s.makeFP = makeFP;
    s.makeDev = makeDev;
    s.makeTest = &WbfShape::plain<TestAPI, TestAPI_WBFFPModule>;
    s.makeHLNV = &WbfShape::plain<HLNVAPI, HLNVAPI_WBFMOH160FPModule>;
    return s;
}

// The HID twin keeps the self-tests but, unlike the vendor-class one, makes
// no per-finger data object.
FamilyTraits<BaseAPIEx_HIDKey> hidPure() {
    FamilyTraits<BaseAPIEx_HIDKey> s{};
    s.name = "HIDHLNVMOCFPModulePureCore";
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &makeHidBinding;
    s.makeDev = &HidShape::plain<DevAPI, DevAPI_HIDMOCFPModulePure>;
    s.makeTest = &HidShape::plain<TestAPI, TestAPI_HIDFPModule>;
    return s;
}

FamilyTraits<BaseAPIEx_HIDKey> hid() {
    // Starting from the twin keeps its binding maker, defaults and self-test maker. Only the name,
    // the fingerprint and HLNV makers and the device maker are replaced; the device maker changes
    // from the plain shape over the Pure class to the cos shape over DevAPI_HIDMOCFPModule.
    FamilyTraits<BaseAPIEx_HIDKey> s = hidPure();
    s.name = "HIDHLNVMOCFPModuleCore";
    s.makeFP = &HidShape::plain<FPAPI, FPAPI_HIDMOCFPModule>;
    s.makeDev = &HidShape::cos<DevAPI, DevAPI_HIDMOCFPModule>;
    s.makeHLNV = &HidShape::plain<HLNVAPI, HLNVAPI_HIDMOCFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOCFPModuleTraits =
    wbf("WBFHLNVMOCFPModuleCore", &WbfShape::plain<FPAPI, FPAPI_WBFMOCFPModule>,
        &WbfShape::cos<DevAPI, DevAPI_WBFMOCFPModule>);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOH160FPModulePureTraits =
    wbf("WBFHLNVMOH160FPModulePureCore", nullptr, &WbfShape::plain<DevAPI, DevAPI_WBFMOH160FPModulePure>);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDHLNVMOCFPModuleTraits = hid();
const FamilyTraits<BaseAPIEx_WBFKey> kWBFHLNVMOCFPModulePureTraits =
    wbf("WBFHLNVMOCFPModulePureCore", nullptr, &WbfShape::plain<DevAPI, DevAPI_WBFMOCFPModulePure>);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDHLNVMOCFPModulePureTraits = hidPure();

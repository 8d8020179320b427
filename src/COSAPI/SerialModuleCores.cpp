/*
 * Defines the five serial fingerprint-module families through serialTraits. That builder fixes the
 * plain serial binding and the serial self-test class and takes the name, an optional positional
 * parser and the fingerprint and device makers. MOH80 and MOH accept one flag value, and MOS and
 * BIOS reuse MOH's device class.
 */
#include "SerialModuleCores.h"

#include "DevAPI_SerialFPModules.h"
#include "FPAPI_MOCVariants.h"
#include "FPAPI_SensorModule.h"
#include "TestAPI_FPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_SerialFPModule>;

// Ignores its CoreArgs, so m_fpApiFlag never reaches the binding.
BaseAPIEx_SerialFPModule* serialBinding(const CoreArgs&) { return new BaseAPIEx_SerialFPModule(); }

// Takes exactly one value, cut to its low byte; any other count returns false and leaves the flag
// as it was.
bool flagPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_fpApiFlag = static_cast<uint8_t>(v[0]);
    return true;
}

FamilyTraits<BaseAPIEx_SerialFPModule> serialTraits(const char* name,
                                                    bool (*positional)(CoreArgs&, size_t, const uint64_t*),
                                                    ApiMaker<BaseAPIEx_SerialFPModule, FPAPI> makeFP,
                                                    ApiMaker<BaseAPIEx_SerialFPModule, DevAPI> makeDev) {
    FamilyTraits<BaseAPIEx_SerialFPModule> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = positional;
    s.makeBinding = &serialBinding;
    s.makeFP = makeFP;
    s.makeDev = makeDev;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_SerialFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOCFPModuleTraits =
    serialTraits("SerialMOCFPModuleCore", nullptr, &Shape::plain<FPAPI, FPAPI_SerialMOCFPModule>,
                 &Shape::cos<DevAPI, DevAPI_SerialMOCFPModule>);
// MOH80 parses the flag but uses the plain fingerprint shape, while MOH passes it through the
// fpApiFlag shape.
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOH80FPModuleTraits =
    serialTraits("SerialMOH80FPModuleCore", &flagPositional, &Shape::plain<FPAPI, FPAPI_SerialMOH80FPModule>,
                 &Shape::cos<DevAPI, DevAPI_SerialMOH80FPModule>);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOHFPModuleTraits =
    serialTraits("SerialMOHFPModuleCore", &flagPositional, &Shape::fpApiFlag<FPAPI, FPAPI_SerialMOHFPModule>,
                 &Shape::cos<DevAPI, DevAPI_SerialMOHFPModule>);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialMOSFPModuleTraits =
    serialTraits("SerialMOSFPModuleCore", nullptr, &Shape::plain<FPAPI, FPAPI_SerialMOSFPModule>,
                 &Shape::cos<DevAPI, DevAPI_SerialMOHFPModule>);
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialBIOSFPModuleTraits =
    serialTraits("SerialBIOSFPModuleCore", nullptr, &Shape::plain<FPAPI, FPAPI_SerialBIOSFPModule>,
                 &Shape::cos<DevAPI, DevAPI_SerialMOHFPModule>);

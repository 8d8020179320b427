/*
 * Defines the traits of the four vendor-class USB sensor-module Cores through sensorTraits. That
 * builder fixes the self-test class and takes the name, binding maker, positional parser and
 * fingerprint and device makers. MOH96 reads a sleep value into its binding and MOH reads a flag
 * for its fingerprint maker; the other two take no positional value.
 */
#include "SensorModuleCores.h"

#include "DevAPI_FPModuleVariants.h"
#include "FPAPI_SensorModule.h"
#include "TestAPI_WBFFPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_WBFKey>;

// The binding's constructor receives m_sleepAfterMs cast to unsigned long; the other two families
// use the plain binding instead.
BaseAPIEx_WBFKey* sleepBinding(const CoreArgs& a) {
    return new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
}

// Both parsers accept exactly one value and return false otherwise. The sleep value is kept at 64
// bits, while the flag is cut to a byte, so 0x1FF becomes 0xFF.
bool sleepPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_sleepAfterMs = v[0];
    return true;
}
bool flagPositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_fpApiFlag = static_cast<uint8_t>(v[0]);
    return true;
}

FamilyTraits<BaseAPIEx_WBFKey> sensorTraits(const char* name, BaseAPIEx_WBFKey* (*binding)(const CoreArgs&),
                                            bool (*positional)(CoreArgs&, size_t, const uint64_t*),
                                            ApiMaker<BaseAPIEx_WBFKey, FPAPI> makeFP,
                                            ApiMaker<BaseAPIEx_WBFKey, DevAPI> makeDev) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = positional;
    s.makeBinding = binding;
    s.makeFP = makeFP;
    s.makeDev = makeDev;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH160FPModuleTraits =
    sensorTraits("WBFMOH160FPModuleCore", &makePlainBinding<BaseAPIEx_WBFKey>, nullptr, &Shape::plain<FPAPI, FPAPI_WBFMOH160FPModule>,
                 &Shape::cos<DevAPI, DevAPI_WBFMOH160FPModule>);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOH96FPModuleTraits =
    sensorTraits("WBFMOH96FPModuleCore", &sleepBinding, &sleepPositional,
                 &Shape::plain<FPAPI, FPAPI_WBFMOH96FPModule>, &Shape::cos<DevAPI, DevAPI_WBFMOH96FPModule>);
// MOH uses the fpApiFlag shape for its fingerprint maker and the other three use the plain shape.
// All four use the cos shape for device management.
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOHFPModuleTraits =
    sensorTraits("WBFMOHFPModuleCore", &makePlainBinding<BaseAPIEx_WBFKey>, &flagPositional,
                 &Shape::fpApiFlag<FPAPI, FPAPI_WBFMOHFPModule>, &Shape::cos<DevAPI, DevAPI_WBFMOHFPModule>);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOSFPModuleTraits =
    sensorTraits("WBFMOSFPModuleCore", &makePlainBinding<BaseAPIEx_WBFKey>, nullptr, &Shape::plain<FPAPI, FPAPI_WBFMOSFPModule>,
                 &Shape::cos<DevAPI, DevAPI_WBFMOSFPModule>);

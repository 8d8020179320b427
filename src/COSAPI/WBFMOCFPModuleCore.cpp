/*
 * Builds seven trait tables over one binding maker that reads only the pause. mocTraits gives the
 * two full cores a fingerprint, a COS-typed device and a test API. pureTraits gives the five Pure
 * twins a plain device and a test API but no fingerprint maker. The tables differ in which
 * positional parser they take, accepting one, two or three values, and in the Secure core's
 * fingerprint class.
 */
#include "WBFMOCFPModuleCore.h"

#include "DevAPI_WBFMOCFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "FPAPI_WBFMOCSecureFPModule.h"
#include "TestAPI_WBFFPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_WBFKey>;

// The binding pauses m_sleepAfterMs after each successful transfer.
BaseAPIEx_WBFKey* makeBinding(const CoreArgs& a) {
    return new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
}

// The positional constructors: the first N of (m_sleepAfterMs,
// m_waitToLoaderAnswer, m_waitInterrupt).
template <size_t N>
bool sleepWaitInterrupt(CoreArgs& a, size_t n, const uint64_t* v) {
    // Rejects at compile time any instantiation outside one to three fields.
    static_assert(N >= 1 && N <= 3, "one to three positional fields");
    // The count must match exactly: sleepAndWait given three values returns false without touching
    // the arguments.
    if (n != N) return false;
    a.m_sleepAfterMs = v[0];
    // N is a compile-time constant, so for N of 1 the entries v[1] and v[2] are never read and v
    // needs only n elements.
    if (N >= 2) a.m_waitToLoaderAnswer = static_cast<uint8_t>(v[1]);
    if (N >= 3) a.m_waitInterrupt = static_cast<uint8_t>(v[2]);
    return true;
}
// Named pointers to the instantiations, so several tables below can share the same parser.
constexpr auto sleepOnly = &sleepWaitInterrupt<1>;
constexpr auto sleepAndWait = &sleepWaitInterrupt<2>;

// The device-management-only twins: Dev Pure and Test over the same binding.
constexpr FamilyTraits<BaseAPIEx_WBFKey> pureTraits(const char* name, bool (*positional)(CoreArgs&, size_t, const uint64_t*)) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = positional;
    s.makeBinding = &makeBinding;
    s.makeDev = &Shape::plain<DevAPI, DevAPI_WBFMOCFPModulePure>;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

// With no arguments this yields the plain match-on-chip core. The Secure core passes its own name
// and fingerprint maker and keeps the rest.
constexpr FamilyTraits<BaseAPIEx_WBFKey> mocTraits(const char* name = "WBFMOCFPModuleCore",
                                                   ApiMaker<BaseAPIEx_WBFKey, FPAPI> makeFP =
                                                       &Shape::plain<FPAPI, FPAPI_WBFMOCFPModule>) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    // Both full cores take two positional values.
    s.applyPositional = sleepAndWait;
    s.makeBinding = &makeBinding;
    s.makeFP = makeFP;
    // m_waitToLoaderAnswer is stored but not handed on: the device API gets the COS type alone.
    s.makeDev = &Shape::cos<DevAPI, DevAPI_WBFMOCFPModule>;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCFPModuleTraits = mocTraits();
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCSecureFPModuleTraits =
    mocTraits("WBFMOCSecureFPModuleCore", &Shape::plain<FPAPI, FPAPI_WBFMOCSecureFPModule>);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCFPModulePureTraits = pureTraits("WBFMOCFPModulePureCore", sleepAndWait);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCSecureFPModulePureTraits =
    pureTraits("WBFMOCSecureFPModulePureCore", sleepAndWait);
// The Data Pure twin is the only table in this file taking three values, yet the binding made here
// still reads only the pause.
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataFPModulePureTraits =
    pureTraits("WBFMOCDataFPModulePureCore", &sleepWaitInterrupt<3>);
// The Adv twins take the pause alone, matching the count of their full cores.
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCAdvFPModulePureTraits = pureTraits("WBFMOCAdvFPModulePureCore", sleepOnly);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataAdvFPModulePureTraits =
    pureTraits("WBFMOCDataAdvFPModulePureCore", sleepOnly);

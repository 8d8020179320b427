/*
 * Builds the trait tables of the two threaded match-on-chip cores, which differ only in name and
 * fingerprint class. Both share one binding maker, built from the pause alone, and one parser
 * taking just that pause. Both also share the COS-typed device API and the plain test API.
 */
#include "WBFMOCAdvFPModuleCore.h"

#include "DevAPI_WBFMOCFPModule.h"
#include "FPAPI_MOCAdvModule.h"
#include "TestAPI_WBFFPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_WBFKey>;

BaseAPIEx_WBFKey* makeBinding(const CoreArgs& a) {
    return new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
}

// Exactly one value is accepted; any other count returns false with the arguments untouched.
bool sleepOnly(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_sleepAfterMs = v[0];
    return true;
}

template <class FP>
constexpr FamilyTraits<BaseAPIEx_WBFKey> advTraits(const char* name) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = &sleepOnly;
    s.makeBinding = &makeBinding;
    s.makeFP = &Shape::plain<FPAPI, FP>;
    s.makeDev = &Shape::cos<DevAPI, DevAPI_WBFMOCFPModule>;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCAdvFPModuleTraits = advTraits<FPAPI_WBFMOCAdvFPModule>("WBFMOCAdvFPModuleCore");
const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataAdvFPModuleTraits =
    advTraits<FPAPI_WBFMOCDataAdvFPModule>("WBFMOCDataAdvFPModuleCore");

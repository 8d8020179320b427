/*
 * Builds the single trait table of the identity-table match-on-chip core. Three positional values
 * fill the pause, the loader-answer wait and the interrupt flag, and the binding maker reads the
 * first and the last of these. The device API is made through Shape::cosWait, unlike the cos maker
 * the other match-on-chip cores in this group use.
 */
#include "WBFMOCDataFPModuleCore.h"

#include "DevAPI_WBFMOCFPModule.h"
#include "FPAPI_MOCDataModule.h"
#include "TestAPI_WBFFPModule.h"

namespace {

using Shape = ApiShape<BaseAPIEx_WBFKey>;

BaseAPIEx_WBFKey* makeBinding(const CoreArgs& a) {
    auto* b = new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
    // Any non-zero byte turns interrupt reading on. Only the low byte is kept by the parser, so
    // 256 arrives as 0 and leaves it off.
    b->set_wait_interrupt_before_input(a.m_waitInterrupt != 0);
    return b;
}

// Needs exactly three values. The second and third are cut to their low byte, while the first is
// kept whole here.
bool positional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 3) return false;
    a.m_sleepAfterMs = v[0];
    a.m_waitToLoaderAnswer = static_cast<uint8_t>(v[1]);
    a.m_waitInterrupt = static_cast<uint8_t>(v[2]);
    return true;
}

constexpr FamilyTraits<BaseAPIEx_WBFKey> dataTraits() {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = "WBFMOCDataFPModuleCore";
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = &positional;
    s.makeBinding = &makeBinding;
    s.makeFP = &Shape::plain<FPAPI, FPAPI_WBFMOCDataFPModule>;
    s.makeDev = &Shape::cosWait<DevAPI, DevAPI_WBFMOCFPModule>;
    s.makeTest = &Shape::plain<TestAPI, TestAPI_WBFFPModule>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_WBFKey> kWBFMOCDataFPModuleTraits = dataTraits();

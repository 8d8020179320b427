/*
 * Builds the trait tables of the two firmware-loader cores, which offer only the device API. Each
 * table carries a name, default arguments, a positional parser, a binding maker and a device
 * maker, and leaves the fingerprint and test makers value-initialised. The first loader takes no
 * positional arguments and gets a plain binding. The second takes one value, the pause, and its
 * binding is built from it.
 */
#include "WBFFPLoaderCore.h"

#include "DevAPI_WBFFPLoader.h"

namespace {

using Shape = ApiShape<BaseAPIEx_WBFKey>;


// The binding pauses m_sleepAfterMs after each successful transfer.
BaseAPIEx_WBFKey* pausingBinding(const CoreArgs& a) {
    return new BaseAPIEx_WBFKey(static_cast<unsigned long>(a.m_sleepAfterMs));
}

// Accepts exactly one value as the pause in milliseconds; any other count returns false and leaves
// the arguments unchanged.
bool sleepOnly(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 1) return false;
    a.m_sleepAfterMs = v[0];
    return true;
}

// Dev picks the device-API class. Value-initialising s is what leaves every maker not set here
// empty.
template <class Dev>
constexpr FamilyTraits<BaseAPIEx_WBFKey> loaderTraits(const char* name,
                                                      bool (*positional)(CoreArgs&, size_t, const uint64_t*),
                                                      BaseAPIEx_WBFKey* (*binding)(const CoreArgs&)) {
    FamilyTraits<BaseAPIEx_WBFKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = positional;
    s.makeBinding = binding;
    s.makeDev = &Shape::plain<DevAPI, Dev>;
    return s;
}

}  // namespace

// A null positional parser: this core has no positional constructor.
const FamilyTraits<BaseAPIEx_WBFKey> kWBFFPLoaderTraits =
    loaderTraits<DevAPI_WBFFPLoader>("WBFFPLoaderCore", nullptr, &makePlainBinding<BaseAPIEx_WBFKey>);
const FamilyTraits<BaseAPIEx_WBFKey> kWBFFPLoader2Traits =
    loaderTraits<DevAPI_WBFFPLoader2>("WBFFPLoader2Core", &sleepOnly, &pausingBinding);

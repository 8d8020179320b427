/*
 * Builds the constant descriptors for six module families, each in a Pure and a full edition, and
 * ties each class's constructor to its descriptor. A base builder fills the defaults that every
 * family shares. A match-on-host builder adds fixed record and capture settings on top of those
 * defaults. The MOS, full HID and full QFort builders then override a few fields of one of these
 * two. The Pure constructors delegate to the Pure class's three-argument constructor with a COS
 * type of 0, except MOS Pure, which passes its caller's COS type; the macro-written full
 * constructors hand their Pure base the full descriptor and the caller's COS type.
 */
#include "DevAPI_FPModuleVariants.h"

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_WBFKey.h"

namespace {
using namespace FPModuleSlot;

constexpr uint32_t kMaskMatchOnHost = 0x169818;  // SN, version, capacity, start, text, counts, product id
constexpr uint32_t kMaskQFort = 0x161818;        // the same without the firmware text
// These are both pass-through slots: the Pure HID class gets only these two, and the Pure QFort
// class gets only PASS_THROUGH.
constexpr uint32_t kPassThrough = PASS_THROUGH | PASS_THROUGH_EX;
constexpr uint32_t kKeySlots = SIGN | SET_KEY | IMPORT_KEY;
// The Pure match-on-host classes stop at this set, with no key slots and no FORMAT: kMohPureSlots
// lacks SIGN, while kMohSlots adds SIGN, SET_KEY and IMPORT_KEY.
constexpr uint32_t kMohPureSlots = DEVICE_INFO | CLEAR_COS | TO_LOADER | kPassThrough;
constexpr uint32_t kMohSlots = kMohPureSlots | kKeySlots;
constexpr uint32_t kMosSlots = kMohSlots | FORMAT;  // the Pure class has them all too
constexpr uint32_t kHidSlots = kMosSlots;
// Unlike the vendor-class sets, QFort has FORMAT but neither CLEAR_COS nor PASS_THROUGH_EX.
constexpr uint32_t kQFortSlots = DEVICE_INFO | FORMAT | kKeySlots | TO_LOADER | PASS_THROUGH;

// Shared defaults are one to-loader mode that waits for the answer, a feature-gated session key
// and the caller-context rule table; value-initialization leaves every other field zero or false
// until a later builder sets it.
FPModuleFamilyDesc family(const char* name, uint32_t mask, uint32_t slots, FPModuleStartUp startUp) {
    FPModuleFamilyDesc d{};
    d.name = name;
    d.mask = mask;
    d.slots = slots;
    d.startUp = startUp;
    d.toLoaderModes = 1;
    d.toLoader = FPModuleToLoader::WaitStrict;
    d.sessionKey = FPModuleSessionKey::FeatureGated;
    d.rules = kFPModuleRulesCallerContext;
    d.ruleCount = kFPModuleRuleCount;
    return d;
}

// Match on host: capacity 1000 from index 0, fixed capture counts.
FPModuleFamilyDesc matchOnHost(const char* name, uint32_t slots, FPModuleStartUp startUp, uint32_t count,
                               uint32_t threshold) {
    // Both editions of each family pass the same count and threshold here, so they always agree;
    // for example, MOH160 gets 10 captures with a threshold of 8.
    FPModuleFamilyDesc d = family(name, kMaskMatchOnHost, slots, startUp);
    d.fixedRecords = true;
    d.maxRecordCount = 1000;
    d.startEnrollId = 0;
    d.fixedCaptures = true;
    d.captureCount = count;
    d.captureThreshold = threshold;
    return d;
}

// MOS: the pass-through refuses a null input as an argument, in the full
// class as in the Pure one it derives from.
FPModuleFamilyDesc mos(const char* name, FPModuleStartUp startUp) {
    FPModuleFamilyDesc d = matchOnHost(name, kMosSlots, startUp, 6, 6);
    d.nullInputIsArgumentBad = true;
    return d;
}

FPModuleFamilyDesc hidFull() {
    // This uses the family defaults with the match-on-host mask but none of its record or capture
    // settings; the 10 ms pause is the only field it adds.
    FPModuleFamilyDesc d = family("HIDMOCFPModule", kMaskMatchOnHost, kHidSlots, FPModuleStartUp::Full);
    d.pauseBeforeIvMs = 10;
    return d;
}

FPModuleFamilyDesc qfortFull() {
    // The QFort mask leaves out the firmware text; the to-loader answer is not waited for, and the
    // session key is sent regardless of features.
    FPModuleFamilyDesc d = family("QFortModule", kMaskQFort, kQFortSlots, FPModuleStartUp::Full);
    d.toLoader = FPModuleToLoader::WriteResult;
    d.sessionKey = FPModuleSessionKey::Always;
    return d;
}
}  // namespace

const FPModuleFamilyDesc kWBFMOH160FPModulePureFamily =
    matchOnHost("WBFMOH160FPModulePure", kMohPureSlots, FPModuleStartUp::None, 10, 8);
const FPModuleFamilyDesc kWBFMOH160FPModuleFamily =
    matchOnHost("WBFMOH160FPModule", kMohSlots, FPModuleStartUp::Full, 10, 8);
const FPModuleFamilyDesc kWBFMOH96FPModulePureFamily =
    matchOnHost("WBFMOH96FPModulePure", kMohPureSlots, FPModuleStartUp::None, 12, 12);
const FPModuleFamilyDesc kWBFMOH96FPModuleFamily =
    matchOnHost("WBFMOH96FPModule", kMohSlots, FPModuleStartUp::Full, 12, 12);
const FPModuleFamilyDesc kWBFMOHFPModulePureFamily =
    matchOnHost("WBFMOHFPModulePure", kMohPureSlots, FPModuleStartUp::None, 16, 15);
const FPModuleFamilyDesc kWBFMOHFPModuleFamily =
    matchOnHost("WBFMOHFPModule", kMohSlots, FPModuleStartUp::Full, 16, 15);
const FPModuleFamilyDesc kWBFMOSFPModulePureFamily = mos("WBFMOSFPModulePure", FPModuleStartUp::None);
const FPModuleFamilyDesc kWBFMOSFPModuleFamily = mos("WBFMOSFPModule", FPModuleStartUp::Authenticated);
// The Pure HID and QFort classes carry mask 0 and no slot beyond pass-through.
const FPModuleFamilyDesc kHIDMOCFPModulePureFamily =
    family("HIDMOCFPModulePure", 0, kPassThrough, FPModuleStartUp::MutexOnly);
const FPModuleFamilyDesc kHIDMOCFPModuleFamily = hidFull();
const FPModuleFamilyDesc kQFortModulePureFamily = family("QFortModulePure", 0, PASS_THROUGH, FPModuleStartUp::None);
const FPModuleFamilyDesc kQFortModuleFamily = qfortFull();

// The full classes: the family's full descriptor and the COS type.
#define FPMODULE_PAIR_CTORS(NAME, BINDING, DESC) \
    NAME::NAME(BINDING* binding, _COSAPI_COSTYPE cosType) : NAME##Pure(binding, DESC, cosType) {}

DevAPI_WBFMOH160FPModulePure::DevAPI_WBFMOH160FPModulePure(BaseAPIEx_WBFKey* b)
    : DevAPI_WBFMOH160FPModulePure(b, kWBFMOH160FPModulePureFamily, 0) {}
DevAPI_WBFMOH96FPModulePure::DevAPI_WBFMOH96FPModulePure(BaseAPIEx_WBFKey* b)
    : DevAPI_WBFMOH96FPModulePure(b, kWBFMOH96FPModulePureFamily, 0) {}
DevAPI_WBFMOHFPModulePure::DevAPI_WBFMOHFPModulePure(BaseAPIEx_WBFKey* b)
    : DevAPI_WBFMOHFPModulePure(b, kWBFMOHFPModulePureFamily, 0) {}
DevAPI_WBFMOSFPModulePure::DevAPI_WBFMOSFPModulePure(BaseAPIEx_WBFKey* b, _COSAPI_COSTYPE cosType)
    : DevAPI_WBFMOSFPModulePure(b, kWBFMOSFPModulePureFamily, cosType) {}
DevAPI_HIDMOCFPModulePure::DevAPI_HIDMOCFPModulePure(BaseAPIEx_HIDKey* b)
    : DevAPI_HIDMOCFPModulePure(b, kHIDMOCFPModulePureFamily, 0) {}
DevAPI_QFortModulePure::DevAPI_QFortModulePure(BaseAPIEx_QFortModule* b)
    : DevAPI_QFortModulePure(b, kQFortModulePureFamily, 0) {}

// Each line defines NAME(BINDING*, cosType), which forwards to NAME##Pure with the full
// descriptor; for example, the first gives DevAPI_WBFMOH160FPModule(binding, cosType) :
// DevAPI_WBFMOH160FPModulePure(binding, kWBFMOH160FPModuleFamily, cosType).
FPMODULE_PAIR_CTORS(DevAPI_WBFMOH160FPModule, BaseAPIEx_WBFKey, kWBFMOH160FPModuleFamily)
FPMODULE_PAIR_CTORS(DevAPI_WBFMOH96FPModule, BaseAPIEx_WBFKey, kWBFMOH96FPModuleFamily)
FPMODULE_PAIR_CTORS(DevAPI_WBFMOHFPModule, BaseAPIEx_WBFKey, kWBFMOHFPModuleFamily)
FPMODULE_PAIR_CTORS(DevAPI_WBFMOSFPModule, BaseAPIEx_WBFKey, kWBFMOSFPModuleFamily)
FPMODULE_PAIR_CTORS(DevAPI_HIDMOCFPModule, BaseAPIEx_HIDKey, kHIDMOCFPModuleFamily)
FPMODULE_PAIR_CTORS(DevAPI_QFortModule, BaseAPIEx_QFortModule, kQFortModuleFamily)
#undef FPMODULE_PAIR_CTORS

/*
 * Builds the six serial module family descriptors and binds each Pure and full class to its
 * descriptor. Every descriptor starts from family(), which fills the fields all of them share.
 * fixedCounts, moh80, mocFull and mohFull then adjust copies of that value, and the constructor
 * macro at the end wires the descriptors into the class pairs.
 */
#include "DevAPI_SerialFPModules.h"

#include <limits>

#include "CmdCryptParam.h"

namespace {
using namespace FPModuleSlot;
using Key = FPModuleKey;
using Kind = FPModuleExchange;
namespace C = SModuleDevCmd;

// The largest size_t; in the last rule field it gives a length that no answer can exceed.
constexpr size_t kAnyLen = std::numeric_limits<size_t>::max();
constexpr uint32_t kMask = 0x169818;  // SN, version, capacity, start, text, counts, product id
// Both pass-through slots always go together.
constexpr uint32_t kPassThrough = PASS_THROUGH | PASS_THROUGH_EX;
// Slots that only the full serial classes add.
constexpr uint32_t kSerialSlots = WRITE_SN | SWITCH_BAUD | CALIBRATE;

// Match on chip: connect-time reads 300 ms, the key commands 800 ms, format
// 1000 ms; the rest with the caller's context.
const FPModuleCommandRule kSerialMOCRules[] = {
    {C::DEVICE_INFO, 300, Key::InUse, Kind::Repeating, 38, kAnyLen},
    {C::CAPTURE_COUNT, 300, Key::InUse, Kind::Repeating, 1, kAnyLen},
    {C::PRODUCT_ID, 300, Key::InUse, Kind::Exchange, 64, kAnyLen},
    {C::VERSION_TEXT, 300, Key::InUse, Kind::Exchange, 0, 127},
    {C::CHANNEL_IV, 300, Key::Plain, Kind::Repeating, 0, CmdCryptParam::IV_CAPACITY},
    {C::FORMAT, 1000, Key::InUse, Kind::Repeating, 0, 0},
    {C::SM2_SIGN, 800, Key::InUse, Kind::Repeating, 1, kAnyLen},
    {C::SESSION_KEY, 800, Key::Plain, Kind::Repeating, 0, 0},
    {C::IMPORT_KEY, 800, Key::Plain, Kind::Repeating, 0, 0},
    {C::CLEAR_OR_SUSPEND, 0, Key::InUse, Kind::Repeating, 0, 0},
    {C::WRITE_SN, 0, Key::Plain, Kind::Repeating, 0, 0},
    {C::BAUD_RATE, 0, Key::InUse, Kind::Repeating, 0, 0},
    {C::TO_LOADER, 0, Key::InUse, Kind::WriteOnly, 0, kAnyLen},
    {C::CALIBRATE_LINE, 300, Key::InUse, Kind::Repeating, 0, kAnyLen},
};

// Match on host 16/15: the caller's context, the line calibration 800 ms.
const FPModuleCommandRule kSerialMOHRules[] = {
    {C::DEVICE_INFO, 0, Key::InUse, Kind::Repeating, 38, kAnyLen},
    {C::PRODUCT_ID, 0, Key::InUse, Kind::Exchange, 64, kAnyLen},
    {C::VERSION_TEXT, 0, Key::InUse, Kind::Exchange, 0, 127},
    {C::CHANNEL_IV, 0, Key::Plain, Kind::Repeating, 0, CmdCryptParam::IV_CAPACITY},
    {C::SM2_SIGN, 0, Key::InUse, Kind::Repeating, 1, kAnyLen},
    {C::SESSION_KEY, 0, Key::Plain, Kind::Repeating, 0, 0},
    {C::CLEAR_OR_SUSPEND, 0, Key::InUse, Kind::Repeating, 0, 0},
    {C::WRITE_SN, 0, Key::Plain, Kind::Repeating, 0, 0},
    {C::BAUD_RATE, 0, Key::InUse, Kind::Repeating, 0, 0},
    {C::TO_LOADER, 0, Key::InUse, Kind::WriteOnly, 0, kAnyLen},
    {C::CALIBRATE_LINE, 800, Key::InUse, Kind::Repeating, 0, kAnyLen},
};

// Fields not set here stay zero or false from d{}. ruleCount is deduced from the table's size: 14
// for kSerialMOCRules and 11 for kSerialMOHRules.
template <size_t N>
FPModuleFamilyDesc family(const char* name, uint32_t mask, uint32_t slots, FPModuleStartUp startUp,
                          const FPModuleCommandRule (&rules)[N]) {
    FPModuleFamilyDesc d{};
    d.name = name;
    d.mask = mask;
    d.slots = slots;
    d.startUp = startUp;
    // Loader mode 1, WriteResult and LocalFallback are the defaults; moh80 replaces the last two.
    d.toLoaderModes = 1;
    d.toLoader = FPModuleToLoader::WriteResult;
    d.sessionKey = FPModuleSessionKey::LocalFallback;
    d.rules = rules;
    d.ruleCount = N;
    return d;
}

// Takes the descriptor by value and returns the changed copy: a fixed capacity of 1000 records
// starting at id 0, plus the given capture count and threshold.
FPModuleFamilyDesc fixedCounts(FPModuleFamilyDesc d, uint32_t count, uint32_t threshold) {
    d.fixedRecords = true;
    d.maxRecordCount = 1000;
    d.startEnrollId = 0;
    d.fixedCaptures = true;
    d.captureCount = count;
    d.captureThreshold = threshold;
    return d;
}

// Every SerialMOH80 command: the caller's context and the plain exchange (the
// serial binding's exchange without repeats); FD waits for its answer; the
// clear blob is the family's own.
FPModuleFamilyDesc moh80(const char* name, uint32_t slots, FPModuleStartUp startUp) {
    // kSerialMOHRules only seeds family(). The next line replaces the rules, so every SerialMOH80
    // command runs under kFPModuleRulesCallerContext, whatever slots are given.
    FPModuleFamilyDesc d = fixedCounts(family(name, kMask, slots, startUp, kSerialMOHRules), 16, 16);
    d.rules = kFPModuleRulesCallerContext;
    d.ruleCount = kFPModuleRuleCount;
    d.toLoader = FPModuleToLoader::WaitStrict;
    d.sessionKey = FPModuleSessionKey::FeatureGated;
    d.ownClearBlob = true;
    return d;
}

// SerialMOC skips fixedCounts, so fixedRecords and fixedCaptures stay false.
FPModuleFamilyDesc mocFull() {
    return family("SerialMOCFPModule", kMask,
                  DEVICE_INFO | FORMAT | SIGN | CLEAR_COS | TO_LOADER | SET_KEY | IMPORT_KEY | kPassThrough |
                      kSerialSlots,
                  FPModuleStartUp::Full, kSerialMOCRules);
}

// Only SerialMOH sets calibrateFirst and calibrationCounts; its threshold of 15 is one below its
// count of 16.
FPModuleFamilyDesc mohFull() {
    FPModuleFamilyDesc d = fixedCounts(
        family("SerialMOHFPModule", kMask,
               DEVICE_INFO | SIGN | CLEAR_COS | TO_LOADER | SET_KEY | kPassThrough | kSerialSlots,
               FPModuleStartUp::Full, kSerialMOHRules),
        16, 15);
    d.calibrateFirst = true;
    d.calibrationCounts = true;
    return d;
}
}  // namespace

// Mask 0 offers no device-information flag; this Pure class keeps only the loader switch and
// pass-through.
const FPModuleFamilyDesc kSerialMOCFPModulePureFamily =
    family("SerialMOCFPModulePure", 0, TO_LOADER | kPassThrough, FPModuleStartUp::None, kSerialMOCRules);
const FPModuleFamilyDesc kSerialMOCFPModuleFamily = mocFull();
// Unlike the other Pure descriptors, SerialMOH80's Pure descriptor still offers device information
// and clear-COS.
const FPModuleFamilyDesc kSerialMOH80FPModulePureFamily =
    moh80("SerialMOH80FPModulePure", DEVICE_INFO | CLEAR_COS | TO_LOADER | kPassThrough, FPModuleStartUp::None);
const FPModuleFamilyDesc kSerialMOH80FPModuleFamily =
    moh80("SerialMOH80FPModule", DEVICE_INFO | CLEAR_COS | TO_LOADER | kPassThrough | SIGN | SET_KEY | IMPORT_KEY,
          FPModuleStartUp::Full);
// SerialMOH's Pure descriptor has pass-through only, without TO_LOADER.
const FPModuleFamilyDesc kSerialMOHFPModulePureFamily =
    family("SerialMOHFPModulePure", 0, kPassThrough, FPModuleStartUp::None, kSerialMOHRules);
// These constants are filled by function calls during this file's dynamic initialization, so code
// in another file's static initializer that runs earlier could still see them zero.
const FPModuleFamilyDesc kSerialMOHFPModuleFamily = mohFull();

// Each expansion defines both constructors of a pair. The Pure one delegates to a three-argument
// constructor with the Pure descriptor and cosType 0. The full one passes the full descriptor and
// the caller's cosType to that same Pure constructor.
#define SERIAL_PAIR_CTORS(NAME, DESC_PURE, DESC)                                                      \
    NAME##Pure::NAME##Pure(BaseAPIEx_SerialFPModule* b) : NAME##Pure(b, DESC_PURE, 0) {}              \
    NAME::NAME(BaseAPIEx_SerialFPModule* b, _COSAPI_COSTYPE cosType) : NAME##Pure(b, DESC, cosType) {}

SERIAL_PAIR_CTORS(DevAPI_SerialMOCFPModule, kSerialMOCFPModulePureFamily, kSerialMOCFPModuleFamily)
SERIAL_PAIR_CTORS(DevAPI_SerialMOH80FPModule, kSerialMOH80FPModulePureFamily, kSerialMOH80FPModuleFamily)
SERIAL_PAIR_CTORS(DevAPI_SerialMOHFPModule, kSerialMOHFPModulePureFamily, kSerialMOHFPModuleFamily)
#undef SERIAL_PAIR_CTORS

/*
 * Builds the traits for the HID key, wallet and reader Cores. keyTraits fills a table with a name,
 * default CoreArgs, a binding maker and a device maker. The multi-card and fingerprint helpers add
 * a reader or FP maker on top of it, and the wallet uses its own binding type. None of them sets a
 * positional hook, and every binding maker ignores its CoreArgs.
 */
#include "HIDKeyCores.h"

#include "DevAPI_HIDEWallet.h"
#include "DevAPI_HIDKey.h"
#include "FPAPI_HIDKey.h"
#include "ReaderAPI_HIDMultiCard.h"

namespace {

using KeyShape = ApiShape<BaseAPIEx_HIDKey>;

// plainKey serves every key Core here except the keyboard Core.
BaseAPIEx_HIDKey* plainKey(const CoreArgs&) { return new BaseAPIEx_HIDKey(); }
// The keyboard key never reads an acknowledgement report.
BaseAPIEx_HIDKey* keyWithoutAck(const CoreArgs&) { return new BaseAPIEx_HIDKey(0); }
BaseAPIEx_HIDEWallet* plainWallet(const CoreArgs&) { return new BaseAPIEx_HIDEWallet(); }

// Dev is a template parameter, so each call binds one device class as a plain-shape maker.
template <class Dev>
constexpr FamilyTraits<BaseAPIEx_HIDKey> keyTraits(const char* name, BaseAPIEx_HIDKey* (*binding)(const CoreArgs&)) {
    FamilyTraits<BaseAPIEx_HIDKey> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = binding;
    s.makeDev = &KeyShape::plain<DevAPI, Dev>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_HIDKey> multiCardTraits() {
    FamilyTraits<BaseAPIEx_HIDKey> s = keyTraits<DevAPI_HIDMultiCard>("HIDMultiCardCore", &plainKey);
    s.makeReader = &KeyShape::plain<ReaderAPI, ReaderAPI_HIDMultiCard>;
    return s;
}

// A key with fingerprint operations: FP and Dev over the plain binding.
template <class FP, class Dev>
constexpr FamilyTraits<BaseAPIEx_HIDKey> fingerKeyTraits(const char* name) {
    // Uses keyTraits' plain binding. ZQHome and ZQHomeUKey pass the same FP and device classes and
    // differ only by name.
    FamilyTraits<BaseAPIEx_HIDKey> s = keyTraits<Dev>(name, &plainKey);
    s.makeFP = &KeyShape::plain<FPAPI, FP>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_HIDEWallet> walletTraits() {
    FamilyTraits<BaseAPIEx_HIDEWallet> s{};
    s.name = "HIDEWalletCore";
    s.oneArgDefaults = CoreArgs{};
    s.makeBinding = &plainWallet;
    s.makeDev = &ApiShape<BaseAPIEx_HIDEWallet>::plain<DevAPI, DevAPI_HIDEWallet>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_HIDEWallet> kHIDEWalletTraits = walletTraits();
// The keyboard Core is the only one given keyWithoutAck.
const FamilyTraits<BaseAPIEx_HIDKey> kHIDKeyboardTraits = keyTraits<DevAPI_HIDKey>("HIDKeyboardCore", &keyWithoutAck);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDLegacyKeyTraits =
    keyTraits<DevAPI_HIDLegacyKey>("HIDLegacyKeyCore", &plainKey);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDFidoTraits = keyTraits<DevAPI_HIDFido>("HIDFidoCore", &plainKey);
const FamilyTraits<BaseAPIEx_HIDKey> kHIDMultiCardTraits = multiCardTraits();
const FamilyTraits<BaseAPIEx_HIDKey> kZQHomeTraits = fingerKeyTraits<FPAPI_Key, DevAPI_HIDKey>("ZQHomeCore");
const FamilyTraits<BaseAPIEx_HIDKey> kZQHomeUKeyTraits = fingerKeyTraits<FPAPI_Key, DevAPI_HIDKey>("ZQHomeUKeyCore");
const FamilyTraits<BaseAPIEx_HIDKey> kFPModuleTraits =
    fingerKeyTraits<FPAPI_ModuleKey, DevAPI_ModuleKey>("FPModuleCore");

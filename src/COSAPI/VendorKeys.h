// The public keys the library holds for the modules' secure channel:
//   - the module key, under which a host session key is sent to a module
//     (SM2 encryption; X then Y, 32 bytes each, no prefix byte);
//   - the authentication key of the modules that prove their identity by
//     signing a host challenge (same form).
// Both must be the public halves of the key pairs whose private halves the
// served module firmware holds. The library ships without them: the
// built-in values are PLACEHOLDERS (all zero, which is no point of the curve):
// with them the channel cannot be set up and every attempt fails cleanly
// before anything is sent. The values in force are given, without rebuilding,
// by these settings (hexadecimal text, read once per process; a missing or
// malformed value leaves the built-in one):
//   COSAPI_MODULE_SM2_PUBKEY    128 hex digits
//   COSAPI_MOS_AUTH_PUBKEY      128 hex digits
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "VendorConstants.h"

constexpr size_t kSm2PublicKeyLen = 64;

struct VendorModuleKeys {
    uint8_t modulePublicKey[kSm2PublicKeyLen];
    uint8_t mosAuthPublicKey[kSm2PublicKeyLen];
};

// The built-in values alone (no setting applied): the placeholders.
inline VendorModuleKeys vendorDefaultModuleKeys() {
    VendorModuleKeys k{};
    return k;
}

namespace vendor_keys_detail {
inline VendorModuleKeys fromSettings() {
    VendorModuleKeys k = vendorDefaultModuleKeys();
    vendorParseHexSetting(std::getenv("COSAPI_MODULE_SM2_PUBKEY"), k.modulePublicKey, kSm2PublicKeyLen);
    vendorParseHexSetting(std::getenv("COSAPI_MOS_AUTH_PUBKEY"), k.mosAuthPublicKey, kSm2PublicKeyLen);
    return k;
}
using KeysInForce = VendorValuesInForce<VendorModuleKeys, &fromSettings>;
}  // namespace vendor_keys_detail

// A copy of the values in force.
inline VendorModuleKeys vendorModuleKeys() { return vendor_keys_detail::KeysInForce::get(); }

// Internal: replaces the values in force for the rest of the process (null:
// back to the built-in values with the settings applied). Used by the tests,
// whose emulated modules hold key pairs made for the test.
inline void vendorInternal_SetModuleKeys(const VendorModuleKeys* keys) { vendor_keys_detail::KeysInForce::set(keys); }

// Values the maker does not publish. They live here, in one place, and the
// module emulator used by the tests reads the same constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// USB vendor id of the maker, used by the device-table rows that match a bare
// product id. The built-in value can be replaced without rebuilding by the
// environment variable COSAPI_MAKER_USB_VID (4 hex digits, read once per
// process); see makerUsbVendorId().
constexpr uint16_t kMakerUsbVendorId = 0x3B2E;

// ---------------------------------------------------------------------------
// Fixed values the module firmware expects with two device-management
// commands: the 4-byte guard of the to-loader command (FD) in its two
// versions, and the 128-byte blob of the clear-user-firmware command (FE).
// The built-in values below are placeholders; the values of the firmware that
// is served can be given, without rebuilding, by these environment variables
// (hexadecimal text, read once per process; a missing or malformed value
// leaves the built-in one):
//   COSAPI_LOADER_GUARD_V1   8 hex digits
//   COSAPI_LOADER_GUARD_V2   8 hex digits
//   COSAPI_CLEAR_COS_BLOB  256 hex digits
// The module emulator used by the tests reads the same values through
// vendorModuleSecrets().
constexpr size_t kLoaderGuardLen = 4;
constexpr size_t kClearCosBlobLen = 128;

constexpr uint8_t kDefaultLoaderGuardV1[kLoaderGuardLen] = {0x4C, 0x44, 0x52, 0x31};
constexpr uint8_t kDefaultLoaderGuardV2[kLoaderGuardLen] = {0x4C, 0x44, 0x52, 0x32};

struct VendorModuleSecrets {
    uint8_t loaderGuardV1[kLoaderGuardLen];
    uint8_t loaderGuardV2[kLoaderGuardLen];
    uint8_t clearCosBlob[kClearCosBlobLen];
};

// Parses exactly 2*len hex digits (either case) into out. On any other text
// (null, wrong length, a non-hex character) returns false and leaves out
// unchanged.
inline bool vendorParseHexSetting(const char* text, uint8_t* out, size_t len) {
    if (text == nullptr || out == nullptr) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    size_t n = 0;
    while (text[n] != '\0' && n <= 2 * len) ++n;
    if (n != 2 * len) return false;
    uint8_t tmp[kClearCosBlobLen > kLoaderGuardLen ? kClearCosBlobLen : kLoaderGuardLen];
    if (len > sizeof(tmp)) return false;
    for (size_t i = 0; i < len; ++i) {
        int hi = nibble(text[2 * i]);
        int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        tmp[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    for (size_t i = 0; i < len; ++i) out[i] = tmp[i];
    return true;
}

// The built-in values alone (no setting applied).
inline VendorModuleSecrets vendorDefaultModuleSecrets() {
    VendorModuleSecrets s{};
    for (size_t i = 0; i < kLoaderGuardLen; ++i) {
        s.loaderGuardV1[i] = kDefaultLoaderGuardV1[i];
        s.loaderGuardV2[i] = kDefaultLoaderGuardV2[i];
    }
    // Placeholder blob: a fixed byte pattern.
    for (size_t i = 0; i < kClearCosBlobLen; ++i) s.clearCosBlob[i] = static_cast<uint8_t>(0x5C + 0x1D * i);
    return s;
}

// The values in force: the built-in ones with the settings applied, read once.
inline const VendorModuleSecrets& vendorModuleSecrets() {
    static const VendorModuleSecrets secrets = [] {
        VendorModuleSecrets s = vendorDefaultModuleSecrets();
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_GUARD_V1"), s.loaderGuardV1, kLoaderGuardLen);
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_GUARD_V2"), s.loaderGuardV2, kLoaderGuardLen);
        vendorParseHexSetting(std::getenv("COSAPI_CLEAR_COS_BLOB"), s.clearCosBlob, kClearCosBlobLen);
        return s;
    }();
    return secrets;
}

// The maker's USB vendor id in force: the built-in one, or the setting.
inline uint16_t makerUsbVendorId() {
    static const uint16_t vid = [] {
        uint8_t b[2];
        if (vendorParseHexSetting(std::getenv("COSAPI_MAKER_USB_VID"), b, sizeof b))
            return static_cast<uint16_t>((b[0] << 8) | b[1]);
        return kMakerUsbVendorId;
    }();
    return vid;
}

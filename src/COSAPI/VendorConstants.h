// The values the library shares with the devices it serves (vendor and
// product ids, command values, key material, timings). They live here, in
// one place, and the module emulator used by the tests reads the same
// constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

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
//   COSAPI_CLEAR_COS_BLOB_MOH80  256 hex digits: the blob of the serial
//                          match-on-host modules with counts 16/16, which
//                          take one of their own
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
    uint8_t clearCosBlobOwn[kClearCosBlobLen];  // serial MOH80 modules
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

// Values read from the settings once per process that the tests may replace
// for the rest of it: `read` gives the built-in values with the settings
// applied; get() hands out a copy, set() replaces them (null: read again).
template <class T, T (*read)()>
class VendorValuesInForce {
public:
    static T get() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.value;
    }
    static void set(const T* value) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.value = value != nullptr ? *value : read();
    }

private:
    struct State {
        std::mutex mutex;
        T value = read();
    };
    static State& state() {
        static State s;
        return s;
    }
};

// The built-in values alone (no setting applied).
inline VendorModuleSecrets vendorDefaultModuleSecrets() {
    VendorModuleSecrets s{};
    for (size_t i = 0; i < kLoaderGuardLen; ++i) {
        s.loaderGuardV1[i] = kDefaultLoaderGuardV1[i];
        s.loaderGuardV2[i] = kDefaultLoaderGuardV2[i];
    }
    // Placeholder blob: a fixed byte pattern.
    for (size_t i = 0; i < kClearCosBlobLen; ++i) s.clearCosBlob[i] = static_cast<uint8_t>(0x5C + 0x1D * i);
    for (size_t i = 0; i < kClearCosBlobLen; ++i) s.clearCosBlobOwn[i] = static_cast<uint8_t>(0xA3 + 0x2B * i);
    return s;
}

// The values in force: the built-in ones with the settings applied, read once.
inline const VendorModuleSecrets& vendorModuleSecrets() {
    static const VendorModuleSecrets secrets = [] {
        VendorModuleSecrets s = vendorDefaultModuleSecrets();
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_GUARD_V1"), s.loaderGuardV1, kLoaderGuardLen);
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_GUARD_V2"), s.loaderGuardV2, kLoaderGuardLen);
        vendorParseHexSetting(std::getenv("COSAPI_CLEAR_COS_BLOB"), s.clearCosBlob, kClearCosBlobLen);
        vendorParseHexSetting(std::getenv("COSAPI_CLEAR_COS_BLOB_MOH80"), s.clearCosBlobOwn, kClearCosBlobLen);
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

// ---------------------------------------------------------------------------
// Disk families (SCSI-reached secure and fingerprint disks, and the disk
// controller's flash loader on USB mass storage). The built-in values below
// are named placeholders; the values of the disks that are served can be
// given, without rebuilding, by these environment variables (read once per
// process; a missing or malformed value leaves the built-in one):
//   COSAPI_DISK_KEY_1          32 characters, upper-case letters and digits:
//                              the communication key of the secure disks and
//                              the fingerprint disks
//   COSAPI_DISK_KEY_2          32 characters, likewise: the Tarn disks' key
//   COSAPI_DISK_LOADER_USB_ID  8 hex digits, vendor id then product id of the
//                              disk controller's flash loader
//   COSAPI_DISK_BUSY_POLL_MS   decimal milliseconds: how long a disk binding
//                              keeps reading while the disk answers busy
// The disk emulator used by the tests reads the same values through
// vendorDiskSettings().
constexpr size_t kDiskKeyLen = 32;
constexpr char kDefaultDiskKey1[kDiskKeyLen + 1] = "PLACEHOLDERDISKKEY1000000000000A";
constexpr char kDefaultDiskKey2[kDiskKeyLen + 1] = "PLACEHOLDERDISKKEY2000000000000B";
static_assert(sizeof(kDefaultDiskKey1) == kDiskKeyLen + 1 && sizeof(kDefaultDiskKey2) == kDiskKeyLen + 1,
              "disk keys are 32 characters");
constexpr uint16_t kDefaultDiskLoaderVendorId = 0x3B2E;
constexpr uint16_t kDefaultDiskLoaderProductId = 0xD15C;
constexpr uint64_t kDefaultDiskBusyPollMs = 15000;

struct VendorDiskSettings {
    uint8_t key1[kDiskKeyLen];
    uint8_t key2[kDiskKeyLen];
    uint16_t loaderVendorId;
    uint16_t loaderProductId;
    uint64_t busyPollMs;
};

// Copies exactly kDiskKeyLen characters, each an upper-case letter or a
// digit; any other text leaves out unchanged and returns false.
inline bool vendorParseDiskKeySetting(const char* text, uint8_t* out) {
    if (text == nullptr || out == nullptr) return false;
    size_t n = 0;
    for (; text[n] != '\0' && n <= kDiskKeyLen; ++n) {
        const char c = text[n];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    if (n != kDiskKeyLen) return false;
    for (size_t i = 0; i < kDiskKeyLen; ++i) out[i] = static_cast<uint8_t>(text[i]);
    return true;
}

// Decimal milliseconds, 1 to 10 digits; anything else returns false.
inline bool vendorParseMsSetting(const char* text, uint64_t* out) {
    if (text == nullptr || out == nullptr || text[0] == '\0') return false;
    uint64_t v = 0;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (text[n] < '0' || text[n] > '9' || n >= 10) return false;
        v = v * 10 + static_cast<uint64_t>(text[n] - '0');
    }
    *out = v;
    return true;
}

// The built-in values alone (no setting applied).
inline VendorDiskSettings vendorDefaultDiskSettings() {
    VendorDiskSettings s{};
    for (size_t i = 0; i < kDiskKeyLen; ++i) {
        s.key1[i] = static_cast<uint8_t>(kDefaultDiskKey1[i]);
        s.key2[i] = static_cast<uint8_t>(kDefaultDiskKey2[i]);
    }
    s.loaderVendorId = kDefaultDiskLoaderVendorId;
    s.loaderProductId = kDefaultDiskLoaderProductId;
    s.busyPollMs = kDefaultDiskBusyPollMs;
    return s;
}

// The values in force: the built-in ones with the settings applied, read once.
inline const VendorDiskSettings& vendorDiskSettings() {
    static const VendorDiskSettings settings = [] {
        VendorDiskSettings s = vendorDefaultDiskSettings();
        vendorParseDiskKeySetting(std::getenv("COSAPI_DISK_KEY_1"), s.key1);
        vendorParseDiskKeySetting(std::getenv("COSAPI_DISK_KEY_2"), s.key2);
        uint8_t ids[4];
        if (vendorParseHexSetting(std::getenv("COSAPI_DISK_LOADER_USB_ID"), ids, sizeof ids)) {
            s.loaderVendorId = static_cast<uint16_t>((ids[0] << 8) | ids[1]);
            s.loaderProductId = static_cast<uint16_t>((ids[2] << 8) | ids[3]);
        }
        vendorParseMsSetting(std::getenv("COSAPI_DISK_BUSY_POLL_MS"), &s.busyPollMs);
        return s;
    }();
    return settings;
}

// ---------------------------------------------------------------------------
// Authentication material of the disk families. The built-in values below are
// named placeholders; the values the disk and module firmware check can be
// given, without rebuilding, by these environment variables (hexadecimal
// text, read once per process; a missing or malformed value leaves the
// built-in one):
//   COSAPI_DISK_AUTH_KEY_0         64 hex digits: AES-256 key of host
//                                  authentication mode 0
//   COSAPI_DISK_AUTH_KEY_1         64 hex digits: the key of mode 1
//   COSAPI_DISK_MODULE_LOADER_BLOCK 256 hex digits: the block that switches a
//                                  disk's fingerprint module to its loader
//   COSAPI_TARN_PLATFORM_BLOCK     130 hex digits: bytes 0-64 of the Tarn
//                                  disks' platform block (flag text in 0-31,
//                                  a fixed byte at 32, company text in 33-64)
// The disk emulator used by the tests reads the same values through
// vendorDiskAuth().
constexpr size_t kDiskAuthKeyLen = 32;
constexpr size_t kDiskModuleLoaderBlockLen = 128;
constexpr size_t kTarnPlatformHeadLen = 65;

struct VendorDiskAuth {
    uint8_t authKey[2][kDiskAuthKeyLen];  // by authentication mode
    uint8_t moduleLoaderBlock[kDiskModuleLoaderBlockLen];
    uint8_t tarnPlatformHead[kTarnPlatformHeadLen];
};

// The built-in values alone (no setting applied).
inline VendorDiskAuth vendorDefaultDiskAuth() {
    VendorDiskAuth a{};
    const char* const keys[2] = {"PLACEHOLDER-DISK-AUTH-KEY-MODE-0", "PLACEHOLDER-DISK-AUTH-KEY-MODE-1"};
    for (size_t m = 0; m < 2; ++m)
        for (size_t i = 0; i < kDiskAuthKeyLen; ++i) a.authKey[m][i] = static_cast<uint8_t>(keys[m][i]);
    for (size_t i = 0; i < kDiskModuleLoaderBlockLen; ++i)
        a.moduleLoaderBlock[i] = static_cast<uint8_t>(0xA7 ^ (0x3B * i));
    const char flag[] = "PLACEHOLDER-FLAG18";  // 18 characters
    const char company[] = "PLACEHOLDR";       // 10 characters
    for (size_t i = 0; i < sizeof flag - 1; ++i) a.tarnPlatformHead[i] = static_cast<uint8_t>(flag[i]);
    a.tarnPlatformHead[32] = 0x5A;
    for (size_t i = 0; i < sizeof company - 1; ++i) a.tarnPlatformHead[33 + i] = static_cast<uint8_t>(company[i]);
    return a;
}

// The values in force: the built-in ones with the settings applied, read once.
inline const VendorDiskAuth& vendorDiskAuth() {
    static const VendorDiskAuth auth = [] {
        VendorDiskAuth a = vendorDefaultDiskAuth();
        vendorParseHexSetting(std::getenv("COSAPI_DISK_AUTH_KEY_0"), a.authKey[0], kDiskAuthKeyLen);
        vendorParseHexSetting(std::getenv("COSAPI_DISK_AUTH_KEY_1"), a.authKey[1], kDiskAuthKeyLen);
        vendorParseHexSetting(std::getenv("COSAPI_DISK_MODULE_LOADER_BLOCK"), a.moduleLoaderBlock,
                              kDiskModuleLoaderBlockLen);
        vendorParseHexSetting(std::getenv("COSAPI_TARN_PLATFORM_BLOCK"), a.tarnPlatformHead, kTarnPlatformHeadLen);
        return a;
    }();
    return auth;
}

// ---------------------------------------------------------------------------
// Smart keys and HID e-wallets: the 32-byte authorization value the SKF keys'
// clear-COS command (80 ED) carries, and the RSA-1024 public modulus (128
// bytes, big-endian, exponent 65537) that must have signed every e-wallet's
// device key before a channel key is handed to it. The library ships without
// them: the built-in values are placeholders (the modulus all zero, which
// verifies nothing, so every channel opening fails cleanly with CRYPTO_FAIL).
// The values in force are given, without rebuilding, by these settings
// (hexadecimal text, read once per process; a missing or malformed value
// leaves the built-in one):
//   COSAPI_SKF_CLEAR_COS_VALUE   64 hex digits
//   COSAPI_EWALLET_ROOT_PUBKEY  256 hex digits
// The smart-key emulator used by the tests reads the same values through
// vendorKeyDeviceSecrets().
constexpr size_t kSkfClearCosValueLen = 32;
constexpr size_t kEWalletRootModulusLen = 128;

struct VendorKeyDeviceSecrets {
    uint8_t clearCosValue[kSkfClearCosValueLen];
    uint8_t ewalletRootModulus[kEWalletRootModulusLen];
};

// The built-in values alone (no setting applied).
inline VendorKeyDeviceSecrets vendorDefaultKeyDeviceSecrets() {
    VendorKeyDeviceSecrets s{};
    for (size_t i = 0; i < kSkfClearCosValueLen; ++i) s.clearCosValue[i] = static_cast<uint8_t>(0xC5 ^ (0x2B * i));
    return s;
}

namespace vendor_keydev_detail {
inline VendorKeyDeviceSecrets fromSettings() {
    VendorKeyDeviceSecrets s = vendorDefaultKeyDeviceSecrets();
    vendorParseHexSetting(std::getenv("COSAPI_SKF_CLEAR_COS_VALUE"), s.clearCosValue, kSkfClearCosValueLen);
    vendorParseHexSetting(std::getenv("COSAPI_EWALLET_ROOT_PUBKEY"), s.ewalletRootModulus, kEWalletRootModulusLen);
    return s;
}
using InForce = VendorValuesInForce<VendorKeyDeviceSecrets, &fromSettings>;
}  // namespace vendor_keydev_detail

// A copy of the values in force.
inline VendorKeyDeviceSecrets vendorKeyDeviceSecrets() { return vendor_keydev_detail::InForce::get(); }

// Internal: replaces the values in force for the rest of the process (null:
// back to the built-in values with the settings applied). Used by the tests,
// whose emulated e-wallets hold a root key pair made for the test.
inline void vendorInternal_SetKeyDeviceSecrets(const VendorKeyDeviceSecrets* secrets) {
    vendor_keydev_detail::InForce::set(secrets);
}

// Firmware-loader secrets. The built-in values below are named placeholders;
// the values the loaders of the served modules expect can be given, without
// rebuilding, by these environment variables (hexadecimal text, read once
// per process; a missing or malformed value leaves the built-in one). They are
// never logged.
//   COSAPI_LOADER_3DES_KEY        48 hex digits: the Triple-DES key (first and
//                                 last 8 bytes equal) that unwraps the block
//                                 loaders' transport key
//   COSAPI_LOADER_WRAPPED_KEY     32 hex digits: the wrapped transport key
//   COSAPI_DISK_LOADER_HANDSHAKE   8 hex digits: the disk controller's answer
//                                 to the loader handshake
// The loader emulators used by the tests read the same values through
// vendorLoaderSecrets().
constexpr size_t kLoaderTdesKeyLen = 24;
constexpr size_t kLoaderWrappedKeyLen = 16;
constexpr size_t kDiskLoaderHandshakeLen = 4;

struct VendorLoaderSecrets {
    uint8_t tdesKey[kLoaderTdesKeyLen];
    uint8_t wrappedKey[kLoaderWrappedKeyLen];
    uint8_t diskHandshake[kDiskLoaderHandshakeLen];
};

// The built-in values alone (no setting applied).
inline VendorLoaderSecrets vendorDefaultLoaderSecrets() {
    VendorLoaderSecrets s{};
    const char k1k2[] = "PLCHLDR1PLCHLDR2";  // K1 | K2; K3 = K1
    for (size_t i = 0; i < 16; ++i) s.tdesKey[i] = static_cast<uint8_t>(k1k2[i]);
    for (size_t i = 0; i < 8; ++i) s.tdesKey[16 + i] = s.tdesKey[i];
    for (size_t i = 0; i < kLoaderWrappedKeyLen; ++i) s.wrappedKey[i] = static_cast<uint8_t>(0x3C ^ (0x5B * i));
    const uint8_t handshake[kDiskLoaderHandshakeLen] = {'K', 'V', 'Z', 0x01};
    for (size_t i = 0; i < kDiskLoaderHandshakeLen; ++i) s.diskHandshake[i] = handshake[i];
    return s;
}

// The values in force: the built-in ones with the settings applied, read once.
inline const VendorLoaderSecrets& vendorLoaderSecrets() {
    static const VendorLoaderSecrets secrets = [] {
        VendorLoaderSecrets s = vendorDefaultLoaderSecrets();
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_3DES_KEY"), s.tdesKey, kLoaderTdesKeyLen);
        vendorParseHexSetting(std::getenv("COSAPI_LOADER_WRAPPED_KEY"), s.wrappedKey, kLoaderWrappedKeyLen);
        vendorParseHexSetting(std::getenv("COSAPI_DISK_LOADER_HANDSHAKE"), s.diskHandshake, kDiskLoaderHandshakeLen);
        return s;
    }();
    return secrets;
}

// The 8-byte seed of the secure-connection modules' connect-answer scrambler
// (COSAPI_SDCP_SEED, 16 hex digits). It must equal the module firmware's; it
// has no built-in value, so without the setting unscrambling is refused.
constexpr size_t kSdcpSeedLen = 8;
inline bool vendorSdcpSeed(uint8_t* out) {
    return vendorParseHexSetting(std::getenv("COSAPI_SDCP_SEED"), out, kSdcpSeedLen);
}

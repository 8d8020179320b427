// Device-management and self-test commands of the emulated match-on-chip
// module: serial line speed (A0), serial number (A2), line calibration (A5),
// key import (B0), format (B2), SM2 signature (B4), device-validity check
// (08), switch to the loader (FD), and FE in its three uses: clear the user
// firmware (128-byte blob), the SM4/SM2 self-tests (one byte), and the bare
// selective-suspend marker, which a real host never lets reach the module
// (the emulator counts it and refuses it).
//
// The loader guards and the clear blob default to the library's own values
// (vendorModuleSecrets()); a test may set others.
//
// Loader mode: after an accepted FD the module "restarts into its loader": it
// answers nothing to the FD, forgets its session key, runs onRestart (the test
// can unplug the transport there) and from then on answers the device-
// information command A1 with loaderStatus (FB, which the host reads as "device
// in the wrong state").
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kCmdDeviceValid = 0x08;
constexpr uint8_t kCmdBaudRate = 0xA0;
constexpr uint8_t kCmdWriteSerial = 0xA2;
constexpr uint8_t kCmdCalibrateLine = 0xA5;
constexpr uint8_t kCmdImportKey = 0xB0;
constexpr uint8_t kCmdFormat = 0xB2;
constexpr uint8_t kCmdSm2Sign = 0xB4;
constexpr uint8_t kCmdToLoader = 0xFD;
constexpr uint8_t kCmdClearOrTest = 0xFE;

constexpr uint8_t kStatusLoaderMode = 0xFB;
constexpr uint8_t kStatusRefused = 0xFC;  // wrong guard, wrong blob, malformed request

struct DeviceMgmtState {
    DeviceMgmtState();

    // What the module expects.
    std::array<uint8_t, 4> loaderGuardV1{};
    std::array<uint8_t, 4> loaderGuardV2{};
    Bytes clearBlob;  // 128 bytes

    // Loader switch.
    bool inLoader = false;
    unsigned loaderEntries = 0;
    uint8_t loaderStatus = kStatusLoaderMode;
    // Called (under the emulator's lock: it must not call back into the
    // emulator) when the module restarts into its loader.
    std::function<void()> onRestart;

    // Results of the other commands.
    bool userFirmwareCleared = false;
    unsigned clears = 0;
    unsigned formats = 0;
    std::optional<uint8_t> baudIndex;
    unsigned lineCalibrations = 0;
    Bytes importedKeyBlob;
    Bytes lastSigned;
    Bytes signature;  // B4 answer; empty: 64 bytes derived from the data
    unsigned bareFeFrames = 0;  // suspend markers that reached the module (must stay 0)

    // Self-tests.
    unsigned sm4Tests = 0;
    uint8_t lastSm4Selector = 0;
    uint8_t sm4Status = kStatusOk;
    unsigned sm2Tests = 0;
    Bytes sm2Answer;  // FE 00 answer
    unsigned deviceChecks = 0;
    uint8_t deviceValidStatus = kStatusOk;
};

class DeviceMgmtModule {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    DeviceMgmtState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    friend struct DeviceMgmtHandlers;
    mutable std::mutex m_mutex;
    DeviceMgmtState m_state;
};

// Registers the commands above (and replaces A1 with a loader-aware one that
// answers as the connect-time A1 does outside loader mode). The returned
// object holds the group's state; the handlers keep it alive.
std::shared_ptr<DeviceMgmtModule> installDeviceMgmtCommands(FpModuleEmulator& emu);
// The same group as a table over `m`.
CommandTable deviceMgmtCommandTable(const std::shared_ptr<DeviceMgmtModule>& m);

// The B4 answer when no signature is set: 64 bytes derived from the data.
Bytes derivedSignature(const Bytes& data);

}  // namespace fpemu

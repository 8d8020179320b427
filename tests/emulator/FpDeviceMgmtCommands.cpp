/*
 * Implements the device-management command group on top of the module emulator. A DeviceMgmtModule
 * keeps a DeviceMgmtState behind its own mutex. deviceMgmtCommandTable binds each static handler
 * to a shared pointer to that module, so the registered handlers keep it alive and lock it for
 * every access. Data that belongs to the module itself (serial, device info, session key) is read
 * or changed through the ModuleState the emulator passes in. installDeviceMgmtCommands creates the
 * module, registers the table and returns the module for the test to configure and inspect.
 */
#include "FpDeviceMgmtCommands.h"

#include <algorithm>

#include "VendorConstants.h"

namespace fpemu {

DeviceMgmtState::DeviceMgmtState() {
    const VendorModuleSecrets& v = vendorModuleSecrets();
    // The expected guards and the clear blob are copied from vendorModuleSecrets(); a test can
    // overwrite them afterwards through DeviceMgmtModule::with.
    std::copy(v.loaderGuardV1, v.loaderGuardV1 + 4, loaderGuardV1.begin());
    std::copy(v.loaderGuardV2, v.loaderGuardV2 + 4, loaderGuardV2.begin());
    clearBlob.assign(v.clearCosBlob, v.clearCosBlob + sizeof(v.clearCosBlob));
    sm2Answer.resize(64);
    // The default SM2 self-test answer is the 64 bytes 30, 31, ... 6F.
    for (size_t i = 0; i < sm2Answer.size(); ++i) sm2Answer[i] = static_cast<uint8_t>(0x30 + i);
}

// Adds every byte into an unsigned sum and sets byte i to the low 8 bits of sum + 7 * i; e.g. data
// {01, 02} gives sum 3 and a signature that starts 03 0A 11 18, so a test can work out the
// expected answer.
Bytes derivedSignature(const Bytes& data) {
    unsigned sum = 0;
    for (uint8_t b : data) sum += b;
    Bytes sig(64);
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(sum + 7 * i);
    return sig;
}

namespace {
Reply refused() { return statusReply(kStatusRefused); }
}  // namespace

struct DeviceMgmtHandlers {
    using Ptr = std::shared_ptr<DeviceMgmtModule>;

    static Reply deviceInfo(const Ptr& m, ModuleState& s, const Request&) {
        {
            std::lock_guard<std::mutex> lock(m->m_mutex);
            // In loader mode only the loader status is answered. The lock is released before the
            // device info is built, because s.info belongs to the emulator's state and not to this
            // module.
            if (m->m_state.inLoader) return statusReply(m->m_state.loaderStatus);
        }
        return deviceInfoReply(s.info);
    }

    static Reply baudRate(const Ptr& m, ModuleState&, const Request& q) {
        // Exactly one byte from 0 to 4 is accepted; anything else is refused and leaves the stored
        // index unchanged.
        if (q.data.size() != 1 || q.data[0] > 4) return refused();
        std::lock_guard<std::mutex> lock(m->m_mutex);
        m->m_state.baudIndex = q.data[0];
        return Reply{};
    }

    static Reply writeSerial(const Ptr&, ModuleState& s, const Request& q) {
        // The serial must fit the info's fixed array; a shorter one is padded with zeros.
        if (q.data.empty() || q.data.size() > s.info.serial.size()) return refused();
        s.info.serial.fill(0);
        std::copy(q.data.begin(), q.data.end(), s.info.serial.begin());
        return Reply{};
    }

    static Reply calibrateLine(const Ptr& m, ModuleState&, const Request& q) {
        // The line must be 200 bytes alternating 55 AA, starting with 55; any other byte refuses
        // the request and it is not counted.
        if (q.data.size() != 200) return refused();
        for (size_t i = 0; i < q.data.size(); ++i)
            if (q.data[i] != (i % 2 == 0 ? 0x55 : 0xAA)) return refused();
        std::lock_guard<std::mutex> lock(m->m_mutex);
        ++m->m_state.lineCalibrations;
        return Reply{};
    }

    static Reply importKey(const Ptr& m, ModuleState&, const Request& q) {
        if (q.data.empty()) return refused();
        std::lock_guard<std::mutex> lock(m->m_mutex);
        m->m_state.importedKeyBlob = q.data;
        return Reply{};
    }

    static Reply format(const Ptr& m, ModuleState&, const Request&) {
        std::lock_guard<std::mutex> lock(m->m_mutex);
        ++m->m_state.formats;
        return Reply{};
    }

    static Reply sign(const Ptr& m, ModuleState&, const Request& q) {
        if (q.data.empty()) return refused();
        std::lock_guard<std::mutex> lock(m->m_mutex);
        m->m_state.lastSigned = q.data;
        // A signature set by the test wins; otherwise the answer is derived from the data.
        return dataReply(m->m_state.signature.empty() ? derivedSignature(q.data) : m->m_state.signature);
    }

    static Reply deviceValid(const Ptr& m, ModuleState&, const Request&) {
        std::lock_guard<std::mutex> lock(m->m_mutex);
        ++m->m_state.deviceChecks;
        return statusReply(m->m_state.deviceValidStatus);
    }

    static Reply toLoader(const Ptr& m, ModuleState& s, const Request& q) {
        std::function<void()> restart;
        {
            std::lock_guard<std::mutex> lock(m->m_mutex);
            DeviceMgmtState& d = m->m_state;
            // A guard matches only when the request data is exactly four bytes and equal to it.
            const auto isGuard = [&q](const std::array<uint8_t, 4>& g) {
                return q.data.size() == g.size() && std::equal(g.begin(), g.end(), q.data.begin());
            };
            if (!isGuard(d.loaderGuardV1) && !isGuard(d.loaderGuardV2)) return refused();
            d.inLoader = true;
            ++d.loaderEntries;
            // The callback is copied under the lock and run after the lock is released.
            restart = d.onRestart;
        }
        // The module forgets its session key, as on a restart.
        s.channel.sessionKey.reset();
        if (restart) restart();
        Reply r;
        r.silent = true;  // restarts without answering
        return r;
    }

    static Reply clearOrTest(const Ptr& m, ModuleState&, const Request& q) {
        std::lock_guard<std::mutex> lock(m->m_mutex);
        DeviceMgmtState& d = m->m_state;
        if (q.data.empty()) {
            // The selective-suspend marker: never meant for the module.
            ++d.bareFeFrames;
            return refused();
        }
        // One byte selects a self-test: 00 runs the SM2 test and answers sm2Answer, 01 or 02 runs
        // the SM4 test and answers sm4Status, and any other byte is refused.
        if (q.data.size() == 1) {
            const uint8_t sel = q.data[0];
            if (sel == 0x00) {
                ++d.sm2Tests;
                return dataReply(d.sm2Answer);
            }
            if (sel == 0x01 || sel == 0x02) {
                ++d.sm4Tests;
                d.lastSm4Selector = sel;
                return statusReply(d.sm4Status);
            }
            return refused();
        }
        // Longer data must equal the clear blob exactly.
        if (q.data == d.clearBlob) {
            d.userFirmwareCleared = true;
            ++d.clears;
            return Reply{};
        }
        return refused();
    }
};

CommandTable deviceMgmtCommandTable(const std::shared_ptr<DeviceMgmtModule>& m) {
    using H = DeviceMgmtHandlers;
    // Wraps a plain handler into a CommandHandler that holds its own copy of the shared pointer,
    // so the module lives as long as the emulator keeps any of these handlers.
    auto bind = [m](Reply (*fn)(const H::Ptr&, ModuleState&, const Request&)) -> CommandHandler {
        return [m, fn](ModuleState& s, const Request& q) { return fn(m, s, q); };
    };
    return {
        {kCmdDeviceInfo, bind(&H::deviceInfo)}, {kCmdBaudRate, bind(&H::baudRate)},
        {kCmdWriteSerial, bind(&H::writeSerial)}, {kCmdCalibrateLine, bind(&H::calibrateLine)},
        {kCmdImportKey, bind(&H::importKey)},   {kCmdFormat, bind(&H::format)},
        {kCmdSm2Sign, bind(&H::sign)},          {kCmdDeviceValid, bind(&H::deviceValid)},
        {kCmdToLoader, bind(&H::toLoader)},     {kCmdClearOrTest, bind(&H::clearOrTest)},
    };
}

std::shared_ptr<DeviceMgmtModule> installDeviceMgmtCommands(FpModuleEmulator& emu) {
    auto m = std::make_shared<DeviceMgmtModule>();
    emu.setCommands(deviceMgmtCommandTable(m));
    return m;
}

}  // namespace fpemu

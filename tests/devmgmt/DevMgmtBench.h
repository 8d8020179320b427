// A match-on-chip module emulator behind the DeviceIo test seam, with the
// connection's binding: the bench the device-management tests run on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "DeviceIo.h"
#include "FpDeviceMgmtCommands.h"
#include "FpModuleDeviceIoAdapter.h"
#include "FpModuleEmulator.h"

namespace devmgmt {

using fpemu::Bytes;

struct ModuleBench {
    static constexpr uint32_t kDeviceType = 100;

    fpemu::FpModuleEmulator emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt = fpemu::installDeviceMgmtCommands(emu);
    fpemu::DeviceIoSeam seam{kDeviceType, "emu:devmgmt", emu};
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_WBFKey binding;

    ModuleBench() {
        EXPECT_EQ(seam.registrationResult(), 0u);
        _COSAPI_ENUM_ELEMENT e = seam.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
        // A silent module must not hold a test for long.
        seam.setDefaultReadTimeoutMs(300);
        binding.set_default_timeout(300);
    }
    ~ModuleBench() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }

    // Command bytes the module received, in order.
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> out;
        for (const auto& r : emu.snapshot().history) out.push_back(r.cmd);
        return out;
    }
    std::vector<fpemu::Request> requests() { return emu.snapshot().history; }
    // Bytes written to the module over the seam.
    size_t bytesWritten() {
        size_t n = 0;
        for (const auto& t : seam.transfers()) n += t.written.size();
        return n;
    }
    // One-shot answer for the next `cmd`.
    void script(uint8_t cmd, uint8_t status, Bytes data = {}) {
        emu.withState([&](fpemu::ModuleState& s) {
            fpemu::Reply r;
            r.status = status;
            r.data = std::move(data);
            s.scripted[cmd].push_back(r);
        });
    }
    // Session key shared by the binding and the module: frames that pass the
    // binding's key record in use are encrypted from now on.
    void startSession() {
        std::array<uint8_t, 16> key;
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x11 * (i + 1));
        const auto iv = emu.snapshot().info.iv;
        binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(), iv.size());
        binding.m_cryptInUse = &binding.m_crypt;
        emu.withState([&](fpemu::ModuleState& s) { s.channel.sessionKey = key; });
    }
};

inline _cosDeviceContext contextWithTimeout(uint64_t ms) {
    _cosDeviceContext c;
    std::memset(&c, 0, sizeof(c));
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = ms;
    return c;
}

}  // namespace devmgmt

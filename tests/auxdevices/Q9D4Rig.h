// The Q9D4 module on a test device type: its frame peer over a smart key,
// the module binding (the pauses between its reads skipped) and a handle of
// the type.
#pragma once

#include <cstdint>

#include "BaseAPIEx_Q9D4Dravik.h"
#include "Q9D4ModulePeer.h"
#include "SmartKeyEmulator.h"
#include "emulator/ScriptedTransport.h"

struct Q9D4Rig {
    explicit Q9D4Rig(uint32_t type) : m_type(type) {
        installed = module.install(type) == 0;
        h = scripted::Transport::handle(type);
        binding.m_sleepMs = [](int) {};
    }
    ~Q9D4Rig() { DeviceIo_DeleteUserDeviceType(m_type); }
    Q9D4Rig(const Q9D4Rig&) = delete;
    Q9D4Rig& operator=(const Q9D4Rig&) = delete;

    fpemu::SmartKeyEmulator key;
    fpemu::Q9D4ModulePeer module{key};
    BaseAPIEx_Q9D4Dravik binding;
    _deviceIoHandle h{};
    bool installed = false;

private:
    uint32_t m_type;
};

// Binding of the serial lock modules: writes one packet
// (CmdProtocal_SerialLockFPModule) and reads one packet back by its head and
// length. No sync hunt (two bytes other than EF 01 end the read with
// RECEIVE_DATA_INVALID), no lock of its own, no repeats.
#pragma once

#include "BaseAPIEx.h"
#include "CmdProtocal_SerialLockFPModule.h"

class BaseAPIEx_SerialLockFPModule : public BaseAPIEx {
public:
    BaseAPIEx_SerialLockFPModule();
    ~BaseAPIEx_SerialLockFPModule() override;

    uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_SerialLockFPModule* param, const CmdSet* command);
    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialLockFPModule* param, CmdSet* answer);
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SerialLockFPModule* param, const CmdSet* command, CmdSet* answer);

    CmdCryptParam m_crypt;        // not read here
    CmdCryptParam* m_cryptInUse;  // not read here
};

// Binding of the serial lock modules: writes one packet
// (CmdProtocal_SerialLockFPModule), pauses, and reads one packet back by its
// head and length. No sync hunt (two bytes other than EF 01 end the read
// with RECEIVE_DATA_INVALID), no lock of its own, no repeats.
#pragma once

#include "BaseAPIEx_SerialLine.h"
#include "CmdProtocal_SerialLockFPModule.h"

class BaseAPIEx_SerialLockFPModule : public BaseAPIEx_SerialLine<ProtocalParam_SerialLockFPModule> {
public:
    BaseAPIEx_SerialLockFPModule();
    ~BaseAPIEx_SerialLockFPModule() override;

    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialLockFPModule* param, CmdSet* answer) override;

    CmdCryptParam m_crypt;        // not read here
    CmdCryptParam* m_cryptInUse;  // not read here
};

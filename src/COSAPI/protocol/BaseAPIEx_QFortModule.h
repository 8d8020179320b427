// Bindings that send vendor SCSI command blocks through the disk transports:
// the QFort match-on-chip module (module frames in EF 01 / EF 02 blocks) and
// the simple disk (the disk controller's FC blocks). Neither retries or
// polls; the transport serialises each command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"

class COSFeature;

class BaseAPIEx_QFortModule : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;

    BaseAPIEx_QFortModule();
    ~BaseAPIEx_QFortModule() override;

    // param may be null (a zeroed record is used); the caller's record is
    // never changed.
    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_QFortModule* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_QFortModule* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_QFortModule* param, CmdSet* answer);

    CmdCryptParam m_crypt;
    CmdCryptParam* m_cryptInUse = nullptr;
    COSFeature* m_feature = nullptr;
};

class BaseAPIEx_SimpleDisk : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;

    BaseAPIEx_SimpleDisk();
    ~BaseAPIEx_SimpleDisk() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SimpleDisk* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_SimpleDisk* param, const CmdSet* command);
    // Reads param->readLen bytes with the read command carried by `answer`.
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SimpleDisk* param, CmdSet* answer);
};

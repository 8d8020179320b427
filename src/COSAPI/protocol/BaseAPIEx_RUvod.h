// Bindings of the RUvod TF-card family: one transfer per command. The card
// binding hands the framed command to the transport with the caller's mode;
// the crypt-store binding hands over only the caller's transfer context (its
// special operation and parameter record), with no data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"

class BaseAPIEx_RUvod : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;

    BaseAPIEx_RUvod();
    ~BaseAPIEx_RUvod() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_RUvod* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_RUvod* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_RUvod* param, CmdSet* answer);

    CmdCryptParam* m_cryptInUse = nullptr;
    CmdCryptParam m_crypt;
};

class BaseAPIEx_RUvodCryptStore : public BaseAPIEx {
public:
    BaseAPIEx_RUvodCryptStore();
    ~BaseAPIEx_RUvodCryptStore() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_RUvodCryptStore* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_RUvodCryptStore* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_RUvodCryptStore* param, CmdSet* answer);
};

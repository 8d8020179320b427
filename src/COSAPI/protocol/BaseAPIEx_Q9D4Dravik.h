// Binding of the Q9D4Dravik security module: a command is one 8192-byte
// frame written in mode 1; the answer is polled for with up to 100 reads of
// 16384 bytes in mode 2, sleeping k ms after the k-th read that brought a
// busy or unrecognised answer (at most 4950 ms in all), then DEV_TIMEOUT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "BaseAPIEx.h"

class BaseAPIEx_Q9D4Dravik : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 8192;
    static constexpr size_t READ_LEN = 16384;
    static constexpr unsigned MAX_READS = 100;

    BaseAPIEx_Q9D4Dravik();
    ~BaseAPIEx_Q9D4Dravik() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_Q9D4Dravik* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_Q9D4Dravik* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_Q9D4Dravik* param, CmdSet* answer);

    // Test seam: the sleep between reads.
    std::function<void(int)> m_sleepMs;

    CmdCryptParam* m_cryptInUse = nullptr;
    CmdCryptParam m_crypt;
};

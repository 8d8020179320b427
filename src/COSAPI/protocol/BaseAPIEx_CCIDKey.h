// Binding of smart-card readers on the CCID transport: one APDU per call,
// with the T=0 rules on top. A reply 6C xx resends the command once with
// its last byte (Le) set to xx; a reply 61 xx fetches the answer with GET
// RESPONSE (00 C0 00 00 xx) for as long as the card announces more. The
// transport's DeviceIo codes are returned as they are, not converted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"

class BaseAPIEx_CCIDKey : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;
    // GET RESPONSE exchanges of one command at most: the answer buffer holds
    // 400 full 256-byte pieces, and a card that keeps announcing more beyond
    // that is not answering.
    static constexpr size_t MAX_GET_RESPONSE = 512;

    BaseAPIEx_CCIDKey();
    ~BaseAPIEx_CCIDKey() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_CCIDKey* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_CCIDKey* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_CCIDKey* param, CmdSet* answer);
    // Powers the card and returns its answer to reset.
    uint32_t resetReader(void* device, void* cosCtx, uint8_t* out, size_t* ioLen);

    CmdCryptParam* m_cryptInUse = nullptr;
    CmdCryptParam m_crypt;
};

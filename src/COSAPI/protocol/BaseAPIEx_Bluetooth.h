// Binding of the Bluetooth keyboards and printers: one transport call writes
// the frame and reads the reply (the caller's transfer mode is kept); no
// report layer, lock, pause or retry. A transport failure is returned as the
// transport's own code, unconverted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdProtocal_Bluetooth.h"

class BaseAPIEx_Bluetooth : public BaseAPIEx {
public:
    static constexpr size_t EXCHANGE_CAPACITY = 102400;

    BaseAPIEx_Bluetooth();
    ~BaseAPIEx_Bluetooth() override;

    uint32_t sendCommand(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_Bluetooth* param, const CmdSet* command, CmdSet* answer);
    // Not offered by this binding: 0x8000000C.
    uint32_t sendOutput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_Bluetooth* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_Bluetooth* param, CmdSet* answer);

    CmdCryptParam* m_cryptInUse;  // not read here
    CmdCryptParam m_crypt;        // not read here
};

// Binding of the WDL text link: writes one command line and reads one
// answer line, a byte at a time up to its line feed (no line feed within
// 102400 bytes: RECEIVE_DATA_INVALID). No lock, pause or repeat.
#pragma once

#include "BaseAPIEx_SerialLine.h"
#include "CmdProtocal_SerialWDL.h"

class BaseAPIEx_SerialWDL : public BaseAPIEx_SerialLine<ProtocalParam_SerialWDL> {
public:
    BaseAPIEx_SerialWDL();
    ~BaseAPIEx_SerialWDL() override;

    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialWDL* param, CmdSet* answer) override;
};

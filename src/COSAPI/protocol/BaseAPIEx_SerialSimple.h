// Binding of the simple serial module: writes the raw command bytes and
// reads back exactly as many bytes as the answer set's m_inLen (the caller
// sets it to the expected answer length; after resetInData it is 102400,
// and the read then ends in the transport's time-out unless that much
// comes). No lock, pause or repeat.
#pragma once

#include "BaseAPIEx_SerialLine.h"
#include "CmdProtocal_SerialSimple.h"

class BaseAPIEx_SerialSimple : public BaseAPIEx_SerialLine<ProtocalParam_SerialSimple> {
public:
    BaseAPIEx_SerialSimple();
    ~BaseAPIEx_SerialSimple() override;

    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialSimple* param, CmdSet* answer) override;

    CmdCryptParam m_crypt;        // not read here
    CmdCryptParam* m_cryptInUse;  // not read here
};

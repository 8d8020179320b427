// Codec of the simple serial module: commands and answers are raw bytes
// (CMDSET_BINSTREAM only).
#pragma once

#include "CmdProtocal.h"

class CmdProtocal_SerialSimple : public CmdProtocal {
public:
    CmdProtocal_SerialSimple();
    ~CmdProtocal_SerialSimple() override;

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;
};

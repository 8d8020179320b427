// Codecs of the RUvod TF-card family. CmdProtocal_RUvod: plain APDUs
// (UKEYEX, answer = data + SW) and raw byte streams (BINSTREAM, answer taken
// whole). CmdProtocal_RUvodCryptStore accepts no command set: its binding
// only hands the caller's special operation to the transport.
#pragma once

#include "CmdProtocal.h"

class CmdProtocal_RUvod : public CmdProtocal {
public:
    CmdProtocal_RUvod();
    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;
};

class CmdProtocal_RUvodCryptStore : public CmdProtocal {
public:
    CmdProtocal_RUvodCryptStore();
    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;
};

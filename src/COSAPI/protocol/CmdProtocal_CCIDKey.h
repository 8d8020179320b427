// Codec of the CCID key binding: command sets become plain ISO 7816 APDUs
// (or raw bytes) and replies become answer data and status word. Accepted
// sets, compared in this order: BINSTREAM (bytes as given, reply taken
// whole), UKEYEX (extended APDU), UKEY (short APDU); the APDU kinds need a
// parameter record (ProtocalParam_CCIDKey, empty but not null). Nothing is
// encrypted on this path: the key record is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdProtocal.h"

class CmdProtocal_CCIDKey : public CmdProtocal {
public:
    CmdProtocal_CCIDKey();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

    uint32_t wrapCmd_BinStream(const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_UKeyEx(ProtocalParam* param, const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_UKey(ProtocalParam* param, const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t unwrapCmd_BinStream(const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_UKeyEx(ProtocalParam* param, const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_UKey(ProtocalParam* param, const uint8_t* in, size_t inLen, CmdSet* answer);
};

// Codec of the CCID key binding: command sets become plain ISO 7816 APDUs
// (or raw bytes) and replies become answer data and status word. Accepted
// sets, compared in this order: BINSTREAM (bytes as given, reply taken
// whole), UKEYEX (extended APDU), UKEY (short APDU); the APDU kinds need a
// parameter record (ProtocalParam_CCIDKey, empty but not null). Nothing is
// encrypted on this path: the key record is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Pieces shared by the plain APDU codecs (CCID key, RUvod, Q9D4Dravik).
namespace ApduCodec {
// The serialized APDU of an APDU command set (ARGUMENTBAD for a set of
// another kind); serialize errors pass through.
uint32_t serialize(const CmdSet* command, std::vector<uint8_t>& out);
// A byte-stream set's bytes: ARGUMENTBAD for a length with no data.
uint32_t streamBytes(const CmdSet* command, const uint8_t** data, size_t* len);
// Reply "data SW1 SW2" into an APDU answer set: fewer than 2 bytes
// RECEIVE_DATA_INVALID; m_sw first, then the data (BUFFER_TOO_SMALL when
// they do not fit).
uint32_t storeReply(const uint8_t* in, size_t inLen, CmdSet* answer);
}  // namespace ApduCodec

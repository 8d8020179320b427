// Frame codec of a binding: wraps a command set into the family's frame and
// unwraps an answer frame into an answer set. Codecs dispatch on the set's
// name: a null set gives ARGUMENTBAD, a name the codec does not accept
// PROTOCOL_CMDSET_UNSUPPORT.
//
// `param` is the record of the binding's family (a ProtocalParam_* derived
// from ProtocalParam); each codec casts it to its own type.
//
// Output rule of wrapCmd: a null ioLen gives ARGUMENTBAD; a null `out` writes
// the frame length to *ioLen and returns 0; a frame longer than *ioLen gives
// BUFFER_TOO_SMALL with *ioLen unchanged; else the frame is copied and *ioLen
// set (CmdSet_CopyOut in CmdSet.h implements it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "ProtocalParam.h"

class CmdProtocal {
public:
    CmdProtocal() = default;
    virtual ~CmdProtocal() = default;
    CmdProtocal(const CmdProtocal&) = delete;
    CmdProtocal& operator=(const CmdProtocal&) = delete;

    const std::string& getName() const { return m_name; }

    // Sync-byte hooks of the serial module codecs; NOT_SUPPORTED elsewhere.
    virtual uint32_t getSyncByteLen(size_t* n);
    virtual uint32_t checkSyncBytes(const uint8_t* bytes, size_t len);
    virtual uint32_t checkSyncByte(uint8_t b, size_t index);

    virtual uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                             size_t* ioLen) = 0;
    virtual uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                               CmdSet* answer) = 0;

protected:
    std::string m_name;
};

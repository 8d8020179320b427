// Pieces shared by the codecs that carry plain APDUs and byte streams
// (CCID key, RUvod, Q9D4Dravik, the vendor-class tag frame).
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdSet.h"
#include "WipedBuffer.h"

namespace ApduCodec {
// The serialized APDU of an APDU command set (ARGUMENTBAD for a set of
// another kind); serialize errors pass through.
uint32_t serialize(const CmdSet* command, WipedBuffer& out);
// A byte-stream set's bytes: ARGUMENTBAD for a length with no data.
uint32_t streamBytes(const CmdSet* command, const uint8_t** data, size_t* len);
// Reply "data SW1 SW2" into an APDU answer set: fewer than 2 bytes
// RECEIVE_DATA_INVALID; m_sw first, then the data (BUFFER_TOO_SMALL when
// they do not fit).
uint32_t storeReply(const uint8_t* in, size_t inLen, CmdSet* answer);
}  // namespace ApduCodec

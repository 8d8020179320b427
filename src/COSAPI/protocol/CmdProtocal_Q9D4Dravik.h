// Codec of the Q9D4Dravik security module: APDUs (UKEYEX) and raw byte
// streams (BINSTREAM) in a tagged frame with a 16-bit complement checksum.
//
//   command  "SAFE" | BE16 tag | type(2) | BE16 N | BE16 checksum | data | zero fill to a multiple of 8192
//   answer   "EFAS" | BE16 tag | BE16 status | BE16 L | BE16 checksum | data (APDU answers end in SW1 SW2)
//
// The checksum is the ones' complement of the 16-bit sum of the bytes:
// commands are summed with the checksum field at zero, answers over bytes
// 0 .. 11+L with the field left out. The answer's tag is compared for byte
// streams only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CmdProtocal.h"

class CmdProtocal_Q9D4Dravik : public CmdProtocal {
public:
    static constexpr size_t HEADER_LEN = 12;
    static constexpr size_t FILL_UNIT = 8192;

    CmdProtocal_Q9D4Dravik();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

    static uint16_t calc_checksum(const uint8_t* data, size_t len, bool skipChecksumField);
    static uint16_t calc_checksum(const std::vector<uint8_t>& data, bool skipChecksumField);
    // Module status to COS code: 0 OK, 1 COMMAND_INVALID, 2 DEV_TIMEOUT,
    // 3 COMMUNICATE_FAIL, 4 DEV_BUSY, 5 APDU_CASE_INVALID, else UNKOWN.
    static uint32_t statusToCOSRet(uint16_t status);

    // Frame recorder for diagnosis: appends each frame as upper-case hex and
    // CR LF to the file named by setRecordLogPath (created with mode 0600).
    // Off while no path is set, which is the default; frames carry PINs and
    // keys, so it is never on by itself (and the hex line is wiped once
    // written). Returns 0 when nothing was written.
    static int recordLog(const uint8_t* frame, size_t len);
    static void setRecordLogPath(const std::string& path);
};

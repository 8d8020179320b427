// Codecs of the vendor SCSI command blocks sent through the disk transports.
//
// QFort module (SMODULE, SMODULEBIN): module frames travel as the data of
// the write block EF 01 + 14 zero bytes, answers are read with the read
// block EF 02 + 14 zero bytes. Transport frame: 0x10 (block length), the
// block, then (writes only) the module frame. The direction comes from the
// parameter record (1 write, 0 read).
//
// Simple disk (KVZ): block FC cmd [params zero-filled to 16 bytes], or just
// FC cmd without params; transport frame: block length, block, data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdProtocal.h"

class CmdProtocal_QFortModule : public CmdProtocal {
public:
    static constexpr size_t BLOCK_LEN = 16;
    static const uint8_t m_writeBlock[BLOCK_LEN];
    static const uint8_t m_readBlock[BLOCK_LEN];

    CmdProtocal_QFortModule();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

    static uint16_t crc16_calc(const uint8_t* data, size_t len);
};

class CmdProtocal_SimpleDisk : public CmdProtocal {
public:
    static constexpr size_t BLOCK_LEN = 16;

    CmdProtocal_SimpleDisk();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;
};

// Codec of the SPI-bridge key: the tag frame of the vendor-class codec
// (header, big-endian 16-bit length, payload) for APDU and byte-stream sets,
// with the headers of ProtocalParam_SPIKey. Accepts UKEYEX and BINSTREAM.
#pragma once

#include "CmdProtocal.h"
#include "CmdProtocal_WBFKey.h"

class CmdProtocal_SPIKey : public CmdProtocal {
public:
    CmdProtocal_SPIKey();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

private:
    // Only the kinds this family accepts reach the vendor-class codec.
    static uint32_t accepts(const CmdSet* set);
    CmdProtocal_WBFKey m_frames;
};

// Codec of the mock-SPI bridge (SIMPLEST sets only). Command frames by the
// set's mode: 1 `cmd BE16(len) data`, 2 `cmd BE16(value)`, 3 or other `cmd`.
// Answer: one status byte, then the data.
class CmdProtocal_USBMockSPI : public CmdProtocal {
public:
    CmdProtocal_USBMockSPI();

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;
};

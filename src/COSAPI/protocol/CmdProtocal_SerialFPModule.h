// Frame codec of the serial fingerprint modules and serial SKF keys
// (BaseAPIEx_SerialFPModule): bare module frames, no tag header.
//
//   module frame  EF 01 FF FF | 00 | flag | BE16 N | body | CRC-16 (high byte first)
//
// Accepted sets, in dispatch order:
//   SMODULE     body = m_cmd, m_data         answer body = status, data
//   BINSTREAM   the bytes as given           answer = the whole input
//   SMODULEBIN  caller's frame + CRC-16      answer = the frame without its CRC
//   UKEYEX      body = the extended APDU     answer body = data, SW1 SW2
//   UKEYBIN     body = the caller's APDU     answer body = data (SW included)
// Bodies are SM4-CBC encrypted (flag 01) whenever a key record is passed.
// The sync hooks let the binding hunt for EF 01 FF FF in a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BareFrameRules.h"

class CmdProtocal_SerialFPModule : public BareFrame::RoutedCodec {
public:
    static const uint8_t m_sync[4];  // EF 01 FF FF

    CmdProtocal_SerialFPModule();
    ~CmdProtocal_SerialFPModule() override;

    uint32_t getSyncByteLen(size_t* n) override;
    uint32_t checkSyncBytes(const uint8_t* bytes, size_t len) override;
    uint32_t checkSyncByte(uint8_t b, size_t index) override;

    // APDU kinds: the set's serialised APDU as a module-frame body.
    static uint32_t wrapCmd_UKeyEx(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    static uint32_t wrapCmd_UKeyBin(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    static uint32_t unwrapCmd_UKeyEx(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
    static uint32_t unwrapCmd_UKeyBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);

    // CRC-16 of the module frame (KERMIT, init 0).
    static uint16_t crc16_calc(const uint8_t* data, size_t len);
    // CRC-16/ARC (reflected 0xA001, init 0, no final XOR), bit by bit.
    static uint16_t crc16_ibm(const uint8_t* data, size_t len);
};

// Frame codec of the HID keys, HID fingerprint modules, readers and lock
// modules (BaseAPIEx_HIDKey). Frames travel inside HID reports; the codec
// only builds and parses the frame.
//
// Accepted sets, in dispatch order:
//   UKEY, UKEYEX, UKEYEX_LITTLEENDIAN  the serialised APDU     answer = data, SW1 SW2
//   SMODULE        module frame, body = m_cmd, m_data (SM4-CBC with a key record)
//                                                              answer body = status, data
//   READER         80 cmd slot param len8 data                 answer = data, SW1 SW2
//   BINSTREAM      the bytes as given                          answer = the whole input
//   SMODULEBIN     caller's frame + CRC-16 of its bytes from 8 answer = the frame without
//                  its CRC; an answer whose length field is 0 is returned whole, unchecked
//   LOCKMODULEBIN  caller's packet + 16-bit sum from byte 6    answer = the whole input
#pragma once

#include <cstddef>
#include <cstdint>

#include "BareFrameRules.h"

class CmdProtocal_HIDKey : public BareFrame::RoutedCodec {
public:
    CmdProtocal_HIDKey();
    ~CmdProtocal_HIDKey() override;

    static uint32_t wrapCmd_Apdu(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    static uint32_t wrapCmd_Reader(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    // Data, then SW1 SW2 into the set's m_sw (APDU kinds and READER).
    static uint32_t unwrapCmd_Apdu(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
    static uint32_t unwrapCmd_SModuleBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                         CmdSet* answer);

    // CRC-16 of the module frame.
    static uint16_t crc16_calc(const uint8_t* data, size_t len);
};

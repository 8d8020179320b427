// Frame codec of the Bluetooth keyboards and printers (BaseAPIEx_Bluetooth).
//
// Accepted sets, in dispatch order:
//   BINSTREAM   the bytes as given                       answer = the whole reply
//   SMODULEBIN  caller's frame + CRC-16 of its bytes from 8
//               answer = the reply without its CRC, which is always checked
//               (also for a zero length field)
//   SMODULE     module frame (SM4-CBC with a key record)  answers are not decoded:
//               RECEIVE_DATA_INVALID
#pragma once

#include <cstddef>
#include <cstdint>

#include "BareFrameRules.h"

class CmdProtocal_Bluetooth : public BareFrame::RoutedCodec {
public:
    CmdProtocal_Bluetooth();
    ~CmdProtocal_Bluetooth() override;

    static uint32_t unwrapCmd_SModule(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
    static uint16_t crc16_calc(const uint8_t* data, size_t len);
};

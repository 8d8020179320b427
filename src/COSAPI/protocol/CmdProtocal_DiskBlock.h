// Frame codec of the secure and fingerprint disks: every command is one
// 512-byte control block, AES-256-ECB encrypted (no padding) under the
// communication key when a key record is given, carried behind the SCSI
// command block that the binding chooses:
//
//   frame    cdbLen(1) | cdb | block         (direction 1)
//            cdbLen(1) | cdb                  (direction 0: a read)
//   request  BE16 N | 55 AA 00 cmd 00 00 BE16 P | payload | CRC-16 | zeros | F6 28 55 AA
//            (N = P + 10; the CRC covers bytes 2 .. 9+P; P <= 496)
//   bytes    BE16 (len+2) | B | CRC-16(B) | zeros | F6 28 55 AA   (a byte-stream set)
//   answer   .. .. .. state .. type BE16 L | data | CRC-16 of bytes 0 .. 7+L
//            00 D0 00 01 in bytes 0-3: the disk is busy (DEV_RESPONSE_PENDING)
//
// Morvel sets carry a command byte and data; the APDU sets a serialised APDU
// (command byte 00; the answer's last two data bytes are SW1 SW2); the
// byte-stream set raw block content and gets the answer's head and data
// back. In raw mode (a Morvel set with `rawData`) the data travel with no
// block framing at all.
//
// The CRC-16 is the module frame's (CRC-16/KERMIT, high byte first). An
// answer whose length field points past the bytes received, or an APDU
// answer without a status word, is refused (RECEIVE_DATA_INVALID).
//
// The plain blocks (PINs travel in them) are built and opened in
// WipedBuffers.
//
// Two codec classes differ only in the command sets they accept: the Tarn
// disks' codec refuses "CMDSET_UKEYBIN".
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdProtocal.h"
#include "WipedBuffer.h"

class CmdProtocal_DiskBlock : public CmdProtocal {
public:
    static constexpr size_t BLOCK_LEN = 512;
    static constexpr size_t TRAILER_AT = 508;
    static constexpr size_t MAX_PAYLOAD = 496;
    static constexpr size_t AES256_KEY_LEN = 32;
    static const uint8_t TRAILER[4];
    static const uint8_t BUSY_MARKER[4];

    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

    // CRC-16 of the block (KERMIT table, initial value 0).
    static uint16_t crc16_calc(const uint8_t* data, size_t len);

protected:
    explicit CmdProtocal_DiskBlock(bool acceptsUKeyBin) : m_acceptsUKeyBin(acceptsUKeyBin) {}

private:
    bool accepts(const CmdSet* set) const;
    // The block content from byte 2 on (header and payload, or the byte
    // stream), before the CRC.
    static uint32_t blockBody(const CmdSet* command, WipedBuffer& body);
    static uint32_t cipher(const CmdCryptParam* crypt, const uint8_t* in, size_t len, uint8_t* out, bool encrypt);

    const bool m_acceptsUKeyBin;
};

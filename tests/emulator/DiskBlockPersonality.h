// The disk personality of the SCSI target: a secure / fingerprint disk that
// takes its commands as 512-byte control blocks in a vendor WRITE BUFFER
// (3B 02 05 .. 01 4F ..) and hands its answer out in a vendor READ BUFFER
// (3C 01 05 .. 01 4F ..), AES-256-ECB encrypted under its communication key.
//
// Written from the block layout, with its own CRC-16 (KERMIT, bitwise) and
// its own cipher calls (OpenSSL EVP, no padding):
//   request  BE16 N | 55 AA 00 cmd 00 00 BE16 P | payload | CRC(2..9+P) | 0.. | F6 28 55 AA
//            or, for a byte stream, BE16 (len+2) | B | CRC(B) | 0.. | trailer
//   answer   00 00 00 state 00 type BE16 L | data | CRC(0..7+L) | 0..
//   busy     00 D0 00 01 | 0..
//
// Command table (cmd byte -> answer):
//   0x51  echo: state 00, type 51, the payload back
//   0x10  version: state 00, type 10, "VXDISK-EMU"
//   0x00  APDU: INS CA -> 01 02 03 04 90 00; any other INS -> 6D 00
//   other state 0xEE, type = cmd, no data
// A block that fails its checks (trailer, length, CRC) gets state 0xEC.
// A byte-stream block (no 55 AA at bytes 2-3) is echoed with state 00.
//
// After every command the next `busyAnswers` READ BUFFERs return the busy
// marker; later ones return the answer (padded with zeros to the length read).
// INQUIRY and TEST UNIT READY are answered; any other CDB gets CHECK
// CONDITION (ILLEGAL REQUEST).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ScsiTargetEmulator.h"

namespace scsiemu {

// AES-256-ECB without padding under the 32-byte `key` (raw OpenSSL; empty on
// failure).
Bytes aes256EcbNoPad(const uint8_t* key, const Bytes& in, bool encrypt);

class DiskBlockPersonality : public ScsiPersonality {
public:
    // `key`: the 32-byte communication key, or null for plaintext blocks.
    // `vendor`: the INQUIRY vendor string.
    explicit DiskBlockPersonality(const uint8_t* key, const char* vendor = "VXRD");

    ScsiReply execute(const ScsiCommand& command) override;

    void setBusyAnswers(unsigned count);
    // Every READ BUFFER from now on answers busy (a disk that never finishes).
    void setAlwaysBusy(bool on);

    unsigned writeBuffers() const;
    unsigned readBuffers() const;
    // The last request block as decrypted, and its parsed command and payload.
    Bytes lastPlainRequest() const;
    uint8_t lastCmd() const;
    Bytes lastPayload() const;

    // The block helpers, for tests that build or check blocks themselves.
    static uint16_t crc16(const uint8_t* data, size_t len);
    static Bytes answerBlock(uint8_t state, uint8_t type, const Bytes& data);
    static Bytes busyBlock();

protected:
    // Under the communication key (unchanged when the disk has none).
    Bytes crypt(const Bytes& in, bool encrypt) const;
    // Hooks of a richer disk, called with the personality's lock held. A
    // hook that returns true has set the answer (block or reply) itself.
    virtual bool morvelCommand(uint8_t /*cmd*/, const Bytes& /*payload*/, Bytes& /*answer*/) { return false; }
    virtual bool byteStream(const Bytes& /*stream*/, Bytes& /*answer*/) { return false; }
    virtual bool otherCommand(const ScsiCommand& /*command*/, ScsiReply& /*reply*/) { return false; }

private:
    void handleRequest(const Bytes& plain);

    mutable std::mutex m_mutex;
    bool m_keyed;
    uint8_t m_key[32];
    char m_vendor[9];
    unsigned m_busyAnswers = 0;
    unsigned m_busyLeft = 0;
    bool m_alwaysBusy = false;
    unsigned m_writes = 0;
    unsigned m_reads = 0;
    Bytes m_answer;  // plain answer block of the last command
    Bytes m_lastPlain;
    uint8_t m_lastCmd = 0;
    Bytes m_lastPayload;
};

}  // namespace scsiemu

// The fingerprint disk's controller in its flash loader, as a SCSI target
// personality: the flash loader personality grown into the controller that
// keeps a flash image. It takes the vendor blocks FC cmd params (16 bytes):
//
//   C0 in   04 00 'K' 'V' 'Z' 00      the handshake answer (the loader secret
//                                      in force, or the test's own)
//   C1 out                             switch to the user firmware (counted)
//   C3 out  00 00 LE32 a 00 00         erase the 4 KiB sector at a (0xFF)
//   C3 out  00 00 00 00 00 00 02 00    clear the user firmware (counted)
//   C4 in   LE16 n LE32 a              n flash bytes from a
//   C5 out  LE16 n LE32 a + n bytes    write; the length field must match the data
//
// Anything else, an address outside the flash, or a write whose data does
// not match its length field gets CHECK CONDITION.
#pragma once

#include <mutex>
#include <vector>

#include "ScsiTargetEmulator.h"

namespace scsiemu {

struct KvzWrite {
    uint32_t address = 0;
    size_t length = 0;  // the length field
};

class KvzControllerPersonality : public ScsiPersonality {
public:
    static constexpr size_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t SERIAL_RECORD_ADDRESS = 0x79000;
    static constexpr size_t SECTOR = 0x1000;

    KvzControllerPersonality();

    ScsiReply execute(const ScsiCommand& command) override;

    // The handshake answer (any length: a wrong one tests the host).
    void setHandshake(Bytes answer);
    // Puts bytes into the flash (e.g. the serial-number record).
    void program(uint32_t address, const Bytes& bytes);

    Bytes flash(uint32_t address, size_t len) const;
    std::vector<Bytes> blocks() const;  // every command block, in order
    std::vector<uint32_t> erases() const;
    std::vector<KvzWrite> writes() const;
    unsigned switches() const;
    unsigned clears() const;

private:
    ScsiReply refuse() const;

    mutable std::mutex m_mutex;
    Bytes m_flash;
    Bytes m_handshake;
    std::vector<Bytes> m_blocks;
    std::vector<uint32_t> m_erases;
    std::vector<KvzWrite> m_writes;
    unsigned m_switches = 0;
    unsigned m_clears = 0;
};

}  // namespace scsiemu

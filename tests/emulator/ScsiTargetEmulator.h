// A SCSI target for tests: receives command blocks with their data, answers
// with a status, sense data and data-in bytes, as a device would. What the
// target does with a command is its personality's business (a disk speaking
// the block protocol, see DiskBlockPersonality.h); the target adds the fault
// switches that any device can show on the wire.
//
// Two adapters put a target behind the host's transports:
//   - ScsiSgSeam (ScsiSgSeam.h): behind the SCSI generic transport's node
//     seam (open and the SG_IO ioctl), answering sg_io_hdr records;
//   - ScsiBotUsbPeer (ScsiBotUsbPeer.h): behind the umockdev USB harness as a
//     Bulk-Only mass-storage interface (wrapper, data phase, status wrapper).
//
// Thread-safe: every member takes the target's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace scsiemu {

using Bytes = std::vector<uint8_t>;

enum class DataDir { None, ToDevice, FromDevice };

struct ScsiCommand {
    Bytes cdb;
    DataDir dir = DataDir::None;
    Bytes dataOut;         // ToDevice: the bytes the host sent
    size_t dataInLen = 0;  // FromDevice: the bytes the host asks for
};

// SCSI status bytes.
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

struct ScsiReply {
    uint8_t status = kStatusGood;
    Bytes sense;       // fixed-format sense data with a CHECK CONDITION
    Bytes dataIn;      // at most dataInLen bytes are sent
    bool phaseError = false;  // the transport's own failure (Bulk-Only: status 2)
};

// Fixed-format sense data (18 bytes) with a sense key and ASC/ASCQ.
Bytes fixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

class ScsiPersonality {
public:
    virtual ~ScsiPersonality() = default;
    virtual ScsiReply execute(const ScsiCommand& command) = 0;
};

class ScsiTargetEmulator {
public:
    explicit ScsiTargetEmulator(ScsiPersonality& personality);

    // Runs one command through the faults and the personality.
    ScsiReply execute(const ScsiCommand& command);

    // --- Fault switches: each applies to the next `count` commands.
    // CHECK CONDITION, sense ILLEGAL REQUEST / INVALID FIELD IN CDB; the
    // personality does not see the command.
    void checkConditionNext(unsigned count = 1);
    // The transport reports a phase error (the personality does run).
    void phaseErrorNext(unsigned count = 1);
    // The data-in phase ends after half of the bytes.
    void shortDataNext(unsigned count = 1);
    // The status wrapper carries another tag (Bulk-Only only).
    void wrongCswTagNext(unsigned count = 1);
    // (Stalls are a matter of the USB endpoints: ScsiBotUsbPeer::stallNext.)
    // Consumed by the adapters.
    bool takeWrongCswTag();

    // Every command received, in order (faulted ones included).
    std::vector<ScsiCommand> commands() const;
    void clearCommands();

private:
    static bool take(unsigned& counter);

    ScsiPersonality& m_personality;
    mutable std::mutex m_mutex;
    unsigned m_checkCondition = 0;
    unsigned m_phaseError = 0;
    unsigned m_shortData = 0;
    unsigned m_wrongCswTag = 0;
    std::vector<ScsiCommand> m_commands;
};

}  // namespace scsiemu

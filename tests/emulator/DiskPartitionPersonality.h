// The disk personality with its partitions, lock areas and block area, on top
// of the vendor disk (DiskVendorPersonality.h), plus the test COS's reboot
// block. Written from the wire layout; pages that travel under the key are
// encrypted with the disk's own cipher call.
//
// Vendor CDBs (bytes 0-2; 01 at byte 8 and 4F at byte 14 where marked *):
//   3C 04 05 * area at 6   lock state page: the area's two state bytes
//                          (AA 55 locked, 55 AA unlocked), under the key
//   3B 09 03 *             control block under the key: FE op 0..; with the
//                          trailer F6 28 55 AA at 508, or all zeros there on
//                          a disk set to trailer-less control blocks (Tarn)
//   3C 04 02 [*]           the partition page under the key
//   3B 08                  a new partition page under the key (trailer at
//                          508); read back from then on
//   3C 02 05 LE32 LE32     block sectors, plain
//   3B 05 05 LE32 LE32     block sectors written, plain
//   FC C1 00 00 01 00      the test COS's reboot (no data)
// A control op changes the areas as set with setLockEffect (by default op 02
// locks areas 1-3, ops 00 and 01 unlock them all).
#pragma once

#include <map>
#include <vector>

#include "DiskVendorPersonality.h"

namespace scsiemu {

class DiskPartitionPersonality : public DiskVendorPersonality {
public:
    explicit DiskPartitionPersonality(const uint8_t* key);

    // --- What the disk shows.
    void setArea(uint8_t area, uint8_t b0, uint8_t b1);
    void setLockEffect(uint8_t op, const std::vector<uint8_t>& areas, bool locked);
    void setTrailerlessControl(bool on);
    void setPartitionPage(const Bytes& page);  // plain page from byte 0 (zero padded to 512)
    void refuseControl(bool on);               // control blocks get CHECK CONDITION

    // --- What the disk saw.
    Bytes area(uint8_t area) const;
    std::vector<uint8_t> controlOps() const;
    Bytes partitionPage() const;
    Bytes blockSector(uint32_t lba) const;
    unsigned reboots() const;

protected:
    bool otherCommand(const ScsiCommand& command, ScsiReply& reply) override;

private:
    struct Effect {
        std::vector<uint8_t> areas;
        bool locked;
    };
    bool write(const ScsiCommand& c);
    bool read(const ScsiCommand& c, Bytes& data);

    mutable std::mutex m_parts;
    std::map<uint8_t, Bytes> m_areas;
    std::map<uint8_t, Effect> m_effects;
    bool m_trailerless = false;
    bool m_refuseControl = false;
    std::vector<uint8_t> m_ops;
    Bytes m_partitionPage;
    std::map<uint32_t, Bytes> m_blocks;
    unsigned m_reboots = 0;
};

}  // namespace scsiemu

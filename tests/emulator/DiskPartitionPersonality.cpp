/*
 * Serves the partition disk's vendor CDBs on top of the vendor disk. otherCommand answers the
 * reboot CDB itself, sends the six partition CDBs through serveVendor under m_parts, and hands
 * every other CDB to DiskVendorPersonality. serveVendor calls write or read by data direction and
 * turns a false into CHECK CONDITION. The lock areas, control effects, partition page and block
 * sectors are guarded by m_parts, which the setters and getters also take; it is a separate lock
 * from the base disk's m_state.
 */
#include "DiskPartitionPersonality.h"

#include <algorithm>
#include <cstring>

namespace scsiemu {

namespace {

constexpr size_t kBlock = 512;
const uint8_t kTrailer[4] = {0xF6, 0x28, 0x55, 0xAA};

// Little-endian 32-bit read: bytes 0A 00 00 00 give 10, and 00 01 00 00 give 256.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A marked CDB has 01 at byte 8 and 4F at byte 14; callers have already checked that the CDB holds
// 16 bytes.
bool marked(const Bytes& cdb) { return cdb[8] == 0x01 && cdb[14] == 0x4F; }

bool head(const Bytes& cdb, uint8_t b0, uint8_t b1, uint8_t b2) {
    return cdb[0] == b0 && cdb[1] == b1 && cdb[2] == b2;
}

bool zeros(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

#define LOCKED std::lock_guard<std::mutex> lock(m_parts)

// By default op 02 locks areas 1-3 and ops 01 and 00 unlock them; the partition page starts as 512
// zero bytes.
DiskPartitionPersonality::DiskPartitionPersonality(const uint8_t* key) : DiskVendorPersonality(key) {
    m_effects[0x02] = {{1, 2, 3}, true};
    m_effects[0x01] = {{1, 2, 3}, false};
    m_effects[0x00] = {{1, 2, 3}, false};
    m_partitionPage.assign(kBlock, 0);
}

void DiskPartitionPersonality::setArea(uint8_t a, uint8_t b0, uint8_t b1) { LOCKED; m_areas[a] = {b0, b1}; }
void DiskPartitionPersonality::setLockEffect(uint8_t op, const std::vector<uint8_t>& areas, bool locked) {
    LOCKED;
    m_effects[op] = {areas, locked};
}
void DiskPartitionPersonality::setTrailerlessControl(bool on) { LOCKED; m_trailerless = on; }
void DiskPartitionPersonality::refuseControl(bool on) { LOCKED; m_refuseControl = on; }
void DiskPartitionPersonality::setPartitionPage(const Bytes& page) {
    LOCKED;
    m_partitionPage.assign(kBlock, 0);
    // A page longer than 512 bytes is cut to 512, and a shorter one keeps zeros after its end.
    std::copy(page.begin(), page.begin() + std::min(page.size(), kBlock), m_partitionPage.begin());
}
Bytes DiskPartitionPersonality::area(uint8_t a) const {
    LOCKED;
    const auto it = m_areas.find(a);
    // An area that was never set or changed reads 55 AA, the unlocked state.
    return it == m_areas.end() ? Bytes{0x55, 0xAA} : it->second;
}
std::vector<uint8_t> DiskPartitionPersonality::controlOps() const { LOCKED; return m_ops; }
Bytes DiskPartitionPersonality::partitionPage() const { LOCKED; return m_partitionPage; }
Bytes DiskPartitionPersonality::blockSector(uint32_t lba) const {
    LOCKED;
    const auto it = m_blocks.find(lba);
    return it == m_blocks.end() ? Bytes(kBlock, 0) : it->second;
}
unsigned DiskPartitionPersonality::reboots() const { LOCKED; return m_reboots; }

bool DiskPartitionPersonality::otherCommand(const ScsiCommand& c, ScsiReply& reply) {
    // The reboot CDB is always handled here. It is counted only with 00 00 01 00 in bytes 2-5, no
    // data out and no read direction; otherwise it is refused with ILLEGAL REQUEST sense.
    if (c.cdb.size() == 16 && c.cdb[0] == 0xFC && c.cdb[1] == 0xC1) {
        LOCKED;
        const bool ok = c.cdb[2] == 0 && c.cdb[3] == 0 && c.cdb[4] == 0x01 && c.cdb[5] == 0 && c.dataOut.empty() &&
                        c.dir != DataDir::FromDevice;
        if (ok) {
            ++m_reboots;
        } else {
            reply.status = kStatusCheckCondition;
            reply.sense = fixedSense(0x05, 0x24, 0x00);
        }
        return true;
    }
    if (c.cdb.size() != 16) return DiskVendorPersonality::otherCommand(c, reply);
    const Bytes& cdb = c.cdb;
    // 3C 04 05 and 3B 09 03 count only when marked; 3C 04 02, any 3B 08, 3C 02 05 and 3B 05 05 are
    // taken marked or not.
    const bool ours = (head(cdb, 0x3C, 0x04, 0x05) && marked(cdb)) || (head(cdb, 0x3B, 0x09, 0x03) && marked(cdb)) ||
                      head(cdb, 0x3C, 0x04, 0x02) || (cdb[0] == 0x3B && cdb[1] == 0x08) ||
                      head(cdb, 0x3C, 0x02, 0x05) || head(cdb, 0x3B, 0x05, 0x05);
    if (!ours) return DiskVendorPersonality::otherCommand(c, reply);
    return serveVendor(
        m_parts, c, reply, [this](const ScsiCommand& w) { return write(w); },
        [this](const ScsiCommand& r, Bytes& data) { return read(r, data); });
}

bool DiskPartitionPersonality::write(const ScsiCommand& c) {
    const Bytes& cdb = c.cdb;
    const Bytes& data = c.dataOut;
    // Every write must carry whole 512-byte blocks; a false here becomes CHECK CONDITION in
    // serveVendor.
    if (data.empty() || data.size() % kBlock != 0) return false;
    if (cdb[0] == 0x3B && cdb[1] == 0x09) {
        const Bytes plain = crypt(data, false);
        if (m_refuseControl || plain.size() != kBlock || plain[0] != 0xFE) return false;
        // The last four bytes must be the trailer, or zeros on a trailer-less disk, and bytes
        // 2-507 must be zero, so only FE and the op at byte 1 carry meaning.
        const bool trailerOk = m_trailerless ? zeros(plain.data() + 508, 4)
                                             : std::memcmp(plain.data() + 508, kTrailer, 4) == 0;
        if (!trailerOk || !zeros(plain.data() + 2, 506)) return false;
        // An op with no effect set is refused and not logged. A known op is logged in m_ops, and
        // each of its areas becomes AA 55 (locked) or 55 AA (unlocked).
        const auto it = m_effects.find(plain[1]);
        if (it == m_effects.end()) return false;
        m_ops.push_back(plain[1]);
        for (uint8_t a : it->second.areas)
            m_areas[a] = it->second.locked ? Bytes{0xAA, 0x55} : Bytes{0x55, 0xAA};
        return true;
    }
    if (cdb[0] == 0x3B && cdb[1] == 0x08) {
        const Bytes plain = crypt(data, false);
        if (plain.size() != kBlock || std::memcmp(plain.data() + 508, kTrailer, 4) != 0) return false;
        // Bytes 0-507 are kept and the trailer slot is zeroed, so a later 3C 04 02 reads the page
        // back with zeros at 508-511.
        m_partitionPage.assign(plain.begin(), plain.begin() + 508);
        m_partitionPage.resize(kBlock, 0);
        return true;
    }
    // 3B 05 05: block sectors.
    const uint32_t lba = le32(cdb.data() + 3), count = le32(cdb.data() + 7);
    if (static_cast<size_t>(count) * kBlock != data.size()) return false;
    for (uint32_t i = 0; i < count; ++i)
        m_blocks[lba + i].assign(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock);
    return true;
}

bool DiskPartitionPersonality::read(const ScsiCommand& c, Bytes& out) {
    const Bytes& cdb = c.cdb;
    // For 3C 04 05 the area number is at byte 6; its two state bytes open an otherwise zero page,
    // which is encrypted under the key.
    if (cdb[1] == 0x04 && cdb[2] == 0x05) {
        Bytes page(kBlock, 0);
        const auto it = m_areas.find(cdb[6]);
        const Bytes state = it == m_areas.end() ? Bytes{0x55, 0xAA} : it->second;
        std::copy(state.begin(), state.end(), page.begin());
        out = crypt(page, true);
        return true;
    }
    if (cdb[1] == 0x04) {
        out = crypt(m_partitionPage, true);
        return true;
    }
    // 3C 02 05: block sectors.
    const uint32_t lba = le32(cdb.data() + 3), count = le32(cdb.data() + 7);
    // The length read must be exactly count sectors; sectors never written come back as zeros.
    if (static_cast<size_t>(count) * kBlock != c.dataInLen) return false;
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const auto it = m_blocks.find(lba + i);
        const Bytes s = it == m_blocks.end() ? Bytes(kBlock, 0) : it->second;
        out.insert(out.end(), s.begin(), s.end());
    }
    return true;
}

#undef LOCKED

}  // namespace scsiemu

/*
 * Emulates a flash-loader controller as a SCSI personality. execute() checks each 16-byte FC
 * vendor block, logs it, and then acts on a 0x80000-byte (512 KiB) flash image that starts as all
 * 0xFF. Erases, writes and reads work on that image, and switch and clear only bump counters.
 * Every setter and accessor takes the same mutex, so a test can seed the flash with program(),
 * replace the handshake answer and inspect the logs between commands.
 */
#include "KvzControllerPersonality.h"

#include <algorithm>

#include "VendorConstants.h"

namespace scsiemu {

namespace {
// Little-endian: the bytes 01 02 03 04 give 0x04030201. The top byte is widened to 32 bits before
// its shift of 24.
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
}
size_t le16(const Bytes& b, size_t at) { return static_cast<size_t>(b[at] | (b[at + 1] << 8)); }
}  // namespace

KvzControllerPersonality::KvzControllerPersonality() : m_flash(FLASH_SIZE, 0xFF) {
    const VendorLoaderSecrets& s = vendorLoaderSecrets();
    // The handshake answer starts as the vendor loader's disk handshake bytes; setHandshake() can
    // replace it with any length.
    m_handshake.assign(s.diskHandshake, s.diskHandshake + sizeof s.diskHandshake);
}

ScsiReply KvzControllerPersonality::refuse() const {
    ScsiReply r;
    r.status = kStatusCheckCondition;
    // Every refusal looks the same to the host: sense key 05 (ILLEGAL REQUEST) with additional
    // sense code 24.
    r.sense = fixedSense(0x05, 0x24, 0x00);
    return r;
}

ScsiReply KvzControllerPersonality::execute(const ScsiCommand& command) {
    std::lock_guard<std::mutex> l(m_mutex);
    const Bytes& cdb = command.cdb;
    // Short blocks and other opcodes are refused before they are logged, so blocks() holds only FC
    // blocks, including ones refused later on.
    if (cdb.size() < 16 || cdb[0] != 0xFC) return refuse();
    m_blocks.push_back(cdb);
    ScsiReply r;
    switch (cdb[1]) {
        case 0xC0: {
            static const Bytes kParams = {0x04, 0x00, 'K', 'V', 'Z', 0x00};
            // Bytes 2-7 must match the parameters exactly, and the direction must be data-in.
            if (command.dir != DataDir::FromDevice || !std::equal(kParams.begin(), kParams.end(), cdb.begin() + 2))
                return refuse();
            r.dataIn = m_handshake;
            break;
        }
        case 0xC1:
            // The switch changes no flash and checks no direction; it is only counted.
            ++m_switches;
            break;
        case 0xC3: {
            // Byte 8 equal to 02 selects the clear whatever the address bytes say, so a clear is
            // never treated as an erase.
            if (cdb[8] == 0x02) {
                ++m_clears;
                break;
            }
            const uint32_t a = le32(cdb, 4);
            // The whole sector must lie in the flash: 0x7F000 + 0x1000 = 0x80000 passes, and
            // 0x7F800 fails alignment.
            if (a % SECTOR != 0 || a + SECTOR > FLASH_SIZE) return refuse();
            std::fill(m_flash.begin() + a, m_flash.begin() + a + SECTOR, 0xFF);
            m_erases.push_back(a);
            break;
        }
        case 0xC4: {
            const size_t n = le16(cdb, 2);
            const uint32_t a = le32(cdb, 4);
            // Reads need no alignment; for example, n 0x100 at SERIAL_RECORD_ADDRESS returns that
            // record's first 256 bytes.
            if (command.dir != DataDir::FromDevice || a + n > FLASH_SIZE) return refuse();
            r.dataIn.assign(m_flash.begin() + a, m_flash.begin() + a + n);
            break;
        }
        case 0xC5: {
            const size_t n = le16(cdb, 2);
            const uint32_t a = le32(cdb, 4);
            // The length field must equal the data actually sent, so the logged length is also the
            // number of bytes written.
            if (command.dir != DataDir::ToDevice || command.dataOut.size() != n || a + n > FLASH_SIZE)
                return refuse();
            std::copy(command.dataOut.begin(), command.dataOut.end(), m_flash.begin() + a);
            m_writes.push_back({a, n});
            break;
        }
        default:
            return refuse();
    }
    // The reply is cut to the host's allocation: a 0x200-byte read with dataInLen 0x100 returns
    // 0x100 bytes. The handshake is cut the same way.
    if (r.dataIn.size() > command.dataInLen) r.dataIn.resize(command.dataInLen);
    return r;
}

void KvzControllerPersonality::setHandshake(Bytes answer) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_handshake = std::move(answer);
}

void KvzControllerPersonality::program(uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> l(m_mutex);
    // Writes straight into the flash, bypassing the block, erase and write logs.
    std::copy(bytes.begin(), bytes.end(), m_flash.begin() + address);
}

Bytes KvzControllerPersonality::flash(uint32_t address, size_t len) const {
    std::lock_guard<std::mutex> l(m_mutex);
    return Bytes(m_flash.begin() + address, m_flash.begin() + address + len);
}

std::vector<Bytes> KvzControllerPersonality::blocks() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_blocks;
}

std::vector<uint32_t> KvzControllerPersonality::erases() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_erases;
}

std::vector<KvzWrite> KvzControllerPersonality::writes() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_writes;
}

unsigned KvzControllerPersonality::switches() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_switches;
}

unsigned KvzControllerPersonality::clears() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_clears;
}

}  // namespace scsiemu

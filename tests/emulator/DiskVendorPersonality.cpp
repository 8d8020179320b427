/*
 * Implements the vendor disk over the block protocol. Vendor CDBs reach otherCommand, and
 * serveVendor passes each one under m_state to vendorWrite or vendorRead. Block-protocol commands
 * reach morvelCommand (device management and PINs) and byteStream (module records). All of these
 * share the settings and observations behind m_state, which the setters and getters also take.
 * Authentication needs an earlier 3C 06 01 read: it stores the challenge or random that a later 3B
 * 07 01 is checked against, and each such read replaces the stored value.
 */
#include "DiskVendorPersonality.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "VendorConstants.h"

namespace scsiemu {

namespace {

constexpr size_t kBlock = 512;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A Tarn CDB has 01 at byte 8 and 4F at byte 14; callers pass only 16-byte CDBs.
bool tarnCdb(const Bytes& cdb) { return cdb[8] == 0x01 && cdb[14] == 0x4F; }

bool head(const Bytes& cdb, uint8_t b0, uint8_t b1, uint8_t b2) {
    return cdb[0] == b0 && cdb[1] == b1 && cdb[2] == b2;
}

Bytes randomBytes(size_t n) {
    Bytes b(n, 0);
    // Fills the page from OpenSSL's random generator; it supplies the challenge and random pages.
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

}  // namespace

// --- Settings and observations ---------------------------------------------

#define LOCKED std::lock_guard<std::mutex> lock(m_state)

void DiskVendorPersonality::setSerialPage(const Bytes& page) { LOCKED; m_serialPage = page; }
void DiskVendorPersonality::setVersionAndName(const Bytes& v, const std::string& name) {
    LOCKED;
    m_version = v;
    m_name = name;
}
void DiskVendorPersonality::setFirmwareText(const Bytes& a) { LOCKED; m_firmware = a; }
void DiskVendorPersonality::setCosSerial(const Bytes& a) { LOCKED; m_cosSerial = a; }
void DiskVendorPersonality::setTarnInfoPage(const Bytes& p) { LOCKED; m_tarnInfo = p; }
void DiskVendorPersonality::setPin(const Bytes& pin, unsigned tries) {
    LOCKED;
    m_pin = pin;
    // Both the try limit and the tries left are set, so a newly set PIN starts with a full count.
    m_maxTries = m_tries = tries;
}
void DiskVendorPersonality::setPinTypePrefix(bool on) { LOCKED; m_typePrefix = on; }
void DiskVendorPersonality::refusePlatformBlock(bool on) { LOCKED; m_refusePlatform = on; }
void DiskVendorPersonality::refuseRecord(size_t index, uint8_t type) {
    LOCKED;
    m_refuseAt = index;
    m_refuseType = type;
}
bool DiskVendorPersonality::channelOpen() const { LOCKED; return m_channel; }
unsigned DiskVendorPersonality::channelCloses() const { LOCKED; return m_closes; }
bool DiskVendorPersonality::authenticated() const { LOCKED; return m_auth; }
int DiskVendorPersonality::authMode() const { LOCKED; return m_authMode; }
bool DiskVendorPersonality::bootRom() const { LOCKED; return m_bootRom; }
bool DiskVendorPersonality::moduleLoader() const { LOCKED; return m_moduleLoader; }
unsigned DiskVendorPersonality::formats() const { LOCKED; return m_formats; }
Bytes DiskVendorPersonality::serial() const { LOCKED; return m_serialWritten; }
std::vector<Bytes> DiskVendorPersonality::records() const { LOCKED; return m_records; }
Bytes DiskVendorPersonality::isoSector(uint32_t s) const {
    LOCKED;
    const auto it = m_iso.find(s);
    return it == m_iso.end() ? Bytes(kBlock, 0) : it->second;
}
Bytes DiskVendorPersonality::lastChallenge() const { LOCKED; return m_challenge; }
Bytes DiskVendorPersonality::lastRandom() const { LOCKED; return m_random; }
unsigned DiskVendorPersonality::triesLeft() const { LOCKED; return m_tries; }
Bytes DiskVendorPersonality::pin() const { LOCKED; return m_pin; }
uint8_t DiskVendorPersonality::lastPinType() const { LOCKED; return m_lastPinType; }

// --- Vendor CDBs --------------------------------------------------------------

bool DiskVendorPersonality::otherCommand(const ScsiCommand& c, ScsiReply& reply) {
    // Only 16-byte 3B and 3C CDBs are taken; returning false leaves the command to the base disk.
    if (c.cdb.size() != 16 || (c.cdb[0] != 0x3B && c.cdb[0] != 0x3C)) return false;
    // The block protocol's own buffer CDBs stay with the base.
    if ((head(c.cdb, 0x3B, 0x02, 0x05) || head(c.cdb, 0x3C, 0x01, 0x05)) && c.cdb[13] == 0x01) return false;
    return serveVendor(
        m_state, c, reply, [this](const ScsiCommand& w) { return vendorWrite(w); },
        [this](const ScsiCommand& r, Bytes& data) { return vendorRead(r, data); });
}

bool DiskVendorPersonality::serveVendor(std::mutex& lock, const ScsiCommand& c, ScsiReply& reply,
                                        const std::function<bool(const ScsiCommand&)>& write,
                                        const std::function<bool(const ScsiCommand&, Bytes&)>& read) {
    std::lock_guard<std::mutex> held(lock);
    // A command with neither data direction calls no handler, so it stays false and is refused; on
    // a refusal, any data a read handler produced is dropped.
    bool ok = false;
    if (c.dir == DataDir::ToDevice) {
        ok = write(c);
    } else if (c.dir == DataDir::FromDevice) {
        ok = read(c, reply.dataIn);
        if (ok && reply.dataIn.size() < c.dataInLen) reply.dataIn.resize(c.dataInLen, 0);
    }
    if (!ok) {
        reply.status = kStatusCheckCondition;
        reply.sense = fixedSense(0x05, 0x24, 0x00);
        reply.dataIn.clear();
    }
    return true;
}

bool DiskVendorPersonality::vendorWrite(const ScsiCommand& c) {
    const Bytes& cdb = c.cdb;
    const Bytes& data = c.dataOut;
    // Every vendor write must be whole 512-byte blocks before any CDB is looked at.
    if (data.empty() || data.size() % kBlock != 0) return false;
    // The channel CDB is marked at bytes 13-14, not at 8 and 14 like the Tarn CDBs. Any first two
    // plain bytes other than AA 55 or 55 AA are refused.
    if (head(cdb, 0x3B, 0x03, 0x05) && cdb[13] == 0x01 && cdb[14] == 0x4F) {
        const Bytes plain = crypt(data, false);
        if (plain.size() < 2) return false;
        if (plain[0] == 0xAA && plain[1] == 0x55) {
            m_channel = true;
            return true;
        }
        if (plain[0] == 0x55 && plain[1] == 0xAA) {
            m_channel = false;
            ++m_closes;
            return true;
        }
        return false;
    }
    if (cdb[0] == 0x3B && cdb[1] == 0x01) {
        const Bytes plain = crypt(data, false);
        if (plain.size() < 7 || std::memcmp(plain.data(), "BOOTROM", 7) != 0) return false;
        m_bootRom = true;
        return true;
    }
    // This branch must come before the plain 3B 07 01 below, which matches the same first bytes.
    // It needs the 32-byte random from an earlier Tarn 3C 06 01. The key is that random in reverse
    // byte order, and the data is decrypted under it directly, not under the communication key.
    // Only a block equal to the platform head followed by zeros is accepted.
    if (head(cdb, 0x3B, 0x07, 0x01) && tarnCdb(cdb)) {
        if (m_random.size() != 32 || m_refusePlatform) return false;
        Bytes key(m_random.rbegin(), m_random.rend());
        const Bytes plain = aes256EcbNoPad(key.data(), data, false);
        Bytes expected(kBlock, 0);
        std::memcpy(expected.data(), vendorDiskAuth().tarnPlatformHead, kTarnPlatformHeadLen);
        if (plain != expected) return false;
        m_auth = true;
        return true;
    }
    if (head(cdb, 0x3B, 0x07, 0x01)) {
        const uint8_t mode = cdb[3];
        // The mode at byte 3 picks one of two auth keys; it needs the 32-byte challenge from an
        // earlier plain 3C 06 01.
        if (mode > 1 || m_challenge.size() != 32) return false;
        const Bytes plain = crypt(data, false);
        Bytes x(32);
        // x is the first 32 plain bytes XORed with the challenge; its encryption under the mode
        // key must equal plain bytes 32-63.
        for (size_t i = 0; i < 32; ++i) x[i] = static_cast<uint8_t>(plain[i] ^ m_challenge[i]);
        const Bytes c2 = aes256EcbNoPad(vendorDiskAuth().authKey[mode], x, true);
        if (c2.size() != 32 || !std::equal(c2.begin(), c2.end(), plain.begin() + 32)) return false;
        m_auth = true;
        m_authMode = mode;
        return true;
    }
    if (cdb[0] == 0x3B && cdb[1] == 0x04) {
        // The serial block travels plain: byte 0 is the length and the serial follows, so 04 'S'
        // 'N' '0' '1' stores SN01. Any length up to 255 stays inside the block.
        if (data.size() != kBlock || std::memcmp(data.data() + 508, "\xF6\x28\x55\xAA", 4) != 0) return false;
        m_serialWritten.assign(data.begin() + 1, data.begin() + 1 + data[0]);
        return true;
    }
    if (head(cdb, 0x3B, 0x05, 0x00)) {
        // The sector is at bytes 3-6 and the count at 7-10; the data must be exactly count
        // sectors.
        const uint32_t sector = le32(cdb.data() + 3), count = le32(cdb.data() + 7);
        if (static_cast<size_t>(count) * kBlock != data.size()) return false;
        for (uint32_t i = 0; i < count; ++i)
            m_iso[sector + i].assign(data.begin() + i * kBlock, data.begin() + (i + 1) * kBlock);
        return true;
    }
    return false;
}

bool DiskVendorPersonality::vendorRead(const ScsiCommand& c, Bytes& out) {
    const Bytes& cdb = c.cdb;
    if (head(cdb, 0x3C, 0x06, 0x01)) {
        // A fresh page is made on every read. The Tarn form keeps bytes 2-33 as the random and the
        // other form keeps bytes 32-63 as the challenge, replacing any earlier value. The page
        // goes out plain.
        Bytes page = randomBytes(kBlock);
        if (tarnCdb(cdb))
            m_random.assign(page.begin() + 2, page.begin() + 34);
        else
            m_challenge.assign(page.begin() + 32, page.begin() + 64);
        out = page;
        return true;
    }
    if (head(cdb, 0x3C, 0x05, 0x01) && tarnCdb(cdb)) {
        Bytes page(kBlock, 0);
        // The information page is cut or zero padded to 512 bytes before it is encrypted.
        std::copy(m_tarnInfo.begin(), m_tarnInfo.begin() + std::min(m_tarnInfo.size(), kBlock), page.begin());
        out = crypt(page, true);
        return true;
    }
    if (head(cdb, 0x3C, 0x05, 0x01)) {
        Bytes page(kBlock, 0);
        std::copy(m_version.begin(), m_version.end(), page.begin());
        // Each name character takes two bytes from byte 4, with the high byte left zero: FPDISK
        // puts F at 4, P at 6 and so on, ending with K at 14. The bound keeps the last high byte
        // inside the page.
        for (size_t i = 0; i < m_name.size() && 4 + 2 * i + 1 < kBlock; ++i)
            page[4 + 2 * i] = static_cast<uint8_t>(m_name[i]);
        out = page;
        return true;
    }
    if (head(cdb, 0x3C, 0x03, 0x00)) {
        out.assign(kBlock, 0);
        std::copy(m_serialPage.begin(), m_serialPage.begin() + std::min(m_serialPage.size(), kBlock), out.begin());
        return true;
    }
    if (head(cdb, 0x3C, 0x02, 0x00)) {
        const uint32_t sector = le32(cdb.data() + 3), count = le32(cdb.data() + 7);
        // The length asked must be exactly count sectors; unwritten sectors read as zeros.
        if (static_cast<size_t>(count) * kBlock != c.dataInLen) return false;
        out.clear();
        for (uint32_t i = 0; i < count; ++i) {
            const auto it = m_iso.find(sector + i);
            const Bytes s = it == m_iso.end() ? Bytes(kBlock, 0) : it->second;
            out.insert(out.end(), s.begin(), s.end());
        }
        return true;
    }
    return false;
}

// --- Morvel commands and records -----------------------------------------------

Bytes DiskVendorPersonality::wrongPin() {
    // A wrong PIN clears verification and costs a try. When no tries are left, the blocked answer
    // is sent and m_lastWrong is not set. With 3 tries, wrong PINs leave 2 (type 0D), then 1 (type
    // 0D), then 0 (state D3, type 0F).
    m_verified = false;
    if (m_tries > 0) --m_tries;
    if (m_tries == 0) return answerBlock(0xD3, 0x0F, {});
    m_lastWrong = true;
    return answerBlock(0x00, 0x0D, {});
}

Bytes DiskVendorPersonality::pinAnswer(uint8_t cmd, const Bytes& payload) {
    Bytes data = payload;
    // With the type prefix on, each PIN command except 0x51 loses its first byte as the PIN type,
    // and an empty payload gets type 0B.
    if (m_typePrefix && cmd != 0x51) {
        if (data.empty()) return answerBlock(0x00, 0x0B, {});
        m_lastPinType = data[0];
        data.erase(data.begin());
    }
    switch (cmd) {
        case 0x51:
            if (m_tries == 0) return answerBlock(0xD3, 0x0F, {});
            if (m_verified) return answerBlock(0x00, 0x00, {});
            if (m_lastWrong) return answerBlock(0x00, 0x0D, {});
            return answerBlock(0x81, 0x0F, {});
        case 0x52:
            // The data is 1 when no PIN is set (else 0), followed by the tries left.
            return answerBlock(0x00, 0x00, {static_cast<uint8_t>(m_pin.empty() ? 1 : 0), static_cast<uint8_t>(m_tries)});
        case 0x53:
            if (m_tries == 0) return answerBlock(0xD3, 0x0F, {});
            if (data != m_pin) return wrongPin();
            m_tries = m_maxTries;
            m_verified = true;
            m_lastWrong = false;
            return answerBlock(0x00, 0x00, {});
        case 0x54: {
            if (m_tries == 0) return answerBlock(0xD3, 0x0F, {});
            // The payload is the old PIN, then FF, then the new PIN. The first FF splits them, so
            // the new PIN may hold FF but the old one cannot. A missing FF gets type 0B, and a
            // wrong old PIN costs a try.
            const auto sep = std::find(data.begin(), data.end(), 0xFF);
            if (sep == data.end()) return answerBlock(0x00, 0x0B, {});
            if (Bytes(data.begin(), sep) != m_pin) return wrongPin();
            m_pin.assign(sep + 1, data.end());
            m_tries = m_maxTries;
            m_verified = true;
            m_lastWrong = false;
            return answerBlock(0x00, 0x00, {});
        }
        // Only 0x58 reaches this case from morvelCommand; it sets the PIN without checking the old
        // one and restores full tries.
        default:  // 0x58 reload
            m_pin = data;
            m_tries = m_maxTries;
            m_verified = false;
            m_lastWrong = false;
            return answerBlock(0x00, 0x00, {});
    }
}

bool DiskVendorPersonality::morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) {
    // Commands not listed return false, so the base disk's own table answers them; 0x51 is
    // answered here as PIN state.
    LOCKED;
    switch (cmd) {
        case 0x55:
            ++m_formats;
            answer = answerBlock(0x00, 0x00, {});
            return true;
        case 0x7A: {
            const VendorDiskAuth& a = vendorDiskAuth();
            // The payload must match the settings' block in both length and bytes; a mismatch gets
            // type 0B and leaves moduleLoader unset.
            const bool ok = payload.size() == kDiskModuleLoaderBlockLen &&
                            std::memcmp(payload.data(), a.moduleLoaderBlock, kDiskModuleLoaderBlockLen) == 0;
            if (ok) m_moduleLoader = true;
            answer = answerBlock(0x00, ok ? 0x00 : 0x0B, {});
            return true;
        }
        case 0x7E:
            answer = answerBlock(0x00, 0x00, m_cosSerial);
            return true;
        case 0x7F:
            answer = answerBlock(0x00, 0x00, m_firmware);
            return true;
        case 0x51:
        case 0x52:
        case 0x53:
        case 0x54:
        case 0x58:
            answer = pinAnswer(cmd, payload);
            return true;
        default:
            return false;
    }
}

bool DiskVendorPersonality::byteStream(const Bytes& stream, Bytes& answer) {
    LOCKED;
    // Every stream is kept, refused ones included. The index counts from 0, and with m_refuseAt
    // left at SIZE_MAX no record is refused.
    const size_t index = m_records.size();
    m_records.push_back(stream);
    answer = answerBlock(0x00, index == m_refuseAt ? m_refuseType : 0x00, {});
    return true;
}

#undef LOCKED

}  // namespace scsiemu

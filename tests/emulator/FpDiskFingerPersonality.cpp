/*
 * Adds the fingerprint side of the disk to the disk block personality. Vendor writes (3B, mode 02)
 * mark an answer as pending and then go to the base class. Vendor reads (3C, mode 01) return the
 * base class's answer for as long as it is pending; after that, each read is a poll block built
 * here from the DeviceFinger. morvelCommand runs the Morvel commands against the finger model. The
 * state that tests script or inspect (lists, names, busy polls, verified slots, name area,
 * history) sits behind m_fp.
 */
#include "FpDiskFingerPersonality.h"

#include <algorithm>

namespace scsiemu {

namespace {

// A vendor CDB needs at least 16 bytes, the opcode, the mode in byte 1 and fixed values in bytes
// 2, 13 and 14; any other CDB falls through to the base class.
bool isVendorCdb(const Bytes& cdb, uint8_t op, uint8_t mode) {
    return cdb.size() >= 16 && cdb[0] == op && cdb[1] == mode && cdb[2] == 0x05 && cdb[13] == 0x01 && cdb[14] == 0x4F;
}

// Morvel result byte of a finger-model status.
uint8_t resultOf(uint8_t status) {
    // Every status not listed, including no match, becomes 01.
    switch (status) {
        case 0x00:
        case 0xE1: return 0x00;  // done, match
        case 0xE0:
        case 0xEB: return 0x25;  // waiting (also while the finger must be lifted)
        case 0xE3: return 0x02;  // cancelled
        case 0xE4: return 0x21;  // good touch
        case 0xE5: return 0x19;  // redundant
        case 0xE6: return 0x07;  // bad image
        case 0xE7: return 0x03;  // no finger
        case 0xE8: return 0x05;  // partial finger
        default: return 0x01;    // no match, any other failure
    }
}

}  // namespace

FpDiskFingerPersonality::FpDiskFingerPersonality(const uint8_t* key)
    : DiskBlockPersonality(key), m_nameArea(NAME_AREA, 0) {}

ScsiReply FpDiskFingerPersonality::execute(const ScsiCommand& command) {
    // Commands 01, 02 and 04 in morvelCommand clear the flag again, so after them reads go
    // straight to polls.
    if (isVendorCdb(command.cdb, 0x3B, 0x02) && command.dir == DataDir::ToDevice) {
        {
            std::lock_guard<std::mutex> lock(m_fp);
            m_answerPending = true;  // write-only commands clear it
        }
        return DiskBlockPersonality::execute(command);
    }
    if (isVendorCdb(command.cdb, 0x3C, 0x01) && command.dir == DataDir::FromDevice) {
        std::unique_lock<std::mutex> lock(m_fp);
        if (m_answerPending) {
            // The base class runs without m_fp held; morvelCommand takes the same mutex.
            lock.unlock();
            ScsiReply r = DiskBlockPersonality::execute(command);
            // Only the first 512 bytes are decrypted, enough to compare against the busy block.
            const Bytes plain = crypt(Bytes(r.dataIn.begin(), r.dataIn.begin() + std::min<size_t>(r.dataIn.size(), 512)),
                                      false);
            const Bytes busy = busyBlock();
            // While the answer starts with the busy block's first four bytes, the flag stays set
            // and the next read asks the base class again; any other answer, or one under four
            // bytes, ends the pending state.
            if (plain.size() < 4 || !std::equal(busy.begin(), busy.begin() + 4, plain.begin())) {
                lock.lock();
                m_answerPending = false;
            }
            return r;
        }
        ScsiReply r;
        // Each read consumes one poll, encrypted and zero-padded up to the requested length.
        r.dataIn = crypt(pollBlock(), true);
        if (r.dataIn.size() < command.dataInLen) r.dataIn.resize(command.dataInLen, 0);
        return r;
    }
    return DiskBlockPersonality::execute(command);
}

Bytes FpDiskFingerPersonality::pollBlock() {
    ++m_polls;
    // Scripted busy polls come first and leave the finger model alone; e.g. busyPolls(2) makes the
    // next two reads busy and the third the first real poll. m_polls counts the busy ones too.
    if (m_busyPolls > 0) {
        --m_busyPolls;
        return busyBlock();
    }
    const fpemu::DeviceFinger::Poll p = m_finger.poll();
    Bytes data;
    // Only the low byte of the matched slot is sent.
    if (p.matched) data.push_back(static_cast<uint8_t>(*p.matched));
    return answerBlock(0x00, resultOf(p.status), data);
}

bool FpDiskFingerPersonality::morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) {
    std::lock_guard<std::mutex> lock(m_fp);
    // Every command is recorded, including the ones this method does not handle.
    m_history.emplace_back(cmd, payload);
    const Bytes none;
    switch (cmd) {
        case 0x01:
            m_answerPending = false;
            // A one-byte payload names the slot; otherwise DeviceFinger picks the lowest free one.
            // The start status is ignored and the answer always reports success.
            m_finger.startEnroll(payload.size() == 1 ? std::optional<uint16_t>(payload[0]) : std::nullopt);
            answer = answerBlock(0x00, 0x00, none);
            return true;
        case 0x02:
            m_answerPending = false;
            m_finger.startVerify();
            answer = answerBlock(0x00, 0x00, none);
            return true;
        case 0x04:
            m_answerPending = false;
            m_finger.cancel();
            answer = answerBlock(0x00, 0x00, none);
            return true;
        case 0x03:
            // An empty payload deletes every slot.
            if (payload.empty())
                m_finger.removeAll();
            else
                m_finger.remove(payload[0]);
            answer = answerBlock(0x00, 0x00, none);
            return true;
        case 0x05: {
            Bytes slots;
            // Scripted lists are served first, in order; once they run out, the answer lists the
            // enrolled slots, one byte each.
            if (!m_lists.empty()) {
                slots = m_lists.front();
                m_lists.pop_front();
            } else {
                for (uint16_t s : m_finger.slots()) slots.push_back(static_cast<uint8_t>(s));
            }
            answer = answerBlock(0x00, 0x00, slots);
            return true;
        }
        case 0x07:
            answer = answerBlock(0x00, 0x00, none);
            return true;
        case 0x51: {
            // The slot checked is the payload byte's high nibble; e.g. 35 asks about slot 3, and
            // the answer is 0D unless it is marked verified.
            const bool on = payload.size() == 1 && m_verified.count(payload[0] >> 4) != 0;
            answer = answerBlock(0x00, on ? 0x00 : 0x0D, none);
            return true;
        }
        case 0x56: {
            // Scripted names are served ahead of the name area.
            if (!m_names.empty()) {
                answer = answerBlock(0x00, 0x00, m_names.front());
                m_names.pop_front();
                return true;
            }
            // Offset and length are big-endian 16-bit fields. A payload that is not exactly four
            // bytes gives offset NAME_AREA and length 0, which passes the bound check and answers
            // empty data.
            const size_t off = payload.size() == 4 ? (static_cast<size_t>(payload[0]) << 8 | payload[1]) : NAME_AREA;
            const size_t len = payload.size() == 4 ? (static_cast<size_t>(payload[2]) << 8 | payload[3]) : 0;
            // E.g. offset 0010 with length 0020 returns bytes 16 to 47; any range that ends past
            // NAME_AREA answers 0B.
            if (off + len > NAME_AREA) {
                answer = answerBlock(0x00, 0x0B, none);
                return true;
            }
            answer = answerBlock(0x00, 0x00, Bytes(m_nameArea.begin() + off, m_nameArea.begin() + off + len));
            return true;
        }
        case 0x57: {
            const size_t off = payload.size() >= 4 ? (static_cast<size_t>(payload[0]) << 8 | payload[1]) : NAME_AREA;
            const size_t len = payload.size() >= 4 ? (static_cast<size_t>(payload[2]) << 8 | payload[3]) : 0;
            // The payload must be the four-byte header followed by exactly len bytes, inside the
            // area; otherwise the answer is 0B and nothing is written.
            if (payload.size() != 4 + len || off + len > NAME_AREA) {
                answer = answerBlock(0x00, 0x0B, none);
                return true;
            }
            std::copy(payload.begin() + 4, payload.end(), m_nameArea.begin() + off);
            answer = answerBlock(0x00, 0x00, none);
            return true;
        }
        // false leaves answer untouched for the caller to deal with.
        default: return false;
    }
}

// Stores a template straight into the model, with no enrolment polls.
void FpDiskFingerPersonality::enroll(uint16_t slot, uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_fp);
    m_finger.model().storeTemplate(slot, finger);
}
void FpDiskFingerPersonality::scriptList(const Bytes& slots) {
    std::lock_guard<std::mutex> lock(m_fp);
    m_lists.push_back(slots);
}
void FpDiskFingerPersonality::scriptName(const Bytes& entry) {
    std::lock_guard<std::mutex> lock(m_fp);
    m_names.push_back(entry);
}
// Replaces the remaining count rather than adding to it.
void FpDiskFingerPersonality::busyPolls(unsigned n) {
    std::lock_guard<std::mutex> lock(m_fp);
    m_busyPolls = n;
}
void FpDiskFingerPersonality::setVerified(uint16_t slot, bool on) {
    std::lock_guard<std::mutex> lock(m_fp);
    if (on)
        m_verified.insert(slot);
    else
        m_verified.erase(slot);
}
Bytes FpDiskFingerPersonality::nameArea() const {
    std::lock_guard<std::mutex> lock(m_fp);
    return m_nameArea;
}
std::vector<std::pair<uint8_t, Bytes>> FpDiskFingerPersonality::history() const {
    std::lock_guard<std::mutex> lock(m_fp);
    return m_history;
}
unsigned FpDiskFingerPersonality::polls() const {
    std::lock_guard<std::mutex> lock(m_fp);
    return m_polls;
}
void FpDiskFingerPersonality::clearHistory() {
    std::lock_guard<std::mutex> lock(m_fp);
    m_history.clear();
}

}  // namespace scsiemu

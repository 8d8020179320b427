/*
 * Emulates a fingerprint key's APDU handling in one of three dialects. The constructor picks the
 * class byte and fills a table from INS to member-function handler. answer logs each raw APDU,
 * parses it and checks the class, then gives a queued status word for that INS priority over the
 * handler. Handlers drive a DeviceFinger for enrol, verify, delete and polling, and use queued
 * state bytes, list answers or matched answers when present. SpiKeyBridge, keyPayloadHook and
 * registerKeyApduCommand put the same answer method behind other framings.
 */
#include "FpKeyApduPeer.h"

#include <algorithm>
#include <cstring>

namespace fpemu {

namespace {

// Each tag is compared with the whole APDU data field, so a single extra or missing byte fails the
// check.
const Bytes kTagEnroll = {'u', '2', 'f', ' ', 'e', 'n', 'r', 'o', 'l', 'l', ' ', 'f', 'p'};
const Bytes kTagVerify = {'u', '2', 'f', ' ', 'v', 'e', 'r', 'i', 'f', 'y', ' ', 'f', 'p'};
const Bytes kTagDelete = {'u', '2', 'f', ' ', 'd', 'e', 'l', 'e', 't', 'e', ' ', 'f', 'p'};
const Bytes kSpiHeader = {'V', 'X', 'R', 'D', 0xC0};

// sw appends these big-endian after any data, so 0x6A80 becomes 6A 80.
constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_BAD_DATA = 0x6A80;
constexpr uint16_t SW_NOT_FOUND = 0x6A83;
constexpr uint16_t SW_FULL = 0x6A84;
constexpr uint16_t SW_BAD_INS = 0x6D00;
constexpr uint16_t SW_BAD_CLA = 0x6E00;

}  // namespace

FpKeyApduPeer::FpKeyApduPeer(KeyDialect dialect)
    : m_dialect(dialect), m_cla(dialect == KeyDialect::Skf ? 0x80 : 0xFE) {
    m_userId.resize(32);
    // The default user id is 32 bytes counting up from A0 to BF, until setUserId replaces it.
    for (size_t i = 0; i < m_userId.size(); ++i) m_userId[i] = static_cast<uint8_t>(0xA0 + i);
    // An INS missing from the chosen table is answered 6D00, so the same INS can exist in one
    // dialect and not another.
    switch (dialect) {
        case KeyDialect::Skf:
            m_table = {{0x7F, &FpKeyApduPeer::skfUserId}, {0xF1, &FpKeyApduPeer::enrollStart},
                       {0xF2, &FpKeyApduPeer::verifyStart}, {0xF3, &FpKeyApduPeer::skfDelete},
                       {0xF4, &FpKeyApduPeer::abort},       {0xF5, &FpKeyApduPeer::state},
                       {0xF6, &FpKeyApduPeer::list}};
            break;
        case KeyDialect::HidKey:
            m_table = {{0x71, &FpKeyApduPeer::enrollStart},  {0x72, &FpKeyApduPeer::verifyStart},
                       {0x73, &FpKeyApduPeer::keyDelete},    {0x75, &FpKeyApduPeer::state},
                       {0x76, &FpKeyApduPeer::list},         {0x10, &FpKeyApduPeer::abort},
                       {0x77, &FpKeyApduPeer::captureStart}, {0x78, &FpKeyApduPeer::captureState}};
            break;
        case KeyDialect::ModuleKey:
            m_table = {{0x71, &FpKeyApduPeer::enrollStart},     {0x72, &FpKeyApduPeer::verifyStart},
                       {0x73, &FpKeyApduPeer::moduleDelete},    {0x74, &FpKeyApduPeer::abort},
                       {0x75, &FpKeyApduPeer::state},           {0x76, &FpKeyApduPeer::list},
                       {0x7F, &FpKeyApduPeer::readEnrollData},  {0x7D, &FpKeyApduPeer::readTemplate},
                       {0x7E, &FpKeyApduPeer::writeEnrollData}, {0x7C, &FpKeyApduPeer::writeTemplate},
                       {0x77, &FpKeyApduPeer::enrollImage},     {0x79, &FpKeyApduPeer::imageBlocks}};
            break;
    }
}

bool FpKeyApduPeer::parse(const Bytes& raw, Apdu& out) {
    // Shorter than four bytes is malformed. Exactly four bytes is a header with no body.
    if (raw.size() < 4) return false;
    out.cla = raw[0];
    out.ins = raw[1];
    out.p1 = raw[2];
    out.p2 = raw[3];
    out.data.clear();
    if (raw.size() == 4) return true;
    // Five- and six-byte APDUs, and any with a non-zero byte 4, are rejected, so short-form Lc/Le
    // is not accepted.
    if (raw.size() < 7 || raw[4] != 0x00) return false;
    const size_t n = (static_cast<size_t>(raw[5]) << 8) | raw[6];
    // At exactly seven bytes the length value is ignored, so a trailing Le of 00 10 still parses,
    // with empty data.
    if (raw.size() == 7) return true;  // Le form, or data form with Lc 0
    // For example, 80 F2 00 00 00 00 02 12 34 has n = 2 and yields data 12 34. Any other total
    // size is malformed.
    if (raw.size() != 7 + n) return false;
    out.data.assign(raw.begin() + 7, raw.end());
    return true;
}

Bytes FpKeyApduPeer::sw(uint16_t v, Bytes data) {
    data.push_back(static_cast<uint8_t>(v >> 8));
    data.push_back(static_cast<uint8_t>(v & 0xFF));
    return data;
}

Bytes FpKeyApduPeer::answer(const Bytes& raw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before parsing, so malformed and wrong-class APDUs also appear in apdus().
    m_apdus.push_back(raw);
    Apdu a;
    if (!parse(raw, a)) return sw(SW_BAD_DATA);
    if (a.cla != m_cla) return sw(SW_BAD_CLA);
    auto scripted = m_sw.find(a.ins);
    // A queued status word replaces the handler entirely, so the handler does not run and the
    // finger model does not move for that APDU. Each entry is used once.
    if (scripted != m_sw.end() && !scripted->second.empty()) {
        const uint16_t v = scripted->second.front();
        scripted->second.pop_front();
        return sw(v);
    }
    auto it = m_table.find(a.ins);
    if (it == m_table.end()) return sw(SW_BAD_INS);
    // Handlers run while this lock is held. A handler that called a public locking method would
    // deadlock on the non-recursive std::mutex.
    return (this->*(it->second))(a);
}

// --- set-up and observation ------------------------------------------------
void FpKeyApduPeer::setUserId(const Bytes& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userId = id;
}
void FpKeyApduPeer::enroll(uint16_t slot, uint32_t finger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Puts the template straight into the finger model, skipping the enrol flow.
    m_finger.model().storeTemplate(slot, finger);
}
void FpKeyApduPeer::scriptStates(std::initializer_list<uint8_t> states) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appends, so several calls queue their bytes in order behind any not yet used.
    m_states.insert(m_states.end(), states.begin(), states.end());
}
void FpKeyApduPeer::scriptList(const Bytes& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lists.push_back(answer);
}
void FpKeyApduPeer::scriptMatched(const Bytes& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_matchedScript.push_back(answer);
}
void FpKeyApduPeer::scriptSw(uint8_t ins, uint16_t v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sw[ins].push_back(v);
}
void FpKeyApduPeer::setImageBlocks(const std::vector<Bytes>& blocks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = blocks;
}
void FpKeyApduPeer::scriptCaptureStates(std::initializer_list<uint8_t> states) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_captureStates.insert(m_captureStates.end(), states.begin(), states.end());
}
std::vector<Bytes> FpKeyApduPeer::apdus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apdus;
}
void FpKeyApduPeer::clearApdus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apdus.clear();
}
Bytes FpKeyApduPeer::enrollData() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enrollData;
}
Bytes FpKeyApduPeer::templ() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_template;
}

Bytes FpKeyApduPeer::moduleId(uint16_t slot) {
    // For slot 2 the id is 'I' 'D' 00 02 followed by bytes (2*31 + i) mod 256, so id[4] is 66. The
    // result depends only on the slot.
    Bytes id(32);
    id[0] = 'I';
    id[1] = 'D';
    id[2] = static_cast<uint8_t>(slot >> 8);
    id[3] = static_cast<uint8_t>(slot);
    for (size_t i = 4; i < id.size(); ++i) id[i] = static_cast<uint8_t>(slot * 31 + i);
    return id;
}

// --- answers -----------------------------------------------------------------
Bytes FpKeyApduPeer::stateByte(bool allowScript) {
    // A queued state byte is returned without polling, so the finger model does not advance for
    // that call.
    if (allowScript && !m_states.empty()) {
        const uint8_t s = m_states.front();
        m_states.pop_front();
        return sw(SW_OK, {s});
    }
    const DeviceFinger::Poll p = m_finger.poll();
    // Matched slots are replaced only when a poll reports the operation finished. Polls in between
    // leave the last result in place.
    if (p.finished) {
        m_matched.clear();
        if (p.matched) m_matched.push_back(*p.matched);
    }
    return sw(SW_OK, {p.status});
}

Bytes FpKeyApduPeer::slotList() {
    // A queued list is returned exactly as given, bypassing encodeSlots.
    if (!m_lists.empty()) {
        Bytes l = m_lists.front();
        m_lists.pop_front();
        return l;
    }
    return encodeSlots(m_finger.slots());
}

Bytes FpKeyApduPeer::matchedAnswer() {
    if (!m_matchedScript.empty()) {
        Bytes m = m_matchedScript.front();
        m_matchedScript.pop_front();
        return m;
    }
    return encodeSlots(m_matched);
}

Bytes FpKeyApduPeer::encodeSlots(const std::vector<uint16_t>& slots) const {
    Bytes out;
    for (uint16_t s : slots) {
        // ModuleKey gives 32 bytes per slot. The other dialects keep only the low byte, so slots
        // {1, 300} encode as 01 2C.
        if (m_dialect == KeyDialect::ModuleKey) {
            const Bytes id = moduleId(s);
            out.insert(out.end(), id.begin(), id.end());
        } else {
            out.push_back(static_cast<uint8_t>(s));
        }
    }
    return out;
}

// Returns the stored id as is, whatever its length.
Bytes FpKeyApduPeer::skfUserId(const Apdu&) { return sw(SW_OK, m_userId); }

Bytes FpKeyApduPeer::enrollStart(const Apdu& a) {
    // Only HidKey checks the tag. Any start status from the model other than its okStatus is
    // reported as 6A84.
    if (m_dialect == KeyDialect::HidKey && a.data != kTagEnroll) return sw(SW_BAD_DATA);
    const uint8_t st = m_finger.startEnroll();
    return sw(st == m_finger.model().settings().okStatus ? SW_OK : SW_FULL);
}

Bytes FpKeyApduPeer::verifyStart(const Apdu& a) {
    if (m_dialect == KeyDialect::HidKey && a.data != kTagVerify) return sw(SW_BAD_DATA);
    // The Skf data must be empty or two bytes, and its contents are not used.
    if (m_dialect == KeyDialect::Skf && !a.data.empty() && a.data.size() != 2) return sw(SW_BAD_DATA);
    // Clearing here means a matched-slots query made before the verification finishes returns
    // nothing.
    m_matched.clear();
    m_finger.startVerify();
    return sw(SW_OK);
}

Bytes FpKeyApduPeer::skfDelete(const Apdu& a) {
    // P1 is the slot plus one: P1 3 removes slot 2, and P1 0 removes every slot.
    if (a.p1 == 0)
        m_finger.removeAll();
    else
        m_finger.remove(static_cast<uint16_t>(a.p1 - 1));
    return sw(SW_OK);
}

Bytes FpKeyApduPeer::keyDelete(const Apdu& a) {
    // Same P1 rule as Skf, after an exact tag check.
    if (a.data != kTagDelete) return sw(SW_BAD_DATA);
    return skfDelete(a);
}

Bytes FpKeyApduPeer::moduleDelete(const Apdu& a) {
    if (a.p1 == 0x00 && a.p2 == 0x00) {
        m_finger.removeAll();
        return sw(SW_OK);
    }
    // To remove slot 4 the APDU must carry P1 01, P2 05 and the single data byte 04. Any mismatch
    // among these is 6A80.
    if (a.p1 != 0x01 || a.p2 == 0 || a.data.size() != 1 || a.data[0] != a.p2 - 1) return sw(SW_BAD_DATA);
    m_finger.remove(a.data[0]);
    return sw(SW_OK);
}

Bytes FpKeyApduPeer::abort(const Apdu&) {
    // Cancels whatever the finger model is doing and clears the capture flag.
    m_finger.cancel();
    m_capturing = false;
    return sw(SW_OK);
}

Bytes FpKeyApduPeer::state(const Apdu& a) {
    // P1 01 returns matched slots except on HidKey, where it falls through to the P1 check and
    // gets 6A80.
    if (a.p1 == 0x01 && m_dialect != KeyDialect::HidKey) return sw(SW_OK, matchedAnswer());
    if (a.p1 != 0x00) return sw(SW_BAD_DATA);
    return stateByte(true);
}

Bytes FpKeyApduPeer::list(const Apdu& a) {
    // Only P1 0x80 is accepted.
    if (a.p1 != 0x80) return sw(SW_BAD_DATA);
    return sw(SW_OK, slotList());
}

Bytes FpKeyApduPeer::captureStart(const Apdu&) {
    // Only sets the flag; the image blocks are whatever setImageBlocks provided.
    m_capturing = true;
    return sw(SW_OK);
}

Bytes FpKeyApduPeer::captureState(const Apdu& a) {
    if (a.p1 == 0x00) {
        // Each queued capture state is answered as that state followed by 00. Once the queue is
        // empty the answer is E1 plus the block count, for example E1 03 for three blocks.
        if (!m_captureStates.empty()) {
            const uint8_t s = m_captureStates.front();
            m_captureStates.pop_front();
            return sw(SW_OK, {s, 0});
        }
        return sw(SW_OK, {0xE1, static_cast<uint8_t>(m_image.size())});
    }
    // P1 01 with P2 as a block index. An index at or past the block count is 6A83.
    if (a.p1 != 0x01 || a.p2 >= m_image.size()) return sw(SW_NOT_FOUND);
    return sw(SW_OK, m_image[a.p2]);
}

Bytes FpKeyApduPeer::imageBlocks(const Apdu& a) {
    // Like captureState, but the count comes without a state byte.
    if (a.p1 == 0x00) return sw(SW_OK, {static_cast<uint8_t>(m_image.size())});
    if (a.p1 != 0x01 || a.p2 >= m_image.size()) return sw(SW_NOT_FOUND);
    return sw(SW_OK, m_image[a.p2]);
}

Bytes FpKeyApduPeer::readEnrollData(const Apdu&) { return sw(SW_OK, m_enrollData); }
Bytes FpKeyApduPeer::readTemplate(const Apdu&) { return sw(SW_OK, m_template); }
Bytes FpKeyApduPeer::writeEnrollData(const Apdu& a) {
    // Stored raw, replacing any earlier data.
    m_enrollData = a.data;
    return sw(SW_OK);
}
Bytes FpKeyApduPeer::writeTemplate(const Apdu& a) {
    m_template = a.data;
    return sw(SW_OK);
}
// Only ModuleKey maps here, so enrollStart's HidKey tag check never applies.
Bytes FpKeyApduPeer::enrollImage(const Apdu& a) { return enrollStart(a); }

// ---------------------------------------------------------------------------
Bytes SpiKeyBridge::transfer(bool write, const Bytes& frame, size_t want) {
    if (write) {
        const size_t h = kSpiHeader.size();
        // A valid frame is the 5-byte header, a BE16 length and exactly that many bytes. A 4-byte
        // APDU therefore needs an 11-byte frame. Anything else is counted as bad, and no answer is
        // queued for it.
        if (frame.size() < h + 2 || !std::equal(kSpiHeader.begin(), kSpiHeader.end(), frame.begin()) ||
            frame.size() != h + 2 + ((static_cast<size_t>(frame[h]) << 8) | frame[h + 1])) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_bad;
            return {};
        }
        // The key is asked outside the bridge's lock; it takes its own lock.
        const Bytes answer = m_key.answer(Bytes(frame.begin() + h + 2, frame.end()));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Answer frames are appended, so several writes queue their answers back to back for later
        // reads.
        m_out.insert(m_out.end(), kSpiHeader.begin(), kSpiHeader.end());
        m_out.push_back(static_cast<uint8_t>(answer.size() >> 8));
        m_out.push_back(static_cast<uint8_t>(answer.size()));
        m_out.insert(m_out.end(), answer.begin(), answer.end());
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes out;
    // A read returns up to `want` bytes, and fewer or none when the queue runs short.
    while (out.size() < want && !m_out.empty()) {
        out.push_back(m_out.front());
        m_out.pop_front();
    }
    return out;
}

unsigned SpiKeyBridge::badFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bad;
}

PayloadHook keyPayloadHook(FpKeyApduPeer& key) {
    // The key is captured by reference and must outlive the hook. Every payload is marked handled.
    return [&key](ModuleState&, const Bytes& payload) {
        PayloadOutcome out;
        out.handled = true;
        out.answer = key.answer(payload);
        return out;
    };
}

void registerKeyApduCommand(FpModuleEmulator& emu, FpKeyApduPeer& key, uint8_t cla) {
    emu.setCommand(cla, [&key, cla](ModuleState&, const Request& r) {
        // The emulator delivers the body without its leading class byte, so the byte is put back
        // before parsing.
        Bytes apdu = {cla};
        apdu.insert(apdu.end(), r.data.begin(), r.data.end());
        const Bytes answer = key.answer(apdu);  // always ends with SW1 SW2
        Reply reply;
        // The answer's first byte becomes the status and the rest the data, so a bare 90 00 gives
        // status 90 with data 00.
        reply.status = answer[0];
        reply.data.assign(answer.begin() + 1, answer.end());
        return reply;
    });
}

}  // namespace fpemu

/*
 * Extends the disk-partition personality with a tax command channel: morvel command 0x00 carries a
 * short APDU that taxCommand answers under m_tax. The host sets a 64-byte key (A0), asks for a
 * challenge (84), and proves the key with AE or AF, whose data must equal digest16 of the key and
 * that challenge. After that, A8 and AC return digest16 MACs and set their auth-state bytes.
 * Setters let tests inject faults, change the returned keys or shorten challenges.
 */
#include "TaxDiskPersonality.h"

#include <openssl/sha.h>

#include <algorithm>

namespace scsiemu {

namespace {

// Appends SW1 then SW2 after the data.
Bytes withSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// Holds a short-form APDU only; there is no extended-length field.
struct ShortApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    size_t le = 0;
};

// CLA INS P1 P2 [Lc data] [Le]; false when the bytes are not one.
bool parseShort(const Bytes& w, ShortApdu* a) {
    // An Le byte of 00 means 256, as in the short APDU form.
    if (w.size() < 4) return false;
    a->cla = w[0];
    a->ins = w[1];
    a->p1 = w[2];
    a->p2 = w[3];
    if (w.size() == 4) return true;
    if (w.size() == 5) {
        a->hasLe = true;
        a->le = w[4] == 0 ? 256 : w[4];
        return true;
    }
    const size_t lc = w[4];
    // An Lc of zero is rejected, so the extended form never parses here. The length must be 5 +
    // Lc, or 6 + Lc with an Le byte.
    if (lc == 0 || w.size() < 5 + lc || w.size() > 6 + lc) return false;
    a->data.assign(w.begin() + 5, w.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (w.size() == 6 + lc) {
        a->hasLe = true;
        a->le = w[5 + lc] == 0 ? 256 : w[5 + lc];
    }
    return true;
}

}  // namespace

// The default public key is 64 bytes of C0 XOR index. Export key type t is 16 + 16t bytes of E0 +
// t, so type 0 has 16 bytes and type 3 has 64.
TaxDiskPersonality::TaxDiskPersonality(const uint8_t* key) : DiskPartitionPersonality(key) {
    for (uint8_t i = 0; i < 64; ++i) m_pubKey.push_back(static_cast<uint8_t>(0xC0 ^ i));
    for (uint8_t t = 0; t < 4; ++t) m_exportKeys[t] = Bytes(16 + 16 * t, static_cast<uint8_t>(0xE0 + t));
}

// Takes the first 16 bytes of SHA-256 over the key followed by the data; an unset key hashes the
// data alone.
Bytes TaxDiskPersonality::digest16(const Bytes& key, const Bytes& data) {
    Bytes in = key;
    in.insert(in.end(), data.begin(), data.end());
    uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256(in.data(), in.size(), md);
    return Bytes(md, md + 16);
}

void TaxDiskPersonality::setProtectPubKey(const Bytes& key) {
    std::lock_guard<std::mutex> l(m_tax);
    m_pubKey = key;
}
void TaxDiskPersonality::setExportKeys(uint8_t type, const Bytes& keys) {
    std::lock_guard<std::mutex> l(m_tax);
    m_exportKeys[type] = keys;
}
void TaxDiskPersonality::failWith(uint8_t ins, uint16_t sw) {
    std::lock_guard<std::mutex> l(m_tax);
    m_fail[ins] = sw;
}
void TaxDiskPersonality::shortenChallenge(size_t by) {
    std::lock_guard<std::mutex> l(m_tax);
    m_shortBy = by;
}
std::vector<Bytes> TaxDiskPersonality::apdus() const {
    std::lock_guard<std::mutex> l(m_tax);
    return m_apdus;
}
void TaxDiskPersonality::clearApdus() {
    std::lock_guard<std::mutex> l(m_tax);
    m_apdus.clear();
}
Bytes TaxDiskPersonality::diskKey() const {
    std::lock_guard<std::mutex> l(m_tax);
    return m_key;
}
Bytes TaxDiskPersonality::lastChallenge() const {
    std::lock_guard<std::mutex> l(m_tax);
    return m_challenge;
}
std::array<uint8_t, 3> TaxDiskPersonality::authState() const {
    std::lock_guard<std::mutex> l(m_tax);
    return m_state;
}
uint8_t TaxDiskPersonality::workMode() const {
    std::lock_guard<std::mutex> l(m_tax);
    return m_mode;
}

bool TaxDiskPersonality::morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) {
    // Only command 0x00 is answered by the tax channel; all other commands go to the
    // disk-partition personality.
    if (cmd != 0x00) return DiskPartitionPersonality::morvelCommand(cmd, payload, answer);
    answer = answerBlock(0x00, 0x00, taxCommand(payload));
    return true;
}

Bytes TaxDiskPersonality::taxCommand(const Bytes& wire) {
    std::lock_guard<std::mutex> l(m_tax);
    // The wire bytes are logged before parsing, so rejected APDUs are recorded too.
    m_apdus.push_back(wire);
    ShortApdu a;
    if (!parseShort(wire, &a)) return withSw({}, 0x6700);
    if (a.cla != 0x80) return withSw({}, 0x6E00);
    auto fail = m_fail.find(a.ins);
    // A fault is looked up by INS alone and is applied after the CLA check.
    if (fail != m_fail.end()) return withSw({}, fail->second);
    switch (a.ins) {
        case 0x84: {
            m_challenge.clear();
            // Without an Le, le is 0 and the challenge is empty, so a following AE or AF answers
            // 6300.
            for (size_t i = 0; i < a.le; ++i) m_challenge.push_back(m_sequence++);
            Bytes out = m_challenge;
            // The stored challenge keeps its full length while the answer is cut by m_shortBy.
            // E.g. Le 8 with a cut of 3 returns 5 bytes, yet all 8 are checked.
            out.resize(out.size() > m_shortBy ? out.size() - m_shortBy : 0);
            return withSw(out, 0x9000);
        }
        case 0xA0:
            if (a.data.size() != 64) return withSw({}, 0x6700);
            m_key = a.data;
            return withSw({}, 0x9000);
        case 0xA2:
            return withSw(m_pubKey, 0x9000);
        case 0xA4:
            // P1 selects export key type 0 to 3.
            if (a.p1 > 3) return withSw({}, 0x6A86);
            return withSw(m_exportKeys[a.p1], 0x9000);
        case 0xA6:
            return withSw(digest16(m_key, a.data), 0x9000);
        case 0xAE:
        case 0xAF:
            // The challenge is not cleared after a match, so the same response passes again until
            // a new 84.
            if (m_challenge.empty() || a.data != digest16(m_key, m_challenge)) return withSw({}, 0x6300);
            m_state[2] = a.ins == 0xAE ? 1 : 3;
            return withSw({}, 0x9000);
        case 0xA8:
        case 0xAC: {
            // Needs a successful AE or AF first. The MAC covers INS followed by the data, e.g. A8
            // with data 01 02 hashes A8 01 02 after the key.
            if (m_state[2] == 0) return withSw({}, 0x6982);
            m_state[a.ins == 0xA8 ? 0 : 1] = 1;
            Bytes in(a.data.size() + 1, a.ins);
            std::copy(a.data.begin(), a.data.end(), in.begin() + 1);
            return withSw(digest16(m_key, in), 0x9000);
        }
        case 0xB0:
            return withSw(Bytes(m_state.begin(), m_state.end()), 0x9000);
        case 0xB6:
            // Resets all three auth-state bytes to zero, so A8 and AC need a new AE or AF.
            m_state = {};
            return withSw({}, 0x9000);
        case 0xB8:
            if (a.data.size() != 1) return withSw({}, 0x6700);
            m_mode = a.data[0];
            return withSw({}, 0x9000);
        case 0xBA:
            return withSw(Bytes(1, m_mode), 0x9000);
        default:
            return withSw({}, 0x6D00);
    }
}

}  // namespace scsiemu

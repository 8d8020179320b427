/*
 * Emulates a secure card and a sector store behind DeviceIo user device types, for tests.
 * process() logs each extended APDU, checks its framing and any scripted answer, and then routes
 * by INS to the PIN, key, cipher and certificate handlers. These handlers share the PIN,
 * verification, key, certificate and run state guarded by m_mutex. TfBlockStore serves size, write
 * and read operations whose records arrive by address in the control record. TfCardTransports
 * stores both objects in file globals before registering and connecting the two types, because the
 * connect callbacks read them.
 */
#include "TfCardEmulator.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace tfemu {

namespace {

// Size of every non-final chunk in cipher and certificate runs: T = 9000 goes as 4000 (P1 01),
// 4000 (P1 01), 1000 (P1 02).
constexpr size_t kChunk = 4000;
// Main and work key ids are 13 bytes; on the wire they come right before the rest of each record.
constexpr size_t kIdLen = 13;
// Sector size of the block store; operation 2 also reports it.
constexpr uint64_t kSector = 512;

enum : uint16_t {
    kOk = 0x9000,
    kWrongLength = 0x6700,
    kBlocked = 0x6983,
    kNotAllowed = 0x6982,
    kNoSession = 0x6985,
    kBadData = 0x6A80,
    kBadP1P2 = 0x6A86,
    kNotFound = 0x6A88,
    kNoSpace = 0x6A84,
    kBadIns = 0x6D00,
};

// Big-endian value of n bytes (at most 4 fit): {0x13, 0x88} gives 5000.
uint32_t be(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Generated key pairs hold only these random bytes, of the modulus or point length, as their
// public part.
Bytes randomBytes(size_t n) {
    Bytes b(n, 0);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The records the block disk's special operations carry.
struct SizeRecord {
    uint64_t size;
};
struct WriteRecord {
    uint64_t block;
    const uint8_t* data;
    uint64_t len;
};
struct ReadRecord {
    uint64_t block;
    uint8_t* data;
    uint64_t len;
};

}  // namespace

// Public methods lock through this macro. The private handlers and freeSpace() run under the lock
// that process() holds, so they must not lock again.
#define LOCKED std::lock_guard<std::mutex> lock(m_mutex)

TfCardEmulator::TfCardEmulator() = default;
TfCardEmulator::~TfCardEmulator() = default;

// Data first, then the status word high byte first: sw(0x9000, {1}) gives 01 90 00.
Bytes TfCardEmulator::sw(uint16_t value, const Bytes& data) {
    Bytes out = data;
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

// Both the limit and the current count are set, so any earlier lockout is lifted.
void TfCardEmulator::setPin(const Bytes& pin, unsigned tries) {
    LOCKED;
    m_pin = pin;
    m_maxTries = m_tries = tries;
}
void TfCardEmulator::setCapacity(uint32_t bytes) { LOCKED; m_capacity = bytes; }
void TfCardEmulator::setCert(uint32_t id, const Bytes& c) { LOCKED; m_certs[id] = c; }
void TfCardEmulator::answerNext(uint8_t ins, const Bytes& a) { LOCKED; m_scripted[ins] = a; }
void TfCardEmulator::failDestroy(uint8_t k, uint16_t s) { LOCKED; m_destroyFail[k] = s; }
std::vector<Bytes> TfCardEmulator::apdus() const { LOCKED; return m_apdus; }
void TfCardEmulator::clear() { LOCKED; m_apdus.clear(); }
unsigned TfCardEmulator::triesLeft() const { LOCKED; return m_tries; }
Bytes TfCardEmulator::pin() const { LOCKED; return m_pin; }
Bytes TfCardEmulator::cert(uint32_t id) const {
    LOCKED;
    const auto it = m_certs.find(id);
    return it == m_certs.end() ? Bytes{} : it->second;
}
bool TfCardEmulator::hasCert(uint32_t id) const { LOCKED; return m_certs.count(id) != 0; }
// Only slots 1-3 are ever filled; 0 and out-of-range slots give an empty key.
Bytes TfCardEmulator::publicKey(uint8_t slot) const { LOCKED; return slot < 4 ? m_slots[slot].pub : Bytes{}; }
Bytes TfCardEmulator::workKey(const Bytes& id) const {
    LOCKED;
    const auto it = m_workKeys.find(id);
    return it == m_workKeys.end() ? Bytes{} : it->second;
}
std::vector<uint8_t> TfCardEmulator::destroyed() const { LOCKED; return m_destroyed; }

// Capacity minus all stored certificate bytes, clamped at 0: 0x10000 with certificates of 1000 and
// 500 bytes leaves 64036.
uint32_t TfCardEmulator::freeSpace() const {
    size_t used = 0;
    for (const auto& c : m_certs) used += c.second.size();
    return used >= m_capacity ? 0 : static_cast<uint32_t>(m_capacity - used);
}

// Every APDU is logged before any check, so rejected ones also show in apdus(). A CLA other than
// 80, or fewer than 4 bytes, gives 6D00.
Bytes TfCardEmulator::process(const Bytes& apdu) {
    LOCKED;
    m_apdus.push_back(apdu);
    if (apdu.size() < 4 || apdu[0] != 0x80) return sw(kBadIns);
    const uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    Bytes data;
    // Only the extended form is taken: 00 Lc-hi Lc-lo data, with an optional 2-byte Le that is
    // ignored. The length must be 7+Lc or 9+Lc, so an APDU with only Le, or a short Lc, gives
    // 6700.
    if (apdu.size() > 4) {
        if (apdu.size() < 7 || apdu[4] != 0x00) return sw(kWrongLength);
        const size_t lc = be(apdu.data() + 5, 2);
        if (apdu.size() != 7 + lc && apdu.size() != 9 + lc) return sw(kWrongLength);
        data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(lc));
    }
    // Checked after framing, so a malformed APDU keeps the script pending. A scripted answer is
    // used once and skips all state changes and PIN checks.
    const auto scripted = m_scripted.find(ins);
    if (scripted != m_scripted.end()) {
        const Bytes a = scripted->second;
        m_scripted.erase(scripted);
        return a;
    }
    switch (ins) {
        case 0x20:
        case 0x8A:
        case 0x8C:
        case 0x8E:
            return pinCommand(ins, p1, data);
        case 0x50:
        case 0x52:
            // Cipher commands need verification here. Certificate commands check it in
            // certCommand, and key commands check it per INS.
            return m_verified ? cipherCommand(ins, p1, data) : sw(kNotAllowed);
        case 0x82:
        case 0x84:
        case 0x86:
            return certCommand(ins, p1, p2, data);
        case 0x88: {
            const uint32_t f = freeSpace();
            return sw(kOk, {static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)});
        }
        case 0x56: {
            Bytes id = {'T', 'F', 'S', 'E', '-', 'E', 'M', 'U', '-', 2, 0, 2, 6, 'Q', 'R', 'S'};
            return sw(kOk, id);
        }
        case 0x92:
            return sw(kOk, {0xEF, 0x40, 0x18, 0x00, 0x12, 0x34, 0x56, 0x78});
        default:
            // Key INS values and unknown ones go to keyCommand, whose default answers 6D00.
            return keyCommand(ins, p1, p2, data);
    }
}

// Any wrong PIN drops the verification. From 3 tries the answers run 63C2, 63C1, then 6983 once
// the count reaches 0.
Bytes TfCardEmulator::wrongPin() {
    m_verified = false;
    if (m_tries > 0) --m_tries;
    if (m_tries == 0) return sw(kBlocked);
    return sw(static_cast<uint16_t>(0x63C0 | m_tries));
}

Bytes TfCardEmulator::pinCommand(uint8_t ins, uint8_t p1, const Bytes& data) {
    switch (ins) {
        case 0x20:
            // Without data this only reports the count and uses no try.
            if (data.empty()) return sw(kOk, {static_cast<uint8_t>(m_tries)});
            if (m_tries == 0) return sw(kBlocked);
            if (data != m_pin) return wrongPin();
            m_tries = m_maxTries;
            m_verified = true;
            return sw(kOk);
        case 0x8A: {
            // Setting the PIN needs neither verification nor the old PIN; data is 0A L PIN with L
            // matching the rest. The tries are reset.
            if (p1 == 0x00) {
                if (data.size() < 2 || data[0] != 0x0A || data.size() != 2u + data[1]) return sw(kBadData);
                m_pin.assign(data.begin() + 2, data.end());
                m_pinSet = 1;
                m_tries = m_maxTries;
                return sw(kOk);
            }
            // Change layout: L old 0A L' new. For old 1234 and new 99 that is 04 31 32 33 34 0A 02
            // 39 39, 9 bytes = 3 + 4 + 2. The format is checked before the lockout, and a wrong
            // old PIN uses a try.
            if (p1 != 0x01 || data.empty()) return sw(kBadP1P2);
            const size_t oldLen = data[0];
            if (data.size() < 3 + oldLen || data[1 + oldLen] != 0x0A || data.size() != 3 + oldLen + data[2 + oldLen])
                return sw(kBadData);
            if (m_tries == 0) return sw(kBlocked);
            if (Bytes(data.begin() + 1, data.begin() + 1 + static_cast<long>(oldLen)) != m_pin) return wrongPin();
            m_pin.assign(data.begin() + 3 + static_cast<long>(oldLen), data.end());
            m_tries = m_maxTries;
            return sw(kOk);
        }
        case 0x8C:
            return sw(kOk, {m_pinSet});
        // Once cleared, a running cipher run cannot go on, because process() checks m_verified
        // before every 50/52.
        default:  // 0x8E
            m_verified = false;
            return sw(kOk);
    }
}

Bytes TfCardEmulator::keyCommand(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    switch (ins) {
        case 0x42:
            if (p1 < 1 || p1 > 3) return sw(kBadP1P2);
            return sw(kOk, {'K', 'I', 'D', static_cast<uint8_t>('0' + p1)});
        case 0x46:
            if (p1 < 1 || p1 > 3) return sw(kBadP1P2);
            // Answers [loaded flag, kind], where kind is the P1 of 48 that filled the slot (1 RSA,
            // 2 EC).
            return sw(kOk, {static_cast<uint8_t>(m_slots[p1].kind != 0 ? 1 : 0), m_slots[p1].kind});
        case 0x48: {
            if (!m_verified) return sw(kNotAllowed);
            if (data.size() != 1 || data[0] < 1 || data[0] > 3) return sw(kBadData);
            // RSA P2 0, 1 or 2 gives 128, 144 or 256 bytes; EC with P2 0 gives 64 bytes. The slot
            // is given in data, not P1.
            size_t len = 0;
            if (p1 == 1 && p2 <= 2)
                len = p2 == 0 ? 128 : p2 == 1 ? 144 : 256;
            else if (p1 == 2 && p2 == 0)
                len = 64;
            else
                return sw(kBadP1P2);
            m_slots[data[0]] = {p1, randomBytes(len)};
            return sw(kOk);
        }
        case 0x4A: {
            if (p1 < 1 || p1 > 3) return sw(kBadP1P2);
            if (m_slots[p1].kind == 0) return sw(kNotFound);
            // The first byte, the kind, stays from the fill value; the public key is copied behind
            // it.
            Bytes out(1 + m_slots[p1].pub.size(), m_slots[p1].kind);
            std::copy(m_slots[p1].pub.begin(), m_slots[p1].pub.end(), out.begin() + 1);
            return sw(kOk, out);
        }
        case 0x4C:
            if (!m_verified) return sw(kNotAllowed);
            if (p2 != 1 && p2 != 2) return sw(kBadP1P2);
            // id13, a 0x10 byte, then at least one key byte. A second load under the same id
            // replaces the first.
            if (data.size() < kIdLen + 2 || data[kIdLen] != 0x10) return sw(kBadData);
            m_mainKeys[Bytes(data.begin(), data.begin() + kIdLen)] = Bytes(data.begin() + kIdLen + 1, data.end());
            return sw(kOk);
        case 0x4E:
            if (!m_verified) return sw(kNotAllowed);
            if (p2 != 1 && p2 != 2) return sw(kBadP1P2);
            // Exactly id13, key16 and two more bytes; those last two are checked for length only,
            // not stored.
            if (data.size() != kIdLen + 16 + 2) return sw(kBadData);
            m_workKeys[Bytes(data.begin(), data.begin() + kIdLen)] =
                Bytes(data.begin() + kIdLen, data.begin() + kIdLen + 16);
            return sw(kOk);
        case 0x54: {
            if (!m_verified) return sw(kNotAllowed);
            if (p1 > 3) return sw(kBadP1P2);
            // Logged before the scripted failure is applied. That failure is kept for later
            // attempts and leaves the keys in place.
            m_destroyed.push_back(p1);
            const auto fail = m_destroyFail.find(p1);
            if (fail != m_destroyFail.end()) return sw(fail->second);
            if (p1 == 0) {
                m_mainKeys.clear();
                m_workKeys.clear();
            } else {
                m_slots[p1] = Slot{};
            }
            return sw(kOk);
        }
        default:
            return sw(kBadIns);
    }
}

Bytes TfCardEmulator::cipherCommand(uint8_t ins, uint8_t p1, const Bytes& data) {
    // A start first drops any earlier run, so a failed start leaves none. Data is id13 then T as
    // BE16; 50 encrypts and 52 decrypts with a zero IV.
    if (p1 == 0x00) {
        m_cipher.on = false;
        if (data.size() != kIdLen + 2) return sw(kBadData);
        const auto key = m_workKeys.find(Bytes(data.begin(), data.begin() + kIdLen));
        if (key == m_workKeys.end()) return sw(kNotFound);
        m_cipher.ctx.reset(EVP_CIPHER_CTX_new());
        const uint8_t iv[16] = {0};
        if (!m_cipher.ctx ||
            EVP_CipherInit_ex(m_cipher.ctx.get(), EVP_sm4_ctr(), nullptr, key->second.data(), iv, ins == 0x50) != 1)
            return sw(0x6F00);
        m_cipher.on = true;
        m_cipher.ins = ins;
        m_cipher.total = be(data.data() + kIdLen, 2);
        m_cipher.done = 0;
        return sw(kOk);
    }
    // Chunks must come under the same INS that started the run; a wrong chunk ends the run with
    // 6700.
    if (!m_cipher.on || m_cipher.ins != ins) return sw(kNoSession);
    const size_t rest = m_cipher.total - m_cipher.done;
    // For T = 5000: P1 01 with 4000 bytes (rest 5000 > 4000), then P1 02 with 1000. T = 4000 must
    // be sent as a single P1 02 chunk, because rest must exceed kChunk for P1 01.
    const bool ok = (p1 == 0x01 && data.size() == kChunk && rest > kChunk) ||
                    (p1 == 0x02 && data.size() == rest && !data.empty());
    if (!ok) {
        m_cipher.on = false;
        return sw(kWrongLength);
    }
    // Counter mode returns as many bytes as it takes; the extra room is trimmed to n.
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_CipherUpdate(m_cipher.ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    m_cipher.done += data.size();
    if (p1 == 0x02) m_cipher.on = false;
    return sw(kOk, out);
}

Bytes TfCardEmulator::certCommand(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    if (!m_verified) return sw(kNotAllowed);
    // 86 00 with no data deletes every certificate; 86 01 takes a 4-byte id, and an unknown id
    // gives 6A88.
    if (ins == 0x86) {
        if (p1 == 0x00 && data.empty()) {
            m_certs.clear();
            return sw(kOk);
        }
        if (p1 != 0x01 || data.size() != 4) return sw(kBadData);
        return m_certs.erase(be(data.data(), 4)) != 0 ? sw(kOk) : sw(kNotFound);
    }
    CertRun& run = m_certRun;
    // Any P1 00 resets the one shared run, read or write, even if the start then fails.
    if (p1 == 0x00) {
        run = CertRun{};
        if (ins == 0x82) {
            // Data is T16 then id32, and P2 must equal the id's low byte: T = 0x1388, id 7 needs
            // P2 07.
            if (data.size() != 6 || p2 != data[5]) return sw(kBadData);
            run.total = be(data.data(), 2);
            run.id = be(data.data() + 2, 4);
            // Free space is checked only at the start, against the certificates already stored.
            if (run.total > freeSpace()) return sw(kNoSpace);
            run.on = run.write = true;
            return sw(kOk);
        }
        if (data.size() != 4) return sw(kBadData);
        const auto it = m_certs.find(be(data.data(), 4));
        if (it == m_certs.end()) return sw(kNotFound);
        run.on = true;
        run.data = it->second;
        run.total = run.data.size();
        // A read run starts from a copy of the certificate, so a deletion during the run does not
        // change what is read.
        return sw(kOk, {static_cast<uint8_t>(run.total >> 8), static_cast<uint8_t>(run.total)});
    }
    // Continuations need an active run of the same direction (82 write, 84 read) and P2 00.
    if (!run.on || run.write != (ins == 0x82) || p2 != 0x00) return sw(kNoSession);
    const size_t done = run.write ? run.data.size() : run.readAt;
    const size_t rest = run.total - done;
    // A write counts the chunk's own bytes; a read counts the BE16 in data. Read data of any other
    // length counts as 0 and fails.
    const size_t n = run.write ? data.size() : (data.size() == 2 ? be(data.data(), 2) : 0);
    const bool ok = (p1 == 0x01 && n == kChunk && rest > kChunk) || (p1 == 0x02 && n == rest && n > 0);
    if (!ok) {
        run.on = false;
        return sw(kWrongLength);
    }
    if (run.write) {
        run.data.insert(run.data.end(), data.begin(), data.end());
        if (p1 == 0x02) {
            // The certificate is stored, replacing any with the same id, only on the last chunk; a
            // broken write stores nothing.
            m_certs[run.id] = run.data;
            run.on = false;
        }
        return sw(kOk);
    }
    const Bytes piece(run.data.begin() + static_cast<long>(run.readAt), run.data.begin() + static_cast<long>(run.readAt + n));
    run.readAt += n;
    if (p1 == 0x02) run.on = false;
    return sw(kOk, piece);
}

#undef LOCKED

// --- The block store --------------------------------------------------------------

uint32_t TfBlockStore::transfer(const _deviceContext* control, const uint8_t* in, size_t, uint8_t* out, size_t*) {
    // Data must go through the record addressed by specialParam, never the in/out buffers; a null
    // control or zero specialParam gives 0x80000002.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (control == nullptr || in != nullptr || out != nullptr || control->specialParam == 0) return 0x80000002;
    void* param = reinterpret_cast<void*>(static_cast<uintptr_t>(control->specialParam));
    switch (control->specialOp) {
        case 2: {
            auto* r = static_cast<SizeRecord*>(param);
            m_seen.push_back({2, 0, 0, false});
            r->size = kSector;
            return 0;
        }
        case 3: {
            const auto* r = static_cast<const WriteRecord*>(param);
            // Logged before validation, so refused writes also appear in seen().
            m_seen.push_back({3, r->block, r->len, r->data != nullptr});
            if (r->data == nullptr || r->len == 0 || r->len % kSector != 0) return 0x80000002;
            // Sectors are keyed by block number: 1024 bytes at block 10 fill sectors 10 and 11.
            for (uint64_t i = 0; i < r->len / kSector; ++i)
                m_sectors[r->block + i].assign(r->data + i * kSector, r->data + (i + 1) * kSector);
            return 0;
        }
        case 4: {
            auto* r = static_cast<ReadRecord*>(param);
            m_seen.push_back({4, r->block, r->len, r->data != nullptr});
            if (r->data == nullptr || r->len == 0 || r->len % kSector != 0) return 0x80000002;
            // Sectors never written are read back as zeros.
            for (uint64_t i = 0; i < r->len / kSector; ++i) {
                const auto it = m_sectors.find(r->block + i);
                if (it == m_sectors.end())
                    std::memset(r->data + i * kSector, 0, kSector);
                else
                    std::memcpy(r->data + i * kSector, it->second.data(), kSector);
            }
            return 0;
        }
        default:
            // Other operations are logged and refused with 0x8000000A.
            m_seen.push_back({control->specialOp, 0, 0, false});
            return 0x8000000A;
    }
}

std::vector<TfBlockStore::Seen> TfBlockStore::seen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

Bytes TfBlockStore::sector(uint64_t block) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sectors.find(block);
    // An unwritten block reads as 512 zero bytes, matching operation 4.
    return it == m_sectors.end() ? Bytes(kSector, 0) : it->second;
}

// --- The two user device types ----------------------------------------------------------

namespace {

// The connect callbacks get no user pointer, so they reach the objects here. TfCardTransports sets
// these and clears them; connecting while a global is null gives 0x80000008.
TfCardEmulator* g_card = nullptr;
TfBlockStore* g_store = nullptr;

// Reports no devices; connectType names the device directly.
uint32_t noEnum(const _cosDeviceContext*, char*, size_t*, size_t* count) {
    if (count != nullptr) *count = 0;
    return 0;
}
uint32_t connectCard(const char*, const _cosDeviceContext*, void** out) {
    *out = g_card;
    return g_card != nullptr ? 0 : 0x80000008;
}
uint32_t connectStore(const char*, const _cosDeviceContext*, void** out) {
    *out = g_store;
    return g_store != nullptr ? 0 : 0x80000008;
}
uint32_t disconnect(void*, const _cosDeviceContext*) { return 0; }
uint32_t reset(void*, const _deviceContext*, uint8_t*, size_t*) { return 0; }

// The answer is copied only if it fits *outLen; otherwise 0x80000006 is returned and out is left
// as it was.
uint32_t sendCard(void* h, const _deviceContext*, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    if (h == nullptr || in == nullptr || out == nullptr || outLen == nullptr) return 0x80000002;
    const Bytes answer = static_cast<TfCardEmulator*>(h)->process(Bytes(in, in + inLen));
    if (answer.size() > *outLen) return 0x80000006;
    std::memcpy(out, answer.data(), answer.size());
    *outLen = answer.size();
    return 0;
}
// Control is passed through unchanged; transfer does its own checks.
uint32_t sendStore(void* h, const _deviceContext* c, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    if (h == nullptr) return 0x80000002;
    return static_cast<TfBlockStore*>(h)->transfer(c, in, inLen, out, outLen);
}

const _deviceFuncList kCardList = {noEnum, connectCard, disconnect, sendCard, reset};
const _deviceFuncList kStoreList = {noEnum, connectStore, disconnect, sendStore, reset};

// Connects by type with a fixed name; any failure gives a null handle.
_deviceIoHandle* connectType(uint32_t type) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = type;
    std::strcpy(e.name, "/emulated/tfcard");
    _deviceIoHandle* h = nullptr;
    return DeviceIo_Connect_Ex(&e, nullptr, &h) == 0 ? h : nullptr;
}

}  // namespace

// The globals are set before the types are registered and connected, because the connect callbacks
// read them.
TfCardTransports::TfCardTransports(TfCardEmulator& c, TfBlockStore& s) {
    g_card = &c;
    g_store = &s;
    DeviceIo_AddUserDeviceType(kCardDeviceType, &kCardList);
    DeviceIo_AddUserDeviceType(kBlockDeviceType, &kStoreList);
    card = connectType(kCardDeviceType);
    blocks = connectType(kBlockDeviceType);
}

// Disconnects, then unregisters, then clears the globals, the reverse of the constructor.
TfCardTransports::~TfCardTransports() {
    if (card != nullptr) DeviceIo_DisConnect_Ex(card, nullptr);
    if (blocks != nullptr) DeviceIo_DisConnect_Ex(blocks, nullptr);
    DeviceIo_DeleteUserDeviceType(kCardDeviceType);
    DeviceIo_DeleteUserDeviceType(kBlockDeviceType);
    g_card = nullptr;
    g_store = nullptr;
}

}  // namespace tfemu

/*
 * Emulates a SCSI disk that carries a framed protocol inside two vendor buffer commands. A
 * write-buffer CDB delivers a 512-byte request, decrypted with AES-256-ECB when a key was given.
 * handleRequest checks the request and leaves an answer block in m_answer. Each read-buffer CDB
 * returns that answer encrypted, or a busy block while the busy countdown set by the last write is
 * still running. The answer is not consumed, so repeated reads return the same block. INQUIRY,
 * TEST UNIT READY and the otherCommand hook cover other CDBs. One mutex guards all of this state.
 */
#include "DiskBlockPersonality.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace scsiemu {

namespace {

constexpr size_t kBlock = 512;
const uint8_t kWriteCdbHead[3] = {0x3B, 0x02, 0x05};
const uint8_t kReadCdbHead[3] = {0x3C, 0x01, 0x05};
const uint8_t kVendorBytes[2] = {0x01, 0x4F};  // bytes 13-14 of both vendor CDBs
const uint8_t kTrailer[4] = {0xF6, 0x28, 0x55, 0xAA};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool isVendorBufferCdb(const Bytes& cdb, const uint8_t (&head)[3]) {
    return cdb.size() == 16 && std::memcmp(cdb.data(), head, 3) == 0 &&
           std::memcmp(cdb.data() + 13, kVendorBytes, 2) == 0;
}

}  // namespace

// A non-null key must provide sizeof m_key bytes. The vendor name is cut or space-padded to
// exactly 8 characters for INQUIRY. Until the first request, reads get a state-EE answer.
DiskBlockPersonality::DiskBlockPersonality(const uint8_t* key, const char* vendor) : m_keyed(key != nullptr), m_key{} {
    if (key != nullptr) std::memcpy(m_key, key, sizeof m_key);
    std::memset(m_vendor, ' ', 8);
    m_vendor[8] = '\0';
    std::memcpy(m_vendor, vendor, std::min<size_t>(8, std::strlen(vendor)));
    m_answer = answerBlock(0xEE, 0x00, {});
}

// Reflected CRC-16 starting at 0 and processing each byte low bit first.
uint16_t DiskBlockPersonality::crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Layout: state in byte 3, type in byte 5, big-endian data length in bytes 6 and 7, data from byte
// 8. The big-endian CRC over everything before it comes right after the data. Example: 2 data
// bytes give a CRC over bytes 0 to 9, stored in bytes 10 and 11.
Bytes DiskBlockPersonality::answerBlock(uint8_t state, uint8_t type, const Bytes& data) {
    Bytes b(kBlock, 0);
    b[3] = state;
    b[5] = type;
    b[6] = static_cast<uint8_t>(data.size() >> 8);
    b[7] = static_cast<uint8_t>(data.size());
    if (!data.empty()) std::memcpy(b.data() + 8, data.data(), data.size());
    const uint16_t crc = crc16(b.data(), 8 + data.size());
    b[8 + data.size()] = static_cast<uint8_t>(crc >> 8);
    b[9 + data.size()] = static_cast<uint8_t>(crc);
    return b;
}

Bytes DiskBlockPersonality::busyBlock() {
    Bytes b(kBlock, 0);
    b[1] = 0xD0;
    b[3] = 0x01;
    return b;
}

// With padding off, the input must be a multiple of 16 bytes; otherwise, or on any other OpenSSL
// failure, the result is empty. The extra 16 bytes leave room for the final call.
Bytes aes256EcbNoPad(const uint8_t* key, const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes DiskBlockPersonality::crypt(const Bytes& in, bool encrypt) const {
    return m_keyed ? aes256EcbNoPad(m_key, in, encrypt) : in;
}

// Request layout: big-endian n in bytes 0 and 1 counts from byte 2 and includes the 2-byte CRC,
// and a fixed trailer fills bytes 508 to 511. Example: n 14 gives covered 12, a CRC over bytes 2
// to 13 checked against bytes 14 and 15. An empty decryption fails the size check.
void DiskBlockPersonality::handleRequest(const Bytes& plain) {
    m_lastPlain = plain;
    m_lastPayload.clear();
    m_lastCmd = 0;
    if (plain.size() != kBlock || std::memcmp(plain.data() + 508, kTrailer, 4) != 0) {
        m_answer = answerBlock(0xEC, 0x00, {});
        return;
    }
    const size_t n = be16(plain.data());
    // The limit keeps the CRC ahead of the trailer.
    if (n < 2 || 2 + n > 508) {
        m_answer = answerBlock(0xEC, 0x00, {});
        return;
    }
    const size_t covered = n - 2;  // bytes 2 .. 1+covered carry the CRC
    if (be16(plain.data() + 2 + covered) != crc16(plain.data() + 2, covered)) {
        m_answer = answerBlock(0xEC, 0x00, {});
        return;
    }
    // A framed command needs 55 AA in bytes 2 and 3. Without it the request counts as a byte
    // stream, lastCmd stays 0, and the byteStream hook may replace the echo.
    if (!(covered >= 8 && plain[2] == 0x55 && plain[3] == 0xAA)) {
        // Byte stream: echoed.
        m_lastPayload.assign(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(covered));
        if (!byteStream(m_lastPayload, m_answer)) m_answer = answerBlock(0x00, 0x00, m_lastPayload);
        return;
    }
    const uint8_t cmd = plain[5];
    const size_t p = be16(plain.data() + 8);
    // The payload length in bytes 8 and 9 must account for exactly the covered bytes after the
    // 8-byte frame head. Example: p 4 needs covered 12.
    if (p + 8 != covered) {
        m_answer = answerBlock(0xEC, cmd, {});
        return;
    }
    m_lastCmd = cmd;
    m_lastPayload.assign(plain.begin() + 10, plain.begin() + 10 + static_cast<std::ptrdiff_t>(p));
    // When the morvelCommand hook returns true, the answer it wrote stands and the built-in cases
    // are skipped.
    if (morvelCommand(cmd, m_lastPayload, m_answer)) return;
    switch (cmd) {
        case 0x51:
            m_answer = answerBlock(0x00, 0x51, m_lastPayload);
            break;
        case 0x10: {
            const char* v = "VXDISK-EMU";
            m_answer = answerBlock(0x00, 0x10, Bytes(v, v + std::strlen(v)));
            break;
        }
        case 0x00:
            // Here the payload is an APDU. With INS CA and at least four bytes it gets four data
            // bytes and 90 00; anything else gets 6D 00.
            if (m_lastPayload.size() >= 4 && m_lastPayload[1] == 0xCA)
                m_answer = answerBlock(0x00, 0x00, {0x01, 0x02, 0x03, 0x04, 0x90, 0x00});
            else
                m_answer = answerBlock(0x00, 0x00, {0x6D, 0x00});
            break;
        default:
            m_answer = answerBlock(0xEE, cmd, {});
            break;
    }
}

ScsiReply DiskBlockPersonality::execute(const ScsiCommand& command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScsiReply r;
    const Bytes& cdb = command.cdb;
    // Each write restarts the busy countdown, so a setBusyAnswers count only takes effect from the
    // next write.
    if (isVendorBufferCdb(cdb, kWriteCdbHead) && command.dir == DataDir::ToDevice) {
        ++m_writes;
        handleRequest(crypt(command.dataOut, false));
        m_busyLeft = m_busyAnswers;
        return r;
    }
    if (isVendorBufferCdb(cdb, kReadCdbHead) && command.dir == DataDir::FromDevice) {
        ++m_reads;
        Bytes plain;
        // The always-busy setting overrides the countdown and leaves it unchanged.
        if (m_alwaysBusy || m_busyLeft > 0) {
            if (m_busyLeft > 0) --m_busyLeft;
            plain = busyBlock();
        } else {
            plain = m_answer;
        }
        r.dataIn = crypt(plain, true);
        // The reply is zero-padded up to the host's transfer length and never cut short.
        if (r.dataIn.size() < command.dataInLen) r.dataIn.resize(command.dataInLen, 0);
        return r;
    }
    // The hook is consulted before INQUIRY and TEST UNIT READY, so it can take over either of
    // them.
    if (otherCommand(command, r)) return r;
    if (!cdb.empty() && cdb[0] == 0x12 && command.dir == DataDir::FromDevice) {  // INQUIRY
        Bytes inq(36, 0);
        inq[2] = 0x05;
        inq[3] = 0x02;
        // The additional length is 31, which makes the standard 36-byte response.
        inq[4] = 31;
        std::memcpy(inq.data() + 8, m_vendor, 8);
        std::memcpy(inq.data() + 16, "EMULATED DISK   ", 16);
        std::memcpy(inq.data() + 32, "1.00", 4);
        r.dataIn = inq;
        return r;
    }
    if (!cdb.empty() && cdb[0] == 0x00) return r;  // TEST UNIT READY
    r.status = kStatusCheckCondition;
    r.sense = fixedSense(0x05, 0x20, 0x00);  // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
    return r;
}

void DiskBlockPersonality::setBusyAnswers(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busyAnswers = count;
}

void DiskBlockPersonality::setAlwaysBusy(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alwaysBusy = on;
}

unsigned DiskBlockPersonality::writeBuffers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}
unsigned DiskBlockPersonality::readBuffers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}
Bytes DiskBlockPersonality::lastPlainRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPlain;
}
uint8_t DiskBlockPersonality::lastCmd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCmd;
}
Bytes DiskBlockPersonality::lastPayload() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPayload;
}

}  // namespace scsiemu

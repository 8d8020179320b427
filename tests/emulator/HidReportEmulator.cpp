/*
 * Emulates a module spoken to in fixed-size HID reports. hostReport gathers command reports into a
 * frame, and answerLocked passes the whole frame to the inner answerer. The answer is cut into
 * reports and queued, and nextReport hands them out in order. One-shot switches the test sets can
 * put foreign, empty, keep-alive or busy reports before an answer, drop or misheader the answer,
 * or announce another length. ApduPeer is an inner answerer with optional AES-256-CBC envelopes,
 * and HidReportUsbPeer carries the reports over emulated interrupt endpoints.
 */
#include "HidReportEmulator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "FpModuleEmulator.h"

namespace fpemu {

HidReportEmulator::HidReportEmulator(HidReportFormat format, Inner inner) : m_fmt(std::move(format)), m_inner(std::move(inner)) {}

HidBytes HidReportEmulator::blankReport() const
{
    // The answer header must fit in reportSize; the rest of the report is zeros.
    HidBytes r(m_fmt.reportSize, 0);
    std::copy(m_fmt.answerHeader.begin(), m_fmt.answerHeader.end(), r.begin());
    return r;
}

void HidReportEmulator::hostReport(const uint8_t* data, size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HidBytes report(data, data + n);
    m_reports.push_back(report);
    const size_t h = m_fmt.commandHeader.size();
    // A report with the wrong size or header is counted and dropped, and a frame in progress is
    // left as it was.
    if (n != m_fmt.reportSize || !std::equal(m_fmt.commandHeader.begin(), m_fmt.commandHeader.end(), report.begin())) {
        ++m_bad;
        return;
    }
    if (!m_receiving) {
        size_t pos = h;
        // The first report holds the header, the command id when the format has one, a big-endian
        // length and then the payload. The payload cap leaves three bytes after the header.
        m_commandId = m_fmt.commandId ? report[pos++] : 0;
        m_ids.push_back(m_commandId);
        m_expected = (size_t(report[pos]) << 8) | report[pos + 1];
        pos += 2;
        const size_t take = std::min(m_expected, m_fmt.reportSize - h - 3);
        m_frame.assign(report.begin() + pos, report.begin() + pos + take);
    } else {
        // Continuation reports skip one byte after the header. With 64-byte reports and a 2-byte
        // header, a 100-byte frame arrives as 59 bytes and then 41.
        const size_t take = std::min(m_expected - m_frame.size(), m_fmt.reportSize - h - 1);
        m_frame.insert(m_frame.end(), report.begin() + h + 1, report.begin() + h + 1 + take);
    }
    // A frame of zero length is complete at once and passed on empty.
    m_receiving = m_frame.size() < m_expected;
    if (!m_receiving) {
        m_frames.push_back(m_frame);
        answerLocked(m_frame);
    }
}

void HidReportEmulator::answerLocked(const HidBytes& frame)
{
    const size_t h = m_fmt.answerHeader.size();
    // The command id is echoed only when the format has one and also asks for the echo.
    const uint8_t id = m_fmt.answerIdEchoesCommand && m_fmt.commandId ? m_commandId : m_fmt.answerId;
    // Foreign, empty and keep-alive reports go out in that order. Each whole count is spent on
    // this one command and then set to zero.
    for (; m_foreign > 0; --m_foreign) {
        HidBytes r = blankReport();
        r[h] = m_foreignId;
        m_out.push_back(r);
    }
    for (; m_empty > 0; --m_empty) m_out.push_back(HidBytes());
    for (; m_keepAlives > 0; --m_keepAlives) {
        HidBytes r = blankReport();
        r[h] = 0xBB;
        r[h + 2] = 0x01;
        r[h + 3] = m_keepAliveStatus;
        m_out.push_back(r);
    }
    // Busy is spent one per command. That command gets a single 0xBF report, and its frame never
    // reaches the inner answerer.
    if (m_busy > 0) {
        --m_busy;
        HidBytes r = blankReport();
        r[h] = 0xBF;
        m_out.push_back(r);
        return;
    }
    // Silence drops one answer after any injected reports, and the inner answerer is not called.
    if (m_silence) {
        m_silence = false;
        return;
    }
    const HidBytes answer = m_idInner ? m_idInner(m_commandId, frame) : m_inner(frame);
    const size_t idLen = m_fmt.answerIdByte ? 1 : 0;
    HidBytes r = blankReport();
    if (m_wrongHeader) {
        m_wrongHeader = false;
        r[0] ^= 0xFF;
    }
    if (idLen) r[h] = id;
    // An announced length goes only into this answer's length field; the payload sent is still the
    // real answer.
    const size_t total = m_announce ? m_announced : answer.size();
    m_announce = false;
    r[h + idLen] = uint8_t(total >> 8);
    r[h + idLen + 1] = uint8_t(total);
    // With 64-byte reports, a 2-byte header and an id byte, a 150-byte answer goes out as 59
    // bytes, then 61 bytes with sequence 0, then 30 bytes with sequence 1.
    size_t sent = std::min(answer.size(), m_fmt.reportSize - h - idLen - 2);
    std::copy(answer.begin(), answer.begin() + sent, r.begin() + h + idLen + 2);
    m_out.push_back(r);
    for (uint8_t seq = 0; sent < answer.size(); ++seq) {
        HidBytes next = blankReport();
        next[h] = seq;
        const size_t take = std::min(answer.size() - sent, m_fmt.reportSize - h - 1);
        std::copy(answer.begin() + sent, answer.begin() + sent + take, next.begin() + h + 1);
        sent += take;
        m_out.push_back(next);
    }
    if (m_fmt.ack) m_out.push_back(blankReport());
}

bool HidReportEmulator::nextReport(HidBytes& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_out.empty()) return false;
    out = m_out.front();
    m_out.pop_front();
    return true;
}

size_t HidReportEmulator::pendingReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out.size();
}

void HidReportEmulator::foreignReportsFirst(unsigned n, uint8_t foreignId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each setter replaces its count instead of adding to it.
    m_foreign = n;
    m_foreignId = foreignId;
}
void HidReportEmulator::emptyReportsFirst(unsigned n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_empty = n;
}
void HidReportEmulator::wrongHeaderOnce()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongHeader = true;
}
void HidReportEmulator::busyTimes(unsigned k)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy = k;
}
void HidReportEmulator::announceLengthOnce(uint16_t total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announce = true;
    m_announced = total;
}
void HidReportEmulator::setIdInner(IdInner inner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idInner = std::move(inner);
}
void HidReportEmulator::keepAlivesFirst(unsigned n, uint8_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepAlives = n;
    m_keepAliveStatus = status;
}
void HidReportEmulator::silenceOnce()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silence = true;
}

std::vector<HidBytes> HidReportEmulator::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}
std::vector<HidBytes> HidReportEmulator::commandReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}
std::vector<uint8_t> HidReportEmulator::commandIds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
}
unsigned HidReportEmulator::badReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bad;
}

HidReportEmulator::Inner moduleInner(FpModuleEmulator& emu)
{
    // The module must answer within the same call, since the read waits zero milliseconds. When
    // there is no answer, the answer is empty.
    return [&emu](const HidBytes& frame) {
        emu.hostWrite(frame);
        HidBytes out;
        if (!emu.hostRead(out, std::chrono::milliseconds(0))) return HidBytes();
        return out;
    };
}

// ---------------------------------------------------------------------------

namespace {

bool aes256cbc(const HidBytes& key, const HidBytes& iv, const HidBytes& in, HidBytes& out, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // With padding off, the input must be whole 16-byte blocks. The key is read as 32 bytes and
    // the IV as 16, and a failure leaves out empty.
    out.assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return ok;
}

}  // namespace

HidBytes ApduPeer::seal(const HidBytes& key, const HidBytes& iv, const HidBytes& plain)
{
    // The envelope is a big-endian length, the plain bytes, then k bytes of value k up to a block
    // multiple. 5 bytes give 7, padded with nine 0x09 bytes to 16; 14 bytes need no padding.
    HidBytes env = {uint8_t(plain.size() >> 8), uint8_t(plain.size())};
    env.insert(env.end(), plain.begin(), plain.end());
    const uint8_t pad = uint8_t((16 - env.size() % 16) % 16);
    env.insert(env.end(), pad, pad);
    HidBytes out;
    aes256cbc(key, iv, env, out, true);
    return out;
}

bool ApduPeer::open(const HidBytes& key, const HidBytes& iv, const HidBytes& sealed, HidBytes& plain)
{
    HidBytes env;
    if (sealed.empty() || sealed.size() % 16 != 0 || !aes256cbc(key, iv, sealed, env, false)) return false;
    const size_t n = (size_t(env[0]) << 8) | env[1];
    if (n + 2 > env.size()) return false;
    for (size_t i = n + 2; i < env.size(); ++i)
        if (env[i] != uint8_t(env.size() - n - 2)) return false;
    plain.assign(env.begin() + 2, env.begin() + 2 + n);
    return true;
}

void ApduPeer::setKey(const HidBytes& key32, const HidBytes& iv16)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key = key32;
    m_iv = iv16;
}

HidBytes ApduPeer::answer(const HidBytes& frame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HidBytes apdu = frame;
    // With a key set, an envelope that fails to open gets 6A 80 unsealed, is counted as bad and is
    // not recorded.
    if (!m_key.empty() && !open(m_key, m_iv, frame, apdu)) {
        ++m_bad;
        return {0x6A, 0x80};
    }
    m_apdus.push_back(apdu);
    HidBytes reply;
    // A script set for the INS byte (byte 1) goes out as it stands, sealed when a key is set.
    auto scripted = apdu.size() >= 2 ? m_byIns.find(apdu[1]) : m_byIns.end();
    if (scripted != m_byIns.end()) {
        reply = scripted->second;
        return m_key.empty() ? reply : seal(m_key, m_iv, reply);
    }
    if (apdu.size() >= 4) reply.assign(apdu.begin(), apdu.begin() + 4);
    // Short APDU case 3/4: data after Lc (one byte); reversed.
    if (apdu.size() > 5) {
        const size_t lc = apdu[4];
        // Data bytes 5 to 4+Lc come back reversed, and a trailing Le is left out: 00 A4 04 00 03
        // 11 22 33 gives 00 A4 04 00 33 22 11 90 00. An Lc that runs past the end adds no data.
        if (5 + lc <= apdu.size()) reply.insert(reply.end(), apdu.rbegin() + (apdu.size() - 5 - lc), apdu.rend() - 5);
    }
    reply.push_back(0x90);
    reply.push_back(0x00);
    return m_key.empty() ? reply : seal(m_key, m_iv, reply);
}

void ApduPeer::answerIns(uint8_t ins, const HidBytes& dataAndSw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byIns[ins] = dataAndSw;
}

std::vector<HidBytes> ApduPeer::apdus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apdus;
}

unsigned ApduPeer::badEnvelopes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bad;
}

// ---------------------------------------------------------------------------

usbemu::UsbDeviceDesc hidClassDevice(uint16_t vendorId, uint16_t productId, bool withOut)
{
    // Interface class 3 is HID. IN endpoint 0x81 and the optional OUT endpoint 0x01 are 64-byte
    // interrupt endpoints with interval 1, and the interface starts out with a kernel driver
    // bound.
    usbemu::UsbDeviceDesc desc;
    desc.vendorId = vendorId;
    desc.productId = productId;
    desc.manufacturer = "Emulated";
    desc.product = "HID device";
    usbemu::UsbInterface itf;
    itf.number = 0;
    itf.interfaceClass = 3;
    // HID 1.11, one report descriptor of 34 bytes.
    itf.classDescriptors = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00};
    itf.endpoints.push_back({0x81, usbemu::kUsbInterrupt, 64, 1});
    if (withOut) itf.endpoints.push_back({0x01, usbemu::kUsbInterrupt, 64, 1});
    itf.kernelDriverBound = true;
    desc.interfaces.push_back(itf);
    return desc;
}

void HidReportUsbPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n)
{
    // Only OUT endpoint 0x01 carries commands; writes to other endpoints are ignored.
    if (ep == 0x01) m_emu.hostReport(data, n);
}

size_t HidReportUsbPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max)
{
    if (ep != 0x81) return 0;
    HidBytes r;
    // Empty reports cannot be told from "nothing yet" on this wire: skip them.
    while (m_emu.nextReport(r) && r.empty()) {
    }
    if (r.empty()) return 0;
    // A report longer than max is cut short, and the rest of it is lost.
    const size_t n = std::min(max, r.size());
    std::memcpy(buf, r.data(), n);
    return n;
}

}  // namespace fpemu

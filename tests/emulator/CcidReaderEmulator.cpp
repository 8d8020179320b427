/*
 * Emulates a CCID reader for the USB harness. hostWrote gathers bytes from the bulk OUT endpoint
 * into whole messages and passes each to handle, which records it and queues its reply. hostRead
 * gives the queued bytes back on bulk IN or on the interrupt endpoint. Each fault switch is
 * one-shot: a test sets it through the locked setters, and handle clears it once it has shaped a
 * reply. T0Card is a separate card model that a test can install with setCard. All shared state is
 * guarded by m_mutex.
 */
#include "CcidReaderEmulator.h"

#include <algorithm>
#include <cstring>

namespace ccidemu {

namespace {

// Reads the 32-bit little-endian dwLength from bytes 1 to 4 of a CCID header.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Bytes sw(uint8_t sw1, uint8_t sw2) { return {sw1, sw2}; }

}  // namespace

void T0Card::setAnswer(uint8_t ins, Bytes data) { m_answers[ins] = std::move(data); }

// Every APDU is recorded, even a malformed one. Anything shorter than the four header bytes gets
// 67 00.
Bytes T0Card::operator()(const Bytes& apdu) {
    m_commands.push_back(apdu);
    if (apdu.size() < 4) return sw(0x67, 0x00);
    const uint8_t ins = apdu[1];
    // The endless mode is checked before GET RESPONSE, so GET RESPONSE also gets 61 10 and a
    // reader that keeps following 61 never gets any data.
    if (m_endless) return sw(0x61, 0x10);
    if (ins == 0xC0) {  // GET RESPONSE
        if (m_pending.empty()) return sw(0x6F, 0x00);
        // A missing Le or an Le of 0 means 256. Example: with 300 bytes pending and chunk 100, GET
        // RESPONSE with Le 100 returns 100 bytes and then 61 64, because 200 bytes still remain.
        size_t le = apdu.size() >= 5 ? apdu[4] : 0;
        if (le == 0) le = 256;
        const size_t n = std::min(le, m_pending.size());
        Bytes out(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        if (m_pending.empty()) {
            out.push_back(0x90);
            out.push_back(0x00);
        } else {
            out.push_back(0x61);
            // A chunk of 256 or more comes out as 00 after the mask, which by the T=0 convention
            // means 256.
            out.push_back(static_cast<uint8_t>(std::min(m_chunk, m_pending.size()) & 0xFF));
        }
        return out;
    }
    auto it = m_answers.find(ins);
    if (it == m_answers.end()) return sw(0x6D, 0x00);
    const Bytes& data = it->second;
    // Only an exact five-byte APDU is treated as case 2. Example: for a 20-byte answer and Le 10
    // the reply is 6C 14, and the command must be resent to get the data.
    if (m_wrongLe && apdu.size() == 5) {
        size_t le = apdu[4] == 0 ? 256 : apdu[4];
        if (le != data.size()) return sw(0x6C, static_cast<uint8_t>(data.size() & 0xFF));
    }
    // An empty answer skips chunking and returns a bare 90 00. A new command replaces any answer
    // still pending.
    if (m_chunk > 0 && !data.empty()) {
        m_pending = data;
        return sw(0x61, static_cast<uint8_t>(std::min(m_chunk, data.size()) & 0xFF));
    }
    Bytes out = data;
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

usbemu::UsbInterface ccidInterface(uint8_t number, uint8_t outEp, uint8_t inEp, uint8_t intEp, const char* name) {
    usbemu::UsbInterface itf;
    itf.number = number;
    itf.interfaceClass = 0x0B;
    itf.name = name != nullptr ? name : "";
    if (outEp != 0) itf.endpoints.push_back({outEp, usbemu::kUsbBulk, 64, 0});
    if (inEp != 0) itf.endpoints.push_back({inEp, usbemu::kUsbBulk, 64, 0});
    if (intEp != 0) itf.endpoints.push_back({intEp, usbemu::kUsbInterrupt, 8, 10});
    // CCID functional descriptor: bLength 54, type 21, bcdCCID 1.10, one
    // slot, 5 V, T=0 and T=1, the rest left at zero but for a recognisable
    // bMaxCCIDBusySlots in the last byte.
    Bytes d(54, 0);
    // bcdCCID goes in little-endian, so 1.10 is written as 10 01. Byte 4, bMaxSlotIndex, stays 0,
    // which means a single slot.
    d[0] = 54;
    d[1] = 0x21;
    d[2] = 0x10;
    d[3] = 0x01;
    d[5] = 0x01;
    d[6] = 0x03;
    d[53] = 0x01;
    itf.classDescriptors = d;
    return itf;
}

usbemu::UsbDeviceDesc ccidReaderDesc(uint16_t vendorId, uint16_t productId, bool withInterrupt) {
    usbemu::UsbDeviceDesc desc;
    desc.vendorId = vendorId;
    desc.productId = productId;
    desc.product = "Emulated CCID reader";
    desc.interfaces.push_back(ccidInterface(0, 0x01, 0x82, withInterrupt ? 0x83 : 0, "Reader A"));
    desc.interfaces.push_back(ccidInterface(1, 0x04, 0x85, withInterrupt ? 0x86 : 0, "Reader B"));
    return desc;
}

// The interrupt endpoint only needs to match ccidInterface's intEp when notify is used. hostRead
// returns 0 for any endpoint other than inEp and intEp.
CcidReaderEmulator::CcidReaderEmulator(uint8_t outEp, uint8_t inEp, uint8_t intEp)
    : m_outEp(outEp), m_inEp(inEp), m_intEp(intEp) {
    // A fixed 19-byte answer to reset that tests can compare.
    m_atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46,
             0x53, 0x05, 0x10, 0x00, 0x11, 0x71, 0xDF, 0x00, 0x00};
}

void CcidReaderEmulator::setAtr(Bytes atr) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_atr = std::move(atr);
}

void CcidReaderEmulator::setCard(std::function<Bytes(const Bytes&)> card) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_card = std::move(card);
}

void CcidReaderEmulator::timeExtensionsNext(unsigned count) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_timeExtensions = count;
}
void CcidReaderEmulator::failNext() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_fail = true;
}
void CcidReaderEmulator::shortNext() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_short = true;
}
void CcidReaderEmulator::lyingNext() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_lying = true;
}
void CcidReaderEmulator::staleNext() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_stale = true;
}
void CcidReaderEmulator::holdNext() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_hold = true;
}
// Held replies move to bulk IN in their original order. The device is woken only after the lock is
// released, by which time the replies are already queued.
void CcidReaderEmulator::release() {
    {
        std::lock_guard<std::mutex> l(m_mutex);
        while (!m_held.empty()) {
            m_bulkIn.push_back(m_held.front());
            m_held.pop_front();
        }
    }
    if (m_device != nullptr) m_device->wake();
}

// The reply is 0x50 followed by the caller's slot bytes, queued on the interrupt endpoint.
void CcidReaderEmulator::notify(const Bytes& slotBytes) {
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Bytes msg{0x50};
        msg.insert(msg.end(), slotBytes.begin(), slotBytes.end());
        m_interrupt.push_back(msg);
    }
    if (m_device != nullptr) m_device->wake();
}

std::vector<CcidMessage> CcidReaderEmulator::messages() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_messages;
}

// Builds a 10-byte header plus data. dwLength is little-endian in bytes 1 to 4, so a 2-byte
// payload gives 02 00 00 00. Byte 5, the slot, is always 0 whatever slot the request named.
Bytes CcidReaderEmulator::reply(uint8_t type, uint8_t seq, uint8_t status, uint8_t error, const Bytes& data) const {
    Bytes r(10 + data.size(), 0);
    const uint32_t n = static_cast<uint32_t>(data.size());
    r[0] = type;
    for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    r[5] = 0;
    r[6] = seq;
    r[7] = status;
    r[8] = error;
    r[9] = 0;
    std::copy(data.begin(), data.end(), r.begin() + 10);
    return r;
}

// PowerOn replies with a DataBlock carrying the ATR. PowerOff makes later replies report bStatus
// 01. XfrBlock reaches the card even while the slot is unpowered, but then reports status 01.
void CcidReaderEmulator::handle(const CcidMessage& m) {
    m_messages.push_back(m);
    uint8_t replyType = 0x81;
    Bytes data;
    switch (m.type) {
        case 0x62:
            m_powered = true;
            replyType = 0x80;
            data = m_atr;
            break;
        case 0x63:
            m_powered = false;
            break;
        case 0x65:
            break;
        case 0x6F:
            replyType = 0x80;
            if (m_card) data = m_card(m.data);
            break;
        default:
            break;
    }
    // The hold switch routes every reply for this message, including stale and time-extension
    // replies, into m_held.
    std::deque<Bytes>& q = m_hold ? m_held : m_bulkIn;
    m_hold = false;
    // The stale reply carries bSeq one below the request's and goes before the time extensions. A
    // request with bSeq 0 therefore gets a stale reply with bSeq FF.
    if (m_stale) {
        m_stale = false;
        q.push_back(reply(replyType, static_cast<uint8_t>(m.seq - 1), 0x00, 0x00, Bytes{0x6A, 0x82}));
    }
    for (; m_timeExtensions > 0; --m_timeExtensions) q.push_back(reply(replyType, m.seq, 0x80, 0x01, {}));
    // Time extensions are still sent before a failure, and the failure takes the place of the real
    // reply.
    if (m_fail) {
        m_fail = false;
        q.push_back(reply(replyType, m.seq, 0x41, 0xFE, {}));
        return;
    }
    Bytes r = reply(replyType, m.seq, m_powered ? 0x00 : 0x01, 0x00, data);
    // Short takes precedence over lying when both are set. Example of lying: a 2-byte payload is
    // announced as 42 bytes.
    if (m_short) {
        m_short = false;
        r.resize(5);
    } else if (m_lying) {
        m_lying = false;
        const uint32_t n = static_cast<uint32_t>(data.size() + 40);
        for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    }
    q.push_back(r);
}

// Messages may span several writes or share one. Example: a header announcing 5 data bytes
// followed by 3 bytes waits until 2 more bytes arrive. Writes to any endpoint other than the OUT
// endpoint are dropped.
void CcidReaderEmulator::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    if (ep != m_outEp) return;
    std::lock_guard<std::mutex> l(m_mutex);
    m_partial.insert(m_partial.end(), data, data + n);
    while (m_partial.size() >= 10) {
        const size_t len = le32(m_partial.data() + 1);
        if (m_partial.size() < 10 + len) break;
        CcidMessage m;
        m.type = m_partial[0];
        m.slot = m_partial[5];
        m.seq = m_partial[6];
        m.data.assign(m_partial.begin() + 10, m_partial.begin() + 10 + static_cast<std::ptrdiff_t>(len));
        m_partial.erase(m_partial.begin(), m_partial.begin() + 10 + static_cast<std::ptrdiff_t>(len));
        handle(m);
    }
}

// A read smaller than the front message takes part of it and leaves the rest in place. Example: a
// 12-byte reply read with max 8 returns 8 bytes and then 4.
size_t CcidReaderEmulator::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    std::lock_guard<std::mutex> l(m_mutex);
    std::deque<Bytes>* q = ep == m_inEp ? &m_bulkIn : ep == m_intEp ? &m_interrupt : nullptr;
    if (q == nullptr || q->empty()) return 0;
    Bytes& front = q->front();
    const size_t n = std::min(max, front.size());
    std::memcpy(buf, front.data(), n);
    if (n == front.size())
        q->pop_front();
    else
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

}  // namespace ccidemu

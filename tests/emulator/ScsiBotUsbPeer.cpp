/*
 * Turns Bulk-Only mass-storage traffic into target commands. hostWrote() reads a 31-byte wrapper
 * from the OUT endpoint, or collects the data-out bytes of the current command. Once a command is
 * complete, finishCommand() runs it on the target and queues the IN data and the 13-byte status
 * wrapper as separate units. hostRead() hands those units out one transfer at a time. All of this
 * state, along with the queued reply edits, is shared under m_mutex.
 */
#include "ScsiBotUsbPeer.h"

#include <algorithm>
#include <cstring>

namespace scsiemu {

namespace {

// Little-endian decoding, as the wrapper fields use it: bytes 10 00 00 00 give 16.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

usbemu::UsbDeviceDesc bulkOnlyUsbDesc(uint16_t vendorId, uint16_t productId, bool storageDriverBound) {
    usbemu::UsbDeviceDesc desc;
    desc.vendorId = vendorId;
    desc.productId = productId;
    desc.manufacturer = "VXEMU";
    desc.product = "Disk controller loader (emulated)";
    usbemu::UsbInterface itf;
    itf.number = 0;
    itf.interfaceClass = 0x08;
    itf.interfaceSubClass = 0x06;
    itf.interfaceProtocol = 0x50;
    // 0x81 has the direction bit set, so it is the IN endpoint; 0x02 is the OUT endpoint.
    itf.endpoints.push_back({0x81, usbemu::kUsbBulk, 512, 0});
    itf.endpoints.push_back({0x02, usbemu::kUsbBulk, 512, 0});
    itf.kernelDriverBound = storageDriverBound;
    desc.interfaces.push_back(itf);
    return desc;
}

ScsiBotUsbPeer::ScsiBotUsbPeer(ScsiTargetEmulator& target, uint8_t outEp, uint8_t inEp)
    : m_target(target), m_outEp(outEp), m_inEp(inEp) {}

void ScsiBotUsbPeer::attach(usbemu::EmulatedUsbDevice& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = &device;
}

// Before attach() this does nothing. The device pointer is read under the lock, but the harness
// call runs outside it.
void ScsiBotUsbPeer::stallNext(uint8_t ep, unsigned count) {
    usbemu::EmulatedUsbDevice* d;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        d = m_device;
    }
    if (d != nullptr) d->stallNext(ep, count);
}

void ScsiBotUsbPeer::editNextReply(ReplyEdit edit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_edits.push_back(std::move(edit));
}

void ScsiBotUsbPeer::finishCommand() {
    ScsiCommand c;
    c.cdb = m_current.block;
    // Bit 7 of the wrapper flags marks device-to-host. A zero data length gives DataDir::None
    // whatever the flags say.
    const bool in = (m_current.flags & 0x80) != 0;
    if (m_current.dataLength == 0)
        c.dir = DataDir::None;
    else if (in)
        c.dir = DataDir::FromDevice;
    else
        c.dir = DataDir::ToDevice;
    c.dataOut = m_dataOut;
    c.dataInLen = in ? m_current.dataLength : 0;
    const ScsiReply r = m_target.execute(c);

    // A phase error overrides CHECK CONDITION: status 2 wins when both are set.
    uint8_t status = 0;
    if (r.status != kStatusGood) status = 1;
    if (r.phaseError) status = 2;
    Bytes data = r.dataIn;
    // The CHECK CONDITION reply carries no data, so an IN command of 512 bytes still gets 512 zero
    // bytes before its status.
    if (in && status == 1) data.resize(m_current.dataLength, 0);  // the data phase is still completed
    const uint32_t sent = in ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(m_dataOut.size());
    Bytes csw(13, 0);
    std::memcpy(csw.data(), "USBS", 4);
    putLe32(csw.data() + 4, m_current.tag + (m_target.takeWrongCswTag() ? 1 : 0));
    // The residue is the length asked for minus the length moved, floored at zero. For example,
    // 512 asked with 36 returned gives 476.
    putLe32(csw.data() + 8, m_current.dataLength - std::min(m_current.dataLength, sent));
    csw[12] = status;
    // Edits are consumed one per command, in FIFO order. They run after the residue is computed,
    // so changing the data does not change the residue unless the edit also rewrites the status
    // wrapper.
    if (!m_edits.empty()) {
        m_edits.front()(data, csw);
        m_edits.pop_front();
    }
    // An IN command with no data queues only the status wrapper, so the next IN read gets it
    // directly.
    if (in && !data.empty()) m_inUnits.push_back(data);
    m_inUnits.push_back(csw);
    m_inDataOut = false;
    m_dataOut.clear();
}

void ScsiBotUsbPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    if (ep != m_outEp) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // During a data-out phase every write counts as data, even one that looks like a wrapper. The
    // command runs once the collected bytes reach the wrapper's length, for example two 256-byte
    // writes for 512.
    if (m_inDataOut) {
        m_dataOut.insert(m_dataOut.end(), data, data + n);
        m_allDataOut.insert(m_allDataOut.end(), data, data + n);
        if (m_dataOut.size() >= m_current.dataLength) finishCommand();
        return;
    }
    // The command block length byte is capped at 16, so a larger value cannot read past the 31
    // bytes.
    if (n != 31 || std::memcmp(data, "USBC", 4) != 0) return;  // not a wrapper: ignored
    CbwSeen w;
    w.raw.assign(data, data + n);
    w.tag = le32(data + 4);
    w.dataLength = le32(data + 8);
    w.flags = data[12];
    w.lun = data[13];
    w.block.assign(data + 15, data + 15 + std::min<size_t>(data[14], 16));
    m_wrappers.push_back(w);
    m_current = w;
    m_dataOut.clear();
    // Only host-to-device commands with data wait for more writes. Every other command is answered
    // at once.
    if ((w.flags & 0x80) == 0 && w.dataLength > 0)
        m_inDataOut = true;
    else
        finishCommand();
}

size_t ScsiBotUsbPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    if (ep != m_inEp || max == 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inUnits.empty()) return 0;
    Bytes& unit = m_inUnits.front();
    // A read smaller than the front unit returns its head and keeps the rest for the next read.
    // For example, a 1024-byte unit read with max 512 takes two reads.
    const size_t n = std::min(max, unit.size());
    std::memcpy(buf, unit.data(), n);
    if (n == unit.size())
        m_inUnits.pop_front();
    else
        unit.erase(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Only pending traffic is dropped. Recorded wrappers, all data-out bytes and queued edits remain.
void ScsiBotUsbPeer::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inUnits.clear();
    m_inDataOut = false;
    m_dataOut.clear();
}

std::vector<CbwSeen> ScsiBotUsbPeer::wrappers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wrappers;
}

Bytes ScsiBotUsbPeer::dataReceived() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allDataOut;
}

}  // namespace scsiemu

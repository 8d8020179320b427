// Puts a byte-level device with the emulators' byte interface (hostWrite /
// hostRead, e.g. the lock-module peer) behind the umockdev USB harness as a
// vendor-class device: bulk OUT 0x01 feeds it, each bulk IN 0x81 transfer
// takes one answer unit (the rest of a unit longer than the transfer goes
// with the next one). The device must answer within hostWrite.
#pragma once

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "harness/UsbEmulation.h"

namespace fpemu {

template <class Device>
class LinePeerUsbAdapter : public usbemu::UsbBytePeer {
public:
    explicit LinePeerUsbAdapter(Device& device, uint8_t outEp = 0x01, uint8_t inEp = 0x81)
        : m_device(device), m_outEp(outEp), m_inEp(inEp) {}

    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override {
        if (ep == m_outEp) m_device.hostWrite(data, n);
    }
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override {
        if (ep != m_inEp) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_rest.empty() && !m_device.hostRead(m_rest, std::chrono::milliseconds(0))) return 0;
        const size_t n = m_rest.size() < max ? m_rest.size() : max;
        std::memcpy(buf, m_rest.data(), n);
        m_rest.erase(m_rest.begin(), m_rest.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void reset() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rest.clear();
    }

private:
    Device& m_device;
    const uint8_t m_outEp;
    const uint8_t m_inEp;
    std::mutex m_mutex;
    std::vector<uint8_t> m_rest;
};

}  // namespace fpemu

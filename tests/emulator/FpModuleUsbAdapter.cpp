#include "FpModuleUsbAdapter.h"

#include <algorithm>
#include <cstring>

namespace fpemu {

usbemu::UsbDeviceDesc fpModuleUsbDesc(uint16_t vendorId, uint16_t productId, bool withInterrupt) {
    usbemu::UsbDeviceDesc desc = usbemu::vendorClassDevice(vendorId, productId, withInterrupt);
    desc.manufacturer = "VXEMU";
    desc.product = "Fingerprint module (emulated)";
    return desc;
}

FpModuleUsbPeer::FpModuleUsbPeer(FpModuleEmulator& emu, uint8_t outEp, uint8_t inEp)
    : m_emu(emu), m_outEp(outEp), m_inEp(inEp) {
    m_emu.setAnswerListener([this] {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_kick = true;
        }
        m_cv.notify_all();
    });
    m_waker = std::thread([this] { wakerLoop(); });
}

FpModuleUsbPeer::~FpModuleUsbPeer() {
    m_emu.setAnswerListener(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_waker.join();
}

void FpModuleUsbPeer::attach(usbemu::EmulatedUsbDevice& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = &device;
    m_kick = true;
    m_cv.notify_all();
}

void FpModuleUsbPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    if (ep != m_outEp || data == nullptr) return;
    m_emu.hostWrite(data, n);
}

size_t FpModuleUsbPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    if (ep != m_inEp || buf == nullptr || max == 0) return 0;  // no interrupt traffic (yet)
    Bytes unit;
    if (!m_rest.empty()) {
        unit.swap(m_rest);
    } else if (!m_emu.hostRead(unit, std::chrono::milliseconds(0))) {
        return 0;  // nothing ready: the transfer stays pending
    }
    const size_t n = std::min(unit.size(), max);
    std::memcpy(buf, unit.data(), n);
    if (n < unit.size()) m_rest.assign(unit.begin() + static_cast<std::ptrdiff_t>(n), unit.end());
    {
        // A late answer queued behind this one may need a wake-up of its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kick = true;
    }
    m_cv.notify_all();
    return n;
}

void FpModuleUsbPeer::reset() {
    m_rest.clear();
    m_emu.resetStream();
}

// Wakes the harness when a queued answer becomes ready. Answers ready at
// once are picked up by the harness itself after the OUT transfer; this
// covers the late ones.
void FpModuleUsbPeer::wakerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (!m_kick) {
            m_cv.wait(lock, [this] { return m_stop || m_kick; });
            continue;
        }
        auto in = m_emu.nextAnswerIn();
        if (!in) {
            m_kick = false;
            continue;
        }
        if (in->count() > 0) {
            m_cv.wait_for(lock, *in, [this] { return m_stop; });
            continue;
        }
        m_kick = false;
        usbemu::EmulatedUsbDevice* dev = m_device;
        lock.unlock();
        if (dev) dev->wake();
        lock.lock();
        // wake() hands the answer to a pending transfer if there is one;
        // otherwise the next IN transfer takes it directly.
    }
}

}  // namespace fpemu

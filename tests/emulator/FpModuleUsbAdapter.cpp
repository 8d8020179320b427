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
    usbemu::EmulatedUsbDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        device = m_device;
    }
    // Still alive (its destruction would have cleared m_device); called
    // without m_mutex, which the device's pump takes under its own lock.
    if (device != nullptr) device->setGoneListener(nullptr);
    m_cv.notify_all();
    m_waker.join();
}

void FpModuleUsbPeer::attach(usbemu::EmulatedUsbDevice& device) {
    device.setGoneListener([this] { deviceGone(); });
    usbemu::EmulatedUsbDevice* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_device;
        m_device = &device;
        m_kick = true;
    }
    m_cv.notify_all();
    if (previous != nullptr && previous != &device) previous->setGoneListener(nullptr);
}

void FpModuleUsbPeer::deviceGone() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_device = nullptr;
    m_cv.wait(lock, [this] { return !m_waking; });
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
        if (dev == nullptr) continue;
        m_waking = true;
        lock.unlock();
        dev->wake();
        lock.lock();
        m_waking = false;
        m_cv.notify_all();
        // wake() hands the answer to a pending transfer if there is one;
        // otherwise the next IN transfer takes it directly.
    }
}

}  // namespace fpemu

#include "FpModuleUsbReplug.h"

namespace fpemu {

ReenumeratingUsbModule::ReenumeratingUsbModule(usbemu::UsbEmulation& usb, FpModuleEmulator& emu,
                                               const usbemu::UsbDeviceDesc& appDesc,
                                               const usbemu::UsbDeviceDesc& loaderDesc)
    : m_usb(usb), m_emu(emu), m_appDesc(appDesc), m_loaderDesc(loaderDesc) {
    plug(UsbPersonality::Application);
    m_thread = std::thread([this] { loop(); });
}

ReenumeratingUsbModule::~ReenumeratingUsbModule() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
    unplug();
}

void ReenumeratingUsbModule::unplug() {
    if (m_device == nullptr) return;
    // The peer leaves first: its waker thread may be handing the device an
    // answer right now, so the device must outlive it; with no peer the
    // harness no longer calls into it either.
    m_device->setPeer(nullptr);
    m_peer.reset();
    m_usb.remove(*m_device);
    m_device = nullptr;
}

void ReenumeratingUsbModule::request(UsbPersonality p) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wanted = p;
        m_pending = true;
    }
    m_cv.notify_all();
}

bool ReenumeratingUsbModule::waitFor(UsbPersonality p, std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, max, [&] { return !m_pending && m_current == p; });
}

UsbPersonality ReenumeratingUsbModule::personality() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

std::string ReenumeratingUsbModule::path() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

unsigned ReenumeratingUsbModule::replugs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replugs;
}

void ReenumeratingUsbModule::plug(UsbPersonality p) {
    unplug();
    m_emu.resetStream();
    m_peer.reset(new FpModuleUsbPeer(m_emu));
    m_device = &m_usb.add(p == UsbPersonality::Loader ? m_loaderDesc : m_appDesc, m_peer.get());
    m_peer->attach(*m_device);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = m_device->path();
    m_current = p;
}

void ReenumeratingUsbModule::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || m_pending; });
        if (m_stop) return;
        const UsbPersonality p = m_wanted;
        lock.unlock();
        // The last answer of the old firmware (if any) leaves before the
        // restart (a host that never reads it loses it after 5 s).
        for (int i = 0; i < 2500 && m_emu.pendingAnswers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        plug(p);
        lock.lock();
        ++m_replugs;
        if (m_wanted == p) m_pending = false;
        m_cv.notify_all();
    }
}

}  // namespace fpemu

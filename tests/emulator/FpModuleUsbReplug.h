// A module on the umockdev USB harness that re-enumerates: when its firmware
// restarts (into its loader after FD, or into the new firmware after an
// update) it leaves the bus and comes back under other ids, as real modules
// do. The switch runs on a thread of its own, outside the emulator's and the
// harness's callbacks: the old device is removed (a host transfer still
// pending on it ends with "no device"), and a new one is added with the
// descriptors of the new personality and a fresh peer over the same emulator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace fpemu {

enum class UsbPersonality { Application, Loader };

class ReenumeratingUsbModule {
public:
    ReenumeratingUsbModule(usbemu::UsbEmulation& usb, FpModuleEmulator& emu, const usbemu::UsbDeviceDesc& appDesc,
                           const usbemu::UsbDeviceDesc& loaderDesc);
    ~ReenumeratingUsbModule();
    ReenumeratingUsbModule(const ReenumeratingUsbModule&) = delete;
    ReenumeratingUsbModule& operator=(const ReenumeratingUsbModule&) = delete;

    // Ask for a re-enumeration as `p`. Cheap and non-blocking: safe to call
    // from the emulator's restart hooks (under its lock).
    void request(UsbPersonality p);
    // Waits (at most `max`) until the module is on the bus as `p`.
    bool waitFor(UsbPersonality p, std::chrono::milliseconds max);

    UsbPersonality personality() const;
    std::string path() const;
    unsigned replugs() const;

private:
    void loop();
    void plug(UsbPersonality p);
    void unplug();

    usbemu::UsbEmulation& m_usb;
    FpModuleEmulator& m_emu;
    const usbemu::UsbDeviceDesc m_appDesc;
    const usbemu::UsbDeviceDesc m_loaderDesc;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_pending = false;
    UsbPersonality m_wanted = UsbPersonality::Application;
    UsbPersonality m_current = UsbPersonality::Application;
    unsigned m_replugs = 0;
    std::string m_path;

    // Owned by the worker thread after construction.
    std::unique_ptr<FpModuleUsbPeer> m_peer;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    std::thread m_thread;
};

}  // namespace fpemu

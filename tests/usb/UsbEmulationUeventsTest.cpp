// The emulation harness's uevents: devices plugged in and out while other
// threads make and end libusb contexts. A program of its own, since libusb
// itself leaks device records when contexts end while devices come and go
// (see lsan.supp); the other harness tests keep the full leak check.
#include <libusb.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness/UsbEmulation.h"

using namespace usbemu;

namespace {

// Devices plugged in and out while the code under test makes and ends its
// own libusb contexts, as every enumeration and connect does: every uevent
// is delivered (umockdev ends the whole process when one finds libusb's
// uevent socket just closed, or its queue full).
TEST(HarnessUevents, PluggingInAndOutWhileContextsComeAndGo) {
    ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbEmulation emu;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> made{0};
    std::thread contexts([&] {
        while (!stop) {
            libusb_context* c = nullptr;
            if (libusb_init(&c) != 0) continue;
            libusb_exit(c);
            ++made;
        }
    });
    while (made.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) emu.remove(emu.add(vendorClassDevice(0x1234, 0x1000 + i), nullptr));
    auto& dev = emu.add(vendorClassDevice(0x1234, 0x5678), nullptr);
    for (int i = 0; i < 100; ++i) {
        dev.unplug();
        dev.replug();
    }
    stop = true;
    contexts.join();

    // Still there for a new context.
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1234, 0x5678);
    EXPECT_NE(h, nullptr);
    if (h) libusb_close(h);
    libusb_exit(ctx);
}

}  // namespace

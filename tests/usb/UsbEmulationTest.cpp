// The emulation harness itself, driven through plain libusb calls.
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/UsbEmulation.h"

using namespace usbemu;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Shared fixture: SetUp stops early unless run under umockdev, so ctx stays null and TearDown then
// skips libusb_exit; TearDown closes h only when a test left it open, so tests that close it
// themselves must set it back to null.
class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        if (h) libusb_close(h);
        if (ctx) libusb_exit(ctx);
    }
    // Returns the first device matching vid and pid, or null when none is present; the handle is
    // not kept, so callers store it in h for TearDown to close.
    libusb_device_handle* openFirst(uint16_t vid, uint16_t pid) {
        return libusb_open_device_with_vid_pid(ctx, vid, pid);
    }
    // Members are destroyed after TearDown, so libusb_exit runs while the emulated devices still
    // exist.
    UsbEmulation emu;
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
};

// With one device added the list holds exactly one entry, expected at bus 1, address 2, with one
// vendor-class interface of three endpoints: OUT 0x01, IN 0x81 and interrupt IN 0x83.
TEST_F(HarnessTest, EnumeratesDescriptors) {
    emu.add(vendorClassDevice(0x1234, 0x5678), nullptr);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 1);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x1234);
    EXPECT_EQ(dd.idProduct, 0x5678);
    EXPECT_EQ(libusb_get_bus_number(list[0]), 1);
    EXPECT_EQ(libusb_get_device_address(list[0]), 2);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const auto& alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, 0xFF);
    ASSERT_EQ(alt.bNumEndpoints, 3);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x81);
    EXPECT_EQ(alt.endpoint[2].bEndpointAddress, 0x83);
    EXPECT_EQ(alt.endpoint[2].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
    libusb_free_config_descriptor(cfg);
    // The second argument 1 also drops the reference each listed device held.
    libusb_free_device_list(list, 1);
}

TEST_F(HarnessTest, BulkOutAndIn) {
    ScriptedPeer peer;
    // Whatever is written to 0x01 comes back as the next answer read on 0x81.
    peer.echo(0x01, 0x81);
    auto& dev = emu.add(vendorClassDevice(0x1234, 0x5678), &peer);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_TRUE(dev.claimed(0));
    unsigned char out[] = {1, 2, 3, 4, 5};
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, out, sizeof out, &n, 1000), 0);
    EXPECT_EQ(n, 5);
    // The buffer is far larger than the answer, so the read shows that an IN ends at the answer's
    // length: n is 5, not the buffer size.
    std::vector<unsigned char> in(102400);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, in.data(), static_cast<int>(in.size()), &n, 1000), 0);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::vector<unsigned char>(in.begin(), in.begin() + 5), std::vector<unsigned char>(out, out + 5));
    EXPECT_EQ(peer.written(0x01), std::vector<uint8_t>(out, out + 5));

    peer.queueAnswer(0x83, {9, 8});
    ASSERT_EQ(libusb_interrupt_transfer(h, 0x83, in.data(), 64, &n, 1000), 0);
    EXPECT_EQ(n, 2);
    // The log keeps every step in order; an OUT entry carries endpoint and byte count, an IN entry
    // only the endpoint.
    EXPECT_THAT(dev.log(), ElementsAre("open", "claim 0", "out 01 5", "in 81", "in 83"));
}

TEST_F(HarnessTest, StringDescriptors) {
    UsbDeviceDesc desc = vendorClassDevice(0x1234, 0x5678);
    desc.product = "Widget";
    desc.interfaces[0].name = "Vendor port";
    emu.add(desc, nullptr);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    unsigned char text[64];
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &dd), 0);
    // The ASCII call returns the length without the terminator, 6 for "Widget" and 11 below for
    // "Vendor port", and terminates the text so STREQ can compare it.
    ASSERT_EQ(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof text), 6);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Widget");
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &cfg), 0);
    uint8_t index = cfg->interface[0].altsetting[0].iInterface;
    libusb_free_config_descriptor(cfg);
    ASSERT_EQ(libusb_get_string_descriptor_ascii(h, index, text, sizeof text), 11);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Vendor port");
}

// Each injected fault reaches libusb as its own error code.
TEST_F(HarnessTest, FaultInjection) {
    ScriptedPeer peer;
    auto& dev = emu.add(vendorClassDevice(0x1234, 0x5678), &peer);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char buf[64] = {0};
    int n = 0;

    // Each injected fault applies to the next transfer on that endpoint only; the hang is cut
    // short by the 50 ms time-out.
    dev.stallNext(0x01);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &n, 1000), LIBUSB_ERROR_PIPE);
    dev.ioErrorNext(0x01);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &n, 1000), LIBUSB_ERROR_IO);
    dev.hangNext(0x01);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &n, 50), LIBUSB_ERROR_TIMEOUT);
    // No answer queued: an IN times out, and the URB was discarded.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_THAT(dev.log(), Contains("discard 81"));
    // No transfer may stay queued in the device after the time-out discarded it.
    EXPECT_EQ(dev.pendingTransfers(), 0u);
    dev.failSubmitNext(0x81, EIO);
    // The submit itself fails; only a non-zero result is checked, not which libusb code EIO
    // becomes.
    EXPECT_NE(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 50), 0);
    // Everything still works afterwards.
    peer.queueAnswer(0x81, {7});
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 1000), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(HarnessTest, KernelDriverBlocksClaimUntilDetached) {
    UsbDeviceDesc desc = vendorClassDevice(0x1234, 0x5678);
    desc.interfaces[0].kernelDriverBound = true;
    auto& dev = emu.add(desc, nullptr);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    // While the kernel driver is bound a claim fails as busy; detaching clears the flag and
    // attaching sets it again.
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_FALSE(dev.kernelDriverBound(0));
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_TRUE(dev.kernelDriverBound(0));
}

// Unplug ends a pending read without a time-out; replug brings the device
// back as a new libusb device.
TEST_F(HarnessTest, UnplugEndsPendingReadAndReplugReturns) {
    auto& dev = emu.add(vendorClassDevice(0x1234, 0x5678), nullptr);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // The 100 ms sleep lets the read below be pending before the unplug; its time-out of 0 waits
    // without limit, so only the unplug can end it, and the 5 s bound catches a read left hanging.
    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dev.unplug();
    });
    unsigned char buf[64];
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 0), LIBUSB_ERROR_NO_DEVICE);
    unplugger.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf, 4, &n, 100), LIBUSB_ERROR_NO_DEVICE);
    // The dead handle is closed and h nulled so TearDown does not close it a second time; after
    // replug a fresh open is needed.
    libusb_close(h);
    h = nullptr;

    dev.replug();
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
}

// Closing the descriptor releases its claims, as the kernel does.
TEST_F(HarnessTest, CloseReleasesClaims) {
    auto& dev = emu.add(vendorClassDevice(0x1234, 0x5678), nullptr);
    h = openFirst(0x1234, 0x5678);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(dev.openHandles(), 1u);
    libusb_close(h);
    h = nullptr;
    // The close may reach the device later than libusb_close returns, so the count is polled for
    // up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && dev.openHandles() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dev.openHandles(), 0u);
    EXPECT_FALSE(dev.claimed(0));
    EXPECT_THAT(dev.log(), ElementsAre("open", "claim 0", "close"));
}

}  // namespace

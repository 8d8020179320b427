// Vendor-class USB transport: the idle monitor and unplugging, through the
// dispatch functions and the real libusb.
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UsbWbfFixture.h"

using namespace usbwbftest;
using ::testing::ElementsAre;

namespace {

// The idle monitor closes an idle handle; the next transfer reopens it. Two
// devices run at once: one with the default idle time (300 ms), one with 800.
TEST_F(UsbWbfTest, IdleMonitorClosesAndNextTransferReopens)
{
    auto& fast = addModule();
    auto& slow = addModule(vendorClassDevice(M, 0x0F3A));
    _deviceIoHandle* hFast = connect(fast.path(0));
    _deviceIoHandle* hSlow = connect(slow.path(0));
    ASSERT_NE(hFast, nullptr);
    ASSERT_NE(hSlow, nullptr);

    _deviceContext monitorDefault = control(0);
    monitorDefault.specialOp = DEVCTX_SPECIAL_USB_IDLE_MONITOR;
    uint64_t idle800 = 800;
    _deviceContext monitor800 = monitorDefault;
    monitor800.specialParam = reinterpret_cast<uintptr_t>(&idle800);
    auto start = Clock::now();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(hFast, &monitorDefault, nullptr, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(DeviceIo_SendCmd_Ex(hSlow, &monitor800, nullptr, 0, nullptr, nullptr), 0u);
    // A second start is a no-op (the 800 ms monitor keeps its idle time).
    ASSERT_EQ(DeviceIo_SendCmd_Ex(hSlow, &monitorDefault, nullptr, 0, nullptr, nullptr), 0u);

    ASSERT_TRUE(waitFor([&] { return fast.openHandles() == 0; }, 5000));
    auto fastClosed = Clock::now() - start;
    EXPECT_GE(fastClosed, std::chrono::milliseconds(300));
    EXPECT_LT(fastClosed, std::chrono::milliseconds(1500));
    EXPECT_EQ(slow.openHandles(), 1u);

    ASSERT_TRUE(waitFor([&] { return slow.openHandles() == 0; }, 5000));
    auto slowClosed = Clock::now() - start;
    EXPECT_GE(slowClosed, std::chrono::milliseconds(800));
    EXPECT_LT(slowClosed, std::chrono::milliseconds(3000));

    // The next transfer opens the device again and claims the interface.
    fast.clearLog();
    EXPECT_EQ(write(hFast, {5}), 0u);
    EXPECT_THAT(actions(fast), ElementsAre("open", "claim 0", "out 01 1"));
    EXPECT_EQ(fast.openHandles(), 1u);
}

// A read that waits longer than the idle time is activity until it ends: the
// monitor neither closes the handle under it nor right after it, so the next
// transfer goes out on the same handle.
TEST_F(UsbWbfTest, SlowReadIsNotFollowedByAClose)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    _deviceContext monitor = control(0);
    monitor.specialOp = DEVCTX_SPECIAL_USB_IDLE_MONITOR;  // 300 ms idle, checked every 200 ms
    ASSERT_EQ(DeviceIo_SendCmd_Ex(h, &monitor, nullptr, 0, nullptr, nullptr), 0u);
    dev.clearLog();

    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        peer.queueAnswer(0x81, {7, 7});
        dev.wake();
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 2000), 0u);
    answer.join();
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 7}));
    // The next transfer a little later, well within the idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(h, {1}), 0u);
    EXPECT_THAT(actions(dev), ElementsAre("in 81", "out 01 1"));
    EXPECT_EQ(dev.openHandles(), 1u);
    EXPECT_EQ(dev.openCount(), 1u);
}

// Unplugging ends a read that has no time-out with the communication error,
// leaves the handle closed, and later transfers fail without hanging.
TEST_F(UsbWbfTest, UnplugDuringRead)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    std::thread unplugger([&] {
        waitFor([&] { return dev.pendingTransfers() == 1; }, 5000);
        dev.unplug();
    });
    std::vector<uint8_t> got;
    auto start = Clock::now();
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 0), 0x80000003u);
    unplugger.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(waitFor([&] { return dev.openHandles() == 0; }, 5000));

    start = Clock::now();
    EXPECT_EQ(write(h, {1}), 0x80000003u);
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 0), 0x80000003u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    disconnect(h);

    // Plugged in again, the device can be connected afresh.
    dev.replug();
    h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write(h, {2}), 0u);
}

}  // namespace

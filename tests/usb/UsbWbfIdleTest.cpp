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

    // Neither closes before its idle time has passed since the monitor
    // started (the waits' bounds only end a wait that fails). The slow one
    // is still open when the fast one is seen closed, unless the test itself
    // got there late.
    ASSERT_TRUE(waitFor([&] { return fast.openHandles() == 0; }, 5000));
    auto fastClosed = Clock::now() - start;
    const bool slowOpen = slow.openHandles() == 1;
    const auto slowChecked = Clock::now() - start;
    EXPECT_GE(fastClosed, std::chrono::milliseconds(300));
    if (slowChecked < std::chrono::milliseconds(799)) {  // 1 ms: the monitor's clock is in whole ms
        EXPECT_TRUE(slowOpen);
    }

    ASSERT_TRUE(waitFor([&] { return slow.openHandles() == 0; }, 5000));
    auto slowClosed = Clock::now() - start;
    EXPECT_GE(slowClosed, std::chrono::milliseconds(800));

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

    // The device answers after more than twice the idle time; the read has
    // no time-out of its own and waits for it.
    Clock::time_point answered;
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        answered = Clock::now();  // the read ends after this
        peer.queueAnswer(0x81, {7, 7});
        dev.wake();
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 0), 0u);
    answer.join();
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 7}));
    // The next transfer one monitor period after the read (the monitor has
    // checked at least once since), within the idle time: on the same
    // handle. A test that got there only after the idle time (a loaded
    // machine) may find the handle closed and opened again, as it should.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(write(h, {1}), 0u);
    // 1 ms: the monitor's clock is in whole ms.
    if (Clock::now() - answered < std::chrono::milliseconds(299)) {
        EXPECT_THAT(actions(dev), ElementsAre("in 81", "out 01 1"));
        EXPECT_EQ(dev.openCount(), 1u);
    } else {
        EXPECT_EQ(actions(dev).front(), "in 81");
        EXPECT_EQ(actions(dev).back(), "out 01 1");
    }
    EXPECT_EQ(dev.openHandles(), 1u);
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

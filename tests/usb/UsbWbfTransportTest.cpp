// Vendor-class USB transport through the dispatch functions and the real
// libusb, against emulated devices: enumeration, connect, transfer modes and
// error recovery.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "USBWBF.h"
#include "UsbWbfFixture.h"
#include "harness/TestThread.h"

using namespace usbwbftest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

namespace {

TEST(UsbWbfErrors, LibusbCodesMapToTransportCodes)
{
    const std::pair<int, uint32_t> table[] = {
        {0, 0},           {-1, 0x80000003}, {-2, 0x80000002}, {-3, 0x80000016}, {-4, 0x80000003},
        {-5, 0x80000003}, {-6, 0x80000015}, {-7, 0x80000013}, {-8, 0x80000001}, {-9, 0x80000003},
        {-10, 0x80000003}, {-11, 0x80000007}, {-12, 0x8000000A}, {-99, 0x80000001}, {-42, 0x80000001},
    };
    for (const auto& row : table) EXPECT_EQ(USBWBF_Inner_Ret_Libusb2DeviceIo(row.first), row.second) << row.first;
}

// Listed ids are found by their row with the bus:address:interface path;
// unlisted ids are not; only the first vendor-class interface is listed.
TEST_F(UsbWbfTest, EnumeratesListedDevicesByRow)
{
    auto& krv = emu.add(vendorClassDevice(M, 0x0F3C), nullptr);       // row 47, last of its list
    auto& egis = emu.add(vendorClassDevice(0x1C7A, 0x1002), nullptr);  // row 95, foreign vendor
    emu.add(vendorClassDevice(0x1234, 0x5678), nullptr);               // no row
    emu.add(vendorClassDevice(0x1C7A, 0x0F3C), nullptr);               // right product, wrong vendor
    UsbDeviceDesc two = vendorClassDevice(M, 0x0F09);                   // row 48
    two.interfaces[0].interfaceClass = 0x03;                             // interface 0 is not vendor-class
    UsbInterface second = vendorClassDevice(M, 0x0F09).interfaces[0];
    second.number = 1;
    UsbInterface third = second;
    third.number = 2;
    two.interfaces.push_back(second);
    two.interfaces.push_back(third);
    auto& dual = emu.add(two, nullptr);

    // The class-3 interface 0 of 0x0F09 is listed by the HID row 49.
    EXPECT_THAT(enumerate(), UnorderedElementsAre(std::make_pair(47u, krv.path(0)), std::make_pair(95u, egis.path(0)),
                                                   std::make_pair(48u, dual.path(1)), std::make_pair(49u, dual.path(0))));
    EXPECT_EQ(krv.path(0), "0001:0002:00");
    EXPECT_EQ(dual.path(1), "0001:0006:01");
    // Enumeration does no device I/O.
    EXPECT_EQ(krv.openCount(), 0u);
}

TEST_F(UsbWbfTest, RowEnumeratorFollowsBufferContract)
{
    emu.add(vendorClassDevice(M, 0x1055), nullptr);  // Common80
    emu.add(vendorClassDevice(M, 0x0F73), nullptr);  // Common80, last of its list
    size_t len = 0, count = 0;
    ASSERT_EQ(USBWBF_EnumDevice_Common80_Ex(nullptr, nullptr, &len, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(len, 2 * 13 + 1u);  // two "0001:000N:00" strings and the final NUL
    std::vector<char> small(len - 1, 'x');
    size_t smallLen = small.size();
    EXPECT_EQ(USBWBF_EnumDevice_Common80_Ex(nullptr, small.data(), &smallLen, &count), 0x80000006u);
    EXPECT_EQ(smallLen, len);
    EXPECT_EQ(small[0], 'x');  // nothing copied
    std::vector<char> buf(len);
    ASSERT_EQ(USBWBF_EnumDevice_Common80_Ex(nullptr, buf.data(), &len, &count), 0u);
    EXPECT_THAT((std::vector<std::string>{buf.data(), buf.data() + 13}),
                UnorderedElementsAre("0001:0002:00", "0001:0003:00"));
    EXPECT_EQ(buf[26], '\0');
    EXPECT_EQ(USBWBF_EnumDevice_Common80_Ex(nullptr, buf.data(), nullptr, &count), 0x80000002u);
}

TEST_F(UsbWbfTest, ConnectByPath)
{
    auto& dev = addModule();
    UsbDeviceDesc noOut = vendorClassDevice(M, kMohKrvPid);
    noOut.interfaces[0].endpoints.erase(noOut.interfaces[0].endpoints.begin());  // drop bulk OUT 0x01
    auto& broken = emu.add(noOut, nullptr);

    uint32_t rc = 0;
    EXPECT_EQ(connect("0001:0063:00", kTypeMohKrv, &rc), nullptr);
    EXPECT_EQ(rc, 0x80000001u);
    EXPECT_EQ(connect(broken.path(0), kTypeMohKrv, &rc), nullptr);
    EXPECT_EQ(rc, 0x8000000Eu);
    EXPECT_EQ(connect("", kTypeMohKrv, &rc), nullptr);
    EXPECT_EQ(rc, 0x80000002u);

    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(dev.claimed(0));
    EXPECT_THAT(actions(dev), ElementsAre("open", "claim 0"));
    disconnect(h);
    // The interface is not released; closing the handle frees it. The
    // emulated device notices the close a moment later.
    EXPECT_TRUE(waitFor([&] { return actions(dev).size() >= 3; }, 5000));
    EXPECT_THAT(actions(dev), ElementsAre("open", "claim 0", "close"));
}

// Every transfer mode moves the bytes it should.
TEST_F(UsbWbfTest, TransferModes)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> got;

    // Mode 1: write.
    ASSERT_EQ(write(h, {1, 2, 3}), 0u);
    EXPECT_EQ(peer.written(0x01), (std::vector<uint8_t>{1, 2, 3}));

    // Mode 2: bulk read of one transfer.
    peer.queueAnswer(0x81, {9, 8, 7, 6});
    ASSERT_EQ(read(h, DEVCTX_MODE_READ, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7, 6}));

    // Mode 4: interrupt read from 0x83.
    peer.queueAnswer(0x83, {0x55});
    ASSERT_EQ(read(h, DEVCTX_MODE_INTERRUPT_READ, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x55}));

    // Write then read, with a control record (mode 0) and without one.
    peer.echo(0x01, 0x81);
    const std::vector<uint8_t> frame{'V', 'X', 'R', 'D', 0xC0, 0x00, 0x02, 0xAB, 0xCD};
    _deviceContext c = control(DEVCTX_MODE_WRITE_READ, 1000);
    std::vector<uint8_t> answer(64);
    size_t len = answer.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(h, &c, frame.data(), frame.size(), answer.data(), &len), 0u);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + static_cast<long>(len)), frame);
    len = answer.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(h, nullptr, frame.data(), frame.size(), answer.data(), &len), 0u);
    EXPECT_EQ(len, frame.size());

    // Bad arguments.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, &c, frame.data(), frame.size(), nullptr, &len), 0x80000002u);
    _deviceContext w = control(DEVCTX_MODE_WRITE);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, &w, nullptr, 4, nullptr, nullptr), 0x80000002u);
    _deviceContext r = control(DEVCTX_MODE_READ);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, &r, nullptr, 0, got.data(), nullptr), 0x80000002u);
    EXPECT_EQ(DeviceIo_Reset_Ex(h, nullptr, nullptr, nullptr), 0u);
}

TEST_F(UsbWbfTest, InterruptReadWithoutEndpointReadsNothing)
{
    auto& dev = addModule(vendorClassDevice(M, kMohKrvPid, /*withInterrupt=*/false));
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(h, DEVCTX_MODE_INTERRUPT_READ, &got), 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_THAT(actions(dev), ElementsAre("open", "claim 0"));
}

// An answer larger than the caller's buffer: short-buffer code, needed size.
TEST_F(UsbWbfTest, ShortBufferReportsNeededSize)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    peer.setResponder(0x01, 0x81, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(30, 0x5A); });
    const uint8_t cmd[4] = {1, 2, 3, 4};
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    size_t len = sizeof out;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, nullptr, cmd, sizeof cmd, out, &len), 0x80000006u);
    EXPECT_EQ(len, 30u);
    EXPECT_EQ(out[0], 0xEE);  // nothing handed out

    peer.queueAnswer(0x81, std::vector<uint8_t>(30, 1));
    std::vector<uint8_t> got;
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 1000, 16), 0x80000006u);
}

// A claim that finds a kernel driver detaches it and claims again.
TEST_F(UsbWbfTest, BusyClaimDetachesKernelDriver)
{
    UsbDeviceDesc desc = vendorClassDevice(M, kMohKrvPid);
    desc.interfaces[0].kernelDriverBound = true;
    auto& dev = addModule(desc);
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    EXPECT_THAT(actions(dev), ElementsAre("open", "claim 0 busy", "detach 0", "claim 0"));
    EXPECT_FALSE(dev.kernelDriverBound(0));
    EXPECT_TRUE(dev.claimed(0));
    EXPECT_EQ(write(h, {1}), 0u);
}

// Write recovery, as the sequence of what the host did on the bus.
TEST_F(UsbWbfTest, WriteRecoverySequences)
{
    struct Case {
        const char* name;
        unsigned ioErrors;
        uint32_t result;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        // libusb answers a claim of an interface its handle already holds
        // without asking the kernel, so those claims leave no trace here.
        {"one error: write again", 1, 0, {"out 01 3 eio", "out 01 3"}},
        {"persistent error: close, reopen, one more round", 2, 0,
         {"out 01 3 eio", "out 01 3 eio", "close", "open", "claim 0", "out 01 3"}},
        {"still failing: four writes in all", 4, 0x80000003,
         {"out 01 3 eio", "out 01 3 eio", "close", "open", "claim 0", "out 01 3 eio", "out 01 3 eio"}},
    };
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.clearLog();
        dev.ioErrorNext(0x01, c.ioErrors);
        EXPECT_EQ(write(h, {7, 7, 7}), c.result);
        EXPECT_THAT(actions(dev), ElementsAreArray(c.actions));
    }
    // A stall counts as an I/O error; a time-out only gets the claim retry.
    dev.clearLog();
    dev.stallNext(0x01);
    EXPECT_EQ(write(h, {1, 2, 3}), 0u);
    EXPECT_THAT(actions(dev), ElementsAre("out 01 3 stall", "out 01 3"));
    dev.clearLog();
    dev.hangNext(0x01, 2);
    EXPECT_EQ(write(h, {1, 2, 3}, 50), 0x80000013u);
    EXPECT_THAT(actions(dev), ElementsAre("out 01 3 hang", "discard 01", "out 01 3 hang", "discard 01"));
}

// A claim that failed at connect is made by the write's retry.
TEST_F(UsbWbfTest, WriteRetryClaimsInterface)
{
    auto& dev = addModule();
    dev.failClaimNext(0, EPERM);
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(dev.claimed(0));
    dev.stallNext(0x01);
    EXPECT_EQ(write(h, {1, 2, 3}), 0u);
    EXPECT_THAT(actions(dev), ElementsAre("open", "claim 0 fail", "autoclaim 0", "out 01 3 stall", "claim 0",
                                          "out 01 3"));
}

// A read error closes and reopens the handle and still reports the error;
// the next read works.
TEST_F(UsbWbfTest, ReadErrorReopensAndReports)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    dev.clearLog();
    dev.ioErrorNext(0x81);
    std::vector<uint8_t> got;
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got), 0x80000003u);
    EXPECT_TRUE(waitFor([&] { return actions(dev).size() >= 4; }, 5000));
    EXPECT_THAT(actions(dev), ElementsAre("in 81 eio", "close", "open", "claim 0"));
    peer.queueAnswer(0x81, {4, 2});
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{4, 2}));

    // A write-then-read exchange returns a read error as it comes.
    dev.clearLog();
    dev.ioErrorNext(0x81);
    const uint8_t cmd[2] = {1, 2};
    uint8_t out[8];
    size_t len = sizeof out;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, nullptr, cmd, sizeof cmd, out, &len), 0x80000003u);
    EXPECT_THAT(actions(dev), ElementsAre("out 01 2", "in 81 eio"));
}

// Time-outs come from the control record, measured by libusb on a monotonic
// clock; a time-out is not followed by a reopen.
TEST_F(UsbWbfTest, ReadTimeOut)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    dev.clearLog();
    std::vector<uint8_t> got;
    auto start = Clock::now();
    EXPECT_EQ(read(h, DEVCTX_MODE_READ, &got, 150), 0x80000013u);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_THAT(actions(dev), ElementsAre("in 81", "discard 81"));
    EXPECT_EQ(dev.openHandles(), 1u);
}

// The direction locks are separate: a write goes through while a read
// without time-out waits for its answer.
TEST_F(UsbWbfTest, WriteProceedsWhileReadWaits)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    peer.echo(0x01, 0x81);
    std::atomic<uint32_t> readResult{0xFFFFFFFF};
    std::vector<uint8_t> got;
    testthread::TestThread reader(
        "reader", [&] { readResult = read(h, DEVCTX_MODE_READ, &got, 0); }, [&] { dev.unplug(); });
    ASSERT_TRUE(waitFor([&] { return dev.pendingTransfers() == 1; }, 5000));
    EXPECT_EQ(write(h, {0x42, 0x43}), 0u);
    reader.join();
    EXPECT_EQ(readResult.load(), 0u);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x42, 0x43}));
}

// Two handles on one path share the mutex pair; the first disconnect must
// not free the pair the second still uses.
TEST_F(UsbWbfTest, TwoHandlesOnOnePath)
{
    auto& dev = addModule();
    _deviceIoHandle* a = connect(dev.path(0));
    _deviceIoHandle* b = connect(dev.path(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    disconnect(a);
    // b's claim failed (a held the interface); its transfer claims again.
    EXPECT_EQ(write(b, {3, 3}), 0u);
    peer.queueAnswer(0x81, {1});
    std::vector<uint8_t> got;
    EXPECT_EQ(read(b, DEVCTX_MODE_READ, &got), 0u);
}

}  // namespace

// The transfer-control record's layout is fixed: 80 bytes, natural alignment.
static_assert(sizeof(_deviceContext) == 80, "control record size");
static_assert(offsetof(_deviceContext, mode) == 0 && offsetof(_deviceContext, specialOp) == 4 &&
                  offsetof(_deviceContext, specialParam) == 8 && offsetof(_deviceContext, reserved1) == 16 &&
                  offsetof(_deviceContext, serialPort) == 20 && offsetof(_deviceContext, timeout) == 32 &&
                  offsetof(_deviceContext, timeout.timeoutMs) == 40 && offsetof(_deviceContext, reserved2) == 48 &&
                  offsetof(_deviceContext, lun) == 52 && offsetof(_deviceContext, lun.lun) == 56 &&
                  offsetof(_deviceContext, reserved3) == 60,
              "control record offsets");

namespace usbwbftest {

// An answer longer than one read request comes whole in one read; an answer
// that ends exactly at a request's end is over when nothing follows.
TEST_F(UsbWbfTest, LongAnswersComeWholeAcrossReadRequests)
{
    auto& dev = addModule();
    _deviceIoHandle* h = connect(dev.path(0));
    ASSERT_NE(h, nullptr);
    for (size_t n : {size_t(40000), USBWBF_RX_REQUEST_SIZE, USBWBF_RX_REQUEST_SIZE + 1, size_t(511)}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> answer(n);
        for (size_t i = 0; i < n; ++i) answer[i] = static_cast<uint8_t>(i * 7 + 3);
        peer.queueAnswer(0x81, answer);
        std::vector<uint8_t> got;
        ASSERT_EQ(read(h, DEVCTX_MODE_READ, &got, 300, 65536), 0u);
        EXPECT_EQ(got, answer);
    }
    disconnect(h);
}

}  // namespace usbwbftest

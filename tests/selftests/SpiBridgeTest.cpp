// The SPI bridge object (SPIAPI_WBFFPModule) on the vendor-class USB
// transport (device type 93) against a scripted bridge behind the real
// libusb: the bytes of each operation, which operations read an answer, and
// the answers handed back.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "BaseAPIEx_SPIKey.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "SPIAPI_WBFFPModule.h"
#include "VendorConstants.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;
// Endpoint addresses: the 0x80 bit marks the device-to-host direction in USB, so sent() reads what
// the host wrote to 0x01 and answers are queued for the host to read on 0x81.
constexpr uint8_t kOut = 0x01, kIn = 0x81;

// One emulated vendor-class device with a scripted peer, opened through the dispatch as type 93,
// with the SPI object bound to a mock binding; each operation gets the same context with a 500 ms
// time-out.
struct Bridge {
    usbemu::UsbEmulation usb;
    usbemu::ScriptedPeer peer;
    _deviceIoHandle* h = nullptr;
    BaseAPIEx_USBMockSPI binding;
    // Members are built in declaration order, so binding already exists when spi takes its
    // address.
    SPIAPI_WBFFPModule spi{&binding};
    _cosDeviceContext ctx{};
    // How many of the peer's received OUT bytes sent() has already handed back.
    size_t seen = 0;

    Bridge() {
        auto& d = usb.add(usbemu::vendorClassDevice(makerUsbVendorId(), 0x0F16), &peer);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 93;
        std::snprintf(e.name, sizeof e.name, "%s", d.path(0).c_str());
        // EXPECT rather than ASSERT because this runs in a constructor; each test checks h itself
        // before using it.
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 500;
    }
    ~Bridge() {
        // Disconnects only when the connect gave a handle.
        if (h != nullptr) DeviceIo_DisConnect_Ex(h, nullptr);
    }
    // The bytes written since the last call.
    Bytes sent() {
        const Bytes all = peer.written(kOut);
        // Slices off what earlier calls returned: after a one-byte 0x92 write, seen is 1, so the
        // next call starts at index 1.
        Bytes out(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return out;
    }
};

TEST(SpiBridge, EachOperationsBytes) {
    SKIP_WITHOUT_UMOCKDEV();
    Bridge b;
    ASSERT_NE(b.h, nullptr);
    // A queued answer stays for getIntLevel: the line operations read nothing.
    b.peer.queueAnswer(kIn, {0x00, 0x07});
    // Reset 1 gives the single byte 0x92 and 0 gives 0x91; setCS with any non-zero value (here 5)
    // gives 0x94 and 0 gives 0x93.
    ASSERT_EQ(b.spi.sensorSetReset(b.h, &b.ctx, 1), R::OK);
    EXPECT_EQ(b.sent(), Bytes{0x92});
    ASSERT_EQ(b.spi.sensorSetReset(b.h, &b.ctx, 0), R::OK);
    EXPECT_EQ(b.sent(), Bytes{0x91});
    ASSERT_EQ(b.spi.setCS(b.h, &b.ctx, 5), R::OK);
    EXPECT_EQ(b.sent(), Bytes{0x94});
    ASSERT_EQ(b.spi.setCS(b.h, &b.ctx, 0), R::OK);
    EXPECT_EQ(b.sent(), Bytes{0x93});
    uint8_t level = 0;
    // Sends 0xA3 with the 16-bit field 00 01 and takes the answer queued earlier: status 0x00,
    // then the level 7.
    ASSERT_EQ(b.spi.getIntLevel(b.h, &b.ctx, &level), R::OK);
    EXPECT_EQ(b.sent(), (Bytes{0xA3, 0x00, 0x01}));
    EXPECT_EQ(level, 7);

    const uint8_t data[3] = {0x01, 0x02, 0x03};
    b.peer.queueAnswer(kIn, {0x00});
    // A write frame is 0xA1, the big-endian length (00 03), then the data; its answer is a single
    // status byte.
    ASSERT_EQ(b.spi.spiWrite(b.h, &b.ctx, data, sizeof data), R::OK);
    EXPECT_EQ(b.sent(), (Bytes{0xA1, 0x00, 0x03, 0x01, 0x02, 0x03}));

    struct ReadCase {
        size_t asked;
        Bytes frame;
    };
    // The frame's length field carries only the low 16 bits of the asked size: 0x10010 goes out as
    // 00 10, the same as 16.
    for (const ReadCase& c : {ReadCase{16, {0xA2, 0x00, 0x10}}, ReadCase{0x10010, {0xA2, 0x00, 0x10}}}) {
        b.peer.queueAnswer(kIn, {0x00, 0xAA, 0xBB, 0xCC});
        size_t len = c.asked;
        std::vector<uint8_t> big(c.asked);
        ASSERT_EQ(b.spi.spiRead(b.h, &b.ctx, big.data(), &len), R::OK);
        EXPECT_EQ(b.sent(), c.frame);
        // The reported length counts only the bytes after the status byte: 4 answer bytes give 3.
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{0xAA, 0xBB, 0xCC}));
    }
    // Null buffer: the read happens, only the length comes back.
    b.peer.queueAnswer(kIn, {0x00, 0x11, 0x22});
    size_t len = 16;
    ASSERT_EQ(b.spi.spiRead(b.h, &b.ctx, nullptr, &len), R::OK);
    // With no buffer, the length of the data (two bytes after the status) still comes back.
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(b.sent(), (Bytes{0xA2, 0x00, 0x10}));
    b.peer.queueAnswer(kIn, {0x00, 0x11, 0x22});
    uint8_t one[1];
    len = 1;
    // Two data bytes do not fit a one-byte buffer: the call fails and len keeps the caller's
    // value.
    EXPECT_EQ(b.spi.spiRead(b.h, &b.ctx, one, &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 1u);
    b.sent();
}

TEST(SpiBridge, StatusesAndRefusals) {
    SKIP_WITHOUT_UMOCKDEV();
    Bridge b;
    ASSERT_NE(b.h, nullptr);
    const uint8_t data[2] = {0x05, 0x06};
    struct Case {
        uint8_t status;
        uint32_t rv;
    };
    // Status 1 maps to DEV_RUN_COMMAND_FAIL, 2 to DEV_TIMEOUT, and another non-zero value such as
    // 9 to UNKOWN.
    for (const Case& c : {Case{1, R::DEV_RUN_COMMAND_FAIL}, Case{2, R::DEV_TIMEOUT}, Case{9, R::UNKOWN}}) {
        b.peer.queueAnswer(kIn, {c.status});
        EXPECT_EQ(b.spi.spiWrite(b.h, &b.ctx, data, sizeof data), c.rv) << int(c.status);
    }
    b.peer.queueAnswer(kIn, {0x00});
    uint8_t level = 0x5A;
    // An answer with only the status byte has no level, so the call fails and level keeps 0x5A.
    EXPECT_EQ(b.spi.getIntLevel(b.h, &b.ctx, &level), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(level, 0x5A);
    b.sent();

    // Refused before anything is written.
    size_t len = 4;
    // 0x10000 bytes, one more than a 16-bit length field holds.
    std::vector<uint8_t> huge(0x10000, 0x33);
    EXPECT_EQ(b.spi.spiWrite(b.h, &b.ctx, huge.data(), huge.size()), R::ARGUMENTBAD);
    EXPECT_EQ(b.spi.spiWrite(b.h, &b.ctx, nullptr, 2), R::ARGUMENTBAD);
    EXPECT_EQ(b.spi.spiWrite(b.h, &b.ctx, data, 0), R::ARGUMENTBAD);
    EXPECT_EQ(b.spi.spiRead(b.h, &b.ctx, huge.data(), nullptr), R::ARGUMENTBAD);
    EXPECT_EQ(b.spi.getIntLevel(b.h, &b.ctx, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(b.sent().empty());
    // The largest write fits its length field.
    b.peer.queueAnswer(kIn, {0x00});
    ASSERT_EQ(b.spi.spiWrite(b.h, &b.ctx, huge.data(), 0xFFFF), R::OK);
    const Bytes w = b.sent();
    // Three header bytes, then the 0xFFFF data bytes.
    ASSERT_EQ(w.size(), 3u + 0xFFFF);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 3), (Bytes{0xA1, 0xFF, 0xFF}));

    SPIAPI_WBFFPModule unbound(nullptr);
    // With no binding each operation fails with BASEAPI_INVALID.
    EXPECT_EQ(unbound.sensorSetReset(b.h, &b.ctx, 1), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.spiRead(b.h, &b.ctx, nullptr, &len), R::BASEAPI_INVALID);
}

}  // namespace

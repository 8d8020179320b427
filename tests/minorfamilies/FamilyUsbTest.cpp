// The mock-SPI bridge on the vendor-class USB transport (device type 93) and
// the simple disk on the Bulk-Only transport (device type 28, the
// fingerprint disk's flash loader), each against its emulated device behind
// the real libusb (umockdev harness).
#include <gtest/gtest.h>

#include <cstring>

#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SPIKey.h"
#include "COSCommon.h"
#include "FamilyTestUtil.h"
#include "FlashLoaderPersonality.h"
#include "RecvParser.h"
#include "ScsiBotUsbPeer.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace {

using famtest::Bytes;
using famtest::hex;
using usbemu::EmulatedUsbDevice;
using usbemu::UsbEmulation;

// Connects to an element of the given device type whose name is the path, cut to the name field by
// snprintf. A failed connect is a test failure, and callers assert on a null handle.
_deviceIoHandle* open(uint32_t type, const std::string& path) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = type;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    _deviceIoHandle* h = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
    return h;
}

// Every transfer gets a 2000 ms limit, so a missing answer fails the test instead of blocking it.
_cosDeviceContext timed() {
    _cosDeviceContext c{};
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = 2000;
    return c;
}

TEST(MockSpiUsb, CommandsOnTheWireAndAnswerStatus) {
    ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbEmulation emu;
    usbemu::ScriptedPeer bridge;
    EmulatedUsbDevice& dev = emu.add(usbemu::vendorClassDevice(makerUsbVendorId(), 0x0F16), &bridge);
    _deviceIoHandle* h = open(93, dev.path(0));
    ASSERT_NE(h, nullptr);
    BaseAPIEx_USBMockSPI binding;
    ProtocalParam_USBMockSPI param;
    _cosDeviceContext ctx = timed();

    CmdSet_Simplest reset, select, write;
    ASSERT_EQ(reset.compose(0x91), 0u);
    ASSERT_EQ(select.compose(0x91, size_t{0x1234}), 0u);
    const uint8_t d[3] = {0x0A, 0x0B, 0x0C};
    ASSERT_EQ(write.compose(0x91, d, sizeof d), 0u);
    for (const CmdSet_Simplest* s : {&reset, &select, &write})
        ASSERT_EQ(binding.sendOutput(h, &ctx, nullptr, nullptr, &param, s), 0u);
    // The bridge records OUT endpoint 0x01 as one stream. The three frames appear back to back,
    // byte for byte as the codec test wraps them.
    EXPECT_EQ(bridge.written(0x01), hex("91 91 1234 91 0003 0A0B0C"));

    struct Case {
        Bytes answer;
        uint8_t status;
        uint32_t parsed;
    };
    const Case cases[] = {{hex("00"), 0x00, 0u}, {hex("02"), 0x02, COSRet::DEV_TIMEOUT}};
    for (const auto& c : cases) {
        // Each answer is queued on IN endpoint 0x81 and unwrapped with its first byte as the
        // status.
        bridge.queueAnswer(0x81, c.answer);
        CmdSet_Simplest ans;
        ASSERT_EQ(ans.resetInData(), 0u);
        ASSERT_EQ(binding.sendInput(h, &ctx, nullptr, nullptr, &param, &ans), 0u);
        EXPECT_EQ(ans.m_status, c.status);
        EXPECT_EQ(RecvParser_Simplest::receiveData2COSRet(ans.m_status), c.parsed);
    }
    bridge.queueAnswer(0x81, hex("00 5566"));
    CmdSet_Simplest ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    ASSERT_EQ(binding.sendInput(h, &ctx, nullptr, nullptr, &param, &ans), 0u);
    // Bytes after the status byte become the data.
    EXPECT_EQ(Bytes(ans.m_inData, ans.m_inData + ans.m_inLen), hex("5566"));
    // The combined send-and-receive call is refused; this binding only works through sendOutput
    // and sendInput.
    EXPECT_EQ(binding.sendCommand(h, &ctx, nullptr, nullptr, &param, &reset, &ans), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(h, nullptr), 0u);
}

TEST(SimpleDiskUsb, ControllerBlocksReachTheFlashLoader) {
    ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
    UsbEmulation emu;
    scsiemu::FlashLoaderPersonality loader;
    scsiemu::ScsiTargetEmulator target{loader};
    scsiemu::ScsiBotUsbPeer peer{target};
    const VendorDiskSettings& s = vendorDiskSettings();
    EmulatedUsbDevice& dev = emu.add(scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, s.loaderProductId), &peer);
    // Binds the SCSI peer to the emulated device it answers for.
    peer.attach(dev);
    _deviceIoHandle* h = open(28, dev.path(0));
    ASSERT_NE(h, nullptr);
    BaseAPIEx_SimpleDisk binding;
    ProtocalParam_SimpleDisk param;
    _cosDeviceContext ctx = timed();

    const uint8_t params[4] = {0x00, 0x00, 0x01, 0x00};
    const Bytes image = hex("DEADBEEF CAFE");
    CmdSet_KVZ program, reboot;
    ASSERT_EQ(program.compose(0xC1, params, sizeof params, image.data(), image.size()), 0u);
    ASSERT_EQ(reboot.compose(0xC9, nullptr, 0, nullptr, 0), 0u);
    // The loader stores the block and the image separately, so blocks[0] has no data and data()[0]
    // holds the image.
    ASSERT_EQ(binding.sendOutput(h, &ctx, nullptr, nullptr, &param, &program), 0u);
    ASSERT_EQ(binding.sendOutput(h, &ctx, nullptr, nullptr, &param, &reboot), 0u);

    CmdSet_KVZ status;
    ASSERT_EQ(status.compose(0xC2, nullptr, 0, nullptr, 0), 0u);
    ASSERT_EQ(status.resetInData(), 0u);
    // readLen sets how many bytes sendInput reads back. sendInput also sends the C2 block, the
    // third one below.
    param.readLen = 2;
    ASSERT_EQ(binding.sendInput(h, &ctx, nullptr, nullptr, &param, &status), 0u);
    EXPECT_EQ(Bytes(status.m_inData, status.m_inData + status.m_inLen), hex("9000"));

    const auto blocks = loader.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // Blocks arrive without the leading length byte the codec test shows.
    EXPECT_EQ(blocks[0], hex("FC C1 00 00 01 00 00000000000000000000"));
    EXPECT_EQ(blocks[1], hex("FC C9"));
    EXPECT_EQ(blocks[2], hex("FC C2"));
    ASSERT_EQ(loader.data().size(), 1u);
    EXPECT_EQ(loader.data()[0], image);

    const uint8_t fifteen[15] = {};
    CmdSet_KVZ tooLong;
    ASSERT_EQ(tooLong.compose(0xC1, fifteen, sizeof fifteen, nullptr, 0), 0u);
    // The parameter count fails in the codec before any transfer, so the loader still holds three
    // blocks.
    EXPECT_EQ(binding.sendOutput(h, &ctx, nullptr, nullptr, &param, &tooLong), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(loader.blocks().size(), 3u);
    EXPECT_EQ(binding.sendCommand(h, &ctx, nullptr, nullptr, &param, &program, &status), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(h, nullptr), 0u);
}

}  // namespace

// End to end: the vendor-class binding sends module commands through the
// dispatch table, the vendor-class transport and the real libusb to the
// emulated fingerprint module on an emulated USB bus (umockdev).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>

#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "FpModuleEmulator.h"
#include "FpModuleUsbAdapter.h"
#include "VendorConstants.h"
#include "WbfTestUtil.h"
#include "harness/UsbEmulation.h"

using namespace wbftest;
using fpemu::FpModuleEmulator;
using fpemu::ModuleState;

namespace {

constexpr uint32_t kTypeMochKrv = 48;  // vendor-class row of product 0x0F09
constexpr uint16_t kMochKrvPid = 0x0F09;

class UsbEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        usb = std::make_unique<usbemu::UsbEmulation>();
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(emu);
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kMochKrvPid), peer.get());
        peer->attach(*device);
        // The 2000 ms time-out leaves room for the 150 ms delayed answer in
        // FaultsSeenThroughTheRealTransport, which lowers it to 300 ms only for its drop and hang
        // cases.
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 2000;
    }
    void TearDown() override {
        if (dev) {
            // The wait below polls up to 400 times at 5 ms, about two seconds, for the open-handle
            // count to reach zero.
            EXPECT_EQ(DeviceIo_DisConnect_Ex(dev, nullptr), 0u);
            // The device sees the close on its own thread, a moment later.
            for (int i = 0; i < 400 && device->openHandles() != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(device->openHandles(), 0u) << "the handle was not closed";
        }
        usb.reset();  // before the peer goes
        peer.reset();
    }

    void connect() {
        // count goes in as the capacity of the 256-entry vector and is then used as the number of
        // entries to scan.
        std::vector<_COSAPI_ENUM_ELEMENT> elements(256);
        size_t count = elements.size();
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
        const _COSAPI_ENUM_ELEMENT* found = nullptr;
        // An entry matches only when its type is the vendor-class row and its name is this
        // emulated device's path; other devices are skipped, and with several matches the last one
        // wins.
        for (size_t i = 0; i < count; ++i)
            if (elements[i].type == kTypeMochKrv && device->path() == elements[i].name) found = &elements[i];
        ASSERT_NE(found, nullptr) << "module not enumerated";
        ASSERT_EQ(DeviceIo_Connect_Ex(found, nullptr, &dev), 0u);
    }

    // The command carries no payload, and a null crypt sends it in plain form; answer is reused
    // across calls, so its input data is reset before each send.
    uint32_t command(uint8_t cmd, CmdSet_SModule& answer, const CmdCryptParam* crypt = nullptr) {
        CmdSet_SModule c;
        c.compose(cmd, nullptr, 0);
        answer.resetInData();
        return bind.sendCommand(dev, &ctx, crypt, nullptr, &param, &c, &answer);
    }

    FpModuleEmulator emu;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    usbemu::EmulatedUsbDevice* device = nullptr;
    _deviceIoHandle* dev = nullptr;
    BaseAPIEx_WBFKey bind;
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
};

}  // namespace

TEST_F(UsbEndToEnd, SerialNumberFromTheEmulatedModule) {
    ASSERT_NO_FATAL_FAILURE(connect());
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA1, a), COSRet::OK);
    ASSERT_NO_FATAL_FAILURE(expectDeviceInfoAnswer(a, emu.snapshot().info));
    EXPECT_EQ(emu.snapshot().history.size(), 1u);
    EXPECT_EQ(emu.snapshot().history[0].cmd, 0xA1);
}

TEST_F(UsbEndToEnd, ConnectTimeCommandsAndUnknownCommand) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const fpemu::ModuleInfo info = emu.snapshot().info;
    CmdSet_SModule a;
    ASSERT_EQ(command(0xB7, a), COSRet::OK);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), Bytes{info.capturesPerEnroll});
    ASSERT_EQ(command(0xA7, a), COSRet::OK);
    // The A7 answer must be 64 bytes with the product id big-endian in its first two bytes, e.g.
    // 0x0F then 0x09 gives 0x0F09.
    ASSERT_EQ(a.m_inLen, 64u);
    EXPECT_EQ((a.m_inData[0] << 8) | a.m_inData[1], info.productId);
    ASSERT_EQ(command(0xA9, a), COSRet::OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.m_inData), a.m_inLen), info.versionText);
    ASSERT_EQ(command(0xFC, a), COSRet::OK);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), info.moduleId);
    // An unknown command still completes as OK at the transport level; the rejection shows only in
    // the answer's status byte.
    ASSERT_EQ(command(0x6E, a), COSRet::OK);
    EXPECT_EQ(a.m_status, fpemu::kStatusUnknownCommand);
}

TEST_F(UsbEndToEnd, FaultsSeenThroughTheRealTransport) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ctx.timeout.timeoutMs = 300;
    CmdSet_SModule a;

    // Each of the two busy answers uses up one command, and the transport returns OK with the busy
    // status left in the answer.
    emu.withState([](ModuleState& s) { s.faults.busyAnswers = 2; });
    EXPECT_EQ(command(0xA1, a), COSRet::OK);
    EXPECT_EQ(a.m_status, fpemu::kStatusBusy);
    EXPECT_EQ(command(0xA1, a), COSRet::OK);
    EXPECT_EQ(a.m_status, fpemu::kStatusBusy);

    emu.withState([](ModuleState& s) { s.faults.corruptCrc = 1; });
    // A bad CRC surfaces as a return code, not as a module status.
    EXPECT_EQ(command(0xA1, a), COSRet::RECEIVE_DATA_INVALID);

    emu.withState([](ModuleState& s) { s.faults.dropAnswers = 1; });
    // With the 300 ms time-out in force, the dropped answer is reported as a device time-out.
    EXPECT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);

    // The next command drains the lost answer's reads first, then reads its own.
    EXPECT_EQ(command(0xA1, a), COSRet::OK);
    // 38 bytes, the A1 answer length, shows that the stale reads were drained and this answer
    // belongs to this command.
    EXPECT_EQ(a.m_inLen, 38u);

    // An answer later than the host's time-out: the host gives up (its
    // answer read is held until the host discards it).
    device->hangNext(0x81);
    EXPECT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);
    // Dropping the held answer keeps it from being read as the reply to the next command.
    emu.discardAnswers();

    // A late answer still inside the time-out is delivered when ready.
    ctx.timeout.timeoutMs = 2000;
    // The 150 ms delay is well inside the restored 2000 ms time-out, so the answer must still
    // arrive.
    emu.withState([](ModuleState& s) {
        s.faults.delayedAnswers = 1;
        s.faults.delayMs = 150;
    });
    ASSERT_EQ(command(0xA1, a), COSRet::OK);
    EXPECT_EQ(a.m_status, 0x00);
    EXPECT_EQ(a.m_inLen, 38u);
}

TEST_F(UsbEndToEnd, EncryptedExchange) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const Bytes key = hex("8899aabbccddeeff0011223344556677");
    std::array<uint8_t, 16> k;
    std::copy(key.begin(), key.end(), k.begin());
    emu.withState([&](ModuleState& s) { s.channel.sessionKey = k; });
    CmdSet_SModule a;
    ASSERT_EQ(command(0xB1, a), COSRet::OK);
    // The key that was given to the emulator, together with the bytes of the B1 answer, sets up
    // SM4-CBC on the binding's side.
    bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), a.m_inData, a.m_inLen);
    bind.m_cryptInUse = &bind.m_crypt;
    ASSERT_EQ(command(0xA1, a, bind.m_cryptInUse), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 38u);
    // The module's history shows that A1 reached it encrypted, not only that the reply decoded.
    EXPECT_TRUE(emu.snapshot().history.back().encrypted);
}

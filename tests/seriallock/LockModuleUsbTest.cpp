// The USB lock module (COS 222, vendor-class USB) and the HID lock module
// (COS 183, HID reports without acknowledgement) through the C interface,
// behind the real libusb (umockdev): the lock-module peer on bulk endpoints,
// and the HID report emulator in front of the APDU peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "LockPacket.h"
#include "COSCommon.h"
#include "DevAPI.h"
#include "HidReportEmulator.h"
#include "LinePeerUsbAdapter.h"
#include "RecvParser.h"
#include "SerialLinePeers.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace {

using fpemu::Bytes;
using usbemu::UsbEmulation;

constexpr uint32_t kUSBLock = 222;
constexpr uint16_t kUSBLockPid = 0x0F19;  // device type 121
constexpr uint32_t kHIDLock = 183;
constexpr uint16_t kHIDLockPid = 0x0F61;  // device type 111

using locktest::lockPacket;

// Fixture for the USB lock tests. Each test adds its own emulated device to emu and then connects
// through the path that emu reports, so the device must exist before connect() is called.
class LockUsb : public ::testing::Test {
protected:
    // The ASSERT fails every test when libusb is not running behind umockdev. The 1000 ms time-out
    // then applies to every call that passes ctx.
    void SetUp() override {
        ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 1000;
    }
    // Only a connection that the test left open is closed here. Tests that disconnect themselves
    // set conn to null first.
    void TearDown() override {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    // The device path travels in the enumeration element's name field. snprintf truncates the path
    // to fit that field and always ends it with a terminator.
    void connect(uint32_t cos, const std::string& path) {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cos;
        std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
        ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    }

    UsbEmulation emu;
    _cosDeviceContext ctx{};
    _COSAPIContext* conn = nullptr;
};

TEST_F(LockUsb, UsbLockSendsLockPacketsOnTheBulkPipe) {
    fpemu::LockModulePeer lock;
    fpemu::LinePeerUsbAdapter<fpemu::LockModulePeer> peer(lock);
    auto& dev = emu.add(usbemu::vendorClassDevice(makerUsbVendorId(), kUSBLockPid, false), &peer);
    connect(kUSBLock, dev.path(0));

    ASSERT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), 0u);
    ASSERT_EQ(COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0), 0u);
    const Bytes clear = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x1A, 0x01, 0x00, 0x20};
    // The clear packet equals lockPacket(0x1A, {0x01}): length 1 + 1 + 2 = 4, and sum
    // 01+00+04+1A+01 = 0x20. Both calls reach the bulk pipe in call order, as two packets.
    EXPECT_EQ(lock.packets(), (std::vector<Bytes>{clear, lockPacket(0xFE, {'V', 'X', 'R', 'D'})}));
    EXPECT_EQ(lock.badPackets(), 0u);

    // A refusing module fails the call although the packet went out.
    lock.acks[0x1A] = {0x01};
    // Confirmation code 0x01 is mapped through the lock-module parser. The packet count of 3 shows
    // that the failed call still wrote its packet.
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), RecvParser_LockModule::receiveData2COSRet(0x01));
    EXPECT_EQ(lock.packets().size(), 3u);

    // Types 2 and 4 only; no version, no baud rate.
    const Bytes built = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x31};
    uint8_t out[64];
    size_t outLen = sizeof out;
    // The module set is refused on this class, but the lock-module set goes through. The peer then
    // sees the packet with its sum appended (01+00+03+31 = 0x35), which is lockPacket(0x31, {}).
    EXPECT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_MODULE, built.data(), built.size(), out, &outLen),
              COSRet::NOT_SUPPORTED);
    ASSERT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_LOCKMODULE, built.data(), built.size(), out, &outLen),
              0u);
    EXPECT_EQ(lock.packets().back(), lockPacket(0x31, {}));
    _COSAPI_DevInfo info{};
    // Flags 0 already return NOT_SUPPORTED here, because this class offers no device-info field at
    // all.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_SwitchSerialParameter(conn, &ctx, 9600, 0, 8, 0, 1), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_FPModule_ToLoader_V2(conn, &ctx, 0, 0), COSRet::ARGUMENTBAD);
}

// The APDU peer answers instruction 0xFB with the version text followed by status word 90 00.
TEST_F(LockUsb, HidLockSpeaksShortApdus) {
    fpemu::ApduPeer apdus;
    const std::string version = "VXLOCK HID 1.07";
    Bytes answer(version.begin(), version.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    apdus.answerIns(0xFB, answer);
    fpemu::HidReportFormat format;
    // These HID reports carry no acknowledgement.
    format.ack = false;
    // Each frame that the report emulator reassembles goes to apdus.answer. The lambda holds apdus
    // by reference, so apdus must outlive reports, which the declaration order guarantees.
    fpemu::HidReportEmulator reports(format, [&apdus](const fpemu::HidBytes& f) { return apdus.answer(f); });
    fpemu::HidReportUsbPeer peer(reports);
    auto& dev = emu.add(fpemu::hidClassDevice(makerUsbVendorId(), kHIDLockPid), &peer);
    connect(kHIDLock, dev.path(0));

    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), version);
    ASSERT_EQ(COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0), 0u);
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), 0u);
    // Each call is one short APDU: class 0x80, the instruction, P1 = P2 = 0, then Lc. ToLoader
    // carries its four tag bytes with Lc = 4. Version and clear carry no data.
    EXPECT_EQ(apdus.apdus(), (std::vector<Bytes>{{0x80, 0xFB, 0x00, 0x00, 0x00},
                                                 {0x80, 0xFE, 0x00, 0x00, 0x04, 'V', 'X', 'R', 'D'},
                                                 {0x80, 0x1A, 0x00, 0x00, 0x00}}));

    // 128 bytes of text are too many; a status word other than 9000 fails.
    Bytes tooLong(128, 'T');
    // 128 text bytes before the status word are refused.
    tooLong.push_back(0x90);
    tooLong.push_back(0x00);
    apdus.answerIns(0xFB, tooLong);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), COSRet::RECEIVE_DATA_INVALID);
    // A status word other than 9000 is mapped through the SKF parser as one 16-bit value.
    apdus.answerIns(0x1A, {0x6A, 0x82});
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), RecvParser_SKF::receiveData2COSRet(0x6A82));

    // The whole-APDU pass-through hands the HID codec a set it does not take.
    const Bytes apdu = {0x80, 0xFB, 0x00, 0x00, 0x00};
    uint8_t out[256];
    size_t outLen = sizeof out;
    const size_t before = apdus.apdus().size();
    // The whole-APDU pass-through is refused by the HID codec, while the DISK set is refused as
    // unsupported. Neither call reaches the APDU peer, which the unchanged count checks.
    EXPECT_EQ(COSAPI_SendCommand(conn, &ctx, apdu.data(), apdu.size(), out, &outLen),
              COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_DISK, apdu.data(), apdu.size(), out, &outLen),
              COSRet::NOT_SUPPORTED);
    EXPECT_EQ(apdus.apdus().size(), before);
}

}  // namespace

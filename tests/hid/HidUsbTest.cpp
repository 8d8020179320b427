// The HID transport through the dispatch functions and the real libusb on an
// emulated HID-class device (umockdev), and both HID bindings end to end
// over it: the HID report emulator in front of the fingerprint-module
// emulator (bare frames) and of the APDU peer in e-wallet mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "FpModuleEmulator.h"
#include "Hid.h"
#include "HidReportEmulator.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"
#include "harness/TestThread.h"
#include "usb/UsbWbfFixture.h"

namespace {

using namespace usbemu;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using Bytes = std::vector<uint8_t>;
using usbwbftest::control;
using usbwbftest::waitFor;

using usbwbftest::M;
constexpr uint32_t kTypeFpModule = 29;  // product 0x0F01
constexpr uint16_t kFpModulePid = 0x0F01;
constexpr uint32_t kTypeEWallet = 5;  // product 0x0102

// Keeps only the log entries that show what the transport did (claims, detaches, attaches,
// releases and transfers). rfind(x, 0) == 0 tests for a prefix, so control transfers, driver
// queries and open/close are dropped.
std::vector<std::string> actions(const EmulatedUsbDevice& dev)
{
    std::vector<std::string> out;
    for (const auto& e : dev.log())
        if (e.rfind("control", 0) != 0 && e.rfind("getdriver", 0) != 0 && e != "open" && e != "close")
            out.push_back(e);
    return out;
}

// Answers every IN transfer with a 64-byte report and notes the size asked.
class SizePeer : public UsbBytePeer {
public:
    void hostWrote(uint8_t, const uint8_t*, size_t) override {}
    size_t hostRead(uint8_t, uint8_t* buf, size_t max) override
    {
        std::lock_guard<std::mutex> lock(m);
        asked.push_back(max);
        const size_t n = std::min<size_t>(max, 64);
        std::memset(buf, 0x5A, n);
        return answer ? n : 0;
    }
    // Guards asked and answer, which the transfer path writes while the test thread reads them.
    std::mutex m;
    std::vector<size_t> asked;
    bool answer = true;
};

// The vendor-class tests' fixture: the testbed and connect/disconnect
// through the dispatch (its scripted peer is not used here).
class HidUsbTest : public usbwbftest::UsbWbfTest {};

// Left column holds libusb error codes; for example -4 (LIBUSB_ERROR_NO_DEVICE) maps to 0x80000001
// and -7 (LIBUSB_ERROR_TIMEOUT) to 0x80000013, the codes the unplug and time-out tests expect. Any
// unlisted code such as -99 also gives 0x80000001.
TEST(HidTransport, LibusbErrorTable)
{
    const std::pair<int, uint32_t> table[] = {
        {0, 0},           {-1, 0x80000003}, {-2, 0x80000002}, {-3, 0x80000016}, {-4, 0x80000001},
        {-5, 0x80000003}, {-6, 0x80000015}, {-7, 0x80000013}, {-8, 0x80000001}, {-9, 0x80000001},
        {-10, 0x80000003}, {-11, 0x80000007}, {-12, 0x8000000A}, {-99, 0x80000001},
    };
    for (const auto& row : table) EXPECT_EQ(Hid_Inner_Ret_Libusb2DeviceIo(row.first), row.second) << row.first;
}

TEST_F(HidUsbTest, ListsClassThreeInterfacesUnderEveryRowOfTheirId)
{
    // One HID device whose id appears in two rows is listed once per row, as types 12 and 26 with
    // the same path.
    auto& d9 = emu.add(fpemu::hidClassDevice(M, 0x00D9), nullptr);
    emu.add(vendorClassDevice(M, kFpModulePid, false), nullptr);  // class FF: not a HID device
    UsbDeviceDesc second = fpemu::hidClassDevice(M, 0x0F52);       // row 81
    UsbInterface vendor = vendorClassDevice(M, 0x0F52, false).interfaces[0];
    // The HID interface becomes number 1 and the vendor interface is put first, so the composite
    // device is listed under its HID interface's path, path(1).
    second.interfaces[0].number = 1;
    second.interfaces.insert(second.interfaces.begin(), vendor);
    auto& kw = emu.add(second, nullptr);

    std::vector<_COSAPI_ENUM_ELEMENT> elements(64);
    size_t count = elements.size();
    ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
    std::vector<std::pair<uint32_t, std::string>> found;
    for (size_t i = 0; i < count; ++i) found.emplace_back(elements[i].type, elements[i].name);
    EXPECT_THAT(found, ::testing::UnorderedElementsAre(std::make_pair(12u, d9.path(0)), std::make_pair(26u, d9.path(0)),
                                                       std::make_pair(81u, kw.path(1))));
    // Enumeration must not open any device.
    EXPECT_EQ(d9.openCount(), 0u);
}

TEST_F(HidUsbTest, ConnectNeedsAnInterruptOutEndpoint)
{
    // false gives a HID device without the interrupt OUT endpoint, so connect fails with
    // 0x8000000E.
    auto& dev = emu.add(fpemu::hidClassDevice(M, kFpModulePid, false), nullptr);
    uint32_t rc = 0;
    EXPECT_EQ(connect(dev.path(0), kTypeFpModule, &rc), nullptr);
    EXPECT_EQ(rc, 0x8000000Eu);
    EXPECT_EQ(connect("0009:0009:00", kTypeFpModule, &rc), nullptr);
    EXPECT_EQ(rc, 0x80000001u);
    // Longer than any enumerated path (the dispatch's element cannot carry it).
    void* raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Hid_Connect_Ex(std::string(600, '1').c_str(), nullptr, &raw), 0x8000000Fu);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(HidUsbTest, FirstWriteClaimsLazilyAndDisconnectReattaches)
{
    ScriptedPeer peer;
    auto& dev = emu.add(fpemu::hidClassDevice(M, kFpModulePid), &peer);
    _deviceIoHandle* h = connect(dev.path(0), kTypeFpModule);
    ASSERT_NE(h, nullptr);
    EXPECT_THAT(actions(dev), ::testing::IsEmpty());  // connect claims nothing
    const Bytes report(64, 0x11);
    _deviceContext c = control(DEVCTX_MODE_WRITE, 1000);
    ASSERT_EQ(DeviceIo_SendCmd_Ex(h, &c, report.data(), report.size(), nullptr, nullptr), 0u);
    // The first write meets a busy interface; the transport then tries a claim, detaches the
    // kernel driver, claims again and sends the 64-byte report.
    EXPECT_THAT(actions(dev), ElementsAre("out 01 busy", "claim 0 busy", "detach 0", "claim 0", "out 01 64"));
    EXPECT_FALSE(dev.kernelDriverBound(0));
    EXPECT_EQ(peer.written(0x01), report);
    dev.clearLog();
    disconnect(h);
    // Disconnect releases interface 0 and gives it back to the kernel driver.
    EXPECT_THAT(actions(dev), ElementsAre("release 0", "attach 0"));
    EXPECT_TRUE(dev.kernelDriverBound(0));
}

TEST_F(HidUsbTest, ReadsAskForTheCallersLengthAndTimeOut)
{
    SizePeer peer;
    auto& dev = emu.add(fpemu::hidClassDevice(M, kFpModulePid), &peer);
    // With no kernel driver bound, the read needs no detach first.
    dev.setKernelDriverBound(0, false);
    _deviceIoHandle* h = connect(dev.path(0), kTypeFpModule);
    ASSERT_NE(h, nullptr);
    _deviceContext c = control(DEVCTX_MODE_READ, 1000);
    Bytes out(64);
    size_t len = 64;
    ASSERT_EQ(DeviceIo_SendCmd_Ex(h, &c, nullptr, 0, out.data(), &len), 0u);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(out, Bytes(64, 0x5A));
    {
        std::lock_guard<std::mutex> lock(peer.m);
        ASSERT_FALSE(peer.asked.empty());
        // The transfer asks for the caller's 64 bytes, not a fixed report size.
        EXPECT_EQ(peer.asked.back(), 64u);
        peer.answer = false;
    }
    c = control(DEVCTX_MODE_READ, 50);
    len = 64;
    // With the peer silent, the 50 ms time-out ends the read with 0x80000013.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(h, &c, nullptr, 0, out.data(), &len), 0x80000013u);
}

TEST_F(HidUsbTest, UnplugEndsAPendingRead)
{
    SizePeer peer;
    peer.answer = false;
    auto& dev = emu.add(fpemu::hidClassDevice(M, kFpModulePid), &peer);
    dev.setKernelDriverBound(0, false);
    _deviceIoHandle* h = connect(dev.path(0), kTypeFpModule);
    ASSERT_NE(h, nullptr);
    std::atomic<uint32_t> result{0xFFFFFFFF};
    testthread::TestThread reader(
        "reader",
        [&] {
            // A time-out of 0 means the read can end only through the unplug.
            _deviceContext c = control(DEVCTX_MODE_READ, 0);  // no time-out
            Bytes out(64);
            size_t len = out.size();
            result = DeviceIo_SendCmd_Ex(h, &c, nullptr, 0, out.data(), &len);
        },
        [&] { dev.unplug(); });
    // Waits until the read is really pending, so the unplug hits an in-flight transfer and not an
    // idle handle.
    ASSERT_TRUE(waitFor([&] { return dev.pendingTransfers() == 1; }, 5000));
    dev.unplug();
    reader.join();
    EXPECT_EQ(result.load(), 0x80000001u);
}

// ---------------------------------------------------------------------------
// End to end.

TEST_F(HidUsbTest, HidKeyBindingReadsTheModuleSerialNumber)
{
    fpemu::FpModuleEmulator module;
    module.withState([](fpemu::ModuleState& s) {
        // Turning off tagFraming gives the bare module frames that the HID key binding expects.
        s.wire.tagFraming = false;
        for (size_t i = 0; i < s.info.serial.size(); ++i) s.info.serial[i] = uint8_t(0x30 + i);
    });
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), fpemu::moduleInner(module));
    fpemu::HidReportUsbPeer peer(reports);
    auto& dev = emu.add(fpemu::hidClassDevice(M, kFpModulePid), &peer);
    _deviceIoHandle* h = connect(dev.path(0), kTypeFpModule);
    ASSERT_NE(h, nullptr);

    BaseAPIEx_HIDKey binding;
    const std::string path = dev.path(0);
    ASSERT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.data()), path.size()), COSRet::OK);
    ProtocalParam_HIDKey p;
    p.timeoutMs = 2000;
    CmdSet_SModule cmd, answer;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), COSRet::OK);
    ASSERT_EQ(answer.resetInData(), COSRet::OK);
    ASSERT_EQ(binding.sendCommand(h, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    ASSERT_GE(answer.m_inLen, 38u);
    const auto serial = module.snapshot().info.serial;
    // Answer bytes 6..37 must hold the serial set above; the slice is 32 bytes long.
    EXPECT_EQ(Bytes(answer.m_inData + 6, answer.m_inData + 38), Bytes(serial.begin(), serial.end()));
    // The HID report emulator recorded the single 0xC0 report id for this exchange.
    EXPECT_EQ(reports.commandIds(), std::vector<uint8_t>{0xC0});

    // A silent device: the parameters' time-out ends the wait.
    p.timeoutMs = 100;
    reports.silenceOnce();
    answer.resetInData();
    EXPECT_EQ(binding.sendCommand(h, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::DEV_TIMEOUT);
    // A wrong header is the layer's own code.
    p.timeoutMs = 2000;
    reports.wrongHeaderOnce();
    answer.resetInData();
    EXPECT_EQ(binding.sendCommand(h, nullptr, nullptr, nullptr, &p, &cmd, &answer), 0x8000000Cu);
}

// The peer answers each APDU with its header followed by the data reversed, which the expected
// answer below is built from.
TEST_F(HidUsbTest, EWalletBindingRunsAnEnvelopedApduOnAKeyedChannel)
{
    fpemu::ApduPeer apdu;
    Bytes key(32), iv(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x11 * (i % 15) + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = uint8_t(0xF0 - i);
    apdu.setKey(key, iv);
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), [&apdu](const fpemu::HidBytes& f) { return apdu.answer(f); });
    fpemu::HidReportUsbPeer peer(reports);
    auto& dev = emu.add(fpemu::hidClassDevice(M, 0x0102), &peer);
    _deviceIoHandle* h = connect(dev.path(0), kTypeEWallet);
    ASSERT_NE(h, nullptr);

    BaseAPIEx_HIDEWallet binding;
    ASSERT_EQ(binding.m_crypt.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, key.data(), 32, iv.data(), 16),
              COSRet::OK);
    // The channel id shows up as the reports' command id, checked below as 0x31.
    binding.m_crypt.m_channelId = 0x31;
    binding.m_cryptInUse = &binding.m_crypt;
    ProtocalParam_HIDEWallet p;
    p.timeoutMs = 2000;
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    CmdSet_UKey cmd, answer;
    ASSERT_EQ(cmd.compose(0x80, 0x30, 0x01, 0x02, data.data(), data.size()), COSRet::OK);
    ASSERT_EQ(answer.resetInData(), COSRet::OK);
    ASSERT_EQ(binding.sendCommand(h, nullptr, binding.m_cryptInUse, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(answer.m_sw, 0x9000);
    Bytes expect = {0x80, 0x30, 0x01, 0x02};
    expect.insert(expect.end(), data.rbegin(), data.rend());
    EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), expect);
    EXPECT_EQ(apdu.badEnvelopes(), 0u);
    EXPECT_EQ(reports.commandIds(), std::vector<uint8_t>{0x31});
    // 105-byte APDU: a 112-byte envelope in two command reports.
    EXPECT_EQ(reports.frames()[0].size(), 112u);
    EXPECT_EQ(reports.commandReports().size(), 2u);
}

}  // namespace

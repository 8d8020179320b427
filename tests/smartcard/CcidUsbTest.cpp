// The CCID transport against the emulated reader behind the real libusb
// (umockdev harness): enumeration of two CCID interfaces, power-on and the
// answer to reset, block transfers with the reader's faults, special
// operations, slot-change records of the poller, unplug and disconnect. Also
// the CCID key binding's T=0 road over the same reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "BaseAPIEx_CCIDKey.h"
#include "CCID_io.h"
#include "COSCommon.h"
#include "CcidReaderEmulator.h"
#include "DeviceIo.h"
#include "DeviceIoTable.h"
#include "StdoutCapture.h"
#include "harness/UsbEmulation.h"
#include "util/LogCapture.h"

namespace {

using ccidemu::Bytes;
using ccidemu::CcidReaderEmulator;
using ccidemu::T0Card;
using testio::StdoutCapture;
using usbemu::EmulatedUsbDevice;
using usbemu::UsbEmulation;

// Runs the CCID transport's entry points against an emulated USB reader. SetUp adds a reader with
// two CCID interfaces and attaches a CcidReaderEmulator that records each CCID message and hands
// every block transfer to the fixture's T0Card; tests connect with device type 13 and a
// "path:name" string. control() builds the per-call context with a timeout, 2000 ms unless given,
// and eventually() polls a condition every 5 ms for up to 10 s, for effects that land on other
// threads. CcidUsbPolled gives the reader an interrupt endpoint so connecting starts the
// slot-change poller, and TearDown disconnects any handle still held.
_deviceContext control(uint64_t timeoutMs = 2000) {
    _deviceContext c{};
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = timeoutMs;
    return c;
}

template <class Pred>
bool eventually(Pred p) {
    // Returns false instead of failing, so the caller's EXPECT_TRUE reports the timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class CcidUsb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
        // withPoller() is called here rather than in the constructor, so the CcidUsbPolled
        // override is the one used; the card callback goes through this to reach the fixture's
        // T0Card for every APDU.
        device = &emu.add(ccidemu::ccidReaderDesc(0x1122, 0x0010, withPoller()), &reader);
        reader.attach(*device);
        reader.setCard([this](const Bytes& apdu) { return card(apdu); });
    }
    // Only the tests of the slot-change poller give the reader its interrupt
    // endpoint.
    virtual bool withPoller() const { return false; }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        }
    }
    std::string pathWithName(uint8_t itf, const char* name) const { return device->path(itf) + ":" + name; }
    void connect(const std::string& path) {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 13;
        // snprintf keeps the name terminated, cutting a path longer than the field.
        std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    CCID_DEVICE* ccid() const { return static_cast<CCID_DEVICE*>(handle->transportHandle); }
    uint32_t apdu(const Bytes& in, Bytes& out, const _deviceContext& c = control()) {
        // Starts from 512 zero bytes and shrinks to the returned length; on any failure out is
        // emptied so stale bytes are never compared.
        out.assign(512, 0);
        size_t n = out.size();
        const uint32_t r = DeviceIo_SendCmd_Ex(handle, &c, in.data(), in.size(), out.data(), &n);
        out.resize(r == 0 ? n : 0);
        return r;
    }

    UsbEmulation emu;
    CcidReaderEmulator reader;
    T0Card card;
    EmulatedUsbDevice* device = nullptr;
    _deviceIoHandle* handle = nullptr;
};

TEST_F(CcidUsb, RowsAreServedByTheCcidTransport) {
    const _deviceFuncList& l13 = g_CCID_FuncList;
    // The loader row brings its own enumerator but shares the send function.
    const _deviceFuncList& l52 = g_CCID_QRLLoader_FuncList;
    EXPECT_EQ(l13.Connect, CCID_Connect_Ex);
    EXPECT_EQ(l13.EnumDevice, CCID_EnumDevice_Ex);
    EXPECT_EQ(l52.EnumDevice, CCID_EnumDevice_QRLLoader_Ex);
    EXPECT_EQ(l52.SendCmd, CCID_SendCmd_Ex);
}

TEST_F(CcidUsb, TwoInterfacesGiveTwoPathsWithTheirStrings) {
    // The count below stays at the fixture reader's two interfaces.
    emu.add(ccidemu::ccidReaderDesc(0x1122, 0x0011, false), nullptr);  // not a listed product
    char list[1024];
    size_t size = sizeof list, count = 0;
    ASSERT_EQ(CCID_EnumDevice_Ex(nullptr, list, &size, &count), 0u);
    ASSERT_EQ(count, 2u);
    const std::string first = list;
    // Entries are NUL-terminated strings back to back; the second starts one byte past the first's
    // terminator.
    const std::string second = list + first.size() + 1;
    EXPECT_EQ(first, pathWithName(0, "Reader A"));
    EXPECT_EQ(second, pathWithName(1, "Reader B"));
    // Each name's NUL plus one more closing the list: two entries give the string lengths plus 3.
    EXPECT_EQ(size, first.size() + second.size() + 3);

    // The loader row lists its own product only.
    size = sizeof list;
    // The fixture reader is not the loader's product, so nothing is listed until the 0x0925:0x9026
    // device, with its two interfaces, is added.
    ASSERT_EQ(CCID_EnumDevice_QRLLoader_Ex(nullptr, list, &size, &count), 0u);
    EXPECT_EQ(count, 0u);
    EmulatedUsbDevice& loader = emu.add(ccidemu::ccidReaderDesc(0x0925, 0x9026, false), nullptr);
    size = sizeof list;
    ASSERT_EQ(CCID_EnumDevice_QRLLoader_Ex(nullptr, list, &size, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(list), loader.path(0) + ":Reader A");

    size_t small = 4;
    // Four bytes cannot hold the list; the code is 0x80000006, the same one a short output buffer
    // gives below.
    EXPECT_EQ(CCID_EnumDevice_Ex(nullptr, list, &small, &count), 0x80000006u);
}

TEST_F(CcidUsb, NoBulkOutIsEnumeratedButCannotBeConnected) {
    usbemu::UsbDeviceDesc d;
    d.vendorId = 0x04E6;
    d.productId = 0x5720;
    // The arguments after the interface number are bulk out, bulk in and interrupt, matching
    // CcidReaderEmulator(0x01, 0x82, 0) below; here the bulk-out slot is 0.
    d.interfaces.push_back(ccidemu::ccidInterface(0, 0, 0x82, 0x83, "No OUT"));
    EmulatedUsbDevice& odd = emu.add(d, nullptr);
    char list[1024];
    size_t size = sizeof list, count = 0;
    ASSERT_EQ(CCID_EnumDevice_Ex(nullptr, list, &size, &count), 0u);
    // Two fixture interfaces plus this one: enumeration does not require a bulk-out endpoint,
    // connecting does.
    EXPECT_EQ(count, 3u);
    void* h = nullptr;
    EXPECT_EQ(CCID_Connect_Ex((odd.path(0) + ":No OUT").c_str(), nullptr, &h), 0x8000000Eu);
    // A refused connect leaves the output handle null.
    EXPECT_EQ(h, nullptr);
}

TEST_F(CcidUsb, PathRules) {
    void* h = nullptr;
    // Null and empty paths, too few colon-separated fields, an over-long string and a well-formed
    // path to no device each get their own code.
    EXPECT_EQ(CCID_Connect_Ex(nullptr, nullptr, &h), 0x80000002u);
    EXPECT_EQ(CCID_Connect_Ex("", nullptr, &h), 0x80000002u);
    EXPECT_EQ(CCID_Connect_Ex("0001:0002", nullptr, &h), 0x80000010u);
    EXPECT_EQ(CCID_Connect_Ex(std::string(600, '1').c_str(), nullptr, &h), 0x8000000Fu);
    EXPECT_EQ(CCID_Connect_Ex("00ff:00ff:00:", nullptr, &h), 0x80000001u);  // no such device
    // The string part plays no part in matching.
    connect(device->path(0) + ":another name");
    // interfaceString comes from the device, not from the name in the path.
    EXPECT_STREQ(ccid()->interfaceString, "Reader A");
    // This reader has no interrupt endpoint, so no poller is started.
    EXPECT_EQ(ccid()->interruptEp, 0);
    EXPECT_EQ(ccid()->poller, nullptr);
    EXPECT_EQ(ccid()->bulkOutEp, 0x01);
    EXPECT_EQ(ccid()->bulkInEp, 0x82);
    // Byte 0 of the stored class descriptor is its length, 54, and byte 1 its type, 0x21, as CCID
    // lays it out.
    EXPECT_EQ(ccid()->classDescriptor[0], 54);
    EXPECT_EQ(ccid()->classDescriptor[1], 0x21);
}

TEST_F(CcidUsb, ResetReturnsTheAnswerToReset) {
    const Bytes atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46,
                       0x53, 0x05, 0x10, 0x00, 0x11, 0x71, 0xDF, 0x00, 0x00};
    reader.setAtr(atr);
    connect(pathWithName(0, "Reader A"));
    const _deviceContext c = control();
    uint8_t out[32];
    size_t n = sizeof out;
    ASSERT_EQ(DeviceIo_Reset_Ex(handle, &c, out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n), atr);
    n = 8;
    // A short buffer fails with 0x80000006 and reports the 19 bytes needed; a null buffer with
    // length 0 is a size query that succeeds.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, &c, out, &n), 0x80000006u);
    EXPECT_EQ(n, 19u);
    n = 0;
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, &c, nullptr, &n), 0u);
    EXPECT_EQ(n, 19u);
    // A null length pointer fails before anything is sent, which is why only three messages are
    // recorded.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, &c, out, nullptr), 0x80000002u);

    const auto msgs = reader.messages();
    ASSERT_EQ(msgs.size(), 3u);
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].type, 0x62);
        EXPECT_EQ(msgs[i].slot, 0);
        EXPECT_EQ(msgs[i].seq, i);  // the sequence counter advances per message
        EXPECT_TRUE(msgs[i].data.empty());
    }
}

TEST_F(CcidUsb, BlockTransferAndTheReadersFaults) {
    card.setAnswer(0xCA, {0x01, 0x02, 0x03});
    connect(pathWithName(0, "Reader A"));
    Bytes out;
    const Bytes get = {0x00, 0xCA, 0x00, 0x00, 0x03};
    ASSERT_EQ(apdu(get, out), 0u);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));
    auto msgs = reader.messages();
    ASSERT_EQ(msgs.size(), 1u);
    // One message of type 0x6F carries the APDU unchanged.
    EXPECT_EQ(msgs[0].type, 0x6F);
    EXPECT_EQ(msgs[0].data, get);

    reader.timeExtensionsNext(3);  // the reader asks for more time, then answers
    ASSERT_EQ(apdu(get, out), 0u);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));

    // Each fault hook spoils only the next exchange: a failed transfer gives 0x80000018, and
    // shortNext and lyingNext both give 0x8000000C.
    reader.failNext();
    EXPECT_EQ(apdu(get, out), 0x80000018u);
    reader.shortNext();
    EXPECT_EQ(apdu(get, out), 0x8000000Cu);
    reader.lyingNext();
    EXPECT_EQ(apdu(get, out), 0x8000000Cu);

    // A reply to an earlier message is dropped; the real one follows.
    reader.staleNext();
    ASSERT_EQ(apdu(get, out), 0u);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));

    // The answer does not fit: its length comes back.
    uint8_t small[2];
    size_t n = sizeof small;
    const _deviceContext c = control();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &c, get.data(), get.size(), small, &n), 0x80000006u);
    // Five is the three data bytes plus 90 00.
    EXPECT_EQ(n, 5u);
    // Unlike reset, sending has no size query: a null output buffer is an argument error.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &c, get.data(), get.size(), nullptr, &n), 0x80000002u);

    // The connection is still in step after all of it.
    ASSERT_EQ(apdu(get, out), 0u);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));
}

TEST_F(CcidUsb, AReaderThatDoesNotAnswerTimesOut) {
    connect(pathWithName(0, "Reader A"));
    reader.holdNext();
    Bytes out;
    // With a 200 ms timeout the held reply misses the deadline and 0x80000013 comes back.
    EXPECT_EQ(apdu({0x00, 0xCA, 0x00, 0x00, 0x00}, out, control(200)), 0x80000013u);
    // The late reply is not taken as the answer to the next command.
    reader.release();
    card.setAnswer(0xB0, {0x42});
    ASSERT_EQ(apdu({0x00, 0xB0, 0x00, 0x00, 0x01}, out), 0u);
    EXPECT_EQ(out, (Bytes{0x42, 0x90, 0x00}));
}

TEST_F(CcidUsb, SpecialOperationsAreRefusedAndNothingIsSent) {
    connect(pathWithName(0, "Reader A"));
    for (uint32_t op : {6u, 7u}) {
        _deviceContext c = control();
        c.specialOp = op;
        uint8_t out[16];
        size_t n = sizeof out;
        const uint8_t in[5] = {0x00, 0xCA, 0x00, 0x00, 0x00};
        // Both codes fail with 0x8000000A and the reader's log stays empty, so the check happens
        // before any message is built.
        EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &c, in, sizeof in, out, &n), 0x8000000Au);
    }
    EXPECT_TRUE(reader.messages().empty());
}

class CcidUsbPolled : public CcidUsb {
protected:
    bool withPoller() const override { return true; }
};

TEST_F(CcidUsbPolled, ConnectStartsThePoller) {
    connect(pathWithName(0, "Reader A"));
    // With interrupt endpoint 0x83 present, connecting creates the poller and marks it running.
    EXPECT_EQ(ccid()->interruptEp, 0x83);
    EXPECT_NE(ccid()->poller, nullptr);
    EXPECT_EQ(ccid()->pollerRunning.load(), 1);
}

// Slot changes are logged by the poller's thread (nothing is printed): the
// test waits for each record, at most 10 s.
TEST_F(CcidUsbPolled, SlotNotificationsAreLogged) {
    StdoutCapture out;
    logcapture::LogCapture log;
    ASSERT_TRUE(log.ok()) << "cannot bind the test's log socket";
    // Waits for the record whose text is last, then keeps only records starting with "slot ", so
    // each call returns every slot record so far.
    auto texts = [&](const std::string& last) {
        std::vector<std::string> t;
        for (const std::string& raw : log.waitFor(last))
            if (logcapture::TextOf(raw).compare(0, 5, "slot ") == 0) t.push_back(logcapture::TextOf(raw));
        return t;
    };
    using Texts = std::vector<std::string>;
    connect(pathWithName(0, "Reader A"));
    reader.notify({0x01});  // present, unchanged: nothing
    // 0x03 is slot 0 present and changed, so connected; 0x02 next is changed but absent, so
    // disconnected.
    reader.notify({0x03});
    EXPECT_EQ(texts("slot 0 connected"), Texts{"slot 0 connected"});
    reader.notify({0x02});
    EXPECT_EQ(texts("slot 0 disconnected"), (Texts{"slot 0 connected", "slot 0 disconnected"}));
    // Slot numbers run over the bytes, two bits each, low bits first.
    reader.notify({0x0C, 0x02});
    // 0x0C sets bits 2 and 3 of byte 0, slot 1 present and changed; 0x02 in byte 1 is slot 4,
    // changed and absent.
    EXPECT_EQ(texts("slot 4 disconnected"),
              (Texts{"slot 0 connected", "slot 0 disconnected", "slot 1 connected", "slot 4 disconnected"}));
    // The records went to the log only; stdout stayed empty.
    EXPECT_EQ(out.now(), "");
}

TEST_F(CcidUsbPolled, UnplugEndsThePollerSilently) {
    StdoutCapture capture;
    connect(pathWithName(0, "Reader A"));
    CCID_DEVICE* dev = ccid();
    ASSERT_EQ(dev->pollerRunning.load(), 1);
    // After the unplug the poller thread clears pollerRunning on its own, printing nothing, and
    // later transfers fail.
    device->unplug();
    EXPECT_TRUE(eventually([dev] { return dev->pollerRunning.load() == 0; }));
    EXPECT_EQ(capture.now(), "");
    Bytes out;
    EXPECT_NE(apdu({0x00, 0xCA, 0x00, 0x00, 0x00}, out), 0u);
}

TEST_F(CcidUsb, NoInterruptEndpointNoPoller) {
    usbemu::UsbDeviceDesc d;
    d.vendorId = 0x23A4;
    d.productId = 0x020B;
    d.interfaces.push_back(ccidemu::ccidInterface(0, 0x01, 0x82, 0, "Plain"));
    // This reader has bulk out 0x01 and bulk in 0x82 but no interrupt endpoint.
    CcidReaderEmulator plain(0x01, 0x82, 0);
    EmulatedUsbDevice& dev = emu.add(d, &plain);
    plain.attach(dev);
    plain.setCard([](const Bytes&) { return Bytes{0x90, 0x00}; });
    connect(dev.path(0) + ":Plain");
    EXPECT_EQ(ccid()->poller, nullptr);
    Bytes out;
    EXPECT_EQ(apdu({0x00, 0xA4, 0x00, 0x00}, out), 0u);
    EXPECT_EQ(out, (Bytes{0x90, 0x00}));
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);  // while its reader lives
    // Cleared so TearDown does not disconnect a second time; the device is removed before plain, a
    // local, goes out of scope.
    handle = nullptr;
    emu.remove(dev);
}

TEST_F(CcidUsbPolled, DisconnectPowersOffAndGivesTheInterfaceBack) {
    // The kernel driver starts bound to interface 0 so its detach and reattach can be seen.
    device->setKernelDriverBound(0, true);
    connect(pathWithName(0, "Reader A"));
    Bytes out;
    card.setAnswer(0xCA, {0x07});
    ASSERT_EQ(apdu({0x00, 0xCA, 0x00, 0x00, 0x01}, out), 0u);  // claims, detaching the driver
    EXPECT_FALSE(device->kernelDriverBound(0));
    ASSERT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
    handle = nullptr;
    const auto msgs = reader.messages();
    ASSERT_FALSE(msgs.empty());
    // The last message is 0x63, the one disconnect sends before handing the interface back.
    EXPECT_EQ(msgs.back().type, 0x63);
    EXPECT_TRUE(device->kernelDriverBound(0));
    EXPECT_TRUE(eventually([this] { return device->openHandles() == 0u; }));  // the harness sees the close a little later
    // The device log must show the detach at claim, the reattach at release, and a reset.
    const auto log = device->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "detach 0"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "attach 0"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "reset"), log.end());
}

// The CCID key binding over the reader: a T=0 card that hands its answer
// out in two GET RESPONSE pieces.
TEST_F(CcidUsb, KeyBindingCollectsAChainedAnswer) {
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    card.setAnswer(0xB0, data);
    // With chunks of 16, the card hands out its 32 bytes in two GET RESPONSE pieces of 0x10 each.
    card.setChunk(16);
    connect(pathWithName(0, "Reader A"));
    BaseAPIEx_CCIDKey binding;
    ProtocalParam_CCIDKey param;
    CmdSet_UKey cmd;
    ASSERT_EQ(cmd.compose(0x00, 0xB0, 0x00, 0x00, 0x20), 0u);
    CmdSet_UKey ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    _cosDeviceContext ctx = control();
    ASSERT_EQ(binding.sendCommand(handle, &ctx, nullptr, nullptr, &param, &cmd, &ans), 0u);
    EXPECT_EQ(ans.m_sw, 0x9000);
    EXPECT_EQ(Bytes(ans.m_inData, ans.m_inData + ans.m_inLen), data);
    const auto cmds = card.commands();
    // The read command comes first, then the two GET RESPONSEs the binding issued on its own.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
    EXPECT_EQ(cmds[2], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));

    uint8_t atr[64];
    size_t n = sizeof atr;
    ASSERT_EQ(binding.resetReader(handle, &ctx, atr, &n), 0u);
    // Reset through the binding returns 19 bytes of answer to reset here.
    EXPECT_EQ(n, 19u);
}

}  // namespace

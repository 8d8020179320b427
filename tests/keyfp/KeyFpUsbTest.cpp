// The key fingerprint operations over their USB transports, through the
// real libusb on emulated devices (umockdev): the HID keys (SKF key with
// report id D0, HID key and module key with C0) behind the HID report
// emulator, and the vendor-class keys behind the module emulator (tag frames
// of the USB key, chunked module frames of the UART-bridged key), each with
// the APDU-level key behind its framing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "CommUtil.h"
#include "DeviceIo.h"
#include "FPAPI_HIDKey.h"
#include "FPAPI_SKFKey.h"
#include "FpKeyApduPeer.h"
#include "FpModuleUsbAdapter.h"
#include "HidReportEmulator.h"
#include "KeyFpFlows.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace {

using namespace keyfp;
using fpemu::FpKeyApduPeer;
using fpemu::KeyDialect;

constexpr uint32_t kTypeHid = 29;  // a HID row of the device table (product 0x0F01)
constexpr uint16_t kHidPid = 0x0F01;
constexpr uint16_t kVendorPid = 0x0F09;  // a vendor-class row

// Connects to a device path as the given device-table type, without enumeration. A failed connect
// is reported with the path and returns null, which callers assert on.
_deviceIoHandle* connectPath(const std::string& path, uint32_t type) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = type;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    _deviceIoHandle* h = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u) << path;
    return h;
}

// Every pause asked of the sleep helper while it lives.
struct Sleeps {
    // The hook lambda captures nothing, so the pauses go into a function-local static list. The
    // constructor clears it, so each Sleeps starts empty, and keeps the previous hook for the
    // destructor.
    Sleeps() {
        list().clear();
        previous = CommUtil_SetSleepHook([](int ms) { list().push_back(ms); });
    }
    // Puts back the hook that was set before, so the recording ends with this object.
    ~Sleeps() { CommUtil_SetSleepHook(previous); }
    static std::vector<int>& list() {
        static std::vector<int> l;
        return l;
    }
    CommUtilSleepHook previous;
};

// ---------------------------------------------------------------------------
// HID keys: the report emulator in front of the APDU key.

class HidKeyUsb : public ::testing::Test {
protected:
    // Builds the chain in from the USB side: the libusb device feeds the report peer, the report
    // emulator hands each unwrapped frame to the APDU key, and the answer goes back the same way.
    // key must exist before any report arrives, because the callback reaches it through this.
    void start(KeyDialect dialect) {
        // Without umockdev there is no emulated USB, so the test stops here.
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        key = std::make_unique<FpKeyApduPeer>(dialect);
        reports = std::make_unique<fpemu::HidReportEmulator>(
            fpemu::HidReportFormat(), [this](const fpemu::HidBytes& f) { return key->answer(f); });
        peer = std::make_unique<fpemu::HidReportUsbPeer>(*reports);
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& dev = usb->add(fpemu::hidClassDevice(kMakerUsbVendorId, kHidPid), peer.get());
        // Connects to interface path 0 as the HID table type. The binding's communicate mutex is
        // then set up over the same path.
        handle = connectPath(dev.path(0), kTypeHid);
        ASSERT_NE(handle, nullptr);
        const std::string path = dev.path(0);
        // The path is passed as raw bytes with its length, without a terminator.
        ASSERT_EQ(binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.data()), path.size()), 0u);
    }
    // Disconnects before the emulation is destroyed, so the handle never outlives its emulated
    // device.
    void TearDown() override {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        usb.reset();
    }
    // Every APDU the key received, in order, since it was built or last cleared.
    std::vector<Bytes> sent() { return key->apdus(); }

    std::unique_ptr<FpKeyApduPeer> key;
    std::unique_ptr<fpemu::HidReportEmulator> reports;
    std::unique_ptr<fpemu::HidReportUsbPeer> peer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_HIDKey binding;
    _cosDeviceContext ctx = timedContext(2000);
};

TEST_F(HidKeyUsb, SkfKeyRunsOnReportIdD0AndListsDataRecords) {
    start(KeyDialect::Skf);
    FPAPI_SKFKey api(&binding);
    // matchedSlots is true: this key names the slot that matched.
    slotFlow(api, handle, &ctx, key->finger(), true);
    // Every command report carried report id 0xD0.
    for (uint8_t id : reports->commandIds()) EXPECT_EQ(id, 0xD0);

    // The HID SKF key is the family whose list makes data records of the
    // user identifier for the entries the caller asks so.
    key->enroll(4, 9);
    // slotFlow leaves slot 0, and slot 4 has just been enrolled. Marking list[0] as a data record
    // asks for that entry as data, which comes back as 32 bytes; list[1] stays an index record for
    // slot 4.
    Records list(2);
    list[0].kind = COSAPI_FPDATA_DATA;
    size_t n = 2;
    ASSERT_EQ(api.getFPList(handle, &ctx, list.list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(recordData(list[0]).size(), 32u);
    EXPECT_EQ(list[1].kind, uint32_t(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(list[1].value.index, 4u);

    // The sensor-module class over the same binding supports abort but not enrolment.
    FPAPI_HIDMOSSKFModule sensor(&binding);
    key->clearApdus();
    EXPECT_EQ(sensor.abortFP(handle, &ctx), 0u);
    // The abort is exactly one APDU.
    EXPECT_EQ(sent(), std::vector<Bytes>{hex("80F40000 000000")});
    EXPECT_EQ(sensor.enrollFP(handle, &ctx, nullptr), COSRet::NOT_SUPPORTED);
}

TEST_F(HidKeyUsb, HidKeyDeletesSlotByTaggedCommand) {
    start(KeyDialect::HidKey);
    FPAPI_Key api(&binding);
    // Slots 2 and 7 are filled, so both deletes have a finger to remove.
    key->enroll(2, 1);
    key->enroll(7, 2);
    // 13 tag bytes, which is the 0D length byte of each delete APDU.
    const Bytes tag = {'u', '2', 'f', ' ', 'd', 'e', 'l', 'e', 't', 'e', ' ', 'f', 'p'};
    auto withTag = [&](const std::string& head) {
        Bytes b = hex(head);
        b.insert(b.end(), tag.begin(), tag.end());
        return b;
    };
    const _COSAPI_FPRecord two[2] = {indexRecord(2), indexRecord(7)};
    // One APDU per record, in order, with the slot sent as P1 = slot + 1: 3 for slot 2 and 8 for
    // slot 7.
    ASSERT_EQ(api.deleteFP(handle, &ctx, two, 2), 0u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{withTag("FE730300 00000D"), withTag("FE730800 00000D")}));
    EXPECT_TRUE(key->finger().slots().empty());

    // A data record second: slot 2 goes, then the call stops.
    key->enroll(2, 1);
    key->clearApdus();
    _COSAPI_FPRecord mixed[2] = {indexRecord(2), {}};
    const uint8_t b[1] = {1};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&mixed[1], b, 1), 0u);
    // Slot 2 is deleted first, then the data record stops the call with ARGUMENTBAD; the single
    // APDU shows nothing was sent for it.
    EXPECT_EQ(api.deleteFP(handle, &ctx, mixed, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(sent(), std::vector<Bytes>{withTag("FE730300 00000D")});
    COSAPI_FreeFPRecord(&mixed[1]);
    // Slot 255 would be P1 0, every slot.
    key->clearApdus();
    const _COSAPI_FPRecord s255 = indexRecord(255);
    // Worked: 255 + 1 = 256 wraps to P1 0, which the null-list delete below uses for every slot,
    // so it is refused.
    EXPECT_EQ(api.deleteFP(handle, &ctx, &s255, 1), COSRet::ARGUMENTBAD);
    // A count of 0 sends nothing even with a bad record, since no record is read.
    EXPECT_EQ(api.deleteFP(handle, &ctx, &s255, 0), 0u);
    EXPECT_TRUE(sent().empty());
    // A null list deletes every slot with P1 0, whatever count is given.
    EXPECT_EQ(api.deleteFP(handle, &ctx, nullptr, 3), 0u);
    EXPECT_EQ(sent(), std::vector<Bytes>{withTag("FE730000 00000D")});
}

TEST_F(HidKeyUsb, HidKeyEnrolsAndVerifiesWithoutNamingTheMatch) {
    start(KeyDialect::HidKey);
    FPAPI_Key api(&binding);
    // matchedSlots is false: this key's match result does not name a slot.
    slotFlow(api, handle, &ctx, key->finger(), false);
    // A match names no finger.
    key->scriptStates({0xE1});
    // n starts at 5 and the completed poll sets it to 0, so no result record is filled.
    _COSAPI_VerifyFPResult r{};
    size_t n = 5;
    EXPECT_EQ(api.getVerifyFPState(handle, &ctx, nullptr, &r, &n), 0u);
    EXPECT_EQ(n, 0u);
    // This class's verification poll asks for one byte, Le 01, where the module key's asks Le 00.
    EXPECT_EQ(sent().back(), hex("FE750000 000001"));
    // A completion that lists no new finger is not an enrolment.
    key->scriptList(hex("00"));
    ASSERT_EQ(api.enrollFP(handle, &ctx, nullptr), 0u);
    key->scriptStates({0xE1});
    key->scriptList(hex("00"));
    // Both list reads, at the start and at completion, are scripted as 00, so no slot is new. The
    // record is preset to 44 to show that the failed completion leaves it alone.
    _COSAPI_FPRecord rec = indexRecord(44);
    EXPECT_EQ(api.getEnrollFPState(handle, &ctx, nullptr, &rec), COSRet::DEV_DATA_NOT_FOUND);
    EXPECT_EQ(rec.value.index, 44u);
    // The HID key has no calibration.
    EXPECT_EQ(api.calibrateFP(handle, &ctx), COSRet::NOT_SUPPORTED);
}

TEST_F(HidKeyUsb, HidKeyImageAlwaysEndsWithTheAbort) {
    start(KeyDialect::HidKey);
    FPAPI_Key api(&binding);
    // Each image read must end with this abort APDU, whatever its result.
    const Bytes abortApdu = hex("FE100000");
    struct Case {
        const char* name;
        uint8_t type;
        bool withLength;
        std::vector<Bytes> blocks;
        uint32_t expect;
        size_t length;
    };
    const Case cases[] = {
        {"type 1", 1, true, {}, COSRet::NOT_SUPPORTED, 1000},
        {"no length", 3, false, {}, COSRet::ARGUMENTBAD, 0},
        {"no blocks", 3, true, {}, 0, 0},
        {"two blocks", 3, true, {Bytes(3400, 0x11), Bytes(20, 0x22)}, 0, 3420},
        {"a block over 3400 bytes", 3, true, {Bytes(3401, 0x11)}, COSRet::IN_DATA_INVALID, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key->setImageBlocks(c.blocks);
        // The same three capture states are scripted for every case, so only the blocks and the
        // arguments differ.
        key->scriptCaptureStates({0xE0, 0xE7, 0xEB});
        key->clearApdus();
        std::vector<uint8_t> buf(4000);
        // Worked: 1000 + 3000 × (length > 1000) gives 4000 for the 3420-byte case and 1000 for the
        // others. Refused or failed reads leave len at 1000, and an empty image sets it to 0.
        size_t len = 1000 + 3000 * (c.length > 1000);
        EXPECT_EQ(api.getSensorImage(handle, &ctx, c.type, buf.data(), c.withLength ? &len : nullptr), c.expect);
        if (c.withLength) {
            EXPECT_EQ(len, c.length);
        }
        // Even the refused calls send APDUs, and the abort is always the last of them.
        ASSERT_FALSE(sent().empty());
        EXPECT_EQ(sent().back(), abortApdu);
        // Byte 0 comes from the 3400-byte block and byte 3419 from the 20-byte block, so the
        // blocks are joined in order.
        if (c.expect == 0 && c.length == 3420) {
            EXPECT_EQ(buf[0], 0x11);
            EXPECT_EQ(buf[3419], 0x22);
        }
    }
    // A capture that reports a failure ends the loop with its code.
    key->scriptCaptureStates({0xE3});
    // The buffer is null here; the failing capture returns DEV_OP_CANCEL and the abort still
    // follows.
    size_t len = 10;
    EXPECT_EQ(api.getSensorImage(handle, &ctx, 3, nullptr, &len), COSRet::DEV_OP_CANCEL);
    EXPECT_EQ(sent().back(), abortApdu);
}

TEST_F(HidKeyUsb, ModuleKeyIdentifiersAndDeletes) {
    start(KeyDialect::ModuleKey);
    FPAPI_ModuleKey api(&binding);
    const _COSAPI_FPRecord four = indexRecord(4);
    key->enroll(4, 1);
    // Unlike the HID key, this key sends the slot as one data byte, 04, after the header.
    ASSERT_EQ(api.deleteFP(handle, &ctx, &four, 1), 0u);
    EXPECT_EQ(sent().back(), hex("FE730105 000001 04"));
    EXPECT_TRUE(key->finger().slots().empty());
    const _COSAPI_FPRecord s255 = indexRecord(255);
    // Slot 255 and a list of two records are both refused. A null list with count 0 sends the
    // delete-all APDU with no data.
    const _COSAPI_FPRecord two[2] = {four, four};
    EXPECT_EQ(api.deleteFP(handle, &ctx, &s255, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.deleteFP(handle, &ctx, two, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.deleteFP(handle, &ctx, nullptr, 0), 0u);
    EXPECT_EQ(sent().back(), hex("FE730000 000000"));

    // 70 bytes listed: two whole identifiers, the tail ignored.
    Bytes seventy = FpKeyApduPeer::moduleId(1);
    // moduleId gives the identifier the emulated key reports for a slot. Two of them are padded
    // with 0xEE to 70 bytes, and the leftover tail is not turned into a record.
    const Bytes id2 = FpKeyApduPeer::moduleId(2);
    seventy.insert(seventy.end(), id2.begin(), id2.end());
    seventy.resize(70, 0xEE);
    key->scriptList(seventy);
    // Room for three records; n comes back as 2.
    Records list(3);
    size_t n = 3;
    ASSERT_EQ(api.getFPList(handle, &ctx, list.list, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(recordData(list[0]), FpKeyApduPeer::moduleId(1));
    EXPECT_EQ(recordData(list[1]), id2);

    // Too little room: the records are left empty, and freeing them later
    // frees nothing twice.
    key->scriptList(seventy);
    // n reports the 2 records needed. list[0] loses the identifier it held, while list[1] keeps
    // its earlier one for the Records destructor to free.
    n = 1;
    EXPECT_EQ(api.getFPList(handle, &ctx, list.list, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(list[0].kind, uint32_t(COSAPI_FPDATA_EMPTY));
    EXPECT_EQ(list[1].kind, uint32_t(COSAPI_FPDATA_DATA));  // beyond the room given: not touched
}

TEST_F(HidKeyUsb, ModuleKeyEnrolsAndVerifiesByIdentifier) {
    start(KeyDialect::ModuleKey);
    FPAPI_ModuleKey api(&binding);
    // Slot 0 already holds finger 7, so finger 42 lands in slot 1 and comes back as the data
    // record moduleId(1), not as an index.
    key->enroll(0, 7);
    key->finger().model().queueGoodTouches(2, 42);
    ASSERT_EQ(api.enrollFP(handle, &ctx, nullptr), 0u);
    _COSAPI_FPRecord rec{};
    EXPECT_EQ(pollToEnd([&] { return api.getEnrollFPState(handle, &ctx, nullptr, &rec); }), 0u);
    EXPECT_EQ(recordData(rec), FpKeyApduPeer::moduleId(1));
    // The enrolment record holds identifier data, which the test frees.
    COSAPI_FreeFPRecord(&rec);

    // Two matched identifiers.
    Bytes two = FpKeyApduPeer::moduleId(0);
    const Bytes id1 = FpKeyApduPeer::moduleId(1);
    two.insert(two.end(), id1.begin(), id1.end());
    // One scripted state completes the poll, and the two scripted identifiers become its results.
    key->scriptStates({0xE1});
    key->scriptMatched(two);
    _COSAPI_VerifyFPResult results[2] = {};
    size_t n = 2;
    EXPECT_EQ(api.getVerifyFPState(handle, &ctx, nullptr, results, &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(recordData(results[0].record), FpKeyApduPeer::moduleId(0));
    EXPECT_EQ(recordData(results[1].record), id1);
    EXPECT_EQ(sent()[sent().size() - 2], hex("FE750000 000000"));  // the verification poll's Le 0
    // Room for one: emptied, BUFFER_TOO_SMALL, the count needed.
    key->scriptStates({0xE1});
    key->scriptMatched(two);
    n = 1;
    // results[0] is emptied and n reports 2. results[1] was beyond the room given, still holds
    // moduleId(1) from the previous call, and is freed below.
    EXPECT_EQ(api.getVerifyFPState(handle, &ctx, nullptr, results, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(results[0].record.kind, uint32_t(COSAPI_FPDATA_EMPTY));
    COSAPI_FreeFPRecord(&results[1].record);

    // The real finger model: the finger of slot 1 matches.
    key->finger().model().queueTouch(fpemu::TouchKind::Good, 42);
    // Finger 42 touches once and the model matches slot 1, so one identifier, moduleId(1), comes
    // back.
    ASSERT_EQ(api.verifyFP(handle, &ctx, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), 0u);
    n = 2;
    // n gives room for two, and the call sets it to the one match.
    EXPECT_EQ(pollToEnd([&] { return api.getVerifyFPState(handle, &ctx, nullptr, results, &n); }), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(recordData(results[0].record), id1);
    COSAPI_FreeFPRecord(&results[0].record);
}

TEST_F(HidKeyUsb, ModuleKeyExportsImportsAndReadsTheImage) {
    start(KeyDialect::ModuleKey);
    FPAPI_ModuleKey api(&binding);
    // The 300 data bytes are i × 3 wrapped to a byte and the 150 template bytes count down from
    // 0xFF, so a shifted or truncated round trip would show.
    Bytes data(300), templ(150);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    for (size_t i = 0; i < templ.size(); ++i) templ[i] = static_cast<uint8_t>(0xFF - i);
    ASSERT_EQ(api.importFPData(handle, &ctx, data.data(), data.size()), 0u);
    ASSERT_EQ(api.importFPModule(handle, &ctx, templ.data(), templ.size()), 0u);
    // Both imports reached the key unchanged.
    EXPECT_EQ(key->enrollData(), data);
    EXPECT_EQ(key->templ(), templ);
    Bytes back(400);
    size_t len = back.size();
    ASSERT_EQ(api.getEnrollFPData(handle, &ctx, back.data(), &len), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), data);
    len = back.size();
    ASSERT_EQ(api.getEnrollFPModule(handle, &ctx, back.data(), &len), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), templ);
    // Ten bytes cannot hold the 300 stored: the read is refused and len stays 10.
    len = 10;
    EXPECT_EQ(api.getEnrollFPData(handle, &ctx, back.data(), &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(api.importFPData(handle, &ctx, nullptr, 3), COSRet::ARGUMENTBAD);
    // enrollImage sends one APDU, the last one here.
    EXPECT_EQ(api.enrollImage(handle, &ctx), 0u);
    EXPECT_EQ(sent().back(), hex("FE770000 000000"));

    // With no image blocks the read succeeds and sets len to 0.
    key->setImageBlocks({});
    len = 77;
    EXPECT_EQ(api.getSensorImage(handle, &ctx, 1, back.data(), &len), 0u);
    EXPECT_EQ(len, 0u);
    key->setImageBlocks({Bytes(100, 1), Bytes(50, 2)});
    // 120 is less than the 100 + 50 bytes of the two blocks. The refusal sets len to 150, so a
    // second call with that size succeeds.
    len = 120;
    EXPECT_EQ(api.getSensorImage(handle, &ctx, 1, back.data(), &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 150u);  // the whole image, learnt in one call
    ASSERT_EQ(api.getSensorImage(handle, &ctx, 1, back.data(), &len), 0u);
    EXPECT_EQ(len, 150u);
    // Byte 99 ends the first block and byte 100 starts the second.
    EXPECT_EQ(back[99], 1);
    EXPECT_EQ(back[100], 2);
    // Type 3 is not supported by the module key, whereas for the HID key type 1 is the refused
    // type.
    EXPECT_EQ(api.getSensorImage(handle, &ctx, 3, back.data(), &len), COSRet::NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Vendor-class USB keys: the module emulator carries the APDU key.

class VendorKeyUsb : public ::testing::Test {
protected:
    // The USB peer wraps the module emulator. The device is found by enumerating at most 64
    // elements, and the one whose name equals the emulated path is connected.
    void start() {
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(emu);
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& dev = usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kVendorPid), peer.get());
        peer->attach(dev);
        _COSAPI_ENUM_ELEMENT elements[64];
        size_t n = 64;
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &n), 0u);
        for (size_t i = 0; i < n; ++i)
            if (dev.path() == elements[i].name) {
                ASSERT_EQ(DeviceIo_Connect_Ex(&elements[i], nullptr, &handle), 0u);
            }
        ASSERT_NE(handle, nullptr);
    }
    // The handle goes first. usb is then reset before peer, because the emulation was given
    // peer.get().
    void TearDown() override {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        usb.reset();
        peer.reset();
    }

    // The SKF-dialect APDU key that both vendor tests route module traffic to; emu reaches it only
    // after a test installs a hook or registers a command.
    FpKeyApduPeer key{KeyDialect::Skf};
    fpemu::FpModuleEmulator emu;
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_WBFKey binding;
    _cosDeviceContext ctx = timedContext(2000);
};

TEST_F(VendorKeyUsb, UsbKeyCarriesApdusInTagFrames) {
    // Installed before start, so each payload the device carries goes to the key. It is removed at
    // the end of the test.
    emu.setPayloadHook(fpemu::keyPayloadHook(key));
    start();
    FPAPI_SKFUKey api(&binding);
    // Not one frame failed to parse during the whole flow.
    slotFlow(api, handle, &ctx, key.finger(), true);
    EXPECT_EQ(emu.snapshot().counters.badFrames, 0u);
    emu.setPayloadHook({});
}

TEST_F(VendorKeyUsb, UartKeyCarriesApdusInChunkedModuleFrames) {
    // Registers the key as a module command instead of a payload hook. With cascade communication
    // on, the binding sends each APDU in chunked module frames.
    fpemu::registerKeyApduCommand(emu, key);
    start();
    binding.set_cascade_communicate(true);
    FPAPI_SKFUartUKey api(&binding);
    slotFlow(api, handle, &ctx, key.finger(), true);
    const auto snap = emu.snapshot();
    EXPECT_EQ(snap.counters.badFrames, 0u);
    ASSERT_FALSE(snap.history.empty());
    // The first frame is command 0x80, the registered command, which the fault injection below
    // also targets.
    EXPECT_EQ(snap.history[0].cmd, 0x80);
}

TEST_F(VendorKeyUsb, UartKeyRepeatsAFailedStateRead) {
    fpemu::registerKeyApduCommand(emu, key);
    start();
    binding.set_cascade_communicate(true);
    FPAPI_SKFUartUKey api(&binding);
    // Records the sleeps requested during the cases.
    Sleeps sleeps;
    // The next n frames of command 0x80 get a corrupted CRC.
    auto failNextStates = [&](unsigned n) {
        emu.withState([n](fpemu::ModuleState& s) {
            s.faults.onlyCommand = 0x80;
            s.faults.corruptCrc = n;
        });
    };
    // Counts the state APDUs the key received, those with INS 0xF5 and P1 0x00.
    auto states = [&] {
        size_t k = 0;
        for (const Bytes& a : key.apdus()) k += a.size() >= 3 && a[1] == 0xF5 && a[2] == 0x00;
        return k;
    };
    struct Case {
        const char* name;
        bool verifying;
        unsigned failures;
        uint32_t expect;
        size_t stateReads;
        std::vector<int> pauses;
    };
    // An enrolment poll repeats a failed state read with no pause. A verification poll pauses 100
    // ms before each repeat, twice when both reads fail. Two failures end in RECEIVE_DATA_INVALID,
    // and no failure needs only one read.
    const Case cases[] = {
        {"enrolment poll, one failure", false, 1, COSRet::DEV_WAITING, 2, {}},
        {"enrolment poll, both fail", false, 2, COSRet::RECEIVE_DATA_INVALID, 2, {}},
        {"verification poll, one failure", true, 1, COSRet::DEV_WAITING, 2, {100}},
        {"verification poll, both fail", true, 2, COSRet::RECEIVE_DATA_INVALID, 2, {100, 100}},
        {"no failure", true, 0, COSRet::DEV_WAITING, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key.clearApdus();
        Sleeps::list().clear();
        // Two waiting states per case, enough for a first read and its repeat. Whatever a case
        // leaves unused is drained at its end, so the next case starts from a fresh script.
        key.scriptStates({0xE0, 0xE0});
        failNextStates(c.failures);
        size_t n = 0;
        const uint32_t rv = c.verifying ? api.getVerifyFPState(handle, &ctx, nullptr, nullptr, &n)
                                        : api.getEnrollFPState(handle, &ctx, nullptr, nullptr);
        EXPECT_EQ(rv, c.expect);
        EXPECT_EQ(states(), c.stateReads);
        std::vector<int> pauses;
        // Only pauses of 100 ms are compared, so sleeps of other lengths do not count.
        for (int ms : Sleeps::list())
            if (ms == 100) pauses.push_back(ms);
        EXPECT_EQ(pauses, c.pauses);
        // Use up what the script still holds.
        while (states() < 2) key.answer(hex("80F50000 000000"));
    }
}

}  // namespace

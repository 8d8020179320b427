// The Bulk-Only transport against an emulated mass-storage interface behind
// the real libusb (umockdev harness), with the SCSI target emulator's disk
// personality answering the command blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "DeviceIo.h"
#include "DiskBlockPersonality.h"
#include "MassStorage_libusb.h"
#include "ScsiBotUsbPeer.h"
#include "ScsiTestUtil.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace {

using scsiemu::Bytes;
using scsitest::frame;
using scsiemu::DiskBlockPersonality;
using scsiemu::ScsiBotUsbPeer;
using scsiemu::ScsiTargetEmulator;
using usbemu::EmulatedUsbDevice;
using usbemu::UsbEmulation;

// Element type used for every connect in these tests.
constexpr uint32_t kLoaderType = 28;
// INQUIRY asks for 36 (0x24) bytes and TEST UNIT READY has no data phase. The 16-byte WRITE BUFFER
// block goes with a 512-byte data phase in the wrapper test.
const uint8_t kInquiry[6] = {0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
const uint8_t kTestUnitReady[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t kWriteBuffer[16] = {0x3B, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};

// Little-endian, as the wrapper's tag and length fields are sent.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The wrapper the transport must send, built from the wrapper's layout.
Bytes expectedCbw(uint32_t tag, uint32_t length, uint8_t flags, uint8_t lun, const uint8_t* cdb, size_t n) {
    // The wrapper is 31 bytes: the signature "USBC", then the tag and data length little-endian,
    // then the flags (0x80 device-to-host, 0x00 host-to-device), the LUN, the block length, and
    // the block padded with zeros to 16. This matches the "out 02 31" log entries.
    Bytes w = {0x55, 0x53, 0x42, 0x43};
    for (uint8_t b : le32(tag)) w.push_back(b);
    for (uint8_t b : le32(length)) w.push_back(b);
    w.push_back(flags);
    w.push_back(lun);
    w.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < 16; ++i) w.push_back(i < n ? cdb[i] : 0);
    return w;
}

// The tests use mode 1 for writes and mode 2 for reads, and mode 3 is refused. The timeout is
// switched on on every call, at 2000 ms unless another value is given.
_deviceContext control(uint32_t mode, uint64_t timeoutMs = 2000) {
    _deviceContext c{};
    c.mode = mode;
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = timeoutMs;
    return c;
}

// Log entries of the host's transfers and interface actions.
std::vector<std::string> actions(const EmulatedUsbDevice& dev) {
    // Keeps bulk transfers, claims, detaches, releases, attaches and halt clears. Control
    // transfers, driver queries and open/close are dropped, so the expected lists hold only the
    // transport's own steps.
    std::vector<std::string> out;
    for (const auto& e : dev.log())
        if (e.rfind("control", 0) != 0 && e.rfind("getdriver", 0) != 0 && e != "open" && e != "close")
            out.push_back(e);
    return out;
}

class BulkOnly : public ::testing::Test {
protected:
    // Adds one Bulk-Only device with the loader's vendor and product ids; peer answers its
    // transfers through the SCSI target.
    void SetUp() override {
        ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper";
        const VendorDiskSettings& s = vendorDiskSettings();
        device = &emu.add(scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, s.loaderProductId), &peer);
        peer.attach(*device);
    }
    void TearDown() override {
        // Disconnects only when a test left a connection open.
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    void connect() {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kLoaderType;
        // The element name is the path of the device's interface 0.
        std::snprintf(e.name, sizeof e.name, "%s", device->path(0).c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    uint32_t write(const Bytes& in, const _deviceContext& c) {
        // Writes still pass a 4-byte out buffer; its contents are not checked.
        Bytes out(4);
        size_t outLen = out.size();
        return DeviceIo_SendCmd_Ex(handle, &c, in.data(), in.size(), out.data(), &outLen);
    }
    uint32_t read(const Bytes& in, Bytes& out, size_t* ioLen, const _deviceContext& c) {
        return DeviceIo_SendCmd_Ex(handle, &c, in.data(), in.size(), out.data(), ioLen);
    }

    UsbEmulation emu;
    // Declaration order matters: disk, target and peer are each built from the one before, and
    // members are initialised in this order. "VXRD" is the vendor text the Inquiry data returns at
    // offset 8.
    DiskBlockPersonality disk{nullptr, "VXRD"};
    ScsiTargetEmulator target{disk};
    ScsiBotUsbPeer peer{target};
    EmulatedUsbDevice* device = nullptr;
    _deviceIoHandle* handle = nullptr;
};

TEST_F(BulkOnly, EnumerationListsTheLoaderInterfaceOnly) {
    const VendorDiskSettings& s = vendorDiskSettings();
    // Not the loader: other ids, or the loader's ids with another protocol.
    emu.add(scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, static_cast<uint16_t>(s.loaderProductId + 1)), nullptr);
    usbemu::UsbDeviceDesc uas = scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, s.loaderProductId);
    uas.interfaces[0].interfaceProtocol = 0x62;
    emu.add(uas, nullptr);
    char list[256];
    size_t size = sizeof list, count = 0;
    ASSERT_EQ(MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(nullptr, list, &size, &count), 0u);
    EXPECT_EQ(count, 1u);
    const std::string path = device->path(0);
    EXPECT_EQ(std::string(list), path);
    // The list is NUL-separated with an extra closing NUL, so one path of n characters needs size
    // n + 2.
    EXPECT_EQ(size, path.size() + 2);
    EXPECT_EQ(list[path.size() + 1], '\0');

    size_t small = 3;
    // A buffer that is too small gives 0x80000006 and still reports the size needed; a null size
    // pointer is an argument error, 0x80000002.
    EXPECT_EQ(MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(nullptr, list, &small, &count), 0x80000006u);
    EXPECT_EQ(small, path.size() + 2);
    EXPECT_EQ(MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(nullptr, list, nullptr, &count), 0x80000002u);
}

TEST_F(BulkOnly, NothingFoundIsSizeZero) {
    // With the only device removed, the call succeeds and sets both size and count to 0,
    // overwriting the 7.
    emu.remove(*device);
    device = nullptr;
    char list[16];
    size_t size = sizeof list, count = 7;
    ASSERT_EQ(MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(nullptr, list, &size, &count), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(BulkOnly, WrappersCarryTagLengthFlagsAndLun) {
    // With no kernel driver bound, the transport claims the interface without detaching anything,
    // which keeps the logs short.
    device->setKernelDriverBound(0, false);
    connect();
    const Bytes block(512, 0x3C);
    // First command: tag 1, 512 bytes host-to-device, flags 0x00, LUN 0.
    ASSERT_EQ(write(frame(kWriteBuffer, 16, block), control(1)), 0u);
    Bytes out(64, 0xEE);
    size_t len = 36;
    _deviceContext lun = control(2);
    lun.lun.hasLun = 1;
    // Only the low byte of 0x103 reaches the wrapper's LUN field, so the second wrapper carries
    // LUN 3 with tag 2 and flags 0x80.
    lun.lun.lun = 0x103;  // the low byte goes out
    ASSERT_EQ(read(frame(kInquiry, 6), out, &len, lun), 0u);
    EXPECT_EQ(len, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 8, 4), "VXRD");
    // out had room for 64 bytes, but only the 36 asked for are written.
    EXPECT_EQ(out[36], 0xEE);  // nothing past the length asked for

    const auto w = peer.wrappers();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].raw, expectedCbw(1, 512, 0x00, 0, kWriteBuffer, 16));
    EXPECT_EQ(w[1].raw, expectedCbw(2, 36, 0x80, 0x03, kInquiry, 6));
    EXPECT_EQ(peer.dataReceived(), block);
    // Each command is a 31-byte wrapper out, an optional data phase, and the status in on endpoint
    // 81. The read therefore shows two "in 81" entries: the data, then the status.
    EXPECT_EQ(actions(*device),
              (std::vector<std::string>{"autoclaim 0", "out 02 31", "out 02 512", "in 81", "out 02 31", "in 81",
                                        "in 81"}));
}

TEST_F(BulkOnly, WriteOfTheBlockAloneHasNoDataPhase) {
    device->setKernelDriverBound(0, false);
    connect();
    // A zero-length command sends its wrapper and reads the status with no data transfer between
    // them.
    ASSERT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0u);
    EXPECT_EQ(peer.wrappers().at(0).raw, expectedCbw(1, 0, 0x00, 0, kTestUnitReady, 6));
    EXPECT_EQ(actions(*device), (std::vector<std::string>{"autoclaim 0", "out 02 31", "in 81"}));
}

TEST_F(BulkOnly, StatusOfTheCommandDecidesTheResult) {
    device->setKernelDriverBound(0, false);
    connect();
    const struct {
        const char* what;
        void (*arm)(ScsiTargetEmulator&);
        uint32_t expected;
    } cases[] = {
        {"failed", [](ScsiTargetEmulator& t) { t.checkConditionNext(); }, 0x8000000Bu},
        {"phase error", [](ScsiTargetEmulator& t) { t.phaseErrorNext(); }, 0x80000003u},
        {"wrong tag", [](ScsiTargetEmulator& t) { t.wrongCswTagNext(); }, 0x8000000Cu},
    };
    // Each fault covers only the next command, so it is armed again before the read and again
    // before the write.
    for (const auto& c : cases) {
        // A read: out and the length stay as they were.
        c.arm(target);
        Bytes out(36, 0xEE);
        size_t len = 36;
        EXPECT_EQ(read(frame(kInquiry, 6), out, &len, control(2)), c.expected) << c.what;
        EXPECT_EQ(out, Bytes(36, 0xEE)) << c.what;
        EXPECT_EQ(len, 36u);
        // A write.
        c.arm(target);
        EXPECT_EQ(write(frame(kTestUnitReady, 6), control(1)), c.expected) << c.what;
    }
    // Every command used up its tag, failed or not.
    Bytes out(36);
    size_t len = 36;
    ASSERT_EQ(read(frame(kInquiry, 6), out, &len, control(2)), 0u);
    const auto w = peer.wrappers();
    // Three faults, each with a read and a write, plus this read make seven wrappers, tagged 1 to
    // 7.
    ASSERT_EQ(w.size(), 7u);
    for (uint32_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].tag, i + 1);
}

TEST_F(BulkOnly, ABadBlockLengthStillUsesItsTag) {
    device->setKernelDriverBound(0, false);
    connect();
    // A leading length of 17 with 17 bytes, and an input of one zero byte, are both refused with
    // 0x80000002 and send no wrapper. Each still uses a tag, so the next good command goes out
    // with tag 3.
    Bytes bad(1 + 17, 0);
    bad[0] = 17;
    EXPECT_EQ(write(bad, control(1)), 0x80000002u);
    bad.assign(1, 0);
    EXPECT_EQ(write(bad, control(1)), 0x80000002u);
    ASSERT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0u);
    ASSERT_EQ(peer.wrappers().size(), 1u);
    EXPECT_EQ(peer.wrappers()[0].tag, 3u);
}

TEST_F(BulkOnly, StallsAreClearedAndRetriedFiveTimesAtMost) {
    device->setKernelDriverBound(0, false);
    connect();
    // Each of the two stalls on the wrapper write is cleared with clear_halt on endpoint 02 and
    // the wrapper is sent again; the third attempt goes through.
    peer.stallNext(0x02, 2);
    ASSERT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0u);
    EXPECT_EQ(actions(*device),
              (std::vector<std::string>{"autoclaim 0", "out 02 31 stall", "clear_halt 02", "out 02 31 stall",
                                        "clear_halt 02", "out 02 31", "in 81"}));
    device->clearLog();
    peer.stallNext(0x81, 1);  // the status read
    // A stall on the status read is cleared and the status is read again without resending the
    // wrapper.
    ASSERT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0u);
    EXPECT_EQ(actions(*device),
              (std::vector<std::string>{"out 02 31", "in 81 stall", "clear_halt 81", "in 81"}));

    device->clearLog();
    peer.stallNext(0x02, 5);
    // Five stalls in a row use up the retries: five stalls, five clears, result 0x80000001, and
    // this third command's wrapper never reaches the peer.
    EXPECT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0x80000001u);
    const auto log = actions(*device);
    EXPECT_EQ(std::count(log.begin(), log.end(), "out 02 31 stall"), 5);
    EXPECT_EQ(std::count(log.begin(), log.end(), "clear_halt 02"), 5);
    EXPECT_EQ(peer.wrappers().size(), 2u);  // the third never got through
}

TEST_F(BulkOnly, BoundStorageDriverIsDetachedAndTheWrapperResent) {
    // The device starts with its storage driver bound, and connect leaves the interface unclaimed.
    // The first transfer and the claim both report busy, so the transport detaches the driver,
    // claims, and sends the wrapper again with the same tag 1.
    ASSERT_TRUE(device->kernelDriverBound(0));
    connect();
    EXPECT_FALSE(device->claimed(0));  // not claimed at connect
    Bytes out(36);
    size_t len = 36;
    ASSERT_EQ(read(frame(kInquiry, 6), out, &len, control(2)), 0u);
    EXPECT_EQ(actions(*device), (std::vector<std::string>{"out 02 busy", "claim 0 busy", "detach 0", "claim 0",
                                                          "out 02 31", "in 81", "in 81"}));
    EXPECT_FALSE(device->kernelDriverBound(0));
    ASSERT_EQ(peer.wrappers().size(), 1u);
    EXPECT_EQ(peer.wrappers()[0].tag, 1u);

    device->clearLog();
    // Disconnecting releases the interface and reattaches the kernel driver that was detached.
    ASSERT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
    handle = nullptr;
    const auto log = actions(*device);
    EXPECT_EQ(log, (std::vector<std::string>{"release 0", "attach 0"}));
    EXPECT_TRUE(device->kernelDriverBound(0));
}

// A data-in phase the device ends early: the status wrapper follows fewer
// bytes than were asked for, and the read reports those bytes.
TEST_F(BulkOnly, EarlyEndedDataPhaseReportsTheBytesThatCame) {
    device->setKernelDriverBound(0, false);
    connect();
    Bytes full(36, 0xEE);
    size_t fullLen = full.size();
    ASSERT_EQ(read(frame(kInquiry, 6), full, &fullLen, control(2)), 0u);
    ASSERT_EQ(fullLen, 36u);

    // The target sends only 18 of the 36 bytes. The read still succeeds with len 18, those bytes
    // match the full answer, and the rest of out is untouched.
    target.shortDataNext();
    Bytes out(36, 0xEE);
    size_t len = 36;
    ASSERT_EQ(read(frame(kInquiry, 6), out, &len, control(2, 200)), 0u);
    EXPECT_EQ(len, 18u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), Bytes(full.begin(), full.begin() + 18));
    EXPECT_EQ(Bytes(out.begin() + 18, out.end()), Bytes(18, 0xEE));
}

// The status wrapper's residue and signature: a padded data phase reports the
// data less the residue; a residue over the length, or a wrapper without its
// signature, is not taken (out and the length unchanged).
TEST_F(BulkOnly, ResidueAndSignatureOfTheStatusWrapper) {
    device->setKernelDriverBound(0, false);
    connect();
    Bytes full(36);
    size_t fullLen = full.size();
    ASSERT_EQ(read(frame(kInquiry, 6), full, &fullLen, control(2)), 0u);
    // Writes a residue, little-endian, into bytes 8 to 11 of the status wrapper, where the
    // Bulk-Only status wrapper holds its data residue.
    auto residue = [](uint32_t r) {
        return [r](Bytes&, Bytes& csw) {
            for (int i = 0; i < 4; ++i) csw[8 + i] = static_cast<uint8_t>(r >> (8 * i));
        };
    };
    const struct {
        const char* what;
        ScsiBotUsbPeer::ReplyEdit edit;
        uint32_t expected;
        size_t length;
    } cases[] = {
        {"padded, residue 10", residue(10), 0u, 26},
        {"residue of the whole length", residue(36), 0u, 0},
        {"residue over the length", residue(37), 0x8000000Cu, 0},
        {"no signature", [](Bytes&, Bytes& csw) { csw[3] = 'C'; }, 0x8000000Cu, 0},
        {"status wrapper only", [residue](Bytes& data, Bytes& csw) { data.clear(); residue(36)(data, csw); }, 0u, 0},
    };
    // Residue 10 of 36 reports 26 bytes, and a residue equal to the length reports 0. A residue of
    // 37 exceeds the 36 asked for and is refused with 0x8000000C. Changing byte 3 breaks the
    // "USBS" signature. An empty data phase with residue 36 is taken and reports 0.
    for (const auto& c : cases) {
        peer.editNextReply(c.edit);
        Bytes out(36, 0xEE);
        size_t len = 36;
        EXPECT_EQ(read(frame(kInquiry, 6), out, &len, control(2, 500)), c.expected) << c.what;
        // On success only the first length bytes are compared; on refusal out and len keep their
        // starting values.
        if (c.expected == 0) {
            EXPECT_EQ(len, c.length) << c.what;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.length), Bytes(full.begin(), full.begin() + c.length))
                << c.what;
        } else {
            EXPECT_EQ(len, 36u) << c.what;
            EXPECT_EQ(out, Bytes(36, 0xEE)) << c.what;
        }
    }
    // Writes: the wrapper is checked the same way.
    peer.editNextReply([](Bytes&, Bytes& csw) { csw[0] = 'X'; });
    // Changing byte 0 breaks the signature for writes too, and a residue of 1 over a zero-length
    // command is refused. Each edit applies to one reply only, so the third write succeeds.
    EXPECT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0x8000000Cu);
    peer.editNextReply(residue(1));
    EXPECT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0x8000000Cu) << "residue over a zero length";
    EXPECT_EQ(write(frame(kTestUnitReady, 6), control(1)), 0u);
}

TEST_F(BulkOnly, ArgumentsModesAndControl) {
    device->setKernelDriverBound(0, false);
    connect();
    Bytes in = frame(kInquiry, 6);
    Bytes out(36);
    size_t len = 36;
    const _deviceContext rd = control(2);
    // The raw transport handle lets the libusb layer be called directly, below DeviceIo.
    void* raw = handle->transportHandle;
    // A null handle, input, output or length pointer gives 0x80000002. A null control gives
    // 0x8000000A, as does mode 3, and a read frame with an extra byte after the block gives
    // 0x80000002. None of these sends a wrapper.
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(nullptr, &rd, in.data(), in.size(), out.data(), &len), 0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(raw, &rd, nullptr, in.size(), out.data(), &len), 0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(raw, &rd, in.data(), in.size(), nullptr, &len), 0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(raw, &rd, in.data(), in.size(), out.data(), nullptr), 0x80000002u);
    EXPECT_EQ(MassStorage_SendCmd_Ex_Libusb(raw, nullptr, in.data(), in.size(), out.data(), &len), 0x8000000Au);
    const _deviceContext other = control(3);
    EXPECT_EQ(read(in, out, &len, other), 0x8000000Au);
    Bytes longer = frame(kInquiry, 6, Bytes{1});
    EXPECT_EQ(read(longer, out, &len, rd), 0x80000002u);
    EXPECT_TRUE(peer.wrappers().empty());
    EXPECT_EQ(MassStorage_DisConnect_Ex_Libusb(nullptr, nullptr), 0x80000002u);
    // Reset succeeds with only the handle given.
    EXPECT_EQ(MassStorage_Reset_Ex_Libusb(raw, nullptr, nullptr, nullptr), 0u);
}

TEST_F(BulkOnly, ConnectNeedsAPathThatIsThere) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = kLoaderType;
    // A well-formed path with no device behind it gives 0x80000001 and leaves the handle null; an
    // empty name gives 0x80000002.
    std::snprintf(e.name, sizeof e.name, "0001:0063:00");
    _deviceIoHandle* h = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0x80000001u);
    EXPECT_EQ(h, nullptr);
    e.name[0] = '\0';
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0x80000002u);
}

}  // namespace

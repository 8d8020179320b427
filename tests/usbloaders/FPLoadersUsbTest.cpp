// The loaders through the C interface and the real libusb (umockdev):
// - the Egis boot ROM (raw bytes, blocks recorded with their addresses),
// - the download tool's raw pass-through,
// - the CCID loader against the CCID reader emulator's card (every APDU
//   recorded by the reader as it came in an XfrBlock),
// - the e-wallet loader (acknowledgement report after each answer) and the
//   HID lock loader (none) against the HID report emulator's APDU peer.
// Expected bytes and progress values are written out here from the wire
// formats, never taken from the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPI_DevInfo.h"
#include "COSCommon.h"
#include "CcidReaderEmulator.h"
#include "DevAPI.h"
#include "EgisBootRomPeer.h"
#include "HidReportEmulator.h"
#include "RecvParser.h"
#include "VendorConstants.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using usbemu::EmulatedUsbDevice;
using usbemu::UsbEmulation;

// Progress callback for the loaders: `arg` is a std::vector<size_t>, and each percentage reported
// is appended, so a test can compare the whole sequence at once.
void recordProgress(void* arg, size_t p) { static_cast<std::vector<size_t>*>(arg)->push_back(p); }

// Returns a context that asks for a 3000 ms timeout, used for every connect, download, update and
// send in this file.
_cosDeviceContext bounded() {
    _cosDeviceContext c{};
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = 3000;
    return c;
}

// Builds a repeatable image: byte i is seed + 13*i + (i >> 8), cut to 8 bits. Since 13*256 is a
// multiple of 256, the first two terms alone would repeat every 256 bytes. The (i >> 8) term
// shifts each 256-byte page by one, so a block sent at a wrong 256-byte offset does not compare
// equal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

// Joins the parts in order. It is used to build images of several records and to form expected
// frames.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Base fixture: one emulated USB bus per test, the connection opened by `connect` in `conn`, and
// the callback values of the loader calls in `progress`.
class LoaderUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // This can only return from this function. Derived SetUp overrides must therefore check
        // IsSkipped() before using `usb`.
        SKIP_WITHOUT_UMOCKDEV();
        usb = std::make_unique<UsbEmulation>();
    }
    // Disconnects only after a successful connect. It resets `usb` afterwards, so the disconnect
    // still reaches a live emulated device.
    void TearDown() override {
        if (conn != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
        }
        conn = nullptr;
        usb.reset();
    }
    // Connects to the element of COS type `cos` that lies on `dev`.
    uint32_t connect(uint32_t cos, const EmulatedUsbDevice& dev) {
        // Two-call enumeration: a null array returns the count, then the second call fills `count`
        // elements.
        size_t count = 0;
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        const std::string path = dev.path(0);
        // An element matches when its COS type equals `cos` and its name begins with the device's
        // first path. Other emulated devices on the bus are skipped this way.
        for (size_t i = 0; i < count; ++i)
            if (all[i].type == cos && std::string(all[i].name).rfind(path, 0) == 0) {
                _cosDeviceContext c = bounded();
                return COSAPI_Connect(&all[i], &c, &conn);
            }
        // Marks the test failed and returns a nonzero code, so the callers' ASSERT_EQ(..., 0u)
        // also stops the test.
        ADD_FAILURE() << "COS " << cos << " not enumerated at " << path;
        return 0xFFFFFFFF;
    }

    std::unique_ptr<UsbEmulation> usb;
    _COSAPIContext* conn = nullptr;
    std::vector<size_t> progress;
};

// ---------------------------------------------------------------------------
// Egis boot ROM

constexpr uint32_t kEgisCos = 160;
// The fixed commands sent before and after the blocks. They are compared byte for byte with what
// the boot ROM peer recorded.
const Bytes kHello = {0x10};
const Bytes kPrepare = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
const Bytes kFinish = {0x12, 0x01};

// Adds a vendor-class device backed by `rom`, which records each command, each block and each
// finish.
class EgisUsb : public LoaderUsb {
protected:
    void SetUp() override {
        LoaderUsb::SetUp();
        if (IsSkipped()) return;
        // `dev` points into `usb` and is valid only until TearDown resets `usb`.
        dev = &usb->add(usbemu::vendorClassDevice(0x1C7A, 0x1000, false), &rom);
    }
    // Downloads through the connection that `connect` opened and appends progress to `progress`.
    uint32_t download(const Bytes& image) {
        _cosDeviceContext c = bounded();
        return COSAPI_FPModule_DownloadCOS(conn, &c, image.data(), image.size(), recordProgress, &progress);
    }

    egisemu::EgisBootRomPeer rom;
    EmulatedUsbDevice* dev = nullptr;
};

TEST_F(EgisUsb, TenThousandBytesGoInThreeBlocksAtConsecutiveAddresses) {
    ASSERT_EQ(connect(kEgisCos, *dev), 0u);
    const Bytes image = pattern(10000, 0x21);
    ASSERT_EQ(download(image), 0u);

    const egisemu::RomState s = rom.snapshot();
    // The hello, the prepare command, three blocks and the finish give 1 + 1 + 3 + 1 = 6 commands.
    ASSERT_EQ(s.commands.size(), 6u);
    EXPECT_EQ(s.commands[0], kHello);
    EXPECT_EQ(s.commands[1], kPrepare);
    // Block header: 0x21, then the load address little-endian in bytes 1-4 (0x80000000,
    // 0x80001000, 0x80002000), then the length little-endian in bytes 6-7. The lengths are 0x1000
    // = 4096 twice and 0x0710 = 1808, and 4096 + 4096 + 1808 = 10000.
    const Bytes headers[3] = {
        {0x21, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x10, 0x00, 0x00},
        {0x21, 0x00, 0x10, 0x00, 0x80, 0x01, 0x00, 0x10, 0x00, 0x00},
        {0x21, 0x00, 0x20, 0x00, 0x80, 0x01, 0x10, 0x07, 0x00, 0x00},  // 1808 bytes
    };
    const size_t sizes[3] = {4096, 4096, 1808};
    size_t offset = 0;
    // Each block command must be its 10-byte header followed by exactly the image slice at the
    // running offset.
    for (size_t b = 0; b < 3; ++b) {
        const Bytes& c = s.commands[2 + b];
        ASSERT_EQ(c.size(), 10 + sizes[b]) << b;
        EXPECT_EQ(Bytes(c.begin(), c.begin() + 10), headers[b]) << b;
        EXPECT_EQ(Bytes(c.begin() + 10, c.end()), Bytes(image.begin() + offset, image.begin() + offset + sizes[b]))
            << b;
        offset += sizes[b];
    }
    EXPECT_EQ(s.commands[5], kFinish);
    EXPECT_EQ(s.unknown, 0u);
    // Progress comes before each block as trunc(sent * 100 / 10000): 0, then 409600/10000 = 40,
    // then 819200/10000 = 81, and 100 once the blocks are done.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 40, 81, 100}));

    // A raw answer is whole as it comes: after the first write, each command
    // is one write and one read, with no drain or check read in between.
    std::vector<std::string> io;
    // Keeps only the bulk OUT 0x01 and bulk IN 0x81 entries, reduced to their first word. Reads
    // logged before the first write are then dropped.
    for (const std::string& e : dev->log())
        if (e.rfind("out 01", 0) == 0 || e.rfind("in 81", 0) == 0) io.push_back(e.substr(0, e.find(' ')));
    while (!io.empty() && io.front() != "out") io.erase(io.begin());
    std::vector<std::string> expected;
    // Six commands, each one write followed by one read.
    for (int i = 0; i < 6; ++i) {
        expected.push_back("out");
        expected.push_back("in");
    }
    EXPECT_EQ(io, expected);

    // The connection's type is known without the device; nothing else is.
    _COSAPI_DevInfo info{};
    // The COS type is answered with a null context, while the serial number query returns
    // NOT_SUPPORTED.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, COSAPI_DEVINFO_COSTYPE, &info), 0u);
    EXPECT_EQ(info.bCOSType, kEgisCos);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::NOT_SUPPORTED);
}

// 8192 = 2 * 4096, so a third block with length 0 follows at 0x80002000, then the finish. Progress
// is 0, 409600/8192 = 50, 819200/8192 = 100, and then the final 100.
TEST_F(EgisUsb, AnImageOfWholeBlocksEndsWithAnEmptyBlock) {
    ASSERT_EQ(connect(kEgisCos, *dev), 0u);
    ASSERT_EQ(download(pattern(8192, 0x5A)), 0u);
    const egisemu::RomState s = rom.snapshot();
    ASSERT_EQ(s.commands.size(), 6u);
    EXPECT_EQ(s.commands[4], (Bytes{0x21, 0x00, 0x20, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(s.blocks.size(), 3u);
    EXPECT_EQ(s.blocks[1].address, 0x80001000u);
    EXPECT_EQ(s.blocks[2].length, 0u);
    EXPECT_EQ(s.commands[5], kFinish);
    EXPECT_EQ(progress, (std::vector<size_t>{0, 50, 100, 100}));
}

// One fault case: the ROM answers command `command` (counted from 0) with `answer`. The download
// must then return `expect`, with `commandsSent` commands recorded and exactly `progress`
// reported.
struct EgisFault {
    const char* name;
    size_t command;  // index of the command whose answer is replaced
    Bytes answer;
    uint32_t expect;
    size_t commandsSent;
    std::vector<size_t> progress;
};

class EgisFaults : public EgisUsb, public ::testing::WithParamInterface<EgisFault> {};

TEST_P(EgisFaults, AnAnswerNotBeginning0000EndsTheDownload) {
    const EgisFault& f = GetParam();
    rom.answerAt(f.command, f.answer);
    ASSERT_EQ(connect(kEgisCos, *dev), 0u);
    EXPECT_EQ(download(pattern(10000, 0x01)), f.expect);
    const egisemu::RomState s = rom.snapshot();
    EXPECT_EQ(s.commands.size(), f.commandsSent);
    // Only a failed download is required to stop before the finish command.
    if (f.expect != 0) {
        EXPECT_EQ(s.finishes, 0u);
    }
    EXPECT_EQ(progress, f.progress);
}

// Command 0 is the hello, 1 the prepare, 3 the second block and 5 the finish. A one-byte answer
// fails like a refused one. Progress 0 appears even when the hello fails, so it is reported before
// any command. A refused second block leaves {0, 40}. An answer of FF FF to the finish still
// returns 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, EgisFaults,
    ::testing::Values(EgisFault{"PrepareRefused", 1, {0x00, 0x01}, COSRet::DEV_RUN_COMMAND_FAIL, 2, {0}},
                      EgisFault{"HelloOneByte", 0, {0x00}, COSRet::DEV_RUN_COMMAND_FAIL, 1, {0}},
                      EgisFault{"PrepareOneByte", 1, {0x00}, COSRet::DEV_RUN_COMMAND_FAIL, 2, {0}},
                      EgisFault{"SecondBlockRefused", 3, {0x01, 0x00}, COSRet::DEV_RUN_COMMAND_FAIL, 4, {0, 40}},
                      EgisFault{"FinishAnswerNotExamined", 5, {0xFF, 0xFF}, 0, 6, {0, 40, 81, 100}}),
    [](const ::testing::TestParamInfo<EgisFault>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Download tool: the raw pass-through with the two-call rule.

// Records what the host wrote and answers each command with one tag frame.
class TagFramePeer : public usbemu::UsbBytePeer {
public:
    // Only writes to bulk OUT 0x01 are recorded. Each one queues one answer: "VXRD", 0xC0, a
    // 16-bit length high byte first (0x0003), then three payload bytes.
    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override {
        if (ep != 0x01) return;
        std::lock_guard<std::mutex> l(m);
        written.emplace_back(data, data + n);
        pending.push_back({'V', 'X', 'R', 'D', 0xC0, 0x00, 0x03, 0xAA, 0xBB, 0xCC});
    }
    // Hands out one whole queued frame per read. Another endpoint, an empty queue or a buffer
    // smaller than the frame reads 0 bytes and leaves the frame queued.
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override {
        std::lock_guard<std::mutex> l(m);
        if (ep != 0x81 || pending.empty() || max < pending.front().size()) return 0;
        const Bytes a = pending.front();
        pending.erase(pending.begin());
        std::memcpy(buf, a.data(), a.size());
        return a.size();
    }
    // `m` guards both vectors, and the test takes it before reading `written`.
    std::mutex m;
    std::vector<Bytes> written;
    std::vector<Bytes> pending;
};

TEST_F(LoaderUsb, DownloadToolPassesRawStreamsWithTheTwoCallRule) {
    TagFramePeer peer;
    // A vendor-class device with the maker's vendor id, on which COS type 207 is enumerated.
    EmulatedUsbDevice& dev = usb->add(usbemu::vendorClassDevice(makerUsbVendorId(), 0x9999, false), &peer);
    ASSERT_EQ(connect(207, dev), 0u);
    const Bytes in = {0x01, 0x02, 0x03, 0x04};
    _cosDeviceContext c = bounded();
    size_t len = 0;
    // Length query: a null output returns 0 and sets `len` to 3, the payload without the 7-byte
    // header. This call still writes the command to the device.
    ASSERT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), nullptr, &len), 0u);
    EXPECT_EQ(len, 3u);
    uint8_t out[8] = {};
    // A 2-byte buffer is refused with BUFFER_TOO_SMALL, and `len` stays 2 rather than rising to 3.
    len = 2;
    EXPECT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), out, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    len = sizeof out;
    // The raw-stream command set returns only the payload bytes of the tag frame.
    ASSERT_EQ(COSAPI_SendCommandEx(conn, &c, COSAPI_CMDSET_RAWSTREAM, in.data(), in.size(), out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0xAA, 0xBB, 0xCC}));
    {
        std::lock_guard<std::mutex> l(peer.m);
        // Each of the three calls wrote once. The first write wraps the 4 input bytes in the same
        // header, with length 0x0004.
        ASSERT_EQ(peer.written.size(), 3u);
        EXPECT_EQ(peer.written[0], (Bytes{'V', 'X', 'R', 'D', 0xC0, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}));
    }
    // This loader supports neither DownloadCOS nor the serial number query.
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(conn, &c, in.data(), in.size(), nullptr, nullptr), COSRet::NOT_SUPPORTED);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &c, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// CCID loader

constexpr uint32_t kCcidCos = 60;
// These are the CCID bulk-OUT message types IccPowerOn (0x62) and XfrBlock (0x6F).
constexpr uint8_t kPowerOn = 0x62;
constexpr uint8_t kXfrBlock = 0x6F;

// Fixture with a CCID reader emulator on the device. The card answers every APDU with 0xA5
// followed by a status word.
class CcidLoaderUsb : public LoaderUsb {
protected:
    void SetUp() override {
        LoaderUsb::SetUp();
        if (IsSkipped()) return;
        dev = &usb->add(ccidemu::ccidReaderDesc(0x0925, 0x9026, false), &reader);
        reader.attach(*dev);
        reader.setAtr({0x3B, 0x02, 0x14, 0x50});
        // The card: 9000 for every APDU, or the status word set for the n-th.
        reader.setCard([this](const Bytes& apdu) {
            std::lock_guard<std::mutex> l(m);
            // `seen` counts APDUs from 0, so swAt[1] changes only the answer to the second APDU.
            const size_t n = seen++;
            const uint16_t sw = swAt.count(n) ? swAt[n] : 0x9000;
            Bytes r = {0xA5};
            r.push_back(static_cast<uint8_t>(sw >> 8));
            r.push_back(static_cast<uint8_t>(sw & 0xFF));
            (void)apdu;
            return r;
        });
    }
    // The APDUs the reader received, in order.
    std::vector<Bytes> apdus() const {
        std::vector<Bytes> out;
        // Power-on and other reader messages are skipped; only XfrBlock payloads count as APDUs.
        for (const auto& msg : reader.messages())
            if (msg.type == kXfrBlock) out.push_back(msg.data);
        return out;
    }
    // The script text is passed as raw bytes, with no terminator counted in its length.
    uint32_t download(const std::string& script) {
        _cosDeviceContext c = bounded();
        return COSAPI_FPModule_DownloadCOS(conn, &c, reinterpret_cast<const uint8_t*>(script.data()), script.size(),
                                           recordProgress, &progress);
    }

    ccidemu::CcidReaderEmulator reader;
    EmulatedUsbDevice* dev = nullptr;
    std::mutex m;
    // `swAt` and `seen` are shared by the test and the card callback, and both are used under `m`.
    std::map<size_t, uint16_t> swAt;
    size_t seen = 0;
};

TEST_F(CcidLoaderUsb, ConnectPowersTheCardAndLinesGoAsShortApdus) {
    ASSERT_EQ(connect(kCcidCos, *dev), 0u);
    const auto msgs = reader.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front().type, kPowerOn);
    // Connecting sends a power-on first and no APDU.
    EXPECT_TRUE(apdus().empty());

    // Lines start at 0, 16 and 29; the text after the last LF starts at 48
    // of 55 and is not sent.
    const std::string script = "00A40000023F00\r\n80CA00000000\n80E2000103AABBCCDD\nignored";
    // Checks the 55 on which the progress values below are based.
    ASSERT_EQ(script.size(), 55u);
    ASSERT_EQ(download(script), 0u);
    // Lc 0: the header and a zero Lc; bytes after the Lc data are not sent.
    EXPECT_EQ(apdus(), (std::vector<Bytes>{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
                                           {0x80, 0xCA, 0x00, 0x00, 0x00},
                                           {0x80, 0xE2, 0x00, 0x01, 0x03, 0xAA, 0xBB, 0xCC}}));
    // Before each line and at the end of the script: trunc(16 * 100 / 55),
    // trunc(29 * 100 / 55), trunc(48 * 100 / 55); then 100.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 29, 52, 87, 100}));
}

// One bad script: how many APDUs should reach the card before the failure, and which return code
// the download gives.
struct CcidBadScript {
    const char* name;
    std::string script;
    size_t sent;      // APDUs that reached the card
    bool hexError;    // the decoder's error (any nonzero code)
    uint32_t expect;  // else this code
};

class CcidLoaderScripts : public CcidLoaderUsb, public ::testing::WithParamInterface<CcidBadScript> {};

// In every case the download fails, only the lines before the bad one reach the card, and the last
// progress value is not 100.
TEST_P(CcidLoaderScripts, ABadLineEndsTheDownloadAfterTheLinesBeforeIt) {
    const CcidBadScript& b = GetParam();
    ASSERT_EQ(connect(kCcidCos, *dev), 0u);
    const uint32_t rv = download(b.script);
    if (b.hexError) {
        EXPECT_NE(rv, 0u);
    } else {
        EXPECT_EQ(rv, b.expect);
    }
    EXPECT_EQ(apdus().size(), b.sent);
    ASSERT_FALSE(progress.empty());
    EXPECT_NE(progress.back(), 100u);
}

// NoLcByte: the second line has only 4 bytes, so the valid third line is never sent.
// LcPastTheLine: Lc 5 with 2 data bytes. OddDigits has 9 hex digits and NotHex holds a 'G'. These
// last two fail while decoding hex, so only a nonzero code is required.
INSTANTIATE_TEST_SUITE_P(
    Lines, CcidLoaderScripts,
    ::testing::Values(CcidBadScript{"NoLcByte", "00A4000000\n00A40000\n00A4000000\n", 1, false, COSRet::ARGUMENTBAD},
                      CcidBadScript{"LcPastTheLine", "00A4000000\n00A4000005AABB\n", 1, false, COSRet::ARGUMENTBAD},
                      CcidBadScript{"OddDigits", "00A4000000\n00A400000\n", 1, true, 0},
                      CcidBadScript{"NotHex", "00A4000000\n00A40000G0\n", 1, true, 0}),
    [](const ::testing::TestParamInfo<CcidBadScript>& i) { return std::string(i.param.name); });

TEST_F(CcidLoaderUsb, AFailingStatusWordEndsTheDownload) {
    {
        std::lock_guard<std::mutex> l(m);
        swAt[1] = 0x6A82;
    }
    ASSERT_EQ(connect(kCcidCos, *dev), 0u);
    // The download returns the status word converted by receiveData2COSRet.
    EXPECT_EQ(download("00A4000000\n00A4000100\n00A4000200\n"), RecvParser_SKF::receiveData2COSRet(0x6A82));
    EXPECT_NE(RecvParser_SKF::receiveData2COSRet(0x6A82), 0u);
    EXPECT_EQ(apdus().size(), 2u);
    // Each line is 11 characters, 33 in all. Progress is 0 before the first line and trunc(11 *
    // 100 / 33) = 33 before the second. The 6A82 answer to the second line stops the download
    // before the third line and the final 100.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 33}));
}

TEST_F(CcidLoaderUsb, NullImageAndOtherSlots) {
    ASSERT_EQ(connect(kCcidCos, *dev), 0u);
    _cosDeviceContext c = bounded();
    // A null image is refused with ARGUMENTBAD for both zero and nonzero lengths, before any
    // progress is reported.
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(conn, &c, nullptr, 0, recordProgress, &progress), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(conn, &c, nullptr, 12, recordProgress, &progress), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(progress.empty());
    _COSAPI_DevInfo info{};
    // Unlike the Egis loader, this connection does not answer the COS-type query.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &c, COSAPI_DEVINFO_COSTYPE, &info), COSRet::NOT_SUPPORTED);

    // Pass-through: the caller's bytes reach the card unchanged.
    const Bytes in = {0x00, 0x84, 0x00, 0x00, 0x08};
    size_t len = 0;
    // Same two-call rule as the download tool. The query sends the APDU and reports the 3-byte
    // answer (0xA5 90 00). A short buffer leaves `len` at 2.
    ASSERT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), nullptr, &len), 0u);
    EXPECT_EQ(len, 3u);
    uint8_t out[2];
    len = sizeof out;
    EXPECT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), out, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    uint8_t big[8];
    len = sizeof big;
    ASSERT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), big, &len), 0u);
    EXPECT_EQ(Bytes(big, big + len), (Bytes{0xA5, 0x90, 0x00}));
    // All three calls reached the card, the length query and the refused call included.
    EXPECT_EQ(apdus(), (std::vector<Bytes>{in, in, in}));
}

// With the reader set to fail its next request, the connect fails. It leaves `conn` null, so
// TearDown skips the disconnect, and it keeps no USB handle open.
TEST_F(CcidLoaderUsb, AFailedReaderResetFailsTheConnect) {
    reader.failNext();
    EXPECT_NE(connect(kCcidCos, *dev), 0u);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(dev->waitOpenHandles(0), 0u);
}

// ---------------------------------------------------------------------------
// HID loaders

struct HidLoader {
    // One loader under test: the COS type to connect as and the product id of its emulated HID
    // device.
    const char* name;
    uint32_t cos;
    uint16_t productId;
    bool ack;  // the device sends an acknowledgement report after each answer
};

// Fixture in which APDUs pass through the HID report emulator to `apdu`. The report format's
// acknowledgement flag comes from the parameter.
class HidLoaderUsb : public LoaderUsb, public ::testing::WithParamInterface<HidLoader> {
protected:
    void SetUp() override {
        LoaderUsb::SetUp();
        if (IsSkipped()) return;
        fpemu::HidReportFormat fmt;
        fmt.ack = GetParam().ack;
        reports = std::make_unique<fpemu::HidReportEmulator>(fmt, [this](const fpemu::HidBytes& frame) {
            // Replaces the last two bytes of ApduPeer's answer, the status word, for the n-th
            // frame when swAt holds a value. Answers shorter than 2 bytes are left as they are.
            fpemu::HidBytes a = apdu.answer(frame);
            std::lock_guard<std::mutex> l(m);
            const size_t n = seen++;
            if (swAt.count(n) && a.size() >= 2) {
                a[a.size() - 2] = static_cast<uint8_t>(swAt[n] >> 8);
                a[a.size() - 1] = static_cast<uint8_t>(swAt[n] & 0xFF);
            }
            return a;
        });
        peer = std::make_unique<fpemu::HidReportUsbPeer>(*reports);
        dev = &usb->add(fpemu::hidClassDevice(makerUsbVendorId(), GetParam().productId), peer.get());
    }
    // LoaderUsb::TearDown disconnects and destroys `usb` before `peer` and `reports` go. Otherwise
    // these derived members would be destroyed before the base's `usb`, while its device still
    // refers to `peer`.
    void TearDown() override {
        LoaderUsb::TearDown();
        peer.reset();
        reports.reset();
    }
    // Loads through UpdateCOS, the entry these loaders support, rather than DownloadCOS.
    uint32_t update(const Bytes& image) {
        _cosDeviceContext c = bounded();
        return COSAPI_FPModule_UpdateCOS(conn, &c, image.data(), image.size(), recordProgress, &progress);
    }

    fpemu::ApduPeer apdu;
    std::unique_ptr<fpemu::HidReportEmulator> reports;
    std::unique_ptr<fpemu::HidReportUsbPeer> peer;
    EmulatedUsbDevice* dev = nullptr;
    std::mutex m;
    std::map<size_t, uint16_t> swAt;
    size_t seen = 0;
};

// CLA INS P1 P2 | unused | LE16 Lc | data.
Bytes record(uint8_t ins, const Bytes& data, uint8_t unused = 0x77) {
    // For example, record(0xD0, {AA, BB, CC}) gives 80 D0 01 02 77 03 00 AA BB CC, which is 10
    // bytes. The size's low byte comes first.
    Bytes r = {0x80, ins, 0x01, 0x02, unused, static_cast<uint8_t>(data.size() & 0xFF),
               static_cast<uint8_t>(data.size() >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST_P(HidLoaderUsb, RecordsGoAsLittleEndianApdus) {
    ASSERT_EQ(connect(GetParam().cos, *dev), 0u);
    // Lc 3 and Lc 0: 10 + 7 bytes.
    ASSERT_EQ(update(cat({record(0xD0, {0xAA, 0xBB, 0xCC}), record(0xD2, {})})), 0u);
    // The loader sends byte 4 as 0x00 instead of the record's 0x77, and keeps the two-byte
    // little-endian Lc and the data.
    EXPECT_EQ(apdu.apdus(), (std::vector<fpemu::HidBytes>{{0x80, 0xD0, 0x01, 0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC},
                                                          {0x80, 0xD2, 0x01, 0x02, 0x00, 0x00, 0x00}}));
    // The second record starts at offset 10 of 17, and trunc(10 * 100 / 17) = 58.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 58, 100}));
    EXPECT_EQ(reports->badReports(), 0u);
    // Every report the device sent was read (acknowledgements included).
    EXPECT_EQ(reports->pendingReports(), 0u);

    // A record of 300 data bytes spans several reports.
    progress.clear();
    // 300 = 0x012C, so Lc goes out as 2C 01. frames() now holds the two APDUs of the first update
    // plus this one, reassembled from its reports.
    const Bytes big = pattern(300, 0x40);
    ASSERT_EQ(update(record(0xD4, big)), 0u);
    ASSERT_EQ(reports->frames().size(), 3u);
    EXPECT_EQ(reports->frames().back(), cat({{0x80, 0xD4, 0x01, 0x02, 0x00, 0x2C, 0x01}, big}));
    EXPECT_EQ(progress, (std::vector<size_t>{0, 100}));
}

TEST_P(HidLoaderUsb, AFailingStatusWordEndsTheUpdate) {
    {
        std::lock_guard<std::mutex> l(m);
        swAt[1] = 0x6A80;
    }
    ASSERT_EQ(connect(GetParam().cos, *dev), 0u);
    const Bytes image = cat({record(0xD0, {0x01}), record(0xD1, {0x02}), record(0xD2, {0x03})});
    EXPECT_EQ(update(image), RecvParser_SKF::receiveData2COSRet(0x6A80));
    EXPECT_EQ(apdu.apdus().size(), 2u);
    EXPECT_EQ(progress, (std::vector<size_t>{0, 33}));  // trunc(8 * 100 / 24)
}

TEST_P(HidLoaderUsb, ARecordCutShortIsRefusedAfterTheRecordsBeforeIt) {
    ASSERT_EQ(connect(GetParam().cos, *dev), 0u);
    const Bytes first = record(0xD0, {0x01, 0x02});
    // Lc 5 with 3 data bytes left.
    Bytes cut = record(0xD1, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
    // Drops the last two data bytes, leaving the 7-byte header and 3 data bytes while Lc still
    // says 5.
    cut.resize(cut.size() - 2);
    EXPECT_EQ(update(cat({first, cut})), COSRet::ARGUMENTBAD);
    EXPECT_EQ(apdu.apdus().size(), 1u);
    // Three bytes after a whole record: no room for a header.
    EXPECT_EQ(update(cat({first, {0x80, 0xD1, 0x00}})), COSRet::ARGUMENTBAD);
    // The first record was sent again, so the count rises to 2.
    EXPECT_EQ(apdu.apdus().size(), 2u);
    // A null image with a length sends nothing.
    _cosDeviceContext c = bounded();
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(conn, &c, nullptr, 9, nullptr, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(apdu.apdus().size(), 2u);
}

TEST_P(HidLoaderUsb, PassThroughAndOtherSlots) {
    ASSERT_EQ(connect(GetParam().cos, *dev), 0u);
    _cosDeviceContext c = bounded();
    const Bytes in = {0x00, 0x84, 0x00, 0x00, 0x08};
    size_t len = 0;
    ASSERT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), nullptr, &len), 0u);
    EXPECT_EQ(len, 6u);  // the peer's answer: the header and 90 00
    uint8_t small[4];
    len = sizeof small;
    // A 4-byte buffer is refused, and `len` stays 4 rather than rising to 6.
    EXPECT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), small, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    uint8_t out[16];
    len = sizeof out;
    ASSERT_EQ(COSAPI_SendCommand(conn, &c, in.data(), in.size(), out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0x00, 0x84, 0x00, 0x00, 0x90, 0x00}));
    // All three calls reached the peer. No report is left unread, which for the acknowledging
    // loader includes the acknowledgement after each answer.
    EXPECT_EQ(apdu.apdus(), (std::vector<fpemu::HidBytes>{in, in, in}));
    EXPECT_EQ(reports->pendingReports(), 0u);

    // These loaders load only through UpdateCOS. DownloadCOS and the COS-type query both return
    // NOT_SUPPORTED.
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(conn, &c, in.data(), in.size(), nullptr, nullptr), COSRet::NOT_SUPPORTED);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &c, COSAPI_DEVINFO_COSTYPE, &info), COSRet::NOT_SUPPORTED);
}

// EWallet (COS 35, product 0x0F03) uses acknowledgement reports; HidLock (COS 184, product 0x0F60)
// does not.
INSTANTIATE_TEST_SUITE_P(Loaders, HidLoaderUsb,
                         ::testing::Values(HidLoader{"EWallet", 35, 0x0F03, true},
                                           HidLoader{"HidLock", 184, 0x0F60, false}),
                         [](const ::testing::TestParamInfo<HidLoader>& i) { return std::string(i.param.name); });

}  // namespace

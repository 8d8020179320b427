// Device management of the match-on-chip module against the emulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSFeature_FPModule.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "DevMgmtBench.h"
#include "VendorConstants.h"

using namespace devmgmt;
using fpemu::Bytes;

namespace {

// COS type passed to every DevAPI_WBFMOCFPModule built in these tests; it never varies.
constexpr _COSAPI_COSTYPE kCos = 172;
// Fill byte for records: any byte still equal to 0xEE after a call was never written, so
// whole-record comparisons show exactly which fields changed.
constexpr uint8_t kSentinel = 0xEE;

// Raw bytes of the record, padding included, so the comparisons catch a stray write anywhere in
// the 352 bytes.
Bytes recordBytes(const _COSAPI_DevInfo& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof(r));
}

// memset covers the padding too; the byte-for-byte comparisons depend on it.
_COSAPI_DevInfo sentinelRecord() {
    _COSAPI_DevInfo r;
    std::memset(&r, kSentinel, sizeof(r));
    return r;
}

// What a record full of sentinel bytes must look like after a successful
// request for `flags` on a module whose features were never decoded.
_COSAPI_DevInfo expectedRecord(uint32_t flags, const fpemu::ModuleInfo& m) {
    // Starts from the sentinel record, so fields not selected by flags stay 0xEE. The values come
    // from the emulator's own ModuleInfo.
    _COSAPI_DevInfo r = sentinelRecord();
    if (flags & COSAPI_DEVINFO_SERIALNUMBER) std::memcpy(r.pbSerialNumber, m.serial.data(), 32);
    if (flags & COSAPI_DEVINFO_COSVERSION) {
        std::memcpy(r.pbCOSVersion, m.version.data(), 4);
        // The first version byte is raised by one: 0x01 from the module becomes 0x02, and 0xFF
        // wraps to 0x00 through the uint8_t cast.
        r.pbCOSVersion[0] = static_cast<uint8_t>(m.version[0] + 1);
    }
    if (flags & COSAPI_DEVINFO_MAXRECORDCOUNT) r.ulMaxRecordCount = m.capacity;
    if (flags & COSAPI_DEVINFO_STARTENROLLID) r.ulStartEnrollId = m.firstIndex;
    // Either capture flag fills both fields with capturesPerEnroll, so asking for one still writes
    // the other.
    if (flags & (COSAPI_DEVINFO_ENROLLCAPTURECOUNT | COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD)) {
        r.ulEnrollCaptureCount = m.capturesPerEnroll;
        r.ulEnrollCaptureThreshold = m.capturesPerEnroll;
    }
    // With features never decoded, the product id is 0xFFFF and costs no command, matching the
    // empty command list for 0x40000.
    if (flags & COSAPI_DEVINFO_PRODUCTID) r.ulProductId = 0xFFFF;
    if (flags & COSAPI_DEVINFO_FIRMWAREVERSION) {
        // Copies the version text and puts a terminator right after it, so szFirmwareVersion needs
        // one byte more than the text.
        std::memcpy(r.szFirmwareVersion, m.versionText.data(), m.versionText.size());
        r.szFirmwareVersion[m.versionText.size()] = '\0';
    }
    if (flags & COSAPI_DEVINFO_MODULEID) {
        // 32 bytes of 0xFF first, then the id over the start. A 5-byte id leaves bytes 5 to 31 as
        // 0xFF.
        std::memset(r.pbModuleId, 0xFF, 32);
        std::memcpy(r.pbModuleId, m.moduleId.data(), m.moduleId.size());
    }
    return r;
}

// One parameter row: a flag set passed to getDeviceInfo and the module commands it must cause.
struct InfoCase {
    uint32_t flags;
    std::vector<uint8_t> commands;  // in the order they must go out
};

// Each InfoCase runs FillsExactlyTheRequestedFields on a fresh ModuleBench.
class GetDeviceInfoFields : public ::testing::TestWithParam<InfoCase> {};

}  // namespace

// Each flag fills exactly its own fields, through the commands of the fixed
// order, with the version +1, one capture byte in both fields and the module
// id padded with FF.
TEST_P(GetDeviceInfoFields, FillsExactlyTheRequestedFields) {
    const InfoCase& c = GetParam();
    // A fresh bench per case, so the emulator's history holds only this case's commands.
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    _COSAPI_DevInfo info = sentinelRecord();
    // ASSERT, because after a failed call the command and record checks would mean nothing.
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, c.flags, &info), COSRet::OK);
    // Compares the received commands in order, so a repeated or reordered command fails even when
    // the record comes out right.
    EXPECT_EQ(bench.commands(), c.commands);
    // The expectation is built from the module info after the call, so it uses the same serial,
    // version and ids the emulator answered with.
    EXPECT_EQ(recordBytes(info), recordBytes(expectedRecord(c.flags, bench.emu.snapshot().info)));
    // No session was started, so every request must arrive unencrypted.
    for (const auto& q : bench.requests()) EXPECT_FALSE(q.encrypted);
}

// Flags served by one command send it once however many are set: 0x1818 sends a single A1. 0x40000
// sends nothing. Groups go out in the fixed order A1, B7, A9, FC.
INSTANTIATE_TEST_SUITE_P(
    Flags, GetDeviceInfoFields,
    ::testing::Values(InfoCase{0, {}}, InfoCase{0x8, {0xA1}}, InfoCase{0x10, {0xA1}}, InfoCase{0x800, {0xA1}},
                      InfoCase{0x1000, {0xA1}}, InfoCase{0x1818, {0xA1}}, InfoCase{0x20000, {0xB7}},
                      InfoCase{0x100000, {0xB7}}, InfoCase{0x120000, {0xB7}}, InfoCase{0x40000, {}},
                      InfoCase{0x8000, {0xA9}}, InfoCase{0x200000, {0xFC}}, InfoCase{0x208000, {0xA9, 0xFC}},
                      // The driver's request: no A9 and no FC.
                      InfoCase{0x161808, {0xA1, 0xB7}},
                      InfoCase{0x369818, {0xA1, 0xB7, 0xA9, 0xFC}}));

TEST(DevInfoRecord, LayoutIsTheCInterfaceOne) {
    // The record's size and offsets are checked at compile time in its
    // header; the flag of every field is pinned here.
    EXPECT_EQ(sizeof(_COSAPI_DevInfo), 352u);
    // The OR of the nine named flags must equal the class mask, so a flag added to or dropped from
    // either side fails here.
    EXPECT_EQ(COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION | COSAPI_DEVINFO_MAXRECORDCOUNT |
                  COSAPI_DEVINFO_STARTENROLLID | COSAPI_DEVINFO_FIRMWAREVERSION | COSAPI_DEVINFO_ENROLLCAPTURECOUNT |
                  COSAPI_DEVINFO_PRODUCTID | COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD | COSAPI_DEVINFO_MODULEID,
              DevAPI_WBFMOCFPModulePure::SUPPORTED_DEVINFO);
}

// Support mask of both classes, bit by bit: a bit outside it is refused
// before anything is sent and leaves the record as it was.
TEST(SupportMask, EveryBitOutsideTheMaskIsRefusedBeforeSending) {
    // One bench serves both objects, and no call may write, so the transfer log must stay empty to
    // the end.
    ModuleBench bench;
    DevAPI_WBFMOCFPModulePure pure(&bench.binding);
    DevAPI_WBFMOCFPModule full(&bench.binding, kCos);
    // Calls go through the DevAPI base pointer, so each class's overridden methods are the ones
    // exercised.
    for (DevAPI* dev : {static_cast<DevAPI*>(&pure), static_cast<DevAPI*>(&full)}) {
        uint32_t mask = 0;
        ASSERT_EQ(dev->getSupportedDevInfo(&mask), COSRet::OK);
        // Both classes report 0x369818, which has nine bits set.
        EXPECT_EQ(mask, 0x369818u);
        EXPECT_EQ(dev->getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);
        // Each of the 23 bits outside the mask is tried once, OR'd onto the full mask, and each
        // must be refused.
        for (int bit = 0; bit < 32; ++bit) {
            const uint32_t flag = 1u << bit;
            if (mask & flag) continue;
            _COSAPI_DevInfo info = sentinelRecord();
            // With every supported bit too: one foreign bit spoils the request.
            EXPECT_EQ(dev->getDeviceInfo(bench.handle, nullptr, mask | flag, &info), COSRet::NOT_SUPPORTED)
                << "bit " << bit;
            // A refused request must leave every byte of the record as it was.
            EXPECT_EQ(recordBytes(info), recordBytes(sentinelRecord())) << "bit " << bit;
        }
    }
    // None of the 46 refused calls reached the seam, so the mask check runs before any command.
    EXPECT_EQ(bench.bytesWritten(), 0u);
}

// A subclass that reports a narrower mask is asked through the slot.
TEST(SupportMask, IsReadThroughTheVirtualSlot) {
    // Narrow allows only 0x18, so 0x8000, which the real mask allows, must be refused. This shows
    // getDeviceInfo asks the virtual method, not a fixed constant.
    struct Narrow : DevAPI_WBFMOCFPModulePure {
        using DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure;
        uint32_t getSupportedDevInfo(uint32_t* mask) override {
            *mask = 0x18;
            return COSRet::OK;
        }
    };
    // Broken fails its mask query; getDeviceInfo must return that code unchanged rather than go
    // on.
    struct Broken : DevAPI_WBFMOCFPModulePure {
        using DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure;
        uint32_t getSupportedDevInfo(uint32_t*) override { return COSRet::DEV_STATE_INVALID; }
    };
    ModuleBench bench;
    Narrow narrow(&bench.binding);
    Broken broken(&bench.binding);
    _COSAPI_DevInfo info = sentinelRecord();
    EXPECT_EQ(narrow.getDeviceInfo(bench.handle, nullptr, 0x8000, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(broken.getDeviceInfo(bench.handle, nullptr, 0x8, &info), COSRet::DEV_STATE_INVALID);
    // Neither refusal wrote to the module.
    EXPECT_EQ(bench.bytesWritten(), 0u);
    // A request within Narrow's mask still succeeds.
    EXPECT_EQ(narrow.getDeviceInfo(bench.handle, nullptr, 0x18, &info), COSRet::OK);
}

// Checks run in a fixed order. With no binding, BASEAPI_INVALID comes even for a null record; with
// no parser, RECVPARSER_INVALID; only then is a null record ARGUMENTBAD.
TEST(GetDeviceInfo, ChecksBindingThenParserThenRecord) {
    struct NoParser : DevAPI_WBFMOCFPModule {
        // Drops the receive parser right after construction, to reach the parser check.
        NoParser(BaseAPIEx_WBFKey* b) : DevAPI_WBFMOCFPModule(b, kCos) { m_recvParser.reset(); }
    };
    ModuleBench bench;
    _COSAPI_DevInfo info = sentinelRecord();
    DevAPI_WBFMOCFPModule unbound(nullptr, kCos);
    EXPECT_EQ(unbound.getDeviceInfo(bench.handle, nullptr, 0x8, nullptr), COSRet::BASEAPI_INVALID);
    NoParser noParser(&bench.binding);
    EXPECT_EQ(noParser.getDeviceInfo(bench.handle, nullptr, 0x8, nullptr), COSRet::RECVPARSER_INVALID);
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x8, nullptr), COSRet::ARGUMENTBAD);
    // The disk serial number is not a module field.
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x10000, &info), COSRet::NOT_SUPPORTED);
    // None of these refusals wrote, and the 0x10000 request left the record untouched.
    EXPECT_EQ(bench.bytesWritten(), 0u);
    EXPECT_EQ(recordBytes(info), recordBytes(sentinelRecord()));
}

namespace {
// One bound case: a flag set, its command, the length of the scripted answer and the expected
// result.
struct LengthCase {
    const char* name;
    uint32_t flags;
    uint8_t cmd;
    size_t answerLen;
    uint32_t expected;
};
class AnswerBounds : public ::testing::TestWithParam<LengthCase> {};
}  // namespace

// Each case scripts a one-shot answer of answerLen bytes of 0x41, with status 0, for its command.
TEST_P(AnswerBounds, ShortOrOverlongAnswersAreRefused) {
    const LengthCase& c = GetParam();
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    dev.feature()->pidFromModule = 1;  // product id from A7
    Bytes data(c.answerLen, 0x41);
    bench.script(c.cmd, 0x00, data);
    _COSAPI_DevInfo info = sentinelRecord();
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, c.flags, &info), c.expected) << c.name;
    // On refusal the record must not be partly written.
    if (c.expected != COSRet::OK) {
        EXPECT_EQ(recordBytes(info), recordBytes(sentinelRecord())) << c.name;
    }
}

// A1 needs at least 38 bytes, B7 at least 1 and A7 at least 64. A9 allows at most 127 and FC at
// most 32. Each pair sits one on each side of its edge.
INSTANTIATE_TEST_SUITE_P(
    Bounds, AnswerBounds,
    ::testing::Values(LengthCase{"A1 37", 0x8, 0xA1, 37, COSRet::RECEIVE_DATA_INVALID},
                      LengthCase{"A1 38", 0x8, 0xA1, 38, COSRet::OK},
                      LengthCase{"B7 empty", 0x20000, 0xB7, 0, COSRet::RECEIVE_DATA_INVALID},
                      LengthCase{"B7 1", 0x20000, 0xB7, 1, COSRet::OK},
                      LengthCase{"A7 63", 0x40000, 0xA7, 63, COSRet::RECEIVE_DATA_INVALID},
                      LengthCase{"A7 64", 0x40000, 0xA7, 64, COSRet::OK},
                      LengthCase{"A9 127", 0x8000, 0xA9, 127, COSRet::OK},
                      LengthCase{"A9 128", 0x8000, 0xA9, 128, COSRet::RECEIVE_DATA_INVALID},
                      LengthCase{"FC 32", 0x200000, 0xFC, 32, COSRet::OK},
                      LengthCase{"FC 33", 0x200000, 0xFC, 33, COSRet::RECEIVE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<LengthCase>& i) {
        // gtest parameter names must not contain spaces, so "A1 37" becomes A1_37.
        std::string n = i.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// Every command gets a scripted answer, and pidFromModule is on, so A7 goes out between B7 and A9.
TEST(GetDeviceInfo, ConvertsTheAnswers) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    // Makes the product id come from an A7 read instead of the customer code.
    dev.feature()->pidFromModule = 1;
    Bytes a1(38, 0);
    a1[0] = 0xFF;  // version byte 0 wraps to 00
    a1[1] = 0x02;
    bench.script(0xA1, 0x00, a1);
    // Only B7's first byte is used: 0x0C gives 12 in both capture fields, and 0x99 is not.
    bench.script(0xB7, 0x00, {0x0C, 0x99});
    Bytes a7(64, 0);
    // ulProductId becomes 0x1234, so A7's first two bytes are read high byte first.
    a7[0] = 0x12;
    a7[1] = 0x34;
    bench.script(0xA7, 0x00, a7);
    // 127 bytes, the longest A9 answer allowed; all 127 characters must come back in
    // szFirmwareVersion.
    Bytes a9(127, 'v');
    bench.script(0xA9, 0x00, a9);
    bench.script(0xFC, 0x00, {1, 2, 3, 4, 5});

    _COSAPI_DevInfo info = sentinelRecord();
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x369818 & ~0x100000u, &info), COSRet::OK);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB7, 0xA7, 0xA9, 0xFC}));
    EXPECT_EQ(info.pbCOSVersion[0], 0x00);
    EXPECT_EQ(info.pbCOSVersion[1], 0x02);
    // The threshold was not asked for, and still gets the capture byte.
    EXPECT_EQ(info.ulEnrollCaptureCount, 12u);
    EXPECT_EQ(info.ulEnrollCaptureThreshold, 12u);
    EXPECT_EQ(info.ulProductId, 0x1234u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), std::string(127, 'v'));
    // The 5-byte FC answer is padded to 32 bytes with 0xFF.
    const Bytes id(info.pbModuleId, info.pbModuleId + 32);
    Bytes want = {1, 2, 3, 4, 5};
    want.resize(32, 0xFF);
    EXPECT_EQ(id, want);
}

// An empty FC answer is accepted and gives an id of 32 bytes of 0xFF, not a length error.
TEST(GetDeviceInfo, EmptyModuleIdIsAllFF) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.script(0xFC, 0x00, {});
    _COSAPI_DevInfo info = sentinelRecord();
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x200000, &info), COSRet::OK);
    EXPECT_EQ(Bytes(info.pbModuleId, info.pbModuleId + 32), Bytes(32, 0xFF));
}

// With the full mask, A1 and B7 succeed, then A9 gets status 0xD2 and the call stops, so FC is
// never sent.
TEST(GetDeviceInfo, TheFirstErrorStopsTheCallAndKeepsWhatWasFilled) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.script(0xA9, 0xD2);  // the module refuses the version text
    _COSAPI_DevInfo info = sentinelRecord();
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x369818, &info), COSRet::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB7, 0xA9}));
    // A1, B7 and the product id are in; the text and the module id are not.
    _COSAPI_DevInfo want = expectedRecord(0x161818, bench.emu.snapshot().info);
    EXPECT_EQ(recordBytes(info), recordBytes(want));
}

TEST(GetDeviceInfo, ATransportFailureStopsTheCall) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.seam.failWrites({0, 0x80000003});  // A1 goes out, B7 does not
    _COSAPI_DevInfo info = sentinelRecord();
    // The failed write becomes COMMUNICATE_FAIL. The A1 fields (0x1818) stay filled; nothing after
    // them is.
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x369818, &info), COSRet::COMMUNICATE_FAIL);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1}));
    EXPECT_EQ(recordBytes(info), recordBytes(expectedRecord(0x1818, bench.emu.snapshot().info)));
}

// The device-information reads use their own 2000 ms time-out, whatever the
// caller's context says: the transport sees exactly 2000 ms on the write and
// on the read.
TEST(GetDeviceInfo, UsesItsOwnTimeout) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    // A very short and a very long caller time-out; both must be replaced by 2000 ms.
    for (uint64_t caller : {20u, 150000u}) {
        SCOPED_TRACE(caller);
        // Clears the log, so each pass checks only its own transfers.
        bench.seam.clearTransfers();
        _cosDeviceContext ctx = contextWithTimeout(caller);
        _COSAPI_DevInfo info = sentinelRecord();
        EXPECT_EQ(dev.getDeviceInfo(bench.handle, &ctx, 0x8, &info), COSRet::OK);
        EXPECT_EQ(ctx.timeout.timeoutMs, caller);  // the caller's context is not touched
        const auto ts = bench.seam.transfers();
        ASSERT_FALSE(ts.empty());
        for (const auto& t : ts) {
            // Reads lasting LATE_ANSWER_DRAIN_MS are the binding's drain reads, which keep their
            // own wait.
            if (t.timeoutMs == BaseAPIEx_WBFKey::LATE_ANSWER_DRAIN_MS && t.mode == DEVCTX_MODE_READ) continue;
            EXPECT_EQ(t.timeoutMs, 2000u);
        }
    }
}

// Without pidFromModule, the product id is the decoder's customerCode: 0x0A0B is copied in and
// nothing is written.
TEST(GetDeviceInfo, ProductIdFromTheDecoderSendsNothing) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    dev.feature()->customerCode = 0x0A0B;
    _COSAPI_DevInfo info = sentinelRecord();
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x40000, &info), COSRet::OK);
    EXPECT_EQ(info.ulProductId, 0x0A0Bu);
    EXPECT_EQ(bench.bytesWritten(), 0u);
}

// ---------------------------------------------------------------------------
// Which key record each operation passes: with a session key active, the
// device-information reads, format, sign and clear are encrypted; the IV
// read, the loader switch and the pass-through stay plaintext.
TEST(KeyRecord, EachOperationUsesItsChannel) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.startSession();
    _COSAPI_DevInfo info = sentinelRecord();
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x369818, &info), COSRet::OK);
    ASSERT_EQ(dev.formatDevice(bench.handle, nullptr, 0, nullptr, 0), COSRet::OK);
    const uint8_t data[3] = {1, 2, 3};
    uint8_t sig[64];
    size_t sigLen = sizeof(sig);
    ASSERT_EQ(dev.signWithSM2(bench.handle, nullptr, data, sizeof(data), sig, &sigLen), COSRet::OK);
    ASSERT_EQ(dev.clearCOS(bench.handle, nullptr), COSRet::OK);
    // B7 as a module frame without CRC, sent through the plaintext pass-through.
    const Bytes frame = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xB7};
    uint8_t out[64];
    size_t outLen = sizeof(out);
    ASSERT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out, &outLen), COSRet::OK);
    // initdevice sends A1, encrypted since the session is still on, then B1 for the IV in
    // plaintext.
    uint8_t path[512] = "emu:devmgmt";
    ASSERT_EQ(dev.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK);
    // A third argument of 0 turns off waiting, so toLoader only writes FD.
    DevAPI_WBFMOCFPModule noWait(&bench.binding, kCos, 0);
    ASSERT_EQ(noWait.toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::OK);

    struct Sent {
        uint8_t cmd;
        bool encrypted;
    };
    // The four device-info reads, format B2, sign B4, clear FE, pass-through B7, initdevice's A1
    // and B1, then FD.
    const std::vector<Sent> want = {{0xA1, true},  {0xB7, true},  {0xA9, true},  {0xFC, true},
                                    {0xB2, true},  {0xB4, true},  {0xFE, true},  {0xB7, false},
                                    {0xA1, true},  {0xB1, false}, {0xFD, false}};
    const auto reqs = bench.requests();
    // ASSERT on the count first, so the indexed loop never reads past either vector.
    ASSERT_EQ(reqs.size(), want.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].cmd, want[i].cmd) << i;
        EXPECT_EQ(reqs[i].encrypted, want[i].encrypted) << i;
    }
}

// ---------------------------------------------------------------------------
// initdevice

TEST(InitDevice, DecodesFeaturesReadsTheIvAndStaysPlaintext) {
    // Version 0.0.0.10 as the module sends it (1.0.0.10 once the first byte
    // is raised): at this version the edition byte (serial byte 22) decides.
    // Edition '2' gives the secure channel, list verification, the device
    // check and the level-two feature, no product id from the module, and
    // customer code 3; edition '4' adds the product id from the module and
    // leaves the customer unknown.
    struct Row {
        char edition;
        uint8_t pidFromModule;
        uint32_t customer;
    } rows[] = {{'2', 0, 3}, {'4', 1, 0xFFFF}};
    // Each edition gets its own bench and object, so feature decoding starts fresh.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.edition);
        ModuleBench bench;
        bench.emu.withState([&](fpemu::ModuleState& s) {
            s.info.version = {0x00, 0x00, 0x00, 0x0A};
            s.info.serial[22] = static_cast<uint8_t>(r.edition);
        });
        DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
        uint8_t path[512] = "emu:devmgmt";
        ASSERT_EQ(dev.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK);
        const COSFeature_FPModule* f = dev.feature();
        // initdevice hooks the decoded feature object into the binding; the pointer must be the
        // object's own.
        EXPECT_EQ(bench.binding.m_feature, f);
        EXPECT_EQ(f->secureChannel, 1);
        EXPECT_EQ(f->listVerify, 1);
        EXPECT_EQ(f->deviceCheck, 1);
        EXPECT_EQ(f->levelTwoFeature, 1);
        EXPECT_EQ(f->pidFromModule, r.pidFromModule);
        EXPECT_EQ(f->customerCode, r.customer);
    }

    ModuleBench bench;
    bench.emu.withState([](fpemu::ModuleState& s) { s.info.version = {0x00, 0x01, 0x02, 0x30}; });
    const CmdCryptParam fresh;
    EXPECT_EQ(Bytes(fresh.m_iv, fresh.m_iv + sizeof(fresh.m_iv)), Bytes(sizeof(fresh.m_iv), 0));
    EXPECT_EQ(Bytes(fresh.m_key, fresh.m_key + sizeof(fresh.m_key)), Bytes(sizeof(fresh.m_key), 0));

    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    uint8_t path[512] = "emu:devmgmt";
    ASSERT_EQ(dev.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK);
    // Exactly A1 then B1, both plaintext.
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1}));
    for (const auto& q : bench.requests()) EXPECT_FALSE(q.encrypted);
    const auto m = bench.emu.snapshot().info;

    // The IV is stored for SM4-CBC; no session key is switched on.
    EXPECT_EQ(bench.binding.m_cryptInUse, nullptr);
    EXPECT_EQ(bench.binding.m_crypt.m_algId, CMDCRYPT_ALG_SM4);
    EXPECT_EQ(bench.binding.m_crypt.m_cryptMode, CMDCRYPT_MODE_CBC);
    ASSERT_EQ(bench.binding.m_crypt.m_ivLen, m.iv.size());
    EXPECT_EQ(Bytes(bench.binding.m_crypt.m_iv, bench.binding.m_crypt.m_iv + m.iv.size()),
              Bytes(m.iv.begin(), m.iv.end()));
    // No key was loaded, so keyLen stays 0.
    EXPECT_EQ(bench.binding.m_crypt.m_keyLen, 0u);

    // Later frames still go in plaintext.
    _COSAPI_DevInfo info = sentinelRecord();
    // m_cryptInUse stayed null, so a later read still goes out plaintext.
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x8, &info), COSRet::OK);
    EXPECT_FALSE(bench.requests().back().encrypted);
}

// B1 answers of 128, 129 and 600 bytes; only lengths up to CmdCryptParam::IV_CAPACITY may be
// stored.
TEST(InitDevice, AnIvTooLongForTheKeyRecordIsRefused) {
    for (size_t len : {size_t(128), size_t(129), size_t(600)}) {
        ModuleBench bench;
        DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
        bench.script(0xB1, 0x00, Bytes(len, 0x5A));
        uint8_t path[512] = "emu:devmgmt";
        const uint32_t rv = dev.initdevice(bench.handle, nullptr, path, sizeof(path));
        // Which branch 128 takes follows the constant, not a fixed number.
        if (len <= CmdCryptParam::IV_CAPACITY) {
            EXPECT_EQ(rv, COSRet::OK);
            EXPECT_EQ(bench.binding.m_crypt.m_ivLen, len);
        } else {
            EXPECT_EQ(rv, COSRet::RECEIVE_DATA_INVALID) << len;
            // On refusal nothing is stored: length 0 and the first 128 IV bytes still zero.
            EXPECT_EQ(bench.binding.m_crypt.m_ivLen, 0u);
            EXPECT_EQ(Bytes(bench.binding.m_crypt.m_iv, bench.binding.m_crypt.m_iv + 128), Bytes(128, 0));
        }
        EXPECT_EQ(bench.binding.m_cryptInUse, nullptr);
    }
}

// Status 0xFB on A1 becomes DEV_STATE_INVALID. initdevice stops there: no B1 and no feature hooked
// into the binding.
TEST(InitDevice, AFailingDeviceInfoEndsItBeforeTheIv) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.script(0xA1, 0xFB);  // a module in its loader
    uint8_t path[512] = "emu:devmgmt";
    EXPECT_EQ(dev.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::DEV_STATE_INVALID);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1}));
    EXPECT_EQ(bench.binding.m_feature, nullptr);
}

// The Pure class sends nothing; its feature keeps customer code 0xFFFF and pidFromModule 0.
TEST(InitDevice, ThePureClassSendsNothing) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModulePure pure(&bench.binding);
    uint8_t path[512] = "emu:devmgmt";
    EXPECT_EQ(pure.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK);
    EXPECT_EQ(bench.bytesWritten(), 0u);
    EXPECT_EQ(pure.feature()->customerCode, 0xFFFFu);
    EXPECT_EQ(pure.feature()->pidFromModule, 0);
}

// The binding outlives the object, so destroying the object must clear binding.m_feature.
TEST(Lifetime, TheDecoderIsUnhookedFromTheBindingWhenTheObjectGoes) {
    ModuleBench bench;
    {
        DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
        uint8_t path[512] = "emu:devmgmt";
        ASSERT_EQ(dev.initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK);
        ASSERT_NE(bench.binding.m_feature, nullptr);
    }
    EXPECT_EQ(bench.binding.m_feature, nullptr);
}

// The handle is closed here, so it is nulled to keep the bench destructor from disconnecting it
// again.
TEST(UninitDevice, ClosesTheHandle) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    EXPECT_EQ(dev.uninitdevice(bench.handle, nullptr), COSRet::OK);
    bench.handle = nullptr;
}

// ---------------------------------------------------------------------------
// Selective suspend

TEST(SelectiveSuspend, WritesNothingToTheModule) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    const _cosDeviceContext ctx = contextWithTimeout(100);
    _cosDeviceContext copy = ctx;
    // A copy is passed, so the original can be compared with it afterwards.
    EXPECT_EQ(dev.setUSBSelectiveSuspend(bench.handle, &copy, 5000), COSRet::OK);
    EXPECT_EQ(dev.setUSBSelectiveSuspend(bench.handle, nullptr, 2000), COSRet::OK);
    // The transport saw the special operation (a transfer without bytes) ...
    const auto transfers = bench.seam.transfers();
    // One transfer per call, each with nothing written and nothing read.
    EXPECT_EQ(transfers.size(), 2u);
    for (const auto& t : transfers) {
        EXPECT_TRUE(t.written.empty());
        EXPECT_TRUE(t.read.empty());
    }
    // ... and the module received nothing.
    EXPECT_EQ(bench.bytesWritten(), 0u);
    // The emulator counts no frames and no bare FE frame.
    EXPECT_EQ(bench.emu.snapshot().counters.framesReceived, 0u);
    EXPECT_EQ(bench.mgmt->snapshot().bareFeFrames, 0u);
    EXPECT_EQ(std::memcmp(&copy, &ctx, sizeof(ctx)), 0);  // the caller's context is unchanged

    // Without a binding the call is refused.
    DevAPI_WBFMOCFPModule unbound(nullptr, kCos);
    EXPECT_EQ(unbound.setUSBSelectiveSuspend(bench.handle, nullptr, 1), COSRet::BASEAPI_INVALID);
}

// ---------------------------------------------------------------------------
// The module's secrets as this test knows them (the built-in defaults): the
// emulator is given these, so that what the library sends is checked against
// the test's own values, not against the library's.
namespace {
const Bytes kGuardV1 = {0x4C, 0x44, 0x52, 0x31};  // "LDR1"
const Bytes kGuardV2 = {0x4C, 0x44, 0x52, 0x32};  // "LDR2"
// 128 bytes computed from the index: byte 0 is 0x5C, byte 1 is 0x79, each one 0x1D more, modulo
// 256.
Bytes clearBlob() {
    Bytes b(128);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5C + 0x1D * i);
    return b;
}
// Gives the emulator the test's guards and clear blob, so values sent by the library are checked
// against the test's own.
void giveSecrets(ModuleBench& bench) {
    bench.mgmt->with([](fpemu::DeviceMgmtState& d) {
        std::copy(kGuardV1.begin(), kGuardV1.end(), d.loaderGuardV1.begin());
        std::copy(kGuardV2.begin(), kGuardV2.end(), d.loaderGuardV2.begin());
        d.clearBlob = clearBlob();
    });
}
}  // namespace

// ---------------------------------------------------------------------------
// To loader

namespace {
// Mode passed to toLoader, its expected result, and the guard FD must carry.
struct LoaderCase {
    int mode;
    uint32_t expected;
    int guard;  // 1, 2, or 0 for nothing sent
};
class ToLoaderModes : public ::testing::TestWithParam<LoaderCase> {};
}  // namespace

TEST_P(ToLoaderModes, SendsTheGuardOfItsMode) {
    const LoaderCase& c = GetParam();
    ModuleBench bench;
    // Let the module's silence come back as a dropped connection.
    // (Every answer read fails, the binding's drain reads included.)
    giveSecrets(bench);
    // The callback captures the bench by reference; it only runs inside this test, while the bench
    // is alive.
    bench.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.onRestart = [&] { bench.seam.setUnplugged(true); }; });
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    EXPECT_EQ(dev.toLoader(bench.handle, nullptr, 0, 0, c.mode), c.expected);
    const auto reqs = bench.requests();
    // Refused modes must fail before any command.
    if (c.guard == 0) {
        EXPECT_TRUE(reqs.empty());
        EXPECT_EQ(bench.bytesWritten(), 0u);
        return;
    }
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].cmd, 0xFD);
    // Mode 1 sends guard V1 and mode 3 guard V2 as FD's data, in plaintext.
    EXPECT_EQ(reqs[0].data, c.guard == 1 ? kGuardV1 : kGuardV2);
    EXPECT_FALSE(reqs[0].encrypted);
    EXPECT_TRUE(bench.mgmt->snapshot().inLoader);
}

// Only modes 1 and 3 are accepted; 0, 2 and 4 are ARGUMENTBAD.
INSTANTIATE_TEST_SUITE_P(Modes, ToLoaderModes,
                         ::testing::Values(LoaderCase{1, COSRet::OK, 1}, LoaderCase{3, COSRet::OK, 2},
                                           LoaderCase{0, COSRet::ARGUMENTBAD, 0},
                                           LoaderCase{2, COSRet::ARGUMENTBAD, 0},
                                           LoaderCase{4, COSRet::ARGUMENTBAD, 0}));

// With the wait flag set, a communication failure while the module restarts
// into its loader counts as success: the module drops off the bus as it
// restarts, so no answer is the expected outcome.
TEST(ToLoader, WaitingTreatsACommunicationFailureAsTheRestart) {
    ModuleBench bench;
    // The module drops off the bus as it restarts: every later transfer fails.
    bench.mgmt->with([&](fpemu::DeviceMgmtState& d) { d.onRestart = [&] { bench.seam.setUnplugged(true); }; });
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    // Without the third argument, the object waits for the loader answer.
    ASSERT_EQ(dev.waitToLoaderAnswer(), 1);
    EXPECT_EQ(dev.toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::OK);
    // One loader entry and only FD on the wire: nothing was retried.
    EXPECT_EQ(bench.mgmt->snapshot().loaderEntries, 1u);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xFD}));
}

TEST(ToLoader, WaitingReturnsOtherFailuresAndTheModuleStatus) {
    {
        // A module that stays silent without dropping off: the time-out is
        // not a restart.
        ModuleBench bench;
        DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
        _cosDeviceContext ctx = contextWithTimeout(50);
        // With a 50 ms context, a silent module that stays plugged gives DEV_TIMEOUT, not OK.
        EXPECT_EQ(dev.toLoader(bench.handle, &ctx, 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::DEV_TIMEOUT);
    }
    {
        // A module that does not know the guard refuses it.
        ModuleBench bench;
        // The emulator's V2 guard no longer matches what the library sends, so FD is refused and
        // the module stays out of the loader.
        bench.mgmt->with([](fpemu::DeviceMgmtState& d) { d.loaderGuardV2 = {9, 9, 9, 9}; });
        DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
        EXPECT_EQ(dev.toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::COMMAND_INVALID);
        EXPECT_FALSE(bench.mgmt->snapshot().inLoader);
    }
}

TEST(ToLoader, WithoutWaitingItOnlyWritesAndIgnoresTheResult) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos, 0);
    ASSERT_EQ(dev.waitToLoaderAnswer(), 0);
    EXPECT_EQ(dev.toLoader(bench.handle, nullptr, 7, 8, COSAPI_TOLOADER_MODE_V1), COSRet::OK);
    EXPECT_TRUE(bench.mgmt->snapshot().inLoader);
    // Every transfer is a write; no answer is read.
    for (const auto& t : bench.seam.transfers()) EXPECT_EQ(t.mode, DEVCTX_MODE_WRITE);

    bench.seam.clearTransfers();
    // The next write fails, yet toLoader returns OK. The loader count stays at 1, from the first
    // call.
    bench.seam.failWrites({0x80000003});
    EXPECT_EQ(dev.toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V2), COSRet::OK);
    EXPECT_EQ(bench.mgmt->snapshot().loaderEntries, 1u);  // the failed write reached nobody
}

TEST(ToLoader, AModuleInItsLoaderAnswersDeviceInfoWithTheStateError) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos, 0);
    ASSERT_EQ(dev.toLoader(bench.handle, nullptr, 0, 0, COSAPI_TOLOADER_MODE_V1), COSRet::OK);
    _COSAPI_DevInfo info = sentinelRecord();
    // After the switch, A1 is answered with a state that becomes DEV_STATE_INVALID, and the record
    // is left untouched.
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x18, &info), COSRet::DEV_STATE_INVALID);
    EXPECT_EQ(recordBytes(info), recordBytes(sentinelRecord()));
}

// The Pure class also checks the binding before the parser, and neither refusal writes.
TEST(ToLoader, ChecksBindingAndParser) {
    struct NoParser : DevAPI_WBFMOCFPModulePure {
        NoParser(BaseAPIEx_WBFKey* b) : DevAPI_WBFMOCFPModulePure(b) { m_recvParser.reset(); }
    };
    ModuleBench bench;
    DevAPI_WBFMOCFPModulePure unbound(nullptr);
    EXPECT_EQ(unbound.toLoader(bench.handle, nullptr, 0, 0, 1), COSRet::BASEAPI_INVALID);
    NoParser noParser(&bench.binding);
    EXPECT_EQ(noParser.toLoader(bench.handle, nullptr, 0, 0, 3), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(bench.bytesWritten(), 0u);
}

// ---------------------------------------------------------------------------
// Clear, format, sign

TEST(ClearCOS, SendsTheClearBlobAndParsesTheStatus) {
    ModuleBench bench;
    giveSecrets(bench);
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    EXPECT_EQ(dev.clearCOS(bench.handle, nullptr), COSRet::OK);
    // Both calls send FE: the emulator counts two clears, and the first request carries the
    // 128-byte blob.
    EXPECT_EQ(dev.clearUserCOS(bench.handle, nullptr), COSRet::OK);
    const auto reqs = bench.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].cmd, 0xFE);
    EXPECT_EQ(reqs[0].data, clearBlob());
    EXPECT_EQ(bench.mgmt->snapshot().clears, 2u);

    // The emulator now expects a zero blob, so the library's blob is refused with COMMAND_INVALID.
    bench.mgmt->with([](fpemu::DeviceMgmtState& d) { d.clearBlob.assign(128, 0); });
    EXPECT_EQ(dev.clearCOS(bench.handle, nullptr), COSRet::COMMAND_INVALID);

    DevAPI_WBFMOCFPModulePure unbound(nullptr);
    EXPECT_EQ(unbound.clearCOS(bench.handle, nullptr), COSRet::BASEAPI_INVALID);
}

TEST(FormatDevice, SendsB2AndParsesTheStatus) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    const uint8_t ignored[2] = {1, 2};
    // Type 9 and the extra bytes are not sent: B2 goes out with empty data.
    EXPECT_EQ(dev.formatDevice(bench.handle, nullptr, 9, ignored, sizeof(ignored)), COSRet::OK);
    const auto reqs = bench.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].cmd, 0xB2);
    EXPECT_TRUE(reqs[0].data.empty());
    EXPECT_EQ(bench.mgmt->snapshot().formats, 1u);
    // Status 0xE9 becomes DEV_STORAGE_ERROR.
    bench.script(0xB2, 0xE9);
    EXPECT_EQ(dev.formatDevice(bench.handle, nullptr, 0, nullptr, 0), COSRet::DEV_STORAGE_ERROR);
    // The Pure class does not format.
    DevAPI_WBFMOCFPModulePure pure(&bench.binding);
    EXPECT_EQ(pure.formatDevice(bench.handle, nullptr, 0, nullptr, 0), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(pure.signWithSM2(bench.handle, nullptr, nullptr, 0, nullptr, nullptr), COSRet::NOT_SUPPORTED);
}

TEST(SignWithSM2, ReturnsTheModulesSignatureTwoCallStyle) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    const Bytes data = {0x10, 0x20, 0x30};
    // The expected signature is computed by the emulator's helper, not by the library.
    const Bytes want = fpemu::derivedSignature(data);

    size_t len = 0;
    // A null buffer asks only for the length.
    ASSERT_EQ(dev.signWithSM2(bench.handle, nullptr, data.data(), data.size(), nullptr, &len), COSRet::OK);
    EXPECT_EQ(len, want.size());

    uint8_t small[10];
    len = sizeof(small);
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, data.data(), data.size(), small, &len),
              COSRet::BUFFER_TOO_SMALL);
    // A buffer too small gets BUFFER_TOO_SMALL, and len is left at 10.
    EXPECT_EQ(len, 10u);

    Bytes sig(80, 0);
    len = sig.size();
    ASSERT_EQ(dev.signWithSM2(bench.handle, nullptr, data.data(), data.size(), sig.data(), &len), COSRet::OK);
    sig.resize(len);
    EXPECT_EQ(sig, want);
    EXPECT_EQ(bench.mgmt->snapshot().lastSigned, data);
}

TEST(SignWithSM2, RefusesBadArgumentsBeforeSending) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t sig[64];
    size_t len = sizeof(sig);
    // A null length pointer, a zero data length and null data are each ARGUMENTBAD, and nothing is
    // written.
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, data, 4, sig, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, data, 0, sig, &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, nullptr, 4, sig, &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(bench.bytesWritten(), 0u);
    DevAPI_WBFMOCFPModule unbound(nullptr, kCos);
    EXPECT_EQ(unbound.signWithSM2(bench.handle, nullptr, data, 4, sig, &len), COSRet::BASEAPI_INVALID);
    // A refusal of the module is returned as its code.
    bench.script(0xB4, 0xD2);
    // Status 0xD2 becomes DEV_FP_COMMON_ERROR, and len is left as the caller set it.
    EXPECT_EQ(dev.signWithSM2(bench.handle, nullptr, data, 4, sig, &len), COSRet::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(len, sizeof(sig));
}

// ---------------------------------------------------------------------------
// Raw pass-through

namespace {
// Header EF 01 FF FF 00 00, then the body length high and low byte, then the body. {0xB7} gives 9
// bytes ending 00 01 B7.
Bytes moduleFrameWithoutCrc(const Bytes& body) {
    Bytes f;
    f.reserve(8 + body.size());
    for (uint8_t b : {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00}) f.push_back(b);
    f.push_back(static_cast<uint8_t>(body.size() >> 8));
    f.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    for (uint8_t b : body) f.push_back(b);
    return f;
}
}  // namespace

TEST(SendCommand, PassesAModuleFrameAndReturnsTheAnswerFrame) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    bench.startSession();  // the pass-through stays plaintext regardless
    const Bytes frame = moduleFrameWithoutCrc({0xB7});
    // The answer must be a frame whose body is status 00 followed by the capture count.
    const Bytes want = moduleFrameWithoutCrc({0x00, bench.emu.snapshot().info.capturesPerEnroll});

    size_t len = 0;
    // A null buffer returns the needed length.
    ASSERT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), nullptr, &len), COSRet::OK);
    EXPECT_EQ(len, want.size());
    uint8_t small[4];
    len = sizeof(small);
    EXPECT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), small, &len),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, sizeof(small));
    Bytes out(64);
    len = out.size();
    ASSERT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out.data(), &len), COSRet::OK);
    out.resize(len);
    EXPECT_EQ(out, want);
    for (const auto& q : bench.requests()) EXPECT_FALSE(q.encrypted);

    // No status parsing: a refusal comes back as bytes.
    bench.script(0xB7, 0xD2);
    out.assign(64, 0);
    len = out.size();
    ASSERT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out.data(), &len), COSRet::OK);
    out.resize(len);
    // The refusal comes back as a frame with body D2.
    EXPECT_EQ(out, moduleFrameWithoutCrc({0xD2}));
}

TEST(SendCommandEx, ModuleAndRawStreamTypes) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModulePure dev(&bench.binding);
    const Bytes frame = moduleFrameWithoutCrc({0xB7});
    const uint8_t captures = bench.emu.snapshot().info.capturesPerEnroll;

    Bytes out(64);
    size_t len = out.size();
    ASSERT_EQ(dev.sendCommandEx(bench.handle, nullptr, COSAPI_CMDSET_MODULE, frame.data(), frame.size(), out.data(),
                                &len),
              COSRet::OK);
    out.resize(len);
    EXPECT_EQ(out, moduleFrameWithoutCrc({0x00, captures}));

    // Raw stream: the caller builds the whole module frame, CRC included, and
    // gets the whole answer frame back.
    const Bytes raw = fpemu::buildModuleFrame(0, {0xB7});
    out.assign(64, 0);
    len = out.size();
    ASSERT_EQ(dev.sendCommandEx(bench.handle, nullptr, COSAPI_CMDSET_RAWSTREAM, raw.data(), raw.size(), out.data(),
                                &len),
              COSRet::OK);
    out.resize(len);
    EXPECT_EQ(out, fpemu::buildModuleFrame(0, {0x00, captures}));
    // Both command-set types sent B7 to the module.
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xB7, 0xB7}));
}

TEST(SendCommandEx, RefusesOtherTypesAndMissingArguments) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    const Bytes frame = moduleFrameWithoutCrc({0xB7});
    uint8_t out[64];
    size_t len = sizeof(out);
    // Types 0, 3, 4 and 99 are NOT_SUPPORTED.
    for (uint32_t t : {0u, 3u, 4u, 99u})
        EXPECT_EQ(dev.sendCommandEx(bench.handle, nullptr, static_cast<_COSAPI_CMDSET_TYPE>(t), frame.data(),
                                    frame.size(), out, &len),
                  COSRet::NOT_SUPPORTED)
            << t;
    // Missing data or a missing length pointer is BASEAPI_INVALID here, not ARGUMENTBAD.
    EXPECT_EQ(dev.sendCommandEx(bench.handle, nullptr, COSAPI_CMDSET_MODULE, nullptr, 4, out, &len),
              COSRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.sendCommandEx(bench.handle, nullptr, COSAPI_CMDSET_MODULE, frame.data(), frame.size(), out, nullptr),
              COSRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.sendCommand(bench.handle, nullptr, nullptr, 4, out, &len), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out, nullptr),
              COSRet::BASEAPI_INVALID);
    DevAPI_WBFMOCFPModule unbound(nullptr, kCos);
    EXPECT_EQ(unbound.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out, &len),
              COSRet::BASEAPI_INVALID);
    // A frame too short to be a module frame is refused by the codec.
    EXPECT_EQ(dev.sendCommand(bench.handle, nullptr, frame.data(), 8, out, &len), COSRet::ARGUMENTBAD);
    // None of these calls reached the module.
    EXPECT_EQ(bench.bytesWritten(), 0u);
}

// ---------------------------------------------------------------------------
// Settings of the module's fixed values

TEST(VendorSecrets, HexSettingsParseOrLeaveTheValue) {
    uint8_t g[4] = {1, 2, 3, 4};
    // Eight hex digits fill four bytes, in either letter case.
    EXPECT_TRUE(vendorParseHexSetting("a0B1c2D3", g, 4));
    EXPECT_EQ(Bytes(g, g + 4), (Bytes{0xA0, 0xB1, 0xC2, 0xD3}));
    // Empty, short, long, non-hex and spaced inputs fail and leave the target as it was.
    for (const char* bad : {"", "a0b1c2", "a0b1c2d3e4", "a0b1c2dx", "a0 b1c2d"}) {
        uint8_t h[4] = {1, 2, 3, 4};
        EXPECT_FALSE(vendorParseHexSetting(bad, h, 4)) << bad;
        EXPECT_EQ(Bytes(h, h + 4), (Bytes{1, 2, 3, 4})) << bad;
    }
    EXPECT_FALSE(vendorParseHexSetting(nullptr, g, 4));
    // 256 'f' characters fill 128 bytes with 0xFF.
    std::string blob(256, 'f');
    uint8_t b[128] = {};
    EXPECT_TRUE(vendorParseHexSetting(blob.c_str(), b, 128));
    EXPECT_EQ(Bytes(b, b + 128), Bytes(128, 0xFF));
}

TEST(VendorSecrets, BuiltInDefaults) {
    // The built-in defaults must equal the test's own values, the ones giveSecrets hands to the
    // emulator.
    const VendorModuleSecrets v = vendorDefaultModuleSecrets();
    EXPECT_EQ(Bytes(v.loaderGuardV1, v.loaderGuardV1 + 4), kGuardV1);
    EXPECT_EQ(Bytes(v.loaderGuardV2, v.loaderGuardV2 + 4), kGuardV2);
    EXPECT_EQ(Bytes(v.clearCosBlob, v.clearCosBlob + 128), clearBlob());
}

// The emulator's commands of the serial-line family (speed, serial number,
// line calibration) and key import, driven through the raw pass-through.
TEST(EmulatorCommands, SerialFamilyAndKeyImport) {
    ModuleBench bench;
    DevAPI_WBFMOCFPModule dev(&bench.binding, kCos);
    // Sends a body through the pass-through and returns byte 8, the first body byte after the
    // 8-byte header. Returns -1 on error or on an answer shorter than 9 bytes.
    auto run = [&](const Bytes& body) -> int {
        const Bytes frame = moduleFrameWithoutCrc(body);
        uint8_t out[64];
        size_t len = sizeof(out);
        if (dev.sendCommand(bench.handle, nullptr, frame.data(), frame.size(), out, &len) != COSRet::OK || len < 9)
            return -1;
        return out[8];  // status byte
    };
    // 100 pairs of 55 AA, 200 bytes; the bad copy has byte 7 set to 00.
    Bytes calib;
    for (int i = 0; i < 100; ++i) {
        calib.push_back(0x55);
        calib.push_back(0xAA);
    }
    Bytes badCalib = calib;
    badCalib[7] = 0x00;
    Bytes a5 = {0xA5};
    a5.insert(a5.end(), calib.begin(), calib.end());
    Bytes a5bad = {0xA5};
    a5bad.insert(a5bad.end(), badCalib.begin(), badCalib.end());

    // A0 with 03 is accepted; with 05 it is refused with status FC.
    EXPECT_EQ(run({0xA0, 0x03}), 0x00);
    EXPECT_EQ(run({0xA0, 0x05}), 0xFC);
    EXPECT_EQ(run(a5), 0x00);
    EXPECT_EQ(run(a5bad), 0xFC);
    // A2 sets the serial; the A1 read below shows SN42 in the first four serial bytes and zeros
    // after.
    EXPECT_EQ(run({0xA2, 'S', 'N', '4', '2'}), 0x00);
    EXPECT_EQ(run({0xB0, 0x01, 0x02, 0x03}), 0x00);
    EXPECT_EQ(run({0xFE}), 0xFC);  // a bare FE on the wire is counted and refused

    const auto d = bench.mgmt->snapshot();
    ASSERT_TRUE(d.baudIndex.has_value());
    // Only the accepted index 3 is stored; the refused 05 did not replace it.
    EXPECT_EQ(*d.baudIndex, 3);
    // One calibration counted; the bad one was refused.
    EXPECT_EQ(d.lineCalibrations, 1u);
    EXPECT_EQ(d.importedKeyBlob, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(d.bareFeFrames, 1u);

    _COSAPI_DevInfo info = sentinelRecord();
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0x8, &info), COSRet::OK);
    Bytes sn(32, 0);
    sn[0] = 'S';
    sn[1] = 'N';
    sn[2] = '4';
    sn[3] = '2';
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), sn);
}

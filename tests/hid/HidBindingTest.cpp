// The HID key, HID e-wallet and Bluetooth bindings over a recording fake
// transport: written reports are checked byte by byte and handed to the HID
// report emulator (or answered from a script of reports); the transfer
// contexts the transport sees are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "BaseAPIEx_Bluetooth.h"
#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "COSCommon.h"
#include "DeviceIoTable.h"
#include "FpModuleEmulator.h"
#include "FpModuleFrame.h"
#include "HidReportEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fpemu::HidReportEmulator;

// The fake transport: mode 1 records the report (and gives it to the
// emulator), mode 2 returns the next report (emulator or script); nothing
// left is a transport time-out. Any other mode (one write-then-read
// transfer) records the frame and returns the next scripted reply.
struct FakeHid {
    // When set, writes are handed to this emulator and reads are taken from it; the script below
    // is used only while emu is null.
    HidReportEmulator* emu = nullptr;
    // Replies used when no emulator is set, one front element popped per read.
    std::deque<Bytes> script;
    // Every report or frame the binding wrote, in order; in write-then-read mode the outgoing
    // frame is recorded here too.
    std::vector<Bytes> written;
    // A copy of every device context, pushed before failWith is checked, so failed calls are
    // counted as well; tests count transport calls with controls.size().
    std::vector<_deviceContext> controls;
    // Nonzero: every call returns this value at once, after its context is recorded, without
    // recording data or consuming a reply.
    uint32_t failWith = 0;
};
// fakeSend is reached through a plain function table with no user pointer, so the fixture
// publishes its FakeHid here in SetUp and clears it in TearDown; fakeSend needs it set.
FakeHid* g_fake = nullptr;

// *ioOut is the caller's capacity on entry and the byte count on return. For example, a 70-byte
// reply read with *ioOut 64 copies 64 bytes, and the other 6 are lost. When there is no reply, the
// return is 0x80000013, which the binding turns into DEV_TIMEOUT (see
// TransportErrorsAreConverted).
uint32_t fakeSend(void*, const _deviceContext* c, const byte* in, size_t inLength, byte* out, size_t* ioOut)
{
    FakeHid& f = *g_fake;
    f.controls.push_back(*c);
    if (f.failWith != 0) return f.failWith;
    // Write mode consumes no reply; this is how write_report emits each report.
    if (c->mode == DEVCTX_MODE_WRITE) {
        f.written.emplace_back(in, in + inLength);
        if (f.emu != nullptr) f.emu->hostReport(in, inLength);
        return 0;
    }
    // Write-then-read mode also records the outgoing frame; pure read mode records nothing.
    if (c->mode != DEVCTX_MODE_READ) f.written.emplace_back(in, in + inLength);
    Bytes r;
    if (f.emu != nullptr) {
        // The emulator takes precedence over the script; its lack of a report counts as the same
        // time-out.
        if (!f.emu->nextReport(r)) return 0x80000013;
    } else {
        if (f.script.empty()) return 0x80000013;
        r = f.script.front();
        f.script.pop_front();
    }
    // A zero-length report gives n = 0 and success with *ioOut 0, which the "empty reports are
    // skipped" case relies on.
    const size_t n = std::min(*ioOut, r.size());
    if (n > 0) std::memcpy(out, r.data(), n);
    *ioOut = n;
    return 0;
}

// Only the send slot is filled, so every transfer in the fixture's tests ends up in fakeSend.
const _deviceFuncList kFakeList = {nullptr, nullptr, nullptr, fakeSend, nullptr};

class HidBindingTest : public ::testing::Test {
protected:
    void SetUp() override { g_fake = &fake; }
    void TearDown() override { g_fake = nullptr; }
    FakeHid fake;
    // The handle's device pointer is null; fakeSend ignores its first argument.
    _deviceIoHandle handle{200, nullptr, &kFakeList};
};

// Byte i is (i*7 + 1) mod 256: 1, 8, 15, and so on. Because 7 is odd, values repeat only every 256
// bytes, so a byte landing at a wrong offset is caught.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

// Header bytes, then tail, then zero-padded (or cut) to size. For example,
// report({'V','X','R','D'}) is those four bytes followed by 60 zeros.
Bytes report(std::initializer_list<uint8_t> head, const Bytes& tail = {}, size_t size = 64)
{
    Bytes r(head);
    r.insert(r.end(), tail.begin(), tail.end());
    r.resize(size, 0);
    return r;
}

// An inner handler that answers each reassembled frame with the frame itself.
HidReportEmulator::Inner echoInner() { return [](const fpemu::HidBytes& f) { return f; }; }

// ---------------------------------------------------------------------------
// Writing.

TEST_F(HidBindingTest, FramesAreCutIntoReports)
{
    // n is the frame length written; reports is how many transport writes that should take.
    struct Case {
        const char* what;
        bool legacy;
        bool noId;
        size_t n;
        size_t reports;
    };
    // Per the comment further down, the first report carries reportSize − H − 3 bytes (57 of 64
    // here), and the 300-report case implies 59 per continuation: 57 + 299·59 = 17698 bytes.
    const Case cases[] = {
        {"57 bytes fit the first report", false, false, 57, 1},
        {"58 bytes need a second report", false, false, 58, 2},
        {"without an id the first report still carries 57", false, true, 58, 2},
        {"300 reports", false, false, 57 + 299 * 59, 300},
        {"legacy record: 251 bytes in one 255-byte report", true, false, 251, 1},
        {"legacy record: 252 bytes need two", true, false, 252, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh fake per case, so written and controls start empty; emu is re-pointed below.
        fake = FakeHid();
        BaseAPIEx_HIDKey binding;
        ProtocalParam_HIDKey plain;
        ProtocalParam_HIDLegacyKey legacy;
        // legacy is used through a ProtocalParam_HIDKey pointer, so the same write_report call
        // serves both parameter types.
        ProtocalParam_HIDKey* p = c.legacy ? &legacy : &plain;
        if (c.noId) p->hasReportId = 0;
        // The emulator's format is taken from the same parameters, so it parses exactly the layout
        // the binding writes.
        fpemu::HidReportFormat fmt;
        fmt.commandHeader.assign(p->sendHeader, p->sendHeader + p->sendHeaderLen);
        fmt.commandId = p->hasReportId != 0;
        fmt.reportSize = p->reportSize;
        HidReportEmulator emu(fmt, echoInner());
        fake.emu = &emu;
        const Bytes frame = pattern(c.n);
        ASSERT_EQ(binding.write_report(&handle, nullptr, p, frame.data(), frame.size()), COSRet::OK);
        ASSERT_EQ(fake.written.size(), c.reports);
        // All reports of one write must reassemble into exactly one frame in the emulator.
        ASSERT_EQ(emu.frames().size(), 1u);
        EXPECT_EQ(emu.frames()[0], frame);
        EXPECT_EQ(emu.badReports(), 0u);
        const size_t h = p->sendHeaderLen;
        const Bytes& first = fake.written[0];
        EXPECT_EQ(first.size(), p->reportSize);
        EXPECT_TRUE(std::equal(p->sendHeader, p->sendHeader + h, first.begin()));
        // The two-byte length follows the header and the id byte, if any, high byte first. For n =
        // 58 that is 0x00, 0x3A.
        const size_t lenPos = h + (p->hasReportId ? 1 : 0);
        if (p->hasReportId) {
            EXPECT_EQ(first[h], 0xC0);
        }
        EXPECT_EQ(first[lenPos], uint8_t(c.n >> 8));
        EXPECT_EQ(first[lenPos + 1], uint8_t(c.n));
        // The first report carries reportSize - H - 3 bytes, id or not: the
        // last byte of an id-less first report stays zero.
        if (!p->hasReportId && c.n > p->reportSize - h - 3) {
            EXPECT_EQ(first.back(), 0);
        }
        for (size_t k = 1; k < fake.written.size(); ++k) {
            EXPECT_EQ(fake.written[k].size(), p->reportSize);
            // Continuation reports carry a sequence byte at offset H, starting at 0 for the second
            // report.
            EXPECT_EQ(fake.written[k][h], uint8_t(k - 1)) << k;
        }
        // The sequence byte is 8 bits: report 256 carries 0xFF and report 257 wraps to 0x00.
        if (c.reports == 300) {
            EXPECT_EQ(fake.written[256][h], 0xFF);
            EXPECT_EQ(fake.written[257][h], 0x00);
        }
        // The 58-byte frames put 57 bytes in the first report and the last byte right after the
        // sequence byte of the second; the legacy 252-byte case is left out.
        if (c.reports == 2 && !c.legacy) {
            // One byte in the second report, then zeros.
            const Bytes& second = fake.written[1];
            EXPECT_EQ(second[h + 1], frame.back());
            EXPECT_TRUE(std::all_of(second.begin() + h + 2, second.end(), [](uint8_t b) { return b == 0; }));
        }
        // Mode 1 throughout; special operation 5 on the first report only.
        for (size_t k = 0; k < fake.controls.size(); ++k) {
            EXPECT_EQ(fake.controls[k].mode, DEVCTX_MODE_WRITE);
            EXPECT_EQ(fake.controls[k].specialOp, k == 0 ? 5u : 0u);
        }
    }
}

TEST_F(HidBindingTest, FramesAboveTheLengthFieldAreRefused)
{
    BaseAPIEx_HIDKey binding;
    ProtocalParam_HIDKey p;
    // 65536 does not fit the 16-bit length field (maximum 65535), so the call fails before any
    // report is sent.
    const Bytes frame(65536, 1);
    EXPECT_EQ(binding.write_report(&handle, nullptr, &p, frame.data(), frame.size()), COSRet::DATA_LEN_ERROR);
    EXPECT_TRUE(fake.written.empty());
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(HidBindingTest, AnswerReportsAreJoined)
{
    // Seventy bytes: 57 in the first report plus 13 in one continuation.
    const Bytes answer = pattern(70);
    // capacity is passed in through len; len is the expected value afterwards; reads is the
    // expected number of transport calls.
    struct Case {
        const char* what;
        std::deque<Bytes> script;
        size_t capacity;
        uint32_t ret;
        size_t len;
        Bytes data;
        size_t reads;
    };
    const Bytes firstPart(answer.begin(), answer.begin() + 57);
    const Bytes rest(answer.begin() + 57, answer.end());
    // The cases expect that a header mismatch leaves len at the capacity, and that a total above
    // the capacity sets len to the announced total (20 with capacity 10).
    const std::vector<Case> cases = {
        {"foreign id skipped, continuation with any sequence byte, then the ack",
         {report({'V', 'X', 'R', 'D', 0xD0, 0x00, 0x01}, {0xEE}),
          report({'V', 'X', 'R', 'D', 0xC0, 0x00, 70}, firstPart),
          report({'V', 'X', 'R', 'D', 0x77}, rest),
          report({'V', 'X', 'R', 'D'})},
         1024, COSRet::OK, 70, answer, 4},
        {"empty reports are skipped",
         {Bytes(), Bytes(), report({'V', 'X', 'R', 'D', 0xC0, 0x00, 0x02}, {0x90, 0x00}), report({})},
         1024, COSRet::OK, 2, {0x90, 0x00}, 4},
        {"right id, wrong header",
         {report({'V', 'X', 'R', 'X', 0xC0, 0x00, 0x02}, {0x90, 0x00})}, 1024, 0x8000000C, 1024, {}, 1},
        {"total length 0, then the acknowledgement read",
         {report({'V', 'X', 'R', 'D', 0xC0, 0x00, 0x00}), report({'V', 'X', 'R', 'D'})}, 1024, COSRet::OK, 0, {}, 2},
        {"total above the capacity",
         {report({'V', 'X', 'R', 'D', 0xC0, 0x00, 20}, pattern(20))}, 10, 0x80000006, 20, {}, 1},
        {"a continuation report with a wrong header",
         {report({'V', 'X', 'R', 'D', 0xC0, 0x00, 70}, firstPart), report({'X', 'X', 'R', 'D', 0x00}, rest)},
         1024, 0x8000000C, 1024, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake = FakeHid();
        fake.script = c.script;
        BaseAPIEx_HIDKey binding;
        ProtocalParam_HIDKey p;
        Bytes out(c.capacity, 0xAA);
        // In: capacity. Out: answer length, or the announced length on overflow.
        size_t len = out.size();
        EXPECT_EQ(binding.read_report(&handle, nullptr, &p, out.data(), &len), c.ret);
        EXPECT_EQ(len, c.len);
        if (c.ret == COSRet::OK) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.data);
        }
        // Each report read is one transport call, including skipped and acknowledgement reports.
        EXPECT_EQ(fake.controls.size(), c.reads);
        for (const auto& dc : fake.controls) EXPECT_EQ(dc.mode, DEVCTX_MODE_READ);
    }
}

TEST_F(HidBindingTest, SkippedReportsAreBounded)
{
    BaseAPIEx_HIDKey binding;
    // With a bound of 3, three foreign-id reports are skipped and the fourth ends the read with
    // DEV_TIMEOUT. That makes 4 calls while 6 reports are still scripted.
    binding.setMaxSkippedReports(3);
    ProtocalParam_HIDKey p;
    for (int i = 0; i < 10; ++i) fake.script.push_back(report({'V', 'X', 'R', 'D', 0xD0, 0x00, 0x01}));
    Bytes out(64);
    size_t len = out.size();
    EXPECT_EQ(binding.read_report(&handle, nullptr, &p, out.data(), &len), COSRet::DEV_TIMEOUT);
    EXPECT_EQ(fake.controls.size(), 4u);
}

TEST_F(HidBindingTest, TransportErrorsAreConverted)
{
    BaseAPIEx_HIDKey binding;
    ProtocalParam_HIDKey p;
    Bytes out(64);
    size_t len = out.size();
    // Nothing to read: the fake's time-out.
    EXPECT_EQ(binding.read_report(&handle, nullptr, &p, out.data(), &len), COSRet::DEV_TIMEOUT);
    EXPECT_EQ(binding.sendOutput(&handle, nullptr, nullptr, nullptr, &p, nullptr), 0x8000000Cu);
    EXPECT_EQ(binding.sendInput(&handle, nullptr, nullptr, nullptr, &p, nullptr), 0x8000000Cu);
}

// ---------------------------------------------------------------------------
// Exchanges.

TEST_F(HidBindingTest, ModuleCommandThroughTheReportLayer)
{
    // The module's serial is set to 0x40 + i, so the answer can be compared against a known value.
    fpemu::FpModuleEmulator module;
    module.withState([](fpemu::ModuleState& s) {
        s.wire.tagFraming = false;
        for (size_t i = 0; i < s.info.serial.size(); ++i) s.info.serial[i] = uint8_t(0x40 + i);
    });
    // Frames reassembled from the reports go to the module, and its answers are cut back into
    // reports.
    HidReportEmulator emu(fpemu::HidReportFormat(), fpemu::moduleInner(module));
    fake.emu = &emu;
    BaseAPIEx_HIDKey binding;
    ProtocalParam_HIDKey p;
    CmdSet_SModule cmd, answer;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), COSRet::OK);
    ASSERT_EQ(answer.resetInData(), COSRet::OK);
    ASSERT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(answer.m_status, 0x00);
    ASSERT_GE(answer.m_inLen, 38u);
    const auto serial = module.snapshot().info.serial;
    // The 32 serial bytes sit at offsets 6 to 37 of the answer.
    EXPECT_EQ(Bytes(answer.m_inData + 6, answer.m_inData + 38), Bytes(serial.begin(), serial.end()));
    EXPECT_EQ(emu.pendingReports(), 0u);  // the acknowledgement was read
}

TEST_F(HidBindingTest, EmulatorFaultSwitches)
{
    HidReportEmulator emu(fpemu::HidReportFormat(), echoInner());
    fake.emu = &emu;
    BaseAPIEx_HIDKey binding;
    ProtocalParam_HIDKey p;
    const Bytes bytes = pattern(80);
    CmdSet_BinStream cmd, answer;
    cmd.compose(bytes.data(), bytes.size());
    answer.resetInData();

    // Foreign-id and empty reports ahead of the answer are passed over.
    emu.foreignReportsFirst(2, 0xD0);
    emu.emptyReportsFirst(2);
    ASSERT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), bytes);
    EXPECT_EQ(emu.pendingReports(), 0u);

    // An announced length above the caller's capacity.
    emu.announceLengthOnce(500);
    ASSERT_EQ(binding.write_report(&handle, nullptr, &p, bytes.data(), bytes.size()), COSRet::OK);
    Bytes out(100);
    size_t len = out.size();
    EXPECT_EQ(binding.read_report(&handle, nullptr, &p, out.data(), &len), 0x80000006u);
    EXPECT_EQ(len, 500u);
    // Leftover answer reports are drained so the next exchange does not read them.
    while (emu.pendingReports() > 0) {
        fpemu::HidBytes drop;
        emu.nextReport(drop);
    }

    // Silence: the transport's time-out comes back converted.
    emu.silenceOnce();
    EXPECT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::DEV_TIMEOUT);
}

TEST_F(HidBindingTest, TimeOutComesFromTheParametersWhenTheCallerSetsNone)
{
    HidReportEmulator emu(fpemu::HidReportFormat(), echoInner());
    fake.emu = &emu;
    BaseAPIEx_HIDKey key;
    ProtocalParam_HIDKey p;
    // With no caller context, the parameters' 1234 ms go into every transfer context with
    // hasTimeout set.
    p.timeoutMs = 1234;
    CmdSet_BinStream cmd, answer;
    const Bytes bytes = {1, 2, 3};
    cmd.compose(bytes.data(), bytes.size());
    answer.resetInData();
    ASSERT_EQ(key.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    for (const auto& dc : fake.controls) {
        EXPECT_EQ(dc.timeout.hasTimeout, 1);
        EXPECT_EQ(dc.timeout.timeoutMs, 1234u);
    }
    // A caller context with its own time-out overrides the parameters' value.
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 50;
    fake.controls.clear();
    ASSERT_EQ(key.sendCommand(&handle, &ctx, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    for (const auto& dc : fake.controls) EXPECT_EQ(dc.timeout.timeoutMs, 50u);

    // The e-wallet always uses the parameters' time-out.
    fpemu::HidReportFormat fmt;
    HidReportEmulator wallet(fmt, echoInner());
    fake.emu = &wallet;
    fake.controls.clear();
    BaseAPIEx_HIDEWallet ew;
    ProtocalParam_HIDEWallet wp;
    wp.timeoutMs = 777;
    // The 50 ms context is passed, yet every transfer must carry the parameters' 777 ms.
    ASSERT_EQ(ew.sendCommand(&handle, &ctx, nullptr, nullptr, &wp, &cmd, &answer), COSRet::OK);
    ASSERT_FALSE(fake.controls.empty());
    for (const auto& dc : fake.controls) {
        EXPECT_EQ(dc.timeout.hasTimeout, 1);
        EXPECT_EQ(dc.timeout.timeoutMs, 777u);
    }
}

TEST_F(HidBindingTest, ForcedAcknowledgementValue)
{
    fpemu::HidReportFormat fmt;
    // The emulator sends no acknowledgement report. The binding built with 0 writes 0 into the
    // parameters' ackReport, so it reads none: one report out (a one-byte frame) and one in.
    fmt.ack = false;
    HidReportEmulator emu(fmt, echoInner());
    fake.emu = &emu;
    BaseAPIEx_HIDKey binding(0);
    ProtocalParam_HIDKey p;  // ackReport 1, forced to 0
    CmdSet_BinStream cmd, answer;
    const Bytes bytes = {9};
    cmd.compose(bytes.data(), bytes.size());
    answer.resetInData();
    ASSERT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(p.ackReport, 0);
    EXPECT_EQ(fake.controls.size(), 2u);  // one report out, one in
}

// ---------------------------------------------------------------------------
// E-wallet.

struct WalletRig {
    // The inner handler calls apdu through this. apdu is declared before emu, so it is constructed
    // before, and destroyed after, the emulator that calls it.
    WalletRig()
        : emu(format(), [this](const fpemu::HidBytes& f) { return apdu.answer(f); })
    {
    }
    static fpemu::HidReportFormat format()
    {
        fpemu::HidReportFormat f;
        // Answers carry the command's id, so the channel the binding used shows in commandIds().
        f.answerIdEchoesCommand = true;
        return f;
    }
    fpemu::ApduPeer apdu;
    HidReportEmulator emu;
};

TEST_F(HidBindingTest, BusyChannelIsRetriedOnceOnTheOtherPlainChannel)
{
    WalletRig rig;
    fake.emu = &rig.emu;
    BaseAPIEx_HIDEWallet binding;
    ProtocalParam_HIDEWallet p;
    CmdSet_UKey cmd, answer;
    const Bytes d = {1, 2, 3};
    cmd.compose(0x80, 0x20, 0x00, 0x00, d.data(), d.size());
    answer.resetInData();

    // The first attempt, on 0xD0, is answered busy; the binding retries once on 0xC0 and keeps
    // 0xC0 as its plain channel.
    rig.emu.busyTimes(1);
    ASSERT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(rig.emu.commandIds(), (std::vector<uint8_t>{0xD0, 0xC0}));
    EXPECT_EQ(answer.m_sw, 0x9000);
    // Expected data: the command header and then the data reversed, as the APDU peer answers.
    EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), (Bytes{0x80, 0x20, 0x00, 0x00, 3, 2, 1}));
    EXPECT_EQ(binding.m_plainChannelId, 0xC0);

    // Two busy answers: the second is returned and the switch stays.
    rig.emu.busyTimes(2);
    // 0xC0 is busy, and the single retry on 0xD0 is busy too. That busy code is returned, and the
    // switch to 0xD0 remains; switchPalinChannelID then toggles back to 0xC0.
    EXPECT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), 0x8000000Du);
    EXPECT_EQ(rig.emu.commandIds(), (std::vector<uint8_t>{0xD0, 0xC0, 0xC0, 0xD0}));
    EXPECT_EQ(binding.m_plainChannelId, 0xD0);
    binding.switchPalinChannelID();
    EXPECT_EQ(binding.m_plainChannelId, 0xC0);
}

TEST_F(HidBindingTest, KeyedChannelCarriesEnvelopes)
{
    WalletRig rig;
    // The same key and IV are given to the APDU peer and to the binding's crypt, so the peer can
    // open the envelope.
    Bytes key(32), iv(16);
    for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(0xA0 + i);
    for (size_t i = 0; i < 16; ++i) iv[i] = uint8_t(i);
    rig.apdu.setKey(key, iv);
    fake.emu = &rig.emu;
    BaseAPIEx_HIDEWallet binding;
    ASSERT_EQ(binding.m_crypt.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, key.data(), 32, iv.data(), 16),
              COSRet::OK);
    // Keyed exchanges use this channel id as the command id (checked below).
    binding.m_crypt.m_channelId = 0x21;
    ProtocalParam_HIDEWallet p;
    CmdSet_UKeyEx cmd, answer;
    const Bytes d = {5, 6};
    cmd.compose(0x00, 0x84, 0x00, 0x00, d.data(), d.size());
    answer.resetInData();
    ASSERT_EQ(binding.sendCommand(&handle, nullptr, &binding.m_crypt, nullptr, &p, &cmd, &answer), COSRet::OK);
    EXPECT_EQ(rig.emu.commandIds(), std::vector<uint8_t>{0x21});
    ASSERT_EQ(rig.apdu.apdus().size(), 1u);
    // The peer records the APDU after decrypting it, so this match shows the envelope round-trips.
    EXPECT_EQ(rig.apdu.apdus()[0], (Bytes{0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 5, 6}));
    EXPECT_EQ(rig.apdu.badEnvelopes(), 0u);
    EXPECT_EQ(answer.m_sw, 0x9000);
    // The frame on the wire is a whole number of cipher blocks.
    EXPECT_EQ(rig.emu.frames()[0].size() % 16, 0u);
}

// ---------------------------------------------------------------------------
// Bluetooth.

TEST(BluetoothBinding, StubRowsAnswerNotSupportedUnconverted)
{
    // This handle uses the real Bluetooth keyboard function table, not the fake, and no fixture is
    // involved.
    _deviceIoHandle bt{39, nullptr, &g_BluetoothKeyboard_FuncList};
    BaseAPIEx_Bluetooth binding;
    ProtocalParam_Bluetooth p;
    CmdSet_BinStream cmd, answer;
    const Bytes b = {1};
    cmd.compose(b.data(), b.size());
    answer.resetInData();
    EXPECT_EQ(binding.sendCommand(&bt, nullptr, nullptr, nullptr, &p, &cmd, &answer), 0x8000000Au);
    EXPECT_EQ(binding.sendOutput(&bt, nullptr, nullptr, nullptr, &p, &cmd), 0x8000000Cu);
    EXPECT_EQ(binding.sendInput(&bt, nullptr, nullptr, nullptr, &p, &answer), 0x8000000Cu);
}

TEST_F(HidBindingTest, BluetoothModuleBinAnswerIsCheckedEvenWithLengthZero)
{
    BaseAPIEx_Bluetooth binding;
    ProtocalParam_Bluetooth p;
    const Bytes frame = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x42};
    CmdSet_SModuleBin cmd, answer;
    cmd.compose(frame.data(), frame.size());
    answer.resetInData();
    // The reply's length field is zero, yet bytes follow it; the binding still checks the reply
    // and rejects it.
    fake.script.push_back({0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x12, 0x34});
    EXPECT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer),
              COSRet::RECEIVE_DATA_INVALID);
    // One write-then-read transfer carrying the frame and its CRC.
    ASSERT_EQ(fake.controls.size(), 1u);
    EXPECT_EQ(fake.controls[0].mode, DEVCTX_MODE_WRITE_READ);
    Bytes expect = frame;
    // The CRC covers the bytes from offset 8 (one byte here) and is appended high byte first.
    const uint16_t crc = fpemu::crc16(frame.data() + 8, 1);
    expect.push_back(uint8_t(crc >> 8));
    expect.push_back(uint8_t(crc));
    EXPECT_EQ(fake.written[0], expect);
    // A transport failure comes back as the transport's code.
    fake.failWith = 0x80000013;
    EXPECT_EQ(binding.sendCommand(&handle, nullptr, nullptr, nullptr, &p, &cmd, &answer), 0x80000013u);
}

}  // namespace

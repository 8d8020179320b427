// Vendor-class USB binding over the DeviceIo dispatch table, with the
// fingerprint-module emulator behind a registered test device type.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "FpModuleDeviceIoAdapter.h"
#include "FpModuleEmulator.h"
#include "WbfTestUtil.h"

using namespace wbftest;
using fpemu::DeviceIoSeam;
using fpemu::FpModuleEmulator;
using fpemu::ModuleState;
using fpemu::TransferRecord;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSeamType = 200;
constexpr uint32_t kDevComm = 0x80000003;
constexpr uint32_t kDevTimeout = 0x80000013;

// The late-answer window is measured on the time the reads waited in vain
// (the seam's count) instead of on the wall clock: how many drain reads fit
// in the window does not depend on how busy the machine is.
const DeviceIoSeam* g_clockSeam = nullptr;
std::chrono::steady_clock::time_point readsClock() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clockSeam->timedOutMs()));
}

struct Binding : ::testing::Test {
    FpModuleEmulator emu;
    DeviceIoSeam seam{kSeamType, "emu:wbf:0", emu};
    _deviceIoHandle* dev = nullptr;
    BaseAPIEx_WBFKey bind;
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};

    Binding() {
        g_clockSeam = &seam;
        LateAnswerLedger::setClock(readsClock);
    }
    ~Binding() override { LateAnswerLedger::setClock(nullptr); }

    void SetUp() override {
        ASSERT_EQ(seam.registrationResult(), 0u);
        _COSAPI_ENUM_ELEMENT e = seam.element();
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &dev), 0u);
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 1000;
        // A new binding first reads what an earlier connection may have left
        // on the line (one short read on a quiet line); done here so that
        // the tests see plain exchanges.
        CmdSet_SModule a;
        ASSERT_EQ(command(0xB7, a), COSRet::OK);
        seam.clearTransfers();
        emu.withState([](ModuleState& s) { s.history.clear(); });
    }
    void TearDown() override {
        if (dev) DeviceIo_DisConnect_Ex(dev, nullptr);
    }

    uint32_t command(uint8_t cmd, CmdSet_SModule& answer, const CmdCryptParam* crypt = nullptr,
                     const Bytes& data = {}) {
        CmdSet_SModule c;
        c.compose(cmd, data.empty() ? nullptr : data.data(), data.size());
        answer.resetInData();
        return bind.sendCommand(dev, &ctx, crypt, nullptr, &param, &c, &answer);
    }

    uint32_t exchangeOn(BaseAPIEx_WBFKey& b, uint8_t cmd, CmdSet_SModule* out = nullptr) {
        CmdSet_SModule c, a;
        c.compose(cmd, nullptr, 0);
        CmdSet_SModule& answer = out != nullptr ? *out : a;
        answer.resetInData();
        return b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &c, &answer);
    }

    std::vector<TransferRecord> ofMode(uint32_t mode) {
        std::vector<TransferRecord> out;
        for (auto& t : seam.transfers())
            if (t.mode == mode) out.push_back(t);
        return out;
    }
};

// Payload sizes of the pieces written, with their head byte (C0/C1).
std::vector<std::pair<uint8_t, size_t>> pieces(const std::vector<TransferRecord>& writes) {
    std::vector<std::pair<uint8_t, size_t>> out;
    for (auto& w : writes) {
        EXPECT_GE(w.written.size(), 7u);
        EXPECT_EQ(Bytes(w.written.begin(), w.written.begin() + 4), hex("56 58 52 44"));
        size_t n = (w.written[5] << 8) | w.written[6];
        EXPECT_EQ(n + 7, w.written.size());
        out.emplace_back(w.written[4], n);
    }
    return out;
}

Bytes piece(uint8_t head, const Bytes& payload, size_t lenField) {
    return cat({hex("56 58 52 44"), Bytes{head}, be16(lenField), payload});
}

}  // namespace

TEST_F(Binding, DeviceInfoFromTheEmulatedModule) {
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA1, a), COSRet::OK);
    ASSERT_NO_FATAL_FAILURE(expectDeviceInfoAnswer(a, emu.snapshot().info));
    auto w = ofMode(DEVCTX_MODE_WRITE);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].written, hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83"));
    // Unknown command: the module's status, passed up unparsed.
    ASSERT_EQ(command(0x01, a), COSRet::OK);
    EXPECT_EQ(a.m_status, 0xFC);
}

TEST_F(Binding, EncryptedChannelAgreesWithTheModule) {
    const Bytes key = hex("00112233445566778899aabbccddeeff");
    std::array<uint8_t, 16> k;
    std::copy(key.begin(), key.end(), k.begin());
    const auto iv = emu.snapshot().info.iv;
    emu.withState([&](ModuleState& s) { s.channel.sessionKey = k; });
    // The IV comes from the module (B1), in plaintext.
    CmdSet_SModule a;
    ASSERT_EQ(command(0xB1, a), COSRet::OK);
    ASSERT_EQ(a.m_inLen, 16u);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + 16), Bytes(iv.begin(), iv.end()));
    bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), a.m_inData, a.m_inLen);
    bind.m_cryptInUse = &bind.m_crypt;

    ASSERT_EQ(command(0xA9, a, bind.m_cryptInUse), COSRet::OK);
    const std::string text = emu.snapshot().info.versionText;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.m_inData), a.m_inLen), text);
    EXPECT_TRUE(emu.snapshot().history.back().encrypted);
    EXPECT_EQ(ofMode(DEVCTX_MODE_READ).back().read[12], 0x01);  // the answer travelled encrypted
}

TEST_F(Binding, CascadeWriteSplitsIntoPiecesOf53) {
    bind.set_cascade_communicate(true);
    static const Bytes data(200, 0x33);
    struct Row {
        size_t payload;
        std::vector<std::pair<uint8_t, size_t>> want;
    } rows[] = {
        {120, {{0xC1, 53}, {0xC1, 53}, {0xC0, 14}}},
        {106, {{0xC1, 53}, {0xC0, 53}}},
        {0, {{0xC0, 0}}},
        {1, {{0xC0, 1}}},
    };
    for (auto& r : rows) {
        seam.clearTransfers();
        CmdSet_BinStream s;
        s.compose(data.data(), r.payload);
        ASSERT_EQ(bind.sendOutput(dev, &ctx, nullptr, nullptr, &param, &s), COSRet::OK) << r.payload;
        auto w = ofMode(DEVCTX_MODE_WRITE);
        EXPECT_EQ(pieces(w), r.want) << r.payload;
        Bytes joined;
        for (auto& t : w) joined.insert(joined.end(), t.written.begin() + 7, t.written.end());
        EXPECT_EQ(joined, Bytes(data.begin(), data.begin() + static_cast<long>(r.payload)));
    }
    EXPECT_EQ(seam.transfers().size(), 1u);  // the last row's single piece
}

TEST_F(Binding, CascadeReadRebuildsTheFrame) {
    bind.set_cascade_communicate(true);
    Bytes p1(10), p2(5), p3(3);
    for (size_t i = 0; i < 10; ++i) p1[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 5; ++i) p2[i] = static_cast<uint8_t>(0x40 + i);
    for (size_t i = 0; i < 3; ++i) p3[i] = static_cast<uint8_t>(0x80 + i);
    // The C1 pieces' own length fields are not consulted: make them lie.
    emu.queueRawAnswer(piece(0xC1, p1, 0));
    emu.queueRawAnswer(piece(0xC1, p2, 0x35));
    emu.queueRawAnswer(piece(0xC0, p3, 3));
    CmdSet_PureBinStream raw;  // the rebuilt frame itself
    raw.resetInData();
    ASSERT_EQ(bind.sendInput(dev, &ctx, nullptr, nullptr, &param, &raw), COSRet::OK);
    EXPECT_EQ(Bytes(raw.m_inData, raw.m_inData + raw.m_inLen), cat({hex("56 58 52 44 C0 00 12"), p1, p2, p3}));
}

TEST_F(Binding, CascadeReadRefusals) {
    bind.set_cascade_communicate(true);
    struct Row {
        const char* name;
        std::vector<Bytes> units;
        uint32_t want;
    } rows[] = {
        {"neither header", {hex("56 58 52 44 C2 00 01 00")}, COSRet::RECEIVE_DATA_INVALID},
        {"not a piece after C1", {piece(0xC1, Bytes(53, 1), 53), hex("01 02 03 04 05 06 07 08")}, COSRet::RECEIVE_DATA_INVALID},
        {"last piece shorter than its head", {hex("56 58 52 44 C0 00")}, COSRet::RECEIVE_DATA_INVALID},
        {"piece shorter than its head", {hex("56 58 52 44 C1")}, COSRet::RECEIVE_DATA_INVALID},
        {"empty read", {Bytes{}}, COSRet::ARGUMENTBAD},
        {"rebuilt frame too long", {piece(0xC1, Bytes(60000, 1), 0), piece(0xC0, Bytes(60000, 2), 0)}, COSRet::BUFFER_TOO_SMALL},
        {"payload beyond 16 bits", {piece(0xC1, Bytes(60000, 1), 0), piece(0xC0, Bytes(6000, 2), 0)}, COSRet::RECEIVE_DATA_INVALID},
    };
    for (auto& r : rows) {
        emu.discardAnswers();
        for (auto& u : r.units) emu.queueRawAnswer(u);
        CmdSet_BinStream a;
        a.resetInData();
        EXPECT_EQ(bind.sendInput(dev, &ctx, nullptr, nullptr, &param, &a), r.want) << r.name;
        EXPECT_EQ(a.m_inLen, CmdSet::IN_DATA_CAPACITY) << r.name;
    }
}

TEST_F(Binding, CascadeExchangeWithTheModule) {
    bind.set_cascade_communicate(true);
    // A one-piece command looks like a plain frame: a bridged device answers in pieces anyway.
    emu.withState([](ModuleState& s) {
        s.info.versionText = std::string(100, 'v');
        s.wire.answerChunking = fpemu::AnswerChunking::Always;
    });
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA9, a), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 100u);
    // 111-byte answer frame: three pieces read.
    EXPECT_EQ(ofMode(DEVCTX_MODE_READ).size(), 3u);
}

// A read that fails with COMMUNICATE_FAIL writes the command again, but only
// after the answers of the earlier writes (still queued in the module: the
// read failed on the host side) are read and dropped: the answer returned is
// always the last write's, and nothing stays queued.
TEST_F(Binding, RetriesOnlyOnCommunicationFailureAndDrainsFirst) {
    CmdSet_SModule a;
    seam.failReads({kDevComm, kDevComm, kDevComm});
    EXPECT_EQ(command(0xA1, a), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 38u);
    auto writes = ofMode(DEVCTX_MODE_WRITE);
    ASSERT_GE(writes.size(), 2u);
    ASSERT_LE(writes.size(), 4u);
    for (auto& w : writes) EXPECT_EQ(w.written, writes[0].written);  // the same frame each time
    EXPECT_EQ(emu.pendingAnswers(), 0u);
    // Every answer the module sent was read once; the last one is returned.
    size_t answersRead = 0;
    for (auto& r : ofMode(DEVCTX_MODE_READ)) answersRead += r.read.empty() ? 0 : 1;
    EXPECT_EQ(answersRead, writes.size());
    EXPECT_EQ(bind.answersOutstanding() + bind.answersOverdue(), 0u);

    // A line where every read fails: four writes, then the failure.
    emu.discardAnswers();
    seam.clearTransfers();
    seam.failReads({kDevComm, kDevComm, kDevComm, kDevComm, kDevComm, kDevComm, kDevComm, kDevComm});
    EXPECT_EQ(command(0xA1, a), COSRet::COMMUNICATE_FAIL);
    EXPECT_EQ(ofMode(DEVCTX_MODE_WRITE).size(), 4u);
}

TEST_F(Binding, FailuresThatAreNotRetried) {
    struct Row {
        const char* name;
        std::function<void()> arm;
        uint32_t want;
    } rows[] = {
        {"unwrap failure", [&] { emu.withState([](ModuleState& s) { s.faults.corruptCrc = 1; }); }, COSRet::RECEIVE_DATA_INVALID},
        {"lost answer", [&] { emu.withState([](ModuleState& s) { s.faults.dropAnswers = 1; }); }, COSRet::DEV_TIMEOUT},
        // The module answers after the host's read gave up.
        {"late answer", [&] { seam.failReads({kDevTimeout}); }, COSRet::DEV_TIMEOUT},
        {"other read error", [&] { seam.failReads({0x80000015}); }, COSRet::DEV_BUSY},
        {"write failure", [&] { seam.failWrites({kDevComm}); }, COSRet::COMMUNICATE_FAIL},
        {"busy module", [&] { emu.withState([](ModuleState& s) { s.faults.busyAnswers = 1; }); }, COSRet::OK},
    };
    ctx.timeout.timeoutMs = 150;
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        BaseAPIEx_WBFKey fresh;
        ASSERT_EQ(exchangeOn(fresh, 0xB7), COSRet::OK);  // the new connection's drain
        seam.clearTransfers();
        r.arm();
        CmdSet_SModule a;
        CmdSet_SModule c;
        c.compose(0xA1, nullptr, 0);
        a.resetInData();
        EXPECT_EQ(fresh.sendCommand(dev, &ctx, nullptr, nullptr, &param, &c, &a), r.want);
        EXPECT_EQ(ofMode(DEVCTX_MODE_WRITE).size(), 1u);
        EXPECT_EQ(ofMode(DEVCTX_MODE_READ).size(), std::string(r.name) == "write failure" ? 0u : 1u);
        if (std::string(r.name) == "busy module") {
            EXPECT_EQ(a.m_status, 0xFF);  // for the caller to parse
        }
        // Whatever is left comes before the next command's answer, never as it.
        ASSERT_EQ(exchangeOn(fresh, 0xB7, &a), COSRet::OK);
        EXPECT_EQ(a.m_inLen, 1u);
        emu.discardAnswers();
    }
}

// An answer that comes after the host's time-out (whole, or the rest of an
// answer in pieces) is dropped before the next command goes out, so the next
// command reads its own answer; an answer that never comes costs the next
// command one wait of the late-answer window and one short read after its
// answer.
TEST_F(Binding, LateAnswerIsDroppedBeforeTheNextCommand) {
    struct Row {
        const char* name;
        bool cascade;
        std::function<void()> arm;
        size_t drainReads;  // reads before the next command's write
    } rows[] = {
        // The answer comes after the command's read and the first drain read
        // gave up: the drain waits on past a quiet read for it.
        {"answer late", false, [&] { seam.failReads({kDevTimeout, kDevTimeout}); }, 2},
        {"answer lost", false, [&] { emu.withState([](ModuleState& s) { s.faults.dropAnswers = 1; }); }, 3},
        {"rest of the pieces late", true,
         [&] {
             emu.withState([](ModuleState& s) { s.faults.dropAnswers = 1; });
             emu.queueRawAnswer(piece(0xC1, Bytes(53, 0x11), 53));
             emu.queueRawAnswer(piece(0xC1, Bytes(53, 0x22), 53), 300ms);
             emu.queueRawAnswer(piece(0xC0, Bytes(5, 0x33), 5), 300ms);
         }, 0},
    };
    ctx.timeout.timeoutMs = 150;
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        bind.set_cascade_communicate(r.cascade);
        r.arm();
        CmdSet_SModule a;
        ASSERT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);
        EXPECT_EQ(bind.answersOutstanding(), 1u);
        seam.clearTransfers();
        ASSERT_EQ(command(0xB7, a), COSRet::OK);
        // B7's one byte, not A1's 38 bytes or a piece of it.
        ASSERT_EQ(a.m_inLen, 1u);
        EXPECT_EQ(a.m_inData[0], emu.snapshot().info.capturesPerEnroll);

        auto ts = seam.transfers();
        size_t w = 0;
        while (w < ts.size() && ts[w].mode != DEVCTX_MODE_WRITE) ++w;
        ASSERT_LT(w, ts.size());
        EXPECT_GE(w, 1u);
        if (r.drainReads > 0) {
            EXPECT_EQ(w, r.drainReads);
        }
        EXPECT_LE(w, BaseAPIEx_WBFKey::MAX_LATE_ANSWER_READS + 1);
        for (size_t i = 0; i < w; ++i) {
            EXPECT_EQ(ts[i].mode, uint32_t(DEVCTX_MODE_READ)) << i;
            EXPECT_EQ(ts[i].timeoutMs, BaseAPIEx_WBFKey::LATE_ANSWER_DRAIN_MS) << i;
        }
        EXPECT_EQ(ts[w].mode, uint32_t(DEVCTX_MODE_WRITE));
        EXPECT_EQ(emu.pendingAnswers(), 0u);
        EXPECT_EQ(bind.answersOutstanding() + bind.answersOverdue(), 0u);

        // Nothing outstanding any more: the command after is plain.
        seam.clearTransfers();
        ASSERT_EQ(command(0xB7, a), COSRet::OK);
        EXPECT_EQ(seam.transfers().size(), 2u);
    }
}

// An answer later than the drain window (here 1.5 s after a 150 ms
// time-out) still never shifts the stream: the next command's answer read is
// followed by a short read while an answer is overdue, and the answer that
// came first is dropped when another follows.
TEST_F(Binding, AnswerLaterThanTheWindowNeverShiftsTheStream) {
    ctx.timeout.timeoutMs = 150;
    emu.withState([](ModuleState& s) { s.faults.delayedAnswers = 1; s.faults.delayMs = 1650; s.faults.onlyCommand = 0xA1; });
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);
    // Every later exchange reads its own answer: B7 gives one byte, A9 the
    // version text, FC the module id.
    ctx.timeout.timeoutMs = 2000;
    const std::string text = emu.snapshot().info.versionText;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(command(0xB7, a), COSRet::OK) << i;
        EXPECT_EQ(a.m_inLen, 1u) << i;
        ASSERT_EQ(command(0xA9, a), COSRet::OK) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(a.m_inData), a.m_inLen), text) << i;
    }
    EXPECT_EQ(emu.pendingAnswers(), 0u);
    EXPECT_EQ(bind.answersOutstanding() + bind.answersOverdue(), 0u);
}

// A new binding (a new connection) reads and drops what the device still
// holds from an earlier connection before its first command.
TEST_F(Binding, NewConnectionDropsStaleAnswers) {
    emu.withState([](ModuleState& s) { s.faults.delayedAnswers = 1; s.faults.delayMs = 100; });
    CmdSet_SModule a;
    ctx.timeout.timeoutMs = 50;
    ASSERT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);  // the old connection gives up
    BaseAPIEx_WBFKey next;
    ctx.timeout.timeoutMs = 1000;
    ASSERT_EQ(exchangeOn(next, 0xB7, &a), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 1u);
    EXPECT_EQ(emu.pendingAnswers(), 0u);
}

// An answer the API class refuses as out of step leaves the command's own
// answer outstanding: the next command drains it.
TEST_F(Binding, AnswerOutOfStepIsDrainedBeforeTheNextCommand) {
    // The module answers A1 twice (a doubled answer): the second copy would
    // otherwise be read as B7's answer.
    emu.queueRawAnswer(hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00"), 50ms);
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA1, a), COSRet::OK);
    ASSERT_EQ(a.m_inLen, 0u);  // the stray status-only answer came first: not A1's shape
    bind.markAnswerOutOfStep();
    ASSERT_EQ(command(0xB7, a), COSRet::OK);
    EXPECT_EQ(a.m_inLen, 1u);
    EXPECT_EQ(emu.pendingAnswers(), 0u);
}

// Draining never waits for another thread's read: while another thread
// holds the answer channel (as a threaded operation's worker waiting for a
// finger does), a command with an answer outstanding writes without waiting
// for that read to end.
TEST_F(Binding, DrainNeverWaitsForAnotherThreadsRead) {
    ctx.timeout.timeoutMs = 100;
    emu.withState([](ModuleState& s) { s.faults.dropAnswers = 1; });
    CmdSet_SModule a;
    ASSERT_EQ(command(0xA1, a), COSRet::DEV_TIMEOUT);
    ASSERT_EQ(bind.answersOutstanding(), 1u);
    seam.clearTransfers();
    std::atomic<bool> holding{false};
    std::atomic<bool> sawWrite{false};
    std::thread reader([&] {
        std::lock_guard<std::recursive_mutex> lock(bind.m_recvMutex);
        holding = true;
        // Bounded wait for the other thread's write (a failure bound only).
        for (int i = 0; i < 400 && !sawWrite; ++i) {
            if (!ofMode(DEVCTX_MODE_WRITE).empty()) sawWrite = true;
            std::this_thread::sleep_for(5ms);
        }
    });
    while (!holding) std::this_thread::yield();
    ctx.timeout.timeoutMs = 1000;
    EXPECT_EQ(command(0xB7, a), COSRet::OK);
    reader.join();
    EXPECT_TRUE(sawWrite.load());
    EXPECT_EQ(a.m_inLen, 1u);
}

TEST_F(Binding, NothingIsSentForACommandTheCodecRefuses) {
    CmdSet_Simplest s;
    s.compose(0x91);
    CmdSet_SModule a;
    a.resetInData();
    EXPECT_EQ(bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &s, &a), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    CmdSet_SModule c;
    c.compose(0xA1, nullptr, 0);
    EXPECT_EQ(bind.sendCommand(dev, &ctx, nullptr, nullptr, nullptr, &c, &a), COSRet::ARGUMENTBAD);
    CmdCryptParam noKey;  // key record without a key
    EXPECT_EQ(bind.sendCommand(dev, &ctx, &noKey, nullptr, &param, &c, &a), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(seam.transfers().empty());
}

TEST_F(Binding, InterruptReadBeforeEveryAnswerRead) {
    bind.set_wait_interrupt_before_input(true);
    CmdSet_SModule a;
    ASSERT_EQ(command(0xB7, a), COSRet::OK);
    std::vector<uint32_t> modes;
    for (auto& t : seam.transfers()) modes.push_back(t.mode);
    EXPECT_EQ(modes, (std::vector<uint32_t>{DEVCTX_MODE_WRITE, DEVCTX_MODE_INTERRUPT_READ, DEVCTX_MODE_READ}));
}

TEST_F(Binding, EveryTransferIsBoundedInTime) {
    CmdSet_SModule c;
    c.compose(0xB7, nullptr, 0);
    CmdSet_SModule a;
    a.resetInData();
    ASSERT_EQ(bind.sendCommand(dev, nullptr, nullptr, nullptr, &param, &c, &a), COSRet::OK);
    for (auto& t : seam.transfers()) EXPECT_EQ(t.timeoutMs, BaseAPIEx_WBFKey::DEFAULT_TIMEOUT_MS);
    seam.clearTransfers();
    ctx.timeout.timeoutMs = 2000;
    a.resetInData();
    ASSERT_EQ(bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &c, &a), COSRet::OK);
    for (auto& t : seam.transfers()) EXPECT_EQ(t.timeoutMs, 2000u);
    // A time-out of 0 is no time-out: the default applies.
    seam.clearTransfers();
    ctx.timeout.timeoutMs = 0;
    a.resetInData();
    ASSERT_EQ(bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &c, &a), COSRet::OK);
    ASSERT_FALSE(seam.transfers().empty());
    for (auto& t : seam.transfers()) EXPECT_EQ(t.timeoutMs, BaseAPIEx_WBFKey::DEFAULT_TIMEOUT_MS);
}

TEST_F(Binding, PausesAfterWriteAndAnswer) {
    BaseAPIEx_WBFKey slow(40);
    param.delayAfterSendMs = 30;
    CmdSet_SModule c;
    c.compose(0xB7, nullptr, 0);
    CmdSet_SModule a;
    a.resetInData();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(slow.sendCommand(dev, &ctx, nullptr, nullptr, &param, &c, &a), COSRet::OK);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 30 + 40 + 40);
}

TEST_F(Binding, TwoThreadsNeverInterleaveFrames) {
    bind.set_cascade_communicate(true);
    seam.setWriteDelayUs(300);
    // An echo command whose frames take three pieces each way.
    emu.setCommand(0x55, [](ModuleState&, const fpemu::Request& r) { return fpemu::Reply{0, r.data, false}; });
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    auto worker = [&](uint8_t fill) {
        const Bytes data(110, fill);
        for (int i = 0; i < kRounds; ++i) {
            CmdSet_SModule a;
            if (command(0x55, a, nullptr, data) != COSRet::OK || a.m_inLen != 110 ||
                (a.m_inData[0] != 0x11 && a.m_inData[0] != 0x22) ||
                Bytes(a.m_inData, a.m_inData + 110) != Bytes(110, a.m_inData[0]))
                ++failures;
        }
    };
    std::thread t1(worker, 0x11), t2(worker, 0x22);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);

    // Writes and reads, each in its own order: every frame is C1 C1 C0 from one thread.
    for (uint32_t mode : {DEVCTX_MODE_WRITE, DEVCTX_MODE_READ}) {
        auto ts = ofMode(mode);
        ASSERT_EQ(ts.size(), size_t(2 * kRounds * 3)) << mode;
        for (size_t i = 0; i < ts.size(); i += 3) {
            const bool sameThread = ts[i].thread == ts[i + 1].thread && ts[i].thread == ts[i + 2].thread;
            const Bytes& x = mode == DEVCTX_MODE_WRITE ? ts[i].written : ts[i].read;
            const Bytes& y = mode == DEVCTX_MODE_WRITE ? ts[i + 1].written : ts[i + 1].read;
            const Bytes& z = mode == DEVCTX_MODE_WRITE ? ts[i + 2].written : ts[i + 2].read;
            EXPECT_TRUE(sameThread) << "mode " << mode << " frame " << i / 3;
            EXPECT_EQ(x[4], 0xC1);
            EXPECT_EQ(y[4], 0xC1);
            EXPECT_EQ(z[4], 0xC0);
        }
    }
    EXPECT_EQ(emu.snapshot().counters.badFrames, 0u);
}

// The exchange lock is handed over in the order it was asked for: a thread
// that releases it and asks again comes after a thread already waiting, so
// a cancel waits for the one exchange in progress, not for a stream of polls.
TEST(FairRecursiveMutex, WaitersAreServedInOrder) {
    FairRecursiveMutex m;
    std::vector<int> order;
    m.lock();
    m.lock();  // recursive
    std::thread waiter([&] {
        m.lock();
        order.push_back(2);
        m.unlock();
    });
    while (m.waiters() == 0) std::this_thread::yield();
    m.unlock();
    m.unlock();
    m.lock();  // asks again after the waiter: served after it
    order.push_back(1);
    m.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// Threads taking the exchange lock (recursively too) never hold it at once:
// every increment of a plain counter made under it survives.
TEST(FairRecursiveMutex, OneHolderAtATime) {
    FairRecursiveMutex m;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                LockOf<FairRecursiveMutex> outer(m);
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    LockOf<FairRecursiveMutex> inner(m);
                    ++counter;
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(m.waiters(), 0u);
}

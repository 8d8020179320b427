// The match-on-chip variants through their transports: QFort behind the SCSI
// generic node seam, the serial module on a pseudo-terminal, the identity-table
// class behind the DeviceIo test seam; the transfer contexts each class hands
// its transport (a recording transport); the chunked image; the identity table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "BaseAPIEx_HIDKey.h"
#include "HidReportEmulator.h"
#include "MocFlows.h"
#include "FpModuleStreamPeer.h"
#include "ScriptedTransport.h"

namespace mocrig {

// Each of the three rigs in MocRigs.h runs the same MocFlow typed suite.
INSTANTIATE_TYPED_TEST_SUITE_P(QFort, MocFlow, QFortRig);
INSTANTIATE_TYPED_TEST_SUITE_P(Serial, MocFlow, SerialRig);
INSTANTIATE_TYPED_TEST_SUITE_P(DataSeam, MocFlow, DataSeamRig);

// ---------------------------------------------------------------------------
// Transfer contexts, class by operation.

using fpemu::FamilyModule;

// One operation of a match-on-chip class on a context.
template <class FP>
struct OpCase {
    // The name is also the key into the Expect tables below.
    const char* name;
    std::function<uint32_t(FP&, void*, _cosDeviceContext*)> run;
};

template <class FP>
std::vector<OpCase<FP>> opCases() {
    // These messages are static locals, built once per class instantiation. Every operation
    // targets slot 4.
    static const _COSAPI_EnrollFPMessage enroll = enrollMessage(4, 3);
    static const _COSAPI_VerifyFPMessage one = verifyOne(4);
    static const _COSAPI_FPRecord del = indexRecord(4);
    return {
        {"enrollFP", [](FP& f, void* d, _cosDeviceContext* c) { return f.enrollFP(d, c, &enroll); }},
        {"verifyFP", [](FP& f, void* d, _cosDeviceContext* c) { return f.verifyFP(d, c, &one); }},
        {"getEnrollFPState", [](FP& f, void* d, _cosDeviceContext* c) { return f.getEnrollFPState(d, c, nullptr, nullptr); }},
        {"getVerifyFPState",
         [](FP& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             return f.getVerifyFPState(d, c, nullptr, nullptr, &n);
         }},
        {"abortFP", [](FP& f, void* d, _cosDeviceContext* c) { return f.abortFP(d, c); }},
        {"calibrateFP", [](FP& f, void* d, _cosDeviceContext* c) { return f.calibrateFP(d, c); }},
        {"getFPList",
         [](FP& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             return f.getFPList(d, c, nullptr, &n);
         }},
        {"deleteFP", [](FP& f, void* d, _cosDeviceContext* c) { return f.deleteFP(d, c, &del, 1); }},
        {"getSensorImage 0",
         [](FP& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             return f.getSensorImage(d, c, 0, nullptr, &n);
         }},
        {"readSysPara",
         [](FP& f, void* d, _cosDeviceContext* c) {
             _AutoModuleSysParam p;
             return f.readSysPara(d, c, &p);
         }},
    };
}

// Time-out the transport sees: 0 = none set.
struct Expect {
    // nullCtx is the time-out seen when the operation gets a null context. ctx5000 is the one seen
    // when it gets a context of 5000 ms.
    uint64_t nullCtx;
    uint64_t ctx5000;
};

constexpr uint64_t kHidBound = MocHidLink::HID_UNSET_TIMEOUT_MS;

// Serial uses its own time-out per operation whatever the caller passes. deleteFP is the
// exception: it passes the caller's 5000 ms, and none at all with a null context.
const std::map<std::string, Expect> kSerialTable = {
    {"enrollFP", {300, 300}},       {"verifyFP", {300, 300}},      {"getEnrollFPState", {800, 800}},
    {"getVerifyFPState", {800, 800}}, {"abortFP", {500, 500}},     {"calibrateFP", {5000, 5000}},
    {"getFPList", {300, 300}},      {"deleteFP", {0, 5000}},       {"getSensorImage 0", {60000, 60000}},
    {"readSysPara", {300, 300}},
};
// Given a context, HID passes the caller's 5000 ms except for image type 0, which stays at 60000.
// With no context, only getVerifyFPState (900), abortFP (1000) and the image differ from the HID
// bound.
const std::map<std::string, Expect> kHidTable = {
    {"enrollFP", {kHidBound, 5000}},     {"verifyFP", {kHidBound, 5000}},
    {"getEnrollFPState", {kHidBound, 5000}}, {"getVerifyFPState", {900, 5000}},
    {"abortFP", {1000, 5000}},           {"calibrateFP", {kHidBound, 5000}},
    {"getFPList", {kHidBound, 5000}},    {"deleteFP", {kHidBound, 5000}},
    {"getSensorImage 0", {60000, 60000}}, {"readSysPara", {kHidBound, 5000}},
};

// Runs every operation with a null context and with one of 5000 ms, and
// compares the time-out of every write the transport saw with the table.
template <class FP>
void checkContexts(FP& fp, void* dev, const std::map<std::string, Expect>& table) {
    for (const auto& c : opCases<FP>()) {
        for (const bool withCtx : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withCtx ? ", context 5000 ms" : ", null context"));
            // The context is built for both runs but passed only when withCtx is true.
            _cosDeviceContext ctx{};
            ctx.timeout.hasTimeout = 1;
            ctx.timeout.timeoutMs = 5000;
            scripted::Transport::instance().clear();
            // The result is ignored. Only the time-outs on the writes are checked.
            c.run(fp, dev, withCtx ? &ctx : nullptr);
            const Expect& e = table.at(c.name);
            const uint64_t want = withCtx ? e.ctx5000 : e.nullCtx;
            unsigned writes = 0;
            for (const auto& call : scripted::Transport::instance().calls()) {
                if (call.mode != DEVCTX_MODE_WRITE) continue;
                ++writes;
                // A write with no time-out set counts as 0, matching the tables' "none set".
                EXPECT_EQ(call.hasTimeout ? call.timeoutMs : 0u, want);
            }
            // Requiring at least one write makes an operation that sends nothing fail here.
            EXPECT_GT(writes, 0u);
        }
    }
}

// User device type for the scripted transport. Each test deletes it at the end so the next test
// can install it again.
constexpr uint32_t kScriptedType = 77;

TEST(MocContexts, SerialCopiesItsOwnTimeOuts) {
    FamilyModule mod(ModuleFamily::SerialMoc);
    ASSERT_EQ(scripted::Transport::instance().install(kScriptedType,
                                                      fpemu::moduleStreamPeer(mod.emu)),
              0u);
    // The handle is made directly from the type, without a connect call.
    _deviceIoHandle h = scripted::Transport::handle(kScriptedType);
    BaseAPIEx_SerialFPModule binding;
    FPAPI_SerialMOCFPModule fp(&binding);
    checkContexts(fp, &h, kSerialTable);
    DeviceIo_DeleteUserDeviceType(kScriptedType);
}

TEST(MocContexts, HidPassesTheCallersContextWithItsParameterTimeOut) {
    FamilyModule mod(ModuleFamily::HidMoc);
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu));
    ASSERT_EQ(scripted::Transport::instance().install(kScriptedType,
                                                      [&](const scripted::Call& c) {
                                                          if (c.mode == DEVCTX_MODE_WRITE) {
                                                              reports.hostReport(c.in.data(), c.in.size());
                                                              return scripted::Reply{};
                                                          }
                                                          fpemu::HidBytes rep;
                                                          if (!reports.nextReport(rep))
                                                              return scripted::Reply{DEVIO_TIMEOUT, {}};
                                                          return scripted::Reply{0, rep};
                                                      }),
              0u);
    _deviceIoHandle h = scripted::Transport::handle(kScriptedType);
    BaseAPIEx_HIDKey binding;
    FPAPI_HIDMOCFPModule fp(&binding);
    checkContexts(fp, &h, kHidTable);

    // Image type 3 is not offered on HID: nothing is sent.
    scripted::Transport::instance().clear();
    size_t n = 0;
    EXPECT_EQ(fp.getSensorImage(&h, nullptr, 3, nullptr, &n), R::NOT_SUPPORTED);
    // The refusal happens before any transport call.
    EXPECT_TRUE(scripted::Transport::instance().calls().empty());
    // Nor the BIOS list, and records are compared by contents.
    EXPECT_EQ(fp.getFPListBios(&h, nullptr, nullptr, &n), R::NOT_SUPPORTED);
    const _COSAPI_FPRecord a = indexRecord(1), b = indexRecord(2);
    // Different slots give DEV_FP_COMMON_ERROR, and no exchange is made.
    EXPECT_EQ(fp.isFPRecordsEqual(&h, nullptr, &a, &b), R::DEV_FP_COMMON_ERROR);
    EXPECT_TRUE(scripted::Transport::instance().calls().empty());
    DeviceIo_DeleteUserDeviceType(kScriptedType);
}

// ---------------------------------------------------------------------------
// QFort.

class QFort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(r.ready()); }
    QFortRig r;
};

// The SCSI generic node sees each context's time-out (60000 ms when the
// context sets none).
TEST_F(QFort, ContextsAsTheNodeSeesThem) {
    // Here 0 means the operation is not offered. The state polls use 2000 ms and the image 60000
    // ms whatever the context.
    const std::map<std::string, Expect> table = {
        {"enrollFP", {60000, 5000}},       {"verifyFP", {60000, 5000}},      {"getEnrollFPState", {2000, 2000}},
        {"getVerifyFPState", {2000, 2000}}, {"abortFP", {60000, 5000}},      {"calibrateFP", {0, 0}},
        {"getFPList", {60000, 5000}},      {"deleteFP", {60000, 5000}},      {"getSensorImage 0", {60000, 60000}},
        {"readSysPara", {60000, 5000}},
    };
    for (const auto& c : opCases<FPAPI_QFortModule>()) {
        for (const bool withCtx : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withCtx ? ", context 5000 ms" : ", null context"));
            _cosDeviceContext ctx{};
            ctx.timeout.hasTimeout = 1;
            ctx.timeout.timeoutMs = 5000;
            // The seam keeps every header, so only those added after this count are checked.
            const size_t before = r.seam.headers().size();
            c.run(r.fp, r.dev(), withCtx ? &ctx : nullptr);
            const auto headers = r.seam.headers();
            const uint64_t want = withCtx ? table.at(c.name).ctx5000 : table.at(c.name).nullCtx;
            if (want == 0) {
                EXPECT_EQ(headers.size(), before);  // not offered: nothing sent
                continue;
            }
            ASSERT_GT(headers.size(), before);
            for (size_t i = before; i < headers.size(); ++i) EXPECT_EQ(headers[i].timeout, want);
        }
    }
}

TEST_F(QFort, StatePollsRepeatWhileBusyUpToElevenExchanges) {
    // Ten busy answers and then completion succeed after 11 exchanges.
    for (int i = 0; i < 10; ++i) script(r.mod.emu, 0xF1, 0xFF);
    script(r.mod.emu, 0xF1, 0xE1);
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.getEnrollFPState(r.dev(), nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ran(r.mod.emu, 0xF1), 11u);

    for (int i = 0; i < 11; ++i) script(r.mod.emu, 0xF1, 0xFF);
    script(r.mod.emu, 0xF1, 0xE1);  // never reached
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.getEnrollFPState(r.dev(), nullptr, nullptr, nullptr), R::DEV_FP_MODULE_BUSY);
    EXPECT_EQ(ran(r.mod.emu, 0xF1), 11u);
    r.mod.emu.withState([](fpemu::ModuleState& s) { s.scripted.clear(); });

    // The verification poll too: the match after ten busy answers.
    for (int i = 0; i < 10; ++i) script(r.mod.emu, 0xF1, 0xFF);
    // The reply data 00 05 01 2C is slot 5 and match value 0x012C = 300.
    script(r.mod.emu, 0xF1, 0xE1, {0x00, 0x05, 0x01, 0x2C});
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof res);
    size_t n = 0;
    EXPECT_EQ(r.fp.getVerifyFPState(r.dev(), nullptr, nullptr, &res, &n), 0u);
    EXPECT_EQ(res.record.value.index, 5u);
    EXPECT_EQ(res.matchValue, 300u);
    EXPECT_EQ(n, 1u);
}

TEST_F(QFort, IdentifiesWithoutTheFeatureFlagAndReadsItsLengths) {
    // This rig sets no feature record, yet an empty candidate list still sends 0x33 with no data.
    ASSERT_EQ(r.binding.m_feature, nullptr);
    _COSAPI_FPRecord none[1]{};
    const _COSAPI_VerifyFPMessage all = verifyList(none, 0);
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.verifyFP(r.dev(), nullptr, &all), 0u);
    const auto h = history(r.mod.emu);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].cmd, 0x33);
    EXPECT_TRUE(h[0].data.empty());

    // Answers are read 1000 bytes at a time, 3500 in the chunked image.
    const auto readLengths = [this] {
        std::vector<size_t> v;
        // Only commands whose CDB begins 0xEF 0x02 are collected, each with its data-in length.
        for (const auto& c : r.target.commands())
            if (c.cdb.size() > 1 && c.cdb[0] == 0xEF && c.cdb[1] == 0x02) v.push_back(c.dataInLen);
        return v;
    };
    EXPECT_EQ(readLengths(), std::vector<size_t>{1000});
    r.mod.finger.queueTouch(TouchKind::Good);
    size_t len = 0;
    EXPECT_EQ(r.fp.getSensorImage(r.dev(), nullptr, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, 3500u);
    // 33, then 46, query, two chunks, cancel.
    EXPECT_EQ(readLengths(), (std::vector<size_t>{1000, 1000, 3500, 3500, 3500, 1000}));
}

TEST_F(QFort, StoresTheTargetOnlyWhenTheModuleAcceptsTheStart) {
    const _COSAPI_EnrollFPMessage three = enrollMessage(3, 2), seven = enrollMessage(7, 2);
    ASSERT_EQ(r.fp.enrollFP(r.dev(), nullptr, &three), 0u);
    script(r.mod.emu, 0x31, 0xFC);
    // The second start is answered 0xFC and fails. The completion below still reports slot 3, so
    // the refused start did not replace the stored target.
    EXPECT_EQ(r.fp.enrollFP(r.dev(), nullptr, &seven), R::COMMAND_INVALID);
    script(r.mod.emu, 0xF1, 0xE1);
    _COSAPI_FPRecord out = indexRecord(0xDEAD);
    EXPECT_EQ(r.fp.getEnrollFPState(r.dev(), nullptr, nullptr, &out), 0u);
    EXPECT_EQ(out.value.index, 3u);
}

TEST_F(QFort, CalibrationAndBiosListAreNotOfferedAndRecordsCompareByContents) {
    clearHistory(r.mod.emu);
    size_t n = 0;
    EXPECT_EQ(r.fp.calibrateFP(r.dev(), nullptr), R::NOT_SUPPORTED);
    EXPECT_EQ(r.fp.getFPListBios(r.dev(), nullptr, nullptr, &n), R::NOT_SUPPORTED);
    const _COSAPI_FPRecord a = indexRecord(1), b = indexRecord(2), a2 = indexRecord(1);
    EXPECT_EQ(r.fp.isFPRecordsEqual(r.dev(), nullptr, &a, &b), R::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(r.fp.isFPRecordsEqual(r.dev(), nullptr, &a, &a2), 0u);
    // The empty history shows none of these calls reached the module.
    EXPECT_TRUE(history(r.mod.emu).empty());
}

// ---------------------------------------------------------------------------
// Serial busy repetition.

TEST(SerialModule, ThreeBusyAnswersThenAcceptedGiveZeroAfterFourExchanges) {
    SerialRig r;
    ASSERT_TRUE(r.ready());
    // Three busy answers and then acceptance give four exchanges in all.
    for (int i = 0; i < 3; ++i) script(r.mod.emu, 0x31, 0xFF);
    script(r.mod.emu, 0x31, 0x00);
    const _COSAPI_EnrollFPMessage m = enrollMessage(5, 3);
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.enrollFP(r.dev(), nullptr, &m), 0u);
    EXPECT_EQ(history(r.mod.emu).size(), 4u);

    // Busy through every repetition: DEV_FP_MODULE_BUSY.
    for (int i = 0; i < 11; ++i) script(r.mod.emu, 0x31, 0xFF);
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.enrollFP(r.dev(), nullptr, &m), R::DEV_FP_MODULE_BUSY);
    EXPECT_EQ(history(r.mod.emu).size(), 11u);
}

// ---------------------------------------------------------------------------
// Chunked image (type 3) on both families that have it.

template <class Rig>
class ChunkedImage : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(r, Rig::kName);
    }
    uint32_t image(Bytes* out, size_t* len) {
        // A null out passes a null buffer, which asks only for the size.
        return r.fp.getSensorImage(r.dev(), nullptr, 3, out != nullptr ? out->data() : nullptr, len);
    }
    Rig r;
};
using ChunkRigs = ::testing::Types<QFortRig, SerialRig>;
TYPED_TEST_SUITE(ChunkedImage, ChunkRigs);

TYPED_TEST(ChunkedImage, ScriptedAnswers) {
    auto& emu = this->r.mod.emu;
    const Bytes c0(3400, 0x5A), c1(100, 0xA5);
    // Two non-zero answers come first. Then {0x02} is answered, and the history below shows two
    // chunk requests follow.
    script(emu, 0x47, 0xE0);
    script(emu, 0x47, 0xE7);
    script(emu, 0x47, 0x00, {0x02});
    script(emu, 0x47, 0x00, c0);
    script(emu, 0x47, 0x00, c1);
    clearHistory(emu);
    Bytes buf(4000);
    size_t len = buf.size();
    ASSERT_EQ(this->image(&buf, &len), 0u);
    ASSERT_EQ(len, 3500u);
    Bytes want = c0;
    want.insert(want.end(), c1.begin(), c1.end());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3500), want);
    std::vector<std::pair<uint8_t, Bytes>> seen;
    for (const auto& q : history(emu)) seen.emplace_back(q.cmd, q.data);
    const std::vector<std::pair<uint8_t, Bytes>> expected = {
        {0x46, {}}, {0x47, {0, 0}}, {0x47, {0, 0}}, {0x47, {0, 0}}, {0x47, {1, 0}}, {0x47, {1, 1}}, {0xF2, {}}};
    EXPECT_EQ(seen, expected);

    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, Bytes>> answers;
        uint32_t result;
        size_t len;
    };
    // len starts at 77, so a failing case shows len untouched. Only "no chunks" sets it to 0.
    const Case cases[] = {
        {"ready without data", {{0x00, {}}}, R::IN_DATA_INVALID, 77},
        {"no chunks", {{0x00, {0x00}}}, 0, 0},
        {"chunk of 3401", {{0x00, {0x01}}, {0x00, Bytes(3401, 1)}}, R::IN_DATA_INVALID, 77},
        {"cancelled", {{0xE3, {}}}, R::DEV_OP_CANCEL, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& a : c.answers) script(emu, 0x47, a.first, a.second);
        clearHistory(emu);
        len = 77;
        EXPECT_EQ(this->image(nullptr, &len), c.result);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(ran(emu, 0xF2), 1u);  // the cancel always follows
    }
}

TYPED_TEST(ChunkedImage, ModuleWaitsForATouchAndDeliversItsChunks) {
    auto& finger = this->r.mod.finger;
    // The three touches before the good one do not end the wait. The size-only call still returns
    // 3500.
    finger.queueTouches({{TouchKind::NoFinger}, {TouchKind::Partial}, {TouchKind::Lift}, {TouchKind::Good}});
    size_t len = 0;
    ASSERT_EQ(this->image(nullptr, &len), 0u);  // size only
    EXPECT_EQ(len, 3500u);
    finger.queueTouch(TouchKind::Good);
    Bytes small(3499);
    len = small.size();
    // A 3499-byte buffer is refused, and len keeps the caller's 3499 rather than the 3500 needed.
    EXPECT_EQ(this->image(&small, &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3499u);
    finger.queueTouch(TouchKind::Good);
    Bytes buf(3500);
    len = buf.size();
    ASSERT_EQ(this->image(&buf, &len), 0u);
    EXPECT_EQ(buf, finger.chunkedImage());
    EXPECT_EQ(finger.operation(), fpemu::FingerOp::Idle);  // cancelled after the transfer
}

TYPED_TEST(ChunkedImage, AnAbortFromAnotherThreadEndsTheWait) {
    // The sentinel 0xFFFFFFFF is overwritten by whatever image() returns on the waiter thread.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::thread waiter([this, &result] {
        size_t len = 0;
        result = this->image(nullptr, &len);
    });
    auto& emu = this->r.mod.emu;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop waits up to 10 s for three queries so the abort lands while the waiter is blocked
    // in the wait.
    while (ran(emu, 0x47) < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(ran(emu, 0x47), 3u);  // the query repeats while the module waits
    this->r.fp.abortFP(this->r.dev(), nullptr);
    waiter.join();
    EXPECT_EQ(result.load(), R::DEV_OP_CANCEL);
}

}  // namespace mocrig

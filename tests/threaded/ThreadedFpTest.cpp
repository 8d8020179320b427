// The threaded match-on-chip fingerprint classes on the fast test transport:
// the emulator lets a write through while a read waits, and the answer gate
// holds state answers until the test releases them. Every behaviour runs
// over every class (vendor-class and serial, with and without the identity
// table); the serial classes' frames travel bare and are read as a line
// gives them.
#include "ThreadedFlows.h"

namespace threaded {
namespace {

using Classes = ::testing::Types<FPAPI_WBFMOCAdvFPModule, FPAPI_WBFMOCDataAdvFPModule, FPAPI_SerialMOCAdvFPModule,
                                 FPAPI_SerialMOCDataAdvFPModule>;
using DataClasses = ::testing::Types<FPAPI_WBFMOCDataAdvFPModule, FPAPI_SerialMOCDataAdvFPModule>;

template <class FP>
class ThreadedMoc : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.t.ready()); }
    Rig<fpops::SeamTransport, FP> rig;
};
TYPED_TEST_SUITE(ThreadedMoc, Classes);

// The pauses each class's row must carry (TheRowsOfEachClass checks the
// rows themselves): 0 means none.
struct Pauses {
    uint64_t workerWrite, enrollStart;
};
template <class FP>
constexpr Pauses kPauses{};
template <>
constexpr Pauses kPauses<FPAPI_WBFMOCAdvFPModule>{128, 0};
template <>
constexpr Pauses kPauses<FPAPI_WBFMOCDataAdvFPModule>{128, 0};
template <>
constexpr Pauses kPauses<FPAPI_SerialMOCAdvFPModule>{0, 500};
template <>
constexpr Pauses kPauses<FPAPI_SerialMOCDataAdvFPModule>{0, 0};

template <class FP>
class ThreadedMocData : public ThreadedMoc<FP> {};
TYPED_TEST_SUITE(ThreadedMocData, DataClasses);

TEST(ThreadedMocRows, ContinueSet) {
    for (uint32_t c : {R::DEV_WAITING, R::DEV_FP_NO_FINGER, R::DEV_FP_NOT_FULL_FINGER, R::DEV_FP_BAD_IMAGE,
                       R::DEV_FP_REDUNDANT, R::DEV_FP_GOOD_FINGER, R::DEV_FP_WAIT_FINGEROFF,
                       R::DEV_FP_NOT_FULL_FINGER_ACCEPT, R::DEV_FP_SIMILAR, R::DEV_FP_MULTI_FINGER})
        EXPECT_TRUE(mocAdvContinues(c)) << std::hex << c;
    for (uint32_t c : {R::OK, R::DEV_FP_NO_FINGER_FEATURE, R::DEV_OP_CANCEL, R::DEV_FP_COMMON_ERROR,
                       R::DEV_TIMEOUT, R::COMMUNICATE_FAIL})
        EXPECT_FALSE(mocAdvContinues(c)) << std::hex << c;
}

TEST(ThreadedMocRows, TheRowsOfEachClass) {
    struct Case {
        const MocAdvRow* row;
        uint64_t writeDelay, cancel, pause;
    };
    const Case cases[] = {
        {&kMocAdvRowWbf, 128, 32, 0},
        {&kMocAdvRowWbfData, 128, 32, 0},
        {&kMocAdvRowSerial, 0, 64, 500},
        {&kMocAdvRowSerialData, 0, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row->name);
        EXPECT_EQ(c.row->workerWriteDelayMs, c.writeDelay);
        EXPECT_EQ(c.row->cancelTimeoutMs, c.cancel);
        EXPECT_EQ(c.row->enrollPauseMs, c.pause);
    }
}

TYPED_TEST(ThreadedMoc, NothingStartedPollsWait) {
    auto& rig = this->rig;
    _COSAPI_FPRecord out{};
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out), R::DEV_WAITING);
    size_t count = 5;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(rig.commands().empty());
}

TYPED_TEST(ThreadedMoc, EnrollCompletesOnce) {
    auto& rig = this->rig;
    enrollCompletes(rig);
    // A null record pointer still returns 0.
    rig.finger().queueGoodTouches(1, 8);
    _COSAPI_EnrollFPMessage m = enrollMessage(9, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(9), std::optional<uint32_t>(8u));
}

TYPED_TEST(ThreadedMoc, TwoStatesBetweenPollsGiveTheLater) {
    auto& rig = this->rig;
    rig.script.push(0xE7);  // no finger
    rig.script.push(0xE8);  // partial finger
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    ASSERT_TRUE(rig.gate.release());  // E7 stored
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    ASSERT_TRUE(rig.gate.release());  // E8 stored
    // The third poll is written only after the second state was stored.
    ASSERT_TRUE(rig.gate.waitSeen(3));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_FP_NOT_FULL_FINGER);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
}

TYPED_TEST(ThreadedMoc, SeveralFingersGoOnAFinalStateEnds) {
    auto& rig = this->rig;
    rig.script.push(0xEC);  // several fingers: asked again
    rig.script.push(0xE2);  // failed: final
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    std::vector<uint32_t> seen;
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr, &seen), R::DEV_FP_COMMON_ERROR);
    rig.fp.reset();
    EXPECT_EQ(rig.gate.seen(), 2u);
}

TYPED_TEST(ThreadedMoc, WorkerFailureWhileAStateIsPendingIsHandedOverAfterIt) {
    auto& rig = this->rig;
    rig.script.push(0xE7);
    // The second state poll's write fails: the worker ends with that failure.
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    rig.gate.hold(true);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    rig.t.seam().failWrites({0x80000003});
    ASSERT_TRUE(rig.gate.release());
    // The pending state first, then the failure: neither is lost.
    std::vector<uint32_t> seen;
    rig.pollEnrollUntilFinal(nullptr, &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{R::DEV_FP_NO_FINGER, R::COMMUNICATE_FAIL}));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
}

TYPED_TEST(ThreadedMoc, CancelWhileTheWorkerReadWaits) { cancelWhileReadWaits(this->rig); }

TYPED_TEST(ThreadedMoc, AStopWithTheModuleSilentReturnsInTime) {
    aStopWithTheModuleSilentReturnsInTime(this->rig, this->rig.fp->advRow().name);
}

TYPED_TEST(ThreadedMoc, ADeleteAfterAStopWaitsForTheWorker) { aDeleteAfterAStopWaitsForTheWorker(this->rig); }

// On the test transport the worker's waits are seen to run out (each
// lasting the worker row's time-out of its binding) before the touch comes.
TYPED_TEST(ThreadedMoc, ATouchFortyFiveSecondsLateIsWaitedFor) {
    auto& rig = this->rig;
    const WorkerWaits<typename TypeParam::Binding> waits(rig.t.seam());
    aTouchFortyFiveSecondsLateIsWaitedFor(rig, [&] { return waits.awaitOneMore(); });
}

// A module that answers the cancel with plain success while an enrolment
// runs: the operation is reported cancelled, never as an enrolled finger.
TYPED_TEST(ThreadedMoc, ACancelAnsweredWithSuccessEndsAsCancelled) {
    auto& rig = this->rig;
    rig.finger().editSettings([](fpemu::FingerSettings& s) { s.cancelAnswer = fpemu::CancelAnswer::AlwaysOk; });
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    _COSAPI_FPRecord out{};
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out), R::DEV_OP_CANCEL);
    EXPECT_EQ(out.kind, 0u);
    EXPECT_EQ(rig.finger().fingerAt(4), std::nullopt);
    // The same for a verification: no match is made of it.
    rig.finger().storeTemplate(3, 9);
    _COSAPI_VerifyFPMessage v = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &v), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    size_t count = 0;
    EXPECT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::DEV_OP_CANCEL);
}

// The answer still owed when a cancelled worker ends (its state poll's,
// which the module dropped for the cancel) is handed to the binding before
// the end can be seen, so the next command drains it first. Polled without
// a pause, so that a poll lands between the end and the hand-over if there
// is such a moment.
TYPED_TEST(ThreadedMoc, AnAnswerStillOwedIsHandedOverBeforeTheEndIsSeen) {
    auto& rig = this->rig;
    // Each round's start drains the dropped answer for its window: few rounds.
    for (int round = 0; round < 3; ++round) {
        rig.gate.hold(true);
        _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
        ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
        ASSERT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
        uint32_t r = R::DEV_WAITING;
        while ((r = rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr)) == R::DEV_WAITING) {
        }
        ASSERT_EQ(r, R::DEV_OP_CANCEL);
        ASSERT_EQ(rig.binding.answersOutstanding(), 1u) << "round " << round;
    }
}

TYPED_TEST(ThreadedMoc, CancelWhenIdleChangesNothing) {
    auto& rig = this->rig;
    verifyIsSticky(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    size_t count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, &res, &count), R::OK);
    EXPECT_EQ(res.record.value.index, 3u);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    // The cancel's answer is not taken for the next command's.
    rig.finger().queueGoodTouches(1, 4);
    _COSAPI_EnrollFPMessage m = enrollMessage(11, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(11), std::optional<uint32_t>(4u));
}

TYPED_TEST(ThreadedMoc, VerifyResultIsSticky) {
    auto& rig = this->rig;
    verifyIsSticky(rig);
    // A start that fails leaves the previous result.
    _COSAPI_VerifyFPMessage bad = verifyOne(0x10000);
    EXPECT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &bad), R::ARGUMENTBAD);
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    size_t count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, &res, &count), R::OK);
    EXPECT_EQ(res.record.value.index, 3u);
    EXPECT_EQ(count, 1u);
}

// A verification state that says the module is still waiting is not the
// result: the worker asks again, and the poll gets the match that follows
// (a worker that handed "waiting" over and ended left every poll waiting).
TYPED_TEST(ThreadedMoc, AVerificationStillWaitingIsAskedAgain) {
    auto& rig = this->rig;
    rig.finger().storeTemplate(3, 9);
    rig.script.push(rig.finger().settings().waitingStatus);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 9);
    _COSAPI_VerifyFPMessage m = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    size_t count = 0;
    ASSERT_EQ(rig.pollVerifyUntilDone(&res, &count), R::OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(res.record.value.index, 3u);
}

TYPED_TEST(ThreadedMoc, ShortVerifyAnswerIsInvalidOnEveryPoll) {
    auto& rig = this->rig;
    rig.finger().storeTemplate(3, 9);
    rig.script.push(0x00, Bytes{0x00, 0x03, 0x00});
    _COSAPI_VerifyFPMessage m = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    size_t count = 0;
    EXPECT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::RECEIVE_DATA_INVALID);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::RECEIVE_DATA_INVALID);
}

TYPED_TEST(ThreadedMoc, StartWhileItsWorkerRunsReturnsAfterItEnded) {
    auto& rig = this->rig;
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    rig.gate.hold(false);
    rig.finger().queueGoodTouches(1, 5);
    m = enrollMessage(12, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    // The first worker read the cancel's answer before the second start was sent.
    const std::vector<uint8_t> cmds = rig.commands();
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], fpemu::kCmdEnroll);
    EXPECT_EQ(cmds[1], fpemu::kCmdState);
    EXPECT_EQ(cmds[2], fpemu::kCmdCancel);
    EXPECT_EQ(cmds[3], fpemu::kCmdEnroll);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(12), std::optional<uint32_t>(5u));
}

TYPED_TEST(ThreadedMoc, DestroyingWithARunningWorkerReturns) {
    auto& rig = this->rig;
    unsigned cancels = 0;
    for (bool verify : {false, true}) {
        rig.fp.reset(new TypeParam(&rig.binding));
        rig.finger().storeTemplate(3, 9);
        rig.gate.hold(true);
        if (verify) {
            _COSAPI_VerifyFPMessage m = verifyOne(3);
            ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
        } else {
            _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
            ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
        }
        ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
        rig.fp.reset();
        EXPECT_EQ(rig.finger().cancels(), ++cancels);
    }
}

// The vendor-class rows pause after each worker write; the serial ones do not.
TYPED_TEST(ThreadedMoc, WorkerWritesArePacedByTheRow) {
    auto& rig = this->rig;
    const uint64_t gap = kPauses<TypeParam>.workerWrite;
    ASSERT_EQ(rig.fp->advRow().workerWriteDelayMs, gap);
    if (gap == 0) return;  // no pause to see: the class runs a row without one
    for (int i = 0; i < 3; ++i) rig.script.push(0xE0);
    rig.finger().queueGoodTouches(1, 3);
    _COSAPI_EnrollFPMessage m = enrollMessage(2, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    const auto t = rig.script.arrivals();
    ASSERT_GE(t.size(), 4u);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count()),
                  gap);
}

// The serial module row pauses before the enrolment start, also when the
// module refuses it.
TYPED_TEST(ThreadedMoc, EnrollStartPauseOfTheRow) {
    auto& rig = this->rig;
    const uint64_t pause = kPauses<TypeParam>.enrollStart;
    ASSERT_EQ(rig.fp->advRow().enrollPauseMs, pause);
    if (pause == 0) return;  // no pause to see: the class runs a row without one
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        if (refused) rig.scriptAnswer(fpemu::kCmdEnroll, 0xE2);
        rig.finger().queueGoodTouches(1, 3);
        _COSAPI_EnrollFPMessage m = enrollMessage(2, 1);
        const auto t0 = Clock::now();
        const uint32_t r = rig.fp->enrollFP(rig.dev(), nullptr, &m);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(static_cast<uint64_t>(took), pause);
        if (refused) {
            EXPECT_EQ(r, R::DEV_FP_COMMON_ERROR);
        } else {
            ASSERT_EQ(r, R::OK);
            EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
        }
    }
}

TYPED_TEST(ThreadedMoc, TheWorkerGetsACopyOfTheCallersContext) {
    auto& rig = this->rig;
    rig.finger().queueGoodTouches(1, 3);
    _COSAPI_EnrollFPMessage m = enrollMessage(2, 1);
    {
        auto ctx = std::make_unique<_cosDeviceContext>();
        std::memset(ctx.get(), 0, sizeof(*ctx));
        ctx->timeout.hasTimeout = 1;
        ctx->timeout.timeoutMs = 1000;
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), ctx.get(), &m), R::OK);
    }  // the caller's context is gone while the worker runs
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
}

// --- identity-table classes --------------------------------------------------
TYPED_TEST(ThreadedMocData, EnrollWritesTheIdentityFirst) {
    auto& rig = this->rig;
    rig.finger().queueGoodTouches(1, 6);
    _COSAPI_EnrollFPMessage m = enrollMessage(7, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_FPRecord out{};
    std::memset(&out, 0, sizeof(out));
    out.kind = COSAPI_FPDATA_DATA;
    ASSERT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
    const fpemu::IdentityTableState st = rig.table.snapshot();
    ASSERT_EQ(st.writes.size(), 1u);
    const Bytes entry = rig.table.entry(7);
    ASSERT_EQ(out.kind, COSAPI_FPDATA_DATA);
    ASSERT_EQ(out.len, 2u + 32u);
    EXPECT_EQ(out.value.data[0], 0);
    EXPECT_EQ(out.value.data[1], 7);
    EXPECT_EQ(entry[3], 32);
    EXPECT_EQ(0, std::memcmp(out.value.data + 2, entry.data() + 4, 32));
    COSAPI_FreeFPRecord(&out);
    // A null record: the identity is written all the same.
    rig.finger().queueGoodTouches(1, 6);
    m = enrollMessage(8, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.table.snapshot().writes.size(), 2u);
    EXPECT_EQ(rig.table.entry(8)[3], 32);
}

TYPED_TEST(ThreadedMocData, VerifyFillsADataRecordFromTheTable) {
    auto& rig = this->rig;
    const Bytes id(32, 0x5A);
    rig.table.setEntry(3, fpemu::IdentityTable::makeEntry(3, id));
    rig.finger().storeTemplate(3, 9);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 9);
    _COSAPI_VerifyFPMessage m = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    res.record.kind = COSAPI_FPDATA_DATA;
    size_t count = 0;
    ASSERT_EQ(rig.pollVerifyUntilDone(&res, &count), R::OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(res.record.kind, COSAPI_FPDATA_DATA);
    ASSERT_EQ(res.record.len, 34u);
    EXPECT_EQ(0, std::memcmp(res.record.value.data + 2, id.data(), 32));
    COSAPI_FreeFPRecord(&res.record);
}

}  // namespace
}  // namespace threaded

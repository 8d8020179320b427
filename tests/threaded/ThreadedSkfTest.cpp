// The threaded SKF-key fingerprint classes on the fast test transport, each
// behaviour over the three classes (ThreadedSkfRig.h): the key's state
// answers are held by the gate, or (UART key) sent by the key when the test
// says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "ThreadedSkfRig.h"

namespace threaded {
namespace {

using Classes = ::testing::Types<FPAPI_SKFAdvUKey, FPAPI_SKFAdvUartUKey, FPAPI_SKFAdvSerial>;

template <class FP>
class ThreadedSkf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    KeyRig<FP> rig;
};
TYPED_TEST_SUITE(ThreadedSkf, Classes);

constexpr uint8_t kF1 = 0xF1, kF2 = 0xF2, kF4 = 0xF4, kF5 = 0xF5, kF6 = 0xF6;

TEST(ThreadedSkfRows, TheRowsOfEachClass) {
    EXPECT_FALSE(kSkfAdvRowSerial.listens);
    EXPECT_FALSE(kSkfAdvRowUKey.listens);
    EXPECT_TRUE(kSkfAdvRowUartUKey.listens);
    for (const SkfAdvRow* r : {&kSkfAdvRowSerial, &kSkfAdvRowUKey, &kSkfAdvRowUartUKey})
        EXPECT_EQ(r->cancelTimeoutMs, 64u) << r->name;
}

TYPED_TEST(ThreadedSkf, NothingStartedPollsWait) {
    auto& rig = this->rig;
    _COSAPI_FPRecord out{};
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out), R::DEV_WAITING);
    size_t count = 5;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(rig.hostApdus().empty());
}

// The key picks the slot: the list before, the states, the list after; the
// one new finger is handed over once, as an index record or as the key's
// user identifier.
TYPED_TEST(ThreadedSkf, EnrollCompletesWithTheNewFinger) {
    auto& rig = this->rig;
    rig.key.enroll(0, 7);
    for (bool asData : {false, true}) {
        SCOPED_TRACE(asData ? "data record" : "index record");
        rig.finger().queueGoodTouches(2, asData ? 43 : 42);
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
        rig.driveToEnd();
        _COSAPI_FPRecord out{};
        if (asData) out.kind = COSAPI_FPDATA_DATA;
        ASSERT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
        if (asData) {
            ASSERT_EQ(out.kind, uint32_t(COSAPI_FPDATA_DATA));
            ASSERT_EQ(out.len, 32u);
            EXPECT_EQ(Bytes(out.value.data, out.value.data + 32), Bytes(32, 0x3C));
            COSAPI_FreeFPRecord(&out);
        } else {
            EXPECT_EQ(out.kind, uint32_t(COSAPI_FPDATA_INDEX));
            EXPECT_EQ(out.value.index, 1u);
        }
        EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out), R::DEV_WAITING);
    }
    EXPECT_EQ(rig.finger().fingerAt(1), std::optional<uint32_t>(42u));
    EXPECT_EQ(rig.finger().fingerAt(2), std::optional<uint32_t>(43u));
    // Two enrolments: each listed the fingers before and after.
    EXPECT_EQ(rig.sent(kF6), 4u);
    EXPECT_EQ(rig.sent(kF1), 2u);
}

TYPED_TEST(ThreadedSkf, TwoStatesBetweenPollsGiveTheLater) {
    auto& rig = this->rig;
    if (rig.listens) return;  // the key sends its states by itself: no state poll to wait for
    rig.key.scriptStates({0xE7, 0xE8});
    rig.holdStates();
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    rig.giveState();  // E7 stored
    ASSERT_TRUE(rig.awaitStateRead());
    rig.giveState();  // E8 stored
    ASSERT_TRUE(rig.gate->waitSeen(3));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_FP_NOT_FULL_FINGER);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
}

// A state the key puts in the status word (6F xx) is taken like the state
// byte: a continue-set state lets the worker go on.
TYPED_TEST(ThreadedSkf, AStateInTheStatusWordGoesOn) {
    auto& rig = this->rig;
    rig.finger().queueGoodTouches(2, 42);
    if (rig.listens) {
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
        rig.gate->pushAnswer({0x6F, 0xE7});
    } else {
        rig.key.scriptSw(kF5, 0x6FE7);
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    }
    rig.driveToEnd();
    std::vector<uint32_t> seen;
    _COSAPI_FPRecord out{};
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out, &seen), R::OK);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R::OK);
    EXPECT_EQ(out.value.index, 0u);
}

// Before any cancel, a state answer without its state byte is invalid.
TYPED_TEST(ThreadedSkf, AStateAnswerWithoutDataIsInvalid) {
    auto& rig = this->rig;
    if (rig.listens) {
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
        rig.gate->pushAnswer({0x90, 0x00});
    } else {
        rig.key.scriptSw(kF5, 0x9000);
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    }
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(rig.sent(kF4), 0u);
}

// The cancel is written while the worker waits; the key abandons the state
// and answers the cancel with 9000 alone, which ends the operation as
// cancelled. The line is in step afterwards.
TYPED_TEST(ThreadedSkf, CancelWhileTheWorkerReadWaits) {
    auto& rig = this->rig;
    rig.holdStates();
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(rig.sent(kF4), 1u);
    if (!rig.listens) {
        EXPECT_EQ(rig.gate->dropped(), 1u);
    }
    rig.gate->hold(false);
    rig.finger().queueGoodTouches(2, 5);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    rig.driveToEnd();
    _COSAPI_FPRecord out{};
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
    EXPECT_EQ(out.value.index, 0u);
}

// A touch 45 s after the key was asked for the finger (the key that sends
// its states by itself: 45 s of silence), on a clock run faster: the
// worker's waits run out and are made again, and the enrolment and the
// verification end with the key's answers, never with a time-out.
TYPED_TEST(ThreadedSkf, ATouchFortyFiveSecondsLateIsWaitedFor) {
    auto& rig = this->rig;
    FastClock fast;
    const WorkerWaits<typename TypeParam::Binding> waits(rig.seam);
    const auto touchLate = [&] {
        const auto touchAt = Clock::now() + FastClock::of(45000);
        EXPECT_TRUE(waits.awaitOneMore());
        std::this_thread::sleep_until(touchAt);
        rig.gate->hold(false);
    };

    rig.key.enroll(0, 7);
    rig.finger().queueGoodTouches(2, 42);
    rig.holdStates();
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    touchLate();
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    if (!rig.listens) rig.giveState();
    rig.driveToEnd();
    _COSAPI_FPRecord out{};
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
    EXPECT_EQ(out.value.index, 1u);
    EXPECT_EQ(rig.finger().fingerAt(1), std::optional<uint32_t>(42u));
    EXPECT_EQ(rig.sent(kF4), 0u);

    rig.finger().queueTouch(fpemu::TouchKind::Good, 42);
    rig.key.scriptMatched({1});
    rig.holdStates();
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    touchLate();
    size_t count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    if (!rig.listens) rig.giveState();
    rig.driveVerify();
    _COSAPI_VerifyFPResult res{};
    count = 1;
    ASSERT_EQ(rig.pollVerifyUntilDone(&res, &count), R::OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(res.record.value.index, 1u);
    EXPECT_EQ(rig.sent(kF4), 0u);
}

TYPED_TEST(ThreadedSkf, CancelWhenIdleChangesNothing) {
    auto& rig = this->rig;
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.sent(kF4), 1u);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    size_t count = 9;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    EXPECT_EQ(count, 9u);
    // The cancel's answer is not taken for the next command's.
    _COSAPI_FPRecord list[4]{};
    rig.key.enroll(3, 1);
    size_t n = 4;
    ASSERT_EQ(rig.fp->getFPList(rig.dev(), nullptr, list, &n), R::OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0].value.index, 3u);
}

// Three matched slots: the two-call rule on the capacity, the key's order,
// the same result on every poll.
TYPED_TEST(ThreadedSkf, VerificationResultsInTheKeysOrder) {
    auto& rig = this->rig;
    rig.key.enroll(5, 9);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 9);
    rig.key.scriptMatched({5, 1, 9});
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), R::OK);
    rig.driveVerify();
    size_t count = 0;
    ASSERT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::OK);
    EXPECT_EQ(count, 3u);
    for (int round = 0; round < 2; ++round) {
        _COSAPI_VerifyFPResult res[3]{};
        count = 2;
        EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, res, &count), R::BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(res[0].record.kind, 0u);
        count = 3;
        ASSERT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, res, &count), R::OK);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(res[0].record.value.index, 5u);
        EXPECT_EQ(res[1].record.value.index, 1u);
        EXPECT_EQ(res[2].record.value.index, 9u);
        for (const auto& r : res) EXPECT_EQ(r.record.kind, uint32_t(COSAPI_FPDATA_INDEX));
    }
    // A data record: the key's user identifier.
    _COSAPI_VerifyFPResult res[3]{};
    res[1].record.kind = COSAPI_FPDATA_DATA;
    count = 3;
    ASSERT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, res, &count), R::OK);
    ASSERT_EQ(res[1].record.kind, uint32_t(COSAPI_FPDATA_DATA));
    EXPECT_EQ(Bytes(res[1].record.value.data, res[1].record.value.data + res[1].record.len), Bytes(32, 0x3C));
    COSAPI_FreeFPRecord(&res[1].record);
    EXPECT_EQ(rig.sent(kF5, 0x01), 1u);
}

// A verification state that says the key is still waiting (E0) is not the
// result: the worker asks again and the poll gets the match that follows (a
// worker that handed "waiting" over and ended left every poll waiting).
TYPED_TEST(ThreadedSkf, AVerificationStillWaitingIsAskedAgain) {
    auto& rig = this->rig;
    rig.key.enroll(5, 9);
    rig.key.scriptMatched({5});
    if (rig.listens) {
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)),
                  R::OK);
        rig.gate->pushAnswer({0xE0, 0x90, 0x00});
        rig.gate->pushAnswer({0xE1, 0x90, 0x00});
    } else {
        rig.key.scriptStates({0xE0, 0xE1});
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)),
                  R::OK);
    }
    size_t count = 0;
    ASSERT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::OK);
    ASSERT_EQ(count, 1u);
    _COSAPI_VerifyFPResult res[1]{};
    ASSERT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, res, &count), R::OK);
    EXPECT_EQ(res[0].record.value.index, 5u);
    if (!rig.listens) {
        EXPECT_EQ(rig.sent(kF5, 0x00), 2u);
    }
}

TYPED_TEST(ThreadedSkf, VerifiedWithoutAuthorisationIsReturnedWithoutResults) {
    auto& rig = this->rig;
    if (rig.listens) {
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)),
                  R::OK);
        rig.gate->pushAnswer({0xF8, 0x90, 0x00});
    } else {
        rig.key.scriptStates({0xF8});
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)),
                  R::OK);
    }
    size_t count = 7;
    _COSAPI_VerifyFPResult res[2]{};
    ASSERT_EQ(rig.pollVerifyUntilDone(res, &count), R::DEV_FP_VERIFY_OK_WITHOUT_AUTH);
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, res, &count), R::DEV_FP_VERIFY_OK_WITHOUT_AUTH);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(res[0].record.kind, 0u);
}

// A failed state exchange is stored as UNKOWN; a failed start leaves the
// previous result.
TYPED_TEST(ThreadedSkf, VerificationFailuresAndAFailedStart) {
    auto& rig = this->rig;
    if (rig.listens) {
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(0)), R::OK);
        rig.gate->pushAnswer({0x6A, 0x80});
    } else {
        rig.key.scriptSw(kF5, 0x6A80);
        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(0)), R::OK);
    }
    size_t count = 0;
    EXPECT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::UNKOWN);
    rig.key.scriptSw(kF2, 0x6A80);
    EXPECT_NE(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(0)), R::OK);
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::UNKOWN);
}

TYPED_TEST(ThreadedSkf, VerificationStartsAsTheKeyReadsThem) {
    auto& rig = this->rig;
    rig.holdStates();
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(0x0102)), R::OK);  // the first is cancelled
    rig.fp.reset();
    std::vector<Bytes> starts;
    for (const Bytes& a : rig.hostApdus())
        if (a.size() >= 2 && a[1] == kF2) starts.push_back(a);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], (Bytes{0x80, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(starts[1], (Bytes{0x80, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}));
}

TYPED_TEST(ThreadedSkf, StartWhileItsWorkerRunsReturnsAfterItEnded) {
    auto& rig = this->rig;
    rig.holdStates();
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    rig.gate->hold(false);
    rig.finger().queueGoodTouches(2, 5);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    // The cancel went out between the two starts.
    std::vector<uint8_t> order;
    for (const Bytes& a : rig.hostApdus())
        if (a.size() >= 2 && (a[1] == kF1 || a[1] == kF4)) order.push_back(a[1]);
    EXPECT_EQ(order, (std::vector<uint8_t>{kF1, kF4, kF1}));
    rig.driveToEnd();
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
}

// A stop while the key has gone silent (it answers neither the state nor
// the abort): the abort and the check of the key's list after it return
// within the framework's 5 s, the commands that come while the cancelled
// worker still waits for its answers are refused as busy with nothing
// written, and once the key answers again the worker takes what it is owed
// and the next enrolment gets its own answers.
TYPED_TEST(ThreadedSkf, AStopWithTheKeySilentReturnsInTime) {
    auto& rig = this->rig;
    const char* where = rig.fp->advRow().name;
    const std::chrono::milliseconds deadline(5000);
    const auto answerAgain = [&] {
        rig.gate->silence(false);
        while (rig.gate->release()) {
        }
    };
    rig.gate->silence(true);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    ASSERT_TRUE(rig.awaitStateRead());
    const size_t sentBefore = rig.hostApdus().size();

    uint32_t aborted = R::UNKOWN, listed = R::UNKOWN;
    bool abortSeen = false;
    std::chrono::milliseconds took{0};
    const bool stopped = endsWithin(
        deadline,
        [&] {
            aborted = rig.fp->abortFP(rig.dev(), nullptr);
            abortSeen = rig.gate->waitAborts(1, std::chrono::milliseconds(1000));
            _COSAPI_FPRecord list[4];
            size_t n = 4;
            listed = rig.fp->getFPList(rig.dev(), nullptr, list, &n);
        },
        answerAgain, &took);
    std::printf("[ measured ] %s: stop with the key silent took %lld ms\n", where,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(abortSeen) << where << ": the abort did not reach the key within 1 s";
    ASSERT_TRUE(stopped) << where << ": the stop did not return within 5000 ms: it waited for the cancelled worker "
                         << "while the key was silent";
    EXPECT_EQ(aborted, R::OK);
    EXPECT_EQ(listed, R::DEV_BUSY) << where;
    uint32_t started = R::UNKOWN;
    EXPECT_TRUE(endsWithin(
        deadline, [&] { started = rig.fp->enrollFP(rig.dev(), nullptr, nullptr); }, answerAgain, &took))
        << where << ": the start after the stop waited for the cancelled worker";
    EXPECT_EQ(started, R::DEV_BUSY) << where;
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.hostApdus().size(), sentBefore + 1) << where << ": only the abort may reach the silent key";

    answerAgain();
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    rig.finger().queueGoodTouches(2, 5);
    started = R::DEV_BUSY;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (started == R::DEV_BUSY && Clock::now() < until) started = rig.fp->enrollFP(rig.dev(), nullptr, nullptr);
    ASSERT_EQ(started, R::OK) << where << ": the enrolment after the stop was not accepted within 20 s";
    rig.driveToEnd();
    _COSAPI_FPRecord out{};
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
    EXPECT_EQ(out.value.index, 0u);
}

TYPED_TEST(ThreadedSkf, DestroyingWithARunningWorkerReturns) {
    auto& rig = this->rig;
    size_t cancels = 0;
    for (bool verify : {false, true}) {
        rig.fp.reset(new TypeParam(&rig.binding));
        rig.holdStates();
        if (verify)
            ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(1)), R::OK);
        else
            ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
        ASSERT_TRUE(rig.awaitStateRead());
        rig.fp.reset();
        EXPECT_EQ(rig.sent(kF4), ++cancels);
    }
}

// A frame the UART key's binding cannot unwrap: the worker cancels twice and
// the enrolment ends as cancelled (a verification as UNKOWN).
TYPED_TEST(ThreadedSkf, AnUnreadableFrameOfTheUartKeyCancelsTwice) {
    auto& rig = this->rig;
    if (!rig.listens) return;  // the worker asks for each state
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
    rig.gate->pushBroken();
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(rig.sent(kF4), 2u);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(1)), R::OK);
    rig.gate->pushBroken();
    size_t count = 0;
    EXPECT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::UNKOWN);
    EXPECT_EQ(rig.sent(kF4), 4u);
}

// The worker hands the cancels' answers it still owes to the binding before
// its end can be seen: a caller that sees the end and sends its next command
// at once never reads a cancel's answer as that command's. Polled without a
// pause, so that a poll lands between the end and the hand-over if there is
// such a moment.
TYPED_TEST(ThreadedSkf, TheCancelsAnswersAreOwedBeforeTheEndIsSeen) {
    auto& rig = this->rig;
    if (!rig.listens) return;  // the worker asks for each state
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, nullptr), R::OK);
        rig.gate->pushBroken();
        _COSAPI_FPRecord out{};
        uint32_t r = R::DEV_WAITING;
        while ((r = rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out)) == R::DEV_WAITING) {
        }
        ASSERT_EQ(r, R::DEV_OP_CANCEL);
        ASSERT_EQ(rig.binding.answersOutstanding(), 2u) << "enrolment, round " << round;

        ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, uint16_t(1)), R::OK);
        rig.gate->pushBroken();
        size_t count = 0;
        while ((r = rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count)) == R::DEV_WAITING) {
        }
        ASSERT_EQ(r, R::UNKOWN);
        ASSERT_EQ(rig.binding.answersOutstanding(), 2u) << "verification, round " << round;
    }
}

}  // namespace
}  // namespace threaded

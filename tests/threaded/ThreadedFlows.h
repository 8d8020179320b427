// Flows of the threaded match-on-chip fingerprint classes, run on every
// transport (ThreadedFpTest.cpp: the fast test transport; the umockdev test:
// libusb).
#pragma once

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ThreadedRig.h"

namespace threaded {

using fpops::enrollMessage;
using fpops::indexRecord;
using fpops::verifyOne;

// A whole enrolment: the worker follows it to the end, the final status is
// handed over once with an index record of the target.
template <class RigT>
void enrollCompletes(RigT& rig) {
    rig.finger().queueGoodTouches(2, 7);
    _COSAPI_EnrollFPMessage m = enrollMessage(5, 2);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_FPRecord out{};
    std::memset(&out, 0, sizeof(out));
    std::vector<uint32_t> seen;
    ASSERT_EQ(rig.pollEnrollUntilFinal(&out, &seen), R::OK);
    EXPECT_EQ(out.kind, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(out.value.index, 5u);
    EXPECT_EQ(rig.finger().fingerAt(5), std::optional<uint32_t>(7u));
    // Handed over once.
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
}

// A verification: the result stays (same slot, score, count 1).
template <class RigT>
void verifyIsSticky(RigT& rig) {
    rig.finger().storeTemplate(3, 9);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 9);
    _COSAPI_VerifyFPMessage m = verifyOne(3, 0x0102);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    size_t count = 0;
    ASSERT_EQ(rig.pollVerifyUntilDone(&res, &count), R::OK);
    for (int i = 0; i < 3; ++i) {
        std::memset(&res, 0, sizeof(res));
        count = 0;
        ASSERT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, &res, &count), R::OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(res.record.kind, COSAPI_FPDATA_INDEX);
        EXPECT_EQ(res.record.value.index, 3u);
        EXPECT_EQ(res.matchValue, 100u);
    }
    count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::OK);
    EXPECT_EQ(count, 1u);
}

// What the gate saw, for a wait for a held state answer that fails: whether
// the worker's poll came at all, and whether a cancel dropped its answer.
template <class RigT>
std::string gateSeen(RigT& rig) {
    return "state polls seen " + std::to_string(rig.gate.seen()) + ", held answers dropped " +
           std::to_string(rig.gate.dropped()) + ", cancels " + std::to_string(rig.finger().cancels());
}

// A cancel written while the worker's read waits: the worker reads the
// module's answer to it, the poll reports DEV_OP_CANCEL.
template <class RigT>
void cancelWhileReadWaits(RigT& rig) {
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    EXPECT_EQ(rig.gate.dropped(), 1u);
    // The line is in step afterwards: the next operation works.
    rig.gate.hold(false);
    rig.finger().queueGoodTouches(1, 2);
    m = enrollMessage(6, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(6), std::optional<uint32_t>(2u));
}

// A touch that comes 45 s after the module was asked for the finger: longer
// than any one wait of a worker's read (30 s on vendor-class USB, 5 s a read
// on the serial line), on a clock run faster. The module holds its answer to
// the state poll until the touch; the worker waits on, and the enrolment and
// the verification end with the module's answer, never with a time-out.
// `ranOut()` (where the rig can see it) waits until a wait of the worker's
// read has run out since the poll was held; the touch comes after that too.
template <class RigT, class RanOut>
void aTouchFortyFiveSecondsLateIsWaitedFor(RigT& rig, RanOut ranOut) {
    FastClock fast;
    const auto touchAfter = FastClock::of(45000);
    const auto touchLate = [&] {
        const auto touchAt = Clock::now() + touchAfter;
        EXPECT_TRUE(ranOut());
        std::this_thread::sleep_until(touchAt);
    };

    rig.gate.hold(true);
    rig.finger().queueGoodTouches(1, 7);
    _COSAPI_EnrollFPMessage m = enrollMessage(5, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    touchLate();
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    rig.gate.hold(false);
    ASSERT_TRUE(rig.gate.release());
    _COSAPI_FPRecord out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(rig.pollEnrollUntilFinal(&out), R::OK);
    EXPECT_EQ(out.value.index, 5u);
    EXPECT_EQ(rig.finger().fingerAt(5), std::optional<uint32_t>(7u));
    EXPECT_EQ(rig.finger().cancels(), 0u);

    rig.gate.hold(true);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 7);
    _COSAPI_VerifyFPMessage v = verifyOne(5);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &v), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    touchLate();
    size_t count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    rig.gate.hold(false);
    ASSERT_TRUE(rig.gate.release());
    _COSAPI_VerifyFPResult res;
    std::memset(&res, 0, sizeof(res));
    EXPECT_EQ(rig.pollVerifyUntilDone(&res, &count), R::OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(res.record.value.index, 5u);
}

// The module goes silent after the start: it keeps its answer to the state
// poll and to the cancel (a second gate in front of the cancel) until
// answerAgain(). The rig's own cancel handler is put back at the end.
template <class RigT>
class SilentModule {
public:
    explicit SilentModule(RigT& rig)
        : m_rig(rig),
          m_cancel(rig.t.emu(), fpemu::kCmdCancel,
                   [&rig](fpemu::ModuleState& s, const fpemu::Request& r) { return rig.finger().onCancel(s, r); }) {
        m_rig.gate.hold(true);
        m_cancel.hold(true);
    }
    ~SilentModule() {
        answerAgain();
        RigT& rig = m_rig;
        rig.gate.dropHeldOn(fpemu::kCmdCancel,
                            [&rig](fpemu::ModuleState& s, const fpemu::Request& r) { return rig.finger().onCancel(s, r); });
    }
    SilentModule(const SilentModule&) = delete;
    SilentModule& operator=(const SilentModule&) = delete;
    // The module answers again: the state poll's kept answer first, then
    // the cancel's.
    void answerAgain() {
        m_rig.gate.hold(false);
        m_cancel.hold(false);
        while (m_rig.gate.release()) {
        }
        while (m_cancel.release()) {
        }
    }
    fpemu::AnswerGate& cancel() { return m_cancel; }

private:
    RigT& m_rig;
    fpemu::AnswerGate m_cancel;
};

// The framework gives a stop 5 s.
constexpr std::chrono::milliseconds kStopDeadline{5000};

// A stop (the cancel, then the driver's check of the module's list) while
// the module has gone silent after the start: it returns well within the
// framework's deadline, the cancel reaches the module at once (also on a
// line whose transport holds the port while the worker's read waits), and
// the commands that come while the cancelled worker still waits for its
// answers are refused as busy with nothing written. Once the module answers
// again the worker takes what it is owed and the next enrolment gets its
// own answers.
template <class RigT>
void aStopWithTheModuleSilentReturnsInTime(RigT& rig, const char* where) {
    SilentModule<RigT> silent(rig);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);

    // The stop: the cancel, then the driver's check of the module's list.
    const auto t0 = Clock::now();
    uint32_t aborted = R::UNKOWN, listed = R::UNKOWN;
    std::chrono::milliseconds abortTook{0}, took{0};
    bool cancelSeen = false;
    std::chrono::milliseconds seenAfter{0};
    const bool stopped = endsWithin(
        kStopDeadline,
        [&] {
            aborted = rig.fp->abortFP(rig.dev(), nullptr);
            abortTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            // The cancel reaches the module while the worker's read waits.
            cancelSeen = silent.cancel().waitSeen(1, std::chrono::milliseconds(1000));
            seenAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            std::vector<_COSAPI_FPRecord> list(8);
            size_t count = list.size();
            listed = rig.fp->getFPList(rig.dev(), nullptr, list.data(), &count);
        },
        [&] { silent.answerAgain(); }, &took);
    std::printf("[ measured ] %s: stop with the module silent took %lld ms (cancel written after %lld ms)\n", where,
                static_cast<long long>(took.count()), static_cast<long long>(abortTook.count()));
    EXPECT_TRUE(cancelSeen && seenAfter < std::chrono::milliseconds(1500))
        << where << ": the cancel did not reach the module within about 1 s of the stop (seen after "
        << seenAfter.count() << " ms): it waited for the worker's read";
    ASSERT_TRUE(stopped) << where << ": the stop did not return within " << kStopDeadline.count()
                         << " ms: it waited for the cancelled worker while the module was silent";
    EXPECT_EQ(aborted, R::OK);
    // The worker still waits for its answers: the check is refused.
    EXPECT_EQ(listed, R::DEV_BUSY) << where;
    // So is the next start, and neither wrote anything.
    const size_t before = rig.commands().size();
    uint32_t started = R::UNKOWN;
    m = enrollMessage(6, 1);
    EXPECT_TRUE(endsWithin(
        kStopDeadline, [&] { started = rig.fp->enrollFP(rig.dev(), nullptr, &m); }, [&] { silent.answerAgain(); },
        &took))
        << where << ": the start after the stop waited for the cancelled worker";
    EXPECT_EQ(started, R::DEV_BUSY) << where;
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.commands().size(), before) << where << ": a command refused as busy was written";
    EXPECT_EQ(silent.cancel().seen(), 1u);

    // The module answers again: the worker reads the poll's answer and the
    // cancel's, and the enrolment ends as cancelled.
    silent.answerAgain();
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    // The next enrolment gets its own answers (busy only while the worker
    // still drains).
    rig.finger().queueGoodTouches(1, 2);
    started = R::DEV_BUSY;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (started == R::DEV_BUSY && Clock::now() < until) started = rig.fp->enrollFP(rig.dev(), nullptr, &m);
    ASSERT_EQ(started, R::OK) << where << ": the enrolment after the stop was not accepted within 20 s";
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(6), std::optional<uint32_t>(2u));
}

// Deleting the object after a stop with the module silent waits for the
// worker (no worker outlives its object); the worker's waits run out on a
// clock run faster.
template <class RigT>
void aDeleteAfterAStopWaitsForTheWorker(RigT& rig) {
    FastClock fast;
    SilentModule<RigT> silent(rig);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    ASSERT_TRUE(silent.cancel().waitSeen(1)) << "the cancel never reached the module";
    rig.fp.reset();
    EXPECT_EQ(silent.cancel().seen(), 1u) << "the silent module was sent the cancel again";
}

}  // namespace threaded

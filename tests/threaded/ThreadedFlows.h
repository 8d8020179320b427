// Flows of the threaded match-on-chip fingerprint classes, run on every
// transport (ThreadedFpTest.cpp: the fast test transport; the umockdev test:
// libusb).
#pragma once

#include <chrono>
#include <cstring>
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

}  // namespace threaded

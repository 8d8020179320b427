// End-to-end flows of the match-on-chip fingerprint operations against the
// emulated module, written once for every transport (typed tests: each test
// binary instantiates them with its transport).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "FpAnswerGate.h"
#include "FpOpsHarness.h"

namespace fpops {

using fpemu::Touch;
using fpemu::TouchKind;

template <class Transport>
class FpOpsFlow : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(t, Transport::kName);
    }
    void* dev() { return t.handle(); }
    FPAPI_WBFMOCFPModule& fp() { return s.fp; }
    fpemu::FingerModel& finger() { return t.finger(); }

    uint32_t pollEnroll(_COSAPI_FPRecord* out = nullptr) { return fp().getEnrollFPState(dev(), nullptr, nullptr, out); }
    uint32_t pollVerify(_COSAPI_VerifyFPResult* res, size_t* n) {
        return fp().getVerifyFPState(dev(), nullptr, nullptr, res, n);
    }
    // Polls while the module is waiting (at most `limit` polls).
    uint32_t verifyOutcome(_COSAPI_VerifyFPResult* res, size_t* n, unsigned limit = 20) {
        uint32_t r = R::DEV_WAITING;
        for (unsigned i = 0; i < limit && r == R::DEV_WAITING; ++i) r = pollVerify(res, n);
        return r;
    }
    uint32_t enrollOutcome(_COSAPI_FPRecord* out, unsigned limit = 100) {
        uint32_t r = R::DEV_WAITING;
        for (unsigned i = 0; i < limit; ++i) {
            r = pollEnroll(out);
            if (r != R::DEV_WAITING && r != R::DEV_FP_GOOD_FINGER && r != R::DEV_FP_WAIT_FINGEROFF) break;
        }
        return r;
    }
    // Enrols `finger` into `slot` with `count` good touches.
    void enrollFinger(size_t slot, uint32_t id, unsigned count = 3) {
        const _COSAPI_EnrollFPMessage m = enrollMessage(slot, count);
        ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
        finger().queueGoodTouches(count, id);
        _COSAPI_FPRecord out = indexRecord(0xDEAD);
        ASSERT_EQ(enrollOutcome(&out), 0u);
        ASSERT_EQ(out.value.index, slot);
    }

    Transport t;
    FpStack s;
};

TYPED_TEST_SUITE_P(FpOpsFlow);

// Every touch of a scripted enrolment comes back as its own code, in order,
// and the enrolment ends with the INDEX record of the target slot.
TYPED_TEST_P(FpOpsFlow, EnrolmentReportsEachTouchAndEndsWithTheSlot) {
    this->finger().setPresentedFinger(11);
    const _COSAPI_EnrollFPMessage m = enrollMessage(7, 3);
    ASSERT_EQ(this->fp().enrollFP(this->dev(), nullptr, &m), 0u);

    EXPECT_EQ(this->pollEnroll(), R::DEV_WAITING);  // nothing on the sensor yet
    this->finger().queueTouch(TouchKind::Good);
    EXPECT_EQ(this->pollEnroll(), R::DEV_FP_GOOD_FINGER);
    EXPECT_EQ(this->pollEnroll(), R::DEV_FP_WAIT_FINGEROFF);  // finger still down
    this->finger().queueTouches({{TouchKind::Lift}, {TouchKind::BadImage}, {TouchKind::Lift}, {TouchKind::Partial},
                                 {TouchKind::Lift}, {TouchKind::NoFinger}, {TouchKind::MultiFinger},
                                 {TouchKind::Lift}, {TouchKind::Redundant}, {TouchKind::Lift}, {TouchKind::Good},
                                 {TouchKind::Lift}, {TouchKind::Good}});
    const uint32_t expected[] = {R::DEV_WAITING,     R::DEV_FP_BAD_IMAGE,   R::DEV_WAITING,
                                 R::DEV_FP_NOT_FULL_FINGER, R::DEV_WAITING, R::DEV_FP_NO_FINGER,
                                 R::DEV_FP_MULTI_FINGER, R::DEV_WAITING,   R::DEV_FP_REDUNDANT,
                                 R::DEV_WAITING,     R::DEV_FP_GOOD_FINGER, R::DEV_WAITING,
                                 R::DEV_FP_GOOD_FINGER};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
        EXPECT_EQ(this->pollEnroll(), expected[i]) << "poll " << i;

    _COSAPI_FPRecord out = indexRecord(0xDEAD);
    out.kind = COSAPI_FPDATA_EMPTY;
    EXPECT_EQ(this->pollEnroll(&out), 0u);
    EXPECT_EQ(out.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(out.value.index, 7u);
    EXPECT_EQ(this->finger().fingerAt(7), std::optional<uint32_t>(11));
    EXPECT_EQ(listSlots(this->fp(), this->dev()), std::vector<size_t>{7});
    EXPECT_EQ(this->t.emu().pendingAnswers(), 0u);
}

// The enrolled slot lists, verifies with its finger (one slot or a list),
// refuses a foreign finger, and is gone after its deletion.
TYPED_TEST_P(FpOpsFlow, EnrolListVerifyDelete) {
    this->finger().editSettings([](fpemu::FingerSettings& s) { s.matchScore = 300; });
    ASSERT_NO_FATAL_FAILURE(this->enrollFinger(7, 11));
    ASSERT_NO_FATAL_FAILURE(this->enrollFinger(3, 22));
    EXPECT_EQ(listSlots(this->fp(), this->dev()), (std::vector<size_t>{3, 7}));

    _COSAPI_FPRecord cands[2] = {indexRecord(3), indexRecord(7)};
    const _COSAPI_VerifyFPMessage list = verifyList(cands, 2);
    const _COSAPI_VerifyFPMessage one = verifyOne(7);
    for (const _COSAPI_VerifyFPMessage* m : {&list, &one}) {
        SCOPED_TRACE(m->mode);
        ASSERT_EQ(this->fp().verifyFP(this->dev(), nullptr, m), 0u);
        _COSAPI_VerifyFPResult res{};
        std::memset(&res, 0, sizeof(res));
        size_t n = 0;
        EXPECT_EQ(this->pollVerify(&res, &n), R::DEV_WAITING);  // no touch yet
        this->finger().queueTouch(TouchKind::Good, 11);
        EXPECT_EQ(this->verifyOutcome(&res, &n), 0u);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(res.record.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
        EXPECT_EQ(res.record.value.index, 7u);
        EXPECT_EQ(res.matchValue, 300u);

        ASSERT_EQ(this->fp().verifyFP(this->dev(), nullptr, m), 0u);
        this->finger().queueTouch(TouchKind::Good, 99);  // nobody's finger
        n = 5;
        EXPECT_EQ(this->verifyOutcome(&res, &n), R::DEV_FP_COMMON_ERROR);
        EXPECT_EQ(n, 5u);
    }

    const _COSAPI_FPRecord del = indexRecord(7);
    EXPECT_EQ(this->fp().deleteFP(this->dev(), nullptr, &del, 1), 0u);
    EXPECT_EQ(listSlots(this->fp(), this->dev()), std::vector<size_t>{3});
    ASSERT_EQ(this->fp().verifyFP(this->dev(), nullptr, &list), 0u);
    this->finger().queueTouch(TouchKind::Good, 11);
    _COSAPI_VerifyFPResult res{};
    size_t n = 0;
    EXPECT_EQ(this->verifyOutcome(&res, &n), R::DEV_FP_COMMON_ERROR);

    EXPECT_EQ(this->fp().deleteFP(this->dev(), nullptr, nullptr, 0), 0u);  // all
    EXPECT_TRUE(listSlots(this->fp(), this->dev()).empty());
    EXPECT_EQ(this->t.emu().pendingAnswers(), 0u);
}

// An unusable touch ends the verification with its own code.
TYPED_TEST_P(FpOpsFlow, UnusableTouchesComeBackAsTheirCodes) {
    this->finger().storeTemplate(4, 11);
    const struct {
        TouchKind kind;
        uint32_t code;
    } cases[] = {{TouchKind::BadImage, R::DEV_FP_BAD_IMAGE},
                 {TouchKind::Partial, R::DEV_FP_NOT_FULL_FINGER},
                 {TouchKind::NoFinger, R::DEV_FP_NO_FINGER},
                 {TouchKind::MultiFinger, R::DEV_FP_MULTI_FINGER}};
    const _COSAPI_VerifyFPMessage m = verifyOne(4);
    for (const auto& c : cases) {
        ASSERT_EQ(this->fp().verifyFP(this->dev(), nullptr, &m), 0u);
        this->finger().queueTouch(c.kind, 11);
        _COSAPI_VerifyFPResult res{};
        size_t n = 7;
        EXPECT_EQ(this->verifyOutcome(&res, &n), c.code);
        EXPECT_EQ(n, 7u);
    }
    // The host starts again and the next good touch matches.
    ASSERT_EQ(this->fp().verifyFP(this->dev(), nullptr, &m), 0u);
    this->finger().queueTouch(TouchKind::Good, 11);
    _COSAPI_VerifyFPResult res{};
    size_t n = 0;
    EXPECT_EQ(this->verifyOutcome(&res, &n), 0u);
    EXPECT_EQ(res.record.value.index, 4u);
}

// A cancel during an enrolment ends it: nothing is stored, and a new
// enrolment starts cleanly. A cancel with nothing running is harmless.
TYPED_TEST_P(FpOpsFlow, AbortEndsAnEnrolment) {
    EXPECT_EQ(this->fp().abortFP(this->dev(), nullptr), 0u);  // idle

    const _COSAPI_EnrollFPMessage m = enrollMessage(5, 3);
    ASSERT_EQ(this->fp().enrollFP(this->dev(), nullptr, &m), 0u);
    this->finger().queueTouches({{TouchKind::Good, 11}, {TouchKind::Lift}});
    EXPECT_EQ(this->pollEnroll(), R::DEV_FP_GOOD_FINGER);
    EXPECT_EQ(this->fp().abortFP(this->dev(), nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(this->pollEnroll(), R::DEV_OP_CANCEL);
    EXPECT_EQ(this->finger().operation(), fpemu::FingerOp::Idle);
    EXPECT_TRUE(listSlots(this->fp(), this->dev()).empty());

    this->finger().clearTouches();
    ASSERT_NO_FATAL_FAILURE(this->enrollFinger(6, 11));
    EXPECT_EQ(listSlots(this->fp(), this->dev()), std::vector<size_t>{6});
}

// A cancel answered after the host's 32 ms: the abort reports the time-out,
// and the late answer is dropped before the next command, so the next
// enrolment's answers are its own.
TYPED_TEST_P(FpOpsFlow, LateCancelAnswerDoesNotShiftTheAnswers) {
    // The cancel's answer is held until the abort has given up, so the
    // answer is late however slowly the machine runs.
    fpemu::FingerModel& finger = this->finger();
    const fpemu::CommandHandler onCancel = [&finger](fpemu::ModuleState& s, const fpemu::Request& r) {
        return finger.onCancel(s, r);
    };
    {
        fpemu::AnswerGate gate(this->t.emu(), fpemu::kCmdCancel, onCancel);
        gate.hold(true);
        const _COSAPI_EnrollFPMessage m = enrollMessage(5, 2);
        ASSERT_EQ(this->fp().enrollFP(this->dev(), nullptr, &m), 0u);
        EXPECT_EQ(this->fp().abortFP(this->dev(), nullptr), R::DEV_TIMEOUT);
        ASSERT_TRUE(gate.release());  // the late answer is now on its way
        this->t.emu().setCommand(fpemu::kCmdCancel, onCancel);
    }

    const _COSAPI_EnrollFPMessage m2 = enrollMessage(8, 2);
    EXPECT_EQ(this->fp().enrollFP(this->dev(), nullptr, &m2), 0u);  // not the late E3
    EXPECT_EQ(this->pollEnroll(), R::DEV_WAITING);                  // not the enrolment's 00
    this->finger().queueGoodTouches(2, 11);
    _COSAPI_FPRecord out = indexRecord(0);
    EXPECT_EQ(this->enrollOutcome(&out), 0u);
    EXPECT_EQ(out.value.index, 8u);
    EXPECT_EQ(this->t.emu().pendingAnswers(), 0u);
    EXPECT_EQ(listSlots(this->fp(), this->dev()), std::vector<size_t>{8});
}

// A busy module is reported at once (no repetition in this class).
TYPED_TEST_P(FpOpsFlow, BusyIsReportedAtOnce) {
    this->t.emu().withState([](fpemu::ModuleState& st) { st.faults.busyAnswers = 1; });
    uint32_t r = 0;
    listSlots(this->fp(), this->dev(), &r);
    EXPECT_EQ(r, R::DEV_FP_MODULE_BUSY);
    EXPECT_EQ(this->t.emu().snapshot().history.size(), 1u);
    listSlots(this->fp(), this->dev(), &r);
    EXPECT_EQ(r, 0u);
}

REGISTER_TYPED_TEST_SUITE_P(FpOpsFlow, EnrolmentReportsEachTouchAndEndsWithTheSlot, EnrolListVerifyDelete,
                            UnusableTouchesComeBackAsTheirCodes, AbortEndsAnEnrolment,
                            LateCancelAnswerDoesNotShiftTheAnswers, BusyIsReportedAtOnce);

}  // namespace fpops

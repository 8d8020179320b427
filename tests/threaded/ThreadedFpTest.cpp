// The threaded match-on-chip fingerprint classes on the fast test transport:
// the emulator lets a write through while a read waits, and the answer gate
// holds state answers until the test releases them.
#include "ThreadedFlows.h"

namespace threaded {
namespace {

using SeamRig = Rig<fpops::SeamTransport, FPAPI_WBFMOCAdvFPModule>;
using SeamDataRig = Rig<fpops::SeamTransport, FPAPI_WBFMOCDataAdvFPModule>;

TEST(ThreadedMoc, ContinueSet) {
    for (uint32_t c : {R::DEV_WAITING, R::DEV_FP_NO_FINGER, R::DEV_FP_NOT_FULL_FINGER, R::DEV_FP_BAD_IMAGE,
                       R::DEV_FP_REDUNDANT, R::DEV_FP_GOOD_FINGER, R::DEV_FP_WAIT_FINGEROFF,
                       R::DEV_FP_NOT_FULL_FINGER_ACCEPT, R::DEV_FP_SIMILAR, R::DEV_FP_MULTI_FINGER})
        EXPECT_TRUE(mocAdvContinues(c)) << std::hex << c;
    for (uint32_t c : {R::OK, R::DEV_FP_NO_FINGER_FEATURE, R::DEV_OP_CANCEL, R::DEV_FP_COMMON_ERROR,
                       R::DEV_TIMEOUT, R::COMMUNICATE_FAIL})
        EXPECT_FALSE(mocAdvContinues(c)) << std::hex << c;
}

TEST(ThreadedMoc, NothingStartedPollsWait) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    _COSAPI_FPRecord out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, &out), R::DEV_WAITING);
    size_t count = 5;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::DEV_WAITING);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(rig.commands().empty());
}

TEST(ThreadedMoc, EnrollCompletesOnce) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    enrollCompletes(rig);
    // A null record pointer still returns 0.
    rig.finger().queueGoodTouches(1, 8);
    _COSAPI_EnrollFPMessage m = enrollMessage(9, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(9), std::optional<uint32_t>(8u));
}

TEST(ThreadedMoc, TwoStatesBetweenPollsGiveTheLater) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.script.push(0xE7);  // no finger
    rig.script.push(0xE8);  // partial finger
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1));
    ASSERT_TRUE(rig.gate.release());  // E7 stored
    ASSERT_TRUE(rig.gate.waitHeld(1));
    ASSERT_TRUE(rig.gate.release());  // E8 stored
    // The third poll is written only after the second state was stored.
    ASSERT_TRUE(rig.gate.waitSeen(3));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_FP_NOT_FULL_FINGER);
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
}

TEST(ThreadedMoc, SeveralFingersGoOnAFinalStateEnds) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.script.push(0xEC);  // several fingers: asked again
    rig.script.push(0xE2);  // failed: final
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    std::vector<uint32_t> seen;
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr, &seen), R::DEV_FP_COMMON_ERROR);
    rig.fp.reset();
    EXPECT_EQ(rig.gate.seen(), 2u);
    EXPECT_EQ(rig.fp, nullptr);
}

TEST(ThreadedMoc, WorkerFailureWhileAStateIsPendingIsHandedOverAfterIt) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.script.push(0xE7);
    // The second state poll's write fails: the worker ends with that failure.
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    rig.gate.hold(true);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1));
    rig.t.seam().failWrites({0x80000003});
    ASSERT_TRUE(rig.gate.release());
    // Wait for the worker to end (the object's destructor would otherwise cancel).
    // The pending state first, then the failure: neither is lost.
    std::vector<uint32_t> seen;
    rig.pollEnrollUntilFinal(nullptr, &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{R::DEV_FP_NO_FINGER, R::COMMUNICATE_FAIL}));
    EXPECT_EQ(rig.fp->getEnrollFPState(rig.dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
}

TEST(ThreadedMoc, CancelWhileTheWorkerReadWaits) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    cancelWhileReadWaits(rig);
}

TEST(ThreadedMoc, CancelWhenIdleChangesNothing) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    verifyIsSticky(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    _COSAPI_VerifyFPResult res;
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

TEST(ThreadedMoc, VerifyResultIsSticky) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    verifyIsSticky(rig);
    // A start that fails leaves the previous result.
    _COSAPI_VerifyFPMessage bad = verifyOne(0x10000);
    EXPECT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &bad), R::ARGUMENTBAD);
    _COSAPI_VerifyFPResult res;
    std::memset(&res, 0, sizeof(res));
    size_t count = 0;
    EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, &res, &count), R::OK);
    EXPECT_EQ(res.record.value.index, 3u);
    EXPECT_EQ(count, 1u);
}

TEST(ThreadedMoc, ShortVerifyAnswerIsInvalidOnEveryPoll) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.finger().storeTemplate(3, 9);
    rig.script.push(0x00, Bytes{0x00, 0x03, 0x00});
    _COSAPI_VerifyFPMessage m = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    size_t count = 0;
    EXPECT_EQ(rig.pollVerifyUntilDone(nullptr, &count), R::RECEIVE_DATA_INVALID);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.fp->getVerifyFPState(rig.dev(), nullptr, nullptr, nullptr, &count), R::RECEIVE_DATA_INVALID);
}

TEST(ThreadedMoc, StartWhileItsWorkerRunsReturnsAfterItEnded) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1));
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

TEST(ThreadedMoc, DestroyingWithARunningWorkerReturns) {
    for (bool verify : {false, true}) {
        SeamRig rig;
        ASSERT_TRUE(rig.t.ready());
        rig.finger().storeTemplate(3, 9);
        rig.gate.hold(true);
        if (verify) {
            _COSAPI_VerifyFPMessage m = verifyOne(3);
            ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
        } else {
            _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
            ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
        }
        ASSERT_TRUE(rig.gate.waitHeld(1));
        rig.fp.reset();
        EXPECT_EQ(rig.finger().cancels(), 1u);
    }
}

TEST(ThreadedMoc, WorkerWritesAreAtLeast128msApart) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
    for (int i = 0; i < 3; ++i) rig.script.push(0xE0);
    rig.finger().queueGoodTouches(1, 3);
    _COSAPI_EnrollFPMessage m = enrollMessage(2, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    const auto t = rig.script.arrivals();
    ASSERT_GE(t.size(), 4u);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count(), 128);
}

TEST(ThreadedMoc, TheWorkerGetsACopyOfTheCallersContext) {
    SeamRig rig;
    ASSERT_TRUE(rig.t.ready());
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

// --- identity-table class ----------------------------------------------------
TEST(ThreadedMocData, EnrollWritesTheIdentityFirst) {
    SeamDataRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.finger().queueGoodTouches(1, 6);
    _COSAPI_EnrollFPMessage m = enrollMessage(7, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_FPRecord out;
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

TEST(ThreadedMocData, VerifyFillsADataRecordFromTheTable) {
    SeamDataRig rig;
    ASSERT_TRUE(rig.t.ready());
    const Bytes id(32, 0x5A);
    rig.table.setEntry(3, fpemu::IdentityTable::makeEntry(3, id));
    rig.finger().storeTemplate(3, 9);
    rig.finger().queueTouch(fpemu::TouchKind::Good, 9);
    _COSAPI_VerifyFPMessage m = verifyOne(3);
    ASSERT_EQ(rig.fp->verifyFP(rig.dev(), nullptr, &m), R::OK);
    _COSAPI_VerifyFPResult res;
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

// A connection closed (COSAPI_DisConnect) after a stop while the module has
// gone silent (fpemu::SilentModule): the stop's cancel is out and the
// cancelled worker waits for the answers the module owes it (the state
// poll's and the cancel's). The close does not wait for that worker at all,
// not even a command's wait: the module has had the time since the stop to
// answer. It returns while the module is still silent, writes nothing, and
// leaves the connection to the closer thread, which closes it once the
// module answers again and the worker has ended.
//
// Whether the close waited shows without timing it (harness/LongWorkerWaits.h):
// from before the start to the end, every wait for a worker that is given a
// bound (whichever: the close's own, a command's, a join's) and each wait of
// the worker's reads last longer than the test, and the module answers
// again only once the close has returned. A close that waited for the
// worker, for however short a bound, would return only after that, with the
// worker ended (its connection closed by the close itself, none left to the
// closer); the bound (kSilentAtMost) only ends that failing wait. The start
// and the stop wait for no worker either: none runs at the start, and the
// stop returns once its cancel is out.
//
// Run on the vendor-class USB rows (ThreadedCapiStartTest.cpp) and the
// serial threaded rows on a pseudo-terminal (ThreadedFpPtyTest.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "emulator/FpSilentModule.h"
#include "fpops/FpOpsHarness.h"
#include "harness/EndsWithin.h"
#include "harness/LongWorkerWaits.h"

namespace lateclose {

namespace R = COSRet;

// What the flow needs of its row: a connection to the module (the flow
// closes it and sets it to null once it has), and the module behind it.
struct CloseRig {
    _COSAPIContext*& conn;
    fpemu::FpModuleEmulator& emu;
    fpemu::FingerModel& finger;
    // Every byte the host wrote so far has reached the module.
    std::function<bool()> drained;
    std::string where;
};

// How long the module stays silent at most while the close runs: a close
// that does not wait returns at once; this only ends the wait of one that
// does (which counts as a failure).
constexpr std::chrono::milliseconds kSilentAtMost{30000};

inline void aCloseAfterAStopDoesNotWaitForTheCancelledWorker(CloseRig& rig) {
    const char* where = rig.where.c_str();
    ASSERT_EQ(COSAPI_Internal_WaitLateCloses(0), 1u) << where << ": a connection closed before is still left open";
    const longwaits::LongCloseWait closeWait;
    ASSERT_TRUE(longwaits::lengthenWorkerReads(rig.conn)) << where << ": not a threaded fingerprint object";
    fpemu::SilentModule silent(rig.emu, rig.finger);
    // Whatever happens below, the module answers again and the worker's
    // connection is closed before the module goes.
    struct Settle {
        fpemu::SilentModule& silent;
        ~Settle() {
            silent.answerAgain();
            EXPECT_EQ(COSAPI_Internal_WaitLateCloses(kSilentAtMost.count()), 1u)
                << "the connection left to the closer was never closed";
        }
    } settle{silent};

    _COSAPI_EnrollFPMessage m = fpops::enrollMessage(5, 2);
    ASSERT_EQ(COSAPI_EnrollFP(rig.conn, nullptr, &m), R::OK) << where;
    ASSERT_TRUE(silent.waitPollHeld()) << where << ": the worker never asked for the module's state";
    ASSERT_EQ(COSAPI_AbortFP(rig.conn, nullptr), R::OK) << where;
    ASSERT_TRUE(silent.waitCancelSeen()) << where << ": the module never got the cancel";
    ASSERT_TRUE(rig.drained());
    const size_t written = rig.emu.snapshot().history.size();

    uint32_t closed = R::UNKOWN;
    bool leftToCloser = false;
    std::chrono::milliseconds took{0};
    const bool returned = endswithin::endsWithin(
        kSilentAtMost,
        [&] {
            closed = COSAPI_DisConnect(rig.conn, nullptr);
            // Asked as the close returns: while the worker still waits, its
            // connection is the closer's; a close that returned only once
            // the worker had ended closed the connection itself.
            leftToCloser = COSAPI_Internal_WaitLateCloses(0) == 0;
        },
        [&] { silent.answerAgain(); }, &took);
    rig.conn = nullptr;
    EXPECT_TRUE(returned) << where << ": the close waited for the worker the stop had cancelled: it returned only "
                          << "once the module answered again (held silent " << kSilentAtMost.count() << " ms)";
    EXPECT_TRUE(leftToCloser) << where << ": the close returned with the cancelled worker ended: it waited for it";
    EXPECT_EQ(closed, R::OK) << where;
    ASSERT_TRUE(rig.drained());
    EXPECT_EQ(rig.emu.snapshot().history.size(), written) << where << ": the close wrote to the silent module";
    EXPECT_EQ(silent.cancelsSeen(), 1u) << where;

    // The module answers again: the worker takes what it is owed and ends,
    // and the closer closes its connection.
    silent.answerAgain();
    EXPECT_EQ(COSAPI_Internal_WaitLateCloses(kSilentAtMost.count()), 1u)
        << where << ": the worker's connection was never closed once the module answered";
}

}  // namespace lateclose

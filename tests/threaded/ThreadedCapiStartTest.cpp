// Two threads starting threaded fingerprint operations on one connection at
// once, through the C interface, against the emulated module (COS 215, the
// threaded match-on-chip class) and the emulated fingerprint key (COS 217,
// the threaded SKF-key class) behind the fast DeviceIo test transport.
//
// The C interface lets threads share a connection. Two starts of one kind
// take turns: the later one waits for the earlier, then ends the earlier's
// worker (cancel, join) as any later start does, and starts its own. Neither
// ends the process, both are answered by the device (0), and afterwards the
// line is in step: a cancelled operation reports DEV_OP_CANCEL and a whole
// enrolment completes with its own answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FPAPI_MOCAdvModule.h"
#include "FPAPI_SKFAdvKey.h"
#include "LateCloseFlows.h"
#include "ThreadedPoll.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpKeyStateGate.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "emulator/FpProfiles.h"
#include "emulator/FpSilentModule.h"
#include "fpops/FpOpsHarness.h"
#include "harness/EndsWithin.h"
#include "harness/TestThread.h"

namespace threaded {
namespace {

namespace R = COSRet;

_COSAPI_ENUM_ELEMENT elementOf(const fpemu::DeviceIoSeam& seam, uint32_t cos) {
    _COSAPI_ENUM_ELEMENT e = seam.element();
    e.type = cos;
    return e;
}

// Connected through COSAPI_Connect; closed through COSAPI_DisConnect.
struct Connection {
    _COSAPIContext* conn = nullptr;
    ~Connection() {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    // Connects COS type `cos` on the seam's device; its fingerprint object is an FP.
    template <class FP>
    uint32_t open(const fpemu::DeviceIoSeam& seam, uint32_t cos) {
        const _COSAPI_ENUM_ELEMENT e = elementOf(seam, cos);
        const uint32_t r = COSAPI_Connect(&e, nullptr, &conn);
        if (r == R::OK) {
            EXPECT_NE(dynamic_cast<FP*>(conn->instance->m_fpAPI), nullptr);
        }
        return r;
    }
};

// Polls an accepted enrolment to its end: an index record of `slot`, which
// the device filled with `finger`.
void expectEnrolled(_COSAPIContext* conn, fpemu::FingerModel& model, uint16_t slot, uint32_t finger) {
    _COSAPI_FPRecord out{};
    EXPECT_EQ(pollEnrollUntilFinal(conn, &out), R::OK);
    EXPECT_EQ(out.kind, uint32_t(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(out.value.index, slot);
    EXPECT_EQ(model.fingerAt(slot), std::optional<uint32_t>(finger));
}

// COS 215: the threaded match-on-chip module on vendor-class USB.
struct ModuleBench {
    static constexpr uint32_t kCos = 215;
    static constexpr uint32_t kDeviceType = 115;
    PrivateDeviceIoTable table;  // before the seam registers into it
    fpemu::FingerModule module;
    fpemu::DeviceIoSeam seam{kDeviceType, "emu:threadedstart", module.emu};
    Connection c;

    uint32_t connect() {
        const uint32_t r = c.open<FPAPI_WBFMOCAdvFPModule>(seam, kCos);
        if (r != R::OK) return r;
        // The module's pause after each transfer, not needed against the emulator.
        dynamic_cast<BaseAPIEx_WBFKey&>(*c.conn->instance->m_baseAPI).m_sleepAfterMs = 0;
        return R::OK;
    }
    fpemu::FingerModel& finger() { return module.finger; }
    uint32_t startEnroll() {
        _COSAPI_EnrollFPMessage m = fpops::enrollMessage(5, 2);
        return COSAPI_EnrollFP(c.conn, nullptr, &m);
    }
    uint32_t startVerify() {
        _COSAPI_VerifyFPMessage m = fpops::verifyOne(3);
        return COSAPI_VerifyFP(c.conn, nullptr, &m);
    }
    // Round i of a run of enrolments: slot 10 + i, finger 100 + i, one touch.
    uint32_t startRound(int i) {
        finger().queueGoodTouches(1, 100 + i);
        _COSAPI_EnrollFPMessage m = fpops::enrollMessage(10 + i, 1);
        return COSAPI_EnrollFP(c.conn, nullptr, &m);
    }
    // A whole enrolment after the rounds: slot 5 gets finger 7.
    void enrolWhole() {
        finger().queueGoodTouches(2, 7);
        ASSERT_EQ(startEnroll(), R::OK);
        expectEnrolled(c.conn, finger(), 5, 7);
    }
};

// COS 217: the threaded SKF key on vendor-class USB (its APDUs as tag payloads).
struct KeyBench {
    static constexpr uint32_t kCos = 217;
    static constexpr uint32_t kDeviceType = 105;
    PrivateDeviceIoTable table;
    fpemu::FpKeyApduPeer key{fpemu::KeyDialect::Skf};
    fpemu::FpModuleEmulator emu;
    fpemu::FpKeyStateGate gate{emu, key, fpemu::FpKeyStateGate::Carrier::TagPayload};
    fpemu::DeviceIoSeam seam{kDeviceType, "emu:threadedstartkey", emu};
    Connection c;

    uint32_t connect() { return c.open<FPAPI_SKFAdvUKey>(seam, kCos); }
    fpemu::FingerModel& finger() { return key.finger().model(); }
    uint32_t startEnroll() {
        _COSAPI_EnrollFPMessage m{};
        return COSAPI_EnrollFP(c.conn, nullptr, &m);
    }
    uint32_t startVerify() {
        // The key does not read the message (80 F2 00 00).
        _COSAPI_VerifyFPMessage m = fpops::verifyOne(0);
        return COSAPI_VerifyFP(c.conn, nullptr, &m);
    }
    // Round i of a run of enrolments: finger 100 + i in the slot the key picks.
    uint32_t startRound(int i) {
        finger().queueGoodTouches(2, 100 + i);
        return startEnroll();
    }
    // A whole enrolment after the rounds: the key puts finger 42 in slot 1.
    void enrolWhole() {
        key.enroll(0, 7);
        finger().queueGoodTouches(2, 42);
        ASSERT_EQ(startEnroll(), R::OK);
        expectEnrolled(c.conn, finger(), 1, 42);
    }
};

template <class Bench>
class ConcurrentStarts : public ::testing::Test {
protected:
    Bench b;
};
using Benches = ::testing::Types<ModuleBench, KeyBench>;
TYPED_TEST_SUITE(ConcurrentStarts, Benches);

constexpr int kRounds = 8;

// Runs `start` on two threads released together; the two codes.
template <class Start>
std::vector<uint32_t> startTogether(Start start) {
    std::atomic<int> ready{0};
    std::vector<uint32_t> codes(2, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            codes[i] = start();
        });
    for (std::thread& t : threads) t.join();
    return codes;
}

// Two enrolments started at once: both answered, the one left running is
// cancelled and reports it, round after round; then a whole enrolment works.
TYPED_TEST(ConcurrentStarts, TwoEnrolmentStartsTakeTurns) {
    auto& b = this->b;
    ASSERT_EQ(b.connect(), R::OK);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint32_t> codes = startTogether([&] { return b.startEnroll(); });
        EXPECT_EQ(codes, (std::vector<uint32_t>{R::OK, R::OK}));
        EXPECT_EQ(COSAPI_AbortFP(b.c.conn, nullptr), R::OK);
        EXPECT_EQ(pollUntilFinal([&] { return COSAPI_GetEnrollFPState(b.c.conn, nullptr, nullptr); }),
                  R::DEV_OP_CANCEL);
    }
    b.enrolWhole();
}

// The same for verifications; their result stays for every poll.
TYPED_TEST(ConcurrentStarts, TwoVerificationStartsTakeTurns) {
    auto& b = this->b;
    ASSERT_EQ(b.connect(), R::OK);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint32_t> codes = startTogether([&] { return b.startVerify(); });
        EXPECT_EQ(codes, (std::vector<uint32_t>{R::OK, R::OK}));
        EXPECT_EQ(COSAPI_AbortFP(b.c.conn, nullptr), R::OK);
        size_t count = 0;
        const uint32_t r =
            threaded::pollWhileWaiting([&] { return COSAPI_GetVerifyFPState(b.c.conn, nullptr, nullptr, &count); });
        EXPECT_EQ(r, R::DEV_OP_CANCEL);
    }
    b.enrolWhole();
}

// Two enrolment starts at once while a third thread polls the enrolment and
// the caller cancels without waiting for the end: the polls see nothing but
// waiting and cancelled (no finger touches), and nothing aborts.
TYPED_TEST(ConcurrentStarts, StartsWhileAnotherThreadPolls) {
    auto& b = this->b;
    ASSERT_EQ(b.connect(), R::OK);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> unexpected{0};
    std::thread poller([&] {
        while (!stop) {
            const uint32_t r = COSAPI_GetEnrollFPState(b.c.conn, nullptr, nullptr);
            if (r != R::DEV_WAITING && r != R::DEV_OP_CANCEL) ++unexpected;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint32_t> codes = startTogether([&] { return b.startEnroll(); });
        EXPECT_EQ(codes, (std::vector<uint32_t>{R::OK, R::OK}));
        EXPECT_EQ(COSAPI_AbortFP(b.c.conn, nullptr), R::OK);
    }
    stop = true;
    poller.join();
    EXPECT_EQ(unexpected.load(), 0u);
    b.enrolWhole();
}

// One thread polls while another runs enrolment after enrolment, starting
// the next once the poller has taken the last one's end. A poll that
// finishes an enrolment reads what the start wrote (the target slot, or the
// list of fingers before): it must never run while the next start writes
// them. The starter learns of the poller's progress through a relaxed
// counter, which orders nothing, so that the race detector sees the poll's
// completion and the next start as the concurrent calls of two threads that
// do not talk to each other. Every enrolment is handed over once, with the
// slot that holds its finger.
TYPED_TEST(ConcurrentStarts, APollFinishingAnEnrolmentAndTheNextStart) {
    auto& b = this->b;
    ASSERT_EQ(b.connect(), R::OK);
    constexpr int kEnrolments = 10;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<size_t> handedOver;
    std::vector<uint32_t> others;
    testthread::TestThread poller(
        "poller",
        [&] {
            while (!stop) {
                _COSAPI_FPRecord out{};
                const uint32_t r = COSAPI_GetEnrollFPState(b.c.conn, nullptr, &out);
                if (r == R::OK) {
                    handedOver.push_back(out.value.index);
                    taken.fetch_add(1, std::memory_order_relaxed);
                } else if (!mocAdvContinues(r)) {
                    others.push_back(r);
                }
                std::this_thread::yield();
            }
        },
        [&] { stop = true; });
    for (int i = 0; i < kEnrolments; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(b.startRound(i), R::OK);
        for (unsigned n = 0; n < 100000 && taken.load(std::memory_order_relaxed) <= i; ++n)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GT(taken.load(std::memory_order_relaxed), i);
    }
    stop = true;
    poller.join();
    EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
    ASSERT_EQ(handedOver.size(), size_t(kEnrolments));
    for (int i = 0; i < kEnrolments; ++i)
        EXPECT_EQ(b.finger().fingerAt(static_cast<uint16_t>(handedOver[i])), std::optional<uint32_t>(100u + i)) << i;
}


// A connection closed while its stopped enrolment's worker still waits for
// the answers the silent module owes it (three waits of 30 s on vendor-class
// USB): the close returns within a command's wait for such a worker, and the
// connection is closed and freed once the worker has ended on its own. Until
// then no new connection to the module's path is opened (the worker would
// read its answers too) and nothing is written; afterwards a new connection
// gets its own answers.
TEST(LateClose, TheWorkerThatStillWaitsClosesItsConnectionWhenItEnds) {
    ModuleBench b;
    ASSERT_EQ(b.connect(), R::OK);
    fpemu::SilentModule silent(b.module.emu, b.finger());
    ASSERT_EQ(b.startEnroll(), R::OK);
    ASSERT_TRUE(silent.waitPollHeld()) << "the worker never asked for the module's state";
    ASSERT_EQ(COSAPI_AbortFP(b.c.conn, nullptr), R::OK);
    ASSERT_TRUE(silent.waitCancelSeen()) << "the module never got the cancel";
    const size_t written = b.module.emu.snapshot().history.size();

    // A command's wait for a cancelled worker, and room for a loaded machine.
    constexpr std::chrono::milliseconds kBound{1000 + 3000};
    uint32_t closed = R::UNKOWN;
    std::chrono::milliseconds took{0};
    const bool inTime = endswithin::endsWithin(
        kBound, [&] { closed = COSAPI_DisConnect(b.c.conn, nullptr); }, [&] { silent.answerAgain(); }, &took);
    b.c.conn = nullptr;
    std::printf("[ measured ] closing while the cancelled worker waits took %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(inTime) << "the close did not return within " << kBound.count() << " ms: it waited for the worker";
    EXPECT_EQ(closed, R::OK);

    uint32_t again = R::UNKOWN;
    EXPECT_TRUE(endswithin::endsWithin(
        kBound, [&] { again = b.connect(); }, [&] { silent.answerAgain(); }, &took))
        << "the connect waited for the worker of the connection closed before";
    EXPECT_EQ(again, R::DEV_BUSY) << "a second connection was opened while the worker still reads the answers";
    if (again == R::OK) {
        COSAPI_DisConnect(b.c.conn, nullptr);
        b.c.conn = nullptr;
    }
    EXPECT_EQ(b.module.emu.snapshot().history.size(), written) << "something was written while the worker waits";
    EXPECT_EQ(COSAPI_Internal_WaitLateCloses(0), 0u) << "the connection was closed before its worker ended";

    silent.answerAgain();
    ASSERT_EQ(COSAPI_Internal_WaitLateCloses(20000), 1u) << "the worker's connection was never closed";
    ASSERT_EQ(b.connect(), R::OK);
    b.enrolWhole();
}

// The same close with the worker that a stop cancelled before: the close
// does not wait for it at all (LateCloseFlows.h), on each threaded row of
// vendor-class USB.
TEST(LateClose, ACloseAfterAStopDoesNotWaitForTheCancelledWorker) {
    struct Case {
        uint32_t cos;
        uint32_t deviceType;  // a vendor-class USB device type that lists the row
        fpemu::ModuleFamily family;
        const char* name;
    };
    const Case cases[] = {
        {215, 115, fpemu::ModuleFamily::UsbMoc, "vendor-class USB, threaded (215)"},
        {209, 106, fpemu::ModuleFamily::UsbMocData, "vendor-class USB, identity table, threaded (209)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateDeviceIoTable table;  // before the seam registers into it
        fpemu::FamilyModule mod(c.family);
        fpemu::DeviceIoSeam seam{c.deviceType, "emu:lateclose", mod.emu};
        const _COSAPI_ENUM_ELEMENT e = elementOf(seam, c.cos);
        Connection conn;
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn.conn), R::OK);
        // The module's pause after each transfer, not needed against the emulator.
        dynamic_cast<BaseAPIEx_WBFKey&>(*conn.conn->instance->m_baseAPI).m_sleepAfterMs = 0;
        lateclose::CloseRig rig{conn.conn, mod.emu, mod.finger, [] { return true; }, c.name};
        lateclose::aCloseAfterAStopDoesNotWaitForTheCancelledWorker(rig);
    }
}

}  // namespace
}  // namespace threaded

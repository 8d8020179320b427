// Two threads on one connection, through the C interface against the
// emulated module behind the fast DeviceIo test transport: one thread polls
// an enrolment while another starts and cancels it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "harness/TestThread.h"

namespace {

namespace R = COSRet;
using fpemu::ModuleState;

constexpr uint32_t kDevType = 106;
constexpr uint32_t kMainCos = 172;
constexpr uint64_t kCallerTimeoutMs = 300;
constexpr uint32_t kDevTimeout = 0x80000013;  // DeviceIo's time-out
constexpr size_t kNewSlot = 6;

class SeamBench {
public:
    SeamBench() : m_seam(kDevType, "emu:twothreads", m_module.emu) {
        EXPECT_EQ(m_seam.registrationResult(), 0u);
    }
    ~SeamBench() {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    fpemu::DeviceIoSeam& seam() { return m_seam; }

    uint32_t connect() {
        size_t count = 0;
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        for (size_t i = 0; i < count; ++i) {
            if (all[i].type != kMainCos) continue;
            const uint32_t r = COSAPI_Connect(&all[i], nullptr, &conn);
            if (r != 0) return r;
            auto* fp = dynamic_cast<FPAPI_WBFMOCFPModule*>(conn->instance->m_fpAPI);
            EXPECT_NE(fp, nullptr);
            if (fp != nullptr) fp->setExchangeTimeouts(kCallerTimeoutMs, kCallerTimeoutMs);
            // The module's pause after each transfer, scaled down with the time-outs.
            dynamic_cast<BaseAPIEx_WBFKey&>(*conn->instance->m_baseAPI).m_sleepAfterMs = 0;
            return 0;
        }
        return R::FILE_NOT_FOUND;
    }
    _cosDeviceContext* ctx() {
        m_ctx = _cosDeviceContext{};
        m_ctx.timeout.hasTimeout = 1;
        m_ctx.timeout.timeoutMs = kCallerTimeoutMs;
        return &m_ctx;
    }

    _COSAPIContext* conn = nullptr;

private:
    PrivateDeviceIoTable m_table;  // before the seam registers into it
    fpemu::FingerModule m_module;
    fpemu::DeviceIoSeam m_seam;
    _cosDeviceContext m_ctx{};
};

uint32_t startEnroll(SeamBench& b, size_t slot) {
    _COSAPI_EnrollFPMessage* m = nullptr;
    EXPECT_EQ(COSAPI_NewEnrollFPMessage(1, &m), 0u);
    COSAPI_InitFPRecord_Index(&m->record, slot);
    m->count = 2;
    const uint32_t r = COSAPI_EnrollFP(b.conn, b.ctx(), m);
    COSAPI_DeleteEnrollFPMessage(m, 1);
    return r;
}

// One thread polls an enrolment while another starts and cancels it, 500
// rounds, with and without an earlier time-out. No call returns a result of
// the other thread's command: a poll never reports a finished enrolment (no
// finger touches), a cancel never reports a poll state. (That a cancel waits
// for the one exchange in progress only is the exchange lock's order, tested
// with the binding.)
class TwoThreads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
    }
    SeamBench b;
};

TEST_P(TwoThreads, PollsAndCancelsNeverTakeEachOthersAnswers) {
    ASSERT_EQ(b.connect(), 0u);
    if (GetParam()) {
        // An earlier poll timed out (the host's read gave up): its answer
        // comes after, and is there when the rounds start.
        ASSERT_EQ(startEnroll(b, kNewSlot), 0u);
        b.seam().failReads({kDevTimeout});
        EXPECT_EQ(COSAPI_GetEnrollFPState(b.conn, b.ctx(), nullptr), R::DEV_TIMEOUT);
        EXPECT_EQ(b.emu().pendingAnswers(), 1u);
    } else {
        // Before its first operation the module answers a poll with "state
        // invalid"; after one it repeats the last final state. One cancelled
        // enrolment first, so a poll that reaches the module before round 0
        // has started reports that cancel.
        ASSERT_EQ(startEnroll(b, kNewSlot), 0u);
        ASSERT_EQ(COSAPI_AbortFP(b.conn, nullptr), R::DEV_OP_CANCEL);
    }

    constexpr int kRounds = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> round{0};
    std::atomic<int> wrongPolls{0};
    std::atomic<int> polls{0};
    std::vector<uint32_t> badPollCodes;
    // Stopped and joined however the test leaves this scope.
    testthread::TestThread poller(
        "poller",
        [&] {
            while (!stop) {
                const uint32_t r = COSAPI_GetEnrollFPState(b.conn, nullptr, nullptr);
                ++polls;
                if (r != R::DEV_WAITING && r != R::DEV_OP_CANCEL && r != R::DEV_TIMEOUT) {
                    ++wrongPolls;
                    if (badPollCodes.size() < 8) badPollCodes.push_back(r);
                }
            }
        },
        [&] { stop = true; });

    int wrongCancels = 0;
    std::vector<uint32_t> badCancelCodes;
    for (int i = 0; i < kRounds; ++i) {
        round = i;
        ASSERT_EQ(startEnroll(b, kNewSlot), 0u) << i;
        // Let the poller poll this enrolment before it is cancelled.
        const int seen = polls.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (polls.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_NE(polls.load(), seen) << "round " << i << ": the poller's next poll did not come within 30 s";
        const uint32_t r = COSAPI_AbortFP(b.conn, nullptr);
        if (r != R::DEV_OP_CANCEL && r != 0 && r != R::DEV_TIMEOUT) {
            ++wrongCancels;
            if (badCancelCodes.size() < 8) badCancelCodes.push_back(r);
        }
    }
    stop = true;
    poller.join();
    EXPECT_EQ(wrongPolls.load(), 0) << "first codes: " << ::testing::PrintToString(badPollCodes);
    EXPECT_EQ(wrongCancels, 0) << "first codes: " << ::testing::PrintToString(badCancelCodes);
    EXPECT_GT(polls.load(), kRounds);
    EXPECT_FALSE(b.finger().fingerAt(kNewSlot).has_value());
}

INSTANTIATE_TEST_SUITE_P(EarlierTimeout, TwoThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "After" : "Without"; });

}  // namespace

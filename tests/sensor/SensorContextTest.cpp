// The transfer context each sensor-only operation hands its binding, per
// family row: a copy with its own time-out (calibration 5000 ms, image
// 60000 ms, frame 4000 ms) or the caller's pointer as it came (cancel,
// sensor parameters, and the serial BIOS calibration). The template runs
// over a link that records what it is given.
#include <gtest/gtest.h>

#include <vector>

#include "COSCommon.h"
#include "FPAPI_SensorModuleImpl.h"

namespace {

// What the link saw, copied at call time, since a context copy made by the operation may not
// outlive the call.
struct Seen {
    const _cosDeviceContext* ctx;
    uint8_t hasTimeout;
    uint64_t timeoutMs;
};

struct RecBinding {
    std::vector<Seen> seen;
};

// Stands in for the transport: records the context and answers status 0 with four data bytes, so
// every operation that reaches it succeeds.
struct RecLink {
    using Binding = RecBinding;
    static uint32_t send(Binding* b, void*, _cosDeviceContext* ctx, const MocExchange&, const CmdSet_SModule&,
                         CmdSet_SModule& answer, RecvParser_SModule*) {
        // The context is read only when it is non-null; a null one is recorded as zeros.
        b->seen.push_back({ctx, ctx != nullptr ? ctx->timeout.hasTimeout : uint8_t{0},
                           ctx != nullptr ? ctx->timeout.timeoutMs : 0});
        static const uint8_t kData[4] = {1, 2, 3, 4};
        answer.m_status = 0;
        return answer.storeInData(kData, sizeof kData);
    }
};

// Zero can mark pass-through because every expected copy time-out in the table is non-zero.
constexpr uint64_t kCaller = 0;  // the caller's pointer

struct Op {
    const char* name;
    uint32_t (*run)(FPAPI_SensorModule<RecLink>&, _cosDeviceContext*);
};

// The order of these entries is the order of the columns in Row::want.
const Op kOps[] = {
    {"calibrate", [](FPAPI_SensorModule<RecLink>& f, _cosDeviceContext* c) { return f.calibrateFP(nullptr, c); }},
    {"abort", [](FPAPI_SensorModule<RecLink>& f, _cosDeviceContext* c) { return f.abortFP(nullptr, c); }},
    {"image", [](FPAPI_SensorModule<RecLink>& f, _cosDeviceContext* c) {
         size_t len = 0;
         // A null buffer with length 0 asks for the length only.
         return f.getSensorImage(nullptr, c, 0, nullptr, &len);
     }},
    {"frame", [](FPAPI_SensorModule<RecLink>& f, _cosDeviceContext* c) {
         size_t len = 0;
         return f.captureFrame(nullptr, c, 1, nullptr, &len);
     }},
    {"get params", [](FPAPI_SensorModule<RecLink>& f, _cosDeviceContext* c) {
         _COSAPI_FPSensorParam p{};
         return f.getFPSensorParam(nullptr, c, &p);
     }},
};

struct Row {
    const SensorFamilyRow* row;
    uint64_t want[5];  // per op: time-out of the copy, or kCaller; ~0: not offered
};
// All ones, a value no time-out in the table takes.
constexpr uint64_t kNo = ~uint64_t{0};

TEST(SensorContexts, PerFamilyAndOperation) {
    const Row rows[] = {
        {&kSensorRowWbfMoh, {5000, kCaller, 60000, 4000, kCaller}},
        {&kSensorRowWbfMos, {5000, kCaller, 60000, kNo, kNo}},
        {&kSensorRowSerialMoh80, {5000, kCaller, 60000, kNo, kCaller}},
        {&kSensorRowSerialMoh, {5000, kCaller, 60000, 4000, kCaller}},
        {&kSensorRowSerialMos, {5000, kCaller, 60000, kNo, kNo}},
        {&kSensorRowSerialBios, {kCaller, kCaller, 60000, kNo, kNo}},
    };
    for (const Row& r : rows) {
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(r.row->name) + " / " + kOps[i].name);
            // Each case runs with the caller's context and with null: pass-through must hand on
            // null as null, while a copy must exist even when the caller gave none.
            for (const bool nullCtx : {false, true}) {
                RecBinding b;
                // A fresh binding for each run, so seen holds only this call.
                FPAPI_SensorModule<RecLink> fp(&b, *r.row);
                _cosDeviceContext caller{};
                caller.timeout.hasTimeout = 1;
                // 777 differs from every table time-out, so a copy cannot pass by accident.
                caller.timeout.timeoutMs = 777;
                _cosDeviceContext* c = nullCtx ? nullptr : &caller;
                const uint32_t rv = kOps[i].run(fp, c);
                // An operation the row does not offer returns NOT_SUPPORTED without reaching the
                // link.
                if (r.want[i] == kNo) {
                    EXPECT_EQ(rv, COSRet::NOT_SUPPORTED);
                    EXPECT_TRUE(b.seen.empty());
                    continue;
                }
                EXPECT_EQ(rv, 0u);
                ASSERT_EQ(b.seen.size(), 1u);
                if (r.want[i] == kCaller) {
                    EXPECT_EQ(b.seen[0].ctx, c);
                } else {
                    EXPECT_NE(b.seen[0].ctx, nullptr);
                    // The copy is a separate object whose time-out replaces the caller's 777.
                    EXPECT_NE(b.seen[0].ctx, &caller);
                    EXPECT_EQ(b.seen[0].hasTimeout, 1);
                    EXPECT_EQ(b.seen[0].timeoutMs, r.want[i]);
                }
            }
        }
    }
}

}  // namespace

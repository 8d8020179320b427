// Heap allocations of one steady-state exchange on each module road, through
// the fingerprint class as the driver calls it:
//   vendor-class USB   FPAPI_WBFMOCDataFPModule, real libusb on umockdev
//   serial line        FPAPI_SerialMOCFPModule on a pseudo-terminal
//   HID reports        FPAPI_HIDMOCFPModule, real libusb on umockdev
// (the rigs of the match-on-chip variant tests). Run under umockdev-wrapper
// (scripts/bench.sh does it).
//
// Rows: the enrolment state poll while the module waits for a finger
// (getEnrollFPState, DEV_WAITING), and one command (readSysPara, A1). A few
// calls first (buffers kept by the connection are made on first use), then
// kCalls calls counted. Only the calling thread's allocations count: the
// emulated devices answer on threads of their own. Counters: allocs and
// alloc_bytes per call (goal 0), us per call (wall time, the emulated
// device's latency included: not a measure of the library).
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchAlloc.h"
#include "mocvariants/MocUsbRigs.h"

namespace {

namespace R = COSRet;
constexpr int kWarmUp = 4;
constexpr int kCalls = 64;
constexpr size_t kEnrollSlot = 3;

template <class Rig>
void countCalls(benchmark::State& state, Rig& rig, uint32_t expected, std::function<uint32_t()> call) {
    for (int i = 0; i < kWarmUp; ++i) {
        if (call() != expected) {
            state.SkipWithError("the call did not give the expected result");
            return;
        }
    }
    const benchalloc::Totals a0 = benchalloc::thisThread();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        if (call() != expected) {
            state.SkipWithError("the call did not give the expected result");
            return;
        }
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const benchalloc::Totals a1 = benchalloc::thisThread();
    state.counters["allocs"] = static_cast<double>(a1.count - a0.count) / kCalls;
    state.counters["alloc_bytes"] = static_cast<double>(a1.bytes - a0.bytes) / kCalls;
    state.counters["us"] = us / kCalls;
    (void)rig;
}

// Arg 0: the enrolment state poll; 1: readSysPara.
template <class Rig>
void runRoad(benchmark::State& state) {
    Rig rig;
    if (!rig.ready()) {
        state.SkipWithError("rig not reachable (run under umockdev-wrapper)");
        return;
    }
    if (state.range(0) == 0) {
        _COSAPI_EnrollFPMessage m{};
        m.record.kind = COSAPI_FPDATA_INDEX;
        m.record.value.index = kEnrollSlot;
        m.count = 4;
        if (rig.fp.enrollFP(rig.dev(), nullptr, &m) != R::OK) {
            state.SkipWithError("enrolment not started");
            return;
        }
        countCalls(state, rig, R::DEV_WAITING, [&] {
            _COSAPI_FPRecord out{};
            return rig.fp.getEnrollFPState(rig.dev(), nullptr, nullptr, &out);
        });
        rig.fp.abortFP(rig.dev(), nullptr);
    } else {
        countCalls(state, rig, R::OK, [&] {
            _AutoModuleSysParam p{};
            return rig.fp.readSysPara(rig.dev(), nullptr, &p);
        });
    }
}

template <class Rig>
void BM_Road(benchmark::State& state) {
    for (auto _ : state) runRoad<Rig>(state);
}
BENCHMARK_TEMPLATE(BM_Road, mocrig::DataUsbRig)->ArgName("sysparam")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Road, mocrig::SerialRig)->ArgName("sysparam")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Road, mocrig::HidRig)->ArgName("sysparam")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }

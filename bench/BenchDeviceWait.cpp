// CPU cost of an enrolment that waits for a touch that never comes, against
// a loop that sleeps the same pattern.
//
// FingerDevice polls the module's state; each poll is one exchange, and a
// poll that brings nothing new (still waiting) is followed by the driver's
// idle pause. The binding of the module's COS type pauses after each
// transfer as its registry row says, and the emulated module answers each
// state poll after `latency_us` (its answer is held back; the host's read
// waits in the transport when the answer is not there yet).
//
// The baseline is a thread that sleeps the same pattern at the same period,
// without any exchange: what waiting costs when it does nothing else. The
// pattern is taken from the library first (outside the rounds): the pauses
// the polling thread makes per poll (logged through CommUtil_Sleep's seam,
// in order) and the time its answer read waits (the transport's reads
// timed); one turn of the loop makes the same pauses and sleeps the read's
// wait.
// Both sides sleep through the same seam. Each side runs for kWaitMs while
// this thread reads the process's CPU clock around it; sides interleaved,
// one ratio per round (BenchRounds.h). Counters:
//   ratio_min, ratio_median   CPU of the waiting enrolment / CPU of the loop
//   cpu_pct, base_pct         CPU time, percent of one core (medians)
//   polls_s, base_polls_s     polls (loop turns) per second: the same period
//   us_poll                   CPU microseconds per poll (host + emulator)
//   pauses_per_poll, rest_ms  the pattern: pauses, and the read's wait
//   period_ms                 the library's poll period while the pattern
//                             was taken
// The emulator runs inside the transport call on the polling thread, so the
// figures are an upper bound of the driver's own cost.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchLogSink.h"
#include "BenchRounds.h"
#include "CommUtil.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace {

constexpr uint32_t kDevType = 106;
constexpr uint32_t kCosType = 172;
constexpr const char* kPath = "emu:bench-wait";
constexpr long kWaitMs = 600;
constexpr int kRounds = 8;

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const char* kConfig = R"({
  "hw_type": "usb", "usb_id_table": [],
  "driver_config": {"device_name": "bench", "full_name": "bench", "biotype": 0, "stotype": 0, "eigtype": 0,
                    "vertype": 0, "idtype": 0, "bustype": 1},
  "support_pids": [],
  "support_cos_types": [{"cos_type": 172, "sn_binding": 0, "max_user_record_count": 10,
                         "max_total_record_count": 0}],
  "operation_logs": [], "uart_baudrate": 115200, "uart_paths": []
})";

// The emulated module's transport with its answer reads timed while
// g_timeReads is set: the wait inside a read is part of a poll's pattern.
std::atomic<bool> g_timeReads{false};
std::atomic<uint64_t> g_readNs{0};
const _deviceFuncList& seamRow() { return fpemu::DeviceIoSeam::funcList(); }
uint32_t timedSend(void* h, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    if (!g_timeReads.load() || (c != nullptr && c->mode == DEVCTX_MODE_WRITE)) return seamRow().SendCmd(h, c, in, il, out, ol);
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t r = seamRow().SendCmd(h, c, in, il, out, ol);
    g_readNs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    return r;
}
uint32_t forwardEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) { return seamRow().EnumDevice(c, b, l, n); }
uint32_t forwardConnect(const char* p, const _cosDeviceContext* c, void** h) { return seamRow().Connect(p, c, h); }
uint32_t forwardDisConnect(void* h, const _cosDeviceContext* c) { return seamRow().DisConnect(h, c); }
uint32_t forwardReset(void* h, const _deviceContext* c, byte* out, size_t* ol) { return seamRow().Reset(h, c, out, ol); }
const _deviceFuncList kTimedSeam = {forwardEnum, forwardConnect, forwardDisConnect, timedSend, forwardReset};

struct Rig {
    benchlog::Sink logSink;  // the driver's log lines go to a log daemon, as on a system
    std::string dir;
    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    std::unique_ptr<FingerDevice> device;

    bool open() {
        if (!logSink.ok()) return false;
        char tmpl[] = "/tmp/vxbio-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        const std::string path = dir + "/config.json";
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        fputs(kConfig, f);
        fclose(f);
        ConfigManager::setConfigPathForTesting(path);
        ConfigManager::getInstance()->resetForTesting();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, kPath, module.emu);
        if (seam->registrationResult() != 0 || DeviceIo_AddUserDeviceType(kDevType, &kTimedSeam) != 0) return false;
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kCosType;
        std::strncpy(e.name, kPath, sizeof(e.name) - 1);
        device = std::make_unique<FingerDevice>(&e);
        unsigned char already = 0;
        return device->connect(already, 1) == 0;
    }
    void setLatency(uint32_t us) {
        module.emu.withState([us](fpemu::ModuleState& s) {
            s.faults.onlyCommand = fpemu::kCmdState;
            s.faults.delayedAnswers = us == 0 ? 0 : 1000000000u;
            s.faults.delayMs = (us + 999) / 1000;
        });
    }
    unsigned polls() const {
        const auto c = module.emu.snapshot().counters.perCommand;
        auto it = c.find(fpemu::kCmdState);
        return it == c.end() ? 0 : it->second;
    }
    ~Rig() {
        device.reset();
        seam.reset();
        ConfigManager::getInstance()->resetForTesting();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

int ignoreEnroll(int, size_t, const _COSAPI_FPRecord*, void*) { return 0; }

// Every pause of the program goes through CommUtil_Sleep's seam, slept here
// with nanosleep as CommUtil_Sleep itself does; while g_pauses is set, the
// pauses are logged with their thread.
struct Pause {
    std::thread::id thread;
    int ms;
};
std::atomic<std::vector<Pause>*> g_pauses{nullptr};
std::mutex g_pausesMutex;
void pauseSeam(int ms) {
    if (std::vector<Pause>* log = g_pauses.load()) {
        std::lock_guard<std::mutex> lock(g_pausesMutex);
        log->push_back({std::this_thread::get_id(), ms});
    }
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The sleeps of one poll: the pauses in order, then the rest of the period.
struct SleepPattern {
    std::vector<int> pausesMs;
    double restMs = 0;
    double periodMs = 0;
};

// The polling thread's pauses (the thread that paused most) during a window
// of `polls` polls lasting `wallMs`, whose answer reads took `readMs`.
SleepPattern patternOf(const std::vector<Pause>& pauses, unsigned polls, double wallMs, double readMs) {
    SleepPattern p;
    if (polls == 0 || pauses.empty()) return p;
    std::map<std::thread::id, size_t> per;
    for (const auto& x : pauses) ++per[x.thread];
    const auto poller = std::max_element(per.begin(), per.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first;
    std::vector<int> mine;
    for (const auto& x : pauses)
        if (x.thread == poller) mine.push_back(x.ms);
    const size_t perPoll = (mine.size() + polls / 2) / polls;
    p.pausesMs.assign(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(std::min(perPoll, mine.size())));
    p.periodMs = wallMs / polls;
    // The wait inside the read (an answer read that finds its answer there
    // takes microseconds: no wait).
    const double read = readMs / polls;
    p.restMs = read > 0.5 ? read : 0;
    return p;
}

void runEnrollWaiting(benchmark::State& state) {
    Rig rig;
    if (!rig.open()) {
        state.SkipWithError("emulated module not reachable");
        return;
    }
    const uint32_t latencyUs = static_cast<uint32_t>(state.range(0));
    rig.setLatency(latencyUs);
    CommUtil_SetSleepHook(pauseSeam);
    std::vector<double> libPct, basePct, libPolls, basePolls;
    unsigned polls = 0;
    double libCpuMs = 0;
    long windowMs = 3 * kWaitMs;  // the pattern's window: longer, so that the period is exact
    auto measure = [&windowMs](auto&& started, double* pct, double* cpuMs) {
        started();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = processCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
        const double c1 = processCpuMs();
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        *pct = 100.0 * (c1 - c0) / wall;
        *cpuMs = c1 - c0;
        return wall;
    };
    unsigned lastPolls = 0;
    double lastWallMs = 0;
    std::vector<Pause>* calibration = nullptr;  // logs the window's pauses when set
    auto library = [&] {
            auto running = std::async(std::launch::async, [&] { return rig.device->enroll(ignoreEnroll, nullptr); });
            unsigned p0 = 0;
            double pct = 0, cpuMs = 0;
            const double wall = measure(
                [&] {
                    while (rig.module.finger.operation() != fpemu::FingerOp::Enrolling)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    p0 = rig.polls();
                    g_pauses = calibration;
                },
                &pct, &cpuMs);
            g_pauses = nullptr;
            const unsigned p1 = rig.polls();
            rig.device->stopEnroll(5000);
            running.wait();
            polls += p1 - p0;
            libCpuMs += cpuMs;
            libPct.push_back(pct);
            libPolls.push_back(1000.0 * (p1 - p0) / wall);
            lastPolls = p1 - p0;
            lastWallMs = wall;
            return pct > 0 ? pct : -1.0;
        };
    // The pattern, from one window of the library's.
    std::vector<Pause> pauses;
    calibration = &pauses;
    g_readNs = 0;
    g_timeReads = true;
    const bool calibrated = library() > 0;
    g_timeReads = false;
    calibration = nullptr;
    windowMs = kWaitMs;
    const SleepPattern pattern = patternOf(pauses, lastPolls, lastWallMs, static_cast<double>(g_readNs.load()) / 1e6);
    if (!calibrated || pattern.pausesMs.empty()) {
        state.SkipWithError("no poll pattern seen");
        return;
    }
    libPct.clear();
    libPolls.clear();
    polls = 0;
    libCpuMs = 0;
    const auto result = benchrounds::interleave(
        kRounds, 1, library,
        [&] {
            std::atomic<bool> stop{false};
            std::atomic<unsigned> turns{0};
            std::thread loop([&] {
                while (!stop.load()) {
                    for (int ms : pattern.pausesMs) CommUtil_Sleep(ms);
                    if (pattern.restMs > 0)
                        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pattern.restMs));
                    turns.fetch_add(1);
                }
            });
            unsigned t0 = 0;
            double pct = 0, cpuMs = 0;
            const double wall = measure([&] { t0 = turns.load(); }, &pct, &cpuMs);
            const unsigned t1 = turns.load();
            stop = true;
            loop.join();
            basePct.push_back(pct);
            basePolls.push_back(1000.0 * (t1 - t0) / wall);
            return pct > 0 ? pct : -1.0;
        },
        "the waiting enrolment used no CPU time (clock too coarse?)", "the sleeping loop used no CPU time");
    if (!result.error.empty()) {
        state.SkipWithError(result.error.c_str());
        return;
    }
    state.counters["ratio_min"] = result.ratioMin();
    state.counters["ratio_median"] = result.ratioMedian();
    state.counters["cpu_pct"] = benchrounds::median(libPct);
    state.counters["base_pct"] = benchrounds::median(basePct);
    state.counters["polls_s"] = benchrounds::median(libPolls);
    state.counters["base_polls_s"] = benchrounds::median(basePolls);
    state.counters["us_poll"] = polls > 0 ? 1000.0 * libCpuMs / polls : 0;
    state.counters["pauses_per_poll"] = static_cast<double>(pattern.pausesMs.size());
    state.counters["rest_ms"] = pattern.restMs;
    state.counters["period_ms"] = pattern.periodMs;
    CommUtil_SetSleepHook(nullptr);
    state.counters["rounds"] = static_cast<double>(result.ratios.size());
}

void BM_EnrollWaitingForTouch(benchmark::State& state) {
    for (auto _ : state) runEnrollWaiting(state);
}
// Module answer latency of one state poll, microseconds (0: at once).
BENCHMARK(BM_EnrollWaitingForTouch)->ArgName("latency_us")->Arg(0)->Arg(2000)->Arg(20000)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// CPU cost of an enrolment that waits for a touch that never comes.
//
// FingerDevice polls the module's state back to back; each poll is one
// exchange, so the host's CPU time while it waits is the per-poll host cost
// times the polls the module's answer latency allows. The emulated module
// answers each state poll after `latency_us` (its answer is held back; the
// host's read sleeps in the transport meanwhile). Each iteration runs one
// enrolment for kWaitMs, stopped from this thread, and reads the process's
// CPU clock around it. The floor is the same wait with the polling replaced
// by a sleep. Counters:
//   cpu_pct   - CPU time of the process during the wait, percent of one core
//   floor_pct - the same for the sleeping wait (measured in the same run)
//   polls_s   - state polls per second of wait
//   us_poll   - host + emulator CPU microseconds per poll
// The emulator runs inside the transport call on the polling thread, so the
// figures are an upper bound of the driver's own cost.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ConfigManager.h"
#include "FingerDevice.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace {

constexpr uint32_t kDevType = 106;
constexpr uint32_t kCosType = 172;
constexpr const char* kPath = "emu:bench-wait";
constexpr long kWaitMs = 400;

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

struct Rig {
    std::string dir;
    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    std::unique_ptr<FingerDevice> device;

    bool open() {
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

void BM_EnrollWaitingForTouch(benchmark::State& state) {
    Rig rig;
    if (!rig.open()) {
        state.SkipWithError("emulated module not reachable");
        return;
    }
    rig.setLatency(static_cast<uint32_t>(state.range(0)));
    double cpu = 0, floorCpu = 0, wall = 0;
    unsigned polls = 0;
    for (auto _ : state) {
        // The floor: the same wait, asleep.
        const double f0 = processCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        floorCpu += processCpuMs() - f0;

        const unsigned p0 = rig.polls();
        auto running = std::async(std::launch::async, [&] { return rig.device->enroll(ignoreEnroll, nullptr); });
        while (rig.module.finger.operation() != fpemu::FingerOp::Enrolling)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = processCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        const double c1 = processCpuMs();
        const auto t1 = std::chrono::steady_clock::now();
        const unsigned p1 = rig.polls();
        rig.device->stopEnroll(5000);
        running.wait();
        cpu += c1 - c0;
        wall += std::chrono::duration<double, std::milli>(t1 - t0).count();
        polls += p1 - p0;
    }
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["floor_pct"] = wall > 0 ? 100.0 * floorCpu / wall : 0;
    state.counters["polls_s"] = wall > 0 ? 1000.0 * polls / wall : 0;
    state.counters["us_poll"] = polls > 0 ? 1000.0 * cpu / polls : 0;
}
// Module answer latency of one state poll, microseconds (0: at once).
BENCHMARK(BM_EnrollWaitingForTouch)->Arg(0)->Arg(1000)->Arg(2000)->Arg(8000)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

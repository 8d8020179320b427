// Whole exchanges with the fingerprint module, host side against the module
// emulator behind the DeviceIo test transport: one binding round trip
// (plain, SM4 channel, cascade pieces), the fingerprint object's state poll,
// and the C interface's enumeration and connect/disconnect.
//
// The emulator runs on the caller's thread inside the transport call, so the
// times include its work; the "allocs"/"alloc_bytes" counters are the host's
// alone (transport calls run in a DeviceScope, counted as "dev_allocs").
// "transfers" and "wire_bytes" are per iteration, as the transport saw them;
// "dev_ns" is the time per iteration spent inside transport calls (the
// emulator's work and the test transport's bookkeeping): the host's own time
// is the real time minus dev_ns.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "COSAPI.h"
#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "DeviceIo.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace {

namespace R = COSRet;

// Device type of the match-on-chip module; its first COS type is the one the
// library builds classes for.
constexpr uint32_t kDevType = 106;
constexpr uint32_t kMainCos = 172;
constexpr uint8_t kCmdEcho = 0x5A;  // emulator-only command: answers its data back
constexpr uint64_t kHousekeepEvery = 64;

// --- the transport, metered -----------------------------------------------------
std::atomic<uint64_t> g_transfers{0};
std::atomic<uint64_t> g_wireBytes{0};
std::atomic<uint64_t> g_deviceNs{0};  // time spent inside the transport and the emulator

// Device side of one transport call: its allocations and its time are kept
// apart from the host's.
class InDevice {
public:
    InDevice() : m_start(std::chrono::steady_clock::now()) {}
    ~InDevice() {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start);
        g_deviceNs.fetch_add(static_cast<uint64_t>(ns.count()), std::memory_order_relaxed);
    }
    InDevice(const InDevice&) = delete;
    InDevice& operator=(const InDevice&) = delete;

private:
    benchalloc::DeviceScope m_scope;
    std::chrono::steady_clock::time_point m_start;
};

const _deviceFuncList& seam() { return fpemu::DeviceIoSeam::funcList(); }
uint32_t meteredEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) {
    InDevice d;
    return seam().EnumDevice(c, b, l, n);
}
uint32_t meteredConnect(const char* p, const _cosDeviceContext* c, void** h) {
    InDevice d;
    return seam().Connect(p, c, h);
}
uint32_t meteredDisConnect(void* h, const _cosDeviceContext* c) {
    InDevice d;
    return seam().DisConnect(h, c);
}
uint32_t meteredSend(void* h, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    InDevice d;
    const uint32_t r = seam().SendCmd(h, c, in, il, out, ol);
    g_transfers.fetch_add(1, std::memory_order_relaxed);
    size_t moved = 0;
    if (c != nullptr && c->mode == DEVCTX_MODE_WRITE) moved = il;
    else if (r == 0 && ol != nullptr) moved = *ol;
    g_wireBytes.fetch_add(moved, std::memory_order_relaxed);
    return r;
}
uint32_t meteredReset(void* h, const _deviceContext* c, byte* out, size_t* ol) {
    InDevice d;
    return seam().Reset(h, c, out, ol);
}
const _deviceFuncList kMetered = {meteredEnum, meteredConnect, meteredDisConnect, meteredSend, meteredReset};

// Emulated module behind the metered transport as device type 106.
struct Rig {
    PrivateDeviceIoTable table;  // empty: enumeration sees the emulated module alone
    fpemu::FingerModule module;
    fpemu::DeviceIoSeam seam{kDevType, "emu:bench", module.emu};
    _deviceIoHandle* dev = nullptr;
    bool registered = false;

    Rig() {
        registered = seam.registrationResult() == 0 && DeviceIo_AddUserDeviceType(kDevType, &kMetered) == 0;
        module.emu.setCommand(kCmdEcho, [](fpemu::ModuleState&, const fpemu::Request& r) {
            return fpemu::Reply{fpemu::kStatusOk, r.data, false};
        });
    }
    ~Rig() {
        if (dev != nullptr) DeviceIo_DisConnect_Ex(dev, nullptr);
    }
    bool open() {
        const _COSAPI_ENUM_ELEMENT e = seam.element();
        return registered && DeviceIo_Connect_Ex(&e, nullptr, &dev) == 0;
    }
    // open(), or the benchmark skipped with the reason.
    bool openOrSkip(benchmark::State& state) {
        if (open()) return true;
        state.SkipWithError("emulated module not reachable");
        return false;
    }
    // Drops what the emulator and transport keep of past exchanges.
    void forget() {
        benchalloc::DeviceScope d;
        seam.clearTransfers();
        module.emu.withState([](fpemu::ModuleState& s) { s.history.clear(); });
    }
    // Every kHousekeepEvery iterations, outside the timing.
    void housekeep(benchmark::State& state, uint64_t& n) {
        if (++n % kHousekeepEvery != 0) return;
        state.PauseTiming();
        forget();
        state.ResumeTiming();
    }
};

// Per-iteration transport counters alongside the allocation counters.
class WireMeter {
public:
    WireMeter() : m_transfers(g_transfers.load()), m_bytes(g_wireBytes.load()), m_deviceNs(g_deviceNs.load()) {}
    void report(benchmark::State& state) const {
        using C = benchmark::Counter;
        state.counters["transfers"] = C(static_cast<double>(g_transfers.load() - m_transfers), C::kAvgIterations);
        state.counters["wire_bytes"] = C(static_cast<double>(g_wireBytes.load() - m_bytes), C::kAvgIterations);
        state.counters["dev_ns"] = C(static_cast<double>(g_deviceNs.load() - m_deviceNs), C::kAvgIterations);
        m_alloc.report(state, true);
    }

private:
    uint64_t m_transfers;
    uint64_t m_bytes;
    uint64_t m_deviceNs;
    benchalloc::Meter m_alloc;
};

_cosDeviceContext timedContext() {
    _cosDeviceContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 1000;
    return ctx;
}

// Sets a session key on both sides (IV from the module, as at connect).
const CmdCryptParam* startSm4Channel(Rig& rig, BaseAPIEx_WBFKey& bind) {
    static const std::array<uint8_t, 16> key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const auto iv = rig.module.emu.snapshot().info.iv;
    rig.module.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey = key; });
    bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(), iv.size());
    bind.m_cryptInUse = &bind.m_crypt;
    return bind.m_cryptInUse;
}

// The host side of a binding round trip, as the API classes do it: the
// binding kept, a command set and an answer set per exchange.
struct Host {
    BaseAPIEx_WBFKey bind;
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx = timedContext();
    // A new binding first reads what an earlier connection left on the line
    // (one short read): done once here, outside the timing.
    void settle(Rig& rig) {
        CmdSet_SModule answer;
        exchange(rig, nullptr, 0xB7, nullptr, 0, answer);
        rig.forget();
    }
    // True when the exchange went through and the module answered status 0.
    bool exchange(Rig& rig, const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t len,
                  CmdSet_SModule& answer) {
        CmdSet_SModule command;
        command.compose(cmd, data, len);
        answer.resetInData();
        return bind.sendCommand(rig.dev, &ctx, crypt, nullptr, &param, &command, &answer) == R::OK &&
               answer.m_status == 0;
    }
};

// --- one binding round trip ------------------------------------------------------------
// Arg 0: plain; 1: SM4 channel; 2: cascade pieces (53-byte payloads, 60 on the wire).
void BM_SendCommand_DeviceInfo(benchmark::State& state) {
    Rig rig;
    if (!rig.openOrSkip(state)) return;
    Host host;
    host.settle(rig);
    const CmdCryptParam* crypt = state.range(0) == 1 ? startSm4Channel(rig, host.bind) : nullptr;
    host.bind.set_cascade_communicate(state.range(0) == 2);
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        CmdSet_SModule answer;
        if (!host.exchange(rig, crypt, 0xA1, nullptr, 0, answer) || answer.m_inLen < 38) {
            state.SkipWithError("A1 exchange failed");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
}
BENCHMARK(BM_SendCommand_DeviceInfo)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->MinTime(0.1)->UseRealTime();

// The same plain A1 exchange with every frame-sized block freshly mapped
// (see benchalloc::ColdPages): the price of the per-call buffers when the
// heap cannot keep them.
void BM_SendCommand_DeviceInfo_ColdPages(benchmark::State& state) {
    benchalloc::ColdPages cold;
    Rig rig;
    if (!rig.openOrSkip(state)) return;
    Host host;
    host.settle(rig);
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        CmdSet_SModule answer;
        if (!host.exchange(rig, nullptr, 0xA1, nullptr, 0, answer)) {
            state.SkipWithError("A1 exchange failed");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
}
BENCHMARK(BM_SendCommand_DeviceInfo_ColdPages)->MinTime(0.1)->UseRealTime();

// A command carrying `bytes` of data, answered with the same data.
void BM_SendCommand_Echo(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    Rig rig;
    if (!rig.openOrSkip(state)) return;
    Host host;
    host.settle(rig);
    host.bind.set_cascade_communicate(state.range(1) != 0);
    const CmdCryptParam* crypt = state.range(2) != 0 ? startSm4Channel(rig, host.bind) : nullptr;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        CmdSet_SModule answer;
        if (!host.exchange(rig, crypt, kCmdEcho, data.data(), data.size(), answer) || answer.m_inLen != bytes) {
            state.SkipWithError("echo exchange failed");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * bytes));
}
BENCHMARK(BM_SendCommand_Echo)
    ->ArgNames({"bytes", "cascade", "sm4"})
    ->ArgsProduct({{1024, 16384}, {0, 1}, {0, 1}})
    ->MinTime(0.1)->UseRealTime();

// --- the fingerprint object ----------------------------------------------------------------
_COSAPI_VerifyFPMessage verifySlot(size_t slot) {
    _COSAPI_VerifyFPMessage m;
    std::memset(&m, 0, sizeof(m));
    m.mode = COSAPI_VERIFY_MODE_RECORD;
    m.u.record.kind = COSAPI_FPDATA_INDEX;
    m.u.record.value.index = slot;
    return m;
}

// The fingerprint object on a rig whose slot kSlot holds finger kFinger;
// `verify` asks for that slot.
struct FpObjects {
    static constexpr uint16_t kSlot = 7;
    static constexpr uint32_t kFinger = 11;
    BaseAPIEx_WBFKey binding;
    COSFeature_FPModule feature;
    FPAPI_WBFMOCFPModule fp{&binding};
    const _COSAPI_VerifyFPMessage verify = verifySlot(kSlot);
    explicit FpObjects(Rig& rig) {
        feature.listVerify = 1;
        binding.m_feature = &feature;
        rig.module.finger.storeTemplate(kSlot, kFinger);
    }
    // The new binding's quiet read, once, outside the timing.
    void settle(Rig& rig) {
        size_t n = 0;
        fp.getFPList(rig.dev, nullptr, nullptr, &n);
        rig.forget();
    }
    // One verification state poll (F1).
    uint32_t poll(Rig& rig, _COSAPI_VerifyFPResult& res) {
        std::memset(&res, 0, sizeof(res));
        size_t count = 0;
        return fp.getVerifyFPState(rig.dev, nullptr, nullptr, &res, &count);
    }
};

// One state poll (F1) of a running verification with no finger on the sensor.
void BM_VerifyStatePoll(benchmark::State& state) {
    Rig rig;
    FpObjects o(rig);
    if (!rig.open() || o.fp.verifyFP(rig.dev, nullptr, &o.verify) != R::OK) {
        state.SkipWithError("verification not started");
        return;
    }
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        _COSAPI_VerifyFPResult res;
        if (o.poll(rig, res) != R::DEV_WAITING) {
            state.SkipWithError("poll did not report waiting");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
}
BENCHMARK(BM_VerifyStatePoll)->MinTime(0.1)->UseRealTime();

// A whole verification: start (32), one touch, the poll that reports the match.
void BM_VerifyMatch(benchmark::State& state) {
    Rig rig;
    FpObjects o(rig);
    if (!rig.openOrSkip(state)) return;
    o.settle(rig);
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        if (o.fp.verifyFP(rig.dev, nullptr, &o.verify) != R::OK) {
            state.SkipWithError("verification not started");
            break;
        }
        {
            benchalloc::DeviceScope d;
            rig.module.finger.queueTouch(fpemu::TouchKind::Good, FpObjects::kFinger);
        }
        _COSAPI_VerifyFPResult res;
        if (o.poll(rig, res) != R::OK || res.record.value.index != FpObjects::kSlot) {
            state.SkipWithError("no match reported");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
}
BENCHMARK(BM_VerifyMatch)->MinTime(0.1)->UseRealTime();

// --- the C interface ----------------------------------------------------------------------
// Count query, then the list (the caller's usual two calls).
void BM_COSAPI_EnumDevice(benchmark::State& state) {
    Rig rig;
    std::vector<_COSAPI_ENUM_ELEMENT> all(16);
    size_t found = 0;
    WireMeter meter;
    for (auto _ : state) {
        size_t count = 0;
        if (COSAPI_EnumDevice(nullptr, nullptr, &count) != R::OK || count > all.size() ||
            COSAPI_EnumDevice(nullptr, all.data(), &count) != R::OK || count == 0) {
            state.SkipWithError("enumeration failed");
            break;
        }
        found = count;
    }
    meter.report(state);
    state.counters["elements"] = static_cast<double>(found);
}
BENCHMARK(BM_COSAPI_EnumDevice)->MinTime(0.1)->UseRealTime();

// Connect (transport open and the module's start-up exchanges) and disconnect.
void BM_COSAPI_ConnectDisconnect(benchmark::State& state) {
    Rig rig;
    std::vector<_COSAPI_ENUM_ELEMENT> all(16);
    size_t count = all.size();
    const _COSAPI_ENUM_ELEMENT* mainElement = nullptr;
    if (COSAPI_EnumDevice(nullptr, all.data(), &count) == R::OK)
        for (size_t i = 0; i < count && mainElement == nullptr; ++i)
            if (all[i].type == kMainCos) mainElement = &all[i];
    if (mainElement == nullptr) {
        state.SkipWithError("module not enumerated");
        return;
    }
    uint64_t n = 0;
    WireMeter meter;
    for (auto _ : state) {
        _COSAPIContext* conn = nullptr;
        if (COSAPI_Connect(mainElement, nullptr, &conn) != R::OK || COSAPI_DisConnect(conn, nullptr) != R::OK) {
            state.SkipWithError("connect/disconnect failed");
            break;
        }
        rig.housekeep(state, n);
    }
    meter.report(state);
}
// COS type 172 pauses 10 ms after every transfer (registry), so a cycle
// takes about 40 ms of wall time: a fixed, small iteration count.
BENCHMARK(BM_COSAPI_ConnectDisconnect)->Iterations(25)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }

// Firmware transfer to the emulated module in its binary loader, behind the
// real libusb on a umockdev testbed (run under umockdev-wrapper; scripts/
// bench.sh does it), against a bare baseline that makes exactly the library's
// transfers.
//
// The library's transfers and pauses of one whole update are logged
// (UsbTransferLog.h: handle, endpoint, length asked for, time-out, bytes
// moved, result, digest of the bytes; pauses in milliseconds) and the
// baseline is that log replayed with bare libusb calls on the same handle to
// the same loader, rearmed the same way, which does the same work for the
// same bytes. Before anything is timed the bench checks that the replay's
// log equals the library's; every timed update of either side is checked
// against it again. Sides interleaved (BenchRounds.h): ratio_min and
// ratio_median are library / bare per round, lib_ms and base_ms per update.
//
// Rows: the binary loader's update through its class over a binding without
// pause, and through the C interface on the loader's COS type, whose binding
// pauses 1 ms after every transfer as the registry row says (the baseline
// makes the same pauses).
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "BenchRounds.h"
#include "COSAPI.h"
#include "DevAPI_WBFFPLoader.h"
#include "DeviceIo.h"
#include "DeviceIoTable.h"
#include "FpDeviceMgmtCommands.h"
#include "FpLoaderCommands.h"
#include "FpModuleUsbAdapter.h"
#include "UsbTransferLog.h"
#include "VendorConstants.h"
#include "capi/PrivateDeviceIoTable.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kLoaderProductId = 0x8050;  // device type 116: binary loader COS 200
constexpr uint32_t kLoaderCos = 200;
constexpr size_t kBlock = 4096;
// Rounds of tens of milliseconds each: on a loaded machine twelve of them
// moved the median by several percent from run to run; thirty hold it.
constexpr int kRounds = 30;
constexpr int kReps = 3;

struct Rig {
    PrivateDeviceIoTable table;  // the loader's device type alone
    std::unique_ptr<usbemu::UsbEmulation> usb;
    fpemu::FpModuleEmulator emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt = fpemu::installDeviceMgmtCommands(emu);
    std::shared_ptr<fpemu::LoaderModule> loader = fpemu::installLoader(emu, mgmt, fpemu::LoaderKind::Binary);
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    usbemu::EmulatedUsbDevice* loaderDev = nullptr;
    const char* error = nullptr;

    Rig() {
        if (!usbemu::UsbEmulation::available()) {
            error = "run under umockdev-wrapper";
            return;
        }
        usblog::install();
        table.put(0, 116, &g_USBWBF_Common96_FuncList);
        usb = std::make_unique<usbemu::UsbEmulation>();
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(emu);
        loaderDev = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kLoaderProductId), peer.get());
        peer->attach(*loaderDev);
        rearm();
    }
    ~Rig() {
        if (usb && loaderDev != nullptr) usb->remove(*loaderDev);
        peer.reset();
        usb.reset();
    }
    // False (and the benchmark skipped with the reason) when the rig is not.
    bool ready(benchmark::State& state) const {
        if (error != nullptr) state.SkipWithError(error);
        return error == nullptr;
    }
    // The loader device as an element of type `type` (a device type below
    // the C interface, a COS type above it).
    _COSAPI_ENUM_ELEMENT element(uint32_t type) const {
        _COSAPI_ENUM_ELEMENT e;
        std::memset(&e, 0, sizeof(e));
        e.type = type;
        std::strncpy(e.name, loaderDev->path().c_str(), sizeof(e.name) - 1);
        return e;
    }
    // The loader ready for the next image (the last one restarted the module).
    void rearm() {
        loader->with([](fpemu::LoaderState& l) {
            l.active = true;
            l.apdus.clear();
            l.lines.clear();
        });
    }
};

std::vector<uint8_t> image(size_t blocks) {
    std::vector<uint8_t> b(blocks * kBlock - 100);  // the last block filled
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
    return b;
}

// Checks the bare replay of the library's update, then runs the rounds.
template <class Update>
void runAgainstBare(benchmark::State& state, Rig& rig, const std::vector<uint8_t>& img, Update update) {
    std::string error;
    usblog::Log script;
    // A new binding first reads what an earlier connection left on the line
    // (one short read): one update first, outside the log.
    rig.rearm();
    if (update() != 0) error = "the library's first update failed";
    rig.rearm();
    if (error.empty()) {
        usblog::Recording rec(script, true);
        if (update() != 0) error = "the library's update failed";
    }
    if (error.empty() && script.empty()) error = "the library made no transfer (is libusb_bulk_transfer wrapped?)";
    if (error.empty()) {
        usblog::Log bare;
        rig.rearm();
        usblog::Recording rec(bare);
        const bool replayed = usblog::replay(script);
        const std::string diff = usblog::compare(script, bare);
        if (!replayed || !diff.empty()) error = "the bare replay's transfers differ from the library's: " + diff;
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    usblog::Log log;
    log.reserve(script.size() + 8);
    bool logsMatch = true;
    using benchrounds::Clock;
    auto side = [&](auto&& body) {
        log.clear();
        rig.rearm();
        const auto t0 = Clock::now();
        bool ok = false;
        {
            usblog::Recording rec(log);
            ok = body();
        }
        const double ns = benchrounds::nsSince(t0);
        logsMatch &= usblog::compare(script, log).empty();
        return ok ? ns : -1.0;
    };
    const auto result = benchrounds::interleave(
        kRounds, kReps, [&] { return side([&] { return update() == 0; }); },
        [&] { return side([&] { return usblog::replay(script); }); }, "a library update failed",
        "a bare transfer failed");
    if (!logsMatch) {
        state.SkipWithError("a timed update's transfers differ from the checked ones");
        return;
    }
    benchrounds::report(state, result, 1, "ms");
    size_t transfers = 0, pauses = 0;
    for (const auto& t : script) (t.kind == usblog::Transfer::Pause ? pauses : transfers) += 1;
    state.counters["transfers"] = static_cast<double>(transfers);
    state.counters["pauses"] = static_cast<double>(pauses);
    state.counters["image_KiB"] = static_cast<double>(img.size()) / 1024.0;
}

// The loader class over a binding without pause: the library's own cost.
void runClass(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) return;
    const _COSAPI_ENUM_ELEMENT e = rig.element(116);
    _deviceIoHandle* dev = nullptr;
    if (DeviceIo_Connect_Ex(&e, nullptr, &dev) != 0) {
        state.SkipWithError("loader not reachable");
        return;
    }
    BaseAPIEx_WBFKey binding;
    DevAPI_WBFFPLoader2 loader(&binding);
    const auto img = image(static_cast<size_t>(state.range(0)));
    runAgainstBare(state, rig, img, [&] {
        return loader.updateCOS(dev, nullptr, img.data(), img.size(), nullptr, nullptr, 1);
    });
    DeviceIo_DisConnect_Ex(dev, nullptr);
}
void BM_FirmwareUpdate_Class(benchmark::State& state) {
    for (auto _ : state) runClass(state);
}
BENCHMARK(BM_FirmwareUpdate_Class)->ArgName("blocks")->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();

// The C interface on the loader's COS type (1 ms pause after each transfer).
void runCosApi(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) return;
    const _COSAPI_ENUM_ELEMENT e = rig.element(kLoaderCos);
    _COSAPIContext* conn = nullptr;
    if (COSAPI_Connect(&e, nullptr, &conn) != 0) {
        state.SkipWithError("loader not reachable");
        return;
    }
    const auto img = image(static_cast<size_t>(state.range(0)));
    runAgainstBare(state, rig, img, [&] {
        return COSAPI_FPModule_UpdateCOS(conn, nullptr, img.data(), img.size(), nullptr, nullptr);
    });
    COSAPI_DisConnect(conn, nullptr);
}
void BM_FirmwareUpdate_COSAPI(benchmark::State& state) {
    for (auto _ : state) runCosApi(state);
}
BENCHMARK(BM_FirmwareUpdate_COSAPI)->ArgName("blocks")->Arg(16)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }

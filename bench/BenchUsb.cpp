// The round trip of one module command over the emulated USB device (real
// libusb, umockdev testbed; run under umockdev-wrapper, scripts/bench.sh does
// it): the library's whole stack (binding, vendor-class transport) against a
// bare baseline that makes exactly the transfers the library makes.
//
// The library's transfers of one exchange are logged (UsbTransferLog.h:
// handle, endpoint, length asked for, time-out, bytes moved, result, digest
// of the bytes) and the baseline is that log replayed with bare libusb calls
// on the same handle, to the same emulated module, which does the same work
// for the same bytes. Before anything is timed the bench checks that the
// replay's log equals the library's; every timed batch of either side is
// checked against it again. Sides interleaved (BenchRounds.h): ratio_min and
// ratio_median are library / bare per round; lib_us and base_us per round trip.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "BenchRounds.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "UsbTransferLog.h"
#include "VendorConstants.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kProductId = 0x8020;  // a match-on-chip module of device type 106
constexpr int kRounds = 30;
constexpr int kReps = 4;
constexpr int kBatch = 8;

_deviceIoHandle* connect(usbemu::EmulatedUsbDevice& device) {
    _COSAPI_ENUM_ELEMENT elements[64];
    size_t count = 64;
    if (DeviceIo_EnumDevice_Ex(nullptr, elements, &count) != 0) return nullptr;
    _deviceIoHandle* dev = nullptr;
    for (size_t i = 0; i < count && dev == nullptr; ++i)
        if (device.path() == elements[i].name && DeviceIo_Connect_Ex(&elements[i], nullptr, &dev) != 0) dev = nullptr;
    return dev;
}

// `one` repeated `times` times.
usblog::Log repeated(const usblog::Log& one, int times) {
    usblog::Log all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

void runRoundTrip(benchmark::State& state) {
    if (!usbemu::UsbEmulation::available()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    usblog::install();
    fpemu::FingerModule module;
    fpemu::FpModuleUsbPeer peer(module.emu);
    usbemu::UsbEmulation usb;
    usbemu::EmulatedUsbDevice& device = usb.add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &peer);
    peer.attach(device);
    _deviceIoHandle* dev = connect(device);
    if (dev == nullptr) {
        state.SkipWithError("emulated module not reachable");
        return;
    }
    BaseAPIEx_WBFKey bind;
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 1000;
    CmdSet_SModule command, answer;
    command.compose(0xA1, nullptr, 0);
    auto exchange = [&] {
        answer.resetInData();
        return bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &command, &answer) == COSRet::OK &&
               answer.m_status == 0;
    };

    std::string error;
    usblog::Log script;
    {
        // A new binding first reads what an earlier connection left on the
        // line (one short read): done once here, outside the log.
        const bool settled = exchange();
        usblog::Recording rec(script, true);
        if (!settled || !exchange()) error = "the library's exchange failed";
    }
    if (error.empty() && script.empty()) error = "the library made no transfer (is libusb_bulk_transfer wrapped?)";
    for (const auto& t : script)
        if (error.empty() && t.kind != usblog::Transfer::Pause && t.handle != script.front().handle)
            error = "the library's exchange used two handles";
    if (error.empty()) {
        usblog::Log bare;
        usblog::Recording rec(bare);
        const bool replayed = usblog::replay(script);
        const std::string diff = usblog::compare(script, bare);
        if (!replayed || !diff.empty()) error = "the bare replay's transfers differ from the library's: " + diff;
    }
    if (!error.empty()) {
        DeviceIo_DisConnect_Ex(dev, nullptr);
        state.SkipWithError(error.c_str());
        return;
    }

    const usblog::Log expected = repeated(script, kBatch);
    usblog::Log log;
    log.reserve(expected.size() + 8);
    bool logsMatch = true;
    using benchrounds::Clock;
    const auto result = benchrounds::interleave(
        kRounds, kReps,
        [&] {
            log.clear();
            bool ok = true;
            const auto t0 = Clock::now();
            {
                usblog::Recording rec(log);
                for (int i = 0; i < kBatch; ++i) ok &= exchange();
            }
            const double ns = benchrounds::nsSince(t0);
            logsMatch &= usblog::compare(expected, log).empty();
            return ok ? ns : -1.0;
        },
        [&] {
            log.clear();
            bool ok = true;
            const auto t0 = Clock::now();
            {
                usblog::Recording rec(log);
                for (int i = 0; i < kBatch; ++i) ok &= usblog::replay(script);
            }
            const double ns = benchrounds::nsSince(t0);
            logsMatch &= usblog::compare(expected, log).empty();
            return ok ? ns : -1.0;
        },
        "a library exchange failed", "a bare transfer failed");
    DeviceIo_DisConnect_Ex(dev, nullptr);
    if (!logsMatch) {
        state.SkipWithError("a timed batch's transfers differ from the checked ones");
        return;
    }
    benchrounds::report(state, result, kBatch, "us");
    state.counters["transfers"] = static_cast<double>(script.size());
}

void BM_UsbRoundTrip_StackVersusBare(benchmark::State& state) {
    for (auto _ : state) runRoundTrip(state);
}
BENCHMARK(BM_UsbRoundTrip_StackVersusBare)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }

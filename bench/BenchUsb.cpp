// The round trip of one module command over the emulated USB device (real
// libusb, umockdev testbed): the library's whole stack (binding, vendor-class
// transport) against a bare libusb OUT + IN of the same bytes, in the same
// harness and the same run. Run under umockdev-wrapper (scripts/bench.sh).
//
// Each iteration runs a batch of bare round trips on a handle of its own,
// then a batch of library exchanges on a DeviceIo connection (one device
// interface can be claimed by one handle at a time). Counters:
//   stack_us, bare_us  per round trip
//   ratio              stack_us / bare_us
#include <benchmark/benchmark.h>

#include <libusb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "VendorConstants.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kProductId = 0x8020;  // a match-on-chip module of device type 106
constexpr int kBatch = 32;

using Clock = std::chrono::steady_clock;

double bareBatch(usbemu::EmulatedUsbDevice& device, const std::vector<uint8_t>& frame, bool* ok) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return *ok = false, 0;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && h == nullptr; ++i) {
        if (libusb_get_bus_number(list[i]) == device.busNumber() &&
            libusb_get_device_address(list[i]) == device.deviceAddress())
            if (libusb_open(list[i], &h) != 0) h = nullptr;
    }
    libusb_free_device_list(list, 1);
    double ns = 0;
    if (h != nullptr && libusb_claim_interface(h, 0) == 0) {
        std::vector<uint8_t> in(16384);
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            int done = 0;
            *ok &= libusb_bulk_transfer(h, 0x01, const_cast<uint8_t*>(frame.data()), static_cast<int>(frame.size()),
                                        &done, 1000) == 0;
            *ok &= libusb_bulk_transfer(h, 0x81, in.data(), static_cast<int>(in.size()), &done, 1000) == 0;
        }
        ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        libusb_release_interface(h, 0);
    } else {
        *ok = false;
    }
    if (h != nullptr) libusb_close(h);
    libusb_exit(ctx);
    return ns;
}

double stackBatch(usbemu::EmulatedUsbDevice& device, bool* ok) {
    _COSAPI_ENUM_ELEMENT elements[64];
    size_t count = 64;
    if (DeviceIo_EnumDevice_Ex(nullptr, elements, &count) != 0) return *ok = false, 0;
    _deviceIoHandle* dev = nullptr;
    for (size_t i = 0; i < count && dev == nullptr; ++i)
        if (device.path() == elements[i].name && DeviceIo_Connect_Ex(&elements[i], nullptr, &dev) != 0) dev = nullptr;
    if (dev == nullptr) return *ok = false, 0;
    BaseAPIEx_WBFKey bind;
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 1000;
    CmdSet_SModule command, answer;
    command.compose(0xA1, nullptr, 0);
    answer.resetInData();
    *ok &= bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &command, &answer) == COSRet::OK;  // the quiet read
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        answer.resetInData();
        *ok &= bind.sendCommand(dev, &ctx, nullptr, nullptr, &param, &command, &answer) == COSRet::OK;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    DeviceIo_DisConnect_Ex(dev, nullptr);
    return ns;
}

void BM_UsbRoundTrip_StackVersusBare(benchmark::State& state) {
    if (!usbemu::UsbEmulation::available()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    fpemu::FingerModule module;
    fpemu::FpModuleUsbPeer peer(module.emu);
    usbemu::UsbEmulation usb;
    usbemu::EmulatedUsbDevice& device = usb.add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &peer);
    peer.attach(device);
    // The same bytes the library writes for A1 without a key.
    const std::vector<uint8_t> frame = {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                                        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB4, 0x83};
    double bare = 0, stack = 0;
    uint64_t batches = 0;
    bool ok = true;
    for (auto _ : state) {
        bare += bareBatch(device, frame, &ok);
        stack += stackBatch(device, &ok);
        ++batches;
    }
    if (!ok) state.SkipWithError("a transfer failed");
    const double n = static_cast<double>(batches * kBatch);
    state.counters["bare_us"] = bare / n / 1000.0;
    state.counters["stack_us"] = stack / n / 1000.0;
    state.counters["ratio"] = bare > 0 ? stack / bare : 0;
}
BENCHMARK(BM_UsbRoundTrip_StackVersusBare)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

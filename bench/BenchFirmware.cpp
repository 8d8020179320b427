// Firmware transfer to the emulated module in its binary loader, behind the
// real libusb on a umockdev testbed (run under umockdev-wrapper), against the
// floor of the same harness: a bare libusb bulk OUT of the same block frames
// to a device that only swallows them.
//
// Each iteration transfers one image both ways, alternately, so drift of the
// machine hits both alike. The reported time is the library's (manual time);
// the counters:
//   ratio     floor time / library time over the whole run (1.0: no cost
//             above moving the bytes; the goal is at least 0.9)
//   ratio_exchange   the same against a second floor: each bare OUT followed
//             by a bare IN of a 9-byte answer, the one-answer-per-block
//             pattern the loader protocol asks for (what is left below 1.0
//             is the library's own cost)
//   lib_MBps, floor_MBps   image bytes per second
//   host_share, host_us_per_block   the library's time outside the
//             transport's transfers (the transport is timed through its
//             dispatch row), as a share of the update and per block
// Rows: the binary loader's update through its class over a binding without
// pause, and through the C interface on the loader's COS type, whose binding
// pauses 1 ms after every transfer as the registry row says.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "COSAPI.h"
#include "DevAPI_WBFFPLoader.h"
#include "DeviceIo.h"
#include "FpDeviceMgmtCommands.h"
#include "FpLoaderCommands.h"
#include "FpModuleUsbAdapter.h"
#include "DeviceIoTable.h"
#include "VendorConstants.h"
#include "capi/PrivateDeviceIoTable.h"
#include "harness/UsbEmulation.h"

namespace {

constexpr uint16_t kLoaderProductId = 0x8050;  // device type 116: binary loader COS 200
constexpr uint32_t kLoaderCos = 200;
constexpr uint16_t kSinkProductId = 0x7FFE;    // in no device table
constexpr size_t kBlock = 4096;

using Clock = std::chrono::steady_clock;

// The vendor-class USB transport of the loader's device type, with the time
// spent inside its transfers summed up (what is left of an update is the
// library's own time).
std::atomic<uint64_t> g_transportNs{0};
const _deviceFuncList& usbRow() { return g_USBWBF_Common96_FuncList; }
uint32_t timedSend(void* h, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    const auto t0 = Clock::now();
    const uint32_t r = usbRow().SendCmd(h, c, in, il, out, ol);
    g_transportNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
                            std::memory_order_relaxed);
    return r;
}
uint32_t forwardEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) { return usbRow().EnumDevice(c, b, l, n); }
uint32_t forwardConnect(const char* p, const _cosDeviceContext* c, void** h) { return usbRow().Connect(p, c, h); }
uint32_t forwardDisConnect(void* h, const _cosDeviceContext* c) { return usbRow().DisConnect(h, c); }
uint32_t forwardReset(void* h, const _deviceContext* c, byte* out, size_t* ol) { return usbRow().Reset(h, c, out, ol); }
const _deviceFuncList kTimedUsb = {forwardEnum, forwardConnect, forwardDisConnect, timedSend, forwardReset};

// Swallows every OUT transfer and owes one fixed answer (tag frame with
// status word 9000) for each; an IN transfer takes the next one owed.
class SinkPeer : public usbemu::UsbBytePeer {
public:
    void hostWrote(uint8_t, const uint8_t*, size_t) override { owed.fetch_add(1, std::memory_order_relaxed); }
    size_t hostRead(uint8_t, uint8_t* buf, size_t max) override {
        if (owed.load(std::memory_order_relaxed) == 0 || max < sizeof(kAnswer)) return 0;
        owed.fetch_sub(1, std::memory_order_relaxed);
        std::memcpy(buf, kAnswer, sizeof(kAnswer));
        return sizeof(kAnswer);
    }
    static constexpr uint8_t kAnswer[9] = {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x02, 0x90, 0x00};
    std::atomic<uint64_t> owed{0};
};

// The write-block frames of an image as the library sends them: tag header,
// APDU 00 32 01 00 10 02, the block (filled with FF), its BE16 sum.
std::vector<std::vector<uint8_t>> blockFrames(const std::vector<uint8_t>& image) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t off = 0; off < image.size(); off += kBlock) {
        std::vector<uint8_t> f = {0x56, 0x58, 0x52, 0x44, 0xC0, 0x10, 0x08, 0x00, 0x32, 0x01, 0x00, 0x10, 0x02};
        const size_t n = std::min(kBlock, image.size() - off);
        f.insert(f.end(), image.begin() + static_cast<std::ptrdiff_t>(off),
                 image.begin() + static_cast<std::ptrdiff_t>(off + n));
        f.resize(13 + kBlock, 0xFF);
        unsigned sum = 0;
        for (size_t i = 13; i < f.size(); ++i) sum += f[i];
        f.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
        f.push_back(static_cast<uint8_t>(sum & 0xFF));
        frames.push_back(std::move(f));
    }
    return frames;
}

struct Rig {
    PrivateDeviceIoTable table;  // the loader's device type alone, through the timed transport
    std::unique_ptr<usbemu::UsbEmulation> usb;
    fpemu::FpModuleEmulator emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt = fpemu::installDeviceMgmtCommands(emu);
    std::shared_ptr<fpemu::LoaderModule> loader = fpemu::installLoader(emu, mgmt, fpemu::LoaderKind::Binary);
    std::unique_ptr<fpemu::FpModuleUsbPeer> peer;
    SinkPeer sink;
    usbemu::EmulatedUsbDevice* loaderDev = nullptr;
    libusb_context* ctx = nullptr;
    libusb_device_handle* sinkHandle = nullptr;
    const char* error = nullptr;

    Rig() {
        if (!usbemu::UsbEmulation::available()) {
            error = "run under umockdev-wrapper";
            return;
        }
        table.put(0, 116, &kTimedUsb);
        usb = std::make_unique<usbemu::UsbEmulation>();
        peer = std::make_unique<fpemu::FpModuleUsbPeer>(emu);
        loaderDev = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kLoaderProductId), peer.get());
        peer->attach(*loaderDev);
        usb->add(usbemu::vendorClassDevice(kMakerUsbVendorId, kSinkProductId, false), &sink);
        loader->with([](fpemu::LoaderState& l) { l.active = true; });
        if (libusb_init(&ctx) != 0 ||
            (sinkHandle = libusb_open_device_with_vid_pid(ctx, kMakerUsbVendorId, kSinkProductId)) == nullptr ||
            libusb_claim_interface(sinkHandle, 0) != 0)
            error = "sink device not reachable";
    }
    ~Rig() {
        if (sinkHandle != nullptr) {
            libusb_release_interface(sinkHandle, 0);
            libusb_close(sinkHandle);
        }
        if (ctx != nullptr) libusb_exit(ctx);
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
    // The frames written with bare bulk OUT transfers; with `answers`, each
    // followed by a bare bulk IN of the answer (the exchange pattern).
    bool floor(const std::vector<std::vector<uint8_t>>& frames, bool answers) {
        sink.owed = 0;
        uint8_t in[512];
        for (const auto& f : frames) {
            int done = 0;
            if (libusb_bulk_transfer(sinkHandle, 0x01, const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()),
                                     &done, 5000) != 0 ||
                done != static_cast<int>(f.size()))
                return false;
            if (answers && (libusb_bulk_transfer(sinkHandle, 0x81, in, sizeof(in), &done, 5000) != 0 ||
                            done != static_cast<int>(sizeof(SinkPeer::kAnswer))))
                return false;
        }
        return true;
    }
};

std::vector<uint8_t> image(size_t blocks) {
    std::vector<uint8_t> b(blocks * kBlock - 100);  // the last block filled
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
    return b;
}

// Runs the iterations: the floor, then `update` (the library), alternately.
template <class Update>
void runAgainstFloor(benchmark::State& state, Rig& rig, const std::vector<uint8_t>& img, Update update) {
    const auto frames = blockFrames(img);
    double libNs = 0, floorNs = 0, exchangeNs = 0;
    const uint64_t transport0 = g_transportNs.load();
    for (auto _ : state) {
        rig.rearm();
        const auto f0 = Clock::now();
        const bool outOk = rig.floor(frames, false);
        const auto x0 = Clock::now();
        const bool exchangeOk = rig.floor(frames, true);
        const auto f1 = Clock::now();
        if (!outOk || !exchangeOk) {
            state.SkipWithError("bare bulk transfer failed");
            return;
        }
        exchangeNs += std::chrono::duration<double, std::nano>(f1 - x0).count();
        const uint32_t rv = update();
        const auto l1 = Clock::now();
        if (rv != 0) {
            state.SkipWithError("update failed");
            return;
        }
        const double lib = std::chrono::duration<double, std::nano>(l1 - f1).count();
        floorNs += std::chrono::duration<double, std::nano>(x0 - f0).count();
        libNs += lib;
        state.SetIterationTime(lib / 1e9);
    }
    const double bytes = static_cast<double>(img.size()) * static_cast<double>(state.iterations());
    const double hostNs = libNs - static_cast<double>(g_transportNs.load() - transport0);
    state.counters["host_share"] = libNs > 0 ? hostNs / libNs : 0;
    state.counters["host_us_per_block"] =
        hostNs / 1e3 / static_cast<double>(frames.size()) / static_cast<double>(state.iterations());
    state.counters["ratio"] = libNs > 0 ? floorNs / libNs : 0;
    state.counters["ratio_exchange"] = libNs > 0 ? exchangeNs / libNs : 0;
    state.counters["lib_MBps"] = libNs > 0 ? bytes / libNs * 1e3 : 0;
    state.counters["floor_MBps"] = floorNs > 0 ? bytes / floorNs * 1e3 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The loader class over a binding without pause: the library's own cost.
void BM_FirmwareUpdate_Class(benchmark::State& state) {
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
    runAgainstFloor(state, rig, img, [&] {
        return loader.updateCOS(dev, nullptr, img.data(), img.size(), nullptr, nullptr, 1);
    });
    DeviceIo_DisConnect_Ex(dev, nullptr);
}
BENCHMARK(BM_FirmwareUpdate_Class)->ArgName("blocks")->Arg(16)->Arg(64)->UseManualTime()->MinTime(0.5);

// The C interface on the loader's COS type (1 ms pause after each transfer).
void BM_FirmwareUpdate_COSAPI(benchmark::State& state) {
    Rig rig;
    if (!rig.ready(state)) return;
    const _COSAPI_ENUM_ELEMENT e = rig.element(kLoaderCos);
    _COSAPIContext* conn = nullptr;
    if (COSAPI_Connect(&e, nullptr, &conn) != 0) {
        state.SkipWithError("loader not reachable");
        return;
    }
    const auto img = image(static_cast<size_t>(state.range(0)));
    runAgainstFloor(state, rig, img, [&] {
        return COSAPI_FPModule_UpdateCOS(conn, nullptr, img.data(), img.size(), nullptr, nullptr);
    });
    COSAPI_DisConnect(conn, nullptr);
}
BENCHMARK(BM_FirmwareUpdate_COSAPI)->ArgName("blocks")->Arg(16)->UseManualTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }

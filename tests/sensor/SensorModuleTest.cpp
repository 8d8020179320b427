// The sensor-only classes, one table of class x operation: the command and
// data that reach the emulated module (or NOT_SUPPORTED with nothing sent),
// the answer handling (null buffer, short buffer, short parameter answer).
// Built twice: the vendor-class classes behind the real libusb (umockdev),
// and the serial classes on a pseudo-terminal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "FPAPI_SensorModule.h"
#include "VendorConstants.h"
#include "emulator/FpProfiles.h"

#include "harness/RigChecks.h"
#ifdef SENSOR_OVER_USB
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/UsbEmulation.h"
#else
#include "serial/PtyPort.h"
#endif

namespace {

using fpemu::Bytes;
namespace R = COSRet;

// One class under test: its name, a factory taking the file's binding, and flags for what it
// offers (type-4 image, sensor parameters, frame capture).
struct ClassRow {
    const char* name;
    std::function<FPAPI*(void* binding)> make;
    bool type4;
    bool params;
    bool frame;
};

// Casts the untyped pointer to the class's Binding type, so the caller must pass a binding of that
// type; both builds pass &Rig::binding of the Binding alias.
template <class C>
FPAPI* makeOf(void* b) {
    return new C(static_cast<typename C::Binding*>(b));
}

#ifdef SENSOR_OVER_USB
using Binding = BaseAPIEx_WBFKey;
// The MOS row offers neither the type-4 image nor sensor parameters.
const ClassRow kClasses[] = {
    {"FPAPI_WBFMOHFPModule", makeOf<FPAPI_WBFMOHFPModule>, true, true, true},
    {"FPAPI_WBFMOH160FPModule", makeOf<FPAPI_WBFMOH160FPModule>, true, true, true},
    {"FPAPI_WBFMOH96FPModule", makeOf<FPAPI_WBFMOH96FPModule>, true, true, true},
    {"FPAPI_WBFMOSFPModule", makeOf<FPAPI_WBFMOSFPModule>, false, false, false},
};

// Without umockdev the emulation is never created and handle stays null, so ready() is false and
// REQUIRE_RIG stops the test.
struct Rig {
    fpemu::FamilyModule mod{fpemu::ModuleFamily::UsbMoh};
    fpemu::FpModuleUsbPeer peer{mod.emu};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    _deviceIoHandle* handle = nullptr;
    // This build hands the operations a null context.
    _cosDeviceContext* ctx = nullptr;
    Binding binding;
    Rig() {
        if (!usbemu::UsbEmulation::available()) return;
        usb = std::make_unique<usbemu::UsbEmulation>();
        auto& d = usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, 0x0F09), &peer);
        // Attached after add, once the emulated device exists.
        peer.attach(d);
        handle = rigcheck::connectEnumerated(d.path());
    }
    ~Rig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        // The emulation, which was given the peer, goes right after the disconnect, while peer and
        // mod still exist.
        usb.reset();
    }
    // Null when umockdev is usable, else rigcheck's message.
    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};
#else
using Binding = BaseAPIEx_SerialFPModule;
const ClassRow kClasses[] = {
    {"FPAPI_SerialMOH80FPModule", makeOf<FPAPI_SerialMOH80FPModule>, true, true, false},
    {"FPAPI_SerialMOHFPModule", makeOf<FPAPI_SerialMOHFPModule>, true, true, true},
    {"FPAPI_SerialMOSFPModule", makeOf<FPAPI_SerialMOSFPModule>, false, false, false},
    {"FPAPI_SerialBIOSFPModule", makeOf<FPAPI_SerialBIOSFPModule>, false, false, false},
};

struct Rig {
    fpemu::FamilyModule mod{fpemu::ModuleFamily::SerialMoh};
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{mod.emu};
    // Answered exchanges on the pseudo-terminal get a 1000 ms time-out.
    PtyPort port{&peer, 1000};
    _cosDeviceContext* ctx = &port.ctx;
    Binding binding;
    // Runs during construction; it depends on port being declared, and so built, before it.
    bool opened = port.open();
    bool ready() const { return opened; }
    void* dev() { return port.dev; }
};
#endif

Bytes sensorImage(Rig& r, uint8_t cmd) {
    return r.mod.sensor->with([cmd](fpemu::SensorState& s) { return s.images[cmd]; });
}
// Hands back the requests the emulated sensor recorded and clears them, so each check sees only
// what was sent since the last call.
std::vector<fpemu::Request> taken(Rig& r) {
    return r.mod.sensor->with([](fpemu::SensorState& s) {
        auto v = s.requests;
        s.requests.clear();
        return v;
    });
}
void expectSent(Rig& r, uint8_t cmd, const Bytes& data) {
    const auto q = taken(r);
    // Exactly one request must have reached the module.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].cmd, cmd);
    EXPECT_EQ(q[0].data, data);
}
void expectNothingSent(Rig& r) { EXPECT_TRUE(taken(r).empty()); }

TEST(SensorModules, ClassByOperation) {
    for (const ClassRow& c : kClasses) {
        SCOPED_TRACE(c.name);
        Rig r;
        REQUIRE_RIG(r, c.name);
        std::unique_ptr<FPAPI> fp(c.make(&r.binding));
        void* h = r.dev();

        // Calibration sends command 0x40 and abort sends 0xF2, both with no data.
        EXPECT_EQ(fp->calibrateFP(h, r.ctx), 0u);
        expectSent(r, 0x40, {});
        EXPECT_EQ(fp->abortFP(h, r.ctx), 0u);
        expectSent(r, 0xF2, {});

        // Image types 0-2.
        for (uint8_t type = 0; type < 3; ++type) {
            // Image type t uses command 0x43 + t: 0 gives 0x43, 1 gives 0x44, 2 gives 0x45.
            const Bytes want = sensorImage(r, static_cast<uint8_t>(0x43 + type));
            std::vector<uint8_t> buf(want.size());
            size_t len = buf.size();
            ASSERT_EQ(fp->getSensorImage(h, r.ctx, type, buf.data(), &len), 0u);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), want);
            expectSent(r, static_cast<uint8_t>(0x43 + type), {});
        }
        // Type 4: a frame with data 00, or not offered.
        {
            std::vector<uint8_t> buf(1000);
            size_t len = buf.size();
            // Where offered, type 4 goes out as command 0x22 with mode byte 0x00, and 120 bytes
            // come back.
            const uint32_t rv = fp->getSensorImage(h, r.ctx, 4, buf.data(), &len);
            if (c.type4) {
                EXPECT_EQ(rv, 0u);
                EXPECT_EQ(len, 120u);
                expectSent(r, 0x22, {0x00});
            } else {
                EXPECT_EQ(rv, R::NOT_SUPPORTED);
                expectNothingSent(r);
            }
        }
        for (uint8_t type : {3, 5, 0xFF}) {
            uint8_t b[8];
            size_t len = sizeof b;
            EXPECT_EQ(fp->getSensorImage(h, r.ctx, type, b, &len), R::NOT_SUPPORTED) << int(type);
            // A null length pointer gives ARGUMENTBAD even for these types; neither call sends
            // anything.
            EXPECT_EQ(fp->getSensorImage(h, r.ctx, type, b, nullptr), R::ARGUMENTBAD) << int(type);
        }
        expectNothingSent(r);

        // Null buffer: the length only. One byte short: refused, length kept.
        const Bytes img = sensorImage(r, 0x44);
        size_t len = 0;
        // A null buffer still runs the read and returns only the image's length.
        ASSERT_EQ(fp->getSensorImage(h, r.ctx, 1, nullptr, &len), 0u);
        EXPECT_EQ(len, img.size());
        // Filled with 0xEE so the check below shows the refused read wrote nothing into it.
        std::vector<uint8_t> shortBuf(img.size() - 1, 0xEE);
        len = shortBuf.size();
        EXPECT_EQ(fp->getSensorImage(h, r.ctx, 1, shortBuf.data(), &len), R::BUFFER_TOO_SMALL);
        EXPECT_EQ(len, img.size() - 1);
        EXPECT_EQ(shortBuf, std::vector<uint8_t>(img.size() - 1, 0xEE));
        // Discards the requests of the two reads above.
        taken(r);

        // Sensor parameters: low bytes, 16-byte block; read back 3 bytes.
        const _COSAPI_FPSensorParam set = {0x1234, 0x56, 0xAB789};
        _COSAPI_FPSensorParam got = {7, 7, 7};
        if (c.params) {
            ASSERT_EQ(fp->setFPSensorParam(h, r.ctx, &set), 0u);
            Bytes block(16, 0);
            block[0] = 0x34;
            block[1] = 0x56;
            block[2] = 0x89;
            expectSent(r, 0x47, block);
            ASSERT_EQ(fp->getFPSensorParam(h, r.ctx, &got), 0u);
            EXPECT_EQ(got.param1, 0x34u);
            EXPECT_EQ(got.param2, 0x56u);
            EXPECT_EQ(got.param3, 0x89u);
            expectSent(r, 0x46, {});
            // A two-byte parameter answer is too short: the read fails and got keeps its earlier
            // values.
            r.mod.sensor->with([](fpemu::SensorState& s) { s.params = {1, 2}; });
            EXPECT_EQ(fp->getFPSensorParam(h, r.ctx, &got), R::RECEIVE_DATA_INVALID);
            EXPECT_EQ(got.param1, 0x34u);
            EXPECT_EQ(got.param3, 0x89u);
            EXPECT_EQ(fp->setFPSensorParam(h, r.ctx, nullptr), R::ARGUMENTBAD);
        } else {
            // Not offered: nothing is sent and got keeps its 7s.
            EXPECT_EQ(fp->setFPSensorParam(h, r.ctx, &set), R::NOT_SUPPORTED);
            EXPECT_EQ(fp->getFPSensorParam(h, r.ctx, &got), R::NOT_SUPPORTED);
            EXPECT_EQ(got.param1, 7u);
        }
        taken(r);
        // The slots these modules do not offer keep their defaults.
        EXPECT_EQ(fp->enrollFP(h, r.ctx, nullptr), R::NOT_SUPPORTED);
        EXPECT_EQ(fp->getFPList(h, r.ctx, nullptr, nullptr), R::NOT_SUPPORTED);
        expectNothingSent(r);
    }
}

// Frame capture (non-virtual): 0x22 with the mode byte on the classes that
// offer it.
TEST(SensorModules, CaptureFrame) {
#ifdef SENSOR_OVER_USB
    Rig r;
    REQUIRE_RIG(r, "vendor-class USB");
    FPAPI_WBFMOHFPModule with(&r.binding);
    FPAPI_WBFMOSFPModule without(&r.binding);
#else
    Rig r;
    REQUIRE_RIG(r, "serial line");
    FPAPI_SerialMOHFPModule with(&r.binding);
    FPAPI_SerialMOH80FPModule without(&r.binding);
#endif
    std::vector<uint8_t> buf(64);
    size_t len = buf.size();
    // Mode 1 goes out as 0x22 with data 01; the 64-byte frame fills the buffer exactly.
    ASSERT_EQ(with.captureFrame(r.dev(), r.ctx, 1, buf.data(), &len), 0u);
    EXPECT_EQ(len, 64u);
    expectSent(r, 0x22, {0x01});
    // One byte short: refused, and len keeps 63.
    len = 63;
    EXPECT_EQ(with.captureFrame(r.dev(), r.ctx, 1, buf.data(), &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 63u);
    // Discards the refused read's request before checking the unsupported class sends nothing.
    taken(r);
    EXPECT_EQ(without.captureFrame(r.dev(), r.ctx, 1, buf.data(), &len), R::NOT_SUPPORTED);
    expectNothingSent(r);
}

TEST(SensorModules, MissingObjects) {
    FPAPI_WBFMOHFPModule noBinding(nullptr);
    // With no binding the call fails with BASEAPI_INVALID before any device use, so null handle
    // and context suffice.
    EXPECT_EQ(noBinding.calibrateFP(nullptr, nullptr), R::BASEAPI_INVALID);
    BaseAPIEx_SerialFPModule b;
    FPAPI_SerialMOHFPModule noParser(&b);
    // Without its parser, each operation that exchanges a command fails with RECVPARSER_INVALID.
    noParser.dropParserForTest();
    size_t len = 0;
    EXPECT_EQ(noParser.abortFP(nullptr, nullptr), R::RECVPARSER_INVALID);
    EXPECT_EQ(noParser.getSensorImage(nullptr, nullptr, 0, nullptr, &len), R::RECVPARSER_INVALID);
}

}  // namespace

// The vendor-class USB SKF keys' threaded rows over the real libusb
// (umockdev testbed): 217 and 220 (the key's APDUs as tag payloads) and 218
// (the UART-bridged key: module frames in C1/C0 pieces, the key sending its
// states by itself). Each is connected through the C interface and runs one
// enrolment followed by the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "ThreadedPoll.h"
#include "FPAPI_MOCAdvModule.h"
#include "FPAPI_SKFAdvKey.h"
#include "FpModuleUsbAdapter.h"
#include "VendorConstants.h"
#include "emulator/FpKeyStateGate.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

namespace R = COSRet;
constexpr uint16_t kVendorPid = 0x0F09;  // a vendor-class row

TEST(ThreadedSkfUsb, TheUsbKeyRowsConnectAndEnrol) {
    SKIP_WITHOUT_UMOCKDEV();
    struct Case {
        uint32_t cos;
        bool uart;
    };
    for (const Case c : {Case{217, false}, Case{220, false}, Case{218, true}}) {
        SCOPED_TRACE(c.cos);
        fpemu::FpKeyApduPeer key(fpemu::KeyDialect::Skf);
        fpemu::FpModuleEmulator emu;
        fpemu::FpKeyStateGate gate(emu, key,
                                   c.uart ? fpemu::FpKeyStateGate::Carrier::ModuleCommand
                                          : fpemu::FpKeyStateGate::Carrier::TagPayload,
                                   c.uart);
        fpemu::FpModuleUsbPeer peer(emu);
        usbemu::UsbEmulation usb;
        auto& dev = usb.add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kVendorPid), &peer);
        peer.attach(dev);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = c.cos;
        std::snprintf(e.name, sizeof e.name, "%s", dev.path().c_str());
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
        FPAPI* fp = conn->instance->m_fpAPI;
        if (c.uart)
            EXPECT_NE(dynamic_cast<FPAPI_SKFAdvUartUKey*>(fp), nullptr);
        else
            EXPECT_NE(dynamic_cast<FPAPI_SKFAdvUKey*>(fp), nullptr);

        key.enroll(0, 7);
        key.finger().model().queueGoodTouches(2, 42);
        _COSAPI_EnrollFPMessage m{};
        ASSERT_EQ(COSAPI_EnrollFP(conn, nullptr, &m), 0u);
        if (c.uart)
            for (int i = 0; i < 10; ++i) {
                const uint8_t s = gate.pushState();
                if (s == 0xE1 || s == 0xE2 || s == 0xE3) break;
            }
        _COSAPI_FPRecord out{};
        const uint32_t r = threaded::pollEnrollUntilFinal(conn, &out);
        EXPECT_EQ(r, R::OK);
        EXPECT_EQ(out.value.index, 1u);
        EXPECT_EQ(key.finger().model().fingerAt(1), std::optional<uint32_t>(42u));
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    }
}

}  // namespace

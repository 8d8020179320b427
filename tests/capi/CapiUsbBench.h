// The emulated match-on-chip module behind the real libusb (umockdev
// testbed), driven through the C interface, with time-outs and the module's
// pauses scaled down for tests. Needs umockdev-wrapper.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "VendorConstants.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace capiusb {

using fpemu::ModuleState;

namespace R = COSRet;

constexpr uint16_t kProductId = 0x8020;  // a match-on-chip product of device type 106
constexpr uint32_t kMainCos = 172;
constexpr uint64_t kCallerTimeoutMs = 300;
// USB endpoint addresses: the high bit set makes 0x81 an IN (device-to-host) endpoint, and 0x01 is
// the OUT endpoint.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;
constexpr uint32_t kEnrolledFinger = 11;
constexpr uint32_t kNewFinger = 12;
constexpr uint32_t kForeignFinger = 99;
constexpr size_t kEnrolledSlot = 5;
constexpr size_t kNewSlot = 6;
constexpr size_t kSpareSlot = 9;  // the slot the delete step removes

class UsbBench {
public:
    // Without umockdev the constructor returns early with m_device left null, so ready() is false
    // and no other member that needs the device may be used. The module's own peer serves the
    // device unless another peer is passed in; it is attached either way.
    explicit UsbBench(usbemu::UsbBytePeer* peer = nullptr) : m_peer(m_module.emu) {
        if (!usbemu::UsbEmulation::available()) return;
        m_usb = std::make_unique<usbemu::UsbEmulation>();
        m_device = &m_usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId),
                               peer != nullptr ? peer : &m_peer);
        m_peer.attach(*m_device);
        m_module.emu.withState([](ModuleState& s) { s.info.capacity = 60; });
    }
    // Disconnects before the emulation is torn down, so COSAPI_DisConnect still finds the emulated
    // device.
    ~UsbBench() {
        disconnect();
        m_usb.reset();
    }

    // Null when the emulation can run; otherwise the reason to give for skipping.
    static const char* absent() { return usbemu::UsbEmulation::available() ? nullptr : rigcheck::kNoUmockdev; }
    bool ready() const { return m_device != nullptr; }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    usbemu::EmulatedUsbDevice& device() { return *m_device; }
    fpemu::FpModuleUsbPeer& modulePeer() { return m_peer; }

    // Enumerates in two calls: the first, with no buffer, only reports the count, and the second
    // fills a vector of that size. The match needs both this device's path and the main COS type;
    // with none, a zeroed element is returned and the test fails.
    _COSAPI_ENUM_ELEMENT element() {
        size_t count = 0;
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        for (size_t i = 0; i < count; ++i)
            if (m_device->path() == all[i].name && all[i].type == kMainCos) return all[i];
        ADD_FAILURE() << "the emulated module was not enumerated";
        return _COSAPI_ENUM_ELEMENT{};
    }

    // After a successful connect, both exchange time-outs drop to 300 ms, but only when the FP
    // object is the WBF match-on-chip class. Otherwise the check fails and the time-outs stay as
    // they were.
    uint32_t connect() {
        _COSAPI_ENUM_ELEMENT e = element();
        const uint32_t r = COSAPI_Connect(&e, nullptr, &conn);
        if (r != 0) return r;
        auto* fp = dynamic_cast<FPAPI_WBFMOCFPModule*>(conn->instance->m_fpAPI);
        EXPECT_NE(fp, nullptr);
        if (fp != nullptr) fp->setExchangeTimeouts(kCallerTimeoutMs, kCallerTimeoutMs);
        binding()->m_sleepAfterMs = 0;  // the module's pause after each transfer, scaled down too
        return 0;
    }
    void disconnect() {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        conn = nullptr;
    }
    // Needs a live conn; yields null when the binding is not a BaseAPIEx_WBFKey.
    BaseAPIEx_WBFKey* binding() { return dynamic_cast<BaseAPIEx_WBFKey*>(conn->instance->m_baseAPI); }

    // Returns the same member each time, cleared and refilled, so a new call overwrites the
    // context an earlier call handed out.
    _cosDeviceContext* ctx() {
        m_ctx = _cosDeviceContext{};
        m_ctx.timeout.hasTimeout = 1;
        m_ctx.timeout.timeoutMs = kCallerTimeoutMs;
        return &m_ctx;
    }

    _COSAPIContext* conn = nullptr;

private:
    fpemu::FingerModule m_module;
    fpemu::FpModuleUsbPeer m_peer;
    std::unique_ptr<usbemu::UsbEmulation> m_usb;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    _cosDeviceContext m_ctx{};
};

// Takes its argument by value and sorts that copy.
std::vector<size_t> sorted(std::vector<size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The module's slots, as the module holds them.
std::vector<size_t> moduleSlots(UsbBench& b) {
    std::vector<size_t> v;
    for (uint16_t s : b.finger().enrolledSlots()) v.push_back(s);
    return v;
}

// One list through the C interface; false when the call failed.
bool listSlots(UsbBench& b, std::vector<size_t>* out) {
    // n carries the buffer capacity in (64) and the count of records out; on a failing call *out
    // is left as it was.
    _COSAPI_FPRecord recs[64]{};
    size_t n = 64;
    const uint32_t r = COSAPI_GetFPList(b.conn, b.ctx(), recs, &n);
    if (r != 0) return false;
    out->clear();
    for (size_t i = 0; i < n; ++i) out->push_back(recs[i].value.index);
    return true;
}

// Asks for two touches into the given slot; the message is freed whatever the call returns.
uint32_t startEnroll(UsbBench& b, size_t slot) {
    _COSAPI_EnrollFPMessage* m = nullptr;
    EXPECT_EQ(COSAPI_NewEnrollFPMessage(1, &m), 0u);
    COSAPI_InitFPRecord_Index(&m->record, slot);
    m->count = 2;
    const uint32_t r = COSAPI_EnrollFP(b.conn, b.ctx(), m);
    COSAPI_DeleteEnrollFPMessage(m, 1);
    return r;
}

// Verifies against the one record at the given index, then frees the message.
uint32_t startVerify(UsbBench& b, size_t slot) {
    _COSAPI_VerifyFPMessage m{};
    COSAPI_InitVerifyFPMessage(&m);
    m.mode = COSAPI_VERIFY_MODE_RECORD;
    COSAPI_InitFPRecord_Index(&m.u.record, slot);
    const uint32_t r = COSAPI_VerifyFP(b.conn, b.ctx(), &m);
    COSAPI_FreeVerifyFPMessage(&m);
    return r;
}

}  // namespace capiusb

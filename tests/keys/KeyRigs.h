// Test rigs of the key devices: each puts the smart-key emulator behind the
// transport its family really uses and makes the family's device API over a
// binding connected to it.
//   HID       umockdev HID-class device, HID report emulator (id D0, no ack)
//   SPI       the SPI bridge on a test device type (119) of the dispatch
//   serial    a pseudo-terminal line
//   UKey      umockdev vendor-class device, tag frames
//   UartUKey  the same in cascade (C1/C0 pieces)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "DevAPI_SKFKey.h"
#include "HidReportEmulator.h"
#include "ScriptedTransport.h"
#include "SmartKeyEmulator.h"
#include "harness/PtyHarness.h"
#include "harness/UsbEmulation.h"
#include "serial/PtyPort.h"
#include "usb/UsbWbfFixture.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSpiKeyType = 119;
constexpr uint32_t kHidType = 5;  // a HID row of the transport (product 0x0102)
constexpr uint16_t kHidPid = 0x0102;

inline Bytes hex(const std::string& s) {
    Bytes b;
    std::string digits;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// One key of one family, connected.
struct KeyRig {
    virtual ~KeyRig() = default;
    const char* name = "";
    fpemu::SmartKeyEmulator key;
    std::unique_ptr<DevAPI> dev;
    void* handle = nullptr;
    _cosDeviceContext* ctx = nullptr;
    // What the family's raw pass-through carries for an APDU.
    virtual Bytes rawRequest(const Bytes& apdu) const { return apdu; }
    // The raw answer the family's pass-through returns for an APDU answer.
    virtual Bytes rawAnswer(const Bytes& answer) const { return answer; }
    bool clears = true;       // offers clear COS
    bool moduleSets = true;   // its codec carries module commands (A9)
    // Every byte the host wrote so far has reached the key: for checks of
    // what it received after a call it refused or did not answer, and that
    // nothing was sent. The other rigs hand it over within the call.
    virtual bool drained() { return true; }
};

struct HidRig : KeyRig {
    HidRig(usbemu::UsbEmulation& emu, std::function<_deviceIoHandle*(const std::string&, uint32_t)> connect)
        : reports(format(), [this](const fpemu::HidBytes& f) { return key.answerFrame(f); }), peer(reports) {
        name = "HID";
        auto& d = emu.add(fpemu::hidClassDevice(usbwbftest::M, kHidPid), &peer);
        path = d.path(0);
        handle = connect(path, kHidType);
        binding.reset(new BaseAPIEx_HIDKey(0));  // SKFCore: no acknowledgement report
        dev.reset(new DevAPI_SKFKey(binding.get()));
        c.timeout.hasTimeout = 1;
        c.timeout.timeoutMs = 2000;
        ctx = &c;
    }
    static fpemu::HidReportFormat format() {
        fpemu::HidReportFormat f;
        f.ack = false;
        return f;
    }
    fpemu::HidReportEmulator reports;
    fpemu::HidReportUsbPeer peer;
    std::unique_ptr<BaseAPIEx_HIDKey> binding;
    std::string path;
    _cosDeviceContext c{};
};

struct SpiRig : KeyRig {
    // `chunk`: the most the bridge hands out per read.
    explicit SpiRig(size_t chunk = 4096) : bridge(key, chunk) {
        name = "SPI";
        clears = true;
        moduleSets = false;  // the bridge codec carries APDUs and streams only
        EXPECT_EQ(scripted::Transport::instance().install(kSpiKeyType, [this](const scripted::Call& c) {
            scripted::Reply r;
            if (c.mode == DEVCTX_MODE_WRITE) {
                if (!bridge.write(c.in)) r.code = 0x80000001;
                return r;
            }
            r.bytes = bridge.read(c.outCapacity);
            return r;
        }),
                  0u);
        h = scripted::Transport::handle(kSpiKeyType);
        handle = &h;
        binding.reset(new BaseAPIEx_SPIKey());
        binding->m_sleepMs = [](uint64_t) {};
        dev.reset(new DevAPI_SKFSPIKey(binding.get()));
    }
    ~SpiRig() override { DeviceIo_DeleteUserDeviceType(kSpiKeyType); }
    fpemu::SpiKeyBridge bridge;
    _deviceIoHandle h{};
    std::unique_ptr<BaseAPIEx_SPIKey> binding;
};

struct SerialRig : KeyRig {
    // Every exchange is answered: the time-out only ends a wait that fails (on
    // a loaded machine the line's thread answered after more than a second).
    SerialRig() : line(key), linePeer(line), port(&linePeer, 5000) {
        name = "serial";
        clears = false;
        EXPECT_TRUE(port.open());
        handle = port.dev;
        ctx = &port.ctx;
        binding.reset(new BaseAPIEx_SerialFPModule());
        dev.reset(new DevAPI_SKFSerial(binding.get()));
    }
    // The line is read by another thread, which a loaded machine may run late.
    bool drained() override { return port.pty.waitDrained(); }
    fpemu::SerialKeyLine line;
    ptyharness::DevicePeer<fpemu::SerialKeyLine> linePeer;
    PtyPort port;
    std::unique_ptr<BaseAPIEx_SerialFPModule> binding;
};

struct UsbKeyRig : KeyRig {
    UsbKeyRig(usbemu::UsbEmulation& emu, std::function<_deviceIoHandle*(const std::string&, uint32_t)> connect,
              bool cascade)
        : peer(key, cascade) {
        name = cascade ? "UART UKey" : "UKey";
        clears = !cascade;
        auto& d = emu.add(usbemu::vendorClassDevice(usbwbftest::M, usbwbftest::kMohKrvPid, false), &peer);
        handle = connect(d.path(0), usbwbftest::kTypeMohKrv);
        binding.reset(new BaseAPIEx_WBFKey());
        binding->set_cascade_communicate(cascade);
        binding->set_default_timeout(2000);
        if (cascade)
            dev.reset(new DevAPI_SKFUartUKey(binding.get()));
        else
            dev.reset(new DevAPI_SKFUKey(binding.get()));
    }
    // The UART bridge carries module frames: a raw request is one.
    Bytes rawRequest(const Bytes& apdu) const override {
        return peer.cascadeMode() ? fpemu::buildModuleFrame(0, apdu) : apdu;
    }
    Bytes rawAnswer(const Bytes& answer) const override {
        return peer.cascadeMode() ? fpemu::buildModuleFrame(0, answer) : answer;
    }
    fpemu::SmartKeyUsbPeer peer;
    std::unique_ptr<BaseAPIEx_WBFKey> binding;
};

}  // namespace keytest

// The connect sweep's emulated devices: the transport a device type has,
// and one bench that holds the emulated device of one connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FpModuleDeviceIoAdapter.h"
#include "ScsiBotUsbPeer.h"
#include "ScsiSgSeam.h"
#include "ScsiTargetEmulator.h"
#include "HidReportEmulator.h"
#include "ScriptedTransport.h"
#include "SmartKeyEmulator.h"
#include "VendorConstants.h"
#include "harness/PtyHarness.h"
#include "harness/UsbEmulation.h"

namespace sweep {

// --- The transport of a device type ----------------------------------------------------

// None: no row of the built-in table; Other: a transport without a device
// here (the Bluetooth stubs).
enum class Wire { Usb, Hid, Ccid, Serial, Scsi, Bot, None, Other };

inline const char* wireName(Wire w) {
    switch (w) {
        case Wire::Usb: return "vendor-class USB";
        case Wire::Hid: return "HID";
        case Wire::Ccid: return "CCID";
        case Wire::Serial: return "serial";
        case Wire::Scsi: return "SCSI generic";
        case Wire::Bot: return "USB mass storage";
        case Wire::None: return "a test transport";
        default: return "other";
    }
}

// --- One emulated device -------------------------------------------------------------

// The device of one connection: its emulator objects, the transport's
// harness and the path the transport opens.
struct Bench {
    std::vector<std::shared_ptr<void>> keep;  // emulator objects, freed last
    std::unique_ptr<usbemu::UsbBytePeer> usbPeer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* usbDevice = nullptr;
    std::unique_ptr<ptyharness::LinePeer> linePeer;
    std::unique_ptr<ptyharness::PtyHarness> pty;
    std::unique_ptr<scsiemu::ScsiPersonality> personality;
    std::unique_ptr<scsiemu::ScsiTargetEmulator> target;
    std::unique_ptr<scsiemu::ScsiSgSeam> seam;
    std::unique_ptr<fpemu::DeviceIoSeam> userType;  // a test transport under the row's device type
    std::string path;
    uint32_t infoNotOnWire = 0;  // device information flags the wire cannot carry

    ~Bench() {
        userType.reset();
        seam.reset();
        target.reset();
        personality.reset();
        pty.reset();
        linePeer.reset();
        usb.reset();
        usbPeer.reset();
    }

    template <class T, class... A>
    T& own(A&&... a) {
        auto p = std::make_shared<T>(std::forward<A>(a)...);
        keep.push_back(p);
        return *p;
    }

    // A USB device answered by `peer`; `attach` hands the peer its device.
    template <class Peer>
    Peer& plugUsb(const usbemu::UsbDeviceDesc& desc, std::unique_ptr<Peer> peer,
                  void (Peer::*attach)(usbemu::EmulatedUsbDevice&) = nullptr) {
        Peer& p = *peer;
        usbPeer = std::move(peer);
        usb = std::make_unique<usbemu::UsbEmulation>();
        usbDevice = &usb->add(desc, usbPeer.get());
        if (attach != nullptr) (p.*attach)(*usbDevice);
        path = usbDevice->path(0);
        return p;
    }
    void plugHid(fpemu::HidReportEmulator& reports) {
        plugUsb(fpemu::hidClassDevice(makerUsbVendorId(), 0x0F61), std::make_unique<fpemu::HidReportUsbPeer>(reports));
    }
    void plugBot(std::unique_ptr<scsiemu::ScsiPersonality> p) {
        personality = std::move(p);
        target = std::make_unique<scsiemu::ScsiTargetEmulator>(*personality);
        plugUsb(scsiemu::bulkOnlyUsbDesc(0x1234, 0x5678), std::make_unique<scsiemu::ScsiBotUsbPeer>(*target),
                &scsiemu::ScsiBotUsbPeer::attach);
    }
    void plugLine(std::unique_ptr<ptyharness::LinePeer> peer) {
        linePeer = std::move(peer);
        pty = std::make_unique<ptyharness::PtyHarness>(linePeer.get());
        path = pty->path();
    }
    void plugScsi(std::unique_ptr<scsiemu::ScsiPersonality> p) {
        personality = std::move(p);
        target = std::make_unique<scsiemu::ScsiTargetEmulator>(*personality);
        seam = std::make_unique<scsiemu::ScsiSgSeam>();
        path = "/emulated/sweep-disk";
        seam->attach(path.c_str(), *target);
    }
    // The module behind a test transport registered under the device type.
    void plugUserType(uint32_t devType, fpemu::FpModuleEmulator& emu) {
        path = "sweep-module";
        userType = std::make_unique<fpemu::DeviceIoSeam>(devType, path, emu);
    }
    // The transport's handles are all closed again.
    bool closed() const { return usbDevice == nullptr || usbDevice->waitOpenHandles(0) == 0; }
};

// A smart key behind the SPI bridge, on a test transport registered under
// `type` (the built-in table has no transport for the SPI key's type).
struct SpiBridgeTransport {
    SpiBridgeTransport(uint32_t type, fpemu::SmartKeyEmulator& key) : type(type), bridge(key) {
        installed = scripted::Transport::instance().install(type, [this](const scripted::Call& c) {
            scripted::Reply r;
            if (c.mode == DEVCTX_MODE_WRITE) {
                if (!bridge.write(c.in)) r.code = 0x80000001;
                return r;
            }
            r.bytes = bridge.read(c.outCapacity);
            return r;
        }) == 0;
    }
    ~SpiBridgeTransport() { DeviceIo_DeleteUserDeviceType(type); }
    SpiBridgeTransport(const SpiBridgeTransport&) = delete;
    SpiBridgeTransport& operator=(const SpiBridgeTransport&) = delete;

    uint32_t type;
    fpemu::SpiKeyBridge bridge;
    bool installed = false;
};

// The simple serial module: every command is answered with eight bytes.
class EightByteLine : public ptyharness::LinePeer {
public:
    void received(const uint8_t*, size_t) override { ++m_owed; }
    bool nextAnswer(std::vector<uint8_t>& unit) override {
        if (m_owed == 0) return false;
        m_owed = 0;
        unit = {1, 2, 3, 4, 5, 6, 7, 8};
        return true;
    }

private:
    std::atomic<unsigned> m_owed{0};
};

// Makes the device of a family on a wire; false when the family has no
// device on that wire.
struct Plug {
    Wire wire;
    uint32_t devType;
};
using Family = std::function<bool(Bench& b, const Plug& at)>;

// The serial loaders' devices (their own source: the loader device's status
// names clash with the module profiles').
bool serialModuleLoader(Bench& b, const Plug& at);
bool serialLockLoader(Bench& b, const Plug& at);

}  // namespace sweep

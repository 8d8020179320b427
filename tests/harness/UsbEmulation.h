// Emulated USB devices behind the real libusb, for tests.
//
// A test process runs under umockdev-wrapper (cos_add_test(... UMOCKDEV)).
// It creates one UsbEmulation (a umockdev testbed), adds devices to it and
// then talks to them through libusb exactly as to hardware: libusb finds them
// in the emulated sysfs, opens /dev/bus/usb/BBB/DDD and issues usbdevfs
// ioctls, which the harness answers on umockdev's worker thread.
//
// An emulated device is its descriptors (UsbDeviceDesc) plus one byte-level
// peer (UsbBytePeer) that sees every OUT transfer and supplies the bytes of
// every IN transfer. An IN transfer stays pending until the peer has bytes for
// it or the host discards it (a time-out on the host side). Faults can be
// injected per endpoint (stall, I/O error, hang) and per device (busy
// interface with a bound kernel driver, unplug and replug).
//
// Threading: the peer's callbacks run on umockdev's worker thread, one at a
// time (the harness serialises them under its own lock); they must not block
// and must not call back into the harness except UsbBytePeer-free accessors.
// Every public member of EmulatedUsbDevice and UsbEmulation is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbemu {

// Endpoint transfer types (bmAttributes & 3).
enum UsbTransferType : uint8_t {
    kUsbControl = 0,
    kUsbIsochronous = 1,
    kUsbBulk = 2,
    kUsbInterrupt = 3,
};

struct UsbEndpoint {
    uint8_t address = 0;  // bit 7 set = IN
    uint8_t type = kUsbBulk;
    uint16_t maxPacket = 64;
    uint8_t interval = 0;  // polling interval of interrupt endpoints
};

struct UsbInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<UsbEndpoint> endpoints;
    // Class-specific descriptors placed between the interface descriptor
    // and its endpoint descriptors (HID descriptor, CCID functional
    // descriptor), raw bytes including their length/type headers.
    std::vector<uint8_t> classDescriptors;
    // iInterface string; empty = no string (index 0).
    std::string name;
    // A kernel driver is bound: claiming gives EBUSY until the host detaches
    // it (USBDEVFS_IOCTL / USBDEVFS_DISCONNECT).
    bool kernelDriverBound = false;
};

struct UsbDeviceDesc {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdUsb = 0x0200;
    uint16_t bcdDevice = 0x0100;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacket0 = 64;
    std::string manufacturer;  // string descriptors; empty = none
    std::string product;
    std::string serial;
    uint8_t configurationValue = 1;
    std::vector<UsbInterface> interfaces;  // all in configuration 1
    // Location: the node is /dev/bus/usb/<bus>/<address>. 0 = the harness
    // picks bus 1 and the next free address (starting at 2).
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
};

// A vendor-class device (one class-0xFF interface 0 with bulk OUT 0x01,
// bulk IN 0x81 and, when withInterrupt, interrupt IN 0x83).
UsbDeviceDesc vendorClassDevice(uint16_t vendorId, uint16_t productId, bool withInterrupt = true);

// The raw "descriptors" blob libusb reads from sysfs: device descriptor
// followed by the configuration descriptor with its interfaces/endpoints.
std::vector<uint8_t> buildDescriptors(const UsbDeviceDesc& desc);

// A control SETUP packet.
struct UsbSetup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// The device side of an emulated device.
class UsbBytePeer {
public:
    virtual ~UsbBytePeer() = default;
    // The host completed an OUT transfer of n bytes to endpoint ep.
    virtual void hostWrote(uint8_t ep, const uint8_t* data, size_t n) = 0;
    // The host waits for an IN transfer on endpoint ep (bit 7 set) of at most
    // max bytes. Return the number of bytes put in buf; 0 = nothing yet (the
    // transfer stays pending and is asked again later). A return below max
    // ends the transfer as a short packet, which is how every answer ends.
    virtual size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) = 0;
    // A control transfer the harness does not answer itself (the harness
    // answers GET_DESCRIPTOR for device, configuration and string
    // descriptors, GET_STATUS, SET_CONFIGURATION and SET_INTERFACE). For
    // device-to-host requests fill at most setup.length bytes of data and
    // return their number; for host-to-device requests data holds the
    // setup.length bytes sent and the return is 0. Return -1 to stall.
    virtual int control(const UsbSetup& setup, uint8_t* data) {
        (void)setup;
        (void)data;
        return -1;
    }
    // USBDEVFS_RESET: the host reset the device.
    virtual void reset() {}
};

class UsbEmulation;

// One emulated device. Made by UsbEmulation::add, owned by the UsbEmulation.
class EmulatedUsbDevice {
public:
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    const UsbDeviceDesc& desc() const;
    uint8_t busNumber() const;
    uint8_t deviceAddress() const;
    // The transport path "%04x:%04x:%02x" (bus, address, interface).
    std::string path(uint8_t interfaceNumber = 0) const;
    std::string devNode() const;  // /dev/bus/usb/BBB/DDD
    std::string sysPath() const;  // the testbed's sysfs path

    // Replace the peer (nullptr: OUT bytes are dropped, IN never completes).
    void setPeer(UsbBytePeer* peer);

    // --- Fault injection: the next `count` transfers submitted on endpoint
    // ep (address with direction bit) end as follows.
    void stallNext(uint8_t ep, unsigned count = 1);    // -EPIPE (libusb: PIPE)
    void ioErrorNext(uint8_t ep, unsigned count = 1);  // -EPROTO (libusb: IO)
    // Never completed until the host discards it (a host time-out). For an
    // OUT transfer the bytes are not given to the peer.
    void hangNext(uint8_t ep, unsigned count = 1);
    // The SUBMITURB ioctl itself fails with errnoValue (e.g. EIO, EPIPE).
    void failSubmitNext(uint8_t ep, int errnoValue, unsigned count = 1);
    // CLAIMINTERFACE fails with errnoValue for the next `count` claims.
    void failClaimNext(uint8_t interfaceNumber, int errnoValue, unsigned count = 1);
    // Bind/unbind a kernel driver on an interface (claim gives EBUSY while
    // bound and not claimed by the host).
    void setKernelDriverBound(uint8_t interfaceNumber, bool bound);
    bool kernelDriverBound(uint8_t interfaceNumber) const;
    // Complete pending IN transfers now if the peer has bytes (call after the
    // peer got data to send outside a hostWrote callback; optional, pending
    // transfers are also retried whenever the host polls).
    void wake();
    // Called first thing when the device is destroyed (empty: none). A peer
    // that calls wake() from a thread of its own sets it to stop doing so.
    void setGoneListener(std::function<void()> listener);

    // Unplug: every pending transfer ends with -ENODEV, every later ioctl on
    // an open handle fails with ENODEV, the node and sysfs entry disappear.
    void unplug();
    // Present again at the same bus/address with fresh state (no claims, no
    // pending transfers, no faults; kernel drivers as in the desc).
    void replug();
    bool plugged() const;

    // --- Observation.
    // Log of what the host did, one entry per event, in order:
    //   "open", "close" (a descriptor of the node opened / closed),
    //   "claim <if>", "claim <if> busy", "claim <if> fail", "release <if>",
    //   "autoclaim <if>" (a transfer claimed its interface, as the kernel does),
    //   "getdriver <if>", "detach <if>", "attach <if>", "clear_halt <ep>", "reset",
    //   "out <ep> <n>" (OUT of n bytes submitted), "in <ep>" (IN submitted),
    //   "out|in <ep> busy" (interface held by someone else),
    //   "control <bmRequestType> <bRequest>", "discard <ep>",
    //   "unplug", "replug".
    // Endpoints are two lower-case hex digits, interfaces decimal. A fault
    // appends " stall", " eio", " hang" or " submit-fail" to its transfer.
    // Note that libusb itself answers a claim of an interface its handle
    // already holds, so such a claim leaves no entry.
    std::vector<std::string> log() const;
    void clearLog();
    unsigned openCount() const;       // handles opened so far
    unsigned openHandles() const;     // handles open now
    // umockdev notices a host's close() on its worker thread, some time after
    // the close returned. Waits until at most `n` handles are open (or `maxMs`
    // passed) and returns the count then; the bound only ends a failing wait.
    unsigned waitOpenHandles(unsigned n, unsigned maxMs = 10000) const;
    bool claimed(uint8_t interfaceNumber) const;  // by any open handle
    size_t pendingTransfers() const;  // submitted and not yet reaped

private:
    friend class UsbEmulation;
    struct Impl;
    explicit EmulatedUsbDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The testbed. One per test (or per test suite); devices live until removed
// or until the UsbEmulation is destroyed.
class UsbEmulation {
public:
    UsbEmulation();
    ~UsbEmulation();
    UsbEmulation(const UsbEmulation&) = delete;
    UsbEmulation& operator=(const UsbEmulation&) = delete;

    // True when the process runs under umockdev-wrapper.
    static bool available();

    // Add a device; the peer may be null and is not owned.
    EmulatedUsbDevice& add(const UsbDeviceDesc& desc, UsbBytePeer* peer);
    // Remove a device for good (as an unplug, then forgotten). Its bus/address
    // is not given out again while this UsbEmulation lives.
    void remove(EmulatedUsbDevice& device);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A ready-made peer: records OUT bytes, and hands out queued IN answers, one
// queued answer per IN transfer (answers longer than the transfer are split).
class ScriptedPeer : public UsbBytePeer {
public:
    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;

    // Queue one answer for IN endpoint ep.
    void queueAnswer(uint8_t ep, std::vector<uint8_t> bytes);
    // Answer every OUT on outEp with a reply computed from the written bytes
    // and queued on inEp (empty reply = nothing queued).
    void setResponder(uint8_t outEp, uint8_t inEp,
                      std::function<std::vector<uint8_t>(const std::vector<uint8_t>& written)> fn);
    // Echo every OUT on outEp back on inEp.
    void echo(uint8_t outEp, uint8_t inEp);
    std::vector<uint8_t> written(uint8_t ep) const;  // all bytes written so far
    void clear();

    ScriptedPeer();
    ~ScriptedPeer() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace usbemu

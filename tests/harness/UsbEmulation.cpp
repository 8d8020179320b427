// Emulated USB devices: umockdev testbed entries whose usbdevfs ioctls are
// answered here. See UsbEmulation.h for the model.
#include "harness/UsbEmulation.h"

#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace usbemu {

namespace {

// Formats the low byte as two lowercase hex digits for log entries and the descriptor hex dump:
// 0x81 gives "81" and 0x1FF gives "ff", so higher bits are dropped.
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFFu);
    return b;
}

// Appends a 16-bit value little-endian, as USB descriptors store it: 0x1234 is pushed as 0x34 then
// 0x12.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// String descriptor table: index 1.. in the order manufacturer, product,
// serial, then the interface names. Returns the index of each, 0 for none.
struct StringIndices {
    // A string's descriptor index is its position plus one, so index 0 never names a string and
    // stays free for the language table.
    std::vector<std::string> strings;  // strings[i-1] is index i
    // Values for the device descriptor's manufacturer, product and serial index fields; each is 0
    // when its text is empty.
    uint8_t manufacturer = 0, product = 0, serial = 0;
    // One index per entry of desc.interfaces, in the same order, so configDescriptor can look it
    // up by the same position i.
    std::vector<uint8_t> interface;  // per desc.interfaces entry
};

// Each non-empty text takes the next index, and an empty text gets 0 without using one up. With
// manufacturer "Emulated", product "Vendor-class device", no serial and one unnamed interface,
// strings has two entries and the indices are 1, 2, 0 and {0}. Identical texts still get separate
// indices.
StringIndices stringIndices(const UsbDeviceDesc& desc) {
    StringIndices s;
    auto add = [&](const std::string& text) -> uint8_t {
        if (text.empty()) return 0;
        s.strings.push_back(text);
        // The size after the push is the one-based index of the text just added.
        return static_cast<uint8_t>(s.strings.size());
    };
    s.manufacturer = add(desc.manufacturer);
    s.product = add(desc.product);
    s.serial = add(desc.serial);
    for (const auto& itf : desc.interfaces) s.interface.push_back(add(itf.name));
    return s;
}

// Builds the 18-byte standard device descriptor: length 18 and type 1, then the fields from desc
// in USB order, the three string indices and a configuration count.
std::vector<uint8_t> deviceDescriptor(const UsbDeviceDesc& desc, const StringIndices& s) {
    std::vector<uint8_t> d{18, 1};
    put16(d, desc.bcdUsb);
    d.push_back(desc.deviceClass);
    d.push_back(desc.deviceSubClass);
    d.push_back(desc.deviceProtocol);
    d.push_back(desc.maxPacket0);
    put16(d, desc.vendorId);
    put16(d, desc.productId);
    put16(d, desc.bcdDevice);
    d.push_back(s.manufacturer);
    d.push_back(s.product);
    d.push_back(s.serial);
    // Exactly one configuration, matching the single configuration that configDescriptor builds
    // and record() reports.
    d.push_back(1);
    return d;
}

// Builds the configuration descriptor, then for each entry of desc.interfaces its interface
// descriptor, its raw class-specific bytes and its endpoint descriptors. Alternate settings share
// an interface number, so the interface count is taken from the set of distinct numbers and not
// from the vector's size.
std::vector<uint8_t> configDescriptor(const UsbDeviceDesc& desc, const StringIndices& s) {
    std::set<uint8_t> numbers;
    for (const auto& itf : desc.interfaces) numbers.insert(itf.number);
    // A 9-byte header of type 2. Bytes 2 and 3 hold the total length and are placeholders until
    // the blob is complete. The last two bytes fill the attributes field (0x80) and the maximum
    // power field (50).
    std::vector<uint8_t> c{9, 2, 0, 0, static_cast<uint8_t>(numbers.size()), desc.configurationValue, 0, 0x80, 50};
    for (size_t i = 0; i < desc.interfaces.size(); ++i) {
        const auto& itf = desc.interfaces[i];
        // A 9-byte interface descriptor (type 4) with the endpoint count and the interface's
        // string index, taken at the same position i that stringIndices used.
        c.insert(c.end(), {9, 4, itf.number, itf.alternate, static_cast<uint8_t>(itf.endpoints.size()),
                           itf.interfaceClass, itf.interfaceSubClass, itf.interfaceProtocol, s.interface[i]});
        // Class-specific bytes are copied unchanged between the interface and its endpoints, and
        // they count toward the total length.
        c.insert(c.end(), itf.classDescriptors.begin(), itf.classDescriptors.end());
        for (const auto& ep : itf.endpoints) {
            // A 7-byte endpoint descriptor (type 5): address, attributes, little-endian maximum
            // packet size, then interval.
            c.insert(c.end(), {7, 5, ep.address, ep.type});
            put16(c, ep.maxPacket);
            c.push_back(ep.interval);
        }
    }
    // The total length is the whole blob. For vendorClassDevice without the interrupt endpoint
    // this is 9 + 9 + 2 × 7 = 32, so bytes 2 and 3 become 32 and 0. With the interrupt endpoint it
    // is 39 and 0.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

// Index 0 returns the language table and a known index returns its text. An index past the table
// returns an empty vector, which control() turns into a stall.
std::vector<uint8_t> stringDescriptor(const StringIndices& s, uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};  // language table: en-US
    if (index > s.strings.size()) return {};
    const std::string& text = s.strings[index - 1];
    // Each char becomes one two-byte code unit with a zero high byte, so "Emulated" (8 chars) gets
    // a length of 2 + 16 = 18.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char ch : text) {
        d.push_back(static_cast<uint8_t>(ch));
        d.push_back(0);
    }
    return d;
}

// How a queued fault ends a URB. Stall and IoError complete it at once with an error status, Hang
// leaves it pending for good, and SubmitFail rejects the SUBMITURB ioctl itself.
enum class FaultKind { Stall, IoError, Hang, SubmitFail };

struct Fault {
    FaultKind kind;
    // The errno the submit ioctl returns; it is only read for SubmitFail.
    int err;
};

// `size` bytes of an ioctl argument at `offset`, read from the client;
// nullptr when its pointer cannot be followed.
UMockdevIoctlData* resolveArg(UMockdevIoctlData* arg, gsize offset, gsize size) {
    // Resolving gives a data object holding the client's bytes, and the caller must release its
    // reference. On failure the error is dropped and only nullptr tells the caller.
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, offset, size, &error);
    if (!d) g_clear_error(&error);
    return d;
}

// Throws `what` with the message of *error (which it clears).
[[noreturn]] void throwGError(const char* what, GError** error) {
    // The message is copied before the error is cleared, because clearing frees it.
    std::string msg = *error ? (*error)->message : "unknown";
    g_clear_error(error);
    throw std::runtime_error(what + msg);
}

// resolveArg of the whole argument that fails the ioctl with EFAULT when the
// argument cannot be read.
UMockdevIoctlData* resolveArgOrFault(UMockdevIoctlClient* client, UMockdevIoctlData* arg, gsize size) {
    // Completes the ioctl itself on failure, so a caller that gets nullptr must return without
    // completing the client again.
    UMockdevIoctlData* d = resolveArg(arg, 0, size);
    if (!d) umockdev_ioctl_client_complete(client, -1, EFAULT);
    return d;
}

}  // namespace

// The device descriptor followed by the configuration blob. record() writes this as the hex
// "descriptors" attribute.
std::vector<uint8_t> buildDescriptors(const UsbDeviceDesc& desc) {
    StringIndices s = stringIndices(desc);
    std::vector<uint8_t> blob = deviceDescriptor(desc, s);
    std::vector<uint8_t> cfg = configDescriptor(desc, s);
    blob.insert(blob.end(), cfg.begin(), cfg.end());
    return blob;
}

// A vendor-specific (class 0xFF) device with one interface 0. It holds bulk OUT 0x01 and bulk IN
// 0x81 of 512 bytes, plus interrupt IN 0x83 of 64 bytes with interval 1 when withInterrupt is set.
// Bus, address and the other fields keep UsbDeviceDesc's defaults.
UsbDeviceDesc vendorClassDevice(uint16_t vendorId, uint16_t productId, bool withInterrupt) {
    UsbDeviceDesc desc;
    desc.vendorId = vendorId;
    desc.productId = productId;
    desc.manufacturer = "Emulated";
    desc.product = "Vendor-class device";
    UsbInterface itf;
    itf.number = 0;
    itf.interfaceClass = 0xFF;
    itf.endpoints.push_back({0x01, kUsbBulk, 512, 0});
    itf.endpoints.push_back({0x81, kUsbBulk, 512, 0});
    if (withInterrupt) itf.endpoints.push_back({0x83, kUsbInterrupt, 64, 1});
    desc.interfaces.push_back(itf);
    return desc;
}

// ---------------------------------------------------------------------------

struct EmulatedUsbDevice::Impl {
    // One submitted URB. Its client, data and buffer each hold a reference of their own, released
    // by freeUrb, so an entry must pass through freeUrb before it leaves urbs.
    struct Urb {
        UMockdevIoctlClient* client = nullptr;  // referenced
        UMockdevIoctlData* data = nullptr;      // the usbdevfs_urb, referenced
        UMockdevIoctlData* buffer = nullptr;    // its buffer (null for length 0), referenced
        uint8_t ep = 0;
        uint8_t type = 0;
        // Set by a Hang fault. pump never fills such a URB, so it ends only by discard, unplug or
        // its client going away.
        bool hang = false;
        // Set once status and actual_length are written; only done URBs can be reaped.
        bool done = false;
        bool discarded = false;

        // The client's usbdevfs_urb as copied into data. The status and actual_length written here
        // are what the reaper gets.
        usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
        // The direction is the endpoint address's top bit, so 0x81 is IN and 0x01 is OUT.
        bool in() const { return (ep & 0x80) != 0; }
    };

    UMockdevTestbed* testbed = nullptr;  // borrowed from the UsbEmulation
    std::atomic<long>* workerTid = nullptr;  // the UsbEmulation's, noted by the first ioctl
    libusb_context* uevents = nullptr;       // the UsbEmulation's (see there)
    // Created by plugIn and released by detachHandler. While it is non-null its three signals are
    // connected.
    UMockdevIoctlBase* handler = nullptr;
    // Ids returned by g_signal_connect, kept so that detachHandler can disconnect each signal.
    gulong signalIoctl = 0, signalVanished = 0, signalConnected = 0;

    UsbDeviceDesc desc;
    // Computed once from desc in UsbEmulation::add, so descriptor requests use the same indices as
    // the record.
    StringIndices strings;
    // UsbEmulation::add replaces these defaults before the device is plugged in.
    uint8_t bus = 1, address = 2;
    std::string devPath, sysPath, devNode;  // devPath: sysfs path below /sys

    // Guards the mutable fields below and is taken by each public method and ioctl callback. It is
    // not recursive, so code that holds it must not call a method that locks it again.
    mutable std::mutex m;
    // Not deleted here. While it is null, class and vendor requests stall and bulk data is neither
    // delivered nor read.
    UsbBytePeer* peer = nullptr;
    // Swapped out and called by the destructor.
    std::function<void()> goneListener;
    bool plugged = false;
    // Keyed by the full endpoint address, direction bit included. Each queued fault is used up by
    // one non-control submission on that address.
    std::map<uint8_t, std::deque<Fault>> faults;      // by endpoint
    // Queued errno values. Each CLAIMINTERFACE on the interface uses one up before ownership is
    // checked.
    std::map<uint8_t, std::deque<int>> claimFaults;   // by interface
    // Read with operator[], which inserts false for an interface not seen before.
    // kernelDriverBound uses find instead, so reading it adds nothing.
    std::map<uint8_t, bool> kernelDriver;             // by interface
    std::map<uint8_t, UMockdevIoctlClient*> claims;   // interface -> claiming client
    // New URBs go to the back, so reapInto hands each client its completed URBs oldest first.
    std::deque<Urb> urbs;                             // submission order
    // Each entry holds a reference and an ioctl that is left uncompleted until deliverBlocked,
    // forgetClient or dropAll ends it.
    std::deque<UMockdevIoctlClient*> blockedReapers;  // clients waiting in REAPURB
    // Each entry holds the reference taken in noteClient, dropped in forgetClient or replug.
    std::set<UMockdevIoctlClient*> clients;
    std::vector<std::string> log;
    // Counts distinct clients ever seen. Unlike clients.size(), it never goes down.
    unsigned opens = 0;

    // Pending URBs are freed, and callers waiting in REAPURB get ENODEV before the object goes.
    ~Impl() {
        std::lock_guard<std::mutex> lock(m);
        dropAll();
    }

    // Puts claims, faults and kernel-driver flags back as the descriptor describes them. The log,
    // opens, clients and urbs are left alone.
    void resetState() {
        faults.clear();
        claimFaults.clear();
        claims.clear();
        kernelDriver.clear();
        for (const auto& itf : desc.interfaces)
            if (itf.kernelDriverBound) kernelDriver[itf.number] = true;
    }

    // Releases the three references and nulls them, so a second call on the same Urb does nothing.
    static void freeUrb(Urb& u) {
        if (u.buffer) g_object_unref(u.buffer);
        if (u.data) g_object_unref(u.data);
        if (u.client) g_object_unref(u.client);
        u.buffer = nullptr;
        u.data = nullptr;
        u.client = nullptr;
    }

    // Used on teardown and replug. Every URB is dropped without being reaped, and every blocked
    // reaper returns ENODEV.
    void dropAll() {
        for (auto& u : urbs) freeUrb(u);
        urbs.clear();
        for (auto* c : blockedReapers) {
            umockdev_ioctl_client_complete(c, -1, ENODEV);
            g_object_unref(c);
        }
        blockedReapers.clear();
    }

    bool hasInterface(unsigned number) const {
        for (const auto& itf : desc.interfaces)
            if (itf.number == number) return true;
        return false;
    }

    // The interface an endpoint belongs to, or -1 (endpoint 0 or unknown).
    int interfaceOf(uint8_t ep) const {
        // Endpoint 0 in either direction (0x00 or 0x80) belongs to no interface. Any other address
        // must match an endpoint exactly, direction bit included, so 0x01 and 0x81 are different
        // endpoints.
        if ((ep & 0x7F) == 0) return -1;
        for (const auto& itf : desc.interfaces)
            for (const auto& e : itf.endpoints)
                if (e.address == ep) return itf.number;
        return -1;
    }

    // Endpoint 0 always exists; any other address must appear in some interface.
    bool hasEndpoint(uint8_t ep) const { return (ep & 0x7F) == 0 || interfaceOf(ep) >= 0; }

    void queueFaults(uint8_t ep, Fault fault, unsigned count) {
        std::lock_guard<std::mutex> lock(m);
        // Appends count copies after any faults already queued, so count 0 queues nothing and
        // earlier faults still come first.
        faults[ep].insert(faults[ep].end(), count, fault);
    }

    // Marks the URB done and writes its result into the client's urb copy: status 0 for success or
    // a negative errno.
    void finish(Urb& u, int status, int actual) {
        u.done = true;
        u.urb()->status = status;
        u.urb()->actual_length = actual;
    }

    // Standard control requests; others go to the peer. Returns the IN
    // length, 0 for OUT, or -1 to stall.
    int control(const UsbSetup& setup, uint8_t* data) {
        // Only standard requests (type bits 0x60 clear) are answered here. Class and vendor
        // requests, and standard ones not matched below, go to the peer.
        bool toHost = (setup.requestType & 0x80) != 0;
        uint8_t kind = setup.requestType & 0x60;
        if (kind == 0 && toHost && setup.request == 6) {  // GET_DESCRIPTOR
            std::vector<uint8_t> d;
            // wValue carries the descriptor type in its high byte and the index in its low byte,
            // so 0x0302 asks for string 2.
            uint8_t type = static_cast<uint8_t>(setup.value >> 8), index = static_cast<uint8_t>(setup.value);
            // Type 1 is the device descriptor, type 2 with index 0 the only configuration, and
            // type 3 a string. Anything else leaves d empty and stalls.
            if (type == 1) d = deviceDescriptor(desc, strings);
            else if (type == 2 && index == 0) d = configDescriptor(desc, strings);
            else if (type == 3) d = stringDescriptor(strings, index);
            if (d.empty()) return -1;
            // The answer is cut to wLength. A request of 64 for the 18-byte device descriptor
            // returns 18 bytes; a request of 8 returns the first 8.
            size_t n = std::min<size_t>(d.size(), setup.length);
            std::memcpy(data, d.data(), n);
            return static_cast<int>(n);
        }
        if (kind == 0 && toHost && setup.request == 0) {  // GET_STATUS
            // The status is two zero bytes, cut to wLength.
            size_t n = std::min<size_t>(2, setup.length);
            std::memset(data, 0, n);
            return static_cast<int>(n);
        }
        // Accepted with no effect, since only the single configuration and the described
        // alternates exist.
        if (kind == 0 && !toHost && (setup.request == 9 || setup.request == 11)) return 0;  // SET_CONFIG/INTERFACE
        // Without a peer, every request not answered above stalls.
        if (!peer) return -1;
        return peer->control(setup, data);
    }

    // Give pending IN transfers the peer's bytes.
    void pump() {
        // After an unplug nothing is filled, and deliverBlocked is not run here; pullOut has
        // already ended the pending URBs.
        if (!plugged) return;
        for (auto& u : urbs) {
            // Only bulk or interrupt IN URBs that are still open are fed. Control URBs are
            // answered during submit, and OUT URBs complete at once.
            if (u.done || u.hang || !u.in() || u.type == USBDEVFS_URB_TYPE_CONTROL) continue;
            if (!peer) continue;
            int len = u.urb()->buffer_length;
            if (len <= 0 || !u.buffer) continue;
            // The peer writes straight into the client's buffer copy. A return above len is cut
            // back to len, and 0 leaves the URB pending for a later pump.
            size_t n = peer->hostRead(u.ep, u.buffer->data, static_cast<size_t>(len));
            if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
            if (n > 0) finish(u, 0, static_cast<int>(n));
        }
        // URBs finished just now may satisfy a REAPURB that is waiting.
        deliverBlocked();
    }

    // Hand the oldest completed URB of `client` to the reap argument.
    bool reapInto(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Scans in submission order, so this client's oldest done URB wins; other clients' URBs
        // are skipped.
        for (auto it = urbs.begin(); it != urbs.end(); ++it) {
            if (!it->done || it->client != client) continue;
            // The reap argument is a pointer slot. Setting it to the URB's data hands the caller
            // the address of the urb it submitted.
            UMockdevIoctlData* slot = resolveArg(arg, 0, sizeof(void*));
            // If the slot cannot be read, the URB stays queued and false is returned.
            if (!slot) return false;
            umockdev_ioctl_data_set_ptr(slot, 0, it->data);
            g_object_unref(slot);
            // The ioctl is completed here, so when this returns true the caller must not complete
            // it again.
            umockdev_ioctl_client_complete(client, 0, 0);
            freeUrb(*it);
            urbs.erase(it);
            return true;
        }
        return false;
    }

    // Called after anything that can finish URBs or unplug. A reaper whose URB is done gets it,
    // the rest end with ENODEV once unplugged, and otherwise they keep waiting.
    void deliverBlocked() {
        for (auto it = blockedReapers.begin(); it != blockedReapers.end();) {
            UMockdevIoctlClient* c = *it;
            // The argument is taken from the waiting client, because its REAPURB call is still
            // outstanding.
            if (reapInto(c, umockdev_ioctl_client_get_arg(c))) {
                g_object_unref(c);
                it = blockedReapers.erase(it);
            } else if (!plugged) {
                umockdev_ioctl_client_complete(c, -1, ENODEV);
                g_object_unref(c);
                it = blockedReapers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The order is: read the urb, check endpoint and length, read its buffer, settle the
        // interface claim, take a queued fault, then answer control and OUT URBs at once. IN URBs
        // wait for pump.
        UMockdevIoctlData* data = resolveArgOrFault(client, arg, sizeof(usbdevfs_urb));
        if (!data) return;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        // An unknown endpoint or a negative length is rejected with ENOENT before anything is
        // recorded.
        if (!hasEndpoint(urb->endpoint) || urb->buffer_length < 0) {
            g_object_unref(data);
            umockdev_ioctl_client_complete(client, -1, ENOENT);
            return;
        }
        UMockdevIoctlData* buffer = nullptr;
        if (urb->buffer_length > 0) {
            // The buffer pointer is a field inside the urb, so it is resolved from the urb data at
            // that field's offset.
            buffer = resolveArg(data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length));
            if (!buffer) {
                g_object_unref(data);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
        }
        // Like the kernel, a transfer on an interface the descriptor has not
        // claimed claims it on the fly, or fails if someone else holds it.
        int itf = interfaceOf(urb->endpoint);
        // Endpoint 0 gives -1 and so never needs a claim.
        if (itf >= 0) {
            uint8_t number = static_cast<uint8_t>(itf);
            auto owner = claims.find(number);
            // An interface held by another client is busy. An unclaimed one is busy only while its
            // kernel driver flag is set.
            bool busy = owner != claims.end() ? owner->second != client : kernelDriver[number];
            if (busy) {
                log.push_back(((urb->endpoint & 0x80) ? "in " : "out ") + hex2(urb->endpoint) + " busy");
                if (buffer) g_object_unref(buffer);
                g_object_unref(data);
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return;
            }
            // A claim made here is kept even when a queued SubmitFail then rejects this URB.
            if (owner == claims.end()) {
                claims[number] = client;
                log.push_back("autoclaim " + std::to_string(itf));
            }
        }
        Urb u;
        // The Urb keeps its own reference to the client, released by freeUrb.
        u.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        u.data = data;
        u.buffer = buffer;
        u.ep = urb->endpoint;
        u.type = urb->type;
        // The result fields start at zero, and a pending URB keeps them until finish writes them.
        urb->status = 0;
        urb->actual_length = 0;

        std::string entry;
        // Log entries look like "control 80 06" (request type and request), "in 81" or "out 01
        // 64".
        if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
            entry = "control";
            if (buffer && urb->buffer_length >= 8) entry += " " + hex2(buffer->data[0]) + " " + hex2(buffer->data[1]);
        } else if (u.in()) {
            entry = "in " + hex2(u.ep);
        } else {
            entry = "out " + hex2(u.ep) + " " + std::to_string(urb->buffer_length);
        }

        bool haveFault = false;
        Fault fault{FaultKind::Stall, 0};
        auto fit = faults.find(u.ep);
        // Control URBs never take faults, so a fault queued on endpoint 0 stays queued.
        if (u.type != USBDEVFS_URB_TYPE_CONTROL && fit != faults.end() && !fit->second.empty()) {
            fault = fit->second.front();
            fit->second.pop_front();
            haveFault = true;
        }
        if (haveFault && fault.kind == FaultKind::SubmitFail) {
            log.push_back(entry + " submit-fail");
            // freeUrb releases the data, buffer and client references taken above, and the URB
            // never enters urbs.
            freeUrb(u);
            umockdev_ioctl_client_complete(client, -1, fault.err);
            return;
        }
        if (haveFault) {
            switch (fault.kind) {
                // A stall ends with -EPIPE and an I/O error with -EPROTO, both with no data.
                case FaultKind::Stall:
                    entry += " stall";
                    finish(u, -EPIPE, 0);
                    break;
                case FaultKind::IoError:
                    entry += " eio";
                    finish(u, -EPROTO, 0);
                    break;
                case FaultKind::Hang:
                    entry += " hang";
                    u.hang = true;
                    break;
                case FaultKind::SubmitFail:
                    break;
            }
        }
        // The log entry is written before any peer callback below runs.
        log.push_back(entry);

        if (!u.done && !u.hang) {
            if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
                // A buffer shorter than the 8-byte setup packet stalls.
                if (!buffer || urb->buffer_length < 8) {
                    finish(u, -EPIPE, 0);
                } else {
                    const uint8_t* s = buffer->data;
                    // The setup fields are little-endian: bytes 2–3 are wValue, 4–5 wIndex and 6–7
                    // wLength.
                    UsbSetup setup{s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)),
                                   static_cast<uint16_t>(s[4] | (s[5] << 8)),
                                   static_cast<uint16_t>(s[6] | (s[7] << 8))};
                    // wLength is clamped to the space after the setup packet. A buffer_length of
                    // 12 with wLength 18 leaves room 4, so a device-descriptor request returns 4
                    // bytes.
                    size_t room = static_cast<size_t>(urb->buffer_length) - 8;
                    if (setup.length > room) setup.length = static_cast<uint16_t>(room);
                    int r = control(setup, buffer->data + 8);
                    // IN transfers report the bytes control produced, and OUT transfers report the
                    // full clamped wLength.
                    if (r < 0) finish(u, -EPIPE, 0);
                    else if (setup.requestType & 0x80) finish(u, 0, std::min<int>(r, setup.length));
                    else finish(u, 0, setup.length);
                }
            } else if (!u.in()) {
                // An OUT transfer goes to the peer whole and completes at once with its full
                // length.
                if (peer) peer->hostWrote(u.ep, buffer ? buffer->data : nullptr,
                                          static_cast<size_t>(urb->buffer_length));
                finish(u, 0, urb->buffer_length);
            }
        }
        // Every accepted URB enters the queue, done or not, and stays there until it is reaped,
        // dropped or its client goes.
        urbs.push_back(u);
        // The submit ioctl is completed first; pump may then finish this URB or earlier ones.
        umockdev_ioctl_client_complete(client, 0, 0);
        pump();
    }

    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The argument holds the urb pointer value itself, which is compared with the client-side
        // address of each queued URB's data.
        gulong addr = 0;
        if (arg->data_len >= static_cast<gint>(sizeof(void*))) std::memcpy(&addr, arg->data, sizeof(void*));
        for (auto& u : urbs) {
            // Only an open URB of the same client matches. A URB that is already done can no
            // longer be discarded and gives EINVAL.
            if (u.client == client && u.data->client_addr == addr && !u.done) {
                log.push_back("discard " + hex2(u.ep));
                u.discarded = true;
                // The discarded URB completes with -ENOENT and is then reaped like any other.
                finish(u, -ENOENT, 0);
                umockdev_ioctl_client_complete(client, 0, 0);
                // A blocked reaper may be waiting for exactly this URB.
                deliverBlocked();
                return;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    // Reads one unsigned from the argument. When it cannot be read, ok is false and the caller
    // completes with EFAULT.
    unsigned argUint(UMockdevIoctlData* arg, bool* ok) {
        UMockdevIoctlData* d = resolveArg(arg, 0, sizeof(unsigned));
        if (!d) {
            *ok = false;
            return 0;
        }
        unsigned v;
        std::memcpy(&v, d->data, sizeof v);
        g_object_unref(d);
        *ok = true;
        return v;
    }

    // The checks run in order: an unknown interface gives ENOENT, then a queued claim fault, then
    // a repeat claim by the owner succeeds, then another owner or a bound kernel driver gives
    // EBUSY; otherwise the client becomes the owner.
    void claim(UMockdevIoctlClient* client, unsigned itf) {
        if (!hasInterface(itf)) {
            log.push_back("claim " + std::to_string(itf) + " fail");
            umockdev_ioctl_client_complete(client, -1, ENOENT);
            return;
        }
        auto cf = claimFaults.find(static_cast<uint8_t>(itf));
        if (cf != claimFaults.end() && !cf->second.empty()) {
            int err = cf->second.front();
            cf->second.pop_front();
            log.push_back("claim " + std::to_string(itf) + " fail");
            umockdev_ioctl_client_complete(client, -1, err);
            return;
        }
        auto owner = claims.find(static_cast<uint8_t>(itf));
        // A second claim from the same client succeeds and changes nothing.
        if (owner != claims.end() && owner->second == client) {
            log.push_back("claim " + std::to_string(itf));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        if (owner != claims.end() || kernelDriver[static_cast<uint8_t>(itf)]) {
            log.push_back("claim " + std::to_string(itf) + " busy");
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return;
        }
        claims[static_cast<uint8_t>(itf)] = client;
        log.push_back("claim " + std::to_string(itf));
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Logged even when it fails. Releasing an interface this client does not hold gives EINVAL.
    void release(UMockdevIoctlClient* client, unsigned itf) {
        log.push_back("release " + std::to_string(itf));
        auto owner = claims.find(static_cast<uint8_t>(itf));
        if (owner == claims.end() || owner->second != client) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        claims.erase(owner);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Reports "usbfs" when a client has claimed the interface, "emulated" when the kernel driver
    // flag is set, and ENODATA otherwise. A claim wins over the flag.
    void getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* d = resolveArgOrFault(client, arg, sizeof(usbdevfs_getdriver));
        if (!d) return;
        auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        // Only the low byte of the interface number is used as the key.
        uint8_t itf = static_cast<uint8_t>(gd->interface);
        log.push_back("getdriver " + std::to_string(itf));
        auto owner = claims.find(itf);
        if (owner != claims.end()) {
            std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (kernelDriver[itf]) {
            std::snprintf(gd->driver, sizeof gd->driver, "emulated");
            umockdev_ioctl_client_complete(client, 0, 0);
        } else {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
        }
        g_object_unref(d);
    }

    // Of the calls wrapped in usbdevfs_ioctl, only driver disconnect and connect are handled;
    // every other wrapped code gives ENOTTY.
    void driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* d = resolveArgOrFault(client, arg, sizeof(usbdevfs_ioctl));
        if (!d) return;
        auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
        uint8_t itf = static_cast<uint8_t>(io->ifno);
        unsigned long code = static_cast<unsigned int>(io->ioctl_code);
        // The fields were copied out first, so the argument can be released before the ioctl
        // completes.
        g_object_unref(d);
        // Detaching with no bound driver gives ENODATA. Otherwise the flag clears, so claims and
        // autoclaims stop seeing the interface as busy.
        if (code == USBDEVFS_DISCONNECT) {
            log.push_back("detach " + std::to_string(itf));
            if (!kernelDriver[itf]) {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return;
            }
            kernelDriver[itf] = false;
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (code == USBDEVFS_CONNECT) {
            log.push_back("attach " + std::to_string(itf));
            // Attaching fails with EBUSY while a client holds the interface.
            if (claims.count(itf)) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return;
            }
            kernelDriver[itf] = true;
            umockdev_ioctl_client_complete(client, 1, 0);  // 1: a driver was bound
        } else {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
    }

    // Returns at once for a client not in clients, so the vanish signal, sweep and log() between
    // them forget each client once. Its claims, URBs and waiting reaps are dropped, and the reaps
    // are not completed.
    void forgetClient(UMockdevIoctlClient* client) {
        if (!clients.erase(client)) return;
        log.push_back("close");
        for (auto it = claims.begin(); it != claims.end();) {
            if (it->second == client) it = claims.erase(it);
            else ++it;
        }
        for (auto it = urbs.begin(); it != urbs.end();) {
            if (it->client == client) {
                freeUrb(*it);
                it = urbs.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = blockedReapers.begin(); it != blockedReapers.end();) {
            if (*it == client) {
                g_object_unref(*it);
                it = blockedReapers.erase(it);
            } else {
                ++it;
            }
        }
        // Drops the reference noteClient took.
        g_object_unref(client);
    }

    // Clients whose descriptor was closed. umockdev notices the close on its
    // worker thread but does not always emit "client-vanished", so the
    // harness also polls the client's "connected" state.
    void sweep() {
        // Disconnected clients are collected first, because forgetClient erases from clients while
        // the loop would be walking it.
        std::vector<UMockdevIoctlClient*> gone;
        for (auto* c : clients)
            if (!umockdev_ioctl_client_get_connected(c)) gone.push_back(c);
        for (auto* c : gone) forgetClient(c);
    }

    // Only the first sight of a client takes a reference, counts an open and logs "open"; later
    // ioctls from it change nothing.
    void noteClient(UMockdevIoctlClient* client) {
        if (clients.insert(client).second) {
            g_object_ref(client);
            ++opens;
            log.push_back("open");
        }
    }

    gboolean handleIoctl(UMockdevIoctlClient* client) {
        // Records the worker thread's id on the first ioctl only; compare_exchange leaves an id
        // that is already set alone.
        long none = 0;
        workerTid->compare_exchange_strong(none, static_cast<long>(syscall(SYS_gettid)));
        std::lock_guard<std::mutex> lock(m);
        // Sweeping before noting forgets closed clients before this ioctl's client is counted.
        sweep();
        noteClient(client);
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        bool ok = true;

        // Capabilities are answered even after an unplug, because this check comes before the
        // plugged test.
        if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* d = resolveArgOrFault(client, arg, sizeof(uint32_t));
            if (!d) return TRUE;
            // Reports bulk scatter-gather and no packet size limit.
            uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(d->data, &caps, sizeof caps);
            g_object_unref(d);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // Completed URBs can still be reaped after an unplug; everything else
        // fails with ENODEV.
        if (!plugged && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
            case USBDEVFS_SUBMITURB:
                submit(client, arg);
                break;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                // Pumping first lets bytes the peer already has complete an IN URB that this reap
                // can then return.
                pump();
                if (reapInto(client, arg)) break;
                if (!plugged) {
                    umockdev_ioctl_client_complete(client, -1, ENODEV);
                } else if (request == USBDEVFS_REAPURB) {
                    // A blocking REAPURB is left uncompleted, with a reference held, until
                    // deliverBlocked, forgetClient or dropAll ends it. The non-blocking form gives
                    // EAGAIN instead.
                    blockedReapers.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
                } else {
                    umockdev_ioctl_client_complete(client, -1, EAGAIN);
                }
                break;
            case USBDEVFS_DISCARDURB:
                discard(client, arg);
                break;
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned itf = argUint(arg, &ok);
                if (!ok) umockdev_ioctl_client_complete(client, -1, EFAULT);
                else claim(client, itf);
                break;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                unsigned itf = argUint(arg, &ok);
                if (!ok) umockdev_ioctl_client_complete(client, -1, EFAULT);
                else release(client, itf);
                break;
            }
            case USBDEVFS_GETDRIVER:
                getDriver(client, arg);
                break;
            case USBDEVFS_IOCTL:
                driverIoctl(client, arg);
                break;
            // CLEAR_HALT is only logged; it does not clear queued faults.
            case USBDEVFS_CLEAR_HALT: {
                unsigned ep = argUint(arg, &ok);
                if (!ok) {
                    umockdev_ioctl_client_complete(client, -1, EFAULT);
                    break;
                }
                log.push_back("clear_halt " + hex2(ep));
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            // A reset calls the peer's reset but keeps claims, URBs and faults.
            case USBDEVFS_RESET:
                log.push_back("reset");
                if (peer) peer->reset();
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            // Accepted with no effect.
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            // Any other request gives ENOTTY.
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                break;
        }
        // Each path above either completes the client or leaves it in blockedReapers.
        return TRUE;
    }

    // Signal trampolines: self is the Impl that plugIn passed to g_signal_connect.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->handleIoctl(client);
    }
    // A new client is noted even before its first ioctl, after closed ones are swept.
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->m);
        impl->sweep();
        impl->noteClient(client);
    }
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(impl->m);
        impl->forgetClient(client);
    }

    // Builds the umockdev record. P is the sysfs path, N the node below /dev, E lines properties,
    // A lines sysfs attributes and H a binary attribute in hex. For bus 1 address 2 the node is
    // "bus/usb/001/002".
    std::string record() const {
        std::string r;
        r += "P: " + devPath + "\n";
        char node[32];
        std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, address);
        r += std::string("N: ") + node + "\n";
        r += "E: DEVNAME=" + devNode + "\n";
        r += "E: DEVTYPE=usb_device\n";
        r += "E: DRIVER=usb\n";
        r += "E: SUBSYSTEM=usb\n";
        char line[64];
        std::snprintf(line, sizeof line, "E: BUSNUM=%03u\nE: DEVNUM=%03u\n", bus, address);
        r += line;
        // PRODUCT uses unpadded hex: vendor 0x1234, product 0x0001 and bcdDevice 0x0100 give
        // "1234/1/100".
        std::snprintf(line, sizeof line, "E: PRODUCT=%x/%x/%x\n", desc.vendorId, desc.productId, desc.bcdDevice);
        r += line;
        r += "A: busnum=" + std::to_string(bus) + "\n";
        r += "A: devnum=" + std::to_string(address) + "\n";
        std::snprintf(line, sizeof line, "A: idVendor=%04x\nA: idProduct=%04x\n", desc.vendorId, desc.productId);
        r += line;
        r += "A: speed=480\n";
        r += "A: bConfigurationValue=" + std::to_string(desc.configurationValue) + "\n";
        r += "A: bNumConfigurations=1\n";
        // The descriptors attribute is the device descriptor followed by the configuration, two
        // hex digits per byte.
        std::vector<uint8_t> blob = buildDescriptors(desc);
        r += "H: descriptors=";
        for (uint8_t b : blob) r += hex2(b);
        r += "\n";
        return r;
    }

    void plugIn() {
        GError* error = nullptr;
        // The sysfs entry and device node are added first, because the handler is attached to that
        // node.
        std::string rec = record();
        if (!umockdev_testbed_add_from_string(testbed, rec.c_str(), &error))
            throwGError("umockdev: cannot add device: ", &error);
        // Each plug gets a new handler; replug detaches the old one first.
        handler = umockdev_ioctl_base_new();
        signalIoctl = g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
        signalConnected = g_signal_connect(handler, "client-connected", G_CALLBACK(onConnected), this);
        signalVanished = g_signal_connect(handler, "client-vanished", G_CALLBACK(onVanished), this);
        if (!umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), handler, &error))
            throwGError("umockdev: cannot attach ioctl handler: ", &error);
        {
            std::lock_guard<std::mutex> lock(m);
            // Set only after attaching succeeds, so if either step throws the device stays
            // unplugged.
            plugged = true;
        }
        // Tell listeners (libusb's hotplug monitor) about the new device.
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "add");
        readUevents();
    }

    // Has libusb read the uevents sent so far at once: a listing reads every
    // uevent waiting on libusb's socket before it answers. A uevent left
    // waiting while libusb's own reader thread is slow to run would count
    // against the socket's short queue (ten), and umockdev aborts the process
    // when a uevent finds the queue full.
    void readUevents() {
        // The list is freed at once with its devices unreferenced; only the side effect of reading
        // the waiting uevents matters.
        libusb_device** list = nullptr;
        if (libusb_get_device_list(uevents, &list) >= 0) libusb_free_device_list(list, 1);
    }

    void pullOut() {
        {
            // URBs still open end with -ENODEV, and deliverBlocked then completes each waiting
            // reap with a URB or with ENODEV.
            std::lock_guard<std::mutex> lock(m);
            // A second unplug does nothing.
            if (!plugged) return;
            plugged = false;
            log.push_back("unplug");
            for (auto& u : urbs)
                if (!u.done) finish(u, -ENODEV, 0);
            deliverBlocked();
        }
        // A process that watches the bus and lists the devices on the
        // uevent must not find the device any more. As on a real bus, it
        // leaves the bus's device list before the uevent goes out: the list
        // is the bus's links, and the link goes first. The uevent itself is
        // made from the device's own sysfs entry, which goes after it (had
        // the entry gone only just after the uevent, a listing on a loaded
        // machine could still see the device and keep it for good).
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        // The bus link is named after the last component of sysPath under the testbed root, e.g.
        // "1-2" for ".../usb1/1-2".
        const std::string busLink =
            std::string(root != nullptr ? root : "") + "/sys/bus/usb/devices/" + sysPath.substr(sysPath.rfind('/') + 1);
        g_free(root);
        unlink(busLink.c_str());
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
        readUevents();
    }

    // Takes the ioctl handler plugIn() attached off the device node.
    void detachHandler() {
        // Detach errors are ignored; the signals are disconnected and the handler released either
        // way.
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed, devNode.c_str(), &error);
        g_clear_error(&error);
        g_signal_handler_disconnect(handler, signalIoctl);
        g_signal_handler_disconnect(handler, signalConnected);
        g_signal_handler_disconnect(handler, signalVanished);
        g_object_unref(handler);
        handler = nullptr;
    }
};

// Takes ownership of the Impl built by UsbEmulation::add.
EmulatedUsbDevice::EmulatedUsbDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The gone listener is taken out under the lock and called without it, so it can call methods of
// this device that take the lock.
EmulatedUsbDevice::~EmulatedUsbDevice() {
    std::function<void()> gone;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        gone.swap(impl_->goneListener);
    }
    if (gone) gone();
    // A device whose handler is still attached is pulled out if still plugged, then detached. A
    // retired device is already unplugged, so only its handler goes.
    if (impl_->handler) {
        if (impl_->plugged) impl_->pullOut();
        impl_->detachHandler();
    }
}

const UsbDeviceDesc& EmulatedUsbDevice::desc() const { return impl_->desc; }
uint8_t EmulatedUsbDevice::busNumber() const { return impl_->bus; }
uint8_t EmulatedUsbDevice::deviceAddress() const { return impl_->address; }
std::string EmulatedUsbDevice::devNode() const { return impl_->devNode; }
std::string EmulatedUsbDevice::sysPath() const { return impl_->sysPath; }

// Bus, address and interface become hex fields: bus 1, address 2 and interface 0 give
// "0001:0002:00".
std::string EmulatedUsbDevice::path(uint8_t interfaceNumber) const {
    char b[32];
    std::snprintf(b, sizeof b, "%04x:%04x:%02x", impl_->bus, impl_->address, interfaceNumber);
    return b;
}

void EmulatedUsbDevice::setGoneListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->goneListener = std::move(listener);
}

// Set under the lock, so ioctl callbacks on the worker thread see either the old peer or the new
// one.
void EmulatedUsbDevice::setPeer(UsbBytePeer* peer) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->peer = peer;
}

// The fault setters queue per endpoint address, direction bit included. Each queued fault applies
// to one later non-control submission on that address.
void EmulatedUsbDevice::stallNext(uint8_t ep, unsigned count) {
    impl_->queueFaults(ep, {FaultKind::Stall, 0}, count);
}

void EmulatedUsbDevice::ioErrorNext(uint8_t ep, unsigned count) {
    impl_->queueFaults(ep, {FaultKind::IoError, 0}, count);
}

void EmulatedUsbDevice::hangNext(uint8_t ep, unsigned count) {
    impl_->queueFaults(ep, {FaultKind::Hang, 0}, count);
}

// The submit ioctl itself fails with errnoValue, and the URB is never queued.
void EmulatedUsbDevice::failSubmitNext(uint8_t ep, int errnoValue, unsigned count) {
    impl_->queueFaults(ep, {FaultKind::SubmitFail, errnoValue}, count);
}

// Each queued errno fails one CLAIMINTERFACE on that interface.
void EmulatedUsbDevice::failClaimNext(uint8_t interfaceNumber, int errnoValue, unsigned count) {
    std::lock_guard<std::mutex> lock(impl_->m);
    for (unsigned i = 0; i < count; ++i) impl_->claimFaults[interfaceNumber].push_back(errnoValue);
}

// Changes only the flag; an existing claim stays.
void EmulatedUsbDevice::setKernelDriverBound(uint8_t interfaceNumber, bool bound) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->kernelDriver[interfaceNumber] = bound;
}

// Uses find, so an unknown interface reads false without adding an entry.
bool EmulatedUsbDevice::kernelDriverBound(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto it = impl_->kernelDriver.find(interfaceNumber);
    return it != impl_->kernelDriver.end() && it->second;
}

// Lets a test push newly queued peer bytes into open IN URBs without waiting for the next reap or
// submit.
void EmulatedUsbDevice::wake() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->pump();
}

// Does nothing when already unplugged.
void EmulatedUsbDevice::unplug() { impl_->pullOut(); }

// Does nothing while plugged. It detaches the old handler, drops every URB, waiting reap and
// client, and resets claims, faults and driver flags. It then plugs in again at the same bus and
// address, keeping the log and openCount.
void EmulatedUsbDevice::replug() {
    if (plugged()) return;
    impl_->detachHandler();
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->dropAll();
        // The references noteClient took are released, and the new handler starts with no known
        // clients.
        for (auto* c : impl_->clients) g_object_unref(c);
        impl_->clients.clear();
        impl_->resetState();
        impl_->log.push_back("replug");
    }
    impl_->plugIn();
}

bool EmulatedUsbDevice::plugged() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->plugged;
}

// Sweeps first, so clients that closed their descriptor show their "close" entry.
std::vector<std::string> EmulatedUsbDevice::log() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->sweep();
    return impl_->log;
}

void EmulatedUsbDevice::clearLog() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->log.clear();
}

// A cumulative count of distinct clients, closed ones included.
unsigned EmulatedUsbDevice::openCount() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->opens;
}

// Sweeps first, so closed descriptors are not counted.
unsigned EmulatedUsbDevice::openHandles() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->sweep();
    return static_cast<unsigned>(impl_->clients.size());
}

// Polls every 2 ms until at most n handles remain or maxMs has passed, and returns the last count
// seen; maxMs 0 checks once.
unsigned EmulatedUsbDevice::waitOpenHandles(unsigned n, unsigned maxMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    for (;;) {
        unsigned open = openHandles();
        if (open <= n || std::chrono::steady_clock::now() >= deadline) return open;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Sweeps first, so a closed client's claims no longer count.
bool EmulatedUsbDevice::claimed(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->sweep();
    return impl_->claims.count(interfaceNumber) != 0;
}

// Counts every URB in the queue, including completed ones not yet reaped.
size_t EmulatedUsbDevice::pendingTransfers() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->sweep();
    return impl_->urbs.size();
}

// ---------------------------------------------------------------------------

struct UsbEmulation::Impl {
    // Created in the constructor; each device's record goes into it.
    UMockdevTestbed* testbed = nullptr;
    // libusb opens its uevent socket when the process's first context is
    // made and closes it when the last one ends. umockdev sends each uevent
    // to every such socket of the testbed and aborts the process when the
    // send fails, which it does when the socket is closed (or made anew)
    // while the uevent is on its way: a device that is plugged in or out
    // while the code under test makes and ends its own contexts. This
    // context keeps the one socket open from before the first device is
    // added until after the last one is removed.
    libusb_context* uevents = nullptr;
    // The testbed's worker thread, on which every ioctl (and so every peer
    // callback) runs. It ends some time after the testbed is released.
    std::atomic<long> workerTid{0};
    // Guards devices, retired, used and nextAddress in add and remove.
    std::mutex m;
    std::vector<std::unique_ptr<EmulatedUsbDevice>> devices;
    // Removed devices whose ioctl handlers stay attached until the testbed
    // goes (see remove()).
    std::vector<std::unique_ptr<EmulatedUsbDevice>> retired;
    // Every bus/address pair handed out. Pairs are never freed, not even by remove.
    std::set<std::pair<uint8_t, uint8_t>> used;
    // The next automatic address, starting at 2; it only goes up.
    uint8_t nextAddress = 2;
};

// Throws unless running under umockdev. The libusb context stays open for the emulation's whole
// lifetime.
UsbEmulation::UsbEmulation() : impl_(new Impl) {
    if (!available()) throw std::runtime_error("not running under umockdev-wrapper");
    impl_->testbed = umockdev_testbed_new();
    if (libusb_init(&impl_->uevents) != 0) throw std::runtime_error("usb emulation: libusb_init failed");
}

UsbEmulation::~UsbEmulation() {
    // Devices go first, so each one's remove uevent is sent while the uevent context is still
    // open.
    impl_->devices.clear();
    impl_->retired.clear();
    libusb_exit(impl_->uevents);  // after the last uevent
    if (impl_->testbed) g_object_unref(impl_->testbed);
    // The worker thread ends on its own after the testbed goes. Until it has,
    // what the peers' callbacks left in its thread-local state (OpenSSL's
    // per-thread random generators, used by an emulator's crypto) is still
    // to be freed: a process that exits meanwhile reports it as leaked.
    // Waits for the thread to be gone; the bound only ends a wait that
    // fails.
    if (const long tid = impl_->workerTid.load()) {
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        struct stat st;
        // Waits while the thread's /proc entry exists, for at most 10000 sleeps of one millisecond
        // each.
        for (int i = 0; i < 10000 && ::stat(task.c_str(), &st) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool UsbEmulation::available() {
    const char* preload = std::getenv("LD_PRELOAD");
    // True when umockdev reports a mock environment or LD_PRELOAD names its preload library.
    return umockdev_in_mock_environment() || (preload && std::strstr(preload, "libumockdev-preload"));
}

EmulatedUsbDevice& UsbEmulation::add(const UsbDeviceDesc& desc, UsbBytePeer* peer) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto impl = std::make_unique<EmulatedUsbDevice::Impl>();
    impl->testbed = impl_->testbed;
    impl->workerTid = &impl_->workerTid;
    impl->uevents = impl_->uevents;
    impl->desc = desc;
    impl->strings = stringIndices(desc);
    impl->peer = peer;
    // A bus of 0 in the descriptor means bus 1.
    impl->bus = desc.busNumber ? desc.busNumber : 1;
    if (desc.deviceAddress) {
        impl->address = desc.deviceAddress;
    } else {
        while (impl_->used.count({impl->bus, impl_->nextAddress})) ++impl_->nextAddress;
        impl->address = impl_->nextAddress++;
    }
    // The pair is recorded before plugIn, so it stays taken even if plugIn throws. An explicit
    // address that is already in use throws here.
    if (!impl_->used.insert({impl->bus, impl->address}).second)
        throw std::runtime_error("usb emulation: bus/address already in use");
    char buf[128];
    // For bus 1 address 2, devPath is "/devices/pci0000:00/0000:00:14.0/usb1/1-2", sysPath is the
    // same under "/sys", and devNode is "/dev/bus/usb/001/002".
    std::snprintf(buf, sizeof buf, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", impl->bus, impl->bus,
                  impl->address);
    impl->devPath = buf;
    impl->sysPath = std::string("/sys") + buf;
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03u/%03u", impl->bus, impl->address);
    impl->devNode = buf;
    impl->resetState();
    // A raw pointer is kept because impl is moved into the device before plugIn runs.
    EmulatedUsbDevice::Impl* raw = impl.get();
    std::unique_ptr<EmulatedUsbDevice> dev(new EmulatedUsbDevice(std::move(impl)));
    // The device already owns its Impl, so a throw from plugIn destroys it, and the destructor
    // detaches any handler plugIn had created.
    raw->plugIn();
    impl_->devices.push_back(std::move(dev));
    return *impl_->devices.back();
}

void UsbEmulation::remove(EmulatedUsbDevice& device) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // A device that is not in devices is ignored.
    for (auto it = impl_->devices.begin(); it != impl_->devices.end(); ++it) {
        if (it->get() == &device) {
            // Unplugged at once (every pending and later ioctl ends with
            // ENODEV), but the ioctl handler stays attached: a host that
            // still holds the node open may have an ioctl on its way, or a
            // completion not yet delivered, and a handler detached under it
            // leaves that ioctl waiting for ever. The bus/address stays taken
            // so that no new device gets the retired node.
            device.unplug();
            impl_->retired.push_back(std::move(*it));
            impl_->devices.erase(it);
            return;
        }
    }
}

// ---------------------------------------------------------------------------

struct ScriptedPeer::State {
    // Guards all of the peer's state. It is held while a responder runs, so a responder must not
    // call back into this peer.
    mutable std::mutex m;
    // Queued IN answers per endpoint. hostRead serves the front answer, possibly across several
    // reads.
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> answers;
    // Every byte the host wrote, per OUT endpoint, since construction or the last clear().
    std::map<uint8_t, std::vector<uint8_t>> written;
    struct Responder {
        uint8_t inEp;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> fn;
    };
    // Keyed by OUT endpoint; the reply to each write there is queued on inEp.
    std::map<uint8_t, Responder> responders;
};

ScriptedPeer::ScriptedPeer() : s_(new State) {}
ScriptedPeer::~ScriptedPeer() = default;

// Records the bytes, then, if ep has a responder, queues its non-empty reply as one answer on the
// responder's IN endpoint. It runs inside submit on the ioctl worker thread.
void ScriptedPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> lock(s_->m);
    std::vector<uint8_t> bytes(data, data + n);
    auto& w = s_->written[ep];
    w.insert(w.end(), bytes.begin(), bytes.end());
    auto r = s_->responders.find(ep);
    if (r != s_->responders.end()) {
        std::vector<uint8_t> reply = r->second.fn(bytes);
        if (!reply.empty()) s_->answers[r->second.inEp].push_back(std::move(reply));
    }
}

// Serves at most max bytes of the front answer: a 10-byte answer read with max 4 returns 4 and
// leaves 6 at the front. An empty queued answer is popped and returns 0, which pump treats as no
// data.
size_t ScriptedPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    std::lock_guard<std::mutex> lock(s_->m);
    auto it = s_->answers.find(ep);
    if (it == s_->answers.end() || it->second.empty()) return 0;
    auto& front = it->second.front();
    size_t n = std::min(max, front.size());
    std::memcpy(buf, front.data(), n);
    if (n == front.size()) it->second.pop_front();
    else front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Each call queues one answer. Answers on an endpoint are served in order, and one read never
// spans two of them.
void ScriptedPeer::queueAnswer(uint8_t ep, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->answers[ep].push_back(std::move(bytes));
}

// Replaces any earlier responder for outEp.
void ScriptedPeer::setResponder(uint8_t outEp, uint8_t inEp,
                                std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> fn) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->responders[outEp] = {inEp, std::move(fn)};
}

// Each write to outEp is queued back unchanged on inEp.
void ScriptedPeer::echo(uint8_t outEp, uint8_t inEp) {
    setResponder(outEp, inEp, [](const std::vector<uint8_t>& w) { return w; });
}

std::vector<uint8_t> ScriptedPeer::written(uint8_t ep) const {
    std::lock_guard<std::mutex> lock(s_->m);
    auto it = s_->written.find(ep);
    // Returns a copy; an endpoint never written gives an empty vector.
    return it == s_->written.end() ? std::vector<uint8_t>{} : it->second;
}

// Responders are kept; only the queued answers and recorded writes are cleared.
void ScriptedPeer::clear() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->answers.clear();
    s_->written.clear();
}

}  // namespace usbemu

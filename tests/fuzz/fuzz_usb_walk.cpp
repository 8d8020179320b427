// The libusb transports over a fuzzed USB bus: the device walk with its
// descriptor and endpoint matching (vendor class, HID, CCID, Bulk-Only),
// the merge of every transport's list into one element list, and then
// connects to what was found and exchanges on it: the vendor-class read
// path, HID reports, CCID replies and slot-change messages, Bulk-Only
// status wrappers.
//
// The bus is this target's own stand-in for libusb: the libusb functions the
// library calls are defined here (the executable's definitions take the
// place of the shared library's), serving devices and transfers from the
// input. Nothing of it is linked into the library.
//
// Input:
//   byte 0  bit0-1 exchanges per element (0-3), bit2 claims busy (detach
//           path), bit3 the configuration descriptor cannot be read,
//           bit4-5 special operation of the exchanges (0, 5, 6, 7),
//           bit6 and bit7 together: every libusb device type of the built-in
//           table (else the ones picked next; the whole table is slow to walk)
//   byte 1  device types picked (0-4), then one byte each: a libusb row of
//           the built-in table (rows of other transports are never used: a
//           fuzzer must not reach the machine's serial ports or disks)
//   then    devices (0-4), each:
//             id pick (0-6: a known vendor/product pair, else two BE16
//             follow), bus, address, interfaces (0-3), each:
//               alternate settings (1-2), each: number, alternate, class,
//               subclass, protocol, endpoints (0-4), each: address,
//               attributes, BE16 max packet size
//   rest    the IN transfers, in order: [selector][BE16 length][bytes];
//           selector 0xF0 and above: a libusb error (stall, time-out, no
//           device, I/O, overflow, busy) instead of bytes
#include <libusb.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "CommUtil.h"
#include "DeviceIo.h"
#include "DeviceIoInternal.h"
#include "CCID_io.h"
#include "Hid.h"
#include "MassStorage_libusb.h"
#include "USBWBF.h"
#include "FuzzCommon.h"
#include "VendorConstants.h"

using fuzz::Bytes;

namespace {

struct FakeDevice {
    libusb_device_descriptor desc{};
    uint8_t bus = 1;
    uint8_t address = 1;
    libusb_config_descriptor cfg{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

struct InItem {
    int code = 0;
    Bytes bytes;
};

struct Bus {
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::deque<InItem> in;
    std::mutex mutex;  // the CCID transport polls from a thread of its own
    bool claimBusy = false;
    bool configFails = false;
    unsigned openLists = 0;
    unsigned openHandles = 0;
};

Bus& bus() {
    static Bus b;
    return b;
}

int g_contextToken;

struct KnownId {
    uint16_t vid, pid;
};
KnownId knownId(uint8_t pick) {
    switch (pick) {
        case 0: return {kMakerUsbVendorId, 0x0F09};  // vendor-class module
        case 1: return {kMakerUsbVendorId, 0x8020};  // module, another product
        case 2: return {kMakerUsbVendorId, 0x8050};  // module loader
        case 3: return {kDefaultDiskLoaderVendorId, kDefaultDiskLoaderProductId};  // Bulk-Only loader
        case 4: return {kMakerUsbVendorId, 0x0701};  // HID key
        case 5: return {0x1122, 0x0010};             // CCID reader
        default: return {kMakerUsbVendorId, 0x0102};  // HID e-wallet
    }
}

void readDevices(fuzz::Reader& in) {
    Bus& b = bus();
    const size_t n = in.u8() % 5;
    for (size_t d = 0; d < n; ++d) {
        auto dev = std::make_unique<FakeDevice>();
        const uint8_t pick = in.u8();
        KnownId id = knownId(pick);
        if (pick >= 7) id = {in.be16(), in.be16()};
        dev->desc.bLength = LIBUSB_DT_DEVICE_SIZE;
        dev->desc.bDescriptorType = LIBUSB_DT_DEVICE;
        dev->desc.idVendor = id.vid;
        dev->desc.idProduct = id.pid;
        dev->desc.bNumConfigurations = 1;
        dev->bus = in.u8();
        dev->address = in.u8();
        const size_t itfs = in.u8() % 4;
        dev->settings.resize(itfs);
        dev->endpoints.resize(itfs);
        for (size_t i = 0; i < itfs; ++i) {
            const size_t alts = 1 + in.u8() % 2;
            dev->settings[i].resize(alts);
            dev->endpoints[i].resize(alts);
            for (size_t a = 0; a < alts; ++a) {
                libusb_interface_descriptor& s = dev->settings[i][a];
                s.bLength = LIBUSB_DT_INTERFACE_SIZE;
                s.bDescriptorType = LIBUSB_DT_INTERFACE;
                s.bInterfaceNumber = in.u8();
                s.bAlternateSetting = in.u8();
                s.bInterfaceClass = in.u8();
                s.bInterfaceSubClass = in.u8();
                s.bInterfaceProtocol = in.u8();
                const size_t eps = in.u8() % 5;
                auto& list = dev->endpoints[i][a];
                list.resize(eps);
                for (size_t e = 0; e < eps; ++e) {
                    list[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                    list[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                    list[e].bEndpointAddress = in.u8();
                    list[e].bmAttributes = in.u8();
                    list[e].wMaxPacketSize = in.be16();
                }
                s.bNumEndpoints = static_cast<uint8_t>(eps);
                s.endpoint = eps ? list.data() : nullptr;
            }
        }
        dev->interfaces.resize(itfs);
        for (size_t i = 0; i < itfs; ++i) {
            dev->interfaces[i].altsetting = dev->settings[i].data();
            dev->interfaces[i].num_altsetting = static_cast<int>(dev->settings[i].size());
        }
        dev->cfg.bLength = LIBUSB_DT_CONFIG_SIZE;
        dev->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
        dev->cfg.bNumInterfaces = static_cast<uint8_t>(itfs);
        dev->cfg.bConfigurationValue = 1;
        dev->cfg.interface = itfs ? dev->interfaces.data() : nullptr;
        b.devices.push_back(std::move(dev));
    }
}

int errorOf(uint8_t selector) {
    static const int kErrors[] = {LIBUSB_ERROR_PIPE,   LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_NO_DEVICE,
                                  LIBUSB_ERROR_IO,     LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_BUSY};
    return kErrors[selector % (sizeof kErrors / sizeof kErrors[0])];
}

FakeDevice* deviceOf(libusb_device* d) { return reinterpret_cast<FakeDevice*>(d); }

int transfer(unsigned char endpoint, unsigned char* data, int length, int* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (length < 0 || (length > 0 && data == nullptr)) return LIBUSB_ERROR_INVALID_PARAM;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        if (transferred != nullptr) *transferred = length;
        return 0;
    }
    Bus& b = bus();
    InItem item;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (b.in.empty()) {
            item.code = LIBUSB_ERROR_TIMEOUT;
        } else {
            item = std::move(b.in.front());
            b.in.pop_front();
        }
    }
    if (item.code == LIBUSB_ERROR_TIMEOUT) usleep(200);  // a quiet endpoint takes its time
    if (item.code != 0) return item.code;
    const size_t n = std::min(item.bytes.size(), static_cast<size_t>(length));
    if (n > 0) std::memcpy(data, item.bytes.data(), n);
    if (transferred != nullptr) *transferred = static_cast<int>(n);
    return item.bytes.size() > static_cast<size_t>(length) ? LIBUSB_ERROR_OVERFLOW : 0;
}

}  // namespace

// --- the stand-in libusb ----------------------------------------------------
extern "C" {

int libusb_init(libusb_context** ctx) {
    if (ctx != nullptr) *ctx = reinterpret_cast<libusb_context*>(&g_contextToken);
    return 0;
}
void libusb_exit(libusb_context*) {}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    Bus& b = bus();
    auto** out = static_cast<libusb_device**>(std::calloc(b.devices.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < b.devices.size(); ++i) out[i] = reinterpret_cast<libusb_device*>(b.devices[i].get());
    *list = out;
    ++b.openLists;
    return static_cast<ssize_t>(b.devices.size());
}
void libusb_free_device_list(libusb_device** list, int) {
    if (list == nullptr) return;
    --bus().openLists;
    std::free(list);
}
int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    *desc = deviceOf(dev)->desc;
    return 0;
}
int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config) {
    if (index != 0 || bus().configFails) return LIBUSB_ERROR_NOT_FOUND;
    *config = &deviceOf(dev)->cfg;
    return 0;
}
void libusb_free_config_descriptor(libusb_config_descriptor*) {}
uint8_t libusb_get_bus_number(libusb_device* dev) { return deviceOf(dev)->bus; }
uint8_t libusb_get_device_address(libusb_device* dev) { return deviceOf(dev)->address; }
int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    *handle = reinterpret_cast<libusb_device_handle*>(dev);
    ++bus().openHandles;
    return 0;
}
void libusb_close(libusb_device_handle*) { --bus().openHandles; }
int libusb_claim_interface(libusb_device_handle*, int) { return bus().claimBusy ? LIBUSB_ERROR_BUSY : 0; }
int libusb_release_interface(libusb_device_handle*, int) { return 0; }
int libusb_detach_kernel_driver(libusb_device_handle*, int) {
    bus().claimBusy = false;
    return 0;
}
int libusb_attach_kernel_driver(libusb_device_handle*, int) { return 0; }
int libusb_reset_device(libusb_device_handle*) { return 0; }
int libusb_clear_halt(libusb_device_handle*, unsigned char) { return 0; }
int libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t index, unsigned char* data, int length) {
    static const char kText[] = "FUZZ0001";
    if (index == 0 || data == nullptr || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const int n = std::min<int>(length - 1, sizeof kText - 1);
    std::memcpy(data, kText, static_cast<size_t>(n));
    data[n] = 0;
    return n;
}
int libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int) {
    return transfer(endpoint, data, length, transferred);
}
int libusb_interrupt_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                              int* transferred, unsigned int) {
    return transfer(endpoint, data, length, transferred);
}

}  // extern "C"

namespace {

// The rows of the built-in table whose transport is one of the libusb ones.
const std::vector<size_t>& usbRows() {
    static const std::vector<size_t> rows = [] {
        std::vector<size_t> out;
        const DeviceIoTable builtin = DeviceIo_Internal_BuiltinTable();
        for (size_t i = 0; i < DEVICEIO_BUILTIN_ROWS; ++i) {
            const _deviceFuncList* l = builtin.lists[i];
            if (l != nullptr && (l->Connect == Hid_Connect_Ex || l->Connect == USBWBF_Connect_Ex ||
                                 l->Connect == CCID_Connect_Ex || l->Connect == MassStorage_Connect_Ex_Libusb))
                out.push_back(i);
        }
        return out;
    }();
    return rows;
}

// The pick (index into usbRows) of the row with the device type.
uint8_t pickOf(uint32_t type) {
    const DeviceIoTable builtin = DeviceIo_Internal_BuiltinTable();
    for (size_t i = 0; i < usbRows().size(); ++i)
        if (builtin.types[usbRows()[i]] == type) return static_cast<uint8_t>(i);
    std::abort();
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // One device of each known kind with the interface its transport looks
    // for, then a few answers.
    struct Kind {
        uint8_t pick, cls, sub, proto;
        std::vector<std::pair<uint8_t, uint8_t>> eps;  // address, attributes
    };
    const Kind kinds[] = {
        {0, 0xFF, 0, 0, {{0x81, 2}, {0x02, 2}, {0x83, 3}}},
        {3, 0x08, 0x06, 0x50, {{0x81, 2}, {0x02, 2}}},
        {4, 0x03, 0, 0, {{0x81, 3}, {0x02, 3}}},
        {5, 0x0B, 0, 0, {{0x81, 2}, {0x02, 2}, {0x83, 3}}},
        {6, 0x03, 0, 0, {{0x81, 3}}},
    };
    // Rows: CCID reader, HID e-wallet, HID common key, Bulk-Only loader,
    // vendor-class module.
    const uint8_t rows[] = {pickOf(13), pickOf(5), pickOf(9), pickOf(28), pickOf(30)};
    for (uint8_t flags : {0x01, 0x03, 0x07, 0xC1}) {
        for (size_t r = 0; r < sizeof rows; ++r) {
            Bytes s = {flags, 1, rows[r], static_cast<uint8_t>(sizeof kinds / sizeof kinds[0])};
            for (const Kind& k : kinds) {
                const Bytes dev = {k.pick, 1, static_cast<uint8_t>(2 + k.pick), 1, 1, 0, 0, k.cls, k.sub, k.proto,
                                   static_cast<uint8_t>(k.eps.size())};
                s.insert(s.end(), dev.begin(), dev.end());
                for (const auto& e : k.eps) {
                    s.push_back(e.first);
                    s.push_back(e.second);
                    s.push_back(0x00);
                    s.push_back(0x40);
                }
            }
            // A status wrapper, a CCID data block, a module tag frame, HID reports.
            const Bytes answers[] = {
                {'U', 'S', 'B', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0},
                {0x80, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0x90, 0x00, 0x11, 0x22},
                {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x03, 0x90, 0x00, 0x01},
                {0x50, 0x03, 0x90, 0x00},
                {0x50, 0x03},
            };
            for (const Bytes& a : answers) {
                s.push_back(0);
                s.push_back(0);
                s.push_back(static_cast<uint8_t>(a.size()));
                s.insert(s.end(), a.begin(), a.end());
            }
            out.push_back(s);
            if (flags & 0x40) break;
        }
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The transports' settle pauses and poll steps only yield here.
    static const bool quick = [] {
        CommUtil_SetSleepHook([](int) { sched_yield(); });
        return true;
    }();
    (void)quick;
    Bus& b = bus();
    b.devices.clear();
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    b.claimBusy = (flags & 0x04) != 0;
    b.configFails = (flags & 0x08) != 0;
    std::vector<uint8_t> picked(in.u8() % 5);
    for (uint8_t& p : picked) p = in.u8();
    readDevices(in);
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.in.clear();
        while (in.left() > 0) {
            const uint8_t selector = in.u8();
            Bytes bytes = in.bytes(in.be16());
            if (selector >= 0xF0)
                b.in.push_back({errorOf(selector), {}});
            else
                b.in.push_back({0, std::move(bytes)});
        }
    }

    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 20;
    std::vector<_COSAPI_ENUM_ELEMENT> elements(64);
    size_t count = elements.size();
    // A table of libusb rows only: all of them, or the ones picked.
    const DeviceIoTable builtin = DeviceIo_Internal_BuiltinTable();
    const std::vector<size_t>& rows = usbRows();
    std::vector<size_t> chosen;
    if ((flags & 0xC0) == 0xC0) {
        chosen = rows;
    } else {
        for (uint8_t p : picked) chosen.push_back(rows[p % rows.size()]);
    }
    static uint32_t types[DEVICEIO_TABLE_SLOTS];
    static const _deviceFuncList* lists[DEVICEIO_TABLE_SLOTS];
    static bool copies[DEVICEIO_TABLE_SLOTS];
    std::memset(types, 0, sizeof types);
    std::memset(lists, 0, sizeof lists);
    for (size_t i = 0; i < chosen.size() && i < DEVICEIO_TABLE_SLOTS; ++i) {
        types[i] = builtin.types[chosen[i]];
        lists[i] = builtin.lists[chosen[i]];
    }
    const DeviceIoTable reduced = {types, lists, copies};
    DeviceIo_Internal_SetTable(&reduced);
    if (DeviceIo_EnumDevice_Ex(&ctx, elements.data(), &count) != 0) count = 0;
    if (count > elements.size()) __builtin_trap();

    static const uint32_t kSpecial[] = {0, 5, 6, 7};
    const unsigned exchanges = flags & 0x03;
    for (size_t i = 0; i < count && i < 4; ++i) {
        const _COSAPI_ENUM_ELEMENT& e = elements[i];
        if (e.type == fuzz::kFuzzDeviceType) continue;
        if (std::memchr(e.name, 0, sizeof e.name) == nullptr) __builtin_trap();  // names are terminated
        _deviceIoHandle* h = nullptr;
        if (DeviceIo_Connect_Ex(&e, &ctx, &h) != 0 || h == nullptr) continue;
        for (unsigned x = 0; x < exchanges; ++x) {
            _deviceContext dc = ctx;
            dc.specialOp = kSpecial[(flags >> 4) & 0x03];
            static const uint8_t kCommand[] = {0x06, 0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
            dc.mode = DEVCTX_MODE_WRITE;
            (void)DeviceIo_SendCmd_Ex(h, &dc, kCommand, sizeof kCommand, nullptr, nullptr);
            // The read lands in an exact-size buffer with a guard behind it.
            static const size_t kOut = 600;
            std::vector<uint8_t> out(kOut + 16, 0xA5);
            size_t outLen = kOut;
            dc.mode = (x == 2) ? DEVCTX_MODE_INTERRUPT_READ : DEVCTX_MODE_READ;
            const uint8_t readCmd[] = {0x06, 0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
            const bool scsi = e.type == 28;
            const uint32_t r = DeviceIo_SendCmd_Ex(h, &dc, scsi ? readCmd : nullptr, scsi ? sizeof readCmd : 0,
                                                   out.data(), &outLen);
            if (r == 0 && outLen > kOut) __builtin_trap();
            for (size_t g = kOut; g < out.size(); ++g)
                if (out[g] != 0xA5) __builtin_trap();
        }
        (void)DeviceIo_DisConnect_Ex(h, &ctx);
    }
    DeviceIo_Internal_SetTable(nullptr);
    if (b.openLists != 0 || b.openHandles != 0) __builtin_trap();  // every list and handle given back
    return 0;
}

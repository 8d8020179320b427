// Vendor-class USB transport over libusb-1.0 (see USBWBF.h).
#include "USBWBF.h"

#include "CommUtil.h"
#include "UsbCommon.h"
#include "WipedBuffer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kInterruptEndpoint = 0x83;
constexpr size_t kPathBufferSize = 512;
constexpr int kConnectSettleMs = 100;
constexpr int kReopenDelayMs = 32;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Names of the out and in mutexes of a path in the path table.
std::array<std::string, 2> lockNames(const char* path)
{
    return {std::string("USBWBF_Lock_out_") + path, std::string("USBWBF_Lock_in_") + path};
}

// Takes out then in; releases in then out.
class BothLocks {
public:
    explicit BothLocks(USB_WBF_LIBUSB_DEVICE* d) : d_(d)
    {
        d_->outMutex->lock();
        d_->inMutex->lock();
    }
    ~BothLocks()
    {
        d_->inMutex->unlock();
        d_->outMutex->unlock();
    }
    BothLocks(const BothLocks&) = delete;
    BothLocks& operator=(const BothLocks&) = delete;

private:
    USB_WBF_LIBUSB_DEVICE* d_;
};

uint32_t USBWBF_Inner_IsEWalletDevice(const libusb_device_descriptor* desc, const uint16_t* vendorIds,
                        const uint16_t* productIds, size_t count)
{
    if (desc == nullptr || vendorIds == nullptr || productIds == nullptr || count == 0) return DEVIO_ARGUMENTBAD;
    for (size_t i = 0; i < count; ++i)
        if (vendorIds[i] == desc->idVendor && productIds[i] == desc->idProduct) return DEVIO_OK;
    return DEVIO_UNKOWN;
}

// A class-0xFF (vendor) alternate setting.
bool isVendorSetting(const libusb_interface_descriptor& setting) { return setting.bInterfaceClass == kVendorClass; }

// "%04x:%04x:%02x" of bus number, device address and interface number, with
// the size query and short-buffer rules of the transports' paths.
uint32_t USBWBF_Inner_MakePath(libusb_device* device, uint8_t interfaceNumber, char* path, size_t* ioLen)
{
    return UsbCommon_MakePath(device, interfaceNumber, path, ioLen);
}

struct PathMatch {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t bulkIn;
    uint8_t bulkOut;
    uint8_t interruptIn;
};

// Does one of dev's class-0xFF interfaces have the wanted path? On a match
// the endpoints of that setting are picked; *pathMatched tells a matching
// path whose setting lacks a bulk endpoint from no match at all.
uint32_t USBWBF_Inner_ComparePath(libusb_device* dev, const char* wanted, PathMatch* match, bool* pathMatched)
{
    *pathMatched = false;
    if (dev == nullptr || wanted == nullptr || wanted[0] == '\0') return DEVIO_ARGUMENTBAD;
    libusb_device_descriptor desc;
    int r = libusb_get_device_descriptor(dev, &desc);
    if (r != 0) return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
    libusb_config_descriptor* cfg = nullptr;
    r = libusb_get_config_descriptor(dev, 0, &cfg);
    if (r != 0) return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
    uint32_t ret = DEVIO_ENUM_FAIL;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int j = 0; j < itf.num_altsetting && !found; ++j) {
            const libusb_interface_descriptor& alt = itf.altsetting[j];
            if (alt.bInterfaceClass != kVendorClass) continue;
            char text[kPathBufferSize];
            size_t len = sizeof text;
            if (USBWBF_Inner_MakePath(dev, alt.bInterfaceNumber, text, &len) != DEVIO_OK) continue;
            if (std::strcmp(text, wanted) != 0) continue;
            found = true;
            *pathMatched = true;
            PathMatch m{desc.idVendor, desc.idProduct, alt.bInterfaceNumber, 0, 0, 0};
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                bool interrupt = (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
                if (interrupt) {
                    if (ep.bEndpointAddress == kInterruptEndpoint) m.interruptIn = kInterruptEndpoint;
                } else if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    if (m.bulkIn == 0) m.bulkIn = ep.bEndpointAddress;
                } else {
                    if (m.bulkOut == 0) m.bulkOut = ep.bEndpointAddress;
                }
            }
            if (m.bulkIn != 0 && m.bulkOut != 0) {
                *match = m;
                ret = DEVIO_OK;
            }
        }
    }
    libusb_free_config_descriptor(cfg);
    return ret;
}

uint32_t USBWBF_Inner_claim_interface(USB_WBF_LIBUSB_DEVICE* d)
{
    libusb_device_handle* h = d->handle;
    if (h == nullptr) return DEVIO_ARGUMENTBAD;
    d->detachedInterface = USBWBF_NO_DETACHED_INTERFACE;
    int r = libusb_claim_interface(h, d->interfaceNumber);
    if (r == LIBUSB_ERROR_BUSY) {
        if (libusb_detach_kernel_driver(h, d->interfaceNumber) == 0) d->detachedInterface = d->interfaceNumber;
        r = libusb_claim_interface(h, d->interfaceNumber);
    }
    return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
}

// Release the interface and give a detached kernel driver its interface
// back. This transport never calls it: DisConnect closes the handle with the
// interface still claimed, which the kernel releases on close.
[[maybe_unused]] uint32_t USBWBF_Inner_release_interface(USB_WBF_LIBUSB_DEVICE* d)
{
    libusb_device_handle* h = d->handle;
    if (h == nullptr) return DEVIO_ARGUMENTBAD;
    int r = libusb_release_interface(h, d->interfaceNumber);
    if (r == 0 && d->detachedInterface != USBWBF_NO_DETACHED_INTERFACE) {
        r = libusb_attach_kernel_driver(h, d->detachedInterface);
        d->detachedInterface = USBWBF_NO_DETACHED_INTERFACE;
    }
    return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
}

// Close the handle. The caller holds both mutexes.
void closeHandle(USB_WBF_LIBUSB_DEVICE* d)
{
    libusb_device_handle* h = d->handle.exchange(nullptr);
    if (h != nullptr) libusb_close(h);
}

// Open the device again and claim its interface. The caller holds both
// mutexes. Returns the open's result; a claim failure is left to the
// transfers, which claim again.
uint32_t reopenHandle(USB_WBF_LIBUSB_DEVICE* d)
{
    if (d->handle != nullptr) return DEVIO_OK;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(d->device, &h);
    if (r != 0) return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
    d->handle = h;
    USBWBF_Inner_claim_interface(d);
    return DEVIO_OK;
}

// Close, wait, reopen: the recovery of a failed transfer. Takes both
// mutexes (out then in); the caller holds at most the out mutex.
uint32_t closeAndReopen(USB_WBF_LIBUSB_DEVICE* d)
{
    BothLocks both(d);
    closeHandle(d);
    d->lastActivityMs = CommUtil_MonotonicMs();
    sleepMs(kReopenDelayMs);
    return reopenHandle(d);
}

uint32_t USBWBF_Inner_sendcmd_out(USB_WBF_LIBUSB_DEVICE* d, const byte* data, size_t length, unsigned int timeout)
{
    libusb_device_handle* h = d->handle;
    if (h == nullptr || data == nullptr) return DEVIO_ARGUMENTBAD;
    size_t sent = 0;
    while (sent < length) {
        size_t chunk = length - sent;
        if (chunk > static_cast<size_t>(INT_MAX)) chunk = static_cast<size_t>(INT_MAX);
        int done = 0;
        int r = libusb_bulk_transfer(h, d->bulkOut, const_cast<byte*>(data + sent), static_cast<int>(chunk),
                                     &done, timeout);
        if (r != 0) return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
        // A transfer that moves nothing without an error would loop forever.
        if (done <= 0) return DEVIO_COMMUNICATE_FAIL;
        sent += static_cast<size_t>(done);
    }
    return DEVIO_OK;
}

// One answer of up to USBWBF_RX_BUFFER_SIZE bytes into the receive buffer
// (bulk or interrupt). The answer is asked for in requests of at most
// USBWBF_RX_REQUEST_SIZE bytes (a multiple of every bulk packet size): most
// answers are far shorter than the buffer, and a request of the whole buffer
// costs the kernel several transfer blocks for every answer. A request that
// comes back full means the answer goes on; the next request reads its rest,
// and an answer that ends exactly at a request's end is over when the next
// request brings nothing within the time-out.
uint32_t readInto(USB_WBF_LIBUSB_DEVICE* d, uint8_t endpoint, bool interrupt, unsigned int timeout)
{
    d->rxLength = 0;
    libusb_device_handle* h = d->handle;
    if (h == nullptr) return DEVIO_ARGUMENTBAD;
    size_t got = 0;
    while (got < USBWBF_RX_BUFFER_SIZE) {
        const size_t want = std::min(USBWBF_RX_REQUEST_SIZE, USBWBF_RX_BUFFER_SIZE - got);
        int done = 0;
        int r = interrupt ? libusb_interrupt_transfer(h, endpoint, d->rx + got, static_cast<int>(want), &done, timeout)
                          : libusb_bulk_transfer(h, endpoint, d->rx + got, static_cast<int>(want), &done, timeout);
        if (done > 0) got += static_cast<size_t>(done);
        if (r == LIBUSB_ERROR_TIMEOUT && got > 0 && done == 0) break;  // the answer ended with the last request
        if (r != 0) return USBWBF_Inner_Ret_Libusb2DeviceIo(r);
        if (interrupt || static_cast<size_t>(done) < want) break;  // a short packet ends the answer
    }
    d->rxLength = got;
    return DEVIO_OK;
}

uint32_t USBWBF_Inner_sendcmd_in(USB_WBF_LIBUSB_DEVICE* d, unsigned int timeout)
{
    return readInto(d, d->bulkIn, false, timeout);
}

uint32_t USBWBF_Inner_sendcmd_interrupt_in(USB_WBF_LIBUSB_DEVICE* d, unsigned int timeout)
{
    return readInto(d, d->interruptIn, true, timeout);
}

// Hand the received bytes to the caller (or drop them when they do not
// fit); they do not stay behind in the receive buffer.
uint32_t deliver(USB_WBF_LIBUSB_DEVICE* d, byte* out, size_t* ioOutLength)
{
    uint32_t ret = DEVIO_OK;
    if (*ioOutLength < d->rxLength) {
        *ioOutLength = d->rxLength;
        ret = DEVIO_BUFFER_TOO_SMALL;
    } else if (d->rxLength > 0 && out == nullptr) {
        ret = DEVIO_ARGUMENTBAD;
    } else {
        if (d->rxLength > 0) std::memcpy(out, d->rx, d->rxLength);
        *ioOutLength = d->rxLength;
    }
    WipeBytes(d->rx, d->rxLength);
    return ret;
}

// A write, and on an I/O error or time-out one claim and one more write.
uint32_t writeRound(USB_WBF_LIBUSB_DEVICE* d, const byte* in, size_t inLength, unsigned int timeout)
{
    uint32_t r = USBWBF_Inner_sendcmd_out(d, in, inLength, timeout);
    if (r == DEVIO_COMMUNICATE_FAIL || r == DEVIO_TIMEOUT) {
        USBWBF_Inner_claim_interface(d);
        r = USBWBF_Inner_sendcmd_out(d, in, inLength, timeout);
    }
    return r;
}

// Marks one transfer in flight for its lifetime; its start and its end
// count as activity for the idle monitor.
class TransferInFlight {
public:
    explicit TransferInFlight(USB_WBF_LIBUSB_DEVICE* d) : d_(d)
    {
        std::lock_guard<std::mutex> lock(d_->activityMutex);
        ++d_->transfersInFlight;
        d_->lastActivityMs = CommUtil_MonotonicMs();
    }
    ~TransferInFlight()
    {
        std::lock_guard<std::mutex> lock(d_->activityMutex);
        d_->lastActivityMs = CommUtil_MonotonicMs();
        --d_->transfersInFlight;
    }
    TransferInFlight(const TransferInFlight&) = delete;
    TransferInFlight& operator=(const TransferInFlight&) = delete;

private:
    USB_WBF_LIBUSB_DEVICE* d_;
};

uint32_t startMonitor(USB_WBF_LIBUSB_DEVICE* d, const _deviceContext* control)
{
    BothLocks both(d);
    if (d->monitor != nullptr) return DEVIO_OK;
    uint64_t idle = USBWBF_DEFAULT_IDLE_MS;
    if (control->specialParam != 0) {
        const auto* param = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(control->specialParam));
        idle = *param;
    }
    d->idleMs = idle;
    d->stop = 0;
    d->lastActivityMs = CommUtil_MonotonicMs();
    try {
        d->monitor = new std::thread(&USB_WBF_LIBUSB_DEVICE::autosuspend_monitor, d);
    } catch (...) {
        d->monitor = nullptr;
        return DEVIO_HOST_MEMORY;
    }
    return DEVIO_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Path table.

std::map<std::string, USB_WBF_LIBUSB_DEVICE::NamedMutex>& USB_WBF_LIBUSB_DEVICE::m_mutex_table()
{
    static auto* table = new std::map<std::string, NamedMutex>();
    return *table;
}

std::recursive_mutex& USB_WBF_LIBUSB_DEVICE::m_static_mutex()
{
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

void USB_WBF_LIBUSB_DEVICE::init_mutex()
{
    std::lock_guard<std::recursive_mutex> lock(m_static_mutex());
    if (mutexReferenced) return;
    auto& table = m_mutex_table();
    const std::array<std::string, 2> names = lockNames(path);
    std::recursive_mutex** slots[2] = {&outMutex, &inMutex};
    for (int i = 0; i < 2; ++i) {
        auto it = table.find(names[i]);
        if (it == table.end()) it = table.emplace(names[i], NamedMutex{new std::recursive_mutex(), 0}).first;
        ++it->second.users;
        *slots[i] = it->second.mutex;
    }
    mutexReferenced = true;
}

void USB_WBF_LIBUSB_DEVICE::release_mutex()
{
    std::lock_guard<std::recursive_mutex> lock(m_static_mutex());
    if (!mutexReferenced) return;
    auto& table = m_mutex_table();
    const std::array<std::string, 2> names = lockNames(path);
    for (const auto& name : names) {
        auto it = table.find(name);
        if (it == table.end()) continue;
        if (--it->second.users == 0) {
            delete it->second.mutex;
            table.erase(it);
        }
    }
    outMutex = nullptr;
    inMutex = nullptr;
    mutexReferenced = false;
}

void USB_WBF_LIBUSB_DEVICE::autosuspend_monitor()
{
    while (!stop) {
        {
            std::unique_lock<std::mutex> wait(monitorWaitMutex);
            monitorWake.wait_for(wait, std::chrono::milliseconds(USBWBF_MONITOR_PERIOD_MS), [this] { return stop != 0; });
        }
        if (stop) break;
        // A mutex in use means a transfer in flight: not idle, and the
        // monitor must not hold the other direction's mutex while it waits.
        if (!outMutex->try_lock()) continue;
        if (!inMutex->try_lock()) {
            outMutex->unlock();
            continue;
        }
        {
            std::lock_guard<std::mutex> activity(activityMutex);
            uint64_t now = CommUtil_MonotonicMs();
            uint64_t last = lastActivityMs;
            uint64_t idleFor = now >= last ? now - last : 0;
            if (transfersInFlight == 0 && handle != nullptr && idleFor >= idleMs) closeHandle(this);
        }
        inMutex->unlock();
        outMutex->unlock();
    }
}

USB_WBF_LIBUSB_DEVICE::~USB_WBF_LIBUSB_DEVICE()
{
    if (monitor != nullptr) {
        {
            std::lock_guard<std::mutex> wait(monitorWaitMutex);
            stop = 1;
        }
        monitorWake.notify_all();
        monitor->join();
        delete monitor;
        monitor = nullptr;
    }
    WipeBytes(rx, USBWBF_RX_BUFFER_SIZE);
    delete[] rx;
    rx = nullptr;
    if (outMutex != nullptr && inMutex != nullptr) {
        BothLocks both(this);
        closeHandle(this);
    } else {
        closeHandle(this);
    }
    if (deviceList != nullptr) libusb_free_device_list(deviceList, 1);
    deviceList = nullptr;
    if (ctx != nullptr) libusb_exit(ctx);
    ctx = nullptr;
    release_mutex();
}

// ---------------------------------------------------------------------------

namespace {

struct ListedIds {
    const uint16_t* vendorIds;
    const uint16_t* productIds;
    size_t count;
};

uint32_t acceptListedDevice(const libusb_device_descriptor* desc, const void* arg)
{
    const auto* ids = static_cast<const ListedIds*>(arg);
    return USBWBF_Inner_IsEWalletDevice(desc, ids->vendorIds, ids->productIds, ids->count);
}

}  // namespace

extern "C" {

uint32_t USBWBF_Inner_Ret_Libusb2DeviceIo(int libusbError)
{
    switch (libusbError) {
        case LIBUSB_SUCCESS: return DEVIO_OK;
        case LIBUSB_ERROR_IO: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_INVALID_PARAM: return DEVIO_ARGUMENTBAD;
        case LIBUSB_ERROR_ACCESS: return DEVIO_PERMISSION_INVALID;
        case LIBUSB_ERROR_NO_DEVICE: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_NOT_FOUND: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_BUSY: return DEVIO_DEV_BUSY;
        case LIBUSB_ERROR_TIMEOUT: return DEVIO_TIMEOUT;
        case LIBUSB_ERROR_OVERFLOW: return DEVIO_UNKOWN;
        case LIBUSB_ERROR_PIPE: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_INTERRUPTED: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_NO_MEM: return DEVIO_HOST_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED: return DEVIO_CALL_NOT_SUPPORTED;
        default: return DEVIO_UNKOWN;
    }
}

uint32_t USBWBF_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t* types,
                                    size_t count, const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                    size_t* outCount)
{
    (void)types;
    (void)context;
    if (vendorIds == nullptr || productIds == nullptr || ioLength == nullptr || outCount == nullptr)
        return DEVIO_ARGUMENTBAD;
    const ListedIds ids{vendorIds, productIds, count};
    const UsbCommonEnumRule rule{acceptListedDevice, &ids, isVendorSetting, USBWBF_Inner_Ret_Libusb2DeviceIo};
    return UsbCommon_EnumDevices(rule, buffer, ioLength, outCount);
}

uint32_t USBWBF_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle)
{
    (void)context;
    if (path == nullptr || path[0] == '\0' || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    *outHandle = nullptr;
    if (std::strlen(path) >= sizeof(USB_WBF_LIBUSB_DEVICE::path)) return DEVIO_DEVNAME_TOO_LONG;

    libusb_context* ctx = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = 0;
    uint32_t ret = UsbCommon_OpenList(&ctx, &list, &n, USBWBF_Inner_Ret_Libusb2DeviceIo);
    if (ret != DEVIO_OK) return ret;

    ret = DEVIO_UNKOWN;  // no device has the path
    libusb_device* dev = nullptr;
    libusb_device_handle* h = nullptr;
    PathMatch match{};
    bool pathWithoutEndpoints = false;
    for (ssize_t i = 0; i < n; ++i) {
        bool pathMatched = false;
        if (USBWBF_Inner_ComparePath(list[i], path, &match, &pathMatched) != DEVIO_OK) {
            if (pathMatched) pathWithoutEndpoints = true;
            continue;
        }
        int r = libusb_open(list[i], &h);
        if (r == LIBUSB_ERROR_NOT_SUPPORTED) continue;
        if (r != 0) {
            ret = USBWBF_Inner_Ret_Libusb2DeviceIo(r);
            h = nullptr;
            break;
        }
        dev = list[i];
        ret = DEVIO_OK;
        break;
    }
    if (ret != DEVIO_OK) {
        // A device that has the path but lacks a bulk endpoint cannot be used.
        if (ret == DEVIO_UNKOWN && pathWithoutEndpoints) ret = DEVIO_ENUM_FAIL;
        UsbCommon_CloseList(ctx, list);
        return ret;
    }

    auto* d = new (std::nothrow) USB_WBF_LIBUSB_DEVICE();
    uint8_t* rx = new (std::nothrow) uint8_t[USBWBF_RX_BUFFER_SIZE];
    if (d == nullptr || rx == nullptr) {
        delete d;
        delete[] rx;
        libusb_close(h);
        UsbCommon_CloseList(ctx, list);
        return DEVIO_HOST_MEMORY;
    }
    d->ctx = ctx;
    d->deviceList = list;
    d->device = dev;
    d->handle = h;
    std::snprintf(d->path, sizeof d->path, "%s", path);
    d->vendorId = match.vendorId;
    d->productId = match.productId;
    d->interfaceNumber = match.interfaceNumber;
    d->detachedInterface = USBWBF_NO_DETACHED_INTERFACE;
    d->bulkIn = match.bulkIn;
    d->bulkOut = match.bulkOut;
    d->interruptIn = match.interruptIn;
    d->rx = rx;

    sleepMs(kConnectSettleMs);
    USBWBF_Inner_claim_interface(d);  // a failure here is retried by the transfers
    d->init_mutex();
    *outHandle = d;
    return DEVIO_OK;
}

uint32_t USBWBF_DisConnect_Ex(void* handle, const _cosDeviceContext* context)
{
    (void)context;
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    auto* d = static_cast<USB_WBF_LIBUSB_DEVICE*>(handle);
    {
        BothLocks both(d);
        closeHandle(d);
    }
    delete d;
    return DEVIO_OK;
}

uint32_t USBWBF_Inner_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                                 byte* out, size_t* ioOutLength, uint32_t unused)
{
    (void)unused;
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    auto* d = static_cast<USB_WBF_LIBUSB_DEVICE*>(handle);
    TransferInFlight inFlight(d);
    const unsigned int timeout = UsbCommon_TransferTimeout(control);

    // Reopen a handle the idle monitor or a failed recovery closed. Both
    // mutexes are taken only when there is something to reopen, so that a
    // write does not wait for a read that is waiting for its answer (and the
    // other way round).
    uint32_t reopen = DEVIO_OK;
    if (d->handle == nullptr) {
        BothLocks both(d);
        reopen = reopenHandle(d);
    }

    if (control != nullptr && control->specialOp == DEVCTX_SPECIAL_USB_IDLE_MONITOR) return startMonitor(d, control);
    if (reopen != DEVIO_OK) return reopen;

    const uint32_t mode = control != nullptr ? control->mode : DEVCTX_MODE_WRITE_READ;
    if (mode == DEVCTX_MODE_WRITE) {
        std::lock_guard<std::recursive_mutex> outLock(*d->outMutex);
        if (in == nullptr) return DEVIO_ARGUMENTBAD;
        uint32_t r = writeRound(d, in, inLength, timeout);
        if (r == DEVIO_COMMUNICATE_FAIL) {
            uint32_t o = closeAndReopen(d);
            if (o != DEVIO_OK) return o;
            r = writeRound(d, in, inLength, timeout);
        }
        return r;
    }

    if (mode == DEVCTX_MODE_READ || mode == DEVCTX_MODE_INTERRUPT_READ) {
        if (ioOutLength == nullptr) return DEVIO_ARGUMENTBAD;
        uint32_t r;
        {
            std::lock_guard<std::recursive_mutex> inLock(*d->inMutex);
            if (mode == DEVCTX_MODE_INTERRUPT_READ && d->interruptIn == 0) {
                d->rxLength = 0;
                *ioOutLength = 0;
                return DEVIO_OK;
            }
            r = mode == DEVCTX_MODE_READ ? USBWBF_Inner_sendcmd_in(d, timeout)
                                         : USBWBF_Inner_sendcmd_interrupt_in(d, timeout);
            if (r == DEVIO_OK) return deliver(d, out, ioOutLength);
        }
        // The in mutex is released first so that the recovery takes both in
        // the usual order (out, then in).
        if (r == DEVIO_COMMUNICATE_FAIL) closeAndReopen(d);
        return r;
    }

    // Write then read.
    if (out == nullptr || ioOutLength == nullptr || in == nullptr) return DEVIO_ARGUMENTBAD;
    BothLocks both(d);
    uint32_t r = writeRound(d, in, inLength, timeout);
    if (r != DEVIO_OK) return r;
    r = USBWBF_Inner_sendcmd_in(d, timeout);
    if (r != DEVIO_OK) return r;
    return deliver(d, out, ioOutLength);
}

uint32_t USBWBF_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                           size_t* ioOutLength)
{
    return USBWBF_Inner_SendCmd_Ex(handle, control, in, inLength, out, ioOutLength, 0);
}

uint32_t USBWBF_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength)
{
    (void)handle;
    (void)control;
    (void)out;
    (void)ioOutLength;
    return DEVIO_OK;
}

}  // extern "C"

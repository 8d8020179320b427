// HID transport over libusb-1.0 (see Hid.h).
#include "Hid.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "CommUtility/CommUtil.h"
#include "UsbCommon.h"
#include "WipedBuffer.h"

namespace {

// Interface class that `isHidSetting` tests for. Both enumeration and path matching use it, so a
// device without a class-3 interface is never listed and never connected.
constexpr uint8_t kHidClass = 3;
// Connect sleeps this many milliseconds after the handle is opened and before the named mutex is
// created.
constexpr int kConnectSettleMs = 128;

// Parallel id lists: entry i pairs `vendorIds[i]` with `productIds[i]`, and each array holds
// `count` entries. They are handed to `Hid_Inner_CheckPidVid` through its untyped argument.
struct IdLists {
    const uint16_t* vendorIds;
    const uint16_t* productIds;
    size_t count;
};

// Enumeration callback; `arg` must point to an `IdLists`. Only same-index pairs match: with
// vendors {V,V} and products {0x0009,0x100C}, product 0x100C matches at i=1. Null lists or a zero
// count give DEVIO_ARGUMENTBAD, and no match gives DEVIO_UNKOWN.
uint32_t Hid_Inner_CheckPidVid(const libusb_device_descriptor* desc, const void* arg)
{
    const IdLists* ids = static_cast<const IdLists*>(arg);
    if (desc == nullptr || ids->vendorIds == nullptr || ids->productIds == nullptr || ids->count == 0)
        return DEVIO_ARGUMENTBAD;
    for (size_t i = 0; i < ids->count; ++i)
        if (ids->vendorIds[i] == desc->idVendor && ids->productIds[i] == desc->idProduct) return DEVIO_OK;
    return DEVIO_UNKOWN;
}

// Tests only the interface class; subclass and protocol are not looked at.
bool isHidSetting(const libusb_interface_descriptor& s) { return s.bInterfaceClass == kHidClass; }

// "%04x:%04x:%02x" of bus number, device address and interface number, as
// the vendor-class transport's paths.
uint32_t Hid_Inner_MakePath(libusb_device* device, uint8_t interfaceNumber, char* path, size_t* ioLen)
{
    // Enumeration and `Hid_Inner_ComparePath` both build paths here, which is why the plain
    // `strcmp` in ComparePath can match an enumerated path exactly.
    return UsbCommon_MakePath(device, interfaceNumber, path, ioLen);
}

// Result of a path match, copied into the device record by Connect. An endpoint field left at 0
// means no endpoint of that kind was seen, because ComparePath fills only slots that are still 0.
struct PathMatch {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t interruptIn = 0;
    uint8_t interruptOut = 0;
};

// Does one of dev's class-3 settings have the wanted path? On a match the
// first interrupt IN and first interrupt OUT endpoint of that setting are
// taken (bulk endpoints ignored); a setting lacking either gives 0x8000000E.
// *pathHere tells whether the path names one of dev's class-3 settings (a
// descriptor that cannot be read counts as the path being elsewhere).
uint32_t Hid_Inner_ComparePath(libusb_device* dev, const char* wanted, PathMatch* match, bool* pathHere)
{
    *pathHere = false;
    libusb_device_descriptor desc;
    int r = libusb_get_device_descriptor(dev, &desc);
    // On this early return `*pathHere` stays false, so Connect moves on to the next device.
    if (r != 0) return Hid_Inner_Ret_Libusb2DeviceIo(r);
    libusb_config_descriptor* cfg = nullptr;
    r = libusb_get_config_descriptor(dev, 0, &cfg);
    // Only configuration index 0 is inspected. On failure nothing was allocated, so there is
    // nothing to free.
    if (r != 0) return Hid_Inner_Ret_Libusb2DeviceIo(r);
    // Returned when no class-3 setting carries the path (`*pathHere` stays false), or when the
    // matching setting lacks an endpoint.
    uint32_t ret = DEVIO_ENUM_FAIL;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int j = 0; j < itf.num_altsetting; ++j) {
            const libusb_interface_descriptor& alt = itf.altsetting[j];
            if (!isHidSetting(alt)) continue;
            char text[DEVICEIO_MAX_PATH + 1];
            size_t len = sizeof text;
            // A setting whose path cannot be built is skipped, not treated as an error.
            if (Hid_Inner_MakePath(dev, alt.bInterfaceNumber, text, &len) != DEVIO_OK) continue;
            if (std::strcmp(text, wanted) != 0) continue;
            *pathHere = true;
            // A fresh record for each match, and `*match` is written only when both endpoints are
            // found. A failed match therefore leaves the caller's record untouched.
            PathMatch m;
            m.vendorId = desc.idVendor;
            m.productId = desc.idProduct;
            m.interfaceNumber = alt.bInterfaceNumber;
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                // The low two bits of `bmAttributes` hold the transfer type.
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;
                // Bit 7 of the address is the direction, and the reference selects which field to
                // fill.
                uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? m.interruptIn : m.interruptOut;
                // Keeps the first endpoint of each direction. For endpoints 0x81, 0x82 and 0x02
                // this gives IN 0x81 and OUT 0x02.
                if (slot == 0) slot = ep.bEndpointAddress;
            }
            if (m.interruptIn != 0 && m.interruptOut != 0) {
                *match = m;
                ret = DEVIO_OK;
            }
            // The first setting whose path matches decides the result; later alternate settings
            // with the same interface number are not tried.
            libusb_free_config_descriptor(cfg);
            return ret;
        }
    }
    libusb_free_config_descriptor(cfg);
    return ret;
}

// Passes the record's `detachedInterface` so the later release can use what the claim recorded.
// Its result is ignored by `writeRound` and `exchange`.
uint32_t Hid_Inner_claim_interface(HID_LIBUSB_DEVICE* d)
{
    return Hid_Inner_Ret_Libusb2DeviceIo(UsbCommon_ClaimInterface(d->handle, d->interfaceNumber, &d->detachedInterface));
}

// Called only from DisConnect, while the handle is still open.
uint32_t Hid_Inner_release_interface(HID_LIBUSB_DEVICE* d)
{
    return Hid_Inner_Ret_Libusb2DeviceIo(
        UsbCommon_ReleaseInterface(d->handle, d->interfaceNumber, &d->detachedInterface));
}

// Loops because one interrupt transfer may move fewer bytes than asked; for example, 100 bytes may
// go out as 64 and then 36. A length of 0 sends nothing and returns DEVIO_OK.
uint32_t Hid_Inner_sendcmd_out(HID_LIBUSB_DEVICE* d, const byte* data, size_t length, unsigned int timeout)
{
    if (d->handle == nullptr || data == nullptr) return DEVIO_ARGUMENTBAD;
    size_t sent = 0;
    while (sent < length) {
        size_t chunk = length - sent;
        // libusb takes the length as `int`.
        if (chunk > static_cast<size_t>(INT_MAX)) chunk = static_cast<size_t>(INT_MAX);
        int done = 0;
        int r = libusb_interrupt_transfer(d->handle, d->interruptOut, const_cast<byte*>(data + sent),
                                          static_cast<int>(chunk), &done, timeout);
        // IO, not-found and interrupted errors become DEVIO_COMMUNICATE_FAIL, the only code that
        // makes the callers claim the interface and retry.
        if (r != 0) return Hid_Inner_Ret_Libusb2DeviceIo(r);
        // A transfer that moves nothing without an error would loop forever.
        if (done <= 0) return DEVIO_COMMUNICATE_FAIL;
        sent += static_cast<size_t>(done);
    }
    return DEVIO_OK;
}

// One interrupt transfer of up to `want` bytes (clamped to the receive
// buffer) into the receive buffer.
uint32_t Hid_Inner_sendcmd_in(HID_LIBUSB_DEVICE* d, size_t want, unsigned int timeout)
{
    // Cleared first so a failed read never leaves an old length for `deliver`.
    d->rxLength = 0;
    if (d->handle == nullptr) return DEVIO_ARGUMENTBAD;
    // For example, a request of 200000 becomes 102400; a request of 0 makes a zero-length
    // transfer.
    if (want > HID_RX_BUFFER_SIZE) want = HID_RX_BUFFER_SIZE;
    int done = 0;
    int r = libusb_interrupt_transfer(d->handle, d->interruptIn, d->rx, static_cast<int>(want), &done, timeout);
    if (r != 0) return Hid_Inner_Ret_Libusb2DeviceIo(r);
    // A single transfer is made, so a reply longer than one transfer needs further read calls.
    d->rxLength = done > 0 ? static_cast<size_t>(done) : 0;
    return DEVIO_OK;
}

// A write, and on an I/O error one claim and one more write.
uint32_t writeRound(HID_LIBUSB_DEVICE* d, const byte* in, size_t inLength, unsigned int timeout)
{
    // Only DEVIO_COMMUNICATE_FAIL triggers the retry; a timeout or any other error is returned at
    // once. The retry sends the whole buffer again from its start.
    uint32_t r = Hid_Inner_sendcmd_out(d, in, inLength, timeout);
    if (r == DEVIO_COMMUNICATE_FAIL) {
        Hid_Inner_claim_interface(d);
        r = Hid_Inner_sendcmd_out(d, in, inLength, timeout);
    }
    return r;
}

// The received bytes go to the caller (or are dropped when they do not fit)
// and do not stay behind in the receive buffer.
uint32_t deliver(HID_LIBUSB_DEVICE* d, byte* out, size_t* ioOutLength)
{
    // If the reply does not fit, nothing is copied, but `*ioOutLength` still reports the needed
    // size. For example, with capacity 16 and 64 bytes received, the call returns
    // DEVIO_BUFFER_TOO_SMALL with `*ioOutLength` = 64, and the 64 bytes are wiped, so a repeated
    // read will not return them.
    const bool fits = *ioOutLength >= d->rxLength;
    if (fits && d->rxLength > 0) std::memcpy(out, d->rx, d->rxLength);
    WipeBytes(d->rx, d->rxLength);
    *ioOutLength = d->rxLength;
    return fits ? DEVIO_OK : DEVIO_BUFFER_TOO_SMALL;
}

uint32_t exchange(HID_LIBUSB_DEVICE* d, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                  size_t* ioOutLength)
{
    // The time-out comes from the control record through UsbCommon and applies to every transfer
    // in this exchange.
    const unsigned int timeout = UsbCommon_TransferTimeout(control);
    // A null control means write-then-read.
    const uint32_t mode = control == nullptr ? DEVCTX_MODE_WRITE_READ : control->mode;
    // Write mode ignores `out` and `ioOutLength`.
    if (mode == DEVCTX_MODE_WRITE) {
        if (in == nullptr) return DEVIO_ARGUMENTBAD;
        return writeRound(d, in, inLength, timeout);
    }
    if (out == nullptr || ioOutLength == nullptr) return DEVIO_ARGUMENTBAD;
    uint32_t r;
    if (mode == DEVCTX_MODE_READ) {
        // On entry, `*ioOutLength` is the requested read size.
        r = Hid_Inner_sendcmd_in(d, *ioOutLength, timeout);
        if (r == DEVIO_COMMUNICATE_FAIL) {
            Hid_Inner_claim_interface(d);
            r = Hid_Inner_sendcmd_in(d, *ioOutLength, timeout);
        }
    } else {
        if (in == nullptr) return DEVIO_ARGUMENTBAD;
        // In write-then-read, only the write is retried after a claim; the read that follows gets
        // no retry.
        r = writeRound(d, in, inLength, timeout);
        if (r != DEVIO_OK) return r;
        r = Hid_Inner_sendcmd_in(d, *ioOutLength, timeout);
    }
    if (r != DEVIO_OK) return r;
    return deliver(d, out, ioOutLength);
}

// Also frees the partly built record from Connect; a null mutex is skipped. It neither closes the
// USB handle nor exits the context, so callers do that first.
void freeRecord(HID_LIBUSB_DEVICE* d)
{
    if (d == nullptr) return;
    if (d->mutex != nullptr) CommUtil_Mutex_Destroy(d->mutex);
    WipeBytes(d->rx, HID_RX_BUFFER_SIZE);
    delete[] d->rx;
    delete d;
}

}  // namespace

extern "C" {

uint32_t Hid_Inner_Ret_Libusb2DeviceIo(int libusbError)
{
    switch (libusbError) {
    case 0:
        return DEVIO_OK;
    // These three are the errors that `exchange` treats as retryable.
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_INTERRUPTED:
        return DEVIO_COMMUNICATE_FAIL;
    case LIBUSB_ERROR_INVALID_PARAM:
        return DEVIO_ARGUMENTBAD;
    case LIBUSB_ERROR_ACCESS:
        return DEVIO_PERMISSION_INVALID;
    case LIBUSB_ERROR_BUSY:
        return DEVIO_DEV_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return DEVIO_TIMEOUT;
    case LIBUSB_ERROR_NO_MEM:
        return DEVIO_HOST_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return DEVIO_CALL_NOT_SUPPORTED;
    default:  // no device (-4), overflow (-8) and pipe (-9) included
        return DEVIO_UNKOWN;
    }
}

// Types and context are unused. `ids` lives on this stack frame, so the rule is valid only during
// this call.
uint32_t Hid_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t*,
                                 size_t count, const _cosDeviceContext*, char* buffer, size_t* ioLength,
                                 size_t* outCount)
{
    const IdLists ids{vendorIds, productIds, count};
    const UsbCommonEnumRule rule{Hid_Inner_CheckPidVid, &ids, isHidSetting, Hid_Inner_Ret_Libusb2DeviceIo};
    return UsbCommon_EnumDevices(rule, buffer, ioLength, outCount);
}

uint32_t Hid_Connect_Ex(const char* path, const _cosDeviceContext*, void** outHandle)
{
    // Cleared first so every failure path leaves the caller's handle null.
    if (outHandle != nullptr) *outHandle = nullptr;
    if (path == nullptr || path[0] == '\0' || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    // Enumerated paths are far shorter; a longer one cannot be ours and
    // would not fit the record or the mutex name.
    if (std::strlen(path) > DEVICEIO_MAX_PATH) return DEVIO_DEVNAME_TOO_LONG;
    libusb_context* ctx = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = 0;
    uint32_t ret = UsbCommon_OpenList(&ctx, &list, &n, Hid_Inner_Ret_Libusb2DeviceIo);
    if (ret != DEVIO_OK) return ret;

    libusb_device_handle* handle = nullptr;
    PathMatch match;
    // Stays DEVIO_UNKOWN when no device carries the path.
    ret = DEVIO_UNKOWN;
    // The first device whose settings name the path decides the outcome: a missing endpoint
    // returns that error, and otherwise the open result is used. Only LIBUSB_ERROR_NOT_SUPPORTED
    // lets the scan continue.
    for (ssize_t i = 0; i < n; ++i) {
        bool pathHere = false;
        const uint32_t m = Hid_Inner_ComparePath(list[i], path, &match, &pathHere);
        if (!pathHere) continue;
        if (m != DEVIO_OK) {
            ret = m;
            break;
        }
        int r = libusb_open(list[i], &handle);
        if (r == LIBUSB_ERROR_NOT_SUPPORTED) continue;
        ret = Hid_Inner_Ret_Libusb2DeviceIo(r);
        break;
    }
    // On failure both the device list and the libusb context are released.
    if (ret != DEVIO_OK) {
        UsbCommon_CloseList(ctx, list);
        return ret;
    }

    HID_LIBUSB_DEVICE* d = new (std::nothrow) HID_LIBUSB_DEVICE();
    if (d != nullptr) d->rx = new (std::nothrow) uint8_t[HID_RX_BUFFER_SIZE];
    if (d == nullptr || d->rx == nullptr) {
        freeRecord(d);
        libusb_close(handle);
        UsbCommon_CloseList(ctx, list);
        return DEVIO_HOST_MEMORY;
    }
    d->ctx = ctx;
    d->handle = handle;
    // The length was checked against DEVICEIO_MAX_PATH above, and `snprintf` bounds the copy in
    // any case.
    std::snprintf(d->path, sizeof d->path, "%s", path);
    d->vendorId = match.vendorId;
    d->productId = match.productId;
    d->interfaceNumber = match.interfaceNumber;
    // No interface is claimed at connect; a claim happens only on a transfer's retry.
    d->detachedInterface = HID_NO_DETACHED_INTERFACE;
    d->interruptIn = match.interruptIn;
    d->interruptOut = match.interruptOut;
    // Unreferences the listed devices, while the context stays open in `d->ctx` until DisConnect.
    libusb_free_device_list(list, 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectSettleMs));
    // One name per path, so every handle on the same path shares this lock.
    const std::string name = std::string("Hid_Lock_") + path;
    uint32_t m = CommUtil_Mutex_Init(name.c_str(), &d->mutex);
    // The mutex is set to null so `freeRecord` does not destroy a mutex that was never made. The
    // handle and context are closed here because `freeRecord` does not close them.
    if (m != 0) {
        d->mutex = nullptr;
        libusb_close(handle);
        libusb_exit(ctx);
        freeRecord(d);
        return DEVComm_CommUtilRetConvert(m);
    }
    *outHandle = d;
    return DEVIO_OK;
}

uint32_t Hid_DisConnect_Ex(void* handle, const _cosDeviceContext*)
{
    HID_LIBUSB_DEVICE* d = static_cast<HID_LIBUSB_DEVICE*>(handle);
    if (d == nullptr) return DEVIO_ARGUMENTBAD;
    // A null USB handle skips the release, the close and the context exit.
    if (d->handle != nullptr) {
        Hid_Inner_release_interface(d);
        libusb_close(d->handle);
        d->handle = nullptr;
        libusb_exit(d->ctx);
    }
    freeRecord(d);
    return DEVIO_OK;
}

uint32_t Hid_Inner_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                              byte* out, size_t* ioOutLength)
{
    HID_LIBUSB_DEVICE* d = static_cast<HID_LIBUSB_DEVICE*>(handle);
    if (d == nullptr) return DEVIO_ARGUMENTBAD;
    // The lock covers the whole exchange, including the claim and retry.
    uint32_t m = CommUtil_Mutex_Lock(d->mutex);
    if (m != 0) return DEVComm_CommUtilRetConvert(m);
    uint32_t ret = exchange(d, control, in, inLength, out, ioOutLength);
    CommUtil_Mutex_Unlock(d->mutex);
    return ret;
}

// Does nothing and returns DEVIO_OK for any arguments, including a null handle.
uint32_t Hid_Reset_Ex(void*, const _deviceContext*, byte*, size_t*) { return DEVIO_OK; }

}  // extern "C"

/*
 * Drives USB smart-card readers of the CCID class through libusb and exposes them as two
 * device-table rows that differ only in the vendor and product ids they enumerate. Enumeration
 * hands UsbCommon_EnumDevicesWith a rule that keeps listed ids and class-0x0B settings, and
 * addInterfacePaths writes one "bus:addr:if:string" path per matching interface. Connect cuts a
 * path to its first three parts, finds the device whose interface rebuilds the same prefix, opens
 * and resets it, and builds a CCID_DEVICE with its endpoints, two mutexes and, when there is an
 * interrupt endpoint, a poller thread. SendCmd and Reset take dev->lock and run one exchange: a
 * header carrying a sequence number, a bulk write, then bulk reads until a reply with that number
 * and a final status arrives. Disconnect powers the card off under the lock and freeDevice tears
 * everything down, poller first.
 */
#include "CCID_io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CommUtil.h"
#include "DeviceIoTable.h"
#include "UsbCommon.h"
#include "WipedBuffer.h"

namespace {

// Interface class that both the enumeration rule and CCID_Inner_ComparePath filter alternate
// settings by; subclass and protocol are not checked.
constexpr uint8_t kCcidClass = 0x0B;
constexpr unsigned kInterruptReadLen = 128;
// Each interrupt read waits at most this long, so while the reader stays silent the poller
// rechecks its stop and abort flags at least this often.
constexpr unsigned kInterruptTimeoutMs = 50;
constexpr int kPollStepMs = 10;
// Pause in Connect after the reset and the descriptor reads, before the mutexes and poller are set
// up.
constexpr int kSettleAfterResetMs = 100;
// Bounds the power-off exchange run by Disconnect.
constexpr uint64_t kPowerOffTimeoutMs = 2000;
// bStatus bits 7-6: command status; 2 = the reader asks for more time.
constexpr uint8_t kCommandStatusTimeExtension = 2;

bool isCcidSetting(const libusb_interface_descriptor& s) { return s.bInterfaceClass == kCcidClass; }

// Parallel arrays: entry i pairs vids[i] with pids[i], and both must hold n entries.
struct IdList {
    const uint16_t* vids;
    const uint16_t* pids;
    size_t n;
};

// Vendor and product must match at the same index. With the CCID lists, 0x1122 with 0x5720 is
// rejected because those values sit at index 0 and index 1. DEVIO_UNKOWN here means only "not a
// target".
uint32_t CCID_Inner_IsTargetDevice(const libusb_device_descriptor* desc, const void* arg) {
    const IdList* ids = static_cast<const IdList*>(arg);
    for (size_t i = 0; i < ids->n; ++i)
        if (desc->idVendor == ids->vids[i] && desc->idProduct == ids->pids[i]) return DEVIO_OK;
    return DEVIO_UNKOWN;
}

// The interface string of `index` (empty when there is none or it cannot be
// read). An open failure is returned and `out` is not touched.
uint32_t CCID_Inner_GetStringDescriptor(libusb_device* device, uint8_t index, char* out, size_t outLen) {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(device, &h);
    if (r != 0) return CCID_Inner_Ret_Libusb2DeviceIo(r);
    unsigned char text[512] = {0};
    // Opens a handle of its own for each call. Index 0 means the interface has no string, and that
    // yields an empty text without a read. The size passed leaves the last byte of text zero, so
    // text stays terminated.
    int n = index == 0 ? -1 : libusb_get_string_descriptor_ascii(h, index, text, sizeof text - 1);
    libusb_close(h);
    // A failed read also yields an empty string rather than an error.
    if (n < 0) n = 0;
    // outLen must cover the text plus its terminator. An outLen of 0 always fails here.
    if (static_cast<size_t>(n) + 1 > outLen) return DEVIO_BUFFER_TOO_SMALL;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = '\0';
    return DEVIO_OK;
}

// One path per CCID interface (its first CCID alternate setting), with the
// interface string as the path's last part (empty when the device cannot be
// opened).
uint32_t addInterfacePaths(libusb_device* device, const libusb_config_descriptor* cfg,
                           const UsbCommonEnumRule& rule, char* work, size_t room, size_t* used, size_t* found) {
    char text[512];
    // Every interface is visited, but the break below stops at its first qualifying alternate
    // setting, so an interface with several CCID settings gives one path.
    for (int itf = 0; itf < cfg->bNumInterfaces; ++itf) {
        for (int j = 0; j < cfg->interface[itf].num_altsetting; ++j) {
            const libusb_interface_descriptor& s = cfg->interface[itf].altsetting[j];
            if (!rule.qualifies(s)) continue;
            // A device that cannot be opened is still listed, with an empty string part.
            if (CCID_Inner_GetStringDescriptor(device, s.iInterface, text, sizeof text) != DEVIO_OK) text[0] = '\0';
            // len is in/out: the room left going in, the bytes written including the terminator
            // coming out. Paths are packed back to back, each zero-terminated. Example: bus 1,
            // address 5, interface 0, text "Reader" writes "0001:0005:00:Reader", 20 bytes.
            size_t len = room;
            const uint32_t ret = CCID_Inner_MakePath(device, s.bInterfaceNumber, text, work, &len);
            // A path that does not fit (BUFFER_TOO_SMALL) stops the walk; paths written before it
            // stay in work.
            if (ret != DEVIO_OK) return ret;
            work += len;
            room -= len;
            *used += len;
            ++*found;
            break;
        }
    }
    return DEVIO_OK;
}

// Details of the matched interface that CCID_Inner_ComparePath passes to Connect. An endpoint
// address of 0 means none was found.
struct Match {
    uint8_t interfaceNumber = 0;
    uint8_t stringIndex = 0;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t interrupt = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    // Filled from the setting's extra descriptor bytes, cut to CCID_CLASS_DESC_LEN and zero-padded
    // when shorter.
    uint8_t classDesc[CCID_CLASS_DESC_LEN] = {0};
};

// Does `device` carry the CCID interface of `cutPath` ("bus:addr:if:")?
// 0 with its endpoints; 0x80000001 when it is another device; 0x8000000E
// when the interface lacks a bulk endpoint; other failures converted.
uint32_t CCID_Inner_ComparePath(libusb_device* device, const char* cutPath, Match* m) {
    if (device == nullptr || cutPath == nullptr || *cutPath == '\0') return DEVIO_ARGUMENTBAD;
    libusb_device_descriptor desc;
    int r = libusb_get_device_descriptor(device, &desc);
    if (r != 0) return CCID_Inner_Ret_Libusb2DeviceIo(r);
    libusb_config_descriptor* cfg = nullptr;
    r = libusb_get_config_descriptor(device, 0, &cfg);
    if (r != 0) return CCID_Inner_Ret_Libusb2DeviceIo(r);
    // DEVIO_UNKOWN also means "keep looking": the outer loop stops as soon as any interface gives
    // another result. A libusb failure above that maps to DEVIO_UNKOWN reads as "another device"
    // to Connect.
    uint32_t ret = DEVIO_UNKOWN;  // not the device of the path
    for (int i = 0; i < cfg->bNumInterfaces && ret == DEVIO_UNKOWN; ++i) {
        for (int j = 0; j < cfg->interface[i].num_altsetting; ++j) {
            const libusb_interface_descriptor& s = cfg->interface[i].altsetting[j];
            if (!isCcidSetting(s)) continue;
            char made[DEVICEIO_MAX_PATH + 1];
            size_t len = sizeof made;
            // Built with an empty string part, so it ends in ':' just like the cut path. Example:
            // "0001:0005:00:" must equal cutPath exactly.
            if (CCID_Inner_MakePath(device, s.bInterfaceNumber, "", made, &len) != DEVIO_OK) continue;
            if (std::strcmp(made, cutPath) != 0) continue;
            Match found;
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = s.endpoint[e];
                // The low two bits of bmAttributes give the transfer type. Any endpoint that is
                // not interrupt is taken as bulk, with direction from bit 7 of the address.
                const bool interrupt = (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
                if (interrupt)
                    found.interrupt = ep.bEndpointAddress;
                else if ((ep.bEndpointAddress & 0x80) != 0) {
                    // The first bulk-in and first bulk-out endpoints are kept; for interrupt
                    // endpoints the last one seen is kept.
                    if (found.bulkIn == 0) found.bulkIn = ep.bEndpointAddress;
                } else if (found.bulkOut == 0) {
                    found.bulkOut = ep.bEndpointAddress;
                }
            }
            found.interfaceNumber = s.bInterfaceNumber;
            found.stringIndex = s.iInterface;
            found.vid = desc.idVendor;
            found.pid = desc.idProduct;
            if (s.extra != nullptr && s.extra_length > 0)
                std::memcpy(found.classDesc, s.extra,
                            std::min<size_t>(CCID_CLASS_DESC_LEN, static_cast<size_t>(s.extra_length)));
            // Both bulk endpoints are required. The interrupt endpoint is optional, and Connect
            // starts no poller without it.
            if (found.bulkIn != 0 && found.bulkOut != 0) {
                *m = found;
                ret = DEVIO_OK;
            } else {
                ret = DEVIO_ENUM_FAIL;  // the interface of the path, unusable
            }
            break;  // the first CCID setting of this interface decides
        }
    }
    // Reached on every path after the config descriptor was obtained, so it is always freed.
    libusb_free_config_descriptor(cfg);
    return ret;
}

// Claims the interface, detaching a kernel driver that holds it (the claim's
// result is not used: the write after it tells).
uint32_t CCID_Inner_claim_interface(CCID_DEVICE* dev) {
    return CCID_Inner_Ret_Libusb2DeviceIo(
        UsbCommon_ClaimInterface(dev->handle, dev->interfaceNumber, &dev->detachedInterface));
}

// Releases the interface and gives a detached kernel driver back.
uint32_t CCID_Inner_release_interface(CCID_DEVICE* dev) {
    return CCID_Inner_Ret_Libusb2DeviceIo(
        UsbCommon_ReleaseInterface(dev->handle, dev->interfaceNumber, &dev->detachedInterface));
}

// Loops until every byte is written, advancing past partial transfers. A transfer that moves
// nothing without an error gives DEVIO_COMMUNICATE_FAIL, the same code as an I/O error, which
// exchange answers by claiming the interface and sending once more.
uint32_t CCID_Inner_sendcmd_out(CCID_DEVICE* dev, const uint8_t* data, size_t len, unsigned timeoutMs) {
    size_t sent = 0;
    while (sent < len) {
        int done = 0;
        const int r = libusb_bulk_transfer(dev->handle, dev->bulkOutEp, const_cast<uint8_t*>(data + sent),
                                           static_cast<int>(len - sent), &done, timeoutMs);
        if (r != 0) return CCID_Inner_Ret_Libusb2DeviceIo(r);
        if (done <= 0) return DEVIO_COMMUNICATE_FAIL;
        sent += static_cast<size_t>(done);
    }
    return DEVIO_OK;
}

// One bulk read of up to CCID_RX_BUFFER_SIZE bytes. rxLen ends as the byte count received, or 0 on
// failure, so it never describes an older reply.
uint32_t CCID_Inner_sendcmd_in(CCID_DEVICE* dev, unsigned timeoutMs) {
    dev->rxLen = CCID_RX_BUFFER_SIZE;
    int done = 0;
    const int r = libusb_bulk_transfer(dev->handle, dev->bulkInEp, dev->rx, static_cast<int>(CCID_RX_BUFFER_SIZE),
                                       &done, timeoutMs);
    if (r != 0) {
        dev->rxLen = 0;
        return CCID_Inner_Ret_Libusb2DeviceIo(r);
    }
    dev->rxLen = static_cast<size_t>(done);
    return DEVIO_OK;
}

// One message and its reply. The reply stays in dev->rx / dev->rxLen, its
// dwLength checked against the bytes received.
uint32_t exchange(CCID_DEVICE* dev, const _deviceContext* control, uint8_t type, const uint8_t* data, size_t len) {
    // A caller's time-out bounds the whole exchange, time extensions
    // included. Without one (or with 0) each transfer gets the USB
    // transports' own bound, which a time extension renews.
    const bool hasTimeout = control != nullptr && control->timeout.hasTimeout != 0 && control->timeout.timeoutMs != 0;
    // 0 without a caller time-out. The deadline below is then computed but never checked.
    const uint64_t timeoutMs = hasTimeout ? control->timeout.timeoutMs : 0;
    WipedBuffer msg;  // the command: may hold PINs and keys
    try {
        msg.assign(CCID_HEADER_LEN + len, 0);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }
    if (len > 0xFFFFFFFFu) return DEVIO_ARGUMENTBAD;
    // The uint8_t counter wraps after 255. The reply must echo this value in byte 6, or the loop
    // below skips it.
    const uint8_t seq = dev->seq++;
    msg[0] = type;
    // dwLength is little-endian in bytes 1-4. Example: len 0x0105 gives 05 01 00 00.
    for (int i = 0; i < 4; ++i) msg[1 + i] = static_cast<uint8_t>((len >> (8 * i)) & 0xFF);
    // Byte 5 is the slot, always slot 0 here; byte 6 is the sequence number.
    msg[5] = 0;
    msg[6] = seq;
    if (len > 0) std::memcpy(msg.data() + CCID_HEADER_LEN, data, len);

    const unsigned perTransfer = UsbCommon_TransferTimeout(control);
    uint32_t ret = CCID_Inner_sendcmd_out(dev, msg.data(), msg.size(), perTransfer);
    if (ret == DEVIO_COMMUNICATE_FAIL) {
        // The interface is not ours yet (a kernel driver may hold it).
        CCID_Inner_claim_interface(dev);
        ret = CCID_Inner_sendcmd_out(dev, msg.data(), msg.size(), perTransfer);
    }
    if (ret != DEVIO_OK) return ret;

    const uint64_t deadline = CommUtil_MonotonicMs() + timeoutMs;
    for (;;) {
        unsigned wait = perTransfer;
        if (hasTimeout) {
            const uint64_t now = CommUtil_MonotonicMs();
            if (now >= deadline) return DEVIO_TIMEOUT;
            // Remaining time, clamped to the unsigned range libusb takes. Example: 300 ms left
            // gives a 300 ms read.
            wait = static_cast<unsigned>(std::min<uint64_t>(deadline - now, 0xFFFFFFFFu));
        }
        ret = CCID_Inner_sendcmd_in(dev, wait);
        if (ret != DEVIO_OK) return ret;
        // A reply shorter than the header skips this check and is rejected by the status check as
        // invalid.
        if (dev->rxLen >= CCID_HEADER_LEN && dev->rx[6] != seq) continue;  // a late reply to an earlier message
        ret = CCID_Inner_Ret_CCID2DeviceIo_Status(dev->rx, dev->rxLen);
        // Without a caller time-out nothing bounds the number of time extensions: each read gets a
        // fresh perTransfer.
        if (ret == DEVIO_DEV_BUSY) continue;  // time extension: the real reply follows
        if (ret != DEVIO_OK) return ret;
        const uint32_t dw = static_cast<uint32_t>(dev->rx[1]) | (static_cast<uint32_t>(dev->rx[2]) << 8) |
                            (static_cast<uint32_t>(dev->rx[3]) << 16) | (static_cast<uint32_t>(dev->rx[4]) << 24);
        // The status check has already ensured rxLen is at least CCID_HEADER_LEN, so this
        // subtraction cannot wrap. The declared payload must fit in the bytes that arrived after
        // the header.
        if (dw > dev->rxLen - CCID_HEADER_LEN) return DEVIO_RECEIVE_DATA_INVALID;
        return DEVIO_OK;
    }
}

// Expects a reply already checked by exchange. It decodes dwLength again. A null out is a size
// query. A short buffer gets the needed size back with DEVIO_BUFFER_TOO_SMALL.
uint32_t replyData(CCID_DEVICE* dev, byte* out, size_t* ioOutLength) {
    const size_t dw = static_cast<size_t>(dev->rx[1]) | (static_cast<size_t>(dev->rx[2]) << 8) |
                      (static_cast<size_t>(dev->rx[3]) << 16) | (static_cast<size_t>(dev->rx[4]) << 24);
    if (out != nullptr) {
        if (*ioOutLength < dw) {
            *ioOutLength = dw;
            return DEVIO_BUFFER_TOO_SMALL;
        }
        if (dw > 0) std::memcpy(out, dev->rx + CCID_HEADER_LEN, dw);
    }
    *ioOutLength = dw;
    return DEVIO_OK;
}

uint32_t CCID_Inner_Transfer(CCID_DEVICE* dev, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                  size_t* ioOutLength) {
    if (dev == nullptr || dev->handle == nullptr || ioOutLength == nullptr) return DEVIO_ARGUMENTBAD;
    const uint32_t ret = exchange(dev, control, CCID_PC_TO_RDR_XFR_BLOCK, in, inLength);
    if (ret != DEVIO_OK) return ret;
    const uint32_t delivered = replyData(dev, out, ioOutLength);
    // The buffer is wiped even when the caller's buffer was too small. To read that reply after
    // growing the buffer, the command must be sent again.
    WipeBytes(dev->rx, dev->rxLen);  // the answer does not stay behind in the receive buffer
    return delivered;
}

// Sends the power-on message and returns its data, the card's answer-to-reset, through replyData.
// The receive buffer is not wiped here.
uint32_t CCID_Inner_PowerOn(CCID_DEVICE* dev, const _deviceContext* control, byte* out, size_t* ioOutLength) {
    if (dev == nullptr || dev->handle == nullptr || ioOutLength == nullptr) return DEVIO_ARGUMENTBAD;
    const uint32_t ret = exchange(dev, control, CCID_PC_TO_RDR_ICC_POWER_ON, nullptr, 0);
    if (ret != DEVIO_OK) return ret;
    return replyData(dev, out, ioOutLength);
}

// Bounded, so that a reader that never answers cannot hold a disconnect.
uint32_t CCID_Inner_PowerOff(CCID_DEVICE* dev) {
    if (dev == nullptr || dev->handle == nullptr) return DEVIO_ARGUMENTBAD;
    // Zeroed so that every field other than the time-out (specialOp included) is 0.
    _deviceContext control;
    std::memset(&control, 0, sizeof control);
    control.timeout.hasTimeout = 1;
    control.timeout.timeoutMs = kPowerOffTimeoutMs;
    return exchange(dev, &control, CCID_PC_TO_RDR_ICC_POWER_OFF, nullptr, 0);
}

// Each byte after the message type carries four slots, two bits each: the high bit marks a change,
// the low bit presence. Example: byte 1 = 0x08 gives pair 2 for k = 1, so slot 1 is logged as
// disconnected. The modulo keeps slot numbers below 256.
void logSlotChanges(const uint8_t* msg, size_t len) {
    for (size_t j = 1; j < len; ++j)
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned pair = (msg[j] >> (2 * k)) & 0x03;
            if ((pair & 0x02) == 0) continue;
            const int slot = static_cast<int>((4 * (j - 1) + k) % 256);
            COS_LOG(kCosLogDebug, "slot %d %s", slot, (pair & 0x01) != 0 ? "connected" : "disconnected");
        }
}

// One interrupt transfer of up to `len` bytes from the interrupt endpoint,
// waiting at most the poller's step; the libusb result.
int CCID_Inner_recv_interrupt(CCID_DEVICE* dev, uint8_t* buf, size_t len, int* done) {
    return libusb_interrupt_transfer(dev->handle, dev->interruptEp, buf, static_cast<int>(len), done,
                                     kInterruptTimeoutMs);
}

// Holds abortLock for as long as it polls, so stopPoller's lock of it returns only after the
// poller has parked or left its loop. An abort request makes the loop end for good once the
// request clears or a stop arrives; polling never resumes.
int CCID_Inner_InterruptThread(void* arg) {
    CCID_DEVICE* dev = static_cast<CCID_DEVICE*>(arg);
    CommUtil_Mutex_Lock(dev->abortLock);
    uint8_t buf[kInterruptReadLen];
    for (;;) {
        if (dev->stopRequested.load() != 0) break;
        if (dev->abortRequest.load() != 0) {
            CommUtil_Mutex_Unlock(dev->abortLock);
            while (dev->abortRequest.load() != 0 && dev->stopRequested.load() == 0) CommUtil_Sleep(kPollStepMs);
            CommUtil_Mutex_Lock(dev->abortLock);
            break;
        }
        int done = 0;
        const int r = CCID_Inner_recv_interrupt(dev, buf, sizeof buf, &done);
        // An I/O error or a device that went away ends the poller.
        if (r == LIBUSB_ERROR_IO || r == LIBUSB_ERROR_NO_DEVICE) break;
        // A time-out is the normal idle case: loop back to recheck the flags.
        if (r == LIBUSB_ERROR_TIMEOUT) continue;
        if (r != 0) {
            CommUtil_Sleep(kPollStepMs);  // never spin on an endpoint that fails at once
            continue;
        }
        // Only slot-change notifications of at least two bytes are looked at; other interrupt
        // messages are dropped.
        if (done >= 2 && buf[0] == CCID_RDR_TO_PC_NOTIFY_SLOT_CHANGE) logSlotChanges(buf, static_cast<size_t>(done));
    }
    // Cleared before abortLock is released; stopPoller spins on this flag.
    dev->pollerRunning.store(0);
    CommUtil_Mutex_Unlock(dev->abortLock);
    return 0;
}

// Sets both flags, takes and releases abortLock to clear the abort request, then waits for
// pollerRunning to drop before terminating the thread object. Waits out at most one interrupt
// read.
void stopPoller(CCID_DEVICE* dev) {
    // Nothing to stop when no thread was created, either because there is no interrupt endpoint or
    // because creation failed.
    if (dev->poller == nullptr) return;
    // A poller that already ended on its own (I/O error, device gone) needs only the thread object
    // terminated.
    if (dev->pollerRunning.load() != 0) {
        dev->stopRequested.store(1);
        dev->abortRequest.store(1);
        CommUtil_Mutex_Lock(dev->abortLock);
        dev->abortRequest.store(0);
        CommUtil_Mutex_Unlock(dev->abortLock);
        while (dev->pollerRunning.load() != 0) CommUtil_Sleep(kPollStepMs);
    }
    CommUtil_Thread_Terminate(dev->poller);
    dev->poller = nullptr;
}

// Teardown order matters: the poller uses the handle, so it stops first; the interface is released
// before the handle closes, and the context exits after that. It copes with a device that was only
// partly set up, but expects rx to be allocated.
void freeDevice(CCID_DEVICE* dev) {
    stopPoller(dev);
    if (dev->handle != nullptr) {
        CCID_Inner_release_interface(dev);
        libusb_close(dev->handle);
    }
    if (dev->ctx != nullptr) libusb_exit(dev->ctx);
    if (dev->lock != nullptr) CommUtil_Mutex_Destroy(dev->lock);
    if (dev->abortLock != nullptr) CommUtil_Mutex_Destroy(dev->abortLock);
    WipeBytes(dev->rx, CCID_RX_BUFFER_SIZE);
    delete[] dev->rx;
    delete dev;
}

// Paired by index with kCcidPids.
const uint16_t kCcidVids[] = {0x1122, 0x04E6, 0x23A4};
const uint16_t kCcidPids[] = {0x0010, 0x5720, 0x020B};
const uint16_t kQrlLoaderVids[] = {0x0925};
const uint16_t kQrlLoaderPids[] = {0x9026};

}  // namespace

extern "C" {

// Codes not listed here, such as LIBUSB_ERROR_NO_DEVICE or LIBUSB_ERROR_PIPE, become DEVIO_UNKOWN.
uint32_t CCID_Inner_Ret_Libusb2DeviceIo(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS: return DEVIO_OK;
        case LIBUSB_ERROR_IO: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_INVALID_PARAM: return DEVIO_ARGUMENTBAD;
        case LIBUSB_ERROR_ACCESS: return DEVIO_PERMISSION_INVALID;
        case LIBUSB_ERROR_BUSY: return DEVIO_DEV_BUSY;
        case LIBUSB_ERROR_TIMEOUT: return DEVIO_TIMEOUT;
        case LIBUSB_ERROR_INTERRUPTED: return DEVIO_DEV_COMMUNICATE_INTER;
        case LIBUSB_ERROR_NO_MEM: return DEVIO_HOST_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED: return DEVIO_CALL_NOT_SUPPORTED;
        default: return DEVIO_UNKOWN;
    }
}

// Byte 7 is bStatus, byte 8 bError. The time-extension test must come first: such replies carry a
// non-zero bError (the wait multiplier), which would otherwise read as a failed command.
uint32_t CCID_Inner_Ret_CCID2DeviceIo_Status(const uint8_t* reply, size_t len) {
    if (reply == nullptr || len < CCID_HEADER_LEN) return DEVIO_RECEIVE_DATA_INVALID;
    if (((reply[7] >> 6) & 0x03) == kCommandStatusTimeExtension) return DEVIO_DEV_BUSY;
    if (reply[8] != 0) return DEVIO_DEV_COMMAND_FAIL;
    return DEVIO_OK;
}

// Formats bus, address and interface in hex, then the text. Example: bus 3, address 0x12,
// interface 1, text "" gives "0003:0012:01:", so needed is 14. A null path is a size query.
// snprintf truncation keeps needed at most DEVICEIO_MAX_PATH + 1.
uint32_t CCID_Inner_MakePath(libusb_device* device, uint8_t interfaceNumber, const char* text, char* path,
                             size_t* ioLen) {
    if (device == nullptr || ioLen == nullptr) return DEVIO_ARGUMENTBAD;
    char made[DEVICEIO_MAX_PATH + 1];
    const int n = std::snprintf(made, sizeof made, "%04x:%04x:%02x:%s", libusb_get_bus_number(device),
                                libusb_get_device_address(device), interfaceNumber, text != nullptr ? text : "");
    const size_t needed = std::min(static_cast<size_t>(n), sizeof made - 1) + 1;
    if (path != nullptr && *ioLen < needed) {
        *ioLen = needed;
        return DEVIO_BUFFER_TOO_SMALL;
    }
    if (path != nullptr) {
        std::memcpy(path, made, needed - 1);
        path[needed - 1] = '\0';
    }
    *ioLen = needed;
    return DEVIO_OK;
}

// types and context are ignored. count is the length of both id arrays.
uint32_t CCID_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t* types,
                                  size_t count, const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                  size_t* outCount) {
    (void)types;
    (void)context;
    if (vendorIds == nullptr || productIds == nullptr || ioLength == nullptr || outCount == nullptr)
        return DEVIO_ARGUMENTBAD;
    const IdList ids = {vendorIds, productIds, count};
    // Device filter, its argument, setting filter and error converter. ids lives on the stack and
    // is used only during this call.
    const UsbCommonEnumRule rule = {CCID_Inner_IsTargetDevice, &ids, isCcidSetting, CCID_Inner_Ret_Libusb2DeviceIo};
    return UsbCommon_EnumDevicesWith(rule, addInterfacePaths, buffer, ioLength, outCount);
}

uint32_t CCID_EnumDevice_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount) {
    return CCID_Inner_EnumDevice_Ex(kCcidVids, kCcidPids, nullptr, sizeof kCcidVids / sizeof kCcidVids[0], context,
                                    buffer, ioLength, outCount);
}

uint32_t CCID_EnumDevice_QRLLoader_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                      size_t* outCount) {
    return CCID_Inner_EnumDevice_Ex(kQrlLoaderVids, kQrlLoaderPids, nullptr, 1, context, buffer, ioLength,
                                    outCount);
}

uint32_t CCID_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle) {
    (void)context;
    if (path == nullptr || *path == '\0' || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    const size_t pathLen = std::strlen(path);
    if (pathLen > DEVICEIO_MAX_PATH) return DEVIO_DEVNAME_TOO_LONG;
    // The match ignores the string part: keep the path up to its third ':'.
    char cut[DEVICEIO_MAX_PATH + 1];
    // pathLen was checked against DEVICEIO_MAX_PATH, so the copy and its terminator fit in cut.
    std::memcpy(cut, path, pathLen + 1);
    int colons = 0;
    // Example: "0001:0005:00:Reader" becomes "0001:0005:00:". Colons inside the string part lie
    // past the third one and are dropped with it.
    for (size_t i = 0; i < pathLen; ++i)
        if (cut[i] == ':' && ++colons == 3) {
            cut[i + 1] = '\0';
            break;
        }
    if (colons < 3) return DEVIO_DEVNAME_PARSE_FAIL;

    libusb_context* ctx = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = 0;
    // Opens a libusb context and its device list. On success the context moves into the device; on
    // any failure it is exited below.
    uint32_t ret = UsbCommon_OpenList(&ctx, &list, &n, CCID_Inner_Ret_Libusb2DeviceIo);
    if (ret != DEVIO_OK) return ret;
    libusb_device_handle* handle = nullptr;
    Match m;
    ret = DEVIO_UNKOWN;  // no device matches
    for (ssize_t i = 0; i < n; ++i) {
        const uint32_t match = CCID_Inner_ComparePath(list[i], cut, &m);
        if (match == DEVIO_UNKOWN) continue;
        // Results other than "another device" end the search. An interface without both bulk
        // endpoints, for example, fails the connect with DEVIO_ENUM_FAIL.
        if (match != DEVIO_OK) {
            ret = match;
            break;
        }
        const int r = libusb_open(list[i], &handle);
        // A device libusb cannot open moves the search on. If none follows, ret stays
        // DEVIO_UNKOWN.
        if (r == LIBUSB_ERROR_NOT_SUPPORTED) continue;
        ret = CCID_Inner_Ret_Libusb2DeviceIo(r);
        break;
    }
    // Freed with unref set. The opened handle holds its own reference to the device.
    libusb_free_device_list(list, 1);
    if (ret != DEVIO_OK) {
        libusb_exit(ctx);
        return ret;
    }
    (void)libusb_reset_device(handle);

    // With nothrow, a failure here releases the handle and context directly, since there is no
    // device yet for freeDevice.
    CCID_DEVICE* dev = new (std::nothrow) CCID_DEVICE;
    uint8_t* rx = dev != nullptr ? new (std::nothrow) uint8_t[CCID_RX_BUFFER_SIZE] : nullptr;
    if (dev == nullptr || rx == nullptr) {
        delete dev;
        libusb_close(handle);
        libusb_exit(ctx);
        return DEVIO_HOST_MEMORY;
    }
    dev->ctx = ctx;
    dev->handle = handle;
    dev->rx = rx;
    std::memcpy(dev->path, path, pathLen + 1);
    dev->vendorId = m.vid;
    dev->productId = m.pid;
    dev->interfaceNumber = m.interfaceNumber;
    dev->interfaceStringIndex = m.stringIndex;
    dev->bulkInEp = m.bulkIn;
    dev->bulkOutEp = m.bulkOut;
    dev->interruptEp = m.interrupt;
    std::memcpy(dev->classDescriptor, m.classDesc, sizeof dev->classDescriptor);
    if (m.stringIndex != 0) {
        const int sn = libusb_get_string_descriptor_ascii(handle, m.stringIndex,
                                                          reinterpret_cast<unsigned char*>(dev->interfaceString),
                                                          sizeof dev->interfaceString - 1);
        // A failed read (negative sn) leaves an empty string.
        dev->interfaceString[sn > 0 ? sn : 0] = '\0';
    }

    CommUtil_Sleep(kSettleAfterResetMs);
    // Both mutex names include the full path as given, string part included.
    const std::string lockName = std::string("USBCCID_Lock_") + path;
    const std::string abortName = std::string("USBCCID_AbortLock_") + path;
    uint32_t u = CommUtil_Mutex_Init(lockName.c_str(), &dev->lock);
    if (u == 0) u = CommUtil_Mutex_Init(abortName.c_str(), &dev->abortLock);
    // freeDevice releases the interface, closes the handle and exits the context. A mutex left
    // null is skipped.
    if (u != 0) {
        freeDevice(dev);
        return DEVComm_CommUtilRetConvert(u);
    }
    // Without an interrupt endpoint there is nothing to poll.
    if (dev->interruptEp != 0) {
        // Flags are set before the thread starts, and pollerRunning is already 1, so a stopPoller
        // that runs before the thread is scheduled still waits for it.
        dev->abortRequest.store(0);
        dev->pollerRunning.store(1);
        u = CommUtil_Thread_Create(CCID_Inner_InterruptThread, dev, &dev->poller);
        if (u != 0) {
            // Both are cleared so that freeDevice's stopPoller returns at once.
            dev->pollerRunning.store(0);
            dev->poller = nullptr;
            freeDevice(dev);
            return DEVComm_CommUtilRetConvert(u);
        }
    }
    *outHandle = dev;
    return DEVIO_OK;
}

// Powers off under dev->lock so the power-off cannot interleave with a SendCmd or Reset. If the
// lock fails, power-off is skipped but the device is still freed. Always returns DEVIO_OK, and the
// handle is invalid afterwards.
uint32_t CCID_DisConnect_Ex(void* handle, const _cosDeviceContext* context) {
    (void)context;
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    CCID_DEVICE* dev = static_cast<CCID_DEVICE*>(handle);
    if (dev->handle != nullptr && CommUtil_Mutex_Lock(dev->lock) == 0) {
        (void)CCID_Inner_PowerOff(dev);
        CommUtil_Mutex_Unlock(dev->lock);
    }
    freeDevice(dev);
    return DEVIO_OK;
}

// Every special operation is answered as not supported.
uint32_t CCID_Inner_Spec_Ex(void*, const _deviceContext*) { return DEVIO_CALL_NOT_SUPPORTED; }

uint32_t CCID_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                         size_t* ioOutLength) {
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    CCID_DEVICE* dev = static_cast<CCID_DEVICE*>(handle);
    uint32_t u = CommUtil_Mutex_Lock(dev->lock);
    if (u != 0) return DEVComm_CommUtilRetConvert(u);
    uint32_t ret;
    // A special operation takes precedence, and no in/out buffers are needed for it.
    if (control != nullptr && control->specialOp != 0)
        ret = CCID_Inner_Spec_Ex(handle, control);
    else if (in == nullptr || out == nullptr || ioOutLength == nullptr)
        ret = DEVIO_ARGUMENTBAD;
    else
        ret = CCID_Inner_Transfer(dev, control, in, inLength, out, ioOutLength);
    CommUtil_Mutex_Unlock(dev->lock);
    return ret;
}

uint32_t CCID_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength) {
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    CCID_DEVICE* dev = static_cast<CCID_DEVICE*>(handle);
    uint32_t u = CommUtil_Mutex_Lock(dev->lock);
    if (u != 0) return DEVComm_CommUtilRetConvert(u);
    // out may be null: the power-on is still sent and only the answer's length comes back.
    const uint32_t ret = ioOutLength == nullptr ? DEVIO_ARGUMENTBAD : CCID_Inner_PowerOn(dev, control, out, ioOutLength);
    CommUtil_Mutex_Unlock(dev->lock);
    return ret;
}

// The reply stays in dev->rx / dev->rxLen, unwiped, for the caller to read.
uint32_t CCID_Inner_GetSlotStatus(CCID_DEVICE* dev, const _deviceContext* control) {
    if (dev == nullptr || dev->handle == nullptr) return DEVIO_ARGUMENTBAD;
    return exchange(dev, control, CCID_PC_TO_RDR_GET_SLOT_STATUS, nullptr, 0);
}

// The two tables differ only in the enumerator, that is, in the id lists searched.
const _deviceFuncList g_CCID_FuncList = {CCID_EnumDevice_Ex, CCID_Connect_Ex, CCID_DisConnect_Ex, CCID_SendCmd_Ex,
                                         CCID_Reset_Ex};
const _deviceFuncList g_CCID_QRLLoader_FuncList = {CCID_EnumDevice_QRLLoader_Ex, CCID_Connect_Ex,
                                                   CCID_DisConnect_Ex, CCID_SendCmd_Ex, CCID_Reset_Ex};

}  // extern "C"

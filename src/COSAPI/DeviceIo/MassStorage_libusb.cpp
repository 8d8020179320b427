// USB mass-storage Bulk-Only transport (see MassStorage_libusb.h).
#include "MassStorage_libusb.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CommUtil.h"
#include "DeviceIoTable.h"
#include "UsbCommon.h"
#include "VendorConstants.h"
#include "WipedBuffer.h"

namespace {

// The class, subclass and protocol that qualifies() requires of an alternate setting: mass
// storage, with the RBC or SCSI command set, over the Bulk-Only transport.
constexpr uint8_t kMassStorageClass = 0x08;
constexpr uint8_t kSubclassRbc = 0x01;
constexpr uint8_t kSubclassScsi = 0x06;
constexpr uint8_t kProtocolBulkOnly = 0x50;
// Size of the interface path text, both in the handle and in the buffer ComparePath builds each
// candidate path in.
constexpr size_t kPathLen = 512;
// Milliseconds Connect sleeps after opening the device, before it creates the named lock.
constexpr int kConnectSettleMs = 100;
// Direction bit of the wrapper's flags byte: kFlagsIn (bit 7 set) has the device send data,
// kFlagsOut has it take data.
constexpr uint8_t kFlagsOut = 0x00;
constexpr uint8_t kFlagsIn = 0x80;
// SendCommand rejects command blocks shorter than 1 or longer than this.
constexpr size_t kMaxBlock = 16;
const uint8_t kCbwSignature[4] = {0x55, 0x53, 0x42, 0x43};  // "USBC"
const uint8_t kCswSignature[4] = {0x55, 0x53, 0x42, 0x53};  // "USBS"
// The lock name is this prefix plus the path, the same prefix the SCSI generic transport uses.
constexpr const char* kLockPrefix = "MassStorage_Lock_";

// State of one connection: Connect creates it, SendCmd works on it under its mutex, and freeHandle
// releases the device handle, the libusb context and the mutex.
struct BulkOnlyHandle {
    libusb_context* ctx = nullptr;
    libusb_device_handle* device = nullptr;
    void* mutex = nullptr;
    char path[kPathLen] = {0};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    // Passed to the UsbCommon claim and release calls, which keep their interface state in it.
    uint8_t detachedInterface = MASSSTORAGE_NO_DETACHED_INTERFACE;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    // LUN used when the control record names none; nothing here changes it, so it stays 0.
    uint8_t lun = 0;
    // Each command takes the current value and then increments it, and the status wrapper must
    // echo it back.
    uint32_t tag = 1;
};

// Used both when matching a path in ComparePath and as the interface rule of enumeration.
bool qualifies(const libusb_interface_descriptor& alt) {
    return alt.bInterfaceClass == kMassStorageClass &&
           (alt.bInterfaceSubClass == kSubclassRbc || alt.bInterfaceSubClass == kSubclassScsi) &&
           alt.bInterfaceProtocol == kProtocolBulkOnly;
}

// Little-endian: 0x12345678 is stored as 78 56 34 12; le32 reads it back.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t MassStorage_Inner_MakePath_Libusb(libusb_device* device, uint8_t interfaceNumber, char* path,
                                           size_t* ioLen) {
    return UsbCommon_MakePath(device, interfaceNumber, path, ioLen);
}

// What ComparePath learns from the matching setting; Connect copies it into the handle.
struct PathMatch {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t bulkIn;
    uint8_t bulkOut;
};

// Reads configuration 0 and, for each qualifying alternate setting, builds its path and compares
// it with `path`. The first setting that matches and has both a bulk IN and a bulk OUT endpoint
// wins. Descriptor errors are converted and returned, and no match gives DEVIO_ENUM_FAIL.
uint32_t MassStorage_Inner_ComparePath_Libusb(libusb_device* device, const char* path, PathMatch* match) {
    libusb_device_descriptor desc;
    int r = libusb_get_device_descriptor(device, &desc);
    if (r != 0) return MassStorage_Inner_Ret_Libusb2DeviceIo(r);
    libusb_config_descriptor* cfg = nullptr;
    r = libusb_get_config_descriptor(device, 0, &cfg);
    if (r != 0) return MassStorage_Inner_Ret_Libusb2DeviceIo(r);
    uint32_t ret = DEVIO_ENUM_FAIL;
    // Both loops stop as soon as ret is DEVIO_OK.
    for (int i = 0; i < cfg->bNumInterfaces && ret != DEVIO_OK; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int j = 0; j < itf.num_altsetting && ret != DEVIO_OK; ++j) {
            const libusb_interface_descriptor& alt = itf.altsetting[j];
            if (!qualifies(alt)) continue;
            char text[kPathLen];
            size_t len = sizeof text;
            if (MassStorage_Inner_MakePath_Libusb(device, alt.bInterfaceNumber, text, &len) != DEVIO_OK) continue;
            if (std::strcmp(text, path) != 0) continue;
            PathMatch m{desc.idVendor, desc.idProduct, alt.bInterfaceNumber, 0, 0};
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                // The low two bits of bmAttributes give the transfer type, and only the first bulk
                // endpoint in each direction is kept. Address 0 is never a bulk endpoint, so 0
                // means none found yet.
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    if (m.bulkIn == 0) m.bulkIn = ep.bEndpointAddress;
                } else if (m.bulkOut == 0) {
                    m.bulkOut = ep.bEndpointAddress;
                }
            }
            // A setting that matches the path but lacks one of the pair leaves ret as
            // DEVIO_ENUM_FAIL, and the search goes on.
            if (m.bulkIn != 0 && m.bulkOut != 0) {
                *match = m;
                ret = DEVIO_OK;
            }
        }
    }
    // Reached on every path once the configuration descriptor was obtained.
    libusb_free_config_descriptor(cfg);
    return ret;
}

uint32_t MassStorage_Inner_claim_interface(BulkOnlyHandle* h) {
    return MassStorage_Inner_Ret_Libusb2DeviceIo(
        UsbCommon_ClaimInterface(h->device, h->interfaceNumber, &h->detachedInterface));
}

uint32_t MassStorage_Inner_release_interface(BulkOnlyHandle* h) {
    return MassStorage_Inner_Ret_Libusb2DeviceIo(
        UsbCommon_ReleaseInterface(h->device, h->interfaceNumber, &h->detachedInterface));
}

// The outcome of one bulk transfer with its stall recovery.
enum class Xfer { Ok, Stalled, Busy, Failed };
struct XferResult {
    Xfer kind;
    int code;  // the libusb code of the last attempt
    int done;  // bytes moved
};

// One bulk transfer; a stall clears the halt of the endpoint and repeats,
// MASSSTORAGE_LIBUSB_MAX_ATTEMPTS attempts in all. An interface held by
// someone else shows as LIBUSB_ERROR_BUSY, or as an I/O error with errno
// EBUSY (read right after the call, before anything else can change it).
XferResult bulk(BulkOnlyHandle* h, uint8_t endpoint, uint8_t* data, int length, unsigned int timeout) {
    // If every attempt stalls, the loop ends with kind Stalled and code LIBUSB_ERROR_PIPE.
    XferResult res{Xfer::Failed, 0, 0};
    for (unsigned attempt = 0; attempt < MASSSTORAGE_LIBUSB_MAX_ATTEMPTS; ++attempt) {
        int done = 0;
        // Cleared so that an EBUSY left from an earlier call is not taken for this transfer's.
        errno = 0;
        const int r = libusb_bulk_transfer(h->device, endpoint, data, length, &done, timeout);
        const int err = errno;
        res.code = r;
        res.done = done;
        if (r == 0) {
            res.kind = Xfer::Ok;
            return res;
        }
        if (r == LIBUSB_ERROR_PIPE) {
            res.kind = Xfer::Stalled;
            // The same buffer and length are sent again, and the byte count of the stalled attempt
            // is replaced by the next one's.
            libusb_clear_halt(h->device, endpoint);
            continue;
        }
        res.kind = (r == LIBUSB_ERROR_BUSY || (r == LIBUSB_ERROR_IO && err == EBUSY)) ? Xfer::Busy : Xfer::Failed;
        return res;
    }
    return res;
}

// Builds the command wrapper: signature in bytes 0-3, tag in 4-7, data length in 8-11, flags at
// 12, LUN at 13, block length at 14 and the block from 15. It then sends the wrapper on the bulk
// OUT endpoint. A stall on every attempt falls to the default and gives DEVIO_UNKOWN.
uint32_t MassStorage_Inner_SendCommand_Libusb(BulkOnlyHandle* h, uint8_t lun, const uint8_t* block,
                                              size_t blockLength, uint8_t flags, uint32_t dataLength, uint32_t tag,
                                              unsigned int timeout) {
    // A block length of 0 or 17 gives DEVIO_ARGUMENTBAD before anything is sent, as does a bulkOut
    // holding an IN address.
    if (block == nullptr || (h->bulkOut & LIBUSB_ENDPOINT_IN) != 0 || blockLength < 1 || blockLength > kMaxBlock)
        return DEVIO_ARGUMENTBAD;
    uint8_t cbw[MASSSTORAGE_CBW_LEN] = {0};
    std::memcpy(cbw, kCbwSignature, sizeof kCbwSignature);
    putLe32(cbw + 4, tag);
    putLe32(cbw + 8, dataLength);
    cbw[12] = flags;
    cbw[13] = lun;
    cbw[14] = static_cast<uint8_t>(blockLength);
    std::memcpy(cbw + 15, block, blockLength);
    const XferResult x = bulk(h, h->bulkOut, cbw, sizeof cbw, timeout);
    switch (x.kind) {
        case Xfer::Ok: return DEVIO_OK;
        case Xfer::Busy: return DEVIO_DEV_BUSY;
        default: return DEVIO_UNKOWN;
    }
}

// The wrapper, and when the interface is busy one claim and one resend.
uint32_t sendWrapper(BulkOnlyHandle* h, uint8_t lun, const uint8_t* block, size_t blockLength, uint8_t flags,
                     uint32_t dataLength, uint32_t tag, unsigned int timeout) {
    // Only DEVIO_DEV_BUSY leads to the claim. The second send's result is returned whatever the
    // claim gave.
    uint32_t r = MassStorage_Inner_SendCommand_Libusb(h, lun, block, blockLength, flags, dataLength, tag, timeout);
    if (r != DEVIO_DEV_BUSY) return r;
    MassStorage_Inner_claim_interface(h);
    return MassStorage_Inner_SendCommand_Libusb(h, lun, block, blockLength, flags, dataLength, tag, timeout);
}

// A data-phase failure as a DeviceIo code.
uint32_t dataPhaseCode(const XferResult& x) {
    // A stall on every attempt carries LIBUSB_ERROR_PIPE, which maps to DEVIO_UNKOWN.
    if (x.kind == Xfer::Busy) return DEVIO_DEV_BUSY;
    return MassStorage_Inner_Ret_Libusb2DeviceIo(x.code);
}

bool isCsw(const uint8_t* p) { return std::memcmp(p, kCswSignature, sizeof kCswSignature) == 0; }

// The command's result from its status wrapper (signature and tag checked),
// and the residue: the bytes of the data length the device did not take or
// send, which cannot exceed that length.
uint32_t statusOf(const uint8_t* csw, uint32_t tag, size_t dataLength, size_t* residue) {
    // The status byte is at offset 12: 0 means passed and 1 means failed, and any other value
    // gives DEVIO_COMMUNICATE_FAIL. With a data length of 4, a residue of 5 is rejected.
    if (!isCsw(csw) || le32(csw + 4) != tag) return DEVIO_RECEIVE_DATA_INVALID;
    *residue = le32(csw + 8);
    if (*residue > dataLength) return DEVIO_RECEIVE_DATA_INVALID;
    switch (csw[12]) {
        case 0: return DEVIO_OK;
        case 1: return DEVIO_COMMAND_INVALID;
        default: return DEVIO_COMMUNICATE_FAIL;
    }
}

// Reads the status wrapper of a command without a data-in phase. Its residue is checked but not
// passed on.
uint32_t MassStorage_Inner_GetStatus_Libusb(BulkOnlyHandle* h, uint32_t tag, size_t dataLength, unsigned int timeout) {
    // One byte more than a status wrapper is asked for, so that an overlong
    // one shows as a wrong length rather than an overflow.
    uint8_t csw[MASSSTORAGE_CSW_LEN + 1] = {0};
    const XferResult x = bulk(h, h->bulkIn, csw, sizeof csw, timeout);
    if (x.kind == Xfer::Busy) return DEVIO_DEV_BUSY;
    if (x.kind != Xfer::Ok) return DEVIO_COMMUNICATE_FAIL;
    // The transfer must deliver exactly one wrapper; 12 or 14 bytes both give
    // DEVIO_RECEIVE_DATA_INVALID.
    if (x.done != static_cast<int>(MASSSTORAGE_CSW_LEN)) return DEVIO_RECEIVE_DATA_INVALID;
    size_t residue = 0;
    return statusOf(csw, tag, dataLength, &residue);
}

// One command as SendCmd derives it from the control record and the input's first byte.
struct Command {
    uint8_t lun;
    const uint8_t* block;
    size_t blockLength;
    unsigned int timeout;
};

// Input is [n][n bytes of block][data]. With inLen 10 and n 6, dataLen is 3. The status residue is
// not reported, and out is not touched.
uint32_t MassStorage_Inner_WriteOutputReport_Libusb(BulkOnlyHandle* h, const Command& c, const byte* in,
                                                    size_t inLen) {
    const size_t n = c.blockLength;
    // With n 6, inLen 5 is rejected; inLen 7 passes with no data.
    if (n + 1 > inLen) return DEVIO_ARGUMENTBAD;
    const size_t dataLen = inLen - 1 - n;
    if (dataLen > INT_MAX) return DEVIO_ARGUMENTBAD;  // neither the wrapper nor one transfer can say it
    // The tag is taken before the copy, so a failed allocation still uses one up.
    const uint32_t tag = h->tag++;
    WipedBuffer data;  // the command: may hold PINs and keys
    try {
        data.assign(in + 1 + n, in + inLen);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }
    // The cast cannot lose bits, since dataLen was limited to INT_MAX above.
    uint32_t r = sendWrapper(h, c.lun, c.block, n, kFlagsOut, static_cast<uint32_t>(dataLen), tag, c.timeout);
    if (r != DEVIO_OK) return r;
    if (dataLen > 0) {
        const XferResult x = bulk(h, h->bulkOut, data.data(), static_cast<int>(dataLen), c.timeout);
        if (x.kind != Xfer::Ok) return dataPhaseCode(x);
    }
    return MassStorage_Inner_GetStatus_Libusb(h, tag, dataLen, c.timeout);
}

// Read mode takes only the length byte and the block, so inLen must equal n + 1. *ioOutLen gives
// how many bytes may be read.
uint32_t MassStorage_Inner_ReadInputReport_Libusb(BulkOnlyHandle* h, const Command& c, size_t inLen, byte* out,
                                                  size_t* ioOutLen) {
    if (inLen != c.blockLength + 1 || ioOutLen == nullptr) return DEVIO_ARGUMENTBAD;
    const size_t want = *ioOutLen;
    // Keeps want plus the status wrapper within int, the length type of one bulk transfer. A want
    // of 0 reads just the wrapper.
    if (want > static_cast<size_t>(INT_MAX) - MASSSTORAGE_CSW_LEN) return DEVIO_ARGUMENTBAD;
    const uint32_t tag = h->tag++;
    uint32_t r = sendWrapper(h, c.lun, c.block, c.blockLength, kFlagsIn, static_cast<uint32_t>(want), tag, c.timeout);
    if (r != DEVIO_OK) return r;
    const size_t total = want + MASSSTORAGE_CSW_LEN;
    WipedBuffer buf;  // the answer and its status wrapper
    try {
        buf.assign(total, 0);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }
    // The data and the status wrapper are read into one buffer: a device
    // whose data ends on a packet boundary may deliver the wrapper in the
    // same transfer. A device may also end the data phase early (a short
    // packet, or a stall that is cleared): then the wrapper follows fewer
    // bytes than were asked for, and a transfer that ends short with a
    // wrapper's signature in its last 13 bytes ends the exchange.
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    for (;;) {
        // Each transfer asks for the room left, so the buffer never overflows.
        const size_t asked = total - got;
        const XferResult x = bulk(h, h->bulkIn, buf.data() + got, static_cast<int>(asked), c.timeout);
        if (x.kind != Xfer::Ok) return dataPhaseCode(x);
        got += static_cast<size_t>(x.done);
        // Example with want 512: the device sends 20 data bytes in a short transfer, so the last
        // 13 bytes are not checked as a wrapper yet. The next transfer brings 13 bytes, fewer than
        // asked, and they end with the signature, so received is 20.
        const bool ended = got == total || static_cast<size_t>(x.done) < asked;
        if (ended && got >= MASSSTORAGE_CSW_LEN && isCsw(buf.data() + got - MASSSTORAGE_CSW_LEN)) break;
        // A full buffer whose last bytes are not a wrapper cannot take more.
        if (got == total) return DEVIO_RECEIVE_DATA_INVALID;  // no status wrapper where it must be
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The overall time is checked only between transfers, and each transfer also has its own
        // time-out of c.timeout.
        if (static_cast<uint64_t>(elapsed) > c.timeout) return DEVIO_TIMEOUT;
    }
    const size_t received = got - MASSSTORAGE_CSW_LEN;
    size_t residue = 0;
    const uint32_t status = statusOf(buf.data() + received, tag, want, &residue);
    if (status != DEVIO_OK) return status;
    // The device may pad the data phase and say in the residue how much of
    // it is not data: the smaller of the two counts is what came.
    const size_t n = std::min(received, want - residue);
    // out and *ioOutLen change only here, after the status passed, so every failure leaves them as
    // they were.
    if (n > 0) std::memcpy(out, buf.data(), n);
    *ioOutLen = n;
    return DEVIO_OK;
}

// The device handle is closed before its libusb context is exited.
void freeHandle(BulkOnlyHandle* h) {
    if (h->device != nullptr) libusb_close(h->device);
    if (h->ctx != nullptr) libusb_exit(h->ctx);
    if (h->mutex != nullptr) CommUtil_Mutex_Destroy(h->mutex);
    delete h;
}

}  // namespace

extern "C" {

// Maps a libusb code to a DeviceIo code; codes without a closer match, and unknown ones, give
// DEVIO_UNKOWN.
uint32_t MassStorage_Inner_Ret_Libusb2DeviceIo(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS: return DEVIO_OK;
        case LIBUSB_ERROR_IO: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_INVALID_PARAM: return DEVIO_ARGUMENTBAD;
        case LIBUSB_ERROR_ACCESS: return DEVIO_PERMISSION_INVALID;
        case LIBUSB_ERROR_NO_DEVICE: return DEVIO_UNKOWN;
        case LIBUSB_ERROR_NOT_FOUND: return DEVIO_UNKOWN;
        case LIBUSB_ERROR_BUSY: return DEVIO_DEV_BUSY;
        case LIBUSB_ERROR_TIMEOUT: return DEVIO_TIMEOUT;
        case LIBUSB_ERROR_OVERFLOW: return DEVIO_UNKOWN;
        case LIBUSB_ERROR_PIPE: return DEVIO_UNKOWN;
        case LIBUSB_ERROR_INTERRUPTED: return DEVIO_COMMUNICATE_FAIL;
        case LIBUSB_ERROR_NO_MEM: return DEVIO_HOST_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED: return DEVIO_CALL_NOT_SUPPORTED;
        default: return DEVIO_UNKOWN;
    }
}

// Accepts only the loader's vendor and product IDs from the vendor disk settings.
uint32_t MassStorage_Inner_IsValidDevice_FPDiskLoader_Libusb(const libusb_device_descriptor* desc) {
    if (desc == nullptr) return DEVIO_ARGUMENTBAD;
    const VendorDiskSettings& s = vendorDiskSettings();
    return desc->idVendor == s.loaderVendorId && desc->idProduct == s.loaderProductId ? DEVIO_OK : DEVIO_UNKOWN;
}

// The captureless lambda turns the rule's untyped argument back into the filter; the filter's
// address is valid for the whole UsbCommon_EnumDevices call. The context is not used.
uint32_t MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_DeviceFilter_Libusb filter,
                                                const _cosDeviceContext* context, char* list, size_t* ioSize,
                                                size_t* outCount) {
    (void)context;
    if (filter == nullptr) return DEVIO_ARGUMENTBAD;
    const UsbCommonEnumRule rule = {
        [](const libusb_device_descriptor* desc, const void* arg) {
            return (*static_cast<const MassStorage_DeviceFilter_Libusb*>(arg))(desc);
        },
        &filter, qualifies, MassStorage_Inner_Ret_Libusb2DeviceIo};
    return UsbCommon_EnumDevices(rule, list, ioSize, outCount);
}

uint32_t MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(const _cosDeviceContext* context, char* list, size_t* ioSize,
                                                       size_t* outCount) {
    return MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_Inner_IsValidDevice_FPDiskLoader_Libusb, context, list,
                                                  ioSize, outCount);
}

// Finds the device whose qualifying interface has exactly this path, opens it and builds the
// handle. The interface is not claimed here; sendWrapper claims it after a busy answer.
uint32_t MassStorage_Connect_Ex_Libusb(const char* path, const _cosDeviceContext* context, void** outHandle) {
    (void)context;
    if (path == nullptr || path[0] == '\0' || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    *outHandle = nullptr;
    libusb_context* ctx = nullptr;
    libusb_device** devices = nullptr;
    ssize_t n = 0;
    uint32_t ret = UsbCommon_OpenList(&ctx, &devices, &n, MassStorage_Inner_Ret_Libusb2DeviceIo);
    if (ret != DEVIO_OK) return ret;
    libusb_device_handle* opened = nullptr;
    PathMatch match{};
    // Stays DEVIO_UNKOWN if no device matches, or if every match refuses to open with
    // LIBUSB_ERROR_NOT_SUPPORTED.
    ret = DEVIO_UNKOWN;  // no device has the path
    for (ssize_t i = 0; i < n; ++i) {
        if (MassStorage_Inner_ComparePath_Libusb(devices[i], path, &match) != DEVIO_OK) continue;
        const int r = libusb_open(devices[i], &opened);
        if (r == LIBUSB_ERROR_NOT_SUPPORTED) continue;
        // The first match whose open gives any other result ends the search, whether that result
        // is success or failure.
        ret = MassStorage_Inner_Ret_Libusb2DeviceIo(r);
        if (r != 0) opened = nullptr;
        break;
    }
    libusb_free_device_list(devices, 1);  // the open handle keeps its device
    // On failure nothing was opened, so only the context needs exiting.
    if (ret != DEVIO_OK) {
        libusb_exit(ctx);
        return ret;
    }
    BulkOnlyHandle* h = new (std::nothrow) BulkOnlyHandle();
    if (h == nullptr) {
        libusb_close(opened);
        libusb_exit(ctx);
        return DEVIO_HOST_MEMORY;
    }
    h->ctx = ctx;
    h->device = opened;
    std::snprintf(h->path, sizeof h->path, "%s", path);
    h->vendorId = match.vendorId;
    h->productId = match.productId;
    h->interfaceNumber = match.interfaceNumber;
    h->bulkIn = match.bulkIn;
    h->bulkOut = match.bulkOut;
    uint32_t u = CommUtil_Sleep(kConnectSettleMs);
    if (u == COMMUTIL_OK) {
        const std::string name = std::string(kLockPrefix) + h->path;
        u = CommUtil_Mutex_Init(name.c_str(), &h->mutex);
    }
    // mutex is set to null so that freeHandle destroys no lock. freeHandle still closes the device
    // and exits the context.
    if (u != COMMUTIL_OK) {
        h->mutex = nullptr;
        freeHandle(h);
        return DEVComm_CommUtilRetConvert(u);
    }
    *outHandle = h;
    return DEVIO_OK;
}

// Releases the interface through the UsbCommon call and then frees the handle; the result of the
// release is not returned.
uint32_t MassStorage_DisConnect_Ex_Libusb(void* handle, const _cosDeviceContext* context) {
    (void)context;
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    BulkOnlyHandle* h = static_cast<BulkOnlyHandle*>(handle);
    if (h->device != nullptr) MassStorage_Inner_release_interface(h);
    freeHandle(h);
    return DEVIO_OK;
}

// Every argument must be non-null, out even in write mode. A null control, or a mode that is
// neither write nor read, gives DEVIO_CALL_NOT_SUPPORTED.
uint32_t MassStorage_SendCmd_Ex_Libusb(void* handle, const _deviceContext* control, const byte* in, size_t inLen,
                                       byte* out, size_t* ioOutLen) {
    if (handle == nullptr || in == nullptr || out == nullptr || ioOutLen == nullptr) return DEVIO_ARGUMENTBAD;
    BulkOnlyHandle* h = static_cast<BulkOnlyHandle*>(handle);
    const uint32_t l = CommUtil_Mutex_Lock(h->mutex);
    if (l != COMMUTIL_OK) return DEVComm_CommUtilRetConvert(l);
    uint32_t ret = DEVIO_CALL_NOT_SUPPORTED;
    if (control != nullptr && inLen >= 1) {
        Command c;
        // Only the low 8 bits of a given LUN are used.
        c.lun = control->lun.hasLun ? static_cast<uint8_t>(control->lun.lun & 0xFF) : h->lun;
        c.block = in + 1;
        // The length byte can reach 255. The write and read paths reject it when it does not fit
        // inLen, and SendCommand rejects it above 16.
        c.blockLength = in[0];
        c.timeout = MASSSTORAGE_LIBUSB_DEFAULT_TIMEOUT_MS;
        // A time-out above UINT_MAX is clamped to UINT_MAX.
        if (control->timeout.hasTimeout)
            c.timeout = control->timeout.timeoutMs > UINT_MAX ? UINT_MAX
                                                              : static_cast<unsigned int>(control->timeout.timeoutMs);
        if (control->mode == DEVCTX_MODE_WRITE)
            ret = MassStorage_Inner_WriteOutputReport_Libusb(h, c, in, inLen);
        else if (control->mode == DEVCTX_MODE_READ)
            ret = MassStorage_Inner_ReadInputReport_Libusb(h, c, inLen, out, ioOutLen);
    } else if (control != nullptr) {
        ret = DEVIO_ARGUMENTBAD;  // not even the length byte
    }
    CommUtil_Mutex_Unlock(h->mutex);
    return ret;
}

// Returns DEVIO_OK without using any argument.
uint32_t MassStorage_Reset_Ex_Libusb(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLen) {
    (void)handle;
    (void)control;
    (void)out;
    (void)ioOutLen;
    return DEVIO_OK;
}

// Entry table of the loader row: enumerate, connect, disconnect, send a command and reset.
const _deviceFuncList g_MassFPDiskLoader_FuncList = {
    MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb, MassStorage_Connect_Ex_Libusb, MassStorage_DisConnect_Ex_Libusb,
    MassStorage_SendCmd_Ex_Libusb, MassStorage_Reset_Ex_Libusb};

}  // extern "C"

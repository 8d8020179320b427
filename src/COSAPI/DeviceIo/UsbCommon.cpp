/*
 * Walks the USB devices of a private libusb context, filters them with a rule's device-descriptor
 * check and alternate-setting test, and gathers NUL-separated bus:address:interface paths in a
 * work buffer before copying them out. UsbCommon_EnumDevices is UsbCommon_EnumDevicesWith given
 * the first-qualifying-setting path maker. UsbCommon_OpenList must succeed before the walk, and
 * UsbCommon_CloseList then runs on every later exit. The claim and release helpers share the
 * *detached byte, where 255 means no kernel driver was detached, so release must get the byte the
 * claim wrote.
 */
#include "UsbCommon.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// Formats into a local buffer first so the size is known before path is touched. Bus 1, address 5
// and interface 0 give "0001:0005:00", which is 12 characters, so needed is 13. A path with *ioLen
// 12 gets DEVIO_BUFFER_TOO_SMALL and *ioLen 13.
uint32_t UsbCommon_MakePath(libusb_device* device, uint8_t interfaceNumber, char* path, size_t* ioLen) {
    if (device == nullptr || ioLen == nullptr) return DEVIO_ARGUMENTBAD;
    char text[DEVICEIO_MAX_PATH + 1];
    const int n = std::snprintf(text, sizeof text, "%04x:%04x:%02x", libusb_get_bus_number(device),
                                libusb_get_device_address(device), interfaceNumber);
    const size_t needed = static_cast<size_t>(n) + 1;
    if (path != nullptr && *ioLen < needed) {
        *ioLen = needed;
        return DEVIO_BUFFER_TOO_SMALL;
    }
    if (path != nullptr) std::memcpy(path, text, needed);
    *ioLen = needed;
    return DEVIO_OK;
}

uint32_t UsbCommon_OpenList(libusb_context** ctx, libusb_device*** list, ssize_t* count,
                          uint32_t (*convert)(int libusbError)) {
    const int r = libusb_init(ctx);
    // A failed init leaves nothing to free, so the code goes through the transport's table and
    // returns at once.
    if (r != 0) return convert(r);
    *count = libusb_get_device_list(*ctx, list);
    // A negative count is a libusb error. The context is torn down here because the caller gets no
    // list to close.
    if (*count < 0) {
        libusb_exit(*ctx);
        return DEVIO_ENUM_FAIL;
    }
    return DEVIO_OK;
}

void UsbCommon_CloseList(libusb_context* ctx, libusb_device** list) {
    // The 1 unreferences every device as the list is freed, so no device from the list may be used
    // after this.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

namespace {

// Scans the interfaces in order, and within each its alternate settings, so this maker gives a
// device at most one path.
const libusb_interface_descriptor* firstQualifying(const libusb_config_descriptor* cfg, const UsbCommonEnumRule& rule) {
    for (int i = 0; i < cfg->bNumInterfaces; ++i)
        for (int j = 0; j < cfg->interface[i].num_altsetting; ++j)
            if (rule.qualifies(cfg->interface[i].altsetting[j])) return &cfg->interface[i].altsetting[j];
    return nullptr;
}

uint32_t firstQualifyingPath(libusb_device* device, const libusb_config_descriptor* cfg,
                             const UsbCommonEnumRule& rule, char* work, size_t room, size_t* used, size_t* found) {
    const libusb_interface_descriptor* setting = firstQualifying(cfg, rule);
    // A device with no qualifying setting adds nothing and is not an error.
    if (setting == nullptr) return DEVIO_OK;
    // room goes in as the free bytes and comes back as the bytes written, NUL included, which is
    // what *used advances by. When the work buffer is too full, the error ends the walk.
    const uint32_t ret = UsbCommon_MakePath(device, setting->bInterfaceNumber, work, &room);
    if (ret == DEVIO_OK) {
        *used += room;
        ++*found;
    }
    return ret;
}

}  // namespace

uint32_t UsbCommon_EnumDevices(const UsbCommonEnumRule& rule, char* list, size_t* ioSize, size_t* outCount) {
    return UsbCommon_EnumDevicesWith(rule, firstQualifyingPath, list, ioSize, outCount);
}

uint32_t UsbCommon_EnumDevicesWith(const UsbCommonEnumRule& rule, UsbCommonAddPaths addPaths, char* list,
                                   size_t* ioSize, size_t* outCount) {
    if (ioSize == nullptr || outCount == nullptr) return DEVIO_ARGUMENTBAD;
    libusb_context* ctx = nullptr;
    libusb_device** devices = nullptr;
    ssize_t n = 0;
    uint32_t ret = UsbCommon_OpenList(&ctx, &devices, &n, rule.convert);
    if (ret != DEVIO_OK) return ret;
    std::vector<char> work;
    try {
        // The fixed-size work buffer caps the whole list. A failed allocation must still close the
        // list opened above.
        work.assign(DEVICEIO_ENUM_WORKBUF, '\0');
    } catch (const std::bad_alloc&) {
        UsbCommon_CloseList(ctx, devices);
        return DEVIO_HOST_MEMORY;
    }
    size_t used = 0;
    size_t found = 0;
    // Only a descriptor read or addPaths failure stops the walk. A device the rule rejects only
    // moves on to the next one.
    for (ssize_t i = 0; i < n && ret == DEVIO_OK; ++i) {
        libusb_device_descriptor desc;
        int r = libusb_get_device_descriptor(devices[i], &desc);
        if (r != 0) {
            ret = rule.convert(r);
            break;
        }
        if (rule.acceptDevice(&desc, rule.arg) != DEVIO_OK) continue;
        libusb_config_descriptor* cfg = nullptr;
        r = libusb_get_config_descriptor(devices[i], 0, &cfg);
        if (r != 0) {
            ret = rule.convert(r);
            break;
        }
        ret = addPaths(devices[i], cfg, rule, work.data() + used, work.size() - used, &used, &found);
        // Freed whatever addPaths returned. On a config-descriptor failure nothing was allocated
        // to free.
        libusb_free_config_descriptor(cfg);
    }
    // Closed before any error return, so the context and device references are released on every
    // path.
    UsbCommon_CloseList(ctx, devices);
    if (ret != DEVIO_OK) return ret;
    return UsbCommon_FinishList(work, used, found, list, ioSize, outCount);
}

uint32_t UsbCommon_FinishList(std::vector<char>& work, size_t used, size_t found, char* list, size_t* ioSize,
                              size_t* outCount) {
    uint32_t ret = DEVIO_OK;
    // The final NUL is added only when a path was found. With none found, used stays 0 and an
    // empty list of size 0 is reported.
    if (found > 0 && used < work.size() - 1) work[used++] = '\0';
    if (list != nullptr) {
        // A null list only reports size and count. A short list gets nothing copied but still
        // learns both.
        if (*ioSize < used)
            ret = DEVIO_BUFFER_TOO_SMALL;
        else if (used > 0)
            std::memcpy(list, work.data(), used);
    }
    *ioSize = used;
    *outCount = found;
    return ret;
}

unsigned int UsbCommon_TransferTimeout(const _deviceContext* control) {
    if (control == nullptr || !control->timeout.hasTimeout || control->timeout.timeoutMs == 0)
        return USBCOMMON_DEFAULT_TIMEOUT_MS;
    // timeoutMs can exceed UINT_MAX, so it is clamped rather than cast.
    if (control->timeout.timeoutMs > UINT_MAX) return UINT_MAX;
    return static_cast<unsigned int>(control->timeout.timeoutMs);
}

int UsbCommon_ClaimInterface(libusb_device_handle* handle, uint8_t interfaceNumber, uint8_t* detached) {
    *detached = 255;
    int r = libusb_claim_interface(handle, interfaceNumber);
    // Only a busy interface triggers the kernel-driver detach. Any other claim error is returned
    // as it is.
    if (r == LIBUSB_ERROR_BUSY) {
        // A failed detach still retries the claim but leaves *detached at 255, so release will not
        // reattach a driver.
        if (libusb_detach_kernel_driver(handle, interfaceNumber) == 0) *detached = interfaceNumber;
        r = libusb_claim_interface(handle, interfaceNumber);
    }
    return r;
}

int UsbCommon_ReleaseInterface(libusb_device_handle* handle, uint8_t interfaceNumber, uint8_t* detached) {
    int r = libusb_release_interface(handle, interfaceNumber);
    // Reattaches only after a successful release and only if the claim recorded a detach.
    // *detached returns to 255 only when the reattach works.
    if (r == 0 && *detached != 255) {
        r = libusb_attach_kernel_driver(handle, *detached);
        if (r == 0) *detached = 255;
    }
    return r;
}

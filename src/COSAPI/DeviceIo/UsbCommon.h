// What the libusb transports share: the interface claim that detaches a
// bound kernel driver and its release, and the USB device walk: a context of their
// own, the device list, a filter on the device descriptor, the first
// qualifying alternate setting of configuration 0, and the list of
// "%04x:%04x:%02x" paths (bus, address, interface) under the enumeration
// contract of the dispatch (a final NUL after the last path when at least
// one was found; a null list asks for size and count; a short list gives
// 0x80000006 with nothing copied; size and count are always written back).
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeviceIo.h"

struct UsbCommonEnumRule {
    // 0 accepts the device; any other value skips it.
    uint32_t (*acceptDevice)(const libusb_device_descriptor* desc, const void* arg);
    const void* arg;
    // Does this alternate setting qualify?
    bool (*qualifies)(const libusb_interface_descriptor& setting);
    // The transport's libusb -> DeviceIo code table.
    uint32_t (*convert)(int libusbError);
};

// "%04x:%04x:%02x" of bus, device address and interface number. A null path
// asks for the size; a short one gives 0x80000006; the size written back
// counts the NUL.
uint32_t UsbCommon_MakePath(libusb_device* device, uint8_t interfaceNumber, char* path, size_t* ioLen);

// A libusb context of its own and the devices it sees (free both with
// UsbCommon_CloseList).
uint32_t UsbCommon_OpenList(libusb_context** ctx, libusb_device*** list, ssize_t* count,
                          uint32_t (*convert)(int libusbError));
void UsbCommon_CloseList(libusb_context* ctx, libusb_device** list);

// Ends an enumeration whose paths stand NUL-separated in work[0, used):
// appends the final NUL when at least one path was found and copies the
// list out under the enumeration contract.
uint32_t UsbCommon_FinishList(std::vector<char>& work, size_t used, size_t found, char* list, size_t* ioSize,
                              size_t* outCount);

uint32_t UsbCommon_EnumDevices(const UsbCommonEnumRule& rule, char* list, size_t* ioSize, size_t* outCount);

// The same walk with the paths of an accepted device made by `addPaths`
// from the rule: it appends NUL-terminated paths at `work` (room bytes
// free), adding their bytes to *used and their number to *found; a failure
// ends the walk.
typedef uint32_t (*UsbCommonAddPaths)(libusb_device* device, const libusb_config_descriptor* cfg,
                                      const UsbCommonEnumRule& rule, char* work, size_t room, size_t* used,
                                      size_t* found);
uint32_t UsbCommon_EnumDevicesWith(const UsbCommonEnumRule& rule, UsbCommonAddPaths addPaths, char* list,
                                   size_t* ioSize, size_t* outCount);

// The transfer time-out when the caller gives none (or 0): libusb takes 0
// as no limit at all, which no transfer of these transports is handed.
constexpr unsigned int USBCOMMON_DEFAULT_TIMEOUT_MS = 30000;

// The caller's time-out as libusb takes it (an unsigned int): none or 0
// gives USBCOMMON_DEFAULT_TIMEOUT_MS, never 0; a longer time-out is clamped
// rather than truncated (2^32 would wrap to 0).
unsigned int UsbCommon_TransferTimeout(const _deviceContext* control);

// Claims the interface; when it is busy, detaches the kernel driver (noting
// the interface in *detached, else 255) and claims again. Returns the libusb
// code of the last claim.
int UsbCommon_ClaimInterface(libusb_device_handle* handle, uint8_t interfaceNumber, uint8_t* detached);
// Releases the interface and, when a claim detached a kernel driver, gives
// it the interface back (*detached 255 again once that worked). Returns the
// libusb code of the last step.
int UsbCommon_ReleaseInterface(libusb_device_handle* handle, uint8_t interfaceNumber, uint8_t* detached);

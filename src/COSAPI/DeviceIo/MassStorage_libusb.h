// USB mass-storage Bulk-Only transport over libusb: the disk controller's
// flash loader (device type 28), reached directly rather than through the
// kernel's SCSI layer.
//
// One command: a 31-byte command block wrapper ("USBC", tag, little-endian
// data length, flags 00 out / 80 in, LUN, block length 1..16, block), the
// data phase, and the 13-byte command status wrapper ("USBS" and the tag
// checked, a residue over the data length refused, status 0 passed, 1
// failed, other phase error). A data-in phase may end early: the read then
// reports the bytes that came (less the residue when the device padded). Stalls are cleared
// and the transfer retried (5 attempts at most); an interface held by the
// kernel's storage driver is claimed (the driver detached) and the wrapper
// sent once more; the detached driver is given its interface back at
// DisConnect. No Bulk-Only reset is ever sent.
//
// SendCmd input: one length byte n, n bytes of command block, then in write
// mode (1) the data. Read mode (2) reads at most *ioOutLen bytes; on success
// *ioOutLen is the number the device sent, on any failure out and *ioOutLen
// are untouched.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"

constexpr unsigned int MASSSTORAGE_LIBUSB_DEFAULT_TIMEOUT_MS = 60000;
constexpr unsigned MASSSTORAGE_LIBUSB_MAX_ATTEMPTS = 5;
constexpr size_t MASSSTORAGE_CBW_LEN = 31;
constexpr size_t MASSSTORAGE_CSW_LEN = 13;
// No kernel driver was detached by a claim.
constexpr uint8_t MASSSTORAGE_NO_DETACHED_INTERFACE = 255;

// Accepts a device descriptor (0) or refuses it (0x80000001; null 0x80000002).
typedef uint32_t (*MassStorage_DeviceFilter_Libusb)(const libusb_device_descriptor* desc);

extern "C" {

// libusb error -> DeviceIo code.
uint32_t MassStorage_Inner_Ret_Libusb2DeviceIo(int libusbError);
uint32_t MassStorage_Inner_IsValidDevice_FPDiskLoader_Libusb(const libusb_device_descriptor* desc);
uint32_t MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_DeviceFilter_Libusb filter,
                                                const _cosDeviceContext* context, char* list, size_t* ioSize,
                                                size_t* outCount);

uint32_t MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(const _cosDeviceContext* context, char* list, size_t* ioSize,
                                                       size_t* outCount);
uint32_t MassStorage_Connect_Ex_Libusb(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t MassStorage_DisConnect_Ex_Libusb(void* handle, const _cosDeviceContext* context);
uint32_t MassStorage_SendCmd_Ex_Libusb(void* handle, const _deviceContext* control, const byte* in, size_t inLen,
                                       byte* out, size_t* ioOutLen);
uint32_t MassStorage_Reset_Ex_Libusb(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLen);

}  // extern "C"

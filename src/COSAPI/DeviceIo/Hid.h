// HID transport over libusb-1.0: devices with a class-3 interface carrying an
// interrupt IN and an interrupt OUT endpoint. Moves raw bytes (the bindings
// build whole reports); the kernel's HID driver is detached only when a
// transfer fails on the still-unclaimed interface, and given the interface
// back at disconnect.
//
// Each exchange holds the named mutex "Hid_Lock_" + path, so handles opened
// on the same path are serialised.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"

// Size of the receive buffer; a longer read request is clamped to it.
constexpr size_t HID_RX_BUFFER_SIZE = 102400;
constexpr uint8_t HID_NO_DETACHED_INTERFACE = 255;

struct HID_LIBUSB_DEVICE {
    libusb_context* ctx;
    libusb_device_handle* handle;
    void* mutex;  // CommUtil named mutex "Hid_Lock_" + path
    char path[1024];
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t detachedInterface;
    uint8_t interruptIn;
    uint8_t interruptOut;
    uint8_t* rx;  // HID_RX_BUFFER_SIZE bytes
    size_t rxLength;
};

extern "C" {

// Libusb error code -> DeviceIoRet code (no device and pipe errors give
// 0x80000001 here).
uint32_t Hid_Inner_Ret_Libusb2DeviceIo(int libusbError);

// Shared enumerator of all HID rows: lists the first class-3 interface of
// every device whose vendor:product pair is in the lists (types unused).
uint32_t Hid_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t* types,
                                 size_t count, const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                 size_t* outCount);

uint32_t Hid_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t Hid_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
// mode 1 writes, 2 reads *ioOutLength bytes, anything else (or no control)
// writes then reads. Time-out 0 (or none set): the USB transports' default
// (UsbCommon.h), never an unlimited transfer.
uint32_t Hid_Inner_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                              byte* out, size_t* ioOutLength);
uint32_t Hid_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

}  // extern "C"

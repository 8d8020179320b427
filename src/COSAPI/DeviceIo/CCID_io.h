// CCID transport over libusb-1.0: smart-card readers with a class-0x0B
// interface. One APDU per call travels as a PC_to_RDR_XfrBlock message and
// comes back in the RDR_to_PC_DataBlock reply; Reset powers the card on and
// returns its answer to reset. A poller thread per connection reads the
// interrupt endpoint and prints slot changes on standard output.
//
// Paths are "%04x:%04x:%02x:%s" (bus, address, interface, the interface's
// string descriptor); the string part plays no part in matching.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"

constexpr size_t CCID_RX_BUFFER_SIZE = 102400;
constexpr size_t CCID_HEADER_LEN = 10;
constexpr size_t CCID_CLASS_DESC_LEN = 54;
constexpr uint8_t CCID_NO_DETACHED_INTERFACE = 255;

// Message types.
constexpr uint8_t CCID_PC_TO_RDR_ICC_POWER_ON = 0x62;
constexpr uint8_t CCID_PC_TO_RDR_ICC_POWER_OFF = 0x63;
constexpr uint8_t CCID_PC_TO_RDR_GET_SLOT_STATUS = 0x65;
constexpr uint8_t CCID_PC_TO_RDR_XFR_BLOCK = 0x6F;
constexpr uint8_t CCID_RDR_TO_PC_NOTIFY_SLOT_CHANGE = 0x50;

struct CCID_DEVICE {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    void* lock = nullptr;  // "USBCCID_Lock_" + path
    char path[512] = {0};
    char interfaceString[512] = {0};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t interfaceStringIndex = 0;
    uint8_t detachedInterface = CCID_NO_DETACHED_INTERFACE;
    uint8_t interruptEp = 0;
    uint8_t bulkInEp = 0;
    uint8_t bulkOutEp = 0;
    uint8_t* rx = nullptr;  // CCID_RX_BUFFER_SIZE bytes
    size_t rxLen = 0;
    uint8_t seq = 0;
    uint8_t classDescriptor[CCID_CLASS_DESC_LEN] = {0};
    void* abortLock = nullptr;  // "USBCCID_AbortLock_" + path
    void* poller = nullptr;
    std::atomic<uint8_t> abortRequest{0};
    std::atomic<uint8_t> pollerRunning{0};
    // Set once by the disconnect and never cleared: the poller ends at its
    // next turn even when it took its lock only after the abort handshake.
    std::atomic<uint8_t> stopRequested{0};
};

extern "C" {

uint32_t CCID_EnumDevice_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount);
uint32_t CCID_EnumDevice_QRLLoader_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                      size_t* outCount);
uint32_t CCID_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t CCID_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
uint32_t CCID_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                         size_t* ioOutLength);
uint32_t CCID_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

uint32_t CCID_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t* types,
                                  size_t count, const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                  size_t* outCount);
uint32_t CCID_Inner_Ret_Libusb2DeviceIo(int libusbError);
// Reply check: fewer than 10 bytes 0x8000000C; time extension 0x80000015;
// bError set 0x80000018; else 0.
uint32_t CCID_Inner_Ret_CCID2DeviceIo_Status(const uint8_t* reply, size_t len);
uint32_t CCID_Inner_MakePath(libusb_device* device, uint8_t interfaceNumber, const char* text, char* path,
                             size_t* ioLen);
uint32_t CCID_Inner_GetSlotStatus(CCID_DEVICE* dev, const _deviceContext* control);
uint32_t CCID_Inner_Spec_Ex(void* handle, const _deviceContext* control);

}  // extern "C"

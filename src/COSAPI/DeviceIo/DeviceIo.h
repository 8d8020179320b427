// Device-type dispatch over the transports, the transfer-control context and
// the enumeration record. Every function returns a DeviceIoRet code
// (DEVIO_* in COSCommon.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "../COSCommon.h"

#pragma pack(push, 8)
// Serial-port settings carried in the transfer-control context (8 bytes).
struct _deviceSerialPortInfo {
    uint32_t baud;
    uint8_t flowControl;
    uint8_t dataBits;  // data-bits code
    uint8_t parity;
    uint8_t stopBits;
};

struct _deviceTimeout {
    uint8_t hasTimeout;
    uint64_t timeoutMs;
};

struct _deviceLun {
    uint8_t hasLun;
    uint32_t lun;
};

// The 80-byte transfer-control record. Callers of the C interface fill a
// _cosDeviceContext; the bindings copy it into the _deviceContext that the
// transports read.
struct _deviceContext {
    uint32_t mode;        // 1 write, 2 read, 4 interrupt-IN read, other: write then read
    uint32_t specialOp;   // 0 none, 5 first HID report, 6/7 reader resets, 8 USB idle monitor
    uint64_t specialParam;  // pointer-sized parameter of the special operation
    uint8_t reserved1;
    _deviceSerialPortInfo serialPort;
    _deviceTimeout timeout;
    uint8_t reserved2;
    _deviceLun lun;
    uint8_t reserved3[16];
};
#pragma pack(pop)
typedef _deviceContext _cosDeviceContext;

static_assert(sizeof(_deviceContext) == 80, "transfer-control record must be 80 bytes");

// Transfer modes.
constexpr uint32_t DEVCTX_MODE_WRITE_READ = 0;
constexpr uint32_t DEVCTX_MODE_WRITE = 1;
constexpr uint32_t DEVCTX_MODE_READ = 2;
constexpr uint32_t DEVCTX_MODE_INTERRUPT_READ = 4;
// Special operations.
constexpr uint32_t DEVCTX_SPECIAL_HID_FIRST_REPORT = 5;
constexpr uint32_t DEVCTX_SPECIAL_WARM_RESET = 6;
constexpr uint32_t DEVCTX_SPECIAL_COLD_RESET = 7;
constexpr uint32_t DEVCTX_SPECIAL_USB_IDLE_MONITOR = 8;

// One enumerated device: a type (device type below the C interface, COS type
// above it) and a NUL-terminated path.
struct _COSAPI_ENUM_ELEMENT {
    uint32_t type;
    char name[512];
};

// The five transport operations of one device type.
struct _deviceFuncList {
    uint32_t (*EnumDevice)(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount);
    uint32_t (*Connect)(const char* path, const _cosDeviceContext* context, void** outTransportHandle);
    uint32_t (*DisConnect)(void* transportHandle, const _cosDeviceContext* context);
    uint32_t (*SendCmd)(void* transportHandle, const _deviceContext* control, const byte* in, size_t inLength,
                        byte* out, size_t* ioOutLength);
    uint32_t (*Reset)(void* transportHandle, const _deviceContext* control, byte* out, size_t* ioOutLength);
};

// Handle of an open device.
struct _deviceIoHandle {
    uint32_t type;
    void* transportHandle;
    const _deviceFuncList* funcList;
};

constexpr size_t DEVICEIO_TABLE_SLOTS = 128;
constexpr size_t DEVICEIO_ENUM_WORKBUF = 0x20000;
constexpr size_t DEVICEIO_MAX_PATH = 511;

extern "C" {
uint32_t DeviceIo_EnumDevice_Ex(const _cosDeviceContext* context, _COSAPI_ENUM_ELEMENT* elements, size_t* ioCount);
uint32_t DeviceIo_Connect_Ex(const _COSAPI_ENUM_ELEMENT* element, const _cosDeviceContext* context,
                             _deviceIoHandle** out);
uint32_t DeviceIo_DisConnect_Ex(_deviceIoHandle* handle, const _cosDeviceContext* context);
uint32_t DeviceIo_SendCmd_Ex(_deviceIoHandle* handle, const _deviceContext* control, const byte* in,
                             size_t inLength, byte* out, size_t* ioOutLength);
uint32_t DeviceIo_Reset_Ex(_deviceIoHandle* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

uint32_t DeviceIo_GetUserDevFuncList(uint32_t type, _deviceFuncList* out);
uint32_t DeviceIo_AddUserDeviceType(uint32_t type, const _deviceFuncList* list);
uint32_t DeviceIo_DeleteUserDeviceType(uint32_t type);

uint32_t DEVComm_CommUtilRetConvert(uint32_t commUtilCode);
}

// Serial-line transport (device-table row 20): the UARTs of the board and
// USB-serial adapters found in /sys/class/tty, opened raw with the rate,
// framing and flow control of the caller's context. Moves bytes only: one
// write or one read of an exact length per call, both under a time-out.
// Sync bytes, frames and retries belong to the serial bindings above.
//
// Every function returns a DeviceIoRet code (DEVIO_* in COSCommon.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"

struct termios;

// Largest single write or read.
constexpr size_t SERIALCOMM_MAX_TRANSFER = 102400;
// The port's named mutex is "SerialComm_Lock_" + path, built in a buffer of
// this size (terminator included); longer paths are refused.
constexpr size_t SERIALCOMM_MUTEX_NAME_CAPACITY = 1024;

// Settings used when the caller passes no context: 115200 8N1, no flow control.
constexpr uint32_t SERIALCOMM_DEFAULT_RATE = 115200;

// The transport handle of an open port.
struct SerialCommPort {
    int fd;         // -1 when closed
    uint32_t rate;  // the rate value asked for at connect (read time-outs use it)
    void* mutex;    // named mutex "SerialComm_Lock_" + path
};

extern "C" {

uint32_t SerialComm_EnumDevice_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                  size_t* outCount);
uint32_t SerialComm_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t SerialComm_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
uint32_t SerialComm_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                               byte* out, size_t* ioOutLength);
uint32_t SerialComm_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

uint32_t SerialComm_Inner_SetPort(void* port, const _deviceSerialPortInfo* settings);
// The terminal settings SetPort applies for `settings`: raw, rate (B9600 for
// rates outside the table), flow control, size, parity, stop bits,
// VMIN 1 / VTIME 1.
uint32_t SerialComm_Inner_MakeTermios(const _deviceSerialPortInfo* settings, termios* out);
uint32_t SerialComm_Inner_Output(void* port, const _deviceContext* control, const byte* data, size_t length);
uint32_t SerialComm_Inner_Input(void* port, const _deviceContext* control, byte* buffer, size_t length);
uint32_t SerialComm_Inner_EnumDevice(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                     size_t* outCount);

// Time-out of one transfer of n bytes: the context's timeoutMs when it sets
// one, else (n x 20 / rate) + 5 seconds in whole seconds (rate 0: 5 s).
uint64_t SerialComm_Inner_TimeoutMs(const _deviceContext* control, uint32_t rate, size_t n);

}  // extern "C"

// --- Internal seams for the library's own tests (never set by shipped code).
// Where discovery looks: the tty class directory and the device-node
// directory (null: "/sys/class/tty/" and "/dev/"). Both end in '/'.
void SerialComm_Internal_SetRoots(const char* ttyClassDir, const char* devDir);
// Decides whether a node of the serial8250 driver (or of a serial-core port
// device) has a UART fitted (null: open it and ask TIOCGSERIAL for a port
// type other than unknown).
using SerialCommProbeFn = bool (*)(const char* node);
void SerialComm_Internal_SetProbe(SerialCommProbeFn probe);

// The "not supported" operations: every one answers 0x8000000A (call not
// supported), an enumerator contributes no device and a connect never
// succeeds. Rows of the device table whose transport cannot be reached on
// this platform (the Bluetooth stubs) use them.
#include "DeviceIoTable.h"

extern "C" {

uint32_t DeviceIo_Unsupported_EnumDevice(const _cosDeviceContext*, char*, size_t*, size_t*) { return 0x8000000A; }
uint32_t DeviceIo_Unsupported_Connect(const char*, const _cosDeviceContext*, void** outTransportHandle)
{
    if (outTransportHandle != nullptr) *outTransportHandle = nullptr;
    return 0x8000000A;
}
uint32_t DeviceIo_Unsupported_DisConnect(void*, const _cosDeviceContext*) { return 0x8000000A; }
uint32_t DeviceIo_Unsupported_SendCmd(void*, const _deviceContext*, const byte*, size_t, byte*, size_t*)
{
    return 0x8000000A;
}
uint32_t DeviceIo_Unsupported_Reset(void*, const _deviceContext*, byte*, size_t*) { return 0x8000000A; }

}  // extern "C"

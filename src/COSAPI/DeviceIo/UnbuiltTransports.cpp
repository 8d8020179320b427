// Transports that are not part of this build. Their rows stay in the device
// table so that the slot order never changes, but every operation answers
// 0x8000000A (call not supported): the enumerators contribute no device and a
// connect never succeeds. A transport that joins the build moves its lists
// out of this file into its own.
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

// CCID
const _deviceFuncList g_CCID_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_CCID_QRLLoader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;


}  // extern "C"

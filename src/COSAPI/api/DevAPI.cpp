#include "DevAPI.h"

uint32_t DevAPI::uninitdevice(void* handle, _cosDeviceContext* ctx, bool* transportClosed) {
    if (transportClosed != nullptr) *transportClosed = false;
    const uint32_t first = closeDown(handle, ctx);
    // DeviceIo frees the handle only when the transport's close succeeds; a
    // failed close leaves it open for the caller.
    const uint32_t rv = DeviceIo_DisConnect_Ex(static_cast<_deviceIoHandle*>(handle), ctx);
    if (rv == DEVIO_OK && transportClosed != nullptr) *transportClosed = true;
    if (first != COSRet::OK) return first;
    return rv == DEVIO_OK ? COSRet::OK : COSCommon_DeviceIoRetConvert(rv);
}

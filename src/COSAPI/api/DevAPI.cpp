#include "DevAPI.h"

uint32_t DevAPI::uninitdevice(void* handle, _cosDeviceContext* ctx) {
    uint32_t rv = DeviceIo_DisConnect_Ex(static_cast<_deviceIoHandle*>(handle), ctx);
    return rv == DEVIO_OK ? COSRet::OK : COSCommon_DeviceIoRetConvert(rv);
}

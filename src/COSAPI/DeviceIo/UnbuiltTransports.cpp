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

// HID
const _deviceFuncList g_Hid_EWallet_Enterprise_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_EWallet_Solo_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_EWallet_Admin_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_EWallet_Bio_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_CommonKey_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_FPKey_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_ZQHome_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_D9_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_SKFKey_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_FPModuleKey_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_EWallet_Zelqo_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_MultiCard_Reader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_FPModule_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NovaQ5_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NovaQ5Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_WBFLoader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NovaQ5_KRV_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NovaQ5_QUARNE_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_Legacy_GMKey_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_Olvane_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_MOCH_KRV_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_HD_Olvane_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_MOCHLoader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_Vein_Strova_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_MOCLoader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_M315_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_M315Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_Temra_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_Pelorand_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_KWRX91_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_CarvixLoader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_VX115Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_VX115_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_VX123Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_VX124Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NR471_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;
const _deviceFuncList g_Hid_NR471Loader_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;

// Serial line
const _deviceFuncList g_SerailComm_FuncList = DEVICEIO_UNSUPPORTED_FUNCLIST;

}  // extern "C"

// Bluetooth transport stubs and the three Bluetooth rows of the device table.
#include "BtEWallet.h"

#include "DeviceIoTable.h"

namespace {

// Every stub in this file returns this one value, so the three rows fail alike at each entry
// point.
constexpr uint32_t kNotSupported = 0x8000000A;

// Device-name filters of the three rows and the printer's GATT service.
const char kCommonFilter[] = "";
const char kKeyboardFilter[] = "vxKeyboard";
const char kPrinterFilter[] = "BR";
// Handed to BtEWallet_Inner_Connect_Ex in the order service, write characteristic, notify
// characteristic. That order must match its parameter list.
const char kPrinterService[] = "0000ff00-0000-1000-8000-00805f9b34fb";
const char kPrinterWrite[] = "0000ff01-0000-1000-8000-00805f9b34fb";
const char kPrinterNotify[] = "0000ff02-0000-1000-8000-00805f9b34fb";

}  // namespace

extern "C" {

// Reads none of its arguments and writes nothing to buffer, ioLength or outCount. After this
// failure a caller must not rely on those outputs.
uint32_t BtEWallet_Inner_EnumDevice_Ex(const char*, uint32_t, const _cosDeviceContext*, char*, size_t*, size_t*)
{
    return kNotSupported;
}

// The three enumerators differ only in the name filter and the numeric second argument they
// forward.
uint32_t BtEWallet_EnumDevice_Common_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                        size_t* outCount)
{
    return BtEWallet_Inner_EnumDevice_Ex(kCommonFilter, 15, context, buffer, ioLength, outCount);
}

uint32_t BtEWallet_EnumDevice_Keyboard_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                          size_t* outCount)
{
    return BtEWallet_Inner_EnumDevice_Ex(kKeyboardFilter, 39, context, buffer, ioLength, outCount);
}

uint32_t BtEWallet_EnumDevice_Printer_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                         size_t* outCount)
{
    return BtEWallet_Inner_EnumDevice_Ex(kPrinterFilter, 60, context, buffer, ioLength, outCount);
}

// Nulls *outHandle when a slot is given, so a caller never keeps a handle from a failed connect.
uint32_t BtEWallet_Inner_Connect_Ex(const char*, const _cosDeviceContext*, void** outHandle, const char*,
                                    const char*, const char*)
{
    if (outHandle != nullptr) *outHandle = nullptr;
    return kNotSupported;
}

// Used by the common and keyboard rows; it takes no GATT strings.
uint32_t BtEWallet_Connect_Ex(const char*, const _cosDeviceContext*, void** outHandle)
{
    if (outHandle != nullptr) *outHandle = nullptr;
    return kNotSupported;
}

// Only the printer row supplies a service and its two characteristics.
uint32_t BtEWallet_Connect_Printer_Ex(const char* path, const _cosDeviceContext* context, void** outHandle)
{
    return BtEWallet_Inner_Connect_Ex(path, context, outHandle, kPrinterService, kPrinterWrite, kPrinterNotify);
}

uint32_t BtEWallet_DisConnect_Ex(void*, const _cosDeviceContext*) { return kNotSupported; }

uint32_t BtEWallet_SendCmd_Ex(void*, const _deviceContext*, const byte*, size_t, byte*, size_t*)
{
    return kNotSupported;
}

uint32_t BtEWallet_Reset_Ex(void*, const _deviceContext*, byte*, size_t*) { return kNotSupported; }

// Members follow the table's order: enumerate, connect, disconnect, send, reset. The three tables
// share disconnect, send and reset; only the printer table has its own connect.
const _deviceFuncList g_BluetoothCommon_FuncList = {BtEWallet_EnumDevice_Common_Ex, BtEWallet_Connect_Ex,
                                                    BtEWallet_DisConnect_Ex, BtEWallet_SendCmd_Ex,
                                                    BtEWallet_Reset_Ex};
const _deviceFuncList g_BluetoothKeyboard_FuncList = {BtEWallet_EnumDevice_Keyboard_Ex, BtEWallet_Connect_Ex,
                                                      BtEWallet_DisConnect_Ex, BtEWallet_SendCmd_Ex,
                                                      BtEWallet_Reset_Ex};
const _deviceFuncList g_BluetoothPrinter_FuncList = {BtEWallet_EnumDevice_Printer_Ex, BtEWallet_Connect_Printer_Ex,
                                                     BtEWallet_DisConnect_Ex, BtEWallet_SendCmd_Ex,
                                                     BtEWallet_Reset_Ex};

}  // extern "C"

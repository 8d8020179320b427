// The built-in function lists of the device-type table, one constant per
// row, named after the row. Each transport's source file defines its own
// lists; DeviceIo.cpp places them in the table's slots.
#pragma once

#include "DeviceIo.h"

extern "C" {

// Vendor-class USB (49 rows), defined with the USB transport.
extern const _deviceFuncList g_USBWBF_FuncList;
// The order of these declarations is not the table's order. g_DevFuncLists in DeviceIo.cpp fixes
// the slots, and with them the order of enumeration. g_USBWBF_FuncList above sits in slot 26 with
// code 30, and this list sits in slot 39 with code 47.
extern const _deviceFuncList g_USBWBF_MOH_KRV_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_KRV_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_Olvane_FuncList;
extern const _deviceFuncList g_USBWBF_MOH_M519_FuncList;
extern const _deviceFuncList g_USBWBF_MOH_7VEK_FuncList;
// Slot 55 with code 64, reachable by the registration calls because it lies past slot 32.
extern const _deviceFuncList g_USBWBF_Temra_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_M518_DY264_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_M518_Y7_FuncList;
extern const _deviceFuncList g_USBWBF_VOLM_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_5TAR_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_X91_7VEK_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_X91_VX_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_OLDRIX_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_KRV_8K47_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_M426_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_KWTRE_RMV51_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_KWTRE_Y7_FuncList;
extern const _deviceFuncList g_USBWBF_VOLM_Loader_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_QZ47_FuncList;
extern const _deviceFuncList g_USBWBF_VOLM96_FuncList;
extern const _deviceFuncList g_USBWBF_Tornvik_FuncList;
extern const _deviceFuncList g_USBWBF_Carvix_FuncList;
extern const _deviceFuncList g_USBWBF_Belmora_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VX114_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VX117_FuncList;
extern const _deviceFuncList g_USBWBF_VX118_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VX115_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_Keyboard_FuncList;
extern const _deviceFuncList g_USBWBF_Mock_SPI_FuncList;
extern const _deviceFuncList g_USBWBF_VX124_FuncList;
extern const _deviceFuncList g_USBWBF_EgisBootloader_FuncList;
extern const _deviceFuncList g_USBWBF_K8RX91W_FuncList;
extern const _deviceFuncList g_USBWBF_VX122_FuncList;
extern const _deviceFuncList g_USBWBF_Vein_Strova_FuncList;
extern const _deviceFuncList g_USBWBF_VX126_FuncList;
// Code 101 in slot 100. Code 102 appears nowhere in the table, so the next row, with code 103,
// follows directly in slot 101.
extern const _deviceFuncList g_USBWBF_VX3XX_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_Fido_7vek_FuncList;
extern const _deviceFuncList g_USBWBF_SKFKey_FuncList;
extern const _deviceFuncList g_USBWBF_Common80_FuncList;
extern const _deviceFuncList g_USBWBF_VX124B_FuncList;
extern const _deviceFuncList g_USBWBF_VX123_FuncList;
extern const _deviceFuncList g_USBWBF_R451_FuncList;
extern const _deviceFuncList g_USBWBF_WirelessKey_FuncList;
extern const _deviceFuncList g_USBWBF_Common96_FuncList;
extern const _deviceFuncList g_USBWBF_Common160_FuncList;
extern const _deviceFuncList g_USBWBF_DownloadTool_FuncList;
extern const _deviceFuncList g_USBWBF_NextNB_FuncList;
// Last built-in row: slot 108, code 121. In the untouched table, slot 109 is the first free slot
// that DeviceIo_AddUserDeviceType gives to a new code.
extern const _deviceFuncList g_USBWBF_LockModule_FuncList;

// HID (37 rows).
extern const _deviceFuncList g_Hid_EWallet_Enterprise_FuncList;
// Slot 2 with code 6. Like every HID row before slot 32, it cannot be read, replaced or deleted by
// the user registration calls, which begin their search at slot 32.
extern const _deviceFuncList g_Hid_EWallet_Solo_FuncList;
extern const _deviceFuncList g_Hid_EWallet_Admin_FuncList;
extern const _deviceFuncList g_Hid_EWallet_Bio_FuncList;
extern const _deviceFuncList g_Hid_CommonKey_FuncList;
extern const _deviceFuncList g_Hid_FPKey_FuncList;
extern const _deviceFuncList g_Hid_ZQHome_FuncList;
extern const _deviceFuncList g_Hid_D9_FuncList;
extern const _deviceFuncList g_Hid_SKFKey_FuncList;
extern const _deviceFuncList g_Hid_FPModuleKey_FuncList;
extern const _deviceFuncList g_Hid_EWallet_Zelqo_FuncList;
extern const _deviceFuncList g_Hid_MultiCard_Reader_FuncList;
extern const _deviceFuncList g_Hid_FPModule_FuncList;
extern const _deviceFuncList g_Hid_NovaQ5_FuncList;
extern const _deviceFuncList g_Hid_NovaQ5Loader_FuncList;
// Slot 31 with code 37, the last slot below the point where the registration calls begin their
// search.
extern const _deviceFuncList g_Hid_WBFLoader_FuncList;
// Slot 34 with code 42. Registering code 42 replaces this row's constant list with a heap copy
// instead of taking a free slot.
extern const _deviceFuncList g_Hid_NovaQ5_KRV_FuncList;
extern const _deviceFuncList g_Hid_NovaQ5_QUARNE_FuncList;
extern const _deviceFuncList g_Hid_Legacy_GMKey_FuncList;
extern const _deviceFuncList g_Hid_Olvane_FuncList;
extern const _deviceFuncList g_Hid_MOCH_KRV_FuncList;
extern const _deviceFuncList g_Hid_HD_Olvane_FuncList;
extern const _deviceFuncList g_Hid_MOCHLoader_FuncList;
extern const _deviceFuncList g_Hid_Vein_Strova_FuncList;
extern const _deviceFuncList g_Hid_MOCLoader_FuncList;
extern const _deviceFuncList g_Hid_M315_FuncList;
extern const _deviceFuncList g_Hid_M315Loader_FuncList;
extern const _deviceFuncList g_Hid_Temra_FuncList;
extern const _deviceFuncList g_Hid_Pelorand_FuncList;
extern const _deviceFuncList g_Hid_KWRX91_FuncList;
extern const _deviceFuncList g_Hid_CarvixLoader_FuncList;
extern const _deviceFuncList g_Hid_VX115Loader_FuncList;
extern const _deviceFuncList g_Hid_VX115_FuncList;
extern const _deviceFuncList g_Hid_VX123Loader_FuncList;
extern const _deviceFuncList g_Hid_VX124Loader_FuncList;
extern const _deviceFuncList g_Hid_NR471_FuncList;
extern const _deviceFuncList g_Hid_NR471Loader_FuncList;

// CCID (2 rows).
extern const _deviceFuncList g_CCID_FuncList;
// Slot 43 with code 52. g_CCID_FuncList above fills slot 0 with code 13, so its devices are
// enumerated first and its code is matched first.
extern const _deviceFuncList g_CCID_QRLLoader_FuncList;

// Serial line (1 row; the name is spelled this way throughout).
extern const _deviceFuncList g_SerailComm_FuncList;

// SCSI generic disks (16 rows).
extern const _deviceFuncList g_MassStorage_FuncList;
extern const _deviceFuncList g_MassTarn3639_FuncList;
extern const _deviceFuncList g_MassTarn3861_FuncList;
extern const _deviceFuncList g_MassTarn261_FuncList;
extern const _deviceFuncList g_MassKPWEDisk_FuncList;
extern const _deviceFuncList g_MassBlockDisk_FuncList;
extern const _deviceFuncList g_MassBeltuDisk1_FuncList;
// Codes 32 and 33 sit in slots 22 and 23, ahead of code 28 in slot 24. Their devices are therefore
// enumerated before those of g_MassFPDiskLoader_FuncList.
extern const _deviceFuncList g_MassBeltuDisk2_FuncList;
extern const _deviceFuncList g_MassBeltuDisk3_FuncList;
extern const _deviceFuncList g_MassFPDisk_TestCOS_FuncList;
extern const _deviceFuncList g_MassQFortM314_FuncList;
// Slot 32 with code 38: the first built-in row the registration calls can find.
// DeviceIo_DeleteUserDeviceType(38) empties it, and DeviceIo_AddUserDeviceType(38, list) replaces
// its list.
extern const _deviceFuncList g_MassTFCard_FuncList;
extern const _deviceFuncList g_MassStrovaDisk_FuncList;
extern const _deviceFuncList g_MassTaxDisk_FuncList;
extern const _deviceFuncList g_MassBlock2Disk_FuncList;
extern const _deviceFuncList g_MassVXDisk_FuncList;

// USB mass storage over libusb Bulk-Only (1 row).
extern const _deviceFuncList g_MassFPDiskLoader_FuncList;

// Bluetooth (3 rows, stubs).
extern const _deviceFuncList g_BluetoothCommon_FuncList;
// Slot 33 with code 39. g_BluetoothPrinter_FuncList below sits in slot 51 with code 60, and
// g_BluetoothCommon_FuncList above in slot 9 with code 15.
extern const _deviceFuncList g_BluetoothKeyboard_FuncList;
extern const _deviceFuncList g_BluetoothPrinter_FuncList;

// Operations of a transport that is not available in this build: every one
// answers 0x8000000A (call not supported), so an enumerator contributes no
// device and a connect never succeeds.
uint32_t DeviceIo_Unsupported_EnumDevice(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                         size_t* outCount);
// With this answer, DeviceIo_Connect_Ex frees the record it allocated, returns 0x8000000A
// unchanged and leaves *out null.
uint32_t DeviceIo_Unsupported_Connect(const char* path, const _cosDeviceContext* context, void** outTransportHandle);
// DeviceIo_DisConnect_Ex frees a handle only when this returns 0, so a handle whose list answers
// here stays allocated.
uint32_t DeviceIo_Unsupported_DisConnect(void* transportHandle, const _cosDeviceContext* context);
// DeviceIo_SendCmd_Ex returns this code to its caller unchanged.
uint32_t DeviceIo_Unsupported_SendCmd(void* transportHandle, const _deviceContext* control, const byte* in,
                                      size_t inLength, byte* out, size_t* ioOutLength);
uint32_t DeviceIo_Unsupported_Reset(void* transportHandle, const _deviceContext* control, byte* out,
                                    size_t* ioOutLength);

}  // extern "C"

// A function list whose five operations all answer "not supported".
#define DEVICEIO_UNSUPPORTED_FUNCLIST                                                                   \
    {                                                                                                   \
        DeviceIo_Unsupported_EnumDevice, DeviceIo_Unsupported_Connect, DeviceIo_Unsupported_DisConnect, \
            DeviceIo_Unsupported_SendCmd, DeviceIo_Unsupported_Reset                                    \
    }

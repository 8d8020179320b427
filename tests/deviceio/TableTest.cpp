// The built-in rows of the device-type table and the Bluetooth stubs.
#include <gtest/gtest.h>

#include <cstring>

#include "BtEWallet.h"
#include "DeviceIo.h"
#include "DeviceIoInternal.h"
#include "DeviceIoTable.h"

namespace {

// The built-in rows in slot order: device-type code and its function list.
const struct {
    // Device-type code that a slot must carry. The row's position in this array is its slot, so
    // the order here matters as much as the values.
    uint32_t code;
    // Address of the built-in function list for that code. The test compares addresses, so the
    // table must point at these exact globals.
    const _deviceFuncList* list;
} kBuiltinRows[] = {
    {13, &g_CCID_FuncList},
    {5, &g_Hid_EWallet_Enterprise_FuncList},
    {6, &g_Hid_EWallet_Solo_FuncList},
    {7, &g_Hid_EWallet_Admin_FuncList},
    {8, &g_Hid_EWallet_Bio_FuncList},
    {9, &g_Hid_CommonKey_FuncList},
    {10, &g_Hid_FPKey_FuncList},
    {11, &g_Hid_ZQHome_FuncList},
    {12, &g_Hid_D9_FuncList},
    {15, &g_BluetoothCommon_FuncList},
    {16, &g_MassStorage_FuncList},
    {17, &g_MassTarn3639_FuncList},
    {18, &g_MassTarn3861_FuncList},
    {19, &g_MassTarn261_FuncList},
    {20, &g_SerailComm_FuncList},
    {21, &g_Hid_SKFKey_FuncList},
    {22, &g_Hid_FPModuleKey_FuncList},
    {23, &g_MassKPWEDisk_FuncList},
    {24, &g_MassBlockDisk_FuncList},
    {25, &g_Hid_EWallet_Zelqo_FuncList},
    {26, &g_Hid_MultiCard_Reader_FuncList},
    {27, &g_MassBeltuDisk1_FuncList},
    {32, &g_MassBeltuDisk2_FuncList},
    {33, &g_MassBeltuDisk3_FuncList},
    {28, &g_MassFPDiskLoader_FuncList},
    {29, &g_Hid_FPModule_FuncList},
    {30, &g_USBWBF_FuncList},
    {31, &g_MassFPDisk_TestCOS_FuncList},
    {34, &g_MassQFortM314_FuncList},
    {35, &g_Hid_NovaQ5_FuncList},
    {36, &g_Hid_NovaQ5Loader_FuncList},
    {37, &g_Hid_WBFLoader_FuncList},
    {38, &g_MassTFCard_FuncList},
    {39, &g_BluetoothKeyboard_FuncList},
    {42, &g_Hid_NovaQ5_KRV_FuncList},
    {43, &g_MassStrovaDisk_FuncList},
    {44, &g_Hid_NovaQ5_QUARNE_FuncList},
    {45, &g_Hid_Legacy_GMKey_FuncList},
    {46, &g_Hid_Olvane_FuncList},
    {47, &g_USBWBF_MOH_KRV_FuncList},
    {48, &g_USBWBF_MOCH_KRV_FuncList},
    {49, &g_Hid_MOCH_KRV_FuncList},
    {50, &g_MassTaxDisk_FuncList},
    {52, &g_CCID_QRLLoader_FuncList},
    {53, &g_Hid_HD_Olvane_FuncList},
    {54, &g_USBWBF_MOS_Olvane_FuncList},
    {55, &g_USBWBF_MOH_M519_FuncList},
    {56, &g_Hid_MOCHLoader_FuncList},
    {57, &g_Hid_Vein_Strova_FuncList},
    {58, &g_USBWBF_MOH_7VEK_FuncList},
    {59, &g_Hid_MOCLoader_FuncList},
    {60, &g_BluetoothPrinter_FuncList},
    {61, &g_Hid_M315_FuncList},
    {62, &g_Hid_M315Loader_FuncList},
    {63, &g_Hid_Temra_FuncList},
    {64, &g_USBWBF_Temra_FuncList},
    {65, &g_USBWBF_MOS_M518_DY264_FuncList},
    {66, &g_USBWBF_MOS_M518_Y7_FuncList},
    {67, &g_USBWBF_VOLM_FuncList},
    {68, &g_USBWBF_MOCH_5TAR_FuncList},
    {69, &g_USBWBF_MOCH_X91_7VEK_FuncList},
    {70, &g_USBWBF_MOCH_X91_VX_FuncList},
    {71, &g_USBWBF_MOCH_OLDRIX_FuncList},
    {72, &g_USBWBF_MOCH_KRV_8K47_FuncList},
    {73, &g_USBWBF_MOCH_M426_FuncList},
    {74, &g_USBWBF_MOS_KWTRE_RMV51_FuncList},
    {75, &g_USBWBF_MOS_KWTRE_Y7_FuncList},
    {76, &g_USBWBF_VOLM_Loader_FuncList},
    {77, &g_USBWBF_MOCH_QZ47_FuncList},
    {78, &g_USBWBF_VOLM96_FuncList},
    {79, &g_USBWBF_Tornvik_FuncList},
    {80, &g_Hid_Pelorand_FuncList},
    {81, &g_Hid_KWRX91_FuncList},
    {82, &g_USBWBF_Carvix_FuncList},
    {83, &g_Hid_CarvixLoader_FuncList},
    {84, &g_USBWBF_Belmora_FuncList},
    {85, &g_USBWBF_MOCH_VX114_FuncList},
    {86, &g_USBWBF_MOCH_VX117_FuncList},
    {87, &g_USBWBF_VX118_FuncList},
    {89, &g_USBWBF_MOCH_VX115_FuncList},
    {90, &g_Hid_VX115Loader_FuncList},
    {91, &g_Hid_VX115_FuncList},
    {92, &g_USBWBF_MOCH_Keyboard_FuncList},
    {93, &g_USBWBF_Mock_SPI_FuncList},
    {94, &g_USBWBF_VX124_FuncList},
    {95, &g_USBWBF_EgisBootloader_FuncList},
    {96, &g_Hid_VX123Loader_FuncList},
    {97, &g_USBWBF_K8RX91W_FuncList},
    {98, &g_USBWBF_VX122_FuncList},
    {99, &g_USBWBF_Vein_Strova_FuncList},
    {100, &g_USBWBF_VX126_FuncList},
    {101, &g_USBWBF_VX3XX_FuncList},
    {103, &g_Hid_VX124Loader_FuncList},
    {104, &g_USBWBF_MOCH_Fido_7vek_FuncList},
    {105, &g_USBWBF_SKFKey_FuncList},
    {106, &g_USBWBF_Common80_FuncList},
    {107, &g_MassBlock2Disk_FuncList},
    {108, &g_MassVXDisk_FuncList},
    {109, &g_USBWBF_VX124B_FuncList},
    {110, &g_USBWBF_VX123_FuncList},
    {111, &g_Hid_NR471_FuncList},
    {112, &g_Hid_NR471Loader_FuncList},
    {113, &g_USBWBF_R451_FuncList},
    {115, &g_USBWBF_WirelessKey_FuncList},
    {116, &g_USBWBF_Common96_FuncList},
    {117, &g_USBWBF_Common160_FuncList},
    {118, &g_USBWBF_DownloadTool_FuncList},
    {120, &g_USBWBF_NextNB_FuncList},
    {121, &g_USBWBF_LockModule_FuncList},
};
// Ties this hand-kept list to the table's built-in row count. A row added on one side only stops
// the build instead of leaving a slot unchecked.
static_assert(sizeof(kBuiltinRows) / sizeof(kBuiltinRows[0]) == DEVICEIO_BUILTIN_ROWS, "109 built-in rows");

// The slot order as the table's list of device-type codes gives it.
const uint32_t kSlotOrder[] = {
    13, 5,  6,  7,  8,  9,  10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,  25,  26,  27,  32,  33,  28,  29,  30,
    31, 34, 35, 36, 37, 38, 39, 42, 43, 44, 45, 46, 47, 48, 49, 50, 52, 53, 54,  55,  56,  57,  58,  59,  60,  61,  62,
    63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81,  82,  83,  84,  85,  86,  87,  89,  90,
    91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 115, 116, 117, 118, 120, 121,
};
// The code list is kept apart from kBuiltinRows, so a slip in one of the two shows up as a
// mismatch against the other at run time.
static_assert(sizeof(kSlotOrder) / sizeof(kSlotOrder[0]) == DEVICEIO_BUILTIN_ROWS, "109 codes");

// Walks every slot of the table. Built-in slots must match both lists and have heapCopy cleared.
// Slots past the built-in count must be empty: type 0 and a null list.
TEST(BuiltinTable, SlotOrderEqualsTheTableList)
{
    // A local copy of the built-in table; nothing here goes through a connection.
    DeviceIoTable t = DeviceIo_Internal_BuiltinTable();
    for (size_t slot = 0; slot < DEVICEIO_BUILTIN_ROWS; ++slot) {
        // Tags every failure with its slot index, so a mismatch names the offending row.
        SCOPED_TRACE(slot);
        // The codes are not ascending: 13 comes first, and 32 and 33 sit before 28. The order is
        // compared exactly as given, not sorted.
        EXPECT_EQ(t.types[slot], kSlotOrder[slot]);
        EXPECT_EQ(t.types[slot], kBuiltinRows[slot].code);
        EXPECT_EQ(t.lists[slot], kBuiltinRows[slot].list);
        EXPECT_FALSE(t.heapCopy[slot]);
    }
    // Spare slots run from DEVICEIO_BUILTIN_ROWS up to DEVICEIO_TABLE_SLOTS. Their heapCopy flag
    // is not checked, only type and list.
    for (size_t slot = DEVICEIO_BUILTIN_ROWS; slot < DEVICEIO_TABLE_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(t.types[slot], 0u);
        EXPECT_EQ(t.lists[slot], nullptr);
    }
}

// Codes with no built-in row must be turned away by DeviceIo_Connect_Ex with the refusal code
// 0x80000011, and the output handle must come back null.
TEST(BuiltinTable, UnknownCodesAreRefusedByConnect)
{
    // The list covers gaps between rows (14, 40, 41, 51, 88, 102, 114 and 119), a value below the
    // lowest code 5, and values above the highest code 121.
    for (uint32_t code : {14u, 40u, 41u, 51u, 88u, 102u, 114u, 119u, 4u, 122u, 1000u}) {
        SCOPED_TRACE(code);
        _COSAPI_ENUM_ELEMENT element{};
        element.type = code;
        // Any well-formed path will do; only the code is meant to cause the refusal.
        strcpy(element.name, "0001:0002:00");
        // Seeded with a non-null dummy, so the check below proves the call writes nullptr on
        // refusal rather than leaving the output untouched.
        _deviceIoHandle* handle = reinterpret_cast<_deviceIoHandle*>(0x1);
        EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x80000011u);
        EXPECT_EQ(handle, nullptr);
    }
}

// Every operation of a row's list, called directly and through the dispatch,
// answers "not supported"; no device is listed and no handle handed out.
void ExpectRowNotSupported(uint32_t code, const _deviceFuncList* list, const char* path)
{
    // The helper runs once per Bluetooth row, so failures are tagged with the row's code.
    SCOPED_TRACE(code);
    // A zeroed 64-byte buffer, with length set to its size, rules out a missing buffer as the
    // cause of the refusal. count starts at 0 and must stay 0.
    char buffer[64] = {};
    size_t length = sizeof(buffer), count = 0;
    EXPECT_EQ(list->EnumDevice(nullptr, buffer, &length, &count), 0x8000000Au);
    EXPECT_EQ(count, 0u);
    // Non-null dummy handle: Connect must clear it to nullptr when it refuses.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(list->Connect(path, nullptr, &h), 0x8000000Au);
    EXPECT_EQ(h, nullptr);
    // DisConnect, SendCmd and Reset get only null or zero arguments. They must still return the
    // not-supported code without needing a device, handle or buffer.
    EXPECT_EQ(list->DisConnect(nullptr, nullptr), 0x8000000Au);
    EXPECT_EQ(list->SendCmd(nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0x8000000Au);
    EXPECT_EQ(list->Reset(nullptr, nullptr, nullptr, nullptr), 0x8000000Au);

    // Same code and path through DeviceIo_Connect_Ex. It must pass the row's own code through
    // unchanged, unlike unknown codes, which get 0x80000011.
    _COSAPI_ENUM_ELEMENT element{};
    element.type = code;
    strcpy(element.name, path);
    _deviceIoHandle* handle = reinterpret_cast<_deviceIoHandle*>(0x1);
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x8000000Au);
    EXPECT_EQ(handle, nullptr);
}

// Codes 15, 39 and 60 are the Bluetooth rows of kBuiltinRows, each given a colon-separated address
// as its path.
TEST(Bluetooth, EveryOperationIsNotSupported)
{
    ExpectRowNotSupported(15, &g_BluetoothCommon_FuncList, "AA:BB:CC:DD:EE:FF");
    ExpectRowNotSupported(39, &g_BluetoothKeyboard_FuncList, "AA:BB:CC:DD:EE:FF");
    ExpectRowNotSupported(60, &g_BluetoothPrinter_FuncList, "AA:BB:CC:DD:EE:FF");
    // The printer and common rows must use the two different BtEWallet connect functions; the
    // keyboard row's Connect is not pinned.
    EXPECT_EQ(g_BluetoothPrinter_FuncList.Connect, BtEWallet_Connect_Printer_Ex);
    EXPECT_EQ(g_BluetoothCommon_FuncList.Connect, BtEWallet_Connect_Ex);
}

}  // namespace

// Device-type dispatch: one table of 128 slots pairing a device-type code
// with the five operations of its transport, and the DeviceIo_* calls that
// route enumeration, connect, transfer and disconnect through it.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DeviceIo.h"
#include "DeviceIoInternal.h"
#include "DeviceIoTable.h"

namespace {

// First slot searched by DeviceIo_GetUserDevFuncList, DeviceIo_AddUserDeviceType and
// DeviceIo_DeleteUserDeviceType. The built-in rows run past it: slot 32 holds code 38 and slot 108
// holds code 121. Those three calls therefore reach built-in rows from code 38 on, but never the
// codes held in the first 32 entries of g_DevTypeList.
constexpr uint32_t kFirstUserSlot = 32;

}  // namespace

// The built-in rows occupy the first slots in this order; every later slot is
// empty (code 0, no list) until a user device type is registered.
uint32_t g_DevTypeList[DEVICEIO_TABLE_SLOTS] = {
    13, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 32, 33, 28, 29, 30, 31, 34, 35, 36, 37,
    38, 39, 42, 43, 44, 45, 46, 47, 48, 49, 50, 52, 53, 54, 55, 56,
    57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72,
    73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 89,
    90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 103, 104, 105, 106,
    107, 108, 109, 110, 111, 112, 113, 115, 116, 117, 118, 120, 121,
};

// Parallel to g_DevTypeList: entry i of both arrays forms one row, and each trailing comment names
// the code at the same index. Entries after the 109 initialisers are null. The dispatch reads a
// null entry as an empty slot, which enumeration skips and which gives 0x80000017 on connect.
const _deviceFuncList* g_DevFuncLists[DEVICEIO_TABLE_SLOTS] = {
    &g_CCID_FuncList,  // 13
    &g_Hid_EWallet_Enterprise_FuncList,  // 5
    &g_Hid_EWallet_Solo_FuncList,  // 6
    &g_Hid_EWallet_Admin_FuncList,  // 7
    &g_Hid_EWallet_Bio_FuncList,  // 8
    &g_Hid_CommonKey_FuncList,  // 9
    &g_Hid_FPKey_FuncList,  // 10
    &g_Hid_ZQHome_FuncList,  // 11
    &g_Hid_D9_FuncList,  // 12
    &g_BluetoothCommon_FuncList,  // 15
    &g_MassStorage_FuncList,  // 16
    &g_MassTarn3639_FuncList,  // 17
    &g_MassTarn3861_FuncList,  // 18
    &g_MassTarn261_FuncList,  // 19
    &g_SerailComm_FuncList,  // 20
    &g_Hid_SKFKey_FuncList,  // 21
    &g_Hid_FPModuleKey_FuncList,  // 22
    &g_MassKPWEDisk_FuncList,  // 23
    &g_MassBlockDisk_FuncList,  // 24
    &g_Hid_EWallet_Zelqo_FuncList,  // 25
    &g_Hid_MultiCard_Reader_FuncList,  // 26
    &g_MassBeltuDisk1_FuncList,  // 27
    &g_MassBeltuDisk2_FuncList,  // 32
    &g_MassBeltuDisk3_FuncList,  // 33
    &g_MassFPDiskLoader_FuncList,  // 28
    &g_Hid_FPModule_FuncList,  // 29
    &g_USBWBF_FuncList,  // 30
    &g_MassFPDisk_TestCOS_FuncList,  // 31
    &g_MassQFortM314_FuncList,  // 34
    &g_Hid_NovaQ5_FuncList,  // 35
    &g_Hid_NovaQ5Loader_FuncList,  // 36
    &g_Hid_WBFLoader_FuncList,  // 37
    &g_MassTFCard_FuncList,  // 38
    &g_BluetoothKeyboard_FuncList,  // 39
    &g_Hid_NovaQ5_KRV_FuncList,  // 42
    &g_MassStrovaDisk_FuncList,  // 43
    &g_Hid_NovaQ5_QUARNE_FuncList,  // 44
    &g_Hid_Legacy_GMKey_FuncList,  // 45
    &g_Hid_Olvane_FuncList,  // 46
    &g_USBWBF_MOH_KRV_FuncList,  // 47
    &g_USBWBF_MOCH_KRV_FuncList,  // 48
    &g_Hid_MOCH_KRV_FuncList,  // 49
    &g_MassTaxDisk_FuncList,  // 50
    &g_CCID_QRLLoader_FuncList,  // 52
    &g_Hid_HD_Olvane_FuncList,  // 53
    &g_USBWBF_MOS_Olvane_FuncList,  // 54
    &g_USBWBF_MOH_M519_FuncList,  // 55
    &g_Hid_MOCHLoader_FuncList,  // 56
    &g_Hid_Vein_Strova_FuncList,  // 57
    &g_USBWBF_MOH_7VEK_FuncList,  // 58
    &g_Hid_MOCLoader_FuncList,  // 59
    &g_BluetoothPrinter_FuncList,  // 60
    &g_Hid_M315_FuncList,  // 61
    &g_Hid_M315Loader_FuncList,  // 62
    &g_Hid_Temra_FuncList,  // 63
    &g_USBWBF_Temra_FuncList,  // 64
    &g_USBWBF_MOS_M518_DY264_FuncList,  // 65
    &g_USBWBF_MOS_M518_Y7_FuncList,  // 66
    &g_USBWBF_VOLM_FuncList,  // 67
    &g_USBWBF_MOCH_5TAR_FuncList,  // 68
    &g_USBWBF_MOCH_X91_7VEK_FuncList,  // 69
    &g_USBWBF_MOCH_X91_VX_FuncList,  // 70
    &g_USBWBF_MOCH_OLDRIX_FuncList,  // 71
    &g_USBWBF_MOCH_KRV_8K47_FuncList,  // 72
    &g_USBWBF_MOCH_M426_FuncList,  // 73
    &g_USBWBF_MOS_KWTRE_RMV51_FuncList,  // 74
    &g_USBWBF_MOS_KWTRE_Y7_FuncList,  // 75
    &g_USBWBF_VOLM_Loader_FuncList,  // 76
    &g_USBWBF_MOCH_QZ47_FuncList,  // 77
    &g_USBWBF_VOLM96_FuncList,  // 78
    &g_USBWBF_Tornvik_FuncList,  // 79
    &g_Hid_Pelorand_FuncList,  // 80
    &g_Hid_KWRX91_FuncList,  // 81
    &g_USBWBF_Carvix_FuncList,  // 82
    &g_Hid_CarvixLoader_FuncList,  // 83
    &g_USBWBF_Belmora_FuncList,  // 84
    &g_USBWBF_MOCH_VX114_FuncList,  // 85
    &g_USBWBF_MOCH_VX117_FuncList,  // 86
    &g_USBWBF_VX118_FuncList,  // 87
    &g_USBWBF_MOCH_VX115_FuncList,  // 89
    &g_Hid_VX115Loader_FuncList,  // 90
    &g_Hid_VX115_FuncList,  // 91
    &g_USBWBF_MOCH_Keyboard_FuncList,  // 92
    &g_USBWBF_Mock_SPI_FuncList,  // 93
    &g_USBWBF_VX124_FuncList,  // 94
    &g_USBWBF_EgisBootloader_FuncList,  // 95
    &g_Hid_VX123Loader_FuncList,  // 96
    &g_USBWBF_K8RX91W_FuncList,  // 97
    &g_USBWBF_VX122_FuncList,  // 98
    &g_USBWBF_Vein_Strova_FuncList,  // 99
    &g_USBWBF_VX126_FuncList,  // 100
    &g_USBWBF_VX3XX_FuncList,  // 101
    &g_Hid_VX124Loader_FuncList,  // 103
    &g_USBWBF_MOCH_Fido_7vek_FuncList,  // 104
    &g_USBWBF_SKFKey_FuncList,  // 105
    &g_USBWBF_Common80_FuncList,  // 106
    &g_MassBlock2Disk_FuncList,  // 107
    &g_MassVXDisk_FuncList,  // 108
    &g_USBWBF_VX124B_FuncList,  // 109
    &g_USBWBF_VX123_FuncList,  // 110
    &g_Hid_NR471_FuncList,  // 111
    &g_Hid_NR471Loader_FuncList,  // 112
    &g_USBWBF_R451_FuncList,  // 113
    &g_USBWBF_WirelessKey_FuncList,  // 115
    &g_USBWBF_Common96_FuncList,  // 116
    &g_USBWBF_Common160_FuncList,  // 117
    &g_USBWBF_DownloadTool_FuncList,  // 118
    &g_USBWBF_NextNB_FuncList,  // 120
    &g_USBWBF_LockModule_FuncList,  // 121
};

// Slots whose list was copied to the heap by a registration.
static bool g_DevFuncListIsCopy[DEVICEIO_TABLE_SLOTS] = {};

namespace {

// The table that every dispatch and registration call reads and writes. It starts on the three
// built-in arrays, the same view DeviceIo_Internal_BuiltinTable returns.
// DeviceIo_Internal_SetTable can point it elsewhere, so every lookup below goes through it rather
// than the globals.
DeviceIoTable g_table = {g_DevTypeList, g_DevFuncLists, g_DevFuncListIsCopy};

// Checks that the count strings of buf (size bytes) are well formed and, when
// elements is not null, copies them into elements[n...] with the slot's code.
// Returns 0 or the DeviceIo error that aborts the walk.
uint32_t CollectPaths(const char* buf, size_t size, size_t count, uint32_t type, _COSAPI_ENUM_ELEMENT* elements,
                      size_t capacity, size_t* n, bool* overflow)
{
    // pos is the offset of the current path. Each path takes length bytes plus its NUL, so the
    // next one starts at pos + length + 1. Example: buf "ab\0c\0" with size 5 and count 2 gives
    // paths at 0 and 3, and pos ends at 5.
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // More paths are promised than the bytes hold. Example: with size 5 and count 3, the third
        // pass finds pos 5 and aborts with 0x80000010.
        if (pos >= size) return 0x80000010;
        const char* path = buf + pos;
        // The search is bounded by the bytes left, so a path is never read past size even when the
        // enumerator wrote no NUL.
        const void* end = memchr(path, '\0', size - pos);
        if (end == nullptr) return 0x80000010;  // unterminated path
        size_t length = static_cast<size_t>(static_cast<const char*>(end) - path);
        // With elements null the walk only counts paths and checks their termination; the length
        // limit is not applied. A caller sizing its array first learns the total through *n.
        if (elements != nullptr) {
            // Once the array is full, this path and every later one are counted but not copied,
            // and the flag makes DeviceIo_EnumDevice_Ex return 0x80000006. Example: capacity 2
            // with three paths fills elements[0] and elements[1], then sets overflow, and *n ends
            // at 3.
            if (*n < capacity && !*overflow) {
                // A path of up to 511 characters plus its NUL fits the 512-byte name. A longer one
                // aborts the whole enumeration, leaving earlier elements written and *ioCount
                // unchanged.
                if (length > DEVICEIO_MAX_PATH) return 0x8000000F;
                _COSAPI_ENUM_ELEMENT& element = elements[*n];
                // Zeroing first leaves no bytes from a previous use of the element behind the
                // copied NUL.
                memset(element.name, 0, sizeof(element.name));
                memcpy(element.name, path, length + 1);
                element.type = type;
            } else {
                *overflow = true;
            }
        }
        // Counted whether or not the path was stored, so *n is the number of paths seen so far
        // across all slots.
        ++*n;
        pos += length + 1;
    }
    return 0;
}

// First slot in [first, DEVICEIO_TABLE_SLOTS) holding the code, or -1.
int FindSlot(uint32_t type, size_t first)
{
    // Linear scan. With duplicate codes the lowest slot at or after first wins. Type 0 finds the
    // first empty slot, which is how AddUserDeviceType picks a free row.
    for (size_t slot = first; slot < DEVICEIO_TABLE_SLOTS; ++slot) {
        if (g_table.types[slot] == type) return static_cast<int>(slot);
    }
    return -1;
}

}  // namespace

DeviceIoTable DeviceIo_Internal_SetTable(const DeviceIoTable* table)
{
    // The previous table is returned by value so that a test can pass it back later and restore
    // the dispatch.
    DeviceIoTable previous = g_table;
    g_table = table != nullptr ? *table : DeviceIo_Internal_BuiltinTable();
    return previous;
}

DeviceIoTable DeviceIo_Internal_BuiltinTable() { return {g_DevTypeList, g_DevFuncLists, g_DevFuncListIsCopy}; }

extern "C" {

uint32_t DeviceIo_EnumDevice_Ex(const _cosDeviceContext* context, _COSAPI_ENUM_ELEMENT* elements, size_t* ioCount)
{
    // *ioCount is read as the capacity of elements on entry. On return it holds the number of
    // paths found.
    if (ioCount == nullptr) return 0x80000002;
    // One work area of 0x20000 bytes is reused for every slot, and the unique_ptr releases it on
    // every return path.
    std::unique_ptr<char, decltype(&free)> work(static_cast<char*>(malloc(DEVICEIO_ENUM_WORKBUF)), free);
    if (!work) return 0x80000007;
    char* buf = work.get();

    const size_t capacity = *ioCount;
    size_t n = 0;
    bool overflow = false;
    // Slots are visited in index order, so devices come out grouped by row in table order: CCID
    // (slot 0, code 13) comes first.
    for (size_t slot = 0; slot < DEVICEIO_TABLE_SLOTS; ++slot) {
        const _deviceFuncList* list = g_table.lists[slot];
        if (list == nullptr || list->EnumDevice == nullptr) continue;
        // Cleared before each call so that one enumerator never sees the previous slot's paths.
        // size is reset to the full area because the enumerator overwrites it with the bytes it
        // used.
        memset(buf, 0, DEVICEIO_ENUM_WORKBUF);
        size_t size = DEVICEIO_ENUM_WORKBUF;
        size_t count = 0;
        // A failing enumerator (no access, no bus, not supported) adds nothing.
        if (list->EnumDevice(context, buf, &size, &count) != 0 || count == 0) continue;
        // A reported size beyond the work area cannot be trusted either.
        if (size == 0 || size > DEVICEIO_ENUM_WORKBUF) return 0x80000010;
        // Each element receives this slot's device-type code, which DeviceIo_Connect_Ex later uses
        // to find the row again.
        uint32_t rc = CollectPaths(buf, size, count, g_table.types[slot], elements, capacity, &n, &overflow);
        // A malformed list aborts the whole call, and *ioCount is not updated.
        if (rc != 0) return rc;
    }
    *ioCount = n;
    return overflow ? 0x80000006 : 0;
}

uint32_t DeviceIo_Connect_Ex(const _COSAPI_ENUM_ELEMENT* element, const _cosDeviceContext* context,
                             _deviceIoHandle** out)
{
    // Cleared first so that every failure below leaves *out null.
    if (out != nullptr) *out = nullptr;
    if (element == nullptr || out == nullptr) return 0x80000002;

    // The search starts at slot 0, so any row, built-in or registered, can be connected; with
    // duplicate codes the lowest slot is used. In the built-in table, an element of type 0 matches
    // the first empty slot, whose null list gives 0x80000017.
    int slot = FindSlot(element->type, 0);
    if (slot < 0) return 0x80000011;
    const _deviceFuncList* list = g_table.lists[slot];
    if (list == nullptr || list->Connect == nullptr) return 0x80000017;
    // The name must hold a NUL within its 512 bytes before it is passed on as a C string.
    if (memchr(element->name, '\0', sizeof(element->name)) == nullptr) return 0x8000000F;

    // calloc zeroes the record, so transportHandle stays null until the transport's Connect writes
    // it.
    _deviceIoHandle* handle = static_cast<_deviceIoHandle*>(calloc(1, sizeof(_deviceIoHandle)));
    if (handle == nullptr) return 0x80000007;
    uint32_t rc = list->Connect(element->name, context, &handle->transportHandle);
    // On failure the record is freed and the transport's own code is returned unchanged.
    if (rc != 0) {
        free(handle);
        return rc;
    }
    handle->type = element->type;
    // The list pointer is kept in the handle. Later SendCmd, Reset and DisConnect calls use this
    // row's operations without looking the code up again.
    handle->funcList = list;
    *out = handle;
    return 0;
}

uint32_t DeviceIo_DisConnect_Ex(_deviceIoHandle* handle, const _cosDeviceContext* context)
{
    if (handle == nullptr) return 0x80000002;
    if (handle->funcList == nullptr || handle->funcList->DisConnect == nullptr) return 0x80000017;
    uint32_t rc = handle->funcList->DisConnect(handle->transportHandle, context);
    // On failure the handle stays valid so that the caller can retry.
    if (rc == 0) free(handle);
    return rc;
}

uint32_t DeviceIo_SendCmd_Ex(_deviceIoHandle* handle, const _deviceContext* control, const byte* in,
                             size_t inLength, byte* out, size_t* ioOutLength)
{
    if (handle == nullptr) return 0x80000002;
    if (handle->funcList == nullptr || handle->funcList->SendCmd == nullptr) return 0x80000017;
    // Arguments pass straight through to the row's SendCmd; the meaning of out and ioOutLength is
    // up to the transport.
    return handle->funcList->SendCmd(handle->transportHandle, control, in, inLength, out, ioOutLength);
}

uint32_t DeviceIo_Reset_Ex(_deviceIoHandle* handle, const _deviceContext* control, byte* out, size_t* ioOutLength)
{
    if (handle == nullptr) return 0x80000002;
    if (handle->funcList == nullptr || handle->funcList->Reset == nullptr) return 0x80000017;
    // Same dispatch as DeviceIo_SendCmd_Ex but without an input buffer; out and ioOutLength go to
    // the row's Reset.
    return handle->funcList->Reset(handle->transportHandle, control, out, ioOutLength);
}

// Registration of extra device types (slots 32-127). The table is not locked:
// register and delete during single-threaded set-up only.

uint32_t DeviceIo_GetUserDevFuncList(uint32_t type, _deviceFuncList* out)
{
    // Code 0 marks an empty slot, so it is never accepted as a user type.
    if (type == 0) return 0x80000002;
    int slot = FindSlot(type, kFirstUserSlot);
    if (slot < 0) return 0x80000011;
    if (g_table.lists[slot] == nullptr) return 0x80000017;
    // With a null out the call only tests whether the code has a row with a list. Otherwise all
    // five function pointers are copied out.
    if (out != nullptr) *out = *g_table.lists[slot];
    return 0;
}

uint32_t DeviceIo_AddUserDeviceType(uint32_t type, const _deviceFuncList* list)
{
    if (type == 0 || list == nullptr) return 0x80000002;
    // An existing row with this code, registered or built-in from slot 32 on, is replaced in
    // place. Otherwise the first empty slot from 32 is taken; in the unmodified table that is slot
    // 109, which leaves 19 free slots.
    int slot = FindSlot(type, kFirstUserSlot);
    if (slot < 0) slot = FindSlot(0, kFirstUserSlot);
    // There is no matching slot and no empty one: the table is full.
    if (slot < 0) return 0x80000011;

    // The list is copied, so the caller's structure need not outlive the call.
    _deviceFuncList* copy = static_cast<_deviceFuncList*>(malloc(sizeof(_deviceFuncList)));
    if (copy == nullptr) return 0x80000007;
    *copy = *list;
    // Only an earlier registration's copy is freed; a built-in row's constant
    // list is merely replaced.
    if (g_table.heapCopy[slot]) free(const_cast<_deviceFuncList*>(g_table.lists[slot]));
    g_table.lists[slot] = copy;
    g_table.heapCopy[slot] = true;
    g_table.types[slot] = type;
    return 0;
}

uint32_t DeviceIo_DeleteUserDeviceType(uint32_t type)
{
    if (type == 0) return 0x80000002;
    // Codes of built-in rows from slot 32 on are found as well, so this call can empty a built-in
    // row. Its constant list is not freed, because heapCopy is false for it.
    int slot = FindSlot(type, kFirstUserSlot);
    if (slot < 0) return 0x80000011;
    if (g_table.heapCopy[slot]) free(const_cast<_deviceFuncList*>(g_table.lists[slot]));
    // Code 0 returns the slot to the pool that DeviceIo_AddUserDeviceType searches.
    g_table.types[slot] = 0;
    g_table.lists[slot] = nullptr;
    g_table.heapCopy[slot] = false;
    return 0;
}

uint32_t DEVComm_CommUtilRetConvert(uint32_t commUtilCode)
{
    // Maps CommUtil codes onto DeviceIo codes. 0x80000002 keeps its value, and 0x80000003 to
    // 0x80000008 collapse to 0x80000009; for example, 0x80000005 gives 0x80000009. 0x80000009
    // becomes 0x8000000A, and 0x8000000C to 0x8000000E become 0x80000012.
    if (commUtilCode == 0) return 0;
    if (commUtilCode == 0x80000002) return 0x80000002;
    if (commUtilCode >= 0x80000003 && commUtilCode <= 0x80000008) return 0x80000009;
    if (commUtilCode == 0x80000009) return 0x8000000A;
    if (commUtilCode >= 0x8000000C && commUtilCode <= 0x8000000E) return 0x80000012;
    // Memory (0x8000000A), buffer too small (0x8000000B), lock failure
    // (0x80000012) and everything else are generic here.
    return 0x80000001;
}

}  // extern "C"

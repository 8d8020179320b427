// Internal view of the device-type table, for the library's own tests. Not
// part of the library's interface.
#pragma once

#include "DeviceIo.h"

// One device-type table: three parallel arrays of DEVICEIO_TABLE_SLOTS
// entries. heapCopy marks slots whose list is a copy made by
// DeviceIo_AddUserDeviceType (only those are ever freed).
struct DeviceIoTable {
    uint32_t* types;
    const _deviceFuncList** lists;
    bool* heapCopy;
};

// Makes the dispatch use `table` (null: the built-in table again) and returns
// the table in use before. Not thread-safe; for test set-up only.
DeviceIoTable DeviceIo_Internal_SetTable(const DeviceIoTable* table);

// The built-in table (what the dispatch uses unless a test swapped it).
DeviceIoTable DeviceIo_Internal_BuiltinTable();

// Number of built-in rows at the start of the built-in table.
constexpr size_t DEVICEIO_BUILTIN_ROWS = 109;

// A private DeviceIo dispatch table for the life of the object: it starts
// empty, so that enumeration sees only what is put or registered into it and
// no real bus is probed; the table in use before is restored afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"
#include "DeviceIoInternal.h"

class PrivateDeviceIoTable {
public:
    PrivateDeviceIoTable() {
        const DeviceIoTable table = {m_types, m_lists, m_heapCopy};
        m_previous = DeviceIo_Internal_SetTable(&table);
    }
    ~PrivateDeviceIoTable() {
        // Registrations still in the table give their list copies back first.
        for (size_t i = 0; i < DEVICEIO_TABLE_SLOTS; ++i)
            if (m_heapCopy[i]) DeviceIo_DeleteUserDeviceType(m_types[i]);
        DeviceIo_Internal_SetTable(&m_previous);
    }
    PrivateDeviceIoTable(const PrivateDeviceIoTable&) = delete;
    PrivateDeviceIoTable& operator=(const PrivateDeviceIoTable&) = delete;

    // Puts a row straight into a slot (any device type; the list is borrowed).
    void put(size_t slot, uint32_t type, const _deviceFuncList* list) {
        m_types[slot] = type;
        m_lists[slot] = list;
    }

private:
    uint32_t m_types[DEVICEIO_TABLE_SLOTS] = {};
    const _deviceFuncList* m_lists[DEVICEIO_TABLE_SLOTS] = {};
    bool m_heapCopy[DEVICEIO_TABLE_SLOTS] = {};
    DeviceIoTable m_previous;
};

// Turns a COS type into the objects of one connection, and maps COS types to
// device types and back. Static operations only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSInstance.h"

class COSFactory {
public:
    COSFactory() = delete;

    // The longest COS-type list of any device type.
    static constexpr size_t kMaxCOSTypesPerDevType = 21;

    // Makes the Core of a COS type. NULL out: ARGUMENTBAD; a COS type without
    // a row (or whose Core is not built): NOT_SUPPORTED with *out untouched.
    static uint32_t getCommonCore(_COSAPI_COSTYPE cosType, CommonCore** out);
    // Builds the bundle of a connection. devHandle is not used. On failure
    // nothing stays allocated and *out is NULL.
    static uint32_t getCOSInstance(void* devHandle, _COSAPI_COSTYPE cosType, COSInstance** out);
    // Builds the bundle from a Core, which it always deletes. NULL out or core:
    // ARGUMENTBAD (a non-NULL core is still deleted).
    static uint32_t buildCOSInstance(CommonCore* core, COSInstance** out);
    // NULL gives 0.
    static uint32_t releaseCOSInstance(COSInstance* instance);

    // A COS type without a device type (or above 227): DEV_TYPE_UNSUPPORT,
    // nothing stored.
    static uint32_t devTypeFromCOSType(_COSAPI_COSTYPE cosType, _DEV_DEVTYPE* out);
    // Stores the number of COS types of a device type in *count and, when list
    // is not NULL, the list in registry order (the caller gives room for
    // kMaxCOSTypesPerDevType). A device type without a list:
    // DEV_TYPE_UNSUPPORT, nothing stored.
    static uint32_t cosTypesFromDevType(_DEV_DEVTYPE devType, _COSAPI_COSTYPE* list, size_t* count);
    // As cosTypesFromDevType with the list's capacity: a list shorter than the
    // count gives BUFFER_TOO_SMALL with only *count stored.
    static uint32_t cosTypesFromDevTypeEx(_DEV_DEVTYPE devType, _COSAPI_COSTYPE* list, size_t capacity,
                                          size_t* count);
};

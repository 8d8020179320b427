// Shared includes of the abstract API interfaces. Every operation returns a
// COS return code and, unless its interface says otherwise, takes the device
// handle (the connection's _deviceIoHandle) and the caller's transfer-control
// block (may be NULL) first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_DevInfo.h"
#include "COSAPI_Types.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "DeviceIo.h"

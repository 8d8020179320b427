// Numbers that name a device: the COS type (0-227) says how the library talks
// to it, the device type (5-121) which transport slot finds and opens it.
#pragma once

#include <cstdint>

typedef uint32_t _COSAPI_COSTYPE;
typedef uint32_t _DEV_DEVTYPE;

constexpr _COSAPI_COSTYPE COSAPI_COSTYPE_MAX = 227;
constexpr _DEV_DEVTYPE COSAPI_DEVTYPE_MIN = 5;
constexpr _DEV_DEVTYPE COSAPI_DEVTYPE_MAX = 121;

// The driver's log lines: every line goes to the system log through the
// device library's logger with the tag "vxbio" at level 4 (debug).
#pragma once

#include <cstdint>

#include "CommUtil.h"

#define VXBIO_LOG_TAG "vxbio"
#define VXBIO_LOG_LEVEL 4u

// One formatted line with the call site filled in.
#define VXBIO_LOG(...) CommUtil_RecLog(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Bytes as hexadecimal, with a label and the length.
#define VXBIO_LOG_DATA(label, data, length)                                                             \
    CommUtil_RecData(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL, __FILE__, __func__, __LINE__, (label),               \
                     reinterpret_cast<const byte*>(data), (length))

// "enter function %s" / "leave function %s, return code 0x%x".
#define VXBIO_LOG_ENTER() VXBIO_LOG("enter function %s", __func__)
#define VXBIO_LOG_LEAVE(code) VXBIO_LOG("leave function %s, return code 0x%x", __func__, static_cast<unsigned>(code))

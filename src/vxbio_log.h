// The driver's log lines: every line goes to the system log through the
// device library's logger with the tag "vxbio", at level 4 (debug) unless it
// is one an administrator must see: an error (the driver cannot work as
// configured) or a warning (something it was to keep was not kept).
#pragma once

#include <cstddef>
#include <cstdint>

#include "CommUtil.h"

#define VXBIO_LOG_TAG "vxbio"
#define VXBIO_LOG_LEVEL 4u

#define VXBIO_LOG_LEVEL_ERROR 1u
#define VXBIO_LOG_LEVEL_WARNING 2u

// One formatted line with the call site filled in.
#define VXBIO_LOG(...) CommUtil_RecLog(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define VXBIO_LOG_ERROR(...)                                                                                  \
    CommUtil_RecLog(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL_ERROR, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define VXBIO_LOG_WARNING(...)                                                                                \
    CommUtil_RecLog(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL_WARNING, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Bytes as hexadecimal, with a label and the length: only for bytes that are
// neither identifiers nor secrets (those go through VXBIO_LOG_DIGEST).
#define VXBIO_LOG_DATA(label, data, length)                                                             \
    CommUtil_RecData(VXBIO_LOG_TAG, VXBIO_LOG_LEVEL, __FILE__, __func__, __LINE__, (label),               \
                     reinterpret_cast<const byte*>(data), (length))

// Identifiers and private bytes (serial numbers, template data) never go to
// the log as they are: a line names them by their length and the start of
// their SHA-256, enough to tell two of them apart or see that they match.
struct VXBioLogDigest {
    char hex[17];  // 8 bytes of the digest in hex; empty when there is none
};
VXBioLogDigest VXBio_LogDigest(const void* data, size_t length);

// "<label>: <n> bytes, sha256 <16 hex digits>..."
#define VXBIO_LOG_DIGEST(label, data, length)                                                           \
    VXBIO_LOG("%s: %zu bytes, sha256 %s...", (label), static_cast<size_t>(length),                        \
              VXBio_LogDigest((data), (length)).hex)

// An errno's text for a log line ("No such file or directory").
struct VXBioErrnoText {
    char text[128];
};
VXBioErrnoText VXBio_ErrnoText(int error);

// "enter function %s" / "leave function %s, return code 0x%x".
#define VXBIO_LOG_ENTER() VXBIO_LOG("enter function %s", __func__)
#define VXBIO_LOG_LEAVE(code) VXBIO_LOG("leave function %s, return code 0x%x", __func__, static_cast<unsigned>(code))

// The 352-byte device-information record of the C interface. The caller
// names the wanted fields by a flag mask; each device class fills only the
// fields of its support mask. Reserved bytes are never written and stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits, one per field group.
constexpr uint32_t COSAPI_DEVINFO_COSTYPE = 0x2;
constexpr uint32_t COSAPI_DEVINFO_SERIALNUMBER = 0x8;
constexpr uint32_t COSAPI_DEVINFO_COSVERSION = 0x10;
constexpr uint32_t COSAPI_DEVINFO_MAXRECORDCOUNT = 0x800;
constexpr uint32_t COSAPI_DEVINFO_STARTENROLLID = 0x1000;
constexpr uint32_t COSAPI_DEVINFO_FIRMWAREVERSION = 0x8000;
constexpr uint32_t COSAPI_DEVINFO_DISKSERIALNUMBER = 0x10000;
constexpr uint32_t COSAPI_DEVINFO_ENROLLCAPTURECOUNT = 0x20000;
constexpr uint32_t COSAPI_DEVINFO_PRODUCTID = 0x40000;
constexpr uint32_t COSAPI_DEVINFO_PRODUCTNAME = 0x80000;
constexpr uint32_t COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD = 0x100000;
constexpr uint32_t COSAPI_DEVINFO_MODULEID = 0x200000;

struct _COSAPI_DevInfo {
    uint8_t reserved0[2];
    uint8_t bCOSType;               // 0x2: low byte of the connection's COS type
    uint8_t reserved1;
    uint8_t pbSerialNumber[32];     // 0x8
    uint8_t pbCOSVersion[4];        // 0x10: byte 0 low nibble = firmware family
    uint8_t reserved2[28];
    uint32_t ulMaxRecordCount;      // 0x800
    uint32_t ulStartEnrollId;       // 0x1000
    uint32_t ulEnrollCaptureCount;  // 0x20000
    uint32_t ulEnrollCaptureThreshold;  // 0x100000
    uint8_t reserved3[2];
    char szFirmwareVersion[128];    // 0x8000: NUL-terminated, at most 127 chars
    uint8_t pbDiskSerialNumber[64];  // 0x10000
    // (2 bytes of alignment padding)
    uint32_t ulProductId;           // 0x40000
    char szProductName[32];         // 0x80000
    uint8_t pbModuleId[32];         // 0x200000: remaining bytes 0xFF
    uint8_t reserved4[4];
};

static_assert(sizeof(_COSAPI_DevInfo) == 352, "device-information record must be 352 bytes");
static_assert(offsetof(_COSAPI_DevInfo, bCOSType) == 2, "bCOSType offset");
static_assert(offsetof(_COSAPI_DevInfo, pbSerialNumber) == 4, "pbSerialNumber offset");
static_assert(offsetof(_COSAPI_DevInfo, pbCOSVersion) == 36, "pbCOSVersion offset");
static_assert(offsetof(_COSAPI_DevInfo, ulMaxRecordCount) == 68, "ulMaxRecordCount offset");
static_assert(offsetof(_COSAPI_DevInfo, ulStartEnrollId) == 72, "ulStartEnrollId offset");
static_assert(offsetof(_COSAPI_DevInfo, ulEnrollCaptureCount) == 76, "ulEnrollCaptureCount offset");
static_assert(offsetof(_COSAPI_DevInfo, ulEnrollCaptureThreshold) == 80, "ulEnrollCaptureThreshold offset");
static_assert(offsetof(_COSAPI_DevInfo, szFirmwareVersion) == 86, "szFirmwareVersion offset");
static_assert(offsetof(_COSAPI_DevInfo, pbDiskSerialNumber) == 214, "pbDiskSerialNumber offset");
static_assert(offsetof(_COSAPI_DevInfo, ulProductId) == 280, "ulProductId offset");
static_assert(offsetof(_COSAPI_DevInfo, szProductName) == 284, "szProductName offset");
static_assert(offsetof(_COSAPI_DevInfo, pbModuleId) == 316, "pbModuleId offset");

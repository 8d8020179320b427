// Plain records of the C interface: fingerprint records, enrol and verify
// requests, verify results and owned byte buffers, with the C helpers that
// create, initialise, copy, release and delete them.
//
// Allocation rules: the arrays made by the New functions come from malloc and
// go back with free; a record's data buffer is a new[] array; a blob is one
// new'd object. No helper lets a C++ exception escape: a failed allocation is
// reported as HOST_MEMORY. A record's template bytes and a blob's contents are
// wiped before their array is released (len bytes: the length stays the
// array's own).
#pragma once

#include <cstddef>
#include <cstdint>

// Record kinds.
enum _COSAPI_FPDataType : uint32_t {
    COSAPI_FPDATA_EMPTY = 0,
    COSAPI_FPDATA_INDEX = 1,
    COSAPI_FPDATA_DATA = 2,
};

// A reference to one finger template: an index in the device (kind 1) or the
// template bytes owned by the record (kind 2).
struct _COSAPI_FPRecord {
    uint32_t kind;
    union {
        size_t index;   // kind 1
        uint8_t* data;  // kind 2, owned, new[]
    } value;
    size_t len;  // kind 2: number of data bytes; left alone by the index helpers
};

struct _COSAPI_EnrollFPMessage {
    _COSAPI_FPRecord record;  // target of the enrolment
    size_t count;             // touches the enrolment takes
    uint8_t flag1;
    uint8_t flag2;
    uint8_t flag3;
};

// Verify request modes.
constexpr uint32_t COSAPI_VERIFY_MODE_RECORD = 1;
constexpr uint32_t COSAPI_VERIFY_MODE_LIST = 2;

struct _COSAPI_VerifyFPMessage {
    uint32_t mode;  // 1 one embedded record, 2 a borrowed list
    union {
        _COSAPI_FPRecord record;  // mode 1, owned by the message
        struct {
            _COSAPI_FPRecord* records;  // mode 2, borrowed: never freed here
            size_t count;
        } list;
    } u;
    size_t param;
};

struct _COSAPI_VerifyFPResult {
    _COSAPI_FPRecord record;
    uint32_t matchValue;
};

struct _COSAPI_DATA_BLOB {
    uint8_t* data;  // new[] array or NULL
    size_t len;
};

// Sensor parameters (only the low byte of each reaches a module).
struct _COSAPI_FPSensorParam {
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
};

// Parameter of the state polls; passed through, read by no device family.
struct _COSAPI_GetFPStatusParam;

// Kind of template list asked of a secure-connection module (1, 2 or 3).
enum _COSAPI_SDCP_SecureFingerType : uint32_t {
    COSAPI_SDCP_SECURE_FINGER_TYPE1 = 1,
    COSAPI_SDCP_SECURE_FINGER_TYPE2 = 2,
    COSAPI_SDCP_SECURE_FINGER_TYPE3 = 3,
};

// Secure-connection records (each member an owned blob); defined with their
// builders next to the secure-connection entry points.
struct _COSAPI_SDCP_Handshake_Host;
struct _COSAPI_SDCP_Handshake_Device;
struct _COSAPI_SDCP_Reconnect_Host;
struct _COSAPI_SDCP_Reconnect_Device;

// Progress of a firmware transfer: the caller's argument and 0-100 percent.
typedef void (*ProgressCallback)(void* arg, size_t percent);

extern "C" {
// COSAPI_InitFPRecord makes any memory an empty record; it reads nothing of
// what was there (a record's data it overwrites is not released).
uint32_t COSAPI_InitFPRecord(_COSAPI_FPRecord* record);
// The other init functions make an already initialised record an index or a
// data record: they first release what the record holds (a data record's
// buffer), so the record must have been initialised before (by
// COSAPI_InitFPRecord, a New function or one of these). On memory that was
// never initialised they free garbage: initialise records first, e.g.
// `_COSAPI_FPRecord recs[4] = {};` or COSAPI_InitFPRecord on each.
uint32_t COSAPI_InitFPRecord_Index(_COSAPI_FPRecord* record, size_t index);
uint32_t COSAPI_InitFPRecord_Data(_COSAPI_FPRecord* record, const uint8_t* data, size_t len);
uint32_t COSAPI_InitFPRecord_Buffer(_COSAPI_FPRecord* record, size_t len);
uint32_t COSAPI_FreeFPRecord(_COSAPI_FPRecord* record);
uint32_t COSAPI_CopyFPRecord(_COSAPI_FPRecord* dst, const _COSAPI_FPRecord* src);
uint32_t COSAPI_NewFPRecord(size_t n, _COSAPI_FPRecord** out);
void COSAPI_DeleteFPRecord(_COSAPI_FPRecord* records, size_t n);

uint32_t COSAPI_InitEnrollFPMessage(_COSAPI_EnrollFPMessage* message);
uint32_t COSAPI_FreeEnrollFPMessage(_COSAPI_EnrollFPMessage* message);
uint32_t COSAPI_NewEnrollFPMessage(size_t n, _COSAPI_EnrollFPMessage** out);
void COSAPI_DeleteEnrollFPMessage(_COSAPI_EnrollFPMessage* messages, size_t n);

uint32_t COSAPI_InitVerifyFPMessage(_COSAPI_VerifyFPMessage* message);
uint32_t COSAPI_FreeVerifyFPMessage(_COSAPI_VerifyFPMessage* message);
uint32_t COSAPI_NewVerifyFPMessage(size_t n, _COSAPI_VerifyFPMessage** out);
void COSAPI_DeleteVerifyFPMessage(_COSAPI_VerifyFPMessage* messages, size_t n);

uint32_t COSAPI_InitVerifyFPResult(_COSAPI_VerifyFPResult* result);
uint32_t COSAPI_FreeVerifyFPResult(_COSAPI_VerifyFPResult* result);
uint32_t COSAPI_NewVerifyFPResult(size_t n, _COSAPI_VerifyFPResult** out);
void COSAPI_DeleteVerifyFPResult(_COSAPI_VerifyFPResult* results, size_t n);

uint32_t COSAPI_DataBlob_New(_COSAPI_DATA_BLOB** out);
uint32_t COSAPI_DataBlob_Set(_COSAPI_DATA_BLOB* blob, const uint8_t* data, size_t len);
uint32_t COSAPI_DataBlob_Clear(_COSAPI_DATA_BLOB* blob);
uint32_t COSAPI_DataBlob_Free(_COSAPI_DATA_BLOB** blob);
}

// Conversions between the three status-code families and their texts (pure
// functions over constant tables), and the trace stubs, which log.
#include "COSCommon.h"

#include "CommUtil.h"

namespace {

// Texts of the COS codes 0x80000001-0x8000003B, indexed by (code - 0x80000001).
const char* const kCosTexts[] = {
    "UNKOWN",
    "ARGUMENTBAD",
    "COMMUNICATE_FAIL",
    "PERMISSION_INVALID",
    "FILE_NOT_FOUND",
    "3RD_LIB_LOAD_FAIL",
    "3RD_LIB_INIT_FAIL",
    "BUFFER_TOO_SMALL",
    "HOST_MEMORY",
    "CONNECT_FAIL",
    "MUTEX_ERROR",
    "NOT_SUPPORTED",
    "COMMAND_INVALID",
    "IN_DATA_INVALID",
    "RECEIVE_DATA_INVALID",
    "REGISTER_FAIL",
    "ENUM_FAIL",
    "DEVNAME_TOO_LONG",
    "DEVNAME_PARSE_FAIL",
    "DEVTYPE_INVALID",
    "DEVDATA_BUFFER_TOO_SMALL",
    "COSTYPE_UNSUPPORT",
    "DISK_FORMAT_FAIL",
    "FUNC_NOT_IMPLEMENT",
    "CRYPTO_FAIL",
    "DEV_TIMEOUT",
    "DEV_WAITING",
    "DEV_BUSY",
    "DEV_FUNC_INVALID",
    "DEV_FP_COMMON_ERROR",
    "DEV_FP_NO_FINGER",
    "DEV_FP_NOT_FULL_FINGER",
    "DEV_FP_NO_FINGER_FEATURE",
    "DEV_FP_BAD_IMAGE",
    "DEV_FP_REDUNDANT",
    "DEV_FP_GOOD_FINGER",
    "DEV_STORAGE_FULL",
    "DEV_SENSOR_ERROR",
    "DEV_STORAGE_ERROR",
    "DEV_PIN_VERIFY_FAIL",
    "DEV_OP_CANCEL",
    "DEV_NEED_PIN",
    "DEV_PIN_LOCKED",
    "DEV_STATE_INVALID",
    "DEV_RUN_COMMAND_FAIL",
    "DEV_AUTH_FAIL",
    "DEV_PIN_CONFIRM_FAIL",
    "DEV_CHECKDATA_FAIL",
    "DEV_DEV_OPERATING",
    "DEV_PIN_UNINIT",
    "DEV_ALREADY_AVAILABLE",
    "DEV_DATA_NOT_FOUND",
    "DATA_LEN_ERROR",
    "BASEAPI_INVALID",
    "DEV_TYPE_UNSUPPORT",
    "CMD_COMPOSER_INVALID",
    "DEV_STRUCT_INVALID",
    "DEV_P1P2_INVALID",
    "DEV_LE_INVALID",
};
// The table must hold 0x8000003B - 0x80000001 + 1 = 0x3B entries. Adding a code without its text,
// or a text without its code, stops the build.
static_assert(sizeof(kCosTexts) / sizeof(kCosTexts[0]) == 0x3B, "COS texts cover 0x80000001-0x8000003B");

// Texts of the fingerprint codes 0x8000005E-0x80000061.
const char* const kCosFpTexts[] = {
    "DEV_FP_NOT_FULL_FINGER_ACCEPT",
    "DEV_FP_SIMILAR",
    "DEV_FP_MULTI_FINGER",
    "DEV_FP_VERIFY_OK_WITHOUT_AUTH",
};

// DeviceIo codes 0x80000001-0x80000019: text and COS equivalent.
struct DevIoRow {
    const char* text;
    uint32_t cos;
};
// Rows are in code order, with index = code - 0x80000001. For example, 0x80000013 gives index
// 0x12, which holds "TIMEOUT" and DEV_TIMEOUT.
const DevIoRow kDevIoRows[] = {
    {"UNKOWN", COSRet::UNKOWN},                              // 0x80000001
    {"ARGUMENTBAD", COSRet::ARGUMENTBAD},                    // 0x80000002
    {"COMMUNICATE_FAIL", COSRet::COMMUNICATE_FAIL},          // 0x80000003
    {"3RD_LIB_LOAD_FAIL", COSRet::COS_3RD_LIB_LOAD_FAIL},    // 0x80000004
    {"3RD_LIB_INIT_FAIL", COSRet::COS_3RD_LIB_INIT_FAIL},    // 0x80000005
    {"BUFFER_TOO_SMALL", COSRet::BUFFER_TOO_SMALL},          // 0x80000006
    {"HOST_MEMORY", COSRet::HOST_MEMORY},                    // 0x80000007
    {"CONNECT_FAIL", COSRet::CONNECT_FAIL},                  // 0x80000008
    {"MUTEX_ERROR", COSRet::MUTEX_ERROR},                    // 0x80000009
    {"CALL_NOT_SUPPORTED", COSRet::NOT_SUPPORTED},           // 0x8000000A
    {"COMMAND_INVALID", COSRet::COMMAND_INVALID},            // 0x8000000B
    {"RECEIVE_DATA_INVALID", COSRet::RECEIVE_DATA_INVALID},  // 0x8000000C
    {"REGISTER_FAIL", COSRet::REGISTER_FAIL},                // 0x8000000D
    {"ENUM_FAIL", COSRet::ENUM_FAIL},                        // 0x8000000E
    {"DEVNAME_TOO_LONG", COSRet::DEVNAME_TOO_LONG},          // 0x8000000F
    {"DEVNAME_PARSE_FAIL", COSRet::DEVNAME_PARSE_FAIL},      // 0x80000010
    {"DEVTYPE_INVALID", COSRet::DEVTYPE_INVALID},            // 0x80000011
    {"CRYPTO_FAIL", COSRet::CRYPTO_FAIL},                    // 0x80000012
    {"TIMEOUT", COSRet::DEV_TIMEOUT},                        // 0x80000013
    {"DEV_WAITING", COSRet::DEV_WAITING},                    // 0x80000014
    {"DEV_BUSY", COSRet::DEV_BUSY},                          // 0x80000015
    {"PERMISSION_INVALID", COSRet::PERMISSION_INVALID},      // 0x80000016
    {"DEV_FUNC_INVALID", COSRet::DEV_FUNC_INVALID},          // 0x80000017
    {"DEV_COMMAND_FAIL", COSRet::UNKOWN},                    // 0x80000018
    {"DEV_COMMUNICATE_INTER", COSRet::UNKOWN},               // 0x80000019
};
// Ties the row count to the 0x80000001-0x80000019 range that both DeviceIo functions index with.
static_assert(sizeof(kDevIoRows) / sizeof(kDevIoRows[0]) == 0x19, "DeviceIo rows cover 0x80000001-0x80000019");

// Shared by both text functions for any code that falls outside their tables.
const char kUnknownText[] = "unknown error type";

}  // namespace

extern "C" {

// Translates a DeviceIo code into a COS code through the row table, and 0 stays OK. For example,
// 0x8000000A gives NOT_SUPPORTED. 0x80000018, 0x80000019 and every code outside the range give
// UNKOWN.
uint32_t COSCommon_DeviceIoRetConvert(uint32_t code)
{
    if (code == 0) return COSRet::OK;
    // The range check comes before the index, so reads stay inside the 0x19 rows.
    if (code >= 0x80000001u && code <= 0x80000019u) return kDevIoRows[code - 0x80000001u].cos;
    return COSRet::UNKOWN;
}

// Maps CommUtil codes by ranges rather than by a table. For example, 0x80000010 falls in the
// second MUTEX_ERROR range and 0x80000015 gives CRYPTO_FAIL. 0x80000001 and anything above
// 0x8000001B give UNKOWN.
uint32_t COSCommon_CommUtilRetConvert(uint32_t code)
{
    if (code == 0) return COSRet::OK;
    if (code == 0x80000002u) return COSRet::ARGUMENTBAD;
    if ((code >= 0x80000003u && code <= 0x80000008u) || (code >= 0x8000000Fu && code <= 0x80000012u))
        return COSRet::MUTEX_ERROR;
    if (code == 0x80000009u) return COSRet::NOT_SUPPORTED;
    if (code == 0x8000000Au) return COSRet::HOST_MEMORY;
    if (code == 0x8000000Bu) return COSRet::BUFFER_TOO_SMALL;
    if ((code >= 0x8000000Cu && code <= 0x8000000Eu) || (code >= 0x80000013u && code <= 0x8000001Bu))
        return COSRet::CRYPTO_FAIL;
    return COSRet::UNKOWN;
}

// Covers three bands with gaps between them. For example, 0x80000009 gives index 8, "HOST_MEMORY",
// and 0x8000005F gives "DEV_FP_SIMILAR". 0x80000050 falls in a gap and gets the unknown text.
const char* COSCommon_GetCOSReturnString(uint32_t code)
{
    if (code == 0) return "OK";
    if (code >= 0x80000001u && code <= 0x8000003Bu) return kCosTexts[code - 0x80000001u];
    if (code == 0x80000055u) return "DEV_FP_WAIT_FINGEROFF";
    if (code >= 0x8000005Eu && code <= 0x80000061u) return kCosFpTexts[code - 0x8000005Eu];
    return kUnknownText;
}

// The same number can read differently in the two families. 0x80000004 is "3RD_LIB_LOAD_FAIL" here
// but "PERMISSION_INVALID" in COSCommon_GetCOSReturnString.
const char* COSCommon_GetDeviceReturnString(uint32_t code)
{
    if (code == 0) return "OK";
    if (code >= 0x80000001u && code <= 0x80000019u) return kDevIoRows[code - 0x80000001u].text;
    return kUnknownText;
}

// A function's entry and exit, for callers that trace them: debug records in
// the log under the caller's tag ("tag:line:function: enter"). The library
// never writes to the standard output of the program it is loaded into.
uint32_t COSCommon_EntryStub(const char* tag, const char* function, int line)
{
    // Both names are needed to build the record, so nothing is logged if either is NULL.
    if (tag == nullptr || function == nullptr) return COSRet::ARGUMENTBAD;
    CommUtil_RecLog(nullptr, kCosLogDebug, tag, function, line, "enter");
    return COSRet::OK;
}

uint32_t COSCommon_ExitStub(const char* tag, const char* function, int line)
{
    // Mirrors the entry stub, with "exit" as the message.
    if (tag == nullptr || function == nullptr) return COSRet::ARGUMENTBAD;
    CommUtil_RecLog(nullptr, kCosLogDebug, tag, function, line, "exit");
    return COSRet::OK;
}

}  // extern "C"

// Status codes: texts of both families and the two conversions into COS codes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "COSCommon.h"
#include "util/CodeTables.h"

namespace {

// Each entry of kCosTextTable must come back with exactly its own text.
TEST(CosText, EveryCodeWithATextReadsItsName)
{
    for (const CodeText& c : kCosTextTable) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_STREQ(COSCommon_GetCOSReturnString(c.code), c.text);
    }
}

TEST(CosText, EveryOtherValueIsUnknownErrorType)
{
    std::set<uint32_t> withText;
    // The scan from 0x7FFFFFF0 to 0x80000070 covers values just below the error range, the whole
    // table range and values past its end. Codes that have a text are skipped.
    for (const CodeText& c : kCosTextTable) withText.insert(c.code);
    // Every value of the error range and its neighbours, and non-error values.
    for (uint32_t code = 0x7FFFFFF0u; code <= 0x80000070u; ++code) {
        if (withText.count(code)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        EXPECT_STREQ(COSCommon_GetCOSReturnString(code), "unknown error type");
    }
    // Also checks 1, 0x3B (the low bits of a code that has a text, without the top bit), all ones,
    // and a value outside 0x800000xx.
    for (uint32_t code : {1u, 0x3Bu, 0xFFFFFFFFu, 0x80010001u}) {
        EXPECT_STREQ(COSCommon_GetCOSReturnString(code), "unknown error type");
    }
    // The boundaries named in the table.
    EXPECT_STREQ(COSCommon_GetCOSReturnString(0x8000003B), "DEV_LE_INVALID");
    // 0x8000003B has a text, while these codes have none even though named codes below use some of
    // their values.
    for (uint32_t code : {0x8000003Cu, 0x80000054u, 0x80000056u, 0x8000005Du})
        EXPECT_STREQ(COSCommon_GetCOSReturnString(code), "unknown error type");
}

// These named codes have values but no text. Two pairs are aliases that share 0x8000005B and
// 0x8000005C.
TEST(CosText, NamedCodesWithoutTextKeepTheirValues)
{
    // The source names of the codes that have no text.
    const struct {
        uint32_t value;
        uint32_t expected;
    } cases[] = {
        {COSRet::SM_OBJ_ERROR, 0x8000003C},           {COSRet::FILE_SIZE_OVERFLOW, 0x80000054},
        {COSRet::APDU_CASE_INVALID, 0x80000057},      {COSRet::PROTOCOL_CMDSET_UNSUPPORT, 0x80000058},
        {COSRet::DEV_RESPONSE_PENDING, 0x80000059},   {COSRet::RECVPARSER_INVALID, 0x8000005A},
        {COSRet::DEV_DISK_ALREADY_LOCKED, 0x8000005B}, {COSRet::DEV_ALREADY_LOCKED, 0x8000005B},
        {COSRet::DEV_DISK_ALREADY_UNLOCKED, 0x8000005C}, {COSRet::DEV_ALREADY_UNLOCKED, 0x8000005C},
        {COSRet::DEV_FP_MODULE_BUSY, 0x8000005D},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
}

TEST(DeviceText, EveryDeviceIoCodeReadsItsName)
{
    for (const DevIoCode& c : kDevIoTable) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_STREQ(COSCommon_GetDeviceReturnString(c.code), c.text);
    }
    // Values outside the device table, 0x80000000 included, read "unknown error type".
    for (uint32_t code : {1u, 0x80000000u, 0x8000001Au, 0x80000061u, 0xFFFFFFFFu})
        EXPECT_STREQ(COSCommon_GetDeviceReturnString(code), "unknown error type");
}

// Each device I/O code converts to the COS code in its table row; any other value becomes
// 0x80000001.
TEST(DeviceIoRetConvert, TableAndUnknownCodes)
{
    for (const DevIoCode& c : kDevIoTable) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(COSCommon_DeviceIoRetConvert(c.code), c.cos);
    }
    // These cover small positive values, the value just below 0x80000000, 0x80000000 itself, gaps
    // in the table and all ones.
    for (uint32_t code : {1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0x8000001Au, 0x80000020u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        EXPECT_EQ(COSCommon_DeviceIoRetConvert(code), 0x80000001u);
    }
}

// Expected COS code of a CommUtil code, written from the CommUtil table.
uint32_t ExpectedCommUtil(uint32_t code)
{
    // For example, 0x80000005 lies in 0x80000003..0x80000008 and maps to 0x8000000B. The value
    // 0x80000001 and anything outside the listed codes map to 0x80000001.
    if (code == 0) return 0;
    if (code == 0x80000002) return 0x80000002;
    if ((code >= 0x80000003 && code <= 0x80000008) || (code >= 0x8000000F && code <= 0x80000012)) return 0x8000000B;
    if (code == 0x80000009) return 0x8000000C;
    if (code == 0x8000000A) return 0x80000009;
    if (code == 0x8000000B) return 0x80000008;
    if ((code >= 0x8000000C && code <= 0x8000000E) || (code >= 0x80000013 && code <= 0x8000001B)) return 0x80000019;
    return 0x80000001;
}

TEST(CommUtilRetConvert, TableAndUnknownCodes)
{
    // Covers every code from 0x80000000 to 0x80000020, so both ends of each range and
    // 0x8000001C..0x80000020 past them are checked.
    for (uint32_t code = 0x80000000u; code <= 0x80000020u; ++code) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        EXPECT_EQ(COSCommon_CommUtilRetConvert(code), ExpectedCommUtil(code));
    }
    // Spot values straight from the table, so the helper above cannot hide a slip.
    const struct {
        uint32_t in, out;
    } spots[] = {
        {0, 0},
        {1, 0x80000001},
        {0x7FFFFFFF, 0x80000001},
        {0xFFFFFFFF, 0x80000001},
        {0x80000001, 0x80000001},
        {0x80000003, COSRet::MUTEX_ERROR},
        {0x80000008, COSRet::MUTEX_ERROR},
        {0x80000009, COSRet::NOT_SUPPORTED},
        {0x8000000A, COSRet::HOST_MEMORY},
        {0x8000000B, COSRet::BUFFER_TOO_SMALL},
        {0x8000000C, COSRet::CRYPTO_FAIL},
        {0x8000000E, COSRet::CRYPTO_FAIL},
        {0x8000000F, COSRet::MUTEX_ERROR},
        {0x80000012, COSRet::MUTEX_ERROR},
        {0x80000013, COSRet::CRYPTO_FAIL},
        {0x8000001B, COSRet::CRYPTO_FAIL},
        {0x8000001C, 0x80000001},
    };
    // Both tables are checked against the same function, so these spots also tie the names to the
    // helper's numbers: MUTEX_ERROR to 0x8000000B, NOT_SUPPORTED to 0x8000000C, HOST_MEMORY to
    // 0x80000009, BUFFER_TOO_SMALL to 0x80000008 and CRYPTO_FAIL to 0x80000019.
    for (const auto& s : spots) {
        SCOPED_TRACE(testing::Message() << std::hex << s.in);
        EXPECT_EQ(COSCommon_CommUtilRetConvert(s.in), s.out);
    }
}

}  // namespace

// Status parsers: one table per parser, including the rows where similar
// tables differ.
#include <gtest/gtest.h>

#include <set>

#include "COSCommon.h"
#include "RecvParser.h"

namespace {
using namespace COSRet;

// One status word and the COSRet code that RecvParser_SKF must map it to.
struct SwRow {
    uint16_t sw;
    uint32_t code;
};

TEST(RecvParserSKF, StatusWords) {
    // 6300 and 63C2 both map to PIN failure, and 6400 and 6581 to storage error; for high bytes
    // 69, 6A and 6E the listed low bytes are exceptions, and other low bytes such as 6987, 6A01
    // and 6E03 fall back to COMMAND_INVALID, IN_DATA_INVALID and COMMAND_INVALID, while 6F77 is
    // UNKOWN next to 6F00 busy and 6FE1 OK.
    const SwRow rows[] = {
        {0x9000, OK},
        {0x9001, UNKOWN},  // only 9000 is success
        {0x90FF, UNKOWN},
        {0x6100, UNKOWN},
        {0x6300, DEV_PIN_VERIFY_FAIL},
        {0x63C2, DEV_PIN_VERIFY_FAIL},
        {0x6400, DEV_STORAGE_ERROR},
        {0x6581, DEV_STORAGE_ERROR},
        {0x6700, DATA_LEN_ERROR},
        {0x6800, COMMAND_INVALID},
        {0x6D00, COMMAND_INVALID},
        {0x6900, COMMAND_INVALID},
        {0x6986, COMMAND_INVALID},
        {0x6981, DEV_STRUCT_INVALID},
        {0x6982, DEV_NEED_PIN},
        {0x6983, DEV_PIN_LOCKED},
        {0x6984, DEV_DATA_NOT_FOUND},
        {0x6985, DEV_STATE_INVALID},
        {0x6988, SM_OBJ_ERROR},
        {0x698A, APP_NOT_OPEN},
        {0x6987, COMMAND_INVALID},
        {0x69FF, COMMAND_INVALID},
        {0x6A00, IN_DATA_INVALID},
        {0x6A80, IN_DATA_INVALID},
        {0x6A8D, IN_DATA_INVALID},
        {0x6A81, NOT_SUPPORTED},
        {0x6A82, FILE_NOT_FOUND},
        {0x6A93, FILE_NOT_FOUND},
        {0x6A83, DEV_DATA_NOT_FOUND},
        {0x6A88, DEV_DATA_NOT_FOUND},
        {0x6A84, DEV_STORAGE_FULL},
        {0x6A85, DATA_LEN_ERROR},
        {0x6A87, DATA_LEN_ERROR},
        {0x6A86, DEV_P1P2_INVALID},
        {0x6A89, APP_EXISTS},
        {0x6A8A, APP_REOPEN},
        {0x6A8B, APP_NOT_FOUND},
        {0x6A8C, SYM_KEY_NOT_FOUND},
        {0x6A90, APP_MUTLIOPEN_ERROR},
        {0x6A91, CONT_NOT_FOUND},
        {0x6A94, CONT_NOT_FOUND},
        {0x6A92, FILE_EXISTS},
        {0x6A95, CONT_KEYPAIR_NOT_FOUND},
        {0x6A96, CERT_NOT_FOUND},
        {0x6A97, DATA_WRITE_ERROR},
        {0x6A98, ASYM_VERIFY_ERROR},
        {0x6A99, SESSKEY_ALG_INVALID},
        {0x6A9A, ASYM_ENC_ERROR},
        {0x6A9B, ASYM_DEC_ERROR},
        {0x6A9C, ASYM_SIG_ERROR},
        {0x6A9D, HASH_ALG_INVALID},
        {0x6A9E, NEED_MORE_DATA},
        {0x6A9F, KEY_NOT_FOUND},
        {0x6A01, IN_DATA_INVALID},
        {0x6AA0, IN_DATA_INVALID},
        {0x6B00, FILE_OFFSET_OVERFLOW},
        {0x6B01, KEYAGREE_DATA_GEN_ERROR},
        {0x6B02, KEYAGREE_ERROR},
        {0x6B03, DEV_P1P2_INVALID},
        {0x6C00, DEV_LE_INVALID},
        {0x6C10, DEV_LE_INVALID},
        {0x6E01, FILE_SIZE_OVERFLOW},
        {0x6E02, CON_EXISTS},
        {0x6E00, COMMAND_INVALID},
        {0x6E03, COMMAND_INVALID},
        {0x6F00, DEV_BUSY},
        {0x6FE4, DEV_FP_GOOD_FINGER},
        {0x6FE1, OK},
        {0x6FD2, DEV_FP_BAD_IMAGE},
        {0x6F77, UNKOWN},
        {0x6600, UNKOWN},
        {0x6200, UNKOWN},
        {0x0000, UNKOWN},
        {0xFFFF, UNKOWN},
    };
    for (const SwRow& r : rows) {
        // Prints the status word in hex, so a failing row can be found by the value written in the
        // table.
        SCOPED_TRACE(testing::Message() << std::hex << "sw " << r.sw);
        EXPECT_EQ(r.code, RecvParser_SKF::receiveData2COSRet(r.sw));
    }
}

// One input byte and its expected code, for the parsers that take a single byte.
struct ByteRow {
    uint8_t value;
    uint32_t code;
};

// Checks the listed rows and that every byte not listed gives `fallback`.
void checkByteTable(uint32_t (*parse)(uint8_t), const std::vector<ByteRow>& rows, uint32_t fallback) {
    // Records the byte values the table names, so the sweep below checks the fallback only on the
    // remaining bytes.
    std::set<int> listed;
    for (const ByteRow& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "byte " << int(r.value));
        EXPECT_EQ(r.code, parse(r.value));
        listed.insert(r.value);
    }
    // Sweeps all 256 byte values: a parser that maps a byte the table does not list fails here, so
    // every new mapping needs a new row.
    for (int b = 0; b < 256; ++b) {
        if (listed.count(b)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << "unlisted byte " << b);
        // b is an int so the loop can stop at 256, and the cast back to uint8_t is exact for 0 to
        // 255.
        EXPECT_EQ(fallback, parse(static_cast<uint8_t>(b)));
    }
}

TEST(RecvParserSKF, FingerprintStateBytes) {
    // D2 means bad image here but common failure in the SModule table, and 00 means busy here but
    // OK there; D3, D4 and D5 are unlisted here and so give UNKOWN.
    checkByteTable(RecvParser_SKF::fpState2COSRet,
                   {
                       {0xE0, DEV_WAITING},           {0xD0, DEV_WAITING},
                       {0xF0, DEV_WAITING},           {0xD6, DEV_FP_WAIT_FINGEROFF},
                       {0xEB, DEV_FP_WAIT_FINGEROFF}, {0xE1, OK},
                       {0xD1, OK},                    {0xF1, OK},
                       {0xE2, DEV_FP_COMMON_ERROR},   {0xF2, DEV_FP_COMMON_ERROR},
                       {0xE3, DEV_OP_CANCEL},         {0xF3, DEV_OP_CANCEL},
                       {0xE9, DEV_STORAGE_ERROR},     {0xF6, DEV_STORAGE_ERROR},
                       {0xE4, DEV_FP_GOOD_FINGER},    {0xE5, DEV_FP_REDUNDANT},
                       {0xE6, DEV_FP_BAD_IMAGE},      {0xD2, DEV_FP_BAD_IMAGE},  // D2: bad image here
                       {0xE7, DEV_FP_NO_FINGER},      {0xF4, DEV_FP_NO_FINGER},
                       {0xE8, DEV_FP_NOT_FULL_FINGER}, {0xF5, DEV_FP_NOT_FULL_FINGER},
                       {0xEA, DEV_TIMEOUT},           {0xF7, DEV_TIMEOUT},
                       {0x00, DEV_BUSY},              {0x03, DEV_STATE_INVALID},
                       {0x05, DEV_DATA_NOT_FOUND},    {0x08, DEV_STORAGE_ERROR},
                       {0x09, DEV_FP_COMMON_ERROR},   {0xF8, DEV_FP_VERIFY_OK_WITHOUT_AUTH},
                   },
                   UNKOWN);
}

TEST(RecvParserSModule, StatusBytes) {
    // Unlike the fingerprint-state table, this one lists D3, D4, D5, EC and FA to FF, and leaves
    // 03, 05, 08, 09 and F8 to the UNKOWN fallback.
    checkByteTable(RecvParser_SModule::receiveData2COSRet,
                   {
                       {0x00, OK},                    {0xE1, OK},
                       {0xD1, OK},                    {0xF1, OK},
                       {0xE0, DEV_WAITING},           {0xD0, DEV_WAITING},
                       {0xF0, DEV_WAITING},           {0xE2, DEV_FP_COMMON_ERROR},
                       {0xD2, DEV_FP_COMMON_ERROR},  // D2: common failure here
                       {0xF2, DEV_FP_COMMON_ERROR},   {0xE3, DEV_OP_CANCEL},
                       {0xD3, DEV_OP_CANCEL},         {0xF3, DEV_OP_CANCEL},
                       {0xE9, DEV_STORAGE_ERROR},     {0xF6, DEV_STORAGE_ERROR},
                       {0xE4, DEV_FP_GOOD_FINGER},    {0xE5, DEV_FP_REDUNDANT},
                       {0xE6, DEV_FP_BAD_IMAGE},      {0xE7, DEV_FP_NO_FINGER},
                       {0xD4, DEV_FP_NO_FINGER},      {0xF4, DEV_FP_NO_FINGER},
                       {0xE8, DEV_FP_NOT_FULL_FINGER}, {0xD5, DEV_FP_NOT_FULL_FINGER},
                       {0xF5, DEV_FP_NOT_FULL_FINGER}, {0xEA, DEV_TIMEOUT},
                       {0xF7, DEV_TIMEOUT},           {0xEB, DEV_FP_WAIT_FINGEROFF},
                       {0xD6, DEV_FP_WAIT_FINGEROFF}, {0xEC, DEV_FP_MULTI_FINGER},
                       {0xFB, DEV_STATE_INVALID},     {0xFA, DEV_STATE_INVALID},
                       {0xFC, COMMAND_INVALID},       {0xFF, DEV_FP_MODULE_BUSY},
                   },
                   UNKOWN);
}

TEST(RecvParserMorvel, ResultBytes) {
    // State 00 throughout.
    checkByteTable([](uint8_t result) { return RecvParser_Morvel::receiveData2COSRet(0x00, result); },
                   {
                       {0x00, OK},
                       {0x01, DEV_FP_COMMON_ERROR},
                       {0x02, DEV_OP_CANCEL},
                       {0x03, DEV_FP_NO_FINGER},
                       {0x27, DEV_FP_NO_FINGER},
                       {0x05, DEV_FP_NOT_FULL_FINGER},
                       {0x28, DEV_FP_NOT_FULL_FINGER},
                       {0x06, DEV_FP_NO_FINGER_FEATURE},
                       {0x20, DEV_FP_NO_FINGER_FEATURE},
                       {0x07, DEV_FP_BAD_IMAGE},
                       {0x08, DEV_STORAGE_FULL},
                       {0x0A, DEV_SENSOR_ERROR},
                       {0x0B, IN_DATA_INVALID},
                       {0x0C, DEV_STORAGE_ERROR},
                       {0x0D, DEV_PIN_VERIFY_FAIL},
                       {0x0E, COMMAND_INVALID},
                       {0x0F, DEV_STATE_INVALID},  // state 00
                       {0x19, DEV_FP_REDUNDANT},
                       {0x21, DEV_FP_GOOD_FINGER},
                       {0x25, DEV_WAITING},
                   },
                   DEV_RUN_COMMAND_FAIL);
}

// Result 0F is the one result whose code depends on the state byte: 81, 83 and D0 mean PIN needed,
// D3 and D4 mean PIN locked, and any other state, such as 82, 00 or FF, means state invalid.
TEST(RecvParserMorvel, StateDecidesResult0F) {
    struct Row {
        uint8_t state;
        uint32_t code;
    };
    const Row rows[] = {
        {0x81, DEV_NEED_PIN},      {0x83, DEV_NEED_PIN},      {0xD0, DEV_NEED_PIN},
        {0xD3, DEV_PIN_LOCKED},    {0xD4, DEV_PIN_LOCKED},    {0x82, DEV_STATE_INVALID},
        {0x00, DEV_STATE_INVALID}, {0xFF, DEV_STATE_INVALID},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "state " << int(r.state));
        EXPECT_EQ(r.code, RecvParser_Morvel::receiveData2COSRet(r.state, 0x0F));
    }
    // The state byte is ignored for any other result.
    EXPECT_EQ(OK, RecvParser_Morvel::receiveData2COSRet(0x83, 0x00));
    // Result 29, which the result table leaves unlisted, still ends in DEV_RUN_COMMAND_FAIL under
    // state 83, which would mean PIN needed with result 0F.
    EXPECT_EQ(DEV_RUN_COMMAND_FAIL, RecvParser_Morvel::receiveData2COSRet(0x83, 0x29));
}

TEST(RecvParserLockModule, ConfirmationCodes) {
    // 04 to 06 share bad image and 10, 11 and 18 share storage error; every other confirmation
    // code, 02 and 03 included, is UNKOWN.
    checkByteTable(RecvParser_LockModule::receiveData2COSRet,
                   {
                       {0x00, OK},
                       {0x01, COMMUNICATE_FAIL},
                       {0x04, DEV_FP_BAD_IMAGE},
                       {0x05, DEV_FP_BAD_IMAGE},
                       {0x06, DEV_FP_BAD_IMAGE},
                       {0x07, DEV_FP_NO_FINGER_FEATURE},
                       {0x10, DEV_STORAGE_ERROR},
                       {0x11, DEV_STORAGE_ERROR},
                       {0x18, DEV_STORAGE_ERROR},
                       {0x26, DEV_TIMEOUT},
                       {0x33, DEV_FP_NOT_FULL_FINGER},
                   },
                   UNKOWN);
}

TEST(RecvParserSimplest, StatusBytes) {
    // Only three status bytes are known, and every byte from 03 up is UNKOWN.
    checkByteTable(RecvParser_Simplest::receiveData2COSRet,
                   {{0x00, OK}, {0x01, DEV_RUN_COMMAND_FAIL}, {0x02, DEV_TIMEOUT}}, UNKOWN);
}
}  // namespace

/*
 * Maps device status values to COS return codes through constant tables, one per device family,
 * each searched front to back so that the first matching row wins. SKF status words are matched by
 * masked rows (the full word or SW1 only); status bytes are matched exactly, and each parser
 * supplies its own code for a byte no row names. Two parsers chain: an SKF word with SW1 6F is
 * decided by the fingerprint state table, and a Morvel result of 0F by the state table.
 */
#include "RecvParser.h"

#include <cstddef>

#include "COSCommon.h"

namespace {
using namespace COSRet;

// One row of a status-word table: the word matches when (sw & mask) == value.
struct SwRow {
    uint16_t value;
    // EXACT compares all 16 bits and SW1 only the high byte. That is why each exact row sits
    // before the SW1 row of its class: 6982 meets DEV_NEED_PIN before 6900/SW1 catches it.
    uint16_t mask;
    uint32_t code;
};

constexpr uint16_t EXACT = 0xFFFF;
constexpr uint16_t SW1 = 0xFF00;

// First match wins; 6Fxx is handled before the table.
const SwRow kSkfTable[] = {
    {0x9000, EXACT, OK},
    {0x6300, SW1, DEV_PIN_VERIFY_FAIL},
    {0x6400, SW1, DEV_STORAGE_ERROR},
    {0x6500, SW1, DEV_STORAGE_ERROR},
    {0x6700, SW1, DATA_LEN_ERROR},
    {0x6800, SW1, COMMAND_INVALID},
    {0x6D00, SW1, COMMAND_INVALID},
    {0x6900, EXACT, COMMAND_INVALID},
    {0x6986, EXACT, COMMAND_INVALID},
    {0x6981, EXACT, DEV_STRUCT_INVALID},
    {0x6982, EXACT, DEV_NEED_PIN},
    {0x6983, EXACT, DEV_PIN_LOCKED},
    {0x6984, EXACT, DEV_DATA_NOT_FOUND},
    {0x6985, EXACT, DEV_STATE_INVALID},
    {0x6988, EXACT, SM_OBJ_ERROR},
    {0x698A, EXACT, APP_NOT_OPEN},
    {0x6900, SW1, COMMAND_INVALID},
    {0x6A00, EXACT, IN_DATA_INVALID},
    {0x6A80, EXACT, IN_DATA_INVALID},
    {0x6A8D, EXACT, IN_DATA_INVALID},
    {0x6A81, EXACT, NOT_SUPPORTED},
    {0x6A82, EXACT, FILE_NOT_FOUND},
    {0x6A93, EXACT, FILE_NOT_FOUND},
    {0x6A83, EXACT, DEV_DATA_NOT_FOUND},
    {0x6A88, EXACT, DEV_DATA_NOT_FOUND},
    {0x6A84, EXACT, DEV_STORAGE_FULL},
    {0x6A85, EXACT, DATA_LEN_ERROR},
    {0x6A87, EXACT, DATA_LEN_ERROR},
    {0x6A86, EXACT, DEV_P1P2_INVALID},
    {0x6A89, EXACT, APP_EXISTS},
    {0x6A8A, EXACT, APP_REOPEN},
    {0x6A8B, EXACT, APP_NOT_FOUND},
    {0x6A8C, EXACT, SYM_KEY_NOT_FOUND},
    {0x6A90, EXACT, APP_MUTLIOPEN_ERROR},
    {0x6A91, EXACT, CONT_NOT_FOUND},
    {0x6A94, EXACT, CONT_NOT_FOUND},
    {0x6A92, EXACT, FILE_EXISTS},
    {0x6A95, EXACT, CONT_KEYPAIR_NOT_FOUND},
    {0x6A96, EXACT, CERT_NOT_FOUND},
    {0x6A97, EXACT, DATA_WRITE_ERROR},
    {0x6A98, EXACT, ASYM_VERIFY_ERROR},
    {0x6A99, EXACT, SESSKEY_ALG_INVALID},
    {0x6A9A, EXACT, ASYM_ENC_ERROR},
    {0x6A9B, EXACT, ASYM_DEC_ERROR},
    {0x6A9C, EXACT, ASYM_SIG_ERROR},
    {0x6A9D, EXACT, HASH_ALG_INVALID},
    {0x6A9E, EXACT, NEED_MORE_DATA},
    {0x6A9F, EXACT, KEY_NOT_FOUND},
    {0x6A00, SW1, IN_DATA_INVALID},
    {0x6B00, EXACT, FILE_OFFSET_OVERFLOW},
    {0x6B01, EXACT, KEYAGREE_DATA_GEN_ERROR},
    {0x6B02, EXACT, KEYAGREE_ERROR},
    {0x6B00, SW1, DEV_P1P2_INVALID},
    {0x6C00, SW1, DEV_LE_INVALID},
    {0x6E01, EXACT, FILE_SIZE_OVERFLOW},
    {0x6E02, EXACT, CON_EXISTS},
    {0x6E00, SW1, COMMAND_INVALID},
};

// One row of a status-byte table.
struct ByteRow {
    uint8_t value;
    uint32_t code;
};

// A linear scan for the first row whose value equals the byte; a byte that no row names gives
// `fallback`.
template <size_t N>
uint32_t lookup(const ByteRow (&table)[N], uint8_t value, uint32_t fallback) {
    for (const ByteRow& r : table)
        if (r.value == value) return r.code;
    return fallback;
}

// Used both for the state byte of an SKF 6Fxx word and directly. E1, D1 and F1 all mean success.
const ByteRow kFpStateTable[] = {
    {0xE0, DEV_WAITING},           {0xD0, DEV_WAITING},           {0xF0, DEV_WAITING},
    {0xD6, DEV_FP_WAIT_FINGEROFF}, {0xEB, DEV_FP_WAIT_FINGEROFF},
    {0xE1, OK},                    {0xD1, OK},                    {0xF1, OK},
    {0xE2, DEV_FP_COMMON_ERROR},   {0xF2, DEV_FP_COMMON_ERROR},
    {0xE3, DEV_OP_CANCEL},         {0xF3, DEV_OP_CANCEL},
    {0xE9, DEV_STORAGE_ERROR},     {0xF6, DEV_STORAGE_ERROR},
    {0xE4, DEV_FP_GOOD_FINGER},
    {0xE5, DEV_FP_REDUNDANT},
    {0xE6, DEV_FP_BAD_IMAGE},      {0xD2, DEV_FP_BAD_IMAGE},
    {0xE7, DEV_FP_NO_FINGER},      {0xF4, DEV_FP_NO_FINGER},
    {0xE8, DEV_FP_NOT_FULL_FINGER}, {0xF5, DEV_FP_NOT_FULL_FINGER},
    {0xEA, DEV_TIMEOUT},           {0xF7, DEV_TIMEOUT},
    {0x00, DEV_BUSY},
    {0x03, DEV_STATE_INVALID},
    {0x05, DEV_DATA_NOT_FOUND},
    {0x08, DEV_STORAGE_ERROR},
    {0x09, DEV_FP_COMMON_ERROR},
    {0xF8, DEV_FP_VERIFY_OK_WITHOUT_AUTH},
};

// The same byte can differ from the state table: here D2 is a common failure and 00 success, while
// there D2 is a bad image and 00 busy.
const ByteRow kSModuleTable[] = {
    {0x00, OK},                    {0xE1, OK},                    {0xD1, OK},          {0xF1, OK},
    {0xE0, DEV_WAITING},           {0xD0, DEV_WAITING},           {0xF0, DEV_WAITING},
    {0xE2, DEV_FP_COMMON_ERROR},   {0xD2, DEV_FP_COMMON_ERROR},   {0xF2, DEV_FP_COMMON_ERROR},
    {0xE3, DEV_OP_CANCEL},         {0xD3, DEV_OP_CANCEL},         {0xF3, DEV_OP_CANCEL},
    {0xE9, DEV_STORAGE_ERROR},     {0xF6, DEV_STORAGE_ERROR},
    {0xE4, DEV_FP_GOOD_FINGER},
    {0xE5, DEV_FP_REDUNDANT},
    {0xE6, DEV_FP_BAD_IMAGE},
    {0xE7, DEV_FP_NO_FINGER},      {0xD4, DEV_FP_NO_FINGER},      {0xF4, DEV_FP_NO_FINGER},
    {0xE8, DEV_FP_NOT_FULL_FINGER}, {0xD5, DEV_FP_NOT_FULL_FINGER}, {0xF5, DEV_FP_NOT_FULL_FINGER},
    {0xEA, DEV_TIMEOUT},           {0xF7, DEV_TIMEOUT},
    {0xEB, DEV_FP_WAIT_FINGEROFF}, {0xD6, DEV_FP_WAIT_FINGEROFF},
    {0xEC, DEV_FP_MULTI_FINGER},
    {0xFB, DEV_STATE_INVALID},     {0xFA, DEV_STATE_INVALID},
    {0xFC, COMMAND_INVALID},
    {0xFF, DEV_FP_MODULE_BUSY},
};

// Morvel result bytes (hexadecimal). 0F is decided by the state byte.
const ByteRow kMorvelTable[] = {
    {0x00, OK},
    {0x01, DEV_FP_COMMON_ERROR},
    {0x02, DEV_OP_CANCEL},
    {0x03, DEV_FP_NO_FINGER},         {0x27, DEV_FP_NO_FINGER},
    {0x05, DEV_FP_NOT_FULL_FINGER},   {0x28, DEV_FP_NOT_FULL_FINGER},
    {0x06, DEV_FP_NO_FINGER_FEATURE}, {0x20, DEV_FP_NO_FINGER_FEATURE},
    {0x07, DEV_FP_BAD_IMAGE},
    {0x08, DEV_STORAGE_FULL},
    {0x0A, DEV_SENSOR_ERROR},
    {0x0B, IN_DATA_INVALID},
    {0x0C, DEV_STORAGE_ERROR},
    {0x0D, DEV_PIN_VERIFY_FAIL},
    {0x0E, COMMAND_INVALID},
    {0x19, DEV_FP_REDUNDANT},
    {0x21, DEV_FP_GOOD_FINGER},
    {0x25, DEV_WAITING},
};

// Consulted only for Morvel result 0F.
const ByteRow kMorvelStateTable[] = {
    {0x81, DEV_NEED_PIN}, {0x83, DEV_NEED_PIN}, {0xD0, DEV_NEED_PIN},
    {0xD3, DEV_PIN_LOCKED}, {0xD4, DEV_PIN_LOCKED},
};

const ByteRow kLockModuleTable[] = {
    {0x00, OK},
    {0x01, COMMUNICATE_FAIL},
    {0x04, DEV_FP_BAD_IMAGE},         {0x05, DEV_FP_BAD_IMAGE}, {0x06, DEV_FP_BAD_IMAGE},
    {0x07, DEV_FP_NO_FINGER_FEATURE},
    {0x10, DEV_STORAGE_ERROR},        {0x11, DEV_STORAGE_ERROR}, {0x18, DEV_STORAGE_ERROR},
    {0x26, DEV_TIMEOUT},
    {0x33, DEV_FP_NOT_FULL_FINGER},
};

// Only three bytes are known; any other gives UNKOWN.
const ByteRow kSimplestTable[] = {
    {0x00, OK},
    {0x01, DEV_RUN_COMMAND_FAIL},
    {0x02, DEV_TIMEOUT},
};
}  // namespace

uint32_t RecvParser_SKF::receiveData2COSRet(uint16_t sw) {
    // SW2 of a 6F word is a fingerprint state byte: 6FE3 gives E3, which is DEV_OP_CANCEL, and
    // 6FE1 is success. No table row covers 6F.
    if ((sw & SW1) == 0x6F00) return fpState2COSRet(static_cast<uint8_t>(sw & 0xFF));
    // 6A82 matches its exact row (FILE_NOT_FOUND); 6A7F has no exact row and falls to 6A00/SW1,
    // giving IN_DATA_INVALID.
    for (const SwRow& r : kSkfTable)
        if ((sw & r.mask) == r.value) return r.code;
    // Reached by an SW1 the table lacks, such as 9100, or by 9001.
    return UNKOWN;
}

uint32_t RecvParser_SKF::fpState2COSRet(uint8_t state) { return lookup(kFpStateTable, state, UNKOWN); }

uint32_t RecvParser_SModule::receiveData2COSRet(uint8_t status) { return lookup(kSModuleTable, status, UNKOWN); }

uint32_t RecvParser_Morvel::receiveData2COSRet(uint8_t state, uint8_t result) {
    // Result 0F with state 83 gives DEV_NEED_PIN; with an unnamed state such as 00 it gives
    // DEV_STATE_INVALID.
    if (result == 0x0F) return lookup(kMorvelStateTable, state, DEV_STATE_INVALID);
    // An unnamed result such as 04 gives DEV_RUN_COMMAND_FAIL, not UNKOWN.
    return lookup(kMorvelTable, result, DEV_RUN_COMMAND_FAIL);
}

uint32_t RecvParser_LockModule::receiveData2COSRet(uint8_t code) { return lookup(kLockModuleTable, code, UNKOWN); }

uint32_t RecvParser_Simplest::receiveData2COSRet(uint8_t status) { return lookup(kSimplestTable, status, UNKOWN); }

/*
 * Holds two record lists of CAPACITY records each, a start list and a final list, allocated at
 * construction. newFinger compares them through FPAPI::findDiff to find one record that tells the
 * lists apart. slotsAsIndexRecords turns a byte array of slot numbers into INDEX records through
 * output().
 */
#include "FingerSlotLists.h"

#include "FPAPI.h"

FingerSlotLists::FingerSlotLists() : m_start(nullptr), m_startCount(0), m_final(nullptr), m_finalCount(0) {
    // A failed allocation leaves the member null; the operations then answer
    // HOST_MEMORY (ready() is false).
    if (COSAPI_NewFPRecord(CAPACITY, &m_start) != COSRet::OK) m_start = nullptr;
    if (COSAPI_NewFPRecord(CAPACITY, &m_final) != COSRet::OK) m_final = nullptr;
}

FingerSlotLists::~FingerSlotLists() {
    COSAPI_DeleteFPRecord(m_start, CAPACITY);
    COSAPI_DeleteFPRecord(m_final, CAPACITY);
}

namespace FingerSlots {

uint32_t slotsAsIndexRecords(const uint8_t* slots, size_t n, _COSAPI_FPRecord* out, size_t* count) {
    // Each slot byte becomes one INDEX record holding that slot number.
    return output(n, out, count, [slots](size_t i, _COSAPI_FPRecord* r) {
        r->kind = COSAPI_FPDATA_INDEX;
        r->value.index = slots[i];
        return COSRet::OK;
    });
}

uint32_t newFinger(const FingerSlotLists& lists, _COSAPI_FPRecord* record) {
    if (!lists.ready()) return COSRet::HOST_MEMORY;
    // Only one differing record is asked for; findDiff sets found to the number it wrote.
    size_t found = 1;  // capacity of `record`
    const uint32_t ret =
        FPAPI::findDiff(lists.m_final, lists.m_finalCount, lists.m_start, lists.m_startCount, record, &found);
    if (ret != COSRet::OK) return ret;
    // When the two lists hold no differing record, no new finger was found.
    return found == 0 ? COSRet::DEV_DATA_NOT_FOUND : COSRet::OK;
}

}  // namespace FingerSlots

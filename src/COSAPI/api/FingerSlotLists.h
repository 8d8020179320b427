// What the fingerprint classes of the keys and disks share: devices that
// pick the slot of a new finger themselves, so the host learns it by listing
// the enrolled fingers before the enrolment starts and again when it is
// complete, and takes the one finger that is new.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_Records.h"
#include "COSCommon.h"

// The two record lists of one enrolment: the fingers listed when it started
// and the fingers listed when it completed. Both counts start at 0, so a
// completion poll without an enrolment before it compares empty lists.
class FingerSlotLists {
public:
    static constexpr size_t CAPACITY = 128;

    FingerSlotLists();
    ~FingerSlotLists();
    FingerSlotLists(const FingerSlotLists&) = delete;
    FingerSlotLists& operator=(const FingerSlotLists&) = delete;

    // Both arrays were made.
    bool ready() const { return m_start != nullptr && m_final != nullptr; }

    // Fills the starting (`starting`) or the final list through
    // `list(records, &count)`, the class's own list operation, with the
    // capacity as the count. A failure leaves the list's count at 0, so that
    // it never names more records than the list holds.
    template <class List>
    uint32_t relist(bool starting, List list) {
        if (!ready()) return COSRet::HOST_MEMORY;
        size_t& count = starting ? m_startCount : m_finalCount;
        count = CAPACITY;
        const uint32_t ret = list(starting ? m_start : m_final, &count);
        if (ret != COSRet::OK) count = 0;
        return ret;
    }

    _COSAPI_FPRecord* m_start;  // owned, CAPACITY records
    size_t m_startCount;
    _COSAPI_FPRecord* m_final;  // owned, CAPACITY records
    size_t m_finalCount;
};

namespace FingerSlots {

// The two-call rule of the list answers: out null gives the number in
// *count and 0; a capacity *count below n gives n in *count and
// BUFFER_TOO_SMALL, nothing written; otherwise `fill(i, record)` makes record
// i for i = 0 .. n-1 (its failure is returned at once, *count unchanged) and
// *count = n.
template <class Fill>
uint32_t output(size_t n, _COSAPI_FPRecord* out, size_t* count, Fill fill) {
    if (out == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    if (*count < n) {
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t ret = fill(i, &out[i]);
        if (ret != COSRet::OK) return ret;
    }
    *count = n;
    return COSRet::OK;
}

// Record i becomes the index record of slot byte i: kind and index are set,
// the length field is not touched (the record holds no data of its own).
uint32_t slotsAsIndexRecords(const uint8_t* slots, size_t n, _COSAPI_FPRecord* out, size_t* count);

// The new finger of a completed enrolment: the first record of the final
// list without an identical record in the starting list goes to `record`
// (a null record only counts). More than one new finger: BUFFER_TOO_SMALL
// with the first in `record`. None: DEV_DATA_NOT_FOUND and `record` as it
// was, so that a caller never stores a record of a finger that was not
// enrolled.
uint32_t newFinger(const FingerSlotLists& lists, _COSAPI_FPRecord* record);

}  // namespace FingerSlots

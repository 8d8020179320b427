/*
 * Compares fingerprint records and finds the records of one list that have no match in another.
 * isFPRecordsEqual and findDiff both rely on isFPRecordsIdentical as the single rule of equality.
 */
#include "FPAPI.h"

#include <cstring>

uint32_t FPAPI::isFPRecordsEqual(void* /*handle*/, _cosDeviceContext* /*ctx*/, const _COSAPI_FPRecord* a,
                                 const _COSAPI_FPRecord* b) {
    return isFPRecordsIdentical(a, b);
}

uint32_t FPAPI::isFPRecordsIdentical(const _COSAPI_FPRecord* a, const _COSAPI_FPRecord* b) {
    // Records of different kinds are never compared by value; they are reported as a bad argument.
    if (a == nullptr || b == nullptr || a->kind != b->kind) return COSRet::ARGUMENTBAD;
    switch (a->kind) {
        case COSAPI_FPDATA_INDEX:
            return a->value.index == b->value.index ? COSRet::OK : COSRet::DEV_FP_COMMON_ERROR;
        case COSAPI_FPDATA_DATA:
            if (a->len != b->len) return COSRet::DEV_FP_COMMON_ERROR;
            // Two data records of length zero are equal even when their data pointers are null.
            if (a->len == 0) return COSRet::OK;
            if (a->value.data == nullptr || b->value.data == nullptr) return COSRet::ARGUMENTBAD;
            return memcmp(a->value.data, b->value.data, a->len) == 0 ? COSRet::OK : COSRet::DEV_FP_COMMON_ERROR;
        default:
            return COSRet::ARGUMENTBAD;
    }
}

uint32_t FPAPI::findDiff(const _COSAPI_FPRecord* a, size_t na, const _COSAPI_FPRecord* b, size_t nb,
                         _COSAPI_FPRecord* out, size_t* count) {
    // b may be null only when nb is 0; then every record of a counts as different.
    if (count == nullptr || a == nullptr || (b == nullptr && nb != 0)) return COSRet::ARGUMENTBAD;
    // With an empty a, *count becomes 0 and out is never touched.
    if (na == 0) {
        *count = 0;
        return COSRet::OK;
    }
    // The capacity is read before *count is overwritten with the number of differences.
    const size_t capacity = *count;
    size_t j = 0;
    bool overflow = false;
    for (size_t i = 0; i < na; ++i) {
        bool found = false;
        // Any non-OK comparison, including ARGUMENTBAD for differing kinds, counts as no match, so
        // such a record is reported as different.
        for (size_t k = 0; k < nb && !found; ++k) found = isFPRecordsIdentical(&a[i], &b[k]) == COSRet::OK;
        if (found) continue;
        if (out != nullptr) {
            // j keeps counting past the capacity so that the caller learns the size it needs. For
            // example, capacity 2 with three differing records copies two, sets *count to 3 and
            // returns BUFFER_TOO_SMALL.
            if (j < capacity) {
                uint32_t rv = COSAPI_CopyFPRecord(&out[j], &a[i]);
                // A failed copy returns at once, and *count keeps the caller's capacity.
                if (rv != COSRet::OK) return rv;
            } else {
                overflow = true;
            }
        }
        ++j;
    }
    *count = j;
    return overflow ? COSRet::BUFFER_TOO_SMALL : COSRet::OK;
}

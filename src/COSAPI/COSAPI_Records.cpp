// Helpers of the C-interface records. Every function checks its pointers
// first and changes nothing on ARGUMENTBAD; a new buffer is made before the
// old one is released, so a failed allocation (HOST_MEMORY) leaves the record
// as it was.
#include "COSAPI_Records.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "COSCommon.h"
#include "WipedBuffer.h"

namespace {

// A copy of len bytes (an empty array for len 0), or NULL when memory is short.
uint8_t* newBytes(const uint8_t* data, size_t len) {
    uint8_t* p = new (std::nothrow) uint8_t[len > 0 ? len : 1]();
    if (p != nullptr && data != nullptr && len > 0) memcpy(p, data, len);
    return p;
}

// Template bytes and blob contents (templates, keys, nonces) are wiped
// before their array goes back: len bytes, the length the array was made
// with.
void deleteBytes(uint8_t* p, size_t len) {
    if (p == nullptr) return;
    WipeBytes(p, len);
    delete[] p;
}

void releaseData(_COSAPI_FPRecord* r) {
    if (r->kind == COSAPI_FPDATA_DATA) {
        deleteBytes(r->value.data, r->len);
        r->value.data = nullptr;
    }
}

// malloc'ed array of n elements, or NULL (also when n * size overflows).
template <class T>
T* mallocArray(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(malloc((n > 0 ? n : 1) * sizeof(T)));
}

// The New and Delete helpers of every record array: malloc'ed, each element
// initialised; each element released before the array is freed.
template <auto Init, class T>
uint32_t newArray(size_t n, T** out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    T* a = mallocArray<T>(n);
    *out = a;
    if (a == nullptr) return COSRet::HOST_MEMORY;
    for (size_t i = 0; i < n; ++i) Init(&a[i]);
    return COSRet::OK;
}

template <auto Release, class T>
void deleteArray(T* a, size_t n) {
    if (a == nullptr) return;
    for (size_t i = 0; i < n; ++i) Release(&a[i]);
    free(a);
}

// Makes r a data record holding a copy of len bytes. The copy is made before
// r's own data is released, so data may point into r.
uint32_t setDataRecord(_COSAPI_FPRecord* r, const uint8_t* data, size_t len) {
    uint8_t* p = newBytes(data, len);
    if (p == nullptr) return COSRet::HOST_MEMORY;
    releaseData(r);
    r->kind = COSAPI_FPDATA_DATA;
    r->value.data = p;
    r->len = len;
    return COSRet::OK;
}

}  // namespace

extern "C" {

uint32_t COSAPI_InitFPRecord(_COSAPI_FPRecord* record) {
    if (record == nullptr) return COSRet::ARGUMENTBAD;
    record->kind = COSAPI_FPDATA_EMPTY;
    record->value.index = 0;
    record->len = 0;
    return COSRet::OK;
}

uint32_t COSAPI_InitFPRecord_Index(_COSAPI_FPRecord* record, size_t index) {
    if (record == nullptr) return COSRet::ARGUMENTBAD;
    // Data the record owns is released rather than overwritten (it would leak);
    // len is left as it was.
    releaseData(record);
    record->kind = COSAPI_FPDATA_INDEX;
    record->value.index = index;
    return COSRet::OK;
}

uint32_t COSAPI_InitFPRecord_Data(_COSAPI_FPRecord* record, const uint8_t* data, size_t len) {
    if (record == nullptr || data == nullptr) return COSRet::ARGUMENTBAD;
    return setDataRecord(record, data, len);
}

uint32_t COSAPI_InitFPRecord_Buffer(_COSAPI_FPRecord* record, size_t len) {
    if (record == nullptr) return COSRet::ARGUMENTBAD;
    return setDataRecord(record, nullptr, len);
}

uint32_t COSAPI_FreeFPRecord(_COSAPI_FPRecord* record) {
    if (record == nullptr) return COSRet::ARGUMENTBAD;
    releaseData(record);
    return COSAPI_InitFPRecord(record);
}

uint32_t COSAPI_CopyFPRecord(_COSAPI_FPRecord* dst, const _COSAPI_FPRecord* src) {
    if (dst == nullptr || src == nullptr) return COSRet::ARGUMENTBAD;
    switch (src->kind) {
        case COSAPI_FPDATA_INDEX: {
            size_t index = src->value.index;
            COSAPI_FreeFPRecord(dst);
            dst->kind = COSAPI_FPDATA_INDEX;
            dst->value.index = index;
            return COSRet::OK;
        }
        case COSAPI_FPDATA_DATA:
            if (src->value.data == nullptr && src->len != 0) return COSRet::ARGUMENTBAD;
            return setDataRecord(dst, src->value.data, src->len);  // copies before releasing: src may be dst
        default:
            // An empty or unknown source leaves the target released and empty.
            COSAPI_FreeFPRecord(dst);
            return COSRet::ARGUMENTBAD;
    }
}

uint32_t COSAPI_NewFPRecord(size_t n, _COSAPI_FPRecord** out) { return newArray<COSAPI_InitFPRecord>(n, out); }

void COSAPI_DeleteFPRecord(_COSAPI_FPRecord* records, size_t n) { deleteArray<COSAPI_FreeFPRecord>(records, n); }

uint32_t COSAPI_InitEnrollFPMessage(_COSAPI_EnrollFPMessage* message) {
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    COSAPI_InitFPRecord(&message->record);
    message->count = 0;
    message->flag1 = message->flag2 = message->flag3 = 0;
    return COSRet::OK;
}

uint32_t COSAPI_FreeEnrollFPMessage(_COSAPI_EnrollFPMessage* message) {
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    COSAPI_FreeFPRecord(&message->record);
    return COSAPI_InitEnrollFPMessage(message);
}

uint32_t COSAPI_NewEnrollFPMessage(size_t n, _COSAPI_EnrollFPMessage** out) {
    return newArray<COSAPI_InitEnrollFPMessage>(n, out);
}

void COSAPI_DeleteEnrollFPMessage(_COSAPI_EnrollFPMessage* messages, size_t n) {
    deleteArray<COSAPI_FreeEnrollFPMessage>(messages, n);
}

uint32_t COSAPI_InitVerifyFPMessage(_COSAPI_VerifyFPMessage* message) {
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    message->mode = 0;
    memset(&message->u, 0, sizeof(message->u));
    message->param = 0;
    return COSRet::OK;
}

uint32_t COSAPI_FreeVerifyFPMessage(_COSAPI_VerifyFPMessage* message) {
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    // Only the embedded record of mode 1 is owned; a mode-2 list is the caller's.
    if (message->mode == COSAPI_VERIFY_MODE_RECORD) COSAPI_FreeFPRecord(&message->u.record);
    return COSAPI_InitVerifyFPMessage(message);
}

uint32_t COSAPI_NewVerifyFPMessage(size_t n, _COSAPI_VerifyFPMessage** out) {
    return newArray<COSAPI_InitVerifyFPMessage>(n, out);
}

void COSAPI_DeleteVerifyFPMessage(_COSAPI_VerifyFPMessage* messages, size_t n) {
    deleteArray<COSAPI_FreeVerifyFPMessage>(messages, n);
}

uint32_t COSAPI_InitVerifyFPResult(_COSAPI_VerifyFPResult* result) {
    if (result == nullptr) return COSRet::ARGUMENTBAD;
    COSAPI_InitFPRecord(&result->record);
    result->matchValue = 0;
    return COSRet::OK;
}

uint32_t COSAPI_FreeVerifyFPResult(_COSAPI_VerifyFPResult* result) {
    if (result == nullptr) return COSRet::ARGUMENTBAD;
    COSAPI_FreeFPRecord(&result->record);
    return COSAPI_InitVerifyFPResult(result);
}

uint32_t COSAPI_NewVerifyFPResult(size_t n, _COSAPI_VerifyFPResult** out) {
    return newArray<COSAPI_InitVerifyFPResult>(n, out);
}

void COSAPI_DeleteVerifyFPResult(_COSAPI_VerifyFPResult* results, size_t n) {
    deleteArray<COSAPI_FreeVerifyFPResult>(results, n);
}

uint32_t COSAPI_DataBlob_New(_COSAPI_DATA_BLOB** out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    _COSAPI_DATA_BLOB* blob = new (std::nothrow) _COSAPI_DATA_BLOB{nullptr, 0};
    if (blob == nullptr) return COSRet::HOST_MEMORY;
    *out = blob;
    return COSRet::OK;
}

uint32_t COSAPI_DataBlob_Set(_COSAPI_DATA_BLOB* blob, const uint8_t* data, size_t len) {
    if (blob == nullptr || data == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    uint8_t* p = newBytes(data, len);
    if (p == nullptr) return COSRet::HOST_MEMORY;
    deleteBytes(blob->data, blob->len);
    blob->data = p;
    blob->len = len;
    return COSRet::OK;
}

uint32_t COSAPI_DataBlob_Clear(_COSAPI_DATA_BLOB* blob) {
    if (blob == nullptr) return COSRet::ARGUMENTBAD;
    deleteBytes(blob->data, blob->len);
    blob->data = nullptr;
    blob->len = 0;
    return COSRet::OK;
}

uint32_t COSAPI_DataBlob_Free(_COSAPI_DATA_BLOB** blob) {
    if (blob == nullptr || *blob == nullptr) return COSRet::ARGUMENTBAD;
    COSAPI_DataBlob_Clear(*blob);
    delete *blob;
    *blob = nullptr;
    return COSRet::OK;
}

}  // extern "C"

// Secure-connection (SDCP) entry points, and the builders and releasers of
// the SDCP records.
#include "COSAPI_SDCP.h"

#include <new>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "FPAPI.h"

using cosapi_detail::forward;

namespace {

// The blob members of each record, in member order.
template <class R>
struct BlobMembers;

// Each specialisation lists pointers to the record's blob members. freeRecord and buildRecord walk
// only this list, so a blob member left out of it is neither filled nor released. The list order
// is also the order in which the builders' arguments are stored.
template <>
struct BlobMembers<_COSAPI_SDCP_Handshake_Host> {
    using R = _COSAPI_SDCP_Handshake_Host;
    // Two blobs: item1 goes to hostItem1 and item2 goes to hostItem2.
    static constexpr _COSAPI_DATA_BLOB* R::*list[] = {&R::hostItem1, &R::hostItem2};
};

template <>
struct BlobMembers<_COSAPI_SDCP_Handshake_Device> {
    using R = _COSAPI_SDCP_Handshake_Device;
    // Ten blobs. The builder's twenty arguments pair up in this order, so inputs[2] becomes
    // caCert1, inputs[6] becomes hash and inputs[9] becomes finalItem.
    static constexpr _COSAPI_DATA_BLOB* R::*list[] = {
        &R::deviceItem1, &R::deviceItem2, &R::caCert1,    &R::caCert2,    &R::publicKey1,
        &R::publicKey2,  &R::hash,        &R::signature1, &R::signature2, &R::finalItem,
    };
};

template <>
struct BlobMembers<_COSAPI_SDCP_Reconnect_Host> {
    using R = _COSAPI_SDCP_Reconnect_Host;
    static constexpr _COSAPI_DATA_BLOB* R::*list[] = {&R::hostItem};
};

template <>
struct BlobMembers<_COSAPI_SDCP_Reconnect_Device> {
    using R = _COSAPI_SDCP_Reconnect_Device;
    static constexpr _COSAPI_DATA_BLOB* R::*list[] = {&R::deviceItem};
};

// Derived from the member list: 2, 10, 1 and 1 for the four records. It sizes the input array that
// buildRecord takes, so a builder passing the wrong number of inputs fails to compile.
template <class R>
constexpr size_t kBlobCount = sizeof(BlobMembers<R>::list) / sizeof(BlobMembers<R>::list[0]);

// One caller byte range. It is copied into a blob and never kept or owned.
struct Input {
    const uint8_t* data;
    size_t len;
};

// Releases every member that is set, deletes the record, NULLs the pointer.
template <class R>
uint32_t freeRecord(R** record) {
    // Rejects both a NULL handle and a handle that points at NULL.
    if (record == nullptr || *record == nullptr) return COSRet::ARGUMENTBAD;
    R* r = *record;
    // NULL members are skipped. A record from a build that failed partway still has NULL in every
    // member it never reached.
    for (auto member : BlobMembers<R>::list)
        if (r->*member != nullptr) COSAPI_DataBlob_Free(&(r->*member));
    // The caller's pointer is cleared after the delete, so the same record cannot be freed a
    // second time through it.
    delete r;
    *record = nullptr;
    return COSRet::OK;
}

// A new record holding copies of the inputs, in member order.
template <class R>
uint32_t buildRecord(const Input (&inputs)[kBlobCount<R>], R** out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    // Every input is checked before anything is allocated. A NULL pointer or a zero length
    // anywhere therefore leaves *out untouched and allocates nothing.
    for (const Input& p : inputs)
        if (p.data == nullptr || p.len == 0) return COSRet::ARGUMENTBAD;
    // R{} zero-initialises every blob pointer. After a mid-build failure, that is what lets
    // freeRecord tell the members that were made from those that were not.
    R* r = new (std::nothrow) R{};
    if (r == nullptr) return COSRet::HOST_MEMORY;
    for (size_t i = 0; i < kBlobCount<R>; ++i) {
        // A reference to the member itself, so COSAPI_DataBlob_New writes the new blob straight
        // into the record.
        _COSAPI_DATA_BLOB*& blob = r->*BlobMembers<R>::list[i];
        uint32_t rv = COSAPI_DataBlob_New(&blob);
        // Set runs only when New succeeded. Either failure falls through with its own code.
        if (rv == COSRet::OK) rv = COSAPI_DataBlob_Set(blob, inputs[i].data, inputs[i].len);
        if (rv != COSRet::OK) {
            // Releases the blobs made so far, including one whose Set failed, and then the record.
            // The failing call's code is returned rather than freeRecord's.
            freeRecord(&r);
            return rv;
        }
    }
    *out = r;
    return COSRet::OK;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Record builders

uint32_t COSAPI_SDCP_Handshake_Host_New(const uint8_t* item1, size_t len1, const uint8_t* item2, size_t len2,
                                        _COSAPI_SDCP_Handshake_Host** out) {
    return buildRecord<_COSAPI_SDCP_Handshake_Host>({{item1, len1}, {item2, len2}}, out);
}

uint32_t COSAPI_SDCP_Handshake_Device_New(const uint8_t* item1, size_t len1, const uint8_t* item2, size_t len2,
                                          const uint8_t* caCert1, size_t caLen1, const uint8_t* caCert2,
                                          size_t caLen2, const uint8_t* publicKey1, size_t keyLen1,
                                          const uint8_t* publicKey2, size_t keyLen2, const uint8_t* hash,
                                          size_t hashLen, const uint8_t* signature1, size_t sigLen1,
                                          const uint8_t* signature2, size_t sigLen2, const uint8_t* finalItem,
                                          size_t finalLen, _COSAPI_SDCP_Handshake_Device** out) {
    // The brace order must match BlobMembers' list: the first pair becomes deviceItem1 and the
    // last becomes finalItem.
    return buildRecord<_COSAPI_SDCP_Handshake_Device>({{item1, len1},
                                                       {item2, len2},
                                                       {caCert1, caLen1},
                                                       {caCert2, caLen2},
                                                       {publicKey1, keyLen1},
                                                       {publicKey2, keyLen2},
                                                       {hash, hashLen},
                                                       {signature1, sigLen1},
                                                       {signature2, sigLen2},
                                                       {finalItem, finalLen}},
                                                      out);
}

uint32_t COSAPI_SDCP_Reconnect_Host_New(const uint8_t* item, size_t len, _COSAPI_SDCP_Reconnect_Host** out) {
    return buildRecord<_COSAPI_SDCP_Reconnect_Host>({{item, len}}, out);
}

uint32_t COSAPI_SDCP_Reconnect_Device_New(const uint8_t* item, size_t len, _COSAPI_SDCP_Reconnect_Device** out) {
    return buildRecord<_COSAPI_SDCP_Reconnect_Device>({{item, len}}, out);
}

// The four releasers share freeRecord, so each returns ARGUMENTBAD for NULL or *NULL.
uint32_t COSAPI_SDCP_Handshake_Host_Free(_COSAPI_SDCP_Handshake_Host** record) { return freeRecord(record); }
uint32_t COSAPI_SDCP_Handshake_Device_Free(_COSAPI_SDCP_Handshake_Device** record) { return freeRecord(record); }
uint32_t COSAPI_SDCP_Reconnect_Host_Free(_COSAPI_SDCP_Reconnect_Host** record) { return freeRecord(record); }
uint32_t COSAPI_SDCP_Reconnect_Device_Free(_COSAPI_SDCP_Reconnect_Device** record) { return freeRecord(record); }

// ---------------------------------------------------------------------------
// Secure-connection operations

uint32_t COSAPI_SDCP_GetCertSizes(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t* size1, size_t* size2,
                                  size_t* size3) {
    // Each operation below hands the connection and COSInstance's FPAPI member to forward. The
    // lambda then calls the matching FPAPI method with the handle h that forward supplies, passing
    // the caller's arguments unchanged.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.get_cert_sizes(h, ctx, size1, size2, size3); });
}

uint32_t COSAPI_SDCP_ConnectSecure(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_SDCP_Handshake_Host* host, _COSAPI_SDCP_Handshake_Device** out) {
    // Reads the host record and lets FPAPI produce the device record into *out.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.connect_secure(h, ctx, host, out); });
}

uint32_t COSAPI_SDCP_ReonnectSecure(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                    const _COSAPI_SDCP_Reconnect_Host* host, _COSAPI_SDCP_Reconnect_Device** out) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.reconnect_secure(h, ctx, host, out); });
}

uint32_t COSAPI_SDCP_EnrollBegin(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_DATA_BLOB** out) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.enroll_begin(h, ctx, out); });
}

uint32_t COSAPI_SDCP_EnrollCommit(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.enroll_commit(h, ctx, in); });
}

uint32_t COSAPI_SDCP_EnrollDiscard(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.enroll_discard(h, ctx); });
}

uint32_t COSAPI_SDCP_IdentifyConfirm(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in,
                                     _COSAPI_DATA_BLOB** out1, _COSAPI_DATA_BLOB** out2) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.identify_confirm(h, ctx, in, out1, out2); });
}

// The finger type is passed through with no range check here.
uint32_t COSAPI_SDCP_GetSecureFPList(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                     _COSAPI_SDCP_SecureFingerType type, _COSAPI_FPRecord* out, size_t* count) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.get_secure_fp_list(h, ctx, type, out, count); });
}

uint32_t COSAPI_SDCP_SetCertProtect(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t flag) {
    // Any non-zero byte becomes true, for example 0x02; only 0 gives false.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.set_cert_protect(h, ctx, flag != 0); });
}

}  // extern "C"

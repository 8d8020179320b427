// A customer scheme for template and finger data. Every operation is required.
#pragma once

#include "APICommon.h"

// Used through a pointer: the virtual destructor lets a derived object be deleted through
// HLNVAPI*, and copying is deleted so one object is never duplicated.
class HLNVAPI {
public:
    HLNVAPI() = default;
    HLNVAPI(const HLNVAPI&) = delete;
    HLNVAPI& operator=(const HLNVAPI&) = delete;
    virtual ~HLNVAPI() = default;

    // Each operation takes one connection's handle and context and returns a COSRet code; the FP
    // module implementation requires an index record for every per-finger call and rejects any
    // other with ARGUMENTBAD.
    virtual uint32_t setSelfData(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) = 0;
    virtual uint32_t setTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                 const uint8_t* data, size_t len) = 0;
    // The getters take the capacity of out in *len; the FP module hands out and len to
    // CmdSet_CopyOut unchecked apart from len being non-null.
    virtual uint32_t getTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                 uint8_t* out, size_t* len) = 0;
    virtual uint32_t setHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                             const uint8_t* hash, size_t len) = 0;
    virtual uint32_t getHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, uint8_t* out,
                             size_t* len) = 0;
    virtual uint32_t setFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                   const char* name) = 0;
    virtual uint32_t getFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                   char* out, size_t* len) = 0;
    virtual uint32_t sendFidoCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                     uint8_t* out, size_t* outLen) = 0;
    // The flag travels as one byte: the FP module sends any nonzero value as set and reads back
    // only 1 or 0.
    virtual uint32_t setMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t flag) = 0;
    virtual uint32_t getMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t* flag) = 0;
};

// Library-internal side of the C interface: the connection record, the
// context helpers and the seams the library's own tests use. Not part of the
// library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "COSAPI.h"
#include "COSInstance.h"

// The connection handle returned by COSAPI_Connect.
struct _COSAPIContext {
    void* devHandle;        // the _deviceIoHandle of DeviceIo_Connect_Ex
    COSInstance* instance;  // owned
    uint32_t cosType;
    char path[sizeof(_COSAPI_ENUM_ELEMENT::name)];  // the device path connected (empty: none named)
};

// Library-wide setting byte stored by COSAPI_SetLibraryConfigure; nothing
// reads it.
extern uint8_t g_COSAPI_LibConfigure;

// Allocates a zeroed context and builds the connection's objects for the COS
// type. NULL out: ARGUMENTBAD. On failure *out is NULL and nothing is left.
uint32_t COSAPI_Inner_InitContext(_COSAPIContext** out, void* devHandle, _COSAPI_COSTYPE cosType);
// Releases the instance and frees the context; never closes the device
// handle. NULL gives 0.
uint32_t COSAPI_Inner_FreeContext(_COSAPIContext* conn);

// True for the disk device types.
bool COSAPI_Inner_IsDiskDevice(_DEV_DEVTYPE type);
// Splits a composite disk name of the shape x&A&y&B&N...#C into A, B, C and
// the number N. Missing separators: DEVNAME_PARSE_FAIL; unreadable number or
// any NULL pointer: ARGUMENTBAD; a part that does not fit its buffer with its
// NUL: BUFFER_TOO_SMALL.
uint32_t COSAPI_Inner_GetDiskSeperateNames(const char* name, char* first, size_t firstCap, char* second,
                                           size_t secondCap, char* third, size_t thirdCap, size_t* number);
// Compares two composite disk names: *same = 1 when A, B and C agree, and
// then *newer = 1 when the old number is below the new one (unsigned).
uint32_t VX_COSAPI_Inner_IsDiskNameNeedUpdate(const char* oldName, const char* newName, uint8_t* same,
                                              uint8_t* newer);

// --- Test seams -----------------------------------------------------------

// Builds the objects of a connection (the factory by default).
typedef uint32_t (*COSAPI_InstanceMaker)(void* devHandle, _COSAPI_COSTYPE cosType, COSInstance** out);
// Makes COSAPI_Inner_InitContext use maker (NULL: the factory again) and
// returns the one in use before. For test set-up only; not thread-safe.
COSAPI_InstanceMaker COSAPI_Internal_SetInstanceMaker(COSAPI_InstanceMaker maker);

// A connection over the given handle and instance (taken over), as
// COSAPI_Connect would return it; NULL when out of memory (the instance is
// then released). Free it with COSAPI_Inner_FreeContext.
_COSAPIContext* COSAPI_Internal_NewContext(void* devHandle, COSInstance* instance, _COSAPI_COSTYPE cosType);

// Waits at most `ms` until every connection whose close COSAPI_DisConnect
// left to a thread of its own (a cancelled worker still read the device's
// answers) is closed and freed: 1, else 0. For tests.
uint32_t COSAPI_Internal_WaitLateCloses(uint64_t ms);

// --- Forwarding helpers of the entry points --------------------------------

namespace cosapi_detail {

// Runs f() and keeps C++ exceptions from crossing the C interface: an
// allocation failure becomes HOST_MEMORY, anything else UNKOWN.
template <class F>
uint32_t guard(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    } catch (...) {
        return COSRet::UNKOWN;
    }
}

// The forwarding rule: NULL connection ARGUMENTBAD; no object of the kind
// NOT_SUPPORTED; otherwise f(object, device handle) and its result. A
// command of another object than the fingerprint one first waits, as the
// fingerprint object's own commands do, until no cancelled background
// operation's worker reads the answers on the connection
// (FPAPI::commandMayGo): DEV_BUSY, nothing sent, when one still does.
template <class I, class F>
uint32_t forward(_COSAPIContext* conn, I* COSInstance::*member, F&& f) noexcept {
    if (conn == nullptr) return COSRet::ARGUMENTBAD;
    I* api = conn->instance != nullptr ? conn->instance->*member : nullptr;
    if (api == nullptr) return COSRet::NOT_SUPPORTED;
    return guard([&] {
        if constexpr (!std::is_same<I, FPAPI>::value) {
            FPAPI* fp = conn->instance->m_fpAPI;
            const uint32_t rv = fp != nullptr ? fp->commandMayGo() : static_cast<uint32_t>(COSRet::OK);
            if (rv != COSRet::OK) return rv;
        }
        return f(*api, conn->devHandle);
    });
}

}  // namespace cosapi_detail

/*
 * Default mutex setup and the two context copies shared by the bindings. Each copy zeroes its
 * destination for a null source and skips the copy when source and destination are the same
 * address.
 */
#include "BaseAPIEx.h"

#include <cstring>

#include "COSCommon.h"

// Returns OK without using its arguments, so families without a lock can inherit it.
uint32_t BaseAPIEx::initCommunicateMutex(const uint8_t* /*devPath*/, size_t /*len*/) { return COSRet::OK; }

uint32_t BaseAPIEx::init_devctx(const _cosDeviceContext* src, _deviceContext* dst) {
    if (dst == nullptr) return COSRet::ARGUMENTBAD;
    if (src == nullptr) {
        std::memset(dst, 0, sizeof(*dst));
        return COSRet::OK;
    }
    // Every field, as one copy of the whole record.
    if (src != dst) std::memcpy(dst, src, sizeof(*dst));
    return COSRet::OK;
}

uint32_t BaseAPIEx::init_cosctx(const _cosDeviceContext* src, _cosDeviceContext* dst) {
    if (dst == nullptr) return COSRet::ARGUMENTBAD;
    if (src == nullptr)
        std::memset(dst, 0, sizeof(*dst));
    else if (src != dst)
        std::memcpy(dst, src, sizeof(*dst));
    return COSRet::OK;
}

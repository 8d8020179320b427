#include "BaseAPIEx.h"

#include <cstring>

#include "COSCommon.h"

uint32_t BaseAPIEx::initCommunicateMutex(const uint8_t* /*devPath*/, size_t /*len*/) { return COSRet::OK; }

uint32_t BaseAPIEx::init_devctx(const _cosDeviceContext* src, _deviceContext* dst) {
    if (dst == nullptr) return COSRet::ARGUMENTBAD;
    if (src == nullptr) {
        std::memset(dst, 0, sizeof(*dst));
        return COSRet::OK;
    }
    if (src == dst) return COSRet::OK;
    dst->mode = src->mode;
    dst->specialOp = src->specialOp;
    dst->specialParam = src->specialParam;
    dst->reserved1 = src->reserved1;
    dst->serialPort = src->serialPort;
    dst->timeout = src->timeout;
    dst->reserved2 = src->reserved2;
    dst->lun = src->lun;
    std::memcpy(dst->reserved3, src->reserved3, sizeof(dst->reserved3));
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

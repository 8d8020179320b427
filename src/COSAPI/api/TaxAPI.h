// Tax disk. Every operation defaults to NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// Base for tax-disk implementations. A device class overrides the operations it supports, and any
// operation left as it is answers NOT_SUPPORTED without touching its arguments.
class TaxAPI {
public:
    TaxAPI() = default;
    // Copying is deleted, so an implementation holding a borrowed binding or an owned parser
    // cannot be duplicated through the base.
    TaxAPI(const TaxAPI&) = delete;
    TaxAPI& operator=(const TaxAPI&) = delete;
    // Virtual, so deleting an implementation through a TaxAPI pointer runs its own destructor.
    virtual ~TaxAPI() = default;

    virtual uint32_t getChallenge(void*, _cosDeviceContext*, uint8_t* /*out*/, size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t initKey(void*, _cosDeviceContext*, uint8_t* /*data*/, size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t importManagePubKey(void*, _cosDeviceContext*, const uint8_t* /*key*/, size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // An override reports the answer's length through the size_t pointer.
    virtual uint32_t readProtectPubKey(void*, _cosDeviceContext*, uint8_t* /*out*/, size_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t exportKeys(void*, _cosDeviceContext*, uint8_t /*type*/, uint8_t* /*out*/, size_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t internalAuth(void*, _cosDeviceContext*, const uint8_t* /*in*/, size_t, uint8_t* /*out*/,
                                  size_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t openDiskOnline(void*, _cosDeviceContext*, const uint8_t* /*in*/, size_t, uint8_t* /*out*/,
                                    size_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t openDiskOffline(void*, _cosDeviceContext*, const uint8_t* /*in*/, size_t, uint8_t* /*out*/,
                                     size_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Takes two input buffers and a type selector; each override decides which buffer it sends.
    virtual uint32_t externalAuth(void*, _cosDeviceContext*, uint8_t /*type*/, const uint8_t* /*a*/, size_t,
                                  const uint8_t* /*b*/, size_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getAuthState(void*, _cosDeviceContext*, uint32_t /*type*/, uint32_t* /*state*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // These three take no buffers; state and mode travel only through the integer arguments and
    // pointers.
    virtual uint32_t clearAuthState(void*, _cosDeviceContext*) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t setWorkMode(void*, _cosDeviceContext*, uint8_t /*mode*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t getWorkMode(void*, _cosDeviceContext*, uint8_t* /*mode*/) { return COSRet::NOT_SUPPORTED; }
};

// Bank TF card. Every operation defaults to NOT_SUPPORTED; lengths are 32-bit.
#pragma once

#include "APICommon.h"

// Base of the bank TF card objects. A subclass overrides what its card offers, and any call it
// leaves out returns NOT_SUPPORTED before an argument is read, so null pointers and bad indices
// are never reported as ARGUMENTBAD here.
class RTQMAPI {
public:
    RTQMAPI() = default;
    RTQMAPI(const RTQMAPI&) = delete;
    RTQMAPI& operator=(const RTQMAPI&) = delete;
    // Virtual, so an object of a subclass can be deleted through an RTQMAPI pointer.
    virtual ~RTQMAPI() = default;

    // The base writes nothing to out or len, so a caller must check the result before reading
    // either.
    virtual uint32_t getKeyID(void*, _cosDeviceContext*, uint32_t /*index*/, uint8_t* /*out*/, uint32_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t keyLoaded(void*, _cosDeviceContext*, uint32_t /*index*/, uint8_t* /*loaded*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // The three unnamed 32-bit values are ignored here; their meaning is fixed only by an
    // override.
    virtual uint32_t genKeyPair(void*, _cosDeviceContext*, uint32_t, uint32_t, uint32_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t exportPubKey(void*, _cosDeviceContext*, uint32_t /*index*/, uint8_t* /*out*/,
                                  uint32_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t importMainKey(void*, _cosDeviceContext*, const uint8_t*, const uint8_t*, uint32_t, uint32_t,
                                   uint32_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t importWorkKey(void*, _cosDeviceContext*, const uint8_t*, const uint8_t*, uint32_t, uint32_t,
                                   uint32_t, uint8_t, uint8_t) {
        return COSRet::NOT_SUPPORTED;
    }
    // Both cipher calls leave out and outLen untouched in the base, so on NOT_SUPPORTED outLen
    // keeps the caller's value.
    virtual uint32_t encryptWithWorkKey(void*, _cosDeviceContext*, const uint8_t* /*in*/, uint32_t,
                                        const uint8_t* /*iv*/, uint8_t* /*out*/, uint32_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t decryptWithWorkKey(void*, _cosDeviceContext*, const uint8_t* /*in*/, uint32_t,
                                        const uint8_t* /*iv*/, uint8_t* /*out*/, uint32_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Takes no arguments beyond handle and context; the base does nothing to the card.
    virtual uint32_t destroySEKey(void*, _cosDeviceContext*) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t whoAmI(void*, _cosDeviceContext*, uint8_t* /*out*/, uint32_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getFlashID(void*, _cosDeviceContext*, uint8_t* /*out*/, uint32_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t writeCert(void*, _cosDeviceContext*, uint32_t /*index*/, const uint8_t* /*cert*/, uint32_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t deleteCert(void*, _cosDeviceContext*, uint32_t /*index*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t readCert(void*, _cosDeviceContext*, uint32_t /*index*/, uint8_t* /*out*/, uint32_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getFreeSpaceSize(void*, _cosDeviceContext*, uint32_t* /*size*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // As with destroySEKey, the base erases nothing and reports NOT_SUPPORTED.
    virtual uint32_t deleteAllCerts(void*, _cosDeviceContext*) { return COSRet::NOT_SUPPORTED; }
};

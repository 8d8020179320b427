// PIN management. Every operation defaults to NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// Base of every PIN implementation. Each method returns NOT_SUPPORTED, so a subclass overrides
// only the operations its device offers. Copying is deleted and the destructor is virtual, so
// objects are handled through base pointers and deleted through them.
class AuthAPI {
public:
    AuthAPI() = default;
    AuthAPI(const AuthAPI&) = delete;
    AuthAPI& operator=(const AuthAPI&) = delete;
    virtual ~AuthAPI() = default;

    // Parameters are unnamed because the default touches none of them.
    virtual uint32_t initPIN(void*, _cosDeviceContext*, uint8_t /*pinType*/, const uint8_t* /*pin*/, size_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t verifyPIN(void*, _cosDeviceContext*, uint8_t /*pinType*/, const uint8_t* /*pin*/, size_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t changePIN(void*, _cosDeviceContext*, uint8_t /*pinType*/, const uint8_t* /*oldPin*/, size_t,
                               const uint8_t* /*newPin*/, size_t) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t reloadPIN(void*, _cosDeviceContext*, uint8_t /*pinType*/, const uint8_t* /*pin*/, size_t,
                               uint8_t /*secondType*/, const uint8_t* /*secondPin*/, size_t) {
        return COSRet::NOT_SUPPORTED;
    }
    // The default leaves count unwritten, so callers must check the return code before reading it.
    virtual uint32_t getRetryCount(void*, _cosDeviceContext*, uint8_t /*pinType*/, size_t* /*count*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getPINInitState(void*, _cosDeviceContext*, uint8_t /*pinType*/, uint8_t* /*state*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t clearPINState(void*, _cosDeviceContext*, uint8_t /*pinType*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t getPINVerifyState(void*, _cosDeviceContext*, uint8_t /*pinType*/, uint8_t* /*state*/) {
        return COSRet::NOT_SUPPORTED;
    }
};

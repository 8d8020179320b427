// Device management: device information, initialisation, firmware loading,
// the channel key and raw pass-through.
//
// Every slot has a fixed typed signature, so an implementation can never read
// more arguments than its caller passed. A family with further firmware forms
// (several images) offers them as members of its own.
#pragma once

#include "APICommon.h"

// Framing of sendCommandEx.
enum _COSAPI_CMDSET_TYPE : uint32_t {
    COSAPI_CMDSET_MODULE = 1,      // module binary command set
    COSAPI_CMDSET_RAWSTREAM = 2,   // raw byte stream
    COSAPI_CMDSET_DISK = 3,        // disk binary command set
    COSAPI_CMDSET_LOCKMODULE = 4,  // lock-module binary command set
};

// Modes of toLoader and updateCOS.
constexpr int COSAPI_TOLOADER_MODE_V1 = 1;
constexpr int COSAPI_TOLOADER_MODE_V2 = 3;
constexpr int COSAPI_UPDATECOS_MODE_IMAGE = 1;

class DevAPI {
public:
    DevAPI() = default;
    DevAPI(const DevAPI&) = delete;
    DevAPI& operator=(const DevAPI&) = delete;
    virtual ~DevAPI() = default;

    // Required: the _COSAPI_DevInfo flag bits getDeviceInfo fills.
    virtual uint32_t getSupportedDevInfo(uint32_t* mask) = 0;
    // Required: fills the fields the flags select.
    virtual uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                   _COSAPI_DevInfo* info) = 0;

    virtual uint32_t formatDevice(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint8_t /*mode*/,
                                  const uint8_t* /*data*/, size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t signWithSM2(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*in*/,
                                 size_t /*inLen*/, uint8_t* /*sig*/, size_t* /*sigLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Runs once after connect with the device path and its buffer size (512).
    virtual uint32_t initdevice(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*name*/,
                                size_t /*len*/) {
        return COSRet::OK;
    }
    // Ends the connection's use of the device: the class's own close-down
    // (closeDown), then the transport close, which is made whatever the
    // close-down gave. Returns the first failure (a transport close failure
    // converted). *transportClosed (may be null) tells whether the transport
    // handle is closed and freed: it stays open only when the transport's
    // own close failed, and is then the caller's to close (once).
    uint32_t uninitdevice(void* handle, _cosDeviceContext* ctx, bool* transportClosed = nullptr);

    virtual uint32_t clearCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t downloadCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*image*/,
                                 size_t /*len*/, ProgressCallback /*cb*/, void* /*cbArg*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Implementations accept mode 1 and answer ARGUMENTBAD otherwise.
    virtual uint32_t updateCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*image*/,
                               size_t /*len*/, ProgressCallback /*cb*/, void* /*cbArg*/, int /*mode*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // a and b are ignored by the implementations; mode 1 (or 3 where offered).
    virtual uint32_t toLoader(void* /*handle*/, _cosDeviceContext* /*ctx*/, size_t /*a*/, size_t /*b*/,
                              int /*mode*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getChallenge(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint8_t* /*out*/,
                                  size_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t externalAuth(void* /*handle*/, _cosDeviceContext* /*ctx*/, int /*mode*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t writeISO(void* /*handle*/, _cosDeviceContext* /*ctx*/, size_t /*offset*/,
                              const uint8_t* /*data*/, size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t readISO(void* /*handle*/, _cosDeviceContext* /*ctx*/, size_t /*offset*/, uint8_t* /*buf*/,
                             size_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t writeSN(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*sn*/,
                             size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t switchSerialParameter(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint32_t /*baud*/,
                                           uint8_t /*flowControl*/, uint8_t /*dataBits*/, uint8_t /*parity*/,
                                           uint8_t /*stopBits*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Note for module families: with the module's secure-channel feature clear,
    // a channel-key request returns 0 and changes nothing (frames stay plain).
    virtual uint32_t setCommCryptKey(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*key*/,
                                     size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t importCommCryptKey(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*data*/,
                                        size_t /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    // Whether frames of the connection are encrypted now (*active 1) or go
    // in plaintext (0): the answer a successful setCommCryptKey cannot give.
    virtual uint32_t getCommCryptState(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint8_t* /*active*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t sendCommand(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*in*/,
                                 size_t /*inLen*/, uint8_t* /*out*/, size_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t sendCommandEx(void* /*handle*/, _cosDeviceContext* /*ctx*/, _COSAPI_CMDSET_TYPE /*type*/,
                                   const uint8_t* /*in*/, size_t /*inLen*/, uint8_t* /*out*/,
                                   size_t* /*outLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t shuffle(void* /*handle*/, _cosDeviceContext* /*ctx*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t setUSBSelectiveSuspend(void* /*handle*/, _cosDeviceContext* /*ctx*/, size_t /*value*/) {
        return COSRet::NOT_SUPPORTED;
    }

protected:
    // What the class does with the device before its transport closes
    // (default: nothing). It never closes the transport itself: uninitdevice
    // does that, once, whatever this returns.
    virtual uint32_t closeDown(void* /*handle*/, _cosDeviceContext* /*ctx*/) { return COSRet::OK; }
};

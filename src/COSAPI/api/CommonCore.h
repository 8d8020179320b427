// Abstract per-COS-type factory. A Core makes the connection's binding
// (getUserBaseAPI) and one object per API kind its device kind offers; every
// getter takes the binding through getBaseAPI, so all objects of one
// connection share one binding. The Core never deletes the binding: on
// success the connection bundle takes it over, on failure the factory
// deletes it.
#pragma once

#include <cstdint>

#include "AuthAPI.h"
#include "COSAPI_Types.h"
#include "DevAPI.h"
#include "DiskAPI.h"
#include "EWalletAPI.h"
#include "FPAPI.h"
#include "HLNVAPI.h"
#include "PrinterAPI.h"
#include "RTQMAPI.h"
#include "ReaderAPI.h"
#include "SKFAPI.h"
#include "SPIAPI.h"
#include "TaxAPI.h"
#include "TestAPI.h"

class BaseAPIEx;

class CommonCore {
public:
    explicit CommonCore(_COSAPI_COSTYPE cosType) : cosType(cosType) {}
    CommonCore(const CommonCore&) = delete;
    CommonCore& operator=(const CommonCore&) = delete;
    // Leaves the cached binding alone.
    virtual ~CommonCore() = default;

    // Creates a new binding of the family on every call.
    virtual uint32_t getUserBaseAPI(BaseAPIEx** out) = 0;
    // No class implements the e-wallet interface: the slot is always empty.
    virtual uint32_t getEWalletAPI(EWalletAPI** out) final { return getNullAPI(out); }
    virtual uint32_t getFPAPI(FPAPI** out) { return getNullAPI(out); }
    virtual uint32_t getAuthAPI(AuthAPI** out) { return getNullAPI(out); }
    virtual uint32_t getDevAPI(DevAPI** out) { return getNullAPI(out); }
    virtual uint32_t getSKFAPI(SKFAPI** out) { return getNullAPI(out); }
    virtual uint32_t getDiskAPI(DiskAPI** out) { return getNullAPI(out); }
    virtual uint32_t getTestAPI(TestAPI** out) { return getNullAPI(out); }
    virtual uint32_t getReaderAPI(ReaderAPI** out) { return getNullAPI(out); }
    virtual uint32_t getRTQMAPI(RTQMAPI** out) { return getNullAPI(out); }
    virtual uint32_t getTaxAPI(TaxAPI** out) { return getNullAPI(out); }
    virtual uint32_t getPrinterAPI(PrinterAPI** out) { return getNullAPI(out); }
    virtual uint32_t getHLNVAPI(HLNVAPI** out) { return getNullAPI(out); }
    virtual uint32_t getSPIAPI(SPIAPI** out) { return getNullAPI(out); }

    // The Core's one binding, made through getUserBaseAPI on first use.
    uint32_t getBaseAPI(BaseAPIEx** out) {
        if (out == nullptr) return COSRet::ARGUMENTBAD;
        if (m_baseAPI == nullptr) {
            BaseAPIEx* made = nullptr;
            uint32_t rv = getUserBaseAPI(&made);
            if (rv != COSRet::OK) return rv;
            if (made == nullptr) return COSRet::BASEAPI_INVALID;
            m_baseAPI = made;
        }
        *out = m_baseAPI;
        return COSRet::OK;
    }

    _COSAPI_COSTYPE getCOSType() const { return cosType; }

protected:
    // The kind is absent: *out = NULL, success.
    template <class T>
    static uint32_t getNullAPI(T** out) {
        if (out == nullptr) return COSRet::ARGUMENTBAD;
        *out = nullptr;
        return COSRet::OK;
    }

    BaseAPIEx* m_baseAPI = nullptr;  // cached binding, not owned
    uint32_t cosType;
};

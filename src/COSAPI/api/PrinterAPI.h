// Printer. Both operations default to NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// Base of the printer objects. The defaults read none of their arguments, so even null pointers
// get NOT_SUPPORTED. Copying is deleted, so an object is passed by pointer or reference.
class PrinterAPI {
public:
    PrinterAPI() = default;
    PrinterAPI(const PrinterAPI&) = delete;
    PrinterAPI& operator=(const PrinterAPI&) = delete;
    virtual ~PrinterAPI() = default;

    virtual uint32_t setPrinterConfig(void*, _cosDeviceContext*, const char* /*config*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getPrinterConfig(void*, _cosDeviceContext*, char* /*out*/, size_t /*size*/) {
        return COSRet::NOT_SUPPORTED;
    }
};

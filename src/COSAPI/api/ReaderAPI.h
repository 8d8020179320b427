// Card readers. Every operation is required; the first argument after
// (handle, ctx) selects the card.
#pragma once

#include "APICommon.h"

// Abstract card-reader interface; copying is deleted and the destructor is virtual, so
// implementations can be deleted through a ReaderAPI pointer.
class ReaderAPI {
public:
    ReaderAPI() = default;
    ReaderAPI(const ReaderAPI&) = delete;
    ReaderAPI& operator=(const ReaderAPI&) = delete;
    virtual ~ReaderAPI() = default;

    // The answer-to-reset is returned through atr and atrLen, as it is by both resets.
    virtual uint32_t powerOn(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                             size_t* atrLen) = 0;
    virtual uint32_t powerOff(void* handle, _cosDeviceContext* ctx, unsigned long card) = 0;
    // Sends one APDU to the selected card and returns its response through out and outLen.
    virtual uint32_t sendAPDU(void* handle, _cosDeviceContext* ctx, unsigned long card, const uint8_t* apdu,
                              size_t len, uint8_t* out, size_t* outLen) = 0;
    virtual uint32_t warmReset(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                               size_t* atrLen) = 0;
    virtual uint32_t coldReset(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                               size_t* atrLen) = 0;
};

// An SPI bridge to a sensor. Every operation is required.
#pragma once

#include "APICommon.h"

// Pure interface that implementations cannot copy or assign. Each operation takes the caller's
// device handle and context and returns a uint32_t status.
class SPIAPI {
public:
    SPIAPI() = default;
    SPIAPI(const SPIAPI&) = delete;
    SPIAPI& operator=(const SPIAPI&) = delete;
    virtual ~SPIAPI() = default;

    virtual uint32_t sensorSetReset(void* handle, _cosDeviceContext* ctx, uint8_t level) = 0;
    virtual uint32_t setCS(void* handle, _cosDeviceContext* ctx, uint8_t level) = 0;
    virtual uint32_t spiWrite(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) = 0;
    // len is in-out: it holds the requested byte count going in and the delivered count coming
    // out.
    virtual uint32_t spiRead(void* handle, _cosDeviceContext* ctx, uint8_t* buf, size_t* len) = 0;
    virtual uint32_t getIntLevel(void* handle, _cosDeviceContext* ctx, uint8_t* level) = 0;
};

// Device-feature decoding (no device handle). Both forms default to
// NOT_SUPPORTED.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"

class COSFeature {
public:
    COSFeature() = default;
    COSFeature(const COSFeature&) = delete;
    COSFeature& operator=(const COSFeature&) = delete;
    virtual ~COSFeature() = default;

    virtual uint32_t setFeatures(const uint8_t* /*data*/, size_t /*len*/, const uint8_t* /*id*/, size_t /*idLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t setFeatures(_COSAPI_COSTYPE /*cosType*/, const uint8_t* /*data*/, size_t /*len*/,
                                 const uint8_t* /*id*/, size_t /*idLen*/) {
        return COSRet::NOT_SUPPORTED;
    }
};

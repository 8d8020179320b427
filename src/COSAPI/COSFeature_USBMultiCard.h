// Feature decoder of the HID multi-card device: checks the feature data and
// records the host byte order; nothing else is stored.
#pragma once

#include "COSFeature.h"

class COSFeature_USBMultiCard : public COSFeature {
public:
    COSFeature_USBMultiCard();

    using COSFeature::setFeatures;
    // 0 when data is not NULL and holds at least 4 bytes, else ARGUMENTBAD.
    uint32_t setFeatures(const uint8_t* data, size_t len, const uint8_t* id, size_t idLen) override;

    uint8_t hostLittleEndian;
    uint8_t flag = 0;
};

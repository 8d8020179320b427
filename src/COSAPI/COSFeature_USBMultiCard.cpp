/*
 * Records the host byte order at construction; setFeatures only checks that feature data holds
 * four bytes, storing none.
 */
#include "COSFeature_USBMultiCard.h"

#include "CommUtil.h"

COSFeature_USBMultiCard::COSFeature_USBMultiCard()
    : hostLittleEndian(static_cast<uint8_t>(CommUtil_IsLittleEndian())) {}

uint32_t COSFeature_USBMultiCard::setFeatures(const uint8_t* data, size_t len, const uint8_t* /*id*/,
                                              size_t /*idLen*/) {
    return (data != nullptr && len >= 4) ? COSRet::OK : COSRet::ARGUMENTBAD;
}

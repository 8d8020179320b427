// Feature decoder of the fingerprint modules: turns the firmware family,
// version and edition of a connected module into capability flags and a
// customer code. One decoder per module connection; the module binding points
// at it so the fingerprint, test and channel code can consult it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSFeature.h"

// A COSFeature, so that the bindings holding their family's decoder by the
// base class (HID, QFort) can hold this one.
class COSFeature_FPModule : public COSFeature {
public:
    COSFeature_FPModule() = default;
    COSFeature_FPModule(const COSFeature_FPModule&) = delete;
    COSFeature_FPModule& operator=(const COSFeature_FPModule&) = delete;
    ~COSFeature_FPModule() override = default;
    using COSFeature::setFeatures;

    // ver: firmware-version bytes (low nibble of ver[0] = family: 1 Y7,
    // 2-4 Tarn, 5 WQN; ver[2..3] big-endian version number); id: 16 bytes of
    // module id whose byte 6 is the edition character. A second call only adds
    // flags and overwrites the customer code.
    uint32_t setFeatures(_COSAPI_COSTYPE cosType, const uint8_t* ver, size_t verLen, const uint8_t* id,
                         size_t idLen) override;

    // 0 for the serial-line module COS types, IN_DATA_INVALID otherwise.
    static uint32_t isSerialCOSType(_COSAPI_COSTYPE cosType);

    // Encrypted command channel available. When clear, a channel-key request
    // returns 0 and changes nothing.
    uint8_t secureChannel = 0;
    uint8_t listVerify = 0;    // verification against a list in one command
    uint8_t deviceCheck = 0;   // device-validity command answered
    uint8_t levelTwoFeature = 0;
    uint8_t spareFeature = 0;
    uint8_t pidFromModule = 0;  // module reports its own product id (A7)
    uint8_t levelFourFeature1 = 0;
    uint32_t customerCode = 0xFFFF;  // 0xFFFF: no customer known
    uint8_t levelFourFeature2 = 0;
    uint8_t levelFourFeature3 = 0;
    uint8_t levelFourFeature4 = 0;
    uint8_t levelFourFeature5 = 0;

protected:
    uint32_t setY7Features(const uint8_t* ver, size_t verLen, const uint8_t* id, size_t idLen);
    uint32_t setY7Customers(_COSAPI_COSTYPE cosType, const uint8_t* id, size_t idLen);
    uint32_t setTarnFeatures(const uint8_t* ver, size_t verLen);
    uint32_t setTarnCustomers(_COSAPI_COSTYPE cosType, const uint8_t* ver, size_t verLen);
    uint32_t setWQNFeatures(const uint8_t* ver, size_t verLen);

private:
    void setSLD() { secureChannel = listVerify = deviceCheck = 1; }
    void setLevelFour() {
        levelFourFeature1 = levelFourFeature2 = levelFourFeature3 = levelFourFeature4 = levelFourFeature5 = 1;
    }
};

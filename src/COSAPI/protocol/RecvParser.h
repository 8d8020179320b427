// Status parsers: tables from a device's status word or status byte to a COS
// return code. Stateless: every operation is static. Some API objects still
// hold an instance and test that it is there before sending.
#pragma once

#include <cstdint>

// ISO 7816 / SKF status words of smart keys and the fingerprint state byte.
class RecvParser_SKF {
public:
    // SW1 in the high byte. 9000 is success; 6Fxx goes through fpState2COSRet.
    static uint32_t receiveData2COSRet(uint16_t sw);
    static uint32_t fpState2COSRet(uint8_t state);
};

// Fingerprint-module status byte (00 is success, D2 a common failure).
class RecvParser_SModule {
public:
    static uint32_t receiveData2COSRet(uint8_t status);
};

// Morvel disk answer, decided by the result byte (the state byte only for 0F).
class RecvParser_Morvel {
public:
    static uint32_t receiveData2COSRet(uint8_t state, uint8_t result);
};

// Lock-module confirmation code.
class RecvParser_LockModule {
public:
    static uint32_t receiveData2COSRet(uint8_t code);
};

// SPI-bridge status byte.
class RecvParser_Simplest {
public:
    static uint32_t receiveData2COSRet(uint8_t status);
};

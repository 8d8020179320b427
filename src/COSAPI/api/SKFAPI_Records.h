// Records that cross the SKF command interface (SKFAPI.h). Integers are in
// host byte order; the commands convert them to and from the device's
// big-endian fields. The device information and PIN information records keep
// the device's bytes unchanged (no byte-order conversion).
#pragma once

#include <cstddef>
#include <cstdint>

// Device information (80 04): the first 234 answer bytes, copied field by field.
struct _COSAPI_SKF_DevInfo {
    uint16_t LeadWord1;
    uint16_t LeadWord2;
    uint8_t Manufacturer[64];
    uint8_t Issuer[64];
    uint8_t Label[32];
    uint8_t SerialNumber[32];
    uint16_t HWVersion;
    uint16_t FirmwareVersion;
    uint32_t AlgSymCap;
    uint32_t AlgAsymCap;
    uint32_t AlgHashCap;
    uint32_t DevAuthAlgId;
    uint32_t TotalSpace;
    uint32_t FreeSpace;
    uint16_t TailWord1;
    uint16_t TailWord2;
    uint16_t TailWord3;
    uint8_t TailByte1;
    uint8_t TailByte2;
    uint16_t TailWord4;
};

// PIN information (80 14): the three answer bytes as received.
struct _COSAPI_SKF_PinInfo {
    uint16_t PinInfoWord;  // answer bytes 0-1, in the order received
    uint8_t PinInfoByte;   // answer byte 2
};

// Application creation record (80 20), sent as an 80-byte block.
struct Struct_cosAPPLICATIONINFO {
    uint8_t AppName[32];
    uint8_t AdminPin[16];
    uint32_t AdminPinRetryCount;
    uint8_t UserPin[16];
    uint32_t UserPinRetryCount;
    uint32_t CreateFileRights;
    uint8_t ExtraByte1;
    uint8_t ExtraByte2;
    uint16_t ExtraWord;
};

// Answer of openApplication (80 26): exactly 10 bytes.
struct _COSAPI_SKF_AppOpenInfo {
    uint32_t OpenValue;
    uint8_t OpenByte1;
    uint8_t OpenByte2;
    uint16_t OpenWord1;
    uint16_t OpenWord2;
};

// File creation record (80 30), sent as a 44-byte block.
struct _COSAPI_SKF_FileAttr {
    uint8_t FileName[32];
    uint32_t FileSize;
    uint32_t ReadRights;
    uint32_t WriteRights;
};

// Answer of getFileInfo (80 36): exactly 12 bytes.
struct _COSAPI_SKF_FileInfo {
    uint32_t FileSize;
    uint32_t ReadRights;
    uint32_t WriteRights;
};

// Answer of getContainerInfo (80 4A): the first 11 bytes. Byte-packed.
#pragma pack(push, 1)
struct _COSAPI_SKF_ContainerInfo {
    uint8_t firstByte;
    uint32_t firstWord;
    uint32_t secondWord;
    uint8_t secondByte;
    uint8_t thirdByte;
};
#pragma pack(pop)
static_assert(sizeof(_COSAPI_SKF_ContainerInfo) == 11, "container information is byte-packed");
static_assert(sizeof(Struct_cosAPPLICATIONINFO) == 80, "application record has no gaps");
static_assert(offsetof(_COSAPI_SKF_DevInfo, TailWord4) == 232, "device information record has no gaps");

// RSA private key (genExtRSAKey fills it, extRSAPriKeyOperation sends it).
// For a key of BitLen bits, Modulus and PrivateExponent hold BitLen/8 value
// bytes, the five CRT fields BitLen/16 bytes each, every value from the first
// byte of its field in the device's byte order; the bytes behind a value are
// neither written nor read. The fields hold keys of up to 2048 bits.
struct _COSAPI_SKF_RSAPRIVATEKEYBLOB {
    uint32_t AlgID;   // 0x00010000 (RSA) when genExtRSAKey filled it
    uint32_t BitLen;
    uint8_t Modulus[256];
    uint8_t PublicExponent[4];
    uint8_t PrivateExponent[256];
    uint8_t Prime1[128];
    uint8_t Prime2[128];
    uint8_t Prime1Exponent[128];
    uint8_t Prime2Exponent[128];
    uint8_t Coefficient[128];
};
static_assert(sizeof(_COSAPI_SKF_RSAPRIVATEKEYBLOB) == 1164, "RSA private-key record has no gaps");
static_assert(offsetof(_COSAPI_SKF_RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSA private-key record has no gaps");

// Device management of the disks reached with vendor SCSI commands: the
// fingerprint disks (DevAPI_FPDiskBase, Type1-3, KPWE), the secure disks
// (DevAPI_SafeDisk) and the Tarn disks (DevAPI_TarnDisk); and the fingerprint
// disk's test COS (DevAPI_FPDiskTestCOS, at the end).
//
// One class, DevAPI_DiskDevice, holds every operation; a row per named class
// says which of them the class offers and how (support mask, where the key
// record of encrypted exchanges comes from, how initdevice opens the disk and
// how long it pauses, how the device information is read). The named classes
// are thin: a typed constructor and their row.
//
// Host authentication (fingerprint and secure disks): the disk hands out a
// challenge (bytes 32-63 of its challenge page); the host answers
// R || AES-256-ECB_k[mode](R xor challenge) with R 32 random bytes and
// k[mode] the mode's key (vendorDiskAuth()). The Tarn disks take their
// platform block encrypted under the byte-reversed random they handed out.
// The disks check only what they are sent, so a recorded answer can be
// replayed; that is the disks' protocol.
//
// Authentication data, keys and the platform block are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "DevAPI.h"
#include "RecvParser.h"

// The disk information page of the Tarn disks.
struct _Tarn_DiskInfo {
    uint16_t usInfo0;
    uint16_t usInfo1;
    char szInfo8[9];
    char szInfo16[17];
    char szInfo20[21];
};

enum class DiskCryptSource : uint8_t {
    Flag,     // the binding's key record when the constructor's useCrypt is set, else plain
    Binding,  // always the binding's key record
};

enum class DiskInit : uint8_t {
    MutexThenChannel,  // initCommunicateMutex, open the module channel, pause
    Channel,           // open the module channel, pause (no initCommunicateMutex)
    MutexThenAuth,     // initCommunicateMutex, challenge-response authentication mode 1
    TarnRandomAuth,    // initCommunicateMutex, random-key authentication, open the channel
};

enum class DiskInfoSource : uint8_t {
    VendorPages,  // serial page, version/name page, Morvel 0x7F and 0x7E
    Tarn,         // version from the "-v" of Morvel 0x7F, serial from Morvel 0x7E
};

// Operations a row offers beyond getSupportedDevInfo, getDeviceInfo,
// initdevice and uninitdevice.
enum DiskOps : uint32_t {
    DISKOP_FORMAT = 1u << 0,       // formatDevice: Morvel 0x55
    DISKOP_SHUFFLE = 1u << 1,      // shuffle: Morvel 0x55
    DISKOP_LOADER = 1u << 2,       // clearCOS: the controller to its boot ROM loader
    DISKOP_AUTH = 1u << 3,         // getChallenge, externalAuth
    DISKOP_ISO = 1u << 4,          // writeISO, readISO
    DISKOP_WRITESN = 1u << 5,      // writeSN
    DISKOP_MODULE = 1u << 6,       // toLoader, updateCOS (the fingerprint module)
    DISKOP_PASSTHROUGH = 1u << 7,  // sendCommandEx
};

struct DiskDevRow {
    const char* name;
    uint32_t infoMask;
    DiskCryptSource crypt;
    DiskInit init;
    uint32_t initPauseMs;
    DiskInfoSource info;
    uint32_t ops;  // DiskOps
};

class DevAPI_DiskDevice : public DevAPI {
public:
    static constexpr size_t AUTH_DATA_LEN = 64;
    static constexpr size_t CHALLENGE_LEN = 32;
    static constexpr uint32_t MAX_ISO_READ_SECTORS = 200;   // the binding's receive buffer
    static constexpr uint32_t MAX_ISO_WRITE_SECTORS = 199;  // the binding's frame, CDB included
    static constexpr size_t MAX_SN_LEN = 255;               // what the length byte can say
    static constexpr size_t MAX_DEVAUTH_KEY_LEN = 128;
    static constexpr uint32_t MODULE_LOADER_PAUSE_MS = 256;

    ~DevAPI_DiskDevice() override;

    const DiskDevRow& row() const { return m_row; }

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data,
                          size_t len) override;
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    uint32_t updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                       void* cbArg, int mode) override;
    uint32_t toLoader(void* handle, _cosDeviceContext* ctx, size_t a, size_t b, int mode) override;
    uint32_t getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) override;
    uint32_t externalAuth(void* handle, _cosDeviceContext* ctx, int mode) override;
    uint32_t writeISO(void* handle, _cosDeviceContext* ctx, size_t offset, const uint8_t* data, size_t len) override;
    uint32_t readISO(void* handle, _cosDeviceContext* ctx, size_t offset, uint8_t* buf, size_t* len) override;
    uint32_t writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* outLen) override;
    uint32_t shuffle(void* handle, _cosDeviceContext* ctx) override;

    // Challenge-response pieces (fingerprint and secure disks).
    uint32_t generateAuthData(uint8_t mode, const uint8_t* challenge, size_t challengeLen, uint8_t* out,
                              size_t* outLen);
    uint32_t innerExternalAuth(void* handle, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data, size_t len);
    // The module channel (fingerprint and Tarn disks).
    uint32_t connectThirdParty(void* handle, _cosDeviceContext* ctx);
    uint32_t disconnectThirdParty(void* handle, _cosDeviceContext* ctx);
    uint32_t diskToLoader(void* handle, _cosDeviceContext* ctx);
    uint32_t handshake(void* handle, _cosDeviceContext* ctx);
    // The fingerprint module's loader switch and record-image update.
    uint32_t fpModuleToLoader(void* handle, _cosDeviceContext* ctx);
    uint32_t updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                               ProgressCallback cb, void* cbArg);
    // Tarn disks.
    uint32_t genRandom(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len);
    uint32_t devAuth(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t keyLen);
    uint32_t getDiskInfo(void* handle, _cosDeviceContext* ctx, _Tarn_DiskInfo* info);

    BaseAPIEx_DiskBlock* m_baseAPI;  // borrowed
    std::unique_ptr<RecvParser_Morvel> m_parser;
    uint8_t m_thirdPartyConnected;
    const CmdCryptParam* m_cryptParam;  // key record of the encrypted exchanges, or null (plain)

protected:
    DevAPI_DiskDevice(BaseAPIEx_DiskBlock* binding, const DiskDevRow& row, bool useCrypt);
    // The third-party channel is closed when it was opened (its failure is
    // not reported: the connection ends either way).
    uint32_t closeDown(void* handle, _cosDeviceContext* ctx) override;

private:
    bool offers(uint32_t op) const { return (m_row.ops & op) != 0; }
    // Binding then parser: BASEAPI_INVALID, RECVPARSER_INVALID or OK.
    uint32_t ready() const;
    uint32_t fillVendorInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info);
    uint32_t fillTarnInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info);
    uint32_t channelBlock(void* handle, _cosDeviceContext* ctx, bool open);
    uint32_t tarnAuthenticate(void* handle, _cosDeviceContext* ctx);

    const DiskDevRow m_row;
};

class DevAPI_FPDiskBase : public DevAPI_DiskDevice {
public:
    static const DiskDevRow ROW;
    DevAPI_FPDiskBase(BaseAPIEx_TarnVX* binding, bool useCrypt) : DevAPI_DiskDevice(binding, ROW, useCrypt) {}

protected:
    DevAPI_FPDiskBase(BaseAPIEx_TarnVX* binding, bool useCrypt, const DiskDevRow& row)
        : DevAPI_DiskDevice(binding, row, useCrypt) {}

    // The disk controller's command binding, the object's own; this family
    // sends nothing through it.
    std::unique_ptr<BaseAPIEx_SimpleDisk> m_simpleDisk{new BaseAPIEx_SimpleDisk()};
};

class DevAPI_FPDiskType1 : public DevAPI_FPDiskBase {
public:
    using DevAPI_FPDiskBase::DevAPI_FPDiskBase;
};

class DevAPI_FPDiskType2 : public DevAPI_FPDiskBase {
public:
    using DevAPI_FPDiskBase::DevAPI_FPDiskBase;
};

// No device name (flag 0x80000).
class DevAPI_FPDiskType3 : public DevAPI_FPDiskBase {
public:
    static const DiskDevRow ROW;
    DevAPI_FPDiskType3(BaseAPIEx_TarnVX* binding, bool useCrypt) : DevAPI_FPDiskBase(binding, useCrypt, ROW) {}
};

class DevAPI_FPDiskKPWE : public DevAPI_DiskDevice {
public:
    static const DiskDevRow ROW;
    explicit DevAPI_FPDiskKPWE(BaseAPIEx_TarnVX* binding) : DevAPI_DiskDevice(binding, ROW, true) {}

protected:
    // As DevAPI_FPDiskBase's: owned, unused.
    std::unique_ptr<BaseAPIEx_SimpleDisk> m_simpleDisk{new BaseAPIEx_SimpleDisk()};
};

class DevAPI_SafeDisk : public DevAPI_DiskDevice {
public:
    static const DiskDevRow ROW;
    explicit DevAPI_SafeDisk(BaseAPIEx_SafeDisk* binding) : DevAPI_DiskDevice(binding, ROW, true) {}
};

class DevAPI_TarnDisk : public DevAPI_DiskDevice {
public:
    static const DiskDevRow ROW;
    explicit DevAPI_TarnDisk(BaseAPIEx_Tarn* binding) : DevAPI_DiskDevice(binding, ROW, true) {}
};

// The fingerprint disk running its test COS: no module channel, no device
// information. clearCOS reboots the controller with the disk controller's FC
// block (KVZ command 0xC1, parameters 00 00 01 00, no data), written through
// a simple-disk binding of the object's own.
class DevAPI_FPDiskTestCOS : public DevAPI {
public:
    static constexpr uint8_t REBOOT_CMD = 0xC1;

    explicit DevAPI_FPDiskTestCOS(BaseAPIEx_TarnVX* binding);
    ~DevAPI_FPDiskTestCOS() override;

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;

    uint32_t reboot(void* handle, _cosDeviceContext* ctx);

    BaseAPIEx_TarnVX* m_baseAPI;  // borrowed
    std::unique_ptr<BaseAPIEx_SimpleDisk> m_simpleDisk;
};

// Device management of the lock modules: fingerprint modules that speak the
// lock packet (serial line and vendor-class USB) or short APDUs (HID).
//
//   lock packet  EF 01 | FF FF FF FF | 01 | BE16 (1 + n + 2) | ins | data(n) | BE16 sum of id .. data
//   answer       the same with id 07, content = confirmation code, data
//   HID APDU     80 ins 00 00 [Lc data | Le 00], answer data + SW1 SW2
//
// Instructions: FB version text, FE + 4 bytes to the loader ("VXRD", or the
// version-1 loader guard on the serial lock 2), 1A 01 clear the user
// firmware, 0E 04 (baud / 9600) the module's line speed.
//
// One implementation for the four classes: what differs (support mask, which
// operations exist, time-outs, the to-loader payload, the pass-through sets)
// is a LockModuleDesc; how an instruction travels is the link of the binding
// (lock packets, or APDUs on HID). The to-loader, clear and baud-rate
// instructions of the packet links are one write and one read (no pauses, no
// repeats); the version read goes through the binding's exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BindingPassThrough.h"
#include "DevAPI.h"

class BaseAPIEx_SerialLockFPModule;
class BaseAPIEx_WBFKey;
class BaseAPIEx_HIDKey;

// The lock-module instructions the classes send.
enum class LockOp : uint8_t { Version, ToLoader, Clear, Baud };

struct LockModuleDesc {
    uint32_t devInfoMask;        // getSupportedDevInfo
    bool readsVersion;           // getDeviceInfo (else NOT_SUPPORTED)
    uint64_t versionTimeoutMs;   // 0: the caller's context
    bool loaderGuard;            // toLoader sends the version-1 loader guard, else "VXRD"
    bool clears;                 // clearCOS
    bool switchesBaud;           // switchSerialParameter
    PassSet sendCommandSet;      // sendCommand
    PassSet exSets[5];           // sendCommandEx, by _COSAPI_CMDSET_TYPE
};

// The status parser of a link: confirmation codes of lock packets, status
// words of the HID APDUs.
template <class B>
struct LockLinkParser {
    using type = RecvParser_LockModule;
};
template <>
struct LockLinkParser<BaseAPIEx_HIDKey> {
    using type = RecvParser_SKF;
};

template <class B>
class DevAPI_LockModule : public DevAPI {
public:
    static constexpr uint64_t TO_LOADER_TIMEOUT_MS = 1000;
    static constexpr uint64_t BAUD_TIMEOUT_MS = 800;
    static constexpr size_t VERSION_TEXT_MAX_LEN = 127;
    static constexpr uint32_t BAUD_MIN = 9600;
    static constexpr uint32_t BAUD_MAX = 115200;

    DevAPI_LockModule(B* binding, const LockModuleDesc& desc);
    ~DevAPI_LockModule() override;

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t toLoader(void* handle, _cosDeviceContext* ctx, size_t a, size_t b, int mode) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    // The four setting bytes are ignored; the host's own line speed stays.
    uint32_t switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud, uint8_t flowControl,
                                   uint8_t dataBits, uint8_t parity, uint8_t stopBits) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;

    const LockModuleDesc& desc() const { return m_desc; }

private:
    uint32_t instruction(void* handle, _cosDeviceContext* ctx, LockOp op, const uint8_t* data, size_t len,
                         bool oneWriteOneRead, std::vector<uint8_t>* answer);

    B* m_baseAPI;  // borrowed
    std::unique_ptr<typename LockLinkParser<B>::type> m_recvParser;  // owned; absent: RECVPARSER_INVALID
    const LockModuleDesc& m_desc;
};

extern const LockModuleDesc kSerialLockModuleDesc;
extern const LockModuleDesc kSerialLock2ModuleDesc;
extern const LockModuleDesc kUSBLockModuleDesc;
extern const LockModuleDesc kHIDLockModuleDesc;

class DevAPI_SerialLockFPModule final : public DevAPI_LockModule<BaseAPIEx_SerialLockFPModule> {
public:
    explicit DevAPI_SerialLockFPModule(BaseAPIEx_SerialLockFPModule* binding)
        : DevAPI_LockModule(binding, kSerialLockModuleDesc) {}
};

class DevAPI_SerialLock2FPModule final : public DevAPI_LockModule<BaseAPIEx_SerialLockFPModule> {
public:
    explicit DevAPI_SerialLock2FPModule(BaseAPIEx_SerialLockFPModule* binding)
        : DevAPI_LockModule(binding, kSerialLock2ModuleDesc) {}
};

class DevAPI_USBLockModule final : public DevAPI_LockModule<BaseAPIEx_WBFKey> {
public:
    explicit DevAPI_USBLockModule(BaseAPIEx_WBFKey* binding) : DevAPI_LockModule(binding, kUSBLockModuleDesc) {}
};

class DevAPI_HIDLockFPModule final : public DevAPI_LockModule<BaseAPIEx_HIDKey> {
public:
    explicit DevAPI_HIDLockFPModule(BaseAPIEx_HIDKey* binding) : DevAPI_LockModule(binding, kHIDLockModuleDesc) {}
};

extern template class DevAPI_LockModule<BaseAPIEx_SerialLockFPModule>;
extern template class DevAPI_LockModule<BaseAPIEx_WBFKey>;
extern template class DevAPI_LockModule<BaseAPIEx_HIDKey>;

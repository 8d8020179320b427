// PIN operations of the fingerprint, secure and Tarn disks. Each is one
// Morvel command through the disk binding; the disk keeps the PIN and its
// retry counter and answers with state and type bytes (RecvParser_Morvel:
// type 0x0D a wrong PIN, type 0x0F with state 0x81 a PIN needed, 0xD3 a
// blocked PIN).
//
// Commands (command byte; data, the KPWE form puts the PIN type in front):
//   0x51 verify state   (type & 0x0F) * 16 + 1          (same on KPWE)
//   0x52 retry count and initialisation state: none     [type]
//   0x53 verify         [PIN]                            [type][PIN]
//   0x54 change         [old][FF][new]                   [type][old][FF][new]
//   0x58 reload (KPWE only)                              [second type][second PIN]
// The data must fit one disk block: at most 496 bytes (DATA_LEN_ERROR), built
// to its size. A null PIN with a length is ARGUMENTBAD. PIN blocks travel as
// the class's row says (the base class with useCrypt false: in plain, as the
// device expects) and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "AuthAPI.h"
#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "RecvParser.h"
#include "WipedBuffer.h"

struct DiskPinRow {
    const char* name;
    bool cryptFromFlag;  // true: the binding's key record only when useCrypt; false: always
    bool typePrefix;     // the PIN type byte in front of every command's data (KPWE)
    bool reload;         // offers reloadPIN
};

class AuthAPI_Disk : public AuthAPI {
public:
    static constexpr size_t MAX_PIN_DATA = 496;

    uint32_t verifyPIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* pin, size_t len) override;
    uint32_t changePIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* oldPin, size_t oldLen,
                       const uint8_t* newPin, size_t newLen) override;
    uint32_t reloadPIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* pin, size_t len,
                       uint8_t secondType, const uint8_t* secondPin, size_t secondLen) override;
    uint32_t getRetryCount(void* handle, _cosDeviceContext* ctx, uint8_t type, size_t* count) override;
    uint32_t getPINInitState(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* state) override;
    uint32_t getPINVerifyState(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* state) override;

    const DiskPinRow& row() const { return m_row; }

    BaseAPIEx_DiskBlock* m_baseAPI;  // borrowed
    std::unique_ptr<RecvParser_Morvel> m_parser;
    const CmdCryptParam* m_cryptParam;  // key record of every PIN command, or null (plain)

protected:
    AuthAPI_Disk(BaseAPIEx_DiskBlock* binding, const DiskPinRow& row, bool useCrypt);

private:
    struct Piece {
        const uint8_t* data;
        size_t len;
    };
    // Sends `cmd` with the pieces laid end to end (the type byte first on
    // KPWE when `typed`); the answer data goes to `answer` when given.
    uint32_t send(void* handle, _cosDeviceContext* ctx, uint8_t cmd, bool poll, bool typed, uint8_t type,
                  std::initializer_list<Piece> pieces, WipedBuffer* answer);

    DiskPinRow m_row;
};

class AuthAPI_FPDiskBase : public AuthAPI_Disk {
public:
    static const DiskPinRow ROW;
    AuthAPI_FPDiskBase(BaseAPIEx_TarnVX* binding, bool useCrypt) : AuthAPI_Disk(binding, ROW, useCrypt) {}
};
class AuthAPI_FPDiskType1 : public AuthAPI_FPDiskBase {
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};
class AuthAPI_FPDiskType2 : public AuthAPI_FPDiskBase {
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};
class AuthAPI_FPDiskType3 : public AuthAPI_FPDiskBase {
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};

class AuthAPI_FPDiskKPWE : public AuthAPI_Disk {
public:
    static const DiskPinRow ROW;
    explicit AuthAPI_FPDiskKPWE(BaseAPIEx_TarnVX* binding) : AuthAPI_Disk(binding, ROW, true) {}
};

class AuthAPI_Safe2Disk : public AuthAPI_Disk {
public:
    static const DiskPinRow ROW;
    explicit AuthAPI_Safe2Disk(BaseAPIEx_SafeDisk* binding) : AuthAPI_Disk(binding, ROW, true) {}
};

class AuthAPI_TarnDisk : public AuthAPI_Disk {
public:
    static const DiskPinRow ROW;
    explicit AuthAPI_TarnDisk(BaseAPIEx_Tarn* binding) : AuthAPI_Disk(binding, ROW, true) {}
};

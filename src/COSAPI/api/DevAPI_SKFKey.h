// Device management of the fingerprint SKF keys, one class per transport,
// all made from one template over a family row:
//
//   class               binding                   parameter               APDU set        raw set     clear COS
//   DevAPI_SKFKey       BaseAPIEx_HIDKey          ProtocalParam_HIDSKFKey CmdSet_UKeyEx   BinStream   80 ED
//   DevAPI_SKFSPIKey    BaseAPIEx_SPIKey          ProtocalParam_SPIKey    CmdSet_UKeyEx   BinStream   80 ED (clearUserCOS)
//   DevAPI_SKFSerial    BaseAPIEx_SerialFPModule  ProtocalParam_SerialFPModule  UKeyEx    UKeyBin     -
//   DevAPI_SKFUKey      BaseAPIEx_WBFKey          ProtocalParam_WBFKey    CmdSet_UKeyEx   BinStream   80 ED
//   DevAPI_SKFUartUKey  BaseAPIEx_WBFKey          ProtocalParam_WBFKey    CmdSet_UartUKeyEx BinStream -
//
// Device information: APDU 80 04 gives the key's device-information record
// (serial number at 164, 32 bytes; version bytes at 198 and 199), module
// command A9 the firmware text; capacity, first id and the capture counts are
// fixed values of the family. The APDUs travel in clear except on the serial
// key, whose every exchange passes the binding's channel key; A9 passes the
// binding's channel key in all five. The SPI bridge's codec carries APDUs and
// byte streams only, so on the SPI key A9 ends in PROTOCOL_CMDSET_UNSUPPORT
// after the record's fields are written.
#pragma once

#include <memory>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "DevAPI.h"
#include "RecvParser.h"

namespace SKFKeyInfo {
constexpr uint32_t SUPPORTED_MASK = 0x129818;
constexpr size_t RECORD_MIN_LEN = 200;  // the record must reach the version bytes
constexpr size_t SERIAL_OFFSET = 164;
constexpr size_t VERSION_OFFSET = 198;
constexpr uint32_t MAX_RECORD_COUNT = 10;
constexpr uint32_t START_ENROLL_ID = 0;
constexpr uint32_t ENROLL_CAPTURE_COUNT = 10;
constexpr uint32_t ENROLL_CAPTURE_THRESHOLD = 8;
constexpr uint8_t CMD_FIRMWARE_TEXT = 0xA9;
constexpr size_t FIRMWARE_TEXT_MAX = 127;
}  // namespace SKFKeyInfo

// How a family offers the clear-COS command.
enum class SKFClearForm {
    None,        // NOT_SUPPORTED
    Prepared,    // the answer set gets its buffer first
    Unprepared,  // sent without preparing the answer set (its length only)
};

// A family row: binding, per-exchange parameter record, APDU set, raw set,
// whether the APDUs pass the binding's channel key, and the clear form.
template <class B, class P, class A, class R, bool ApduCrypt, SKFClearForm Clear>
struct SKFFamilyRow {
    using Binding = B;
    using Param = P;
    using Apdu = A;
    using Raw = R;
    static constexpr bool apduCrypt = ApduCrypt;
    static constexpr SKFClearForm clear = Clear;
};

using SKFHidFamily = SKFFamilyRow<BaseAPIEx_HIDKey, ProtocalParam_HIDSKFKey, CmdSet_UKeyEx, CmdSet_BinStream, false,
                                  SKFClearForm::Prepared>;
using SKFSpiFamily = SKFFamilyRow<BaseAPIEx_SPIKey, ProtocalParam_SPIKey, CmdSet_UKeyEx, CmdSet_BinStream, false,
                                  SKFClearForm::Unprepared>;
using SKFSerialFamily = SKFFamilyRow<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule, CmdSet_UKeyEx,
                                     CmdSet_UKeyBin, true, SKFClearForm::None>;
using SKFUKeyFamily = SKFFamilyRow<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_UKeyEx, CmdSet_BinStream, false,
                                   SKFClearForm::Prepared>;
using SKFUartUKeyFamily = SKFFamilyRow<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_UartUKeyEx, CmdSet_BinStream,
                                       false, SKFClearForm::None>;

template <class F>
class DevAPI_SKFFamily : public DevAPI {
public:
    using Binding = typename F::Binding;

    explicit DevAPI_SKFFamily(Binding* binding);
    ~DevAPI_SKFFamily() override;

    // Null mask: ARGUMENTBAD; else 0x129818.
    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    // 80 04 for every call (flags 0 included); a flag outside the mask:
    // NOT_SUPPORTED, nothing sent. A record shorter than 200 bytes:
    // RECEIVE_DATA_INVALID, nothing written. A firmware text over 127 bytes:
    // RECEIVE_DATA_INVALID with the record's fields already written.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // The binding's named lock (only the HID binding makes one).
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* path, size_t len) override;
    // 80 ED 00 00 00 00 20 and the 32-byte authorization value in force
    // (NOT_SUPPORTED on the families without it).
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    // Raw pass-through; the answer is not interpreted.
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;

protected:
    // The clear-COS exchange of the families that offer it.
    uint32_t clearWith(void* handle, _cosDeviceContext* ctx, bool prepareAnswer);
    const CmdCryptParam* apduCrypt() const;

    Binding* m_baseAPI;                               // borrowed: the connection owns it
    std::unique_ptr<RecvParser_SKF> m_recvParser;     // absent: RECVPARSER_INVALID
    std::unique_ptr<RecvParser_SKF> m_recvParser2;    // a second parser object, never consulted
};

class DevAPI_SKFKey : public DevAPI_SKFFamily<SKFHidFamily> {
public:
    using DevAPI_SKFFamily::DevAPI_SKFFamily;
};

class DevAPI_SKFSPIKey : public DevAPI_SKFFamily<SKFSpiFamily> {
public:
    using DevAPI_SKFFamily::DevAPI_SKFFamily;
    // The SPI key's clear command: sent without an answer buffer.
    uint32_t clearUserCOS(void* handle, _cosDeviceContext* ctx);
};

class DevAPI_SKFSerial : public DevAPI_SKFFamily<SKFSerialFamily> {
public:
    using DevAPI_SKFFamily::DevAPI_SKFFamily;
};

class DevAPI_SKFUKey : public DevAPI_SKFFamily<SKFUKeyFamily> {
public:
    using DevAPI_SKFFamily::DevAPI_SKFFamily;
};

class DevAPI_SKFUartUKey : public DevAPI_SKFFamily<SKFUartUKeyFamily> {
public:
    using DevAPI_SKFFamily::DevAPI_SKFFamily;
};

extern template class DevAPI_SKFFamily<SKFHidFamily>;
extern template class DevAPI_SKFFamily<SKFSpiFamily>;
extern template class DevAPI_SKFFamily<SKFSerialFamily>;
extern template class DevAPI_SKFFamily<SKFUKeyFamily>;
extern template class DevAPI_SKFFamily<SKFUartUKeyFamily>;

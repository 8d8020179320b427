// Device classes of the devices that have no device management of their own:
// a raw command pass-through over the device's binding, the device
// information slots answering an empty mask (or not at all), and initdevice
// naming the binding's mutex. One template; the classes differ in data only
// (PassThroughRow) and in their binding and pass-through command set:
//
//   class                     binding                    set of slot 23/24    4 mask   5 info      24
//   DevAPI_Q9D4Dravik         BaseAPIEx_Q9D4Dravik       BinStream (70 04)    0        NOT_SUPP.   -
//   DevAPI_NextNB             BaseAPIEx_WBFKey           PureBinStream        0        NOT_SUPP.   type 2
//   DevAPI_SerialSimple       BaseAPIEx_SerialSimple     BinStream, fixed len NOT_SUPP NOT_SUPP.   type 2, expected len
//   DevAPI_USBMockSPI         BaseAPIEx_USBMockSPI       -                    NOT_SUPP NOT_SUPP.   -
//   DevAPI_BluetoothKeyboard  BaseAPIEx_Bluetooth        BinStream            0        NOT_SUPP.   -
//   DevAPI_BluetoothPrinter   BaseAPIEx_Bluetooth        BinStream            0        NOT_SUPP.   -
//   DevAPI_CCIDCommon         BaseAPIEx_CCIDKey          BinStream            0        NOT_SUPP.   -
//   DevAPI_RUvodTF            BaseAPIEx_RUvod            BinStream            0        empty mask  -
//   DevAPI_RUvodBlockDisk     BaseAPIEx_RUvodCryptStore  -                    0        empty mask  -
//
// Pass-through (slot 23, and slot 24 where offered): a missing binding,
// command or length pointer gives BASEAPI_INVALID; slot 24 takes the raw byte
// stream (type 2) only, else NOT_SUPPORTED. The command goes out as the row's
// set with the binding's default transfer record (the Q9D4 one draws a fresh
// tag per call from the library's random generator), no crypt and no control
// record; the answer comes back uninterpreted with the two-call rule (null
// out: length only; short buffer: BUFFER_TOO_SMALL, length unchanged).
//
// The simple serial module reads a fixed number of bytes: 102400 on slot 23
// (the read then ends in the line's time-out unless that much comes), and on
// slot 24 the caller's expected length from *ioOutLen (1..102400, else
// ARGUMENTBAD before anything is sent); its binding gets no transfer record.
//
// Empty-mask check (slot 5 of the RUvod classes): missing binding
// BASEAPI_INVALID, missing status-parser object RECVPARSER_INVALID, null info
// ARGUMENTBAD; any flag at all is outside the empty mask: NOT_SUPPORTED; no
// flag: 0. Nothing is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Bluetooth.h"
#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_Q9D4Dravik.h"
#include "BaseAPIEx_RUvod.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialSimple.h"
#include "BaseAPIEx_WBFKey.h"
#include "BindingPassThrough.h"
#include "CmdSet.h"
#include "DevAPI.h"

// How a slot of the table behaves.
enum class PassSlot : uint8_t {
    Absent,         // the DevAPI default (NOT_SUPPORTED)
    Common,         // the row's set, the answer as it comes
    FixedLength,    // slot 23: the response set's full length is read
    ExpectedLength  // slot 24: *ioOutLen bytes are read
};

struct PassThroughRow {
    const char* name;
    bool maskZero;       // slot 4 stores mask 0 (else NOT_SUPPORTED)
    bool emptyMaskInfo;  // slot 5 runs the empty-mask check (else NOT_SUPPORTED)
    bool parserObject;   // owns the status-parser object the info check tests
    bool namesMutex;     // slot 8 names the binding's mutex (else 0 at once)
    PassSlot slot23;
    PassSlot slot24;     // raw byte stream (type 2) only
};

extern const PassThroughRow kPassRowQ9D4Dravik;
extern const PassThroughRow kPassRowNextNB;
extern const PassThroughRow kPassRowSerialSimple;
extern const PassThroughRow kPassRowUSBMockSPI;
extern const PassThroughRow kPassRowBluetoothKeyboard;
extern const PassThroughRow kPassRowBluetoothPrinter;
extern const PassThroughRow kPassRowCCIDCommon;
extern const PassThroughRow kPassRowRUvodTF;
extern const PassThroughRow kPassRowRUvodBlockDisk;

// Transfer records of the bindings that take one (default-made per call).
template <>
struct BindingParam<BaseAPIEx_Bluetooth> {
    using type = ProtocalParam_Bluetooth;
};
template <>
struct BindingParam<BaseAPIEx_CCIDKey> {
    using type = ProtocalParam_CCIDKey;
};
template <>
struct BindingParam<BaseAPIEx_RUvod> {
    using type = ProtocalParam_RUvod;
};
template <>
struct BindingParam<BaseAPIEx_Q9D4Dravik> {
    using type = ProtocalParam_Q9D4Dravik;  // a fresh tag, frame type 70 04
};

// Rows without a pass-through have no command set.
struct NoPassSet {};

template <class B, class Set>
class DevAPI_PassThrough : public DevAPI {
public:
    DevAPI_PassThrough(B* binding, const PassThroughRow& row);  // binding borrowed
    ~DevAPI_PassThrough() override;

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;

    B* binding() const { return m_baseAPI; }
    const PassThroughRow& row() const { return m_row; }

private:
    struct StatusParser {};
    uint32_t passThrough(PassSlot how, void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                         uint8_t* out, size_t* ioOutLen);

    B* m_baseAPI;
    std::unique_ptr<StatusParser> m_recvParser;  // present on the rows that have one
    const PassThroughRow& m_row;
};

class DevAPI_Q9D4Dravik : public DevAPI_PassThrough<BaseAPIEx_Q9D4Dravik, CmdSet_BinStream> {
public:
    explicit DevAPI_Q9D4Dravik(BaseAPIEx_Q9D4Dravik* b) : DevAPI_PassThrough(b, kPassRowQ9D4Dravik) {}
};

class DevAPI_NextNB : public DevAPI_PassThrough<BaseAPIEx_WBFKey, CmdSet_PureBinStream> {
public:
    explicit DevAPI_NextNB(BaseAPIEx_WBFKey* b) : DevAPI_PassThrough(b, kPassRowNextNB) {}
};

class DevAPI_SerialSimple : public DevAPI_PassThrough<BaseAPIEx_SerialSimple, CmdSet_BinStream> {
public:
    explicit DevAPI_SerialSimple(BaseAPIEx_SerialSimple* b) : DevAPI_PassThrough(b, kPassRowSerialSimple) {}
};

class DevAPI_USBMockSPI : public DevAPI_PassThrough<BaseAPIEx_USBMockSPI, NoPassSet> {
public:
    explicit DevAPI_USBMockSPI(BaseAPIEx_USBMockSPI* b) : DevAPI_PassThrough(b, kPassRowUSBMockSPI) {}
};

class DevAPI_BluetoothKeyboard : public DevAPI_PassThrough<BaseAPIEx_Bluetooth, CmdSet_BinStream> {
public:
    explicit DevAPI_BluetoothKeyboard(BaseAPIEx_Bluetooth* b) : DevAPI_PassThrough(b, kPassRowBluetoothKeyboard) {}
};

class DevAPI_BluetoothPrinter : public DevAPI_PassThrough<BaseAPIEx_Bluetooth, CmdSet_BinStream> {
public:
    explicit DevAPI_BluetoothPrinter(BaseAPIEx_Bluetooth* b) : DevAPI_PassThrough(b, kPassRowBluetoothPrinter) {}
};

class DevAPI_CCIDCommon : public DevAPI_PassThrough<BaseAPIEx_CCIDKey, CmdSet_BinStream> {
public:
    explicit DevAPI_CCIDCommon(BaseAPIEx_CCIDKey* b) : DevAPI_PassThrough(b, kPassRowCCIDCommon) {}
};

class DevAPI_RUvodTF : public DevAPI_PassThrough<BaseAPIEx_RUvod, CmdSet_BinStream> {
public:
    explicit DevAPI_RUvodTF(BaseAPIEx_RUvod* b) : DevAPI_PassThrough(b, kPassRowRUvodTF) {}
};

class DevAPI_RUvodBlockDisk : public DevAPI_PassThrough<BaseAPIEx_RUvodCryptStore, NoPassSet> {
public:
    explicit DevAPI_RUvodBlockDisk(BaseAPIEx_RUvodCryptStore* b) : DevAPI_PassThrough(b, kPassRowRUvodBlockDisk) {}
};

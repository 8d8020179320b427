// Fingerprint operations of the SKF keys: smart keys with a sensor that
// store and match the templates themselves, name fingers by one-byte slots
// and hold one 32-byte user identifier, handed out in place of a slot when
// the caller asks for data records (kind 2).
//
// One implementation over a family table: each key family differs only in
// its binding, the parameter record of an exchange, the channel key passed,
// the APDU command set (the UART-bridged key frames its APDUs as module
// frames), whether its list makes data records, and whether its state reads
// are repeated.
//
// APDUs (CLA 80, extended form; Le 0 = 80 INS P1 P2 00 00 00):
//   7F 00 00 Le 0   the 32-byte user identifier
//   F1 00 00 Le 0   start enrolment (the key picks the slot)
//   F2 00 00 Le 0   start verification against every finger
//   F2 00 00 data   BE16 finger id: verification of one finger
//   F3 s+1 00 data  (Lc 0) delete slot s
//   F3 00 00 Le 0   delete every slot
//   F4 00 00 Le 0   abort
//   F5 00 00 Le 0   state byte (RecvParser_SKF::fpState2COSRet)
//   F5 01 00 Le 0   one byte per matched slot
//   F6 80 00 Le 0   one byte per enrolled slot
//
// Slots that do not fit P1 as slot + 1 (255 and above) are refused with
// ARGUMENTBAD and nothing is sent: slot 255 would travel as P1 0, the
// delete-all command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CmdSet.h"
#include "FPAPI.h"
#include "FingerSlotLists.h"
#include "KeyApdu.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

class BaseAPIEx_HIDKey;
class BaseAPIEx_SPIKey;
class BaseAPIEx_SerialFPModule;
class BaseAPIEx_WBFKey;

// How a family repeats its state reads when the exchange fails.
enum class SKFStateRepeat {
    None,
    UartBridge,  // enrolment poll: once more at once; verification poll: twice, 100 ms after each failure
};

// One family row: binding, parameter record, command set and differences.
template <class B, class P, class S, bool ListData, SKFStateRepeat Repeat, bool ChannelKey>
struct SKFKeyFamily {
    using Binding = B;
    using Param = P;
    using Command = S;
    static constexpr bool listGivesData = ListData;  // list answers data records for kind-2 entries
    static constexpr SKFStateRepeat repeat = Repeat;
    static constexpr bool channelKey = ChannelKey;  // exchanges pass the binding's channel key in use
};

using SKFFamily_HID = SKFKeyFamily<BaseAPIEx_HIDKey, ProtocalParam_HIDSKFKey, CmdSet_UKeyEx, true, SKFStateRepeat::None, false>;
using SKFFamily_SPI = SKFKeyFamily<BaseAPIEx_SPIKey, ProtocalParam_SPIKey, CmdSet_UKeyEx, false, SKFStateRepeat::None, false>;
using SKFFamily_Serial =
    SKFKeyFamily<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule, CmdSet_UKeyEx, false, SKFStateRepeat::None, true>;
using SKFFamily_UKey = SKFKeyFamily<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_UKeyEx, false, SKFStateRepeat::None, false>;
using SKFFamily_UartUKey =
    SKFKeyFamily<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_UartUKeyEx, false, SKFStateRepeat::UartBridge, false>;

template <class F>
class SKFKeyFingerOps : public FPAPI {
public:
    using Binding = typename F::Binding;

    static constexpr uint8_t CLA = 0x80;
    static constexpr uint8_t INS_USER_ID = 0x7F;
    static constexpr uint8_t INS_ENROLL = 0xF1;
    static constexpr uint8_t INS_VERIFY = 0xF2;
    static constexpr uint8_t INS_DELETE = 0xF3;
    static constexpr uint8_t INS_ABORT = 0xF4;
    static constexpr uint8_t INS_STATE = 0xF5;
    static constexpr uint8_t INS_LIST = 0xF6;
    static constexpr size_t USER_ID_LEN = 32;
    // Highest slot a one-slot delete can name (P1 = slot + 1 in one byte).
    static constexpr size_t MAX_DELETE_SLOT = 254;
    // Pause after a failed verification state read of the UART-bridged key.
    static constexpr int STATE_RETRY_PAUSE_MS = 100;

    // The binding is borrowed; it must outlive the object.
    explicit SKFKeyFingerOps(Binding* baseAPI);
    ~SKFKeyFingerOps() override;

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* record) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, uint16_t id) override;
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* results, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t calibrateFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) override;

    // The key's user identifier (exactly 32 bytes: a shorter answer is
    // RECEIVE_DATA_INVALID, a longer one BUFFER_TOO_SMALL). The key holds
    // one identifier for all its fingers; `slot` is not used.
    uint32_t getUserID(void* handle, _cosDeviceContext* ctx, uint64_t slot, uint8_t* out);

    // Host byte order, noted by every constructor.
    static bool m_bIsLittleEndian;

protected:
    using Command = typename F::Command;

    // BASEAPI_INVALID without a binding, RECVPARSER_INVALID without a parser.
    uint32_t checkObjects() const;
    uint32_t send(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu, Command& answer, bool wantData);
    // Called before each command of send() (OK here): a threaded class waits
    // for its cancelled workers to read the answers they are owed. Any other
    // code ends the command with it, nothing written.
    virtual uint32_t beforeExchange() { return COSRet::OK; }
    // A command whose answer carries no data: the objects checked, then sent.
    uint32_t command(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu);
    // The state byte's code (RECEIVE_DATA_INVALID for an empty answer), with
    // the family's repeats of a failed exchange (`verifying`: the
    // verification poll's rule).
    uint32_t readState(void* handle, _cosDeviceContext* ctx, bool verifying);
    // The work of an enrolment poll that saw the final state 0: the final
    // list, the one new finger, and the record in the caller's kind (a data
    // record of the user identifier, else the new index record; `record`
    // may be null).
    uint32_t completeEnroll(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* record);
    // The matched slots as results in the kinds the caller set (two-call
    // rule: a null array gives the number, a capacity *count below it
    // BUFFER_TOO_SMALL with the number; the array is then not touched).
    uint32_t matchedResults(void* handle, _cosDeviceContext* ctx, const std::vector<uint16_t>& slots,
                            _COSAPI_VerifyFPResult* results, size_t* count);
    // The channel key an exchange passes (the family's rule).
    const CmdCryptParam* channel() const;

    Binding* m_baseAPI;          // borrowed
    RecvParser_SKF* m_recvParser;  // owned
    FingerSlotLists m_lists;
};

template <class F>
bool SKFKeyFingerOps<F>::m_bIsLittleEndian = false;

class FPAPI_SKFKey : public SKFKeyFingerOps<SKFFamily_HID> {
public:
    using SKFKeyFingerOps::SKFKeyFingerOps;
};
class FPAPI_SKFSPIKey : public SKFKeyFingerOps<SKFFamily_SPI> {
public:
    using SKFKeyFingerOps::SKFKeyFingerOps;
};
class FPAPI_SKFSerial : public SKFKeyFingerOps<SKFFamily_Serial> {
public:
    using SKFKeyFingerOps::SKFKeyFingerOps;
};
class FPAPI_SKFUKey : public SKFKeyFingerOps<SKFFamily_UKey> {
public:
    using SKFKeyFingerOps::SKFKeyFingerOps;
};
class FPAPI_SKFUartUKey : public SKFKeyFingerOps<SKFFamily_UartUKey> {
public:
    using SKFKeyFingerOps::SKFKeyFingerOps;
};

// The sensor module of a HID SKF key: only the abort (80 F4), with the
// binding's channel key in use.
class FPAPI_HIDMOSSKFModule : public FPAPI {
public:
    explicit FPAPI_HIDMOSSKFModule(BaseAPIEx_HIDKey* baseAPI);
    ~FPAPI_HIDMOSSKFModule() override;

    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;

private:
    BaseAPIEx_HIDKey* m_baseAPI;  // borrowed
    RecvParser_SKF* m_recvParser;  // owned
};

// Fingerprint operations of the HID keys (APDUs of class FE in HID reports
// of id C0): the keys store and match the templates and pick the slot of a
// new finger themselves; the host learns it by listing before and after.
//
// FPAPI_Key names fingers by one-byte slots; its enrol, verify and delete
// commands carry a 13-byte ASCII tag:
//   71 00 00 "u2f enroll fp"   start enrolment
//   72 00 00 "u2f verify fp"   start verification
//   73 s+1 00 "u2f delete fp"  delete slot s (P1 0: every slot)
//   75 00 00 Le 1              state byte
//   76 80 00 Le 0              one byte per enrolled slot
//   10 00 00                   abort
//   77 00 00                   start an image capture
//   78 00 00                   capture state byte, number of image blocks
//   78 01 i                    image block i (at most 3400 bytes)
//
// FPAPI_ModuleKey names fingers by 32-byte identifiers (data records) and
// deletes by slot:
//   71 / 72 Le 0               start enrolment / verification
//   75 00 00 Le 1 (enrolment poll) or Le 0 (verification poll): state byte
//   75 01 00 Le 0              32 bytes per matched finger
//   76 80 00 Le 0              32 bytes per enrolled finger
//   73 01 s+1 data s           delete slot s;  73 00 00 Le 0: delete all
//   74 Le 0                    abort
//   7F / 7D Le 0               read enrolment data / enrolled template
//   7E / 7C data               write enrolment data / template
//   77 Le 0                    enrol from the captured image
//   79 00 00 Le 0              number of image blocks;  79 01 i: block i
//
// Slots that do not fit one byte as slot + 1 (255 and above) are refused
// with ARGUMENTBAD and nothing is sent (FPAPI_Key's slot 255 would travel as
// P1 0, the delete-all command).
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdSet.h"
#include "FPAPI.h"
#include "FingerSlotLists.h"
#include "KeyApdu.h"
#include "RecvParser.h"

class BaseAPIEx_HIDKey;

// What both HID-key classes share: the binding, the parser, the enrolment
// lists and the exchange.
class HIDKeyFingerBase : public FPAPI {
public:
    static constexpr uint8_t CLA = 0xFE;
    static constexpr size_t MAX_DELETE_SLOT = 254;

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    // On completion the one new finger goes to `record`: DEV_DATA_NOT_FOUND
    // when the key lists no new finger (the record is left as it was),
    // BUFFER_TOO_SMALL when it lists more than one (the first in `record`).
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* record) override;
    uint32_t calibrateFP(void* handle, _cosDeviceContext* ctx) override;

protected:
    explicit HIDKeyFingerBase(BaseAPIEx_HIDKey* baseAPI);
    ~HIDKeyFingerBase() override;

    // The start-enrolment APDU of the class.
    virtual KeyApdu enrollApdu() const = 0;

    uint32_t checkObjects() const;
    uint32_t send(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu, CmdSet_UKeyEx& answer, bool wantData,
                  const CmdCryptParam* crypt = nullptr);
    // 75 00 00 with expected length `le`: the state byte's code
    // (RECEIVE_DATA_INVALID for an empty answer).
    uint32_t readState(void* handle, _cosDeviceContext* ctx, size_t le);
    // A command whose answer carries no data: the objects checked, then sent.
    uint32_t command(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu);
    // The list command (76 80), after the objects and the count pointer are
    // checked; the answer in `answer`.
    uint32_t readList(void* handle, _cosDeviceContext* ctx, const size_t* count, CmdSet_UKeyEx& answer);

    BaseAPIEx_HIDKey* m_baseAPI;   // borrowed
    RecvParser_SKF* m_recvParser;  // owned
    FingerSlotLists m_lists;
};

class FPAPI_Key : public HIDKeyFingerBase {
public:
    static constexpr size_t IMAGE_BLOCK_MAX = 3400;
    static constexpr uint8_t IMAGE_TYPE = 3;

    explicit FPAPI_Key(BaseAPIEx_HIDKey* baseAPI) : HIDKeyFingerBase(baseAPI) {}

    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    using FPAPI::verifyFP;
    // A match is reported as 0 with *count 0: the key names no finger.
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* results, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) override;
    // Image of type 3 only. The capture state is read again at once while
    // the key waits for a finger (an abort from another thread ends it).
    // Every way out, argument failures included, ends with the abort command.
    uint32_t getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* len) override;

protected:
    KeyApdu enrollApdu() const override;

private:
    uint32_t captureImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* len);
};

class FPAPI_ModuleKey : public HIDKeyFingerBase {
public:
    static constexpr size_t ID_LEN = 32;
    static constexpr uint8_t IMAGE_TYPE = 1;

    explicit FPAPI_ModuleKey(BaseAPIEx_HIDKey* baseAPI) : HIDKeyFingerBase(baseAPI) {}

    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    using FPAPI::verifyFP;
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* results, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    // Identifiers as data records. A capacity below the number listed gives
    // BUFFER_TOO_SMALL and leaves the caller's records empty.
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) override;
    uint32_t getEnrollFPData(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) override;
    uint32_t getEnrollFPModule(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) override;
    uint32_t importFPData(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) override;
    uint32_t importFPModule(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) override;
    uint32_t enrollImage(void* handle, _cosDeviceContext* ctx) override;
    // Image of type 1, read block by block. A short buffer gives
    // BUFFER_TOO_SMALL with the whole image's length in *len.
    uint32_t getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* len) override;

protected:
    KeyApdu enrollApdu() const override;

private:
    uint32_t readBlob(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t* out, size_t* len);
    uint32_t writeBlob(void* handle, _cosDeviceContext* ctx, uint8_t ins, const uint8_t* data, size_t len);
    // Whole 32-byte entries of an answer as data records (the two-call rule;
    // a short capacity empties the caller's records).
    static uint32_t entriesAsRecords(const CmdSet_UKeyEx& answer, _COSAPI_FPRecord* out, size_t* count);
};

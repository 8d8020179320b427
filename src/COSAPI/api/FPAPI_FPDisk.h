// Fingerprint operations of the fingerprint disks: the disk stores and
// matches the templates itself and names them by slot (index records). Every
// operation is one Morvel command in a 512-byte control block behind the
// vendor WRITE BUFFER (3B 02 05 .. 01 4F), its answer read back behind the
// vendor READ BUFFER (3C 01 05 .. 01 4F); blocks travel AES-256-ECB under the
// binding's disk key when the class encrypts.
//
// Morvel commands:
//   01  enrol (KPWE: one byte, the target slot)      write only
//   02  verify                                       write only
//   03  delete slot (one byte; no data: all slots)   exchange
//   04  abort                                        write only
//   05  list, one byte per enrolled slot             exchange
//   07  calibrate                                    exchange
//   51  verify state of a slot, (slot & 0F) << 4     exchange
//   56  read name: BE16 offset 33*slot, BE16 33      exchange
//   57  write name: offset, length, 33-byte entry    exchange
// A name entry is its length byte and 32 name bytes, zero padded; the host
// keeps a working copy of the entries of slots 0-199.
//
// The enrolment and verification polls read one answer block without
// waiting through a busy disk; a busy disk is reported as DEV_WAITING.
// Slots that do not fit the one byte that carries them (delete, KPWE
// enrolment) are refused with ARGUMENTBAD and nothing is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdCryptParam.h"
#include "FPAPI.h"
#include "FingerSlotLists.h"
#include "RecvParser.h"
#include "WipedBuffer.h"

class BaseAPIEx_Tarn;
class BaseAPIEx_TarnVX;

class FPDiskFingerOps : public FPAPI {
public:
    static constexpr uint8_t CMD_ENROLL = 0x01;
    static constexpr uint8_t CMD_VERIFY = 0x02;
    static constexpr uint8_t CMD_DELETE = 0x03;
    static constexpr uint8_t CMD_ABORT = 0x04;
    static constexpr uint8_t CMD_LIST = 0x05;
    static constexpr uint8_t CMD_CALIBRATE = 0x07;
    static constexpr uint8_t CMD_VERIFY_STATE = 0x51;
    static constexpr uint8_t CMD_READ_NAME = 0x56;
    static constexpr uint8_t CMD_WRITE_NAME = 0x57;
    static constexpr size_t NAME_ENTRY_LEN = 33;
    static constexpr size_t NAME_BYTES_MAX = 32;
    static constexpr size_t NAME_SLOTS = 200;
    static constexpr size_t MAX_SLOT = 0xFF;           // one byte carries the slot
    static constexpr size_t MAX_VERIFY_STATE_SLOT = 15;  // four bits carry it

    ~FPDiskFingerOps() override;

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    // On completion the one new slot goes to `record`: DEV_DATA_NOT_FOUND
    // when the disk lists no new slot (the record is left as it was),
    // BUFFER_TOO_SMALL when it lists more than one (the first in `record`).
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* record) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    using FPAPI::verifyFP;
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* results, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t calibrateFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) override;
    // Names of up to 32 bytes, slots 0-199.
    uint32_t writeFPName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                         const char* name) override;
    // The name and a terminating zero (*len = name length + 1). An entry
    // shorter than 33 bytes or with a length byte above 32 is
    // RECEIVE_DATA_INVALID.
    uint32_t readFPName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, char* out,
                        size_t* len) override;
    // Index records of slots 0-15 only (the command carries four bits).
    uint32_t getFPVerifyState(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                              uint8_t* verified) override;

protected:
    // `crypt`: the binding's disk key when blocks travel encrypted, else null.
    FPDiskFingerOps(BaseAPIEx_Tarn* baseAPI, const CmdCryptParam* crypt);

    uint32_t checkObjects() const;
    // A command written without reading an answer.
    uint32_t write(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len);
    // A command written and its answer read (waiting through a busy disk);
    // the answer data to `answer` when given.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                      WipedBuffer* answer);
    // One answer block read for a poll; a busy disk is DEV_WAITING.
    uint32_t poll(void* handle, _cosDeviceContext* ctx, WipedBuffer* answer);

    BaseAPIEx_Tarn* m_baseAPI;          // borrowed
    RecvParser_Morvel* m_parser;        // owned
    const CmdCryptParam* m_cryptParam;  // the binding's disk key, or null (plain blocks)
    FingerSlotLists m_lists;
    uint8_t m_names[NAME_SLOTS][NAME_ENTRY_LEN];  // working copy of the name entries
};

// The Alcor disk and its kinds (encryption as the registry's flag says).
class FPAPI_FPDiskBase : public FPDiskFingerOps {
public:
    FPAPI_FPDiskBase(BaseAPIEx_TarnVX* baseAPI, bool useCrypt);
};
class FPAPI_FPDiskType1 : public FPAPI_FPDiskBase {
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};
class FPAPI_FPDiskType2 : public FPAPI_FPDiskBase {
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};
class FPAPI_FPDiskType3 : public FPAPI_FPDiskBase {
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};

// The Tarn disk: blocks always encrypted under the binding's key.
class FPAPI_TarnDisk : public FPDiskFingerOps {
public:
    explicit FPAPI_TarnDisk(BaseAPIEx_Tarn* baseAPI);
};

// The KPWE disk names the slot of a new finger itself (one byte with the
// enrolment command); blocks always encrypted.
class FPAPI_FPDiskKPWE : public FPAPI_TarnDisk {
public:
    explicit FPAPI_FPDiskKPWE(BaseAPIEx_TarnVX* baseAPI);

    // An index record of slot 0-255 as the target.
    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    // On completion `record` becomes the index record of the target slot.
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* record) override;

private:
    BaseAPIEx_TarnVX* m_baseAPIVX;  // borrowed, the same binding
    size_t m_targetIndex;
};

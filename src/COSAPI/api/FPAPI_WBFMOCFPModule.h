// Fingerprint operations of the match-on-chip modules on vendor-class USB
// (binding BaseAPIEx_WBFKey). The module captures, stores and matches the
// templates itself; the host names a finger only by its template slot (an
// INDEX record). Enrolment and verification are started with one command and
// then followed with one state poll (0xF1) per call.
//
// Module commands (CmdSet_SModule: command byte + data; answer: status byte +
// data; BE16 = 16 bits, high byte first):
//   0x0C delete       BE16 first slot, BE16 number of slots
//   0x0D delete all
//   0x1E / 0x1F       index table of the BIOS area / the enrolled slots:
//                     bit b of answer byte j = slot 8j+b
//   0x31 enrol        BE16 slot, captures, 0x00, option bits (b2 b1 b0 =
//                     first, second, third option flag)
//   0x32 verify       BE16 slot, BE16 verify parameter
//   0x33 identify     one byte per candidate slot; none = all enrolled slots
//   0x40 calibrate
//   0x43-0x45         sensor image of type 0-2
//   0xA1              system parameters (at least 38 bytes)
//   0xA3 compare      first slot, second slot (one byte each)
//   0xF1 state poll   on a verification match: BE16 slot, BE16 score
//   0xF2 cancel
//
// Slot numbers are never truncated on the way to the module: a slot that does
// not fit its field (one byte for 0x33 and 0xA3, two bytes for 0x0C, 0x31 and
// 0x32) is refused with ARGUMENTBAD and nothing is sent, so an operation can
// never reach another user's template.
//
// A match reported by the state poll must name a slot the last verifyFP asked
// for (its one slot, or one of its candidates); any other slot is reported as
// no match (DEV_FP_COMMON_ERROR), never as a match of the wrong finger.
//
// An exchange whose answer did not come in time (a cancel after its 32 ms, a
// slow state poll) may still be answered later; the binding drops such a late
// answer before the next command (BaseAPIEx_WBFKey), so it is never read as
// the answer of another command.
//
// Answers carry no command code, so each answer is also checked against the
// shape its command's answer has: status-only commands (enrol, verify and
// identify starts, delete, calibrate, compare, cancel) and enrolment polls
// answer no data; an index table that reports success carries the table; a
// verification poll that reports a match carries slot and score.
// An answer of another shape is another command's: it is refused with
// COMMUNICATE_FAIL and the binding drains the command's own answer before
// the next exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CmdSet.h"
#include "FPAPI.h"
#include "RecvParser.h"

class BaseAPIEx_WBFKey;

// The module's 38 bytes of system parameters, as the module sends them.
struct _AutoModuleSysParam {
    uint8_t bytes[38];
};

class FPAPI_WBFMOCFPModule : public FPAPI {
public:
    // Module command bytes.
    static constexpr uint8_t CMD_DELETE = 0x0C;
    static constexpr uint8_t CMD_DELETE_ALL = 0x0D;
    static constexpr uint8_t CMD_INDEX_TABLE_BIOS = 0x1E;
    static constexpr uint8_t CMD_INDEX_TABLE = 0x1F;
    static constexpr uint8_t CMD_ENROLL = 0x31;
    static constexpr uint8_t CMD_VERIFY = 0x32;
    static constexpr uint8_t CMD_IDENTIFY = 0x33;
    static constexpr uint8_t CMD_CALIBRATE = 0x40;
    static constexpr uint8_t CMD_IMAGE = 0x43;  // + image type 0-2
    static constexpr uint8_t CMD_SYS_PARAM = 0xA1;
    static constexpr uint8_t CMD_COMPARE = 0xA3;
    static constexpr uint8_t CMD_STATE = 0xF1;
    static constexpr uint8_t CMD_CANCEL = 0xF2;

    // Time-outs of the exchanges that do not use the caller's context.
    static constexpr uint64_t STATE_TIMEOUT_MS = 2000;
    static constexpr uint64_t CANCEL_TIMEOUT_MS = 32;
    static constexpr uint64_t CALIBRATE_TIMEOUT_MS = 5000;
    static constexpr uint64_t IMAGE_TIMEOUT_MS = 60000;

    static constexpr size_t SYS_PARAM_LEN = 38;
    // 0xFFFFFFFF: a list capacity below the number of slots found.
    static constexpr uint32_t LIST_TOO_SMALL = 0xFFFFFFFFu;

    // The binding is borrowed; it must outlive the object.
    explicit FPAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* baseAPI);

    // What an answer must look like (see above).
    enum class AnswerShape { StatusOnly, IndexTable, EnrollState, VerifyState, Any };

    // Replaces the state-poll and cancel time-outs (STATE_TIMEOUT_MS and
    // CANCEL_TIMEOUT_MS by default); tests scale them down.
    void setExchangeTimeouts(uint64_t stateMs, uint64_t cancelMs);
    ~FPAPI_WBFMOCFPModule() override;

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* out) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    using FPAPI::verifyFP;  // the 16-bit id form keeps its default
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* result, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t calibrateFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t getFPListBios(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) override;
    uint32_t getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                            size_t* len) override;
    uint32_t isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                              const _COSAPI_FPRecord* b) override;

    // Slots of the enrolled area (area 0) or of the BIOS area (any other
    // value) as INDEX records in ascending order. out NULL: count only;
    // *count (the capacity) below the number found: that number in *count,
    // nothing written, LIST_TOO_SMALL.
    uint32_t readIndexTable(void* handle, _cosDeviceContext* ctx, uint8_t area, _COSAPI_FPRecord* out,
                            size_t* count);
    // Deletes `number` slots from `first` (0x0C).
    uint32_t deleteCharacter(void* handle, _cosDeviceContext* ctx, size_t first, size_t number);
    // Deletes every enrolled slot (0x0D).
    uint32_t deleteAllCharacters(void* handle, _cosDeviceContext* ctx);
    // The first 38 bytes of the module's system parameters (0xA1).
    uint32_t readSysPara(void* handle, _cosDeviceContext* ctx, _AutoModuleSysParam* out);

protected:
    // BASEAPI_INVALID without a binding, RECVPARSER_INVALID without a parser.
    uint32_t checkObjects() const;
    // A private copy of the caller's context with a time-out of `ms`.
    static void timedContext(const _cosDeviceContext* ctx, uint64_t ms, _cosDeviceContext* copy);
    // One exchange: command + data out, answer in, its shape checked, the
    // status byte mapped. A non-zero result is the exchange's failure or the
    // mapped status.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                      CmdSet_SModule& answer, AnswerShape shape);
    // A command without data under its own time-out of `ms` (on a copy of
    // the caller's context).
    uint32_t timedExchange(void* handle, const _cosDeviceContext* ctx, uint64_t ms, uint8_t cmd,
                           CmdSet_SModule& answer, AnswerShape shape);

    BaseAPIEx_WBFKey* m_baseAPI;       // borrowed
    RecvParser_SModule* m_recvParser;  // owned
    size_t m_enrollIndex;              // target of the last enrolment the module accepted
    // Slots the last verifyFP asked for; empty: any slot (identification
    // against all enrolled slots, or no verification asked for).
    std::vector<size_t> m_verifyTargets;
    uint64_t m_stateTimeoutMs = STATE_TIMEOUT_MS;
    uint64_t m_cancelTimeoutMs = CANCEL_TIMEOUT_MS;
};

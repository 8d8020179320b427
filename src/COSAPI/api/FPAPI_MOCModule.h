// The fingerprint operations every match-on-chip module family shares, on one
// template. A family differs from the others only in data:
//
//   - its link (MocLinks.h): which binding carries the module frames and how
//     one exchange is handed to it (parameter record, busy repetition, late
//     answers);
//   - its row (MocFamilyRow): the transfer context of each operation, the
//     index-table form, which optional operations it offers, how often a
//     busy state poll is repeated, the read length of chunked images.
//
// Adding a family is one row (and, for a new binding, one link); the classes
// FPAPI_WBFMOCFPModule, FPAPI_QFortModule, FPAPI_HIDMOCFPModule and
// FPAPI_SerialMOCFPModule are this template with their row.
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
//   0x46 / 0x47       chunked image (type 3): start; 47 00 00 query (status 0:
//                     byte 0 = number of chunks); 47 01 i chunk i (<= 3400 bytes)
//   0xA1              system parameters (at least 38 bytes)
//   0xA3 compare      first slot, second slot (one byte each)
//   0xF1 state poll   on a verification match: BE16 slot, BE16 score
//   0xF2 cancel
//
// Slot numbers are never truncated on the way to the module: a slot that does
// not fit its field (one byte for 0xA3, two bytes for 0x0C, 0x31 and 0x32) is
// refused with ARGUMENTBAD and nothing is sent, so an operation can never
// reach another user's template. An identification whose candidates include
// a slot above 255 (which one byte cannot name) is sent without candidates
// (against all enrolled slots); slots above 0xFFFF are refused.
//
// A match reported by the state poll must name a slot the last verifyFP asked
// for (its one slot, or one of its candidates); any other slot is reported as
// no match (DEV_FP_COMMON_ERROR), never as a match of the wrong finger.
//
// Answers carry no command code, so each answer is also checked against the
// shape its command's answer has: status-only commands (enrol, verify and
// identify starts, delete, calibrate, compare, cancel, image start) and
// enrolment polls answer no data; an index table that reports success carries
// the table; a verification poll that reports a match carries slot and score.
// An answer of another shape is another command's: it is refused with
// COMMUNICATE_FAIL and, on links that keep a late-answer ledger, the command's
// own answer is drained before the next exchange.
//
// The enrolment target index is stored only when the module accepted the
// start (on every family), so a later successful poll never names a slot the
// module was not asked to enrol.
//
// The chunked image query repeats while the module waits for a finger; each
// query is one exchange paced by the module's answer. The wait is bounded
// and stoppable on the host's side: an abortFP from another thread ends it
// with DEV_OP_CANCEL at the next query (also when the module keeps answering
// "waiting"), and a wait longer than the image capture time-out of the other
// image types (60 s) ends with DEV_TIMEOUT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CmdSet.h"
#include "FPAPI.h"
#include "RecvParser.h"

// The module's 38 bytes of system parameters, as the module sends them.
struct _AutoModuleSysParam {
    uint8_t bytes[38];
};

// Operations whose transfer context a family row fixes.
enum class MocOp : uint8_t {
    Enroll,         // 0x31
    Verify,         // 0x32, 0x33
    EnrollPoll,     // 0xF1 of an enrolment
    VerifyPoll,     // 0xF1 of a verification
    Cancel,         // 0xF2
    Calibrate,      // 0x40
    List,           // 0x1E, 0x1F
    Delete,         // 0x0C, 0x0D
    Image,          // 0x43-0x45
    ImageStart,     // 0x46
    ImageChunk,     // 0x47
    SysParam,       // 0xA1
    Compare,        // 0xA3
    IdentityTable,  // 0xA5, 0xA6
    Count
};

// How an operation's context is made from the caller's.
enum class MocCtx : uint8_t {
    Caller,    // the caller's pointer, null included
    Copy,      // a copy with its own time-out of `ms` (ReadWaits::ownMs)
    CopyKeep,  // a copy whose time-out fields stay as the caller set them
};

struct MocOpContext {
    MocCtx kind;
    uint32_t ms;       // Copy: the time-out
    uint32_t paramMs;  // the time-out field of a parameter record that has one (HID)
};

// One family: the data its classes differ in.
struct MocFamilyRow {
    const char* name;
    MocOpContext ctx[static_cast<size_t>(MocOp::Count)];
    bool wholeIndexTable;     // true: every answer byte; false: exactly the first 32
    bool biosList;            // getFPListBios offered (0x1E)
    bool calibrate;           // calibrateFP offered (0x40)
    bool moduleCompare;       // isFPRecordsEqual asks the module (0xA3); false: record comparison
    bool identifyNeedsFlag;   // identification needs the feature record's list flag
    bool chunkedImage;        // image type 3 offered (0x46/0x47)
    unsigned statePollTries;  // exchanges of a state poll while the module answers busy
    uint32_t chunkReadLen;    // answer length asked for 0x47 (0: the binding's)
};

// What one exchange hands its link besides the frames.
struct MocExchange {
    uint64_t paramMs = 0;  // time-out field of the parameter record (HID)
    uint64_t readLen = 0;  // answer length to read (QFort; 0: the binding's)
};

enum class MocAnswerShape { StatusOnly, IndexTable, EnrollState, VerifyState, Any };

template <class Link>
class FPAPI_MOCModule : public FPAPI {
public:
    using Binding = typename Link::Binding;
    using LinkType = Link;
    using AnswerShape = MocAnswerShape;

    static constexpr uint8_t CMD_DELETE = 0x0C;
    static constexpr uint8_t CMD_DELETE_ALL = 0x0D;
    static constexpr uint8_t CMD_INDEX_TABLE_BIOS = 0x1E;
    static constexpr uint8_t CMD_INDEX_TABLE = 0x1F;
    static constexpr uint8_t CMD_ENROLL = 0x31;
    static constexpr uint8_t CMD_VERIFY = 0x32;
    static constexpr uint8_t CMD_IDENTIFY = 0x33;
    static constexpr uint8_t CMD_CALIBRATE = 0x40;
    static constexpr uint8_t CMD_IMAGE = 0x43;  // + image type 0-2
    static constexpr uint8_t CMD_IMAGE_START = 0x46;
    static constexpr uint8_t CMD_IMAGE_CHUNK = 0x47;
    static constexpr uint8_t CMD_SYS_PARAM = 0xA1;
    static constexpr uint8_t CMD_COMPARE = 0xA3;
    static constexpr uint8_t CMD_STATE = 0xF1;
    static constexpr uint8_t CMD_CANCEL = 0xF2;

    static constexpr size_t SYS_PARAM_LEN = 38;
    static constexpr size_t INDEX_TABLE_LEN = 32;  // fixed-length index table
    static constexpr size_t CHUNK_MAX = 3400;      // one chunk of a chunked image
    static constexpr uint8_t CHUNKED_IMAGE_TYPE = 3;
    // 0xFFFFFFFF: a list capacity below the number of slots found.
    static constexpr uint32_t LIST_TOO_SMALL = 0xFFFFFFFFu;

    // The binding is borrowed; it must outlive the object. The row must live
    // as long as the object (the family rows are static).
    FPAPI_MOCModule(Binding* baseAPI, const MocFamilyRow& row);
    ~FPAPI_MOCModule() override;

    // Replaces the state-poll and cancel time-outs of the families whose
    // polls and cancel run on a copy with their own time-out; tests scale
    // them down.
    void setExchangeTimeouts(uint64_t stateMs, uint64_t cancelMs);
    // Replaces the longest wait for a finger of the chunked image (tests).
    void setImageWaitMs(uint64_t ms) { m_imageWaitMs = ms; }
    const MocFamilyRow& row() const { return m_row; }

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
    uint32_t readIndexTable(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
        return readIndexTable(handle, ctx, 0, out, count);
    }
    // Deletes `number` slots from `first` (0x0C).
    uint32_t deleteCharacter(void* handle, _cosDeviceContext* ctx, size_t first, size_t number);
    // Deletes every enrolled slot (0x0D).
    uint32_t deleteAllCharacters(void* handle, _cosDeviceContext* ctx);
    // The first 38 bytes of the module's system parameters (0xA1).
    uint32_t readSysPara(void* handle, _cosDeviceContext* ctx, _AutoModuleSysParam* out);

protected:
    // BASEAPI_INVALID without a binding, RECVPARSER_INVALID without a parser.
    uint32_t checkObjects() const;
    // One exchange of operation `op`: its context made from the caller's,
    // command + data out, answer in, its shape checked, the status byte
    // mapped. A non-zero result is the exchange's failure or the mapped status.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, MocOp op, uint8_t cmd, const uint8_t* data, size_t len,
                      CmdSet_SModule& answer, AnswerShape shape);
    // A command without data whose answer is its status alone.
    uint32_t statusCommand(void* handle, _cosDeviceContext* ctx, MocOp op, uint8_t cmd);
    // The slot a record names: INDEX records here; families with DATA
    // records accept those too. ARGUMENTBAD for any other record.
    virtual uint32_t recordSlot(const _COSAPI_FPRecord& record, size_t* slot) const;
    // Called before each command exchange (OK here): a threaded class
    // waits for its cancelled workers to read the answers they are owed, so
    // that the command never reads one of them as its own. Any other code
    // ends the command with it, nothing written.
    virtual uint32_t beforeExchange() { return COSRet::OK; }
    // The state poll (repeated while busy, as the row says). On a
    // verification match: *slot and *score (slot checked against the
    // candidates).
    uint32_t pollEnroll(void* handle, _cosDeviceContext* ctx);
    uint32_t pollVerify(void* handle, _cosDeviceContext* ctx, size_t* slot, uint32_t* score);
    // The answer of a verification state poll that reported a match: slot
    // and score, the slot checked against the candidates.
    uint32_t verifyMatch(const CmdSet_SModule& answer, size_t* slot, uint32_t* score) const;
    // The work of a poll that saw the enrolment complete (out may be null),
    // and of one that saw a verification match (result may be null).
    virtual uint32_t completeEnroll(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out);
    virtual uint32_t completeVerify(void* handle, _cosDeviceContext* ctx, size_t slot, uint32_t score,
                                    _COSAPI_VerifyFPResult* result, size_t* count);
    // Image type 3: start, wait, chunks.
    uint32_t chunkedImage(void* handle, _cosDeviceContext* ctx, WipedBuffer& image);
    // Every abortFP (of this class or of a derived one) counts itself here,
    // from whatever thread: a chunked image wait ends at the next one.
    void noteAbort() { m_aborts.fetch_add(1); }

    Binding* m_baseAPI;                // borrowed
    RecvParser_SModule* m_recvParser;  // owned
    size_t m_enrollIndex;              // target of the last enrolment the module accepted
    // Slots the last verifyFP asked for; empty: any slot (identification
    // against all enrolled slots, or no verification asked for).
    std::vector<size_t> m_verifyTargets;
    const MocFamilyRow& m_row;
    uint64_t m_stateTimeoutMs;
    uint64_t m_cancelTimeoutMs;
    uint64_t m_imageWaitMs;
    std::atomic<unsigned> m_aborts{0};

private:
    uint64_t opTimeoutMs(MocOp op) const;
};

/*
 * Carries out the fingerprint operations of a match-on-chip module over a link given as a template
 * parameter. Each public operation checks its arguments and packs slot numbers into big-endian
 * byte fields. It then goes through exchange, which builds the operation's context from the family
 * row, composes the command, sends it with Link::send, checks the answer's shape and maps its
 * status byte. Start commands leave state that the later state polls read: enrollFP sets
 * m_enrollIndex and verifyFP sets m_verifyTargets, so a start has to come before its poll. abortFP
 * counts itself in an atomic counter, which ends a chunked-image wait running on another thread.
 */
#include "FPAPI_MOCModule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "BaseAPIEx.h"
#include "COSFeature_FPModule.h"
#include "MocLinks.h"
#include "ReadWaits.h"

namespace {
// A larger slot is refused, not truncated: slot 0x10000 would pack as bytes 00 00 and so name slot
// 0.
constexpr size_t kMaxSlot16 = 0xFFFF;  // slot fields of two bytes
// Slot 256 cast to one byte would become 0, so any slot above this is refused or, for
// identification, sent without candidates.
constexpr size_t kMaxSlot8 = 0xFF;     // slot fields of one byte

// Does an answer of `dataLen` data bytes and mapped status `status` have the
// shape of its command's answer?
bool shapeFits(MocAnswerShape shape, uint32_t status, size_t dataLen) {
    // Status-only and enrolment-poll answers must be empty. The index table and the verification
    // poll need data only when the status is OK, so a failure status with no data still fits. For
    // example, a verification poll answering OK with 3 data bytes is refused.
    switch (shape) {
        case MocAnswerShape::StatusOnly:
        case MocAnswerShape::EnrollState: return dataLen == 0;
        case MocAnswerShape::IndexTable: return status != COSRet::OK || dataLen > 0;
        case MocAnswerShape::VerifyState: return status != COSRet::OK || dataLen >= 4;
        case MocAnswerShape::Any: return true;
    }
    // Reached only for a value outside the enumeration, which is accepted.
    return true;
}

// States in which the chunked image query is asked again.
bool imageStillWaiting(uint32_t status) {
    // These four statuses keep the query loop of chunkedImage running; any other status, OK
    // included, ends it.
    return status == COSRet::DEV_WAITING || status == COSRet::DEV_FP_WAIT_FINGEROFF ||
           status == COSRet::DEV_FP_NO_FINGER || status == COSRet::DEV_FP_NOT_FULL_FINGER;
}

// An answer without a data pointer counts as empty, whatever m_inLen holds.
inline size_t answerLen(const CmdSet_SModule& a) { return a.m_inData != nullptr ? a.m_inLen : 0; }

// Index into MocFamilyRow::ctx; relies on the enumerators counting up from 0, with Count as the
// array size.
inline size_t idx(MocOp op) { return static_cast<size_t>(op); }

// The command set and the answer set of this thread's exchanges, kept from
// one exchange to the next (a state poll runs several times a second): the
// sets are reset, not made anew, and the answer set keeps its buffer. Per
// thread, so that a cancel from another thread never shares them with a poll
// in progress. A thread's kept sets go before the objects of static storage
// do when that thread ends the process: the exchanges of the exit clean-up
// (the cancel of a running operation) then use sets of their own.
thread_local bool t_setsGone = false;  // trivially destructible: valid for the whole thread
// Each taken flag marks one set as lent out. The command and answer flags are independent, so one
// exchange can hold both kept sets at once.
struct ThreadSets {
    CmdSet_SModule command;
    CmdSet_SModule answer;
    bool commandTaken = false;
    bool answerTaken = false;
    ~ThreadSets() { t_setsGone = true; }
};
// Constructed on a thread's first use and destroyed at that thread's exit, which sets t_setsGone.
thread_local ThreadSets t_sets;

// One set for one use: the thread's kept set, or one of its own when the
// kept set is in use further up this thread's stack or gone. When the use ends the
// kept answer is wiped (it does not outlive the call that read it) and the
// kept command lets go of the caller's data.
class ExchangeSet {
public:
    // Command sets are taken by exchange; answer sets by the callers that reuse one answer across
    // polls.
    enum Role { Command, Answer };
    // The gone check comes first so that a destroyed t_sets is never touched.
    explicit ExchangeSet(Role role) {
        if (t_setsGone) {
            m_set = &m_own.emplace();
            return;
        }
        ThreadSets& t = t_sets;
        bool& taken = role == Command ? t.commandTaken : t.answerTaken;
        // A second use of the same role on the same stack gets a fresh set, so an outer holder's
        // answer is never reset under it.
        if (taken) {
            m_set = &m_own.emplace();
            return;
        }
        taken = true;
        m_taken = &taken;
        m_set = role == Command ? &t.command : &t.answer;
    }
    // A set of its own is simply destroyed with m_own; only a borrowed kept set is reset and
    // handed back.
    ~ExchangeSet() {
        if (m_taken == nullptr) return;
        if (m_set->m_inData != nullptr) m_set->resetInData();  // wipes the answer; allocates nothing
        m_set->m_cmd = 0;
        m_set->m_data = nullptr;
        m_set->m_dataLen = 0;
        m_set->m_status = 0;
        *m_taken = false;
    }
    // A copy would clear the same taken flag twice, lending the kept set to two users.
    ExchangeSet(const ExchangeSet&) = delete;
    ExchangeSet& operator=(const ExchangeSet&) = delete;
    CmdSet_SModule& operator*() { return *m_set; }

private:
    // Points either at a kept set of t_sets or at the value in m_own.
    CmdSet_SModule* m_set = nullptr;
    // Non-null only while a kept set is borrowed.
    bool* m_taken = nullptr;
    // Holds a value only when the kept set was taken or gone.
    std::optional<CmdSet_SModule> m_own;
};
}  // namespace

// Initial state-poll, cancel and image-wait times come from the row's EnrollPoll, Cancel and Image
// entries. The EnrollPoll value also serves verification polls through opTimeoutMs. With nothrow,
// a failed parser allocation leaves m_recvParser null, and checkObjects then reports it.
template <class Link>
FPAPI_MOCModule<Link>::FPAPI_MOCModule(Binding* baseAPI, const MocFamilyRow& row)
    : m_baseAPI(baseAPI),
      m_recvParser(new (std::nothrow) RecvParser_SModule),
      m_enrollIndex(0),
      m_row(row),
      m_stateTimeoutMs(row.ctx[idx(MocOp::EnrollPoll)].ms),
      m_cancelTimeoutMs(row.ctx[idx(MocOp::Cancel)].ms),
      m_imageWaitMs(row.ctx[idx(MocOp::Image)].ms) {}

// The parser is owned, the binding only borrowed, so only the parser is freed.
template <class Link>
FPAPI_MOCModule<Link>::~FPAPI_MOCModule() {
    delete m_recvParser;
    m_recvParser = nullptr;
}

// Public operations call this first, so no exchange runs without both objects.
template <class Link>
uint32_t FPAPI_MOCModule<Link>::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// These values take effect only for operations whose row context is Copy, the only kind that reads
// opTimeoutMs.
template <class Link>
void FPAPI_MOCModule<Link>::setExchangeTimeouts(uint64_t stateMs, uint64_t cancelMs) {
    m_stateTimeoutMs = stateMs;
    m_cancelTimeoutMs = cancelMs;
}

// Both state polls share one value, so setExchangeTimeouts changes enrolment and verification
// polls together.
template <class Link>
uint64_t FPAPI_MOCModule<Link>::opTimeoutMs(MocOp op) const {
    switch (op) {
        case MocOp::EnrollPoll:
        case MocOp::VerifyPoll: return m_stateTimeoutMs;
        case MocOp::Cancel: return m_cancelTimeoutMs;
        default: return m_row.ctx[idx(op)].ms;
    }
}

// Reached by every module command, so the context rule, the shape check and the beforeExchange
// hook apply to all of them alike.
template <class Link>
uint32_t FPAPI_MOCModule<Link>::exchange(void* handle, _cosDeviceContext* ctx, MocOp op, uint8_t cmd,
                                         const uint8_t* data, size_t len, CmdSet_SModule& answer, AnswerShape shape) {
    const MocOpContext& c = m_row.ctx[idx(op)];
    _cosDeviceContext copy;
    _cosDeviceContext* use = ctx;
    // Caller passes ctx through unchanged, even null. Copy and CopyKeep work on a copy, so the
    // caller's context is never altered.
    if (c.kind != MocCtx::Caller) {
        BaseAPIEx::init_cosctx(ctx, &copy);
        if (c.kind == MocCtx::Copy) {
            copy.timeout.hasTimeout = 1;
            copy.timeout.timeoutMs = ReadWaits::ownMs(opTimeoutMs(op));
        }
        use = &copy;
    }
    MocExchange x;
    x.paramMs = c.paramMs;
    // Only chunk queries ask for a set read length; 0 leaves it to the binding.
    x.readLen = op == MocOp::ImageChunk ? m_row.chunkReadLen : 0;

    ExchangeSet command(ExchangeSet::Command);
    uint32_t rv = (*command).compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    // Clears the previous answer first; chunkedImage reuses one answer object, and stale data must
    // not pass as this command's.
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    // A non-OK hook result ends the command before anything is sent.
    rv = beforeExchange();
    if (rv != COSRet::OK) return rv;
    rv = Link::send(m_baseAPI, handle, use, x, *command, answer, m_recvParser);
    if (rv != COSRet::OK) return rv;
    // The mapped status may be a module state such as DEV_FP_MODULE_BUSY, which the callers act
    // on.
    const uint32_t status = RecvParser_SModule::receiveData2COSRet(answer.m_status);
    // A misfit answer belongs to another command; outOfStep tells the link that this command's own
    // answer is still owed.
    if (!shapeFits(shape, status, answerLen(answer))) {
        // Another command's answer: this command's own is still to come.
        Link::outOfStep(m_baseAPI);
        return COSRet::COMMUNICATE_FAIL;
    }
    return status;
}

// Slot range is left to the callers, as each command's field has its own width.
template <class Link>
uint32_t FPAPI_MOCModule<Link>::recordSlot(const _COSAPI_FPRecord& record, size_t* slot) const {
    if (record.kind != COSAPI_FPDATA_INDEX) return COSRet::ARGUMENTBAD;
    *slot = record.value.index;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCModule<Link>::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr || message->record.kind != COSAPI_FPDATA_INDEX) return COSRet::ARGUMENTBAD;
    const size_t index = message->record.value.index;
    // Checked before anything is sent, since the slot travels in two bytes.
    if (index > kMaxSlot16) return COSRet::ARGUMENTBAD;

    // flag1 gives 0x04, flag2 0x02 and flag3 0x01; with flag1 and flag3 set, the byte is 0x05.
    const uint8_t options = static_cast<uint8_t>((message->flag1 ? 0x04 : 0) | (message->flag2 ? 0x02 : 0) |
                                                 (message->flag3 ? 0x01 : 0));
    // Slot 300 (0x012C) packs as 01 2C; only the low byte of the capture count is sent.
    const uint8_t data[5] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF),
                             static_cast<uint8_t>(message->count & 0xFF), 0x00, options};
    CmdSet_SModule answer;
    ret = exchange(handle, ctx, MocOp::Enroll, CMD_ENROLL, data, sizeof(data), answer, AnswerShape::StatusOnly);
    // Only an accepted start changes the target that completeEnroll reports.
    if (ret == COSRet::OK) m_enrollIndex = index;
    return ret;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::pollEnroll(void* handle, _cosDeviceContext* ctx) {
    // Starting at busy makes the loop run at least once, and tries is at least 1 even when the row
    // says 0. With 3 tries and answers busy, busy, OK, there are three exchanges and the result is
    // OK. If every try answers busy, busy is returned.
    uint32_t ret = COSRet::DEV_FP_MODULE_BUSY;
    const unsigned tries = std::max(1u, m_row.statePollTries);
    for (unsigned i = 0; i < tries && ret == COSRet::DEV_FP_MODULE_BUSY; ++i) {
        // A fresh borrow each round wipes the previous poll's answer, which is never read here.
        ExchangeSet answer(ExchangeSet::Answer);
        ret = exchange(handle, ctx, MocOp::EnrollPoll, CMD_STATE, nullptr, 0, *answer, AnswerShape::EnrollState);
    }
    return ret;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                                 const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* out) {
    // completeEnroll runs only when a poll reports the enrolment complete.
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    ret = pollEnroll(handle, ctx);
    if (ret != COSRet::OK) return ret;
    return completeEnroll(handle, ctx, out);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::completeEnroll(void* /*handle*/, _cosDeviceContext* /*ctx*/, _COSAPI_FPRecord* out) {
    // Without any accepted enrollFP, the reported slot is the 0 set by the constructor.
    if (out == nullptr) return COSRet::OK;
    return COSAPI_InitFPRecord_Index(out, m_enrollIndex);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr) return COSRet::ARGUMENTBAD;

    CmdSet_SModule answer;
    if (message->mode == COSAPI_VERIFY_MODE_RECORD) {
        size_t index = 0;
        // Any record the family cannot turn into a slot, or a slot above two bytes, refuses the
        // call.
        if (recordSlot(message->u.record, &index) != COSRet::OK || index > kMaxSlot16) return COSRet::ARGUMENTBAD;
        const size_t param = message->param;
        // Only the low 16 bits of the verify parameter are sent.
        const uint8_t data[4] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF),
                                 static_cast<uint8_t>((param >> 8) & 0xFF), static_cast<uint8_t>(param & 0xFF)};
        ret = exchange(handle, ctx, MocOp::Verify, CMD_VERIFY, data, sizeof(data), answer, AnswerShape::StatusOnly);
        // The candidates change only when the module started this verification.
        if (ret == COSRet::OK) m_verifyTargets.assign(1, index);
        return ret;
    }
    if (message->mode == COSAPI_VERIFY_MODE_LIST) {
        if (m_row.identifyNeedsFlag) {
            const COSFeature_FPModule* feature = Link::feature(m_baseAPI);
            if (feature == nullptr || feature->listVerify == 0) return COSRet::NOT_SUPPORTED;
        }
        const _COSAPI_FPRecord* records = message->u.list.records;
        const size_t n = message->u.list.count;
        // A null record pointer is refused even when the count is zero.
        if (records == nullptr) return COSRet::ARGUMENTBAD;
        // No candidates: the module identifies against every enrolled slot, and the empty target
        // list lets any matched slot count.
        if (n == 0) {
            ret = exchange(handle, ctx, MocOp::Verify, CMD_IDENTIFY, nullptr, 0, answer, AnswerShape::StatusOnly);
            if (ret == COSRet::OK) m_verifyTargets.clear();
            return ret;
        }
        std::vector<uint8_t> data;
        std::vector<size_t> targets;
        // A failed allocation returns HOST_MEMORY with nothing sent and the targets unchanged.
        try {
            data.resize(n);
            targets.resize(n);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        // Each candidate travels as one byte. A slot that does not fit one
        // byte (but is a slot at all) cannot be named in the list: the module
        // then identifies against all its enrolled slots, and only a match of
        // one of the candidates counts (the match names its slot in two bytes).
        bool named = true;
        // One bad record refuses the whole list, so no partial candidate list is ever sent.
        for (size_t i = 0; i < n; ++i) {
            size_t slot = 0;
            if (recordSlot(records[i], &slot) != COSRet::OK || slot > kMaxSlot16) return COSRet::ARGUMENTBAD;
            if (slot > kMaxSlot8) named = false;
            data[i] = static_cast<uint8_t>(slot);
            targets[i] = slot;
        }
        // With candidates {3, 300}, 300 needs two bytes, so the command goes out with no data. The
        // targets stay {3, 300}, and a poll match of slot 7 is then refused by verifyMatch.
        ret = exchange(handle, ctx, MocOp::Verify, CMD_IDENTIFY, named ? data.data() : nullptr, named ? n : 0, answer,
                       AnswerShape::StatusOnly);
        if (ret == COSRet::OK) m_verifyTargets.swap(targets);
        return ret;
    }
    // Any other mode is refused with no exchange.
    return COSRet::ARGUMENTBAD;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::pollVerify(void* handle, _cosDeviceContext* ctx, size_t* slot, uint32_t* score) {
    uint32_t ret = COSRet::DEV_FP_MODULE_BUSY;
    // Borrowed once outside the loop because verifyMatch reads the last poll's answer after the
    // loop ends.
    ExchangeSet answer(ExchangeSet::Answer);
    const unsigned tries = std::max(1u, m_row.statePollTries);
    for (unsigned i = 0; i < tries && ret == COSRet::DEV_FP_MODULE_BUSY; ++i)
        ret = exchange(handle, ctx, MocOp::VerifyPoll, CMD_STATE, nullptr, 0, *answer, AnswerShape::VerifyState);
    if (ret != COSRet::OK) return ret;
    return verifyMatch(*answer, slot, score);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::verifyMatch(const CmdSet_SModule& answer, size_t* slot, uint32_t* score) const {
    // Bytes 00 05 01 F4 give slot 5 and score 500.
    if (answerLen(answer) < 4) return COSRet::RECEIVE_DATA_INVALID;
    const uint8_t* a = answer.m_inData;
    *slot = (static_cast<size_t>(a[0]) << 8) | a[1];
    *score = (static_cast<uint32_t>(a[2]) << 8) | a[3];
    // A match of a slot that was not asked for is no match.
    if (!m_verifyTargets.empty() &&
        std::find(m_verifyTargets.begin(), m_verifyTargets.end(), *slot) == m_verifyTargets.end())
        return COSRet::DEV_FP_COMMON_ERROR;
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                                 const _COSAPI_GetFPStatusParam* /*param*/,
                                                 _COSAPI_VerifyFPResult* result, size_t* count) {
    // count is required; result may be null.
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    size_t slot = 0;
    uint32_t score = 0;
    ret = pollVerify(handle, ctx, &slot, &score);
    if (ret != COSRet::OK) return ret;
    return completeVerify(handle, ctx, slot, score, result, count);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::completeVerify(void* /*handle*/, _cosDeviceContext* /*ctx*/, size_t slot,
                                               uint32_t score, _COSAPI_VerifyFPResult* result, size_t* count) {
    // A match always reports exactly one record.
    if (result != nullptr) {
        COSAPI_InitFPRecord_Index(&result->record, slot);
        result->matchValue = score;
    }
    *count = 1;
    return COSRet::OK;
}

// Uses the thread's answer set, as the status alone is read.
template <class Link>
uint32_t FPAPI_MOCModule<Link>::statusCommand(void* handle, _cosDeviceContext* ctx, MocOp op, uint8_t cmd) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    ExchangeSet answer(ExchangeSet::Answer);
    return exchange(handle, ctx, op, cmd, nullptr, 0, *answer, AnswerShape::StatusOnly);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::abortFP(void* handle, _cosDeviceContext* ctx) {
    // Counted before the cancel is sent, so a chunked wait on another thread stops even if this
    // exchange fails.
    noteAbort();
    // A late answer is dropped by the binding before the next command.
    return statusCommand(handle, ctx, MocOp::Cancel, CMD_CANCEL);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::calibrateFP(void* handle, _cosDeviceContext* ctx) {
    // Families without calibration fall back to the FPAPI base behaviour.
    if (!m_row.calibrate) return FPAPI::calibrateFP(handle, ctx);
    return statusCommand(handle, ctx, MocOp::Calibrate, CMD_CALIBRATE);
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCModule<Link>::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                                          size_t* count) {
    if (count == nullptr) return COSRet::BASEAPI_INVALID;
    // Area 0 selects the enrolled slots (0x1F).
    return readIndexTable(handle, ctx, 0, out, count);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::getFPListBios(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                                              size_t* count) {
    // Families without a BIOS list fall back to the FPAPI base behaviour.
    if (!m_row.biosList) return FPAPI::getFPListBios(handle, ctx, out, count);
    if (count == nullptr) return COSRet::BASEAPI_INVALID;
    return readIndexTable(handle, ctx, 1, out, count);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::readIndexTable(void* handle, _cosDeviceContext* ctx, uint8_t area,
                                               _COSAPI_FPRecord* out, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    // Area 0 sends 0x1F; any other value sends 0x1E.
    ret = exchange(handle, ctx, MocOp::List, area == 0 ? CMD_INDEX_TABLE : CMD_INDEX_TABLE_BIOS, nullptr, 0, answer,
                   AnswerShape::IndexTable);
    if (ret != COSRet::OK) return ret;

    const uint8_t* bits = answer.m_inData;
    size_t len = answerLen(answer);
    // With a 40-byte answer, the fixed form reads only the first 32 bytes (slots 0 to 255), while
    // the whole form reads all 40 (slots up to 319).
    if (!m_row.wholeIndexTable) {
        // Exactly the first 32 bytes (slots 0-255).
        if (len < INDEX_TABLE_LEN) return COSRet::RECEIVE_DATA_INVALID;
        len = INDEX_TABLE_LEN;
    }
    // The first pass only counts, so a null out or a short capacity is answered before anything is
    // written.
    size_t n = 0;
    for (size_t j = 0; j < len; ++j)
        for (unsigned b = 0; b < 8; ++b)
            if (bits[j] & (1u << b)) ++n;

    if (out == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    // On a short capacity nothing is written, but *count tells the caller the size needed.
    if (*count < n) {
        *count = n;
        return LIST_TOO_SMALL;
    }
    // Ascending order: byte j, bit b gives slot 8j+b, so byte 1 = 0x05 yields slots 8 and 10.
    size_t k = 0;
    for (size_t j = 0; j < len; ++j)
        for (unsigned b = 0; b < 8; ++b)
            if (bits[j] & (1u << b)) {
                out[k].kind = COSAPI_FPDATA_INDEX;
                out[k].value.index = 8 * j + b;
                ++k;
            }
    *count = n;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCModule<Link>::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list,
                                         size_t count) {
    // A null list deletes every slot, and count is ignored.
    if (list == nullptr) return deleteAllCharacters(handle, ctx);
    // One delete per record, stopping at the first failure; slots deleted before it stay deleted.
    for (size_t i = 0; i < count; ++i) {
        size_t slot = 0;
        if (recordSlot(list[i], &slot) != COSRet::OK) return COSRet::ARGUMENTBAD;
        const uint32_t ret = deleteCharacter(handle, ctx, slot, 1);
        if (ret != COSRet::OK) return ret;
    }
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::deleteCharacter(void* handle, _cosDeviceContext* ctx, size_t first, size_t number) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // Two-byte fields: a larger value would delete other slots than asked.
    if (first > kMaxSlot16 || number > kMaxSlot16) return COSRet::ARGUMENTBAD;
    // first 2 and number 3 pack as 00 02 00 03.
    const uint8_t data[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
                             static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number & 0xFF)};
    CmdSet_SModule answer;
    return exchange(handle, ctx, MocOp::Delete, CMD_DELETE, data, sizeof(data), answer, AnswerShape::StatusOnly);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::deleteAllCharacters(void* handle, _cosDeviceContext* ctx) {
    return statusCommand(handle, ctx, MocOp::Delete, CMD_DELETE_ALL);
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCModule<Link>::chunkedImage(void* handle, _cosDeviceContext* ctx, WipedBuffer& image) {
    // An abort from now on ends the wait; so does the wait's deadline.
    const unsigned abortsBefore = m_aborts.load();
    // Measured from before the start command, so the start's own exchange time counts against the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_imageWaitMs);
    // One answer is reused for every query and chunk; exchange resets it each time.
    CmdSet_SModule answer;
    uint32_t ret =
        exchange(handle, ctx, MocOp::ImageStart, CMD_IMAGE_START, nullptr, 0, answer, AnswerShape::StatusOnly);
    if (ret != COSRet::OK) return ret;
    // 00 00 asks for the state; a chunk read sends 01 and the chunk number.
    static const uint8_t kQuery[2] = {0x00, 0x00};
    // The loop ends on a status that is not waiting, on an abort counted since the start, or at
    // the deadline. Both checks follow each query, so at least one query is always sent.
    for (;;) {
        ret = exchange(handle, ctx, MocOp::ImageChunk, CMD_IMAGE_CHUNK, kQuery, sizeof(kQuery), answer,
                       AnswerShape::Any);
        if (!imageStillWaiting(ret)) break;
        if (m_aborts.load() != abortsBefore) return COSRet::DEV_OP_CANCEL;
        if (std::chrono::steady_clock::now() >= deadline) return COSRet::DEV_TIMEOUT;
    }
    if (ret != COSRet::OK) return ret;
    if (answerLen(answer) == 0) return COSRet::IN_DATA_INVALID;
    // The first answer byte gives the chunk count; 0 chunks yields an empty image and OK.
    const unsigned chunks = answer.m_inData[0];
    try {
        // At most 255 chunks of 3400 bytes, so the reservation never exceeds 867000 bytes.
        image.reserve(static_cast<size_t>(chunks) * CHUNK_MAX);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    // The chunk number fits its one byte, since chunks is at most 255.
    for (unsigned i = 0; i < chunks; ++i) {
        const uint8_t read[2] = {0x01, static_cast<uint8_t>(i)};
        ret = exchange(handle, ctx, MocOp::ImageChunk, CMD_IMAGE_CHUNK, read, sizeof(read), answer, AnswerShape::Any);
        if (ret != COSRet::OK) return ret;
        const size_t n = answerLen(answer);
        // A chunk longer than its maximum fails the whole image, though the chunks before it were
        // already appended.
        if (n > CHUNK_MAX) return COSRet::IN_DATA_INVALID;
        image.append(answer.m_inData, n);
    }
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                                               size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer chunked;  // the finger's image
    CmdSet_SModule answer;
    const uint8_t* image = nullptr;
    size_t n = 0;
    // Type 3 on a family without chunked images falls to the other branch and gets NOT_SUPPORTED.
    if (type == CHUNKED_IMAGE_TYPE && m_row.chunkedImage) {
        _cosDeviceContext copy;
        // Both the transfer and the cancel that follows run on this copy, never on the caller's
        // context.
        BaseAPIEx::init_cosctx(ctx, &copy);
        ret = chunkedImage(handle, &copy, chunked);
        // The module is always told to stop, whatever the transfer gave.
        abortFP(handle, &copy);
        if (ret != COSRet::OK) return ret;
        image = chunked.data();
        n = chunked.size();
    } else {
        if (type > 2) return COSRet::NOT_SUPPORTED;
        // Types 0, 1 and 2 send 0x43, 0x44 and 0x45.
        ret = exchange(handle, ctx, MocOp::Image, static_cast<uint8_t>(CMD_IMAGE + type), nullptr, 0, answer,
                       AnswerShape::Any);
        if (ret != COSRet::OK) return ret;
        image = answer.m_inData;
        n = answerLen(answer);
    }
    // A null out reports only the size.
    if (out == nullptr) {
        *len = n;
        return COSRet::OK;
    }
    // Unlike readIndexTable, a short buffer leaves *len as the caller gave it.
    if (*len < n) return COSRet::BUFFER_TOO_SMALL;
    if (n > 0) std::memcpy(out, image, n);
    *len = n;
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                                 const _COSAPI_FPRecord* b) {
    // Families without a module compare fall back to the FPAPI base record comparison.
    if (!m_row.moduleCompare) return FPAPI::isFPRecordsEqual(handle, ctx, a, b);
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (a == nullptr || b == nullptr || a->kind != COSAPI_FPDATA_INDEX || b->kind != COSAPI_FPDATA_INDEX)
        return COSRet::ARGUMENTBAD;
    // Equal slots match with no exchange, even slots above one byte.
    if (a->value.index == b->value.index) return COSRet::OK;
    // One byte per slot: a larger slot would be compared as another one.
    if (a->value.index > kMaxSlot8 || b->value.index > kMaxSlot8) return COSRet::ARGUMENTBAD;
    const uint8_t data[2] = {static_cast<uint8_t>(a->value.index), static_cast<uint8_t>(b->value.index)};
    CmdSet_SModule answer;
    // The module's mapped status is the comparison's result.
    return exchange(handle, ctx, MocOp::Compare, CMD_COMPARE, data, sizeof(data), answer, AnswerShape::StatusOnly);
}

template <class Link>
uint32_t FPAPI_MOCModule<Link>::readSysPara(void* handle, _cosDeviceContext* ctx, _AutoModuleSysParam* out) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    ExchangeSet answer(ExchangeSet::Answer);
    ret = exchange(handle, ctx, MocOp::SysParam, CMD_SYS_PARAM, nullptr, 0, *answer, AnswerShape::Any);
    if (ret != COSRet::OK) return ret;
    // Any bytes past the first 38 are not copied.
    if (answerLen(*answer) < SYS_PARAM_LEN) return COSRet::RECEIVE_DATA_INVALID;
    std::memcpy(out->bytes, (*answer).m_inData, SYS_PARAM_LEN);
    return COSRet::OK;
}

// The template's bodies live only here, so these five links are the only ones it can be used with.
template class FPAPI_MOCModule<MocWbfLink>;
template class FPAPI_MOCModule<MocHidLink>;
template class FPAPI_MOCModule<MocQFortLink>;
template class FPAPI_MOCModule<MocSerialLink>;
template class FPAPI_MOCModule<MocSerialPlainLink>;

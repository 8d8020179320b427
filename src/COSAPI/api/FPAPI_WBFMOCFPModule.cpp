/*
 * Drives a match-on-chip fingerprint module over a vendor-class USB binding: enrolment,
 * verification against one slot or a list, index table reads, deletion, slot comparison, image
 * capture, calibration and the system parameter block. Every operation goes through exchange(),
 * which composes one CmdSet_SModule command, sends it with the binding's channel key in use, maps
 * the answer status, and checks that the answer has the shape its command expects. A mismatch
 * marks the binding out of step and fails the call. Enrolment and verification take two phases:
 * the start call stores m_enrollIndex or m_verifyTargets only when the module accepts it, and the
 * later state polls read that state.
 */
#include "FPAPI_WBFMOCFPModule.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "CmdSet.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "RecvParser.h"

namespace {
// Enrolment, single-slot verification and deletion carry slots as two big-endian bytes; list
// verification and comparison carry one byte per slot.
constexpr size_t kMaxSlot16 = 0xFFFF;  // slot fields of two bytes
constexpr size_t kMaxSlot8 = 0xFF;     // slot fields of one byte

// A null record and a record of another kind both count as not an index record.
inline bool isIndexRecord(const _COSAPI_FPRecord* r) { return r != nullptr && r->kind == COSAPI_FPDATA_INDEX; }
}  // namespace

// m_enrollIndex stays 0 until an enrolment start is accepted, so a state poll before any enrolment
// reports slot 0.
FPAPI_WBFMOCFPModule::FPAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* baseAPI)
    : m_baseAPI(baseAPI),
      m_recvParser(new (std::nothrow) RecvParser_SModule),
      m_enrollIndex(0) {}

FPAPI_WBFMOCFPModule::~FPAPI_WBFMOCFPModule() {
    delete m_recvParser;
    m_recvParser = nullptr;
}

uint32_t FPAPI_WBFMOCFPModule::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// The given ms replaces whatever timeout the caller's context had; the caller's context is only
// read.
void FPAPI_WBFMOCFPModule::timedContext(const _cosDeviceContext* ctx, uint64_t ms, _cosDeviceContext* copy) {
    BaseAPIEx::init_cosctx(ctx, copy);
    copy->timeout.hasTimeout = 1;
    copy->timeout.timeoutMs = ms;
}

// The new timeouts apply to the state polls and cancels sent after this call.
void FPAPI_WBFMOCFPModule::setExchangeTimeouts(uint64_t stateMs, uint64_t cancelMs) {
    m_stateTimeoutMs = stateMs;
    m_cancelTimeoutMs = cancelMs;
}

namespace {
// Does an answer of `dataLen` data bytes and mapped status `status` have the
// shape of its command's answer?
bool shapeFits(FPAPI_WBFMOCFPModule::AnswerShape shape, uint32_t status, size_t dataLen) {
    using Shape = FPAPI_WBFMOCFPModule::AnswerShape;
    // On a success status, status-only and enrolment-state answers must be empty, an index table
    // must have data, and a verification state needs at least 4 bytes. On an error status, table
    // and verification answers may be empty. For example, a verification poll answered OK with 2
    // bytes fails the check.
    switch (shape) {
        case Shape::StatusOnly:
        case Shape::EnrollState: return dataLen == 0;
        case Shape::IndexTable: return status != COSRet::OK || dataLen > 0;
        case Shape::VerifyState: return status != COSRet::OK || dataLen >= 4;
        case Shape::Any: return true;
    }
    // Reached only by a value outside the enumerators; such a shape accepts any answer.
    return true;
}
}  // namespace

uint32_t FPAPI_WBFMOCFPModule::exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                                        size_t len, CmdSet_SModule& answer, AnswerShape shape) {
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    uint32_t rv = command.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    // A fresh parameter record is used for each exchange; no state from one exchange is carried
    // into the next.
    rv = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    const uint32_t status = RecvParser_SModule::receiveData2COSRet(answer.m_status);
    // A null data buffer counts as zero bytes for the shape check.
    const size_t dataLen = answer.m_inData != nullptr ? answer.m_inLen : 0;
    if (!shapeFits(shape, status, dataLen)) {
        // Another command's answer: this command's own is still to come.
        m_baseAPI->markAnswerOutOfStep();
        return COSRet::COMMUNICATE_FAIL;
    }
    return status;
}

uint32_t FPAPI_WBFMOCFPModule::timedExchange(void* handle, const _cosDeviceContext* ctx, uint64_t ms, uint8_t cmd,
                                             CmdSet_SModule& answer, AnswerShape shape) {
    _cosDeviceContext timed;
    timedContext(ctx, ms, &timed);
    return exchange(handle, &timed, cmd, nullptr, 0, answer, shape);
}

// ---------------------------------------------------------------------------
uint32_t FPAPI_WBFMOCFPModule::enrollFP(void* handle, _cosDeviceContext* ctx,
                                        const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr || message->record.kind != COSAPI_FPDATA_INDEX) return COSRet::ARGUMENTBAD;
    const size_t index = message->record.value.index;
    if (index > kMaxSlot16) return COSRet::ARGUMENTBAD;

    // For example, flag1 and flag3 set with flag2 clear give options 0x05.
    const uint8_t options = static_cast<uint8_t>((message->flag1 ? 0x04 : 0) | (message->flag2 ? 0x02 : 0) |
                                                 (message->flag3 ? 0x01 : 0));
    // Layout: slot high byte, slot low byte, low byte of count, 00, options. For example, slot
    // 0x0102, count 5 and only flag2 give 01 02 05 00 02.
    const uint8_t data[5] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF),
                             static_cast<uint8_t>(message->count & 0xFF), 0x00, options};
    CmdSet_SModule answer;
    ret = exchange(handle, ctx, CMD_ENROLL, data, sizeof(data), answer, AnswerShape::StatusOnly);
    // The slot is stored only when the module accepts the start, so a refused start leaves the
    // earlier slot for the polls.
    if (ret == COSRet::OK) m_enrollIndex = index;
    return ret;
}

uint32_t FPAPI_WBFMOCFPModule::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                                const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* out) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_SModule answer;
    // The poll runs on a copy with m_stateTimeoutMs. Any status other than OK is returned as
    // mapped and leaves *out untouched.
    ret = timedExchange(handle, ctx, m_stateTimeoutMs, CMD_STATE, answer, AnswerShape::EnrollState);
    if (ret != COSRet::OK) return ret;
    if (out == nullptr) return COSRet::OK;
    // An enrolment-state answer carries no data, so the record is built from the slot of the last
    // accepted enrolment.
    return COSAPI_InitFPRecord_Index(out, m_enrollIndex);
}

uint32_t FPAPI_WBFMOCFPModule::verifyFP(void* handle, _cosDeviceContext* ctx,
                                        const _COSAPI_VerifyFPMessage* message) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr) return COSRet::ARGUMENTBAD;

    CmdSet_SModule answer;
    // Record mode sends the slot and then the low 16 bits of message->param, both big-endian. For
    // example, slot 3 and param 0x1_0050 give 00 03 00 50.
    if (message->mode == COSAPI_VERIFY_MODE_RECORD) {
        const _COSAPI_FPRecord& r = message->u.record;
        if (r.kind != COSAPI_FPDATA_INDEX || r.value.index > kMaxSlot16) return COSRet::ARGUMENTBAD;
        const size_t index = r.value.index;
        const size_t param = message->param;
        const uint8_t data[4] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF),
                                 static_cast<uint8_t>((param >> 8) & 0xFF), static_cast<uint8_t>(param & 0xFF)};
        ret = exchange(handle, ctx, CMD_VERIFY, data, sizeof(data), answer, AnswerShape::StatusOnly);
        // The candidates change only when the module started this verification.
        if (ret == COSRet::OK) m_verifyTargets.assign(1, index);
        return ret;
    }
    if (message->mode == COSAPI_VERIFY_MODE_LIST) {
        const COSFeature_FPModule* feature = m_baseAPI->m_feature;
        // List verification depends on the binding's feature record; without one, or with
        // listVerify 0, the call is NOT_SUPPORTED before the records are examined.
        if (feature == nullptr || feature->listVerify == 0) return COSRet::NOT_SUPPORTED;
        const _COSAPI_FPRecord* records = message->u.list.records;
        const size_t n = message->u.list.count;
        if (records == nullptr) return COSRet::ARGUMENTBAD;
        // A count of 0 with a non-null array starts identification without data; cleared targets
        // then let the poll accept any matched slot.
        if (n == 0) {
            ret = exchange(handle, ctx, CMD_IDENTIFY, nullptr, 0, answer, AnswerShape::StatusOnly);
            if (ret == COSRet::OK) m_verifyTargets.clear();
            return ret;
        }
        // Each candidate travels as one byte; a slot that does not fit is refused.
        for (size_t i = 0; i < n; ++i)
            if (records[i].kind != COSAPI_FPDATA_INDEX || records[i].value.index > kMaxSlot8)
                return COSRet::ARGUMENTBAD;
        // Both buffers are sized before anything is sent, so an allocation failure sends nothing.
        // For example, records 3 and 7 give data 03 07 and targets {3, 7}, which replace the old
        // targets only on success.
        std::vector<uint8_t> data;
        std::vector<size_t> targets;
        try {
            data.resize(n);
            targets.resize(n);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        for (size_t i = 0; i < n; ++i) {
            data[i] = static_cast<uint8_t>(records[i].value.index);
            targets[i] = records[i].value.index;
        }
        ret = exchange(handle, ctx, CMD_IDENTIFY, data.data(), n, answer, AnswerShape::StatusOnly);
        if (ret == COSRet::OK) m_verifyTargets.swap(targets);
        return ret;
    }
    return COSRet::ARGUMENTBAD;
}

uint32_t FPAPI_WBFMOCFPModule::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                                const _COSAPI_GetFPStatusParam* /*param*/,
                                                _COSAPI_VerifyFPResult* result, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    ret = timedExchange(handle, ctx, m_stateTimeoutMs, CMD_STATE, answer, AnswerShape::VerifyState);
    if (ret != COSRet::OK) return ret;
    // A success answer carries the matched slot and then the match value, both big-endian. For
    // example, 00 07 01 2C gives slot 7 and matchValue 300; slot 7 is refused if the last accepted
    // start named only slots 3 and 9.
    if (answer.m_inLen < 4 || answer.m_inData == nullptr) return COSRet::RECEIVE_DATA_INVALID;
    const uint8_t* a = answer.m_inData;
    const size_t slot = (static_cast<size_t>(a[0]) << 8) | a[1];
    // A match of a slot that was not asked for is no match.
    if (!m_verifyTargets.empty() &&
        std::find(m_verifyTargets.begin(), m_verifyTargets.end(), slot) == m_verifyTargets.end())
        return COSRet::DEV_FP_COMMON_ERROR;
    // A null result array still gets the count; each successful poll reports exactly one match.
    if (result != nullptr) {
        COSAPI_InitFPRecord_Index(&result->record, slot);
        result->matchValue = (static_cast<uint32_t>(a[2]) << 8) | a[3];
    }
    *count = 1;
    return COSRet::OK;
}

// The cancel uses m_cancelTimeoutMs on a copy of the caller's context.
uint32_t FPAPI_WBFMOCFPModule::abortFP(void* handle, _cosDeviceContext* ctx) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_SModule answer;
    // A late answer is dropped by the binding before the next command.
    return timedExchange(handle, ctx, m_cancelTimeoutMs, CMD_CANCEL, answer, AnswerShape::StatusOnly);
}

uint32_t FPAPI_WBFMOCFPModule::calibrateFP(void* handle, _cosDeviceContext* ctx) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_SModule answer;
    // Calibration always uses the fixed CALIBRATE_TIMEOUT_MS, whatever the caller's context says.
    return timedExchange(handle, ctx, CALIBRATE_TIMEOUT_MS, CMD_CALIBRATE, answer, AnswerShape::StatusOnly);
}

// ---------------------------------------------------------------------------
uint32_t FPAPI_WBFMOCFPModule::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                                         size_t* count) {
    if (count == nullptr) return COSRet::BASEAPI_INVALID;
    // Area 0 reads the main index table; getFPListBios passes area 1 for the BIOS table. The two
    // differ only in the command sent.
    return readIndexTable(handle, ctx, 0, out, count);
}

uint32_t FPAPI_WBFMOCFPModule::getFPListBios(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                                             size_t* count) {
    if (count == nullptr) return COSRet::BASEAPI_INVALID;
    return readIndexTable(handle, ctx, 1, out, count);
}

uint32_t FPAPI_WBFMOCFPModule::readIndexTable(void* handle, _cosDeviceContext* ctx, uint8_t area,
                                              _COSAPI_FPRecord* out, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    ret = exchange(handle, ctx, area == 0 ? CMD_INDEX_TABLE : CMD_INDEX_TABLE_BIOS, nullptr, 0, answer,
                   AnswerShape::IndexTable);
    if (ret != COSRet::OK) return ret;

    // Bit b of byte j marks slot 8*j+b as used. For example, bytes 05 80 mark slots 0, 2 and 15,
    // so n is 3.
    const uint8_t* bits = answer.m_inData;
    const size_t len = bits != nullptr ? answer.m_inLen : 0;
    size_t n = 0;
    for (size_t j = 0; j < len; ++j)
        for (unsigned b = 0; b < 8; ++b)
            if (bits[j] & (1u << b)) ++n;

    // Two-call rule: a null array returns the number. A capacity below the number returns it in
    // *count with the array untouched.
    if (out == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    if (*count < n) {
        *count = n;
        return LIST_TOO_SMALL;
    }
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
uint32_t FPAPI_WBFMOCFPModule::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list,
                                        size_t count) {
    // A null list deletes every slot whatever count says. A non-null list with count 0 sends
    // nothing and returns OK.
    if (list == nullptr) return deleteAllCharacters(handle, ctx);
    // Each record is deleted in its own exchange, in order. The first bad kind or failed delete
    // stops the loop, and the earlier deletions stay done.
    for (size_t i = 0; i < count; ++i) {
        if (list[i].kind != COSAPI_FPDATA_INDEX) return COSRet::ARGUMENTBAD;
        const uint32_t ret = deleteCharacter(handle, ctx, list[i].value.index, 1);
        if (ret != COSRet::OK) return ret;
    }
    return COSRet::OK;
}

uint32_t FPAPI_WBFMOCFPModule::deleteCharacter(void* handle, _cosDeviceContext* ctx, size_t first,
                                               size_t number) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // Two-byte fields: a larger value would delete other slots than asked.
    if (first > kMaxSlot16 || number > kMaxSlot16) return COSRet::ARGUMENTBAD;
    // The first slot and the number of slots travel as two big-endian bytes each. For example,
    // first 10 and number 1 give 00 0A 00 01.
    const uint8_t data[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
                             static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number & 0xFF)};
    CmdSet_SModule answer;
    return exchange(handle, ctx, CMD_DELETE, data, sizeof(data), answer, AnswerShape::StatusOnly);
}

uint32_t FPAPI_WBFMOCFPModule::deleteAllCharacters(void* handle, _cosDeviceContext* ctx) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_SModule answer;
    return exchange(handle, ctx, CMD_DELETE_ALL, nullptr, 0, answer, AnswerShape::StatusOnly);
}

// ---------------------------------------------------------------------------
uint32_t FPAPI_WBFMOCFPModule::getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                                              size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    // Only types 0 to 2 exist here (commands CMD_IMAGE to CMD_IMAGE+2), each run with
    // IMAGE_TIMEOUT_MS. Any answer shape is accepted.
    if (type > 2) return COSRet::NOT_SUPPORTED;
    CmdSet_SModule answer;
    ret = timedExchange(handle, ctx, IMAGE_TIMEOUT_MS, static_cast<uint8_t>(CMD_IMAGE + type), answer,
                        AnswerShape::Any);
    if (ret != COSRet::OK) return ret;
    const size_t n = answer.m_inData != nullptr ? answer.m_inLen : 0;
    if (out == nullptr) {
        *len = n;
        return COSRet::OK;
    }
    // On BUFFER_TOO_SMALL *len keeps the caller's capacity and nothing is copied.
    if (*len < n) return COSRet::BUFFER_TOO_SMALL;
    if (n > 0) std::memcpy(out, answer.m_inData, n);
    *len = n;
    return COSRet::OK;
}

uint32_t FPAPI_WBFMOCFPModule::isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                                const _COSAPI_FPRecord* b) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (!isIndexRecord(a) || !isIndexRecord(b)) return COSRet::ARGUMENTBAD;
    // Equal slots are equal without an exchange, even above the one-byte limit.
    if (a->value.index == b->value.index) return COSRet::OK;
    // One byte per slot: a larger slot would be compared as another one.
    if (a->value.index > kMaxSlot8 || b->value.index > kMaxSlot8) return COSRet::ARGUMENTBAD;
    // Different slots are sent as one byte each, and the module's mapped status for the compare
    // command is the result.
    const uint8_t data[2] = {static_cast<uint8_t>(a->value.index), static_cast<uint8_t>(b->value.index)};
    CmdSet_SModule answer;
    return exchange(handle, ctx, CMD_COMPARE, data, sizeof(data), answer, AnswerShape::StatusOnly);
}

uint32_t FPAPI_WBFMOCFPModule::readSysPara(void* handle, _cosDeviceContext* ctx, _AutoModuleSysParam* out) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    ret = exchange(handle, ctx, CMD_SYS_PARAM, nullptr, 0, answer, AnswerShape::Any);
    if (ret != COSRet::OK) return ret;
    // Exactly SYS_PARAM_LEN bytes are copied and any further bytes are ignored. A shorter answer
    // leaves *out untouched.
    if (answer.m_inData == nullptr || answer.m_inLen < SYS_PARAM_LEN) return COSRet::RECEIVE_DATA_INVALID;
    std::memcpy(out->bytes, answer.m_inData, SYS_PARAM_LEN);
    return COSRet::OK;
}

/*
 * Implements the fingerprint commands shared by the SKF key families as APDUs under one class
 * byte. Each call checks its objects, then sends the key's instruction through the family's
 * binding, on its crypt channel when the family has one. Enrolment works as a diff: enrollFP saves
 * the finger list, and the state poll, once the state byte maps to OK, lists again and returns the
 * one slot that appeared. Verification reads the state, then the matched slot list, and turns the
 * slots into index records or into copies of the key's single user identifier. send runs the
 * virtual beforeExchange first, so a subclass can hold commands back.
 */
#include "FPAPI_SKFKey.h"

#include <cstring>
#include <new>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "CommUtil.h"

template <class F>
SKFKeyFingerOps<F>::SKFKeyFingerOps(Binding* baseAPI)
    : m_baseAPI(baseAPI), m_recvParser(new (std::nothrow) RecvParser_SKF) {
    m_bIsLittleEndian = CommUtil_IsLittleEndian() != 0;
}

template <class F>
SKFKeyFingerOps<F>::~SKFKeyFingerOps() {
    delete m_recvParser;
}

template <class F>
uint32_t SKFKeyFingerOps<F>::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

namespace {

template <class F>
const CmdCryptParam* channelKey(typename F::Binding* b) {
    // Families with channelKey set send with the binding's crypt parameters in use; the others
    // send with null.
    if constexpr (F::channelKey)
        return b->m_cryptInUse;
    else
        return nullptr;
}

}  // namespace

template <class F>
uint32_t SKFKeyFingerOps<F>::send(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu, Command& answer,
                                  bool wantData) {
    // beforeExchange is virtual; the threaded key overrides it with commandMayGo, which can refuse
    // the command before anything is written.
    const uint32_t ret = beforeExchange();
    if (ret != COSRet::OK) return ret;
    // A fresh parameter block is used for each exchange.
    typename F::Param param;
    return sendKeyApdu(m_baseAPI, handle, ctx, channelKey<F>(m_baseAPI), param, CLA, apdu, answer, wantData);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::command(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu) {
    const uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    Command answer;
    return send(handle, ctx, apdu, answer, false);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::readState(void* handle, _cosDeviceContext* ctx, bool verifying) {
    // P1 0x00 asks for the state byte.
    const KeyApdu apdu = KeyApdu::withLe(INS_STATE, 0x00);
    Command answer;
    typename F::Param param;
    const CmdCryptParam* crypt = channelKey<F>(m_baseAPI);
    // Uses exchangeKeyApdu directly, so beforeExchange is not consulted here.
    uint32_t ret = exchangeKeyApdu(m_baseAPI, handle, ctx, crypt, param, CLA, apdu, answer, true);
    if (F::repeat == SKFStateRepeat::UartBridge && ret != COSRet::OK) {
        // The bridge loses an answer now and then: ask once more (after a
        // pause while verifying). A repeat that fails as well is reported.
        if (verifying) CommUtil_Sleep(STATE_RETRY_PAUSE_MS);
        // The repeat starts from a fresh parameter block.
        typename F::Param again;
        ret = exchangeKeyApdu(m_baseAPI, handle, ctx, crypt, again, CLA, apdu, answer, true);
        if (ret != COSRet::OK && verifying) CommUtil_Sleep(STATE_RETRY_PAUSE_MS);
    }
    if (ret != COSRet::OK) return ret;
    ret = RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    if (ret != COSRet::OK) return ret;
    // An OK status word with no data has no state byte to map.
    if (keyAnswerLen(answer) == 0) return COSRet::RECEIVE_DATA_INVALID;
    return RecvParser_SKF::fpState2COSRet(answer.m_inData[0]);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::getUserID(void* handle, _cosDeviceContext* ctx, uint64_t /*slot*/, uint8_t* out) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // The identifier is copied into out, which must hold USER_ID_LEN bytes.
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    Command answer;
    ret = send(handle, ctx, KeyApdu::withLe(INS_USER_ID), answer, true);
    if (ret != COSRet::OK) return ret;
    const size_t n = keyAnswerLen(answer);
    // The answer must be exactly USER_ID_LEN bytes: fewer is bad data, and more is
    // BUFFER_TOO_SMALL.
    if (n < USER_ID_LEN) return COSRet::RECEIVE_DATA_INVALID;
    if (n > USER_ID_LEN) return COSRet::BUFFER_TOO_SMALL;
    std::memcpy(out, answer.m_inData, USER_ID_LEN);
    return COSRet::OK;
}

template <class F>
uint32_t SKFKeyFingerOps<F>::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* /*message*/) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // true saves the start list before the enrol command; completeEnroll relists with false and
    // diffs the final list against it.
    ret = m_lists.relist(true, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    if (ret != COSRet::OK) return ret;
    Command answer;
    return send(handle, ctx, KeyApdu::withLe(INS_ENROLL), answer, false);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                              const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* record) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // Without the lists prepared by enrollFP, the diff cannot run.
    if (!m_lists.ready()) return COSRet::HOST_MEMORY;
    // Any state other than OK, such as waiting or a failure, goes back to the caller; completion
    // runs only once the key reports OK.
    ret = readState(handle, ctx, false);
    if (ret != COSRet::OK) return ret;
    return completeEnroll(handle, ctx, record);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::completeEnroll(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* record) {
    uint32_t ret = m_lists.relist(false, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    if (ret != COSRet::OK) return ret;
    _COSAPI_FPRecord found;
    COSAPI_InitFPRecord(&found);
    size_t n = 1;
    // n = 1 makes room for a single new record.
    ret = FPAPI::findDiff(m_lists.m_final, m_lists.m_finalCount, m_lists.m_start, m_lists.m_startCount, &found, &n);
    // A failed diff, or a null record, returns the result of findDiff with nothing written.
    if (ret == COSRet::OK && record != nullptr) {
        if (record->kind == COSAPI_FPDATA_DATA) {
            // The key has one identifier for all its fingers: it stands for
            // the new finger (also when the list shows none new).
            uint8_t id[USER_ID_LEN];
            // The slot is passed, but getUserID ignores it.
            ret = getUserID(handle, ctx, found.kind == COSAPI_FPDATA_INDEX ? found.value.index : 0, id);
            if (ret == COSRet::OK) ret = COSAPI_InitFPRecord_Data(record, id, sizeof id);
        } else {
            // No new slot leaves the record empty with ARGUMENTBAD.
            ret = COSAPI_CopyFPRecord(record, &found);
        }
    }
    // found is freed on every path, including when it was copied or left empty.
    COSAPI_FreeFPRecord(&found);
    return ret;
}

template <class F>
uint32_t SKFKeyFingerOps<F>::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* /*message*/) {
    return command(handle, ctx, KeyApdu::withLe(INS_VERIFY));
}

template <class F>
uint32_t SKFKeyFingerOps<F>::verifyFP(void* handle, _cosDeviceContext* ctx, uint16_t id) {
    // The finger id is sent big-endian: id 0x0102 gives the data bytes 01 02.
    const uint8_t data[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
    return command(handle, ctx, KeyApdu::withData(INS_VERIFY, 0x00, 0x00, data, sizeof data));
}

template <class F>
uint32_t SKFKeyFingerOps<F>::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                              const _COSAPI_GetFPStatusParam* /*param*/,
                                              _COSAPI_VerifyFPResult* results, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    const uint32_t state = readState(handle, ctx, true);
    // Only the two match states go on to the slot list.
    if (state != COSRet::OK && state != COSRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH) return state;

    Command answer;
    // P1 0x01 asks for the matched slots, one byte each.
    ret = send(handle, ctx, KeyApdu::withLe(INS_STATE, 0x01), answer, true);
    if (ret != COSRet::OK) return ret;
    const std::vector<uint16_t> slots(answer.m_inData, answer.m_inData + keyAnswerLen(answer));
    ret = matchedResults(handle, ctx, slots, results, count);
    // On success the state itself is returned, so DEV_FP_VERIFY_OK_WITHOUT_AUTH reaches the caller
    // with the results filled in.
    return ret != COSRet::OK ? ret : state;
}

template <class F>
uint32_t SKFKeyFingerOps<F>::matchedResults(void* handle, _cosDeviceContext* ctx, const std::vector<uint16_t>& slots,
                                            _COSAPI_VerifyFPResult* results, size_t* count) {
    const size_t n = slots.size();
    // With results null, only the count is reported, so the caller can size the array for a second
    // call.
    if (results == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    // For example, *count 2 with 3 slots sets *count to 3 and returns BUFFER_TOO_SMALL.
    if (*count < n) {
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    uint8_t id[USER_ID_LEN];
    bool haveId = false;
    for (size_t i = 0; i < n; ++i) {
        _COSAPI_FPRecord& r = results[i].record;
        // The caller sets each record's kind beforehand. Every data-kind record gets the same
        // identifier, fetched once at the first need, and every other record becomes an index
        // record.
        if (r.kind == COSAPI_FPDATA_DATA) {
            if (!haveId) {
                const uint32_t ret = getUserID(handle, ctx, slots[i], id);
                if (ret != COSRet::OK) return ret;
                haveId = true;
            }
            const uint32_t ret = COSAPI_InitFPRecord_Data(&r, id, sizeof id);
            if (ret != COSRet::OK) return ret;
        } else {
            r.kind = COSAPI_FPDATA_INDEX;
            r.value.index = slots[i];
        }
    }
    *count = n;
    return COSRet::OK;
}

template <class F>
const CmdCryptParam* SKFKeyFingerOps<F>::channel() const {
    return channelKey<F>(m_baseAPI);
}

template <class F>
uint32_t SKFKeyFingerOps<F>::abortFP(void* handle, _cosDeviceContext* ctx) {
    return command(handle, ctx, KeyApdu::withLe(INS_ABORT));
}

template <class F>
uint32_t SKFKeyFingerOps<F>::calibrateFP(void* /*handle*/, _cosDeviceContext* /*ctx*/) {
    // The SKF keys have no calibration command.
    return COSRet::NOT_SUPPORTED;
}

template <class F>
uint32_t SKFKeyFingerOps<F>::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    Command answer;
    ret = send(handle, ctx, KeyApdu::withLe(INS_LIST, 0x80), answer, true);
    if (ret != COSRet::OK) return ret;
    // The list answer holds one byte per enrolled slot.
    const size_t n = keyAnswerLen(answer);
    // Families whose list gives no data get plain index records built from the slot bytes.
    if (!F::listGivesData) return FingerSlots::slotsAsIndexRecords(answer.m_inData, n, out, count);

    std::vector<uint8_t> slots;
    // The slot bytes are kept only when out is non-null and *count is at least n.
    if (out != nullptr && *count >= n) slots.assign(answer.m_inData, answer.m_inData + n);
    uint8_t id[USER_ID_LEN];
    bool haveId = false;
    return FingerSlots::output(n, out, count, [&](size_t i, _COSAPI_FPRecord* r) -> uint32_t {
        if (r->kind != COSAPI_FPDATA_DATA) {
            r->kind = COSAPI_FPDATA_INDEX;
            r->value.index = slots[i];
            return COSRet::OK;
        }
        if (!haveId) {
            const uint32_t rv = getUserID(handle, ctx, slots[i], id);
            if (rv != COSRet::OK) return rv;
            haveId = true;
        }
        return COSAPI_InitFPRecord_Data(r, id, sizeof id);
    });
}

template <class F>
uint32_t SKFKeyFingerOps<F>::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list,
                                      size_t count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    Command answer;
    // A null list deletes every finger with P1 0.
    if (list == nullptr) return send(handle, ctx, KeyApdu::withLe(INS_DELETE, 0x00), answer, false);
    // Only a single index record can be deleted.
    if (count != 1) return COSRet::NOT_SUPPORTED;
    if (list[0].kind != COSAPI_FPDATA_INDEX || list[0].value.index > MAX_DELETE_SLOT) return COSRet::ARGUMENTBAD;
    // Records number slots from 0 and the key from 1: index 4 is sent as P1 5, with no data.
    const uint8_t p1 = static_cast<uint8_t>(list[0].value.index + 1);
    return send(handle, ctx, KeyApdu::withData(INS_DELETE, p1, 0x00, nullptr, 0), answer, false);
}

// The shared operations are instantiated for all five families.
template class SKFKeyFingerOps<SKFFamily_HID>;
template class SKFKeyFingerOps<SKFFamily_SPI>;
template class SKFKeyFingerOps<SKFFamily_Serial>;
template class SKFKeyFingerOps<SKFFamily_UKey>;
template class SKFKeyFingerOps<SKFFamily_UartUKey>;

// ---------------------------------------------------------------------------
FPAPI_HIDMOSSKFModule::FPAPI_HIDMOSSKFModule(BaseAPIEx_HIDKey* baseAPI)
    : m_baseAPI(baseAPI), m_recvParser(new (std::nothrow) RecvParser_SKF) {}

FPAPI_HIDMOSSKFModule::~FPAPI_HIDMOSSKFModule() {
    delete m_recvParser;
}

// Sends the HID family's abort APDU directly, with that family's class byte and the binding's
// crypt parameters, without going through SKFKeyFingerOps or its beforeExchange.
uint32_t FPAPI_HIDMOSSKFModule::abortFP(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    ProtocalParam_HIDSKFKey param;
    CmdSet_UKeyEx answer;
    return sendKeyApdu(m_baseAPI, handle, ctx, m_baseAPI->m_cryptInUse, param, SKFKeyFingerOps<SKFFamily_HID>::CLA,
                       KeyApdu::withLe(SKFKeyFingerOps<SKFFamily_HID>::INS_ABORT), answer, false);
}

/*
 * Runs the threaded enrolment and verification of the SKF keys. Each start call takes the claim
 * for its kind, which stops any worker of that kind still running, then sends the key's own start
 * command through the base class. Only when the key accepts is a worker handed to m_workers. That
 * worker reads the key's state on the worker channel and leaves its outcome in the hand-over. The
 * poll calls read that hand-over and touch the device only for the completion, which relists
 * fingers or resolves matched slots under 2000 ms. Every cancel goes through writeCancel, and
 * every worker leaves the wire through leave.
 */
#include "FPAPI_SKFAdvKey.h"

#include "BaseAPIEx.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "CommUtil.h"
#include "FPAPI_MOCAdvModule.h"

// Only the UART-bridged row sets listens, so only its worker reads states without first writing
// the state APDU. All three rows cancel with a 64 ms write time-out.
const SkfAdvRow kSkfAdvRowSerial = {"serial key, threaded", false, 64};
const SkfAdvRow kSkfAdvRowUKey = {"vendor-class USB key, threaded", false, 64};
const SkfAdvRow kSkfAdvRowUartUKey = {"UART-bridged key, threaded", true, 64};

namespace {
// P1 of the state instruction that asks for the matched slots; P1 0x00 gives the state byte
// instead.
constexpr uint8_t kMatchedSlotsP1 = 0x01;
}  // namespace

template <class F>
FPAPI_SKFAdvKey<F>::~FPAPI_SKFAdvKey() {
    // The qualified call avoids virtual dispatch. Both workers capture this, so they must be
    // stopped before m_workers and the base are destroyed.
    FPAPI_SKFAdvKey::endOperations();
}

template <class F>
void FPAPI_SKFAdvKey<F>::endOperations() {
    // Each under its claim: a start in progress finishes first.
    claimStopped(m_workers.verifyThread);
    claimStopped(m_workers.enrollThread);
}

template <class F>
void FPAPI_SKFAdvKey<F>::cancelWorkers() {
    // No caller context is given here, so writeCancel builds its own copy with the row's cancel
    // time-out. Stop is true, unlike the cancel sent by abortFP.
    writeCancel(m_workers.wire.handle(), nullptr, true);
}

template <class F>
bool FPAPI_SKFAdvKey<F>::endOperationsSoon() {
    // The result of endSoon is passed on unchanged, with cancelWorkers as the way to stop a worker
    // that is still running.
    return m_workers.endSoon([this] { cancelWorkers(); });
}

template <class F>
std::unique_lock<std::mutex> FPAPI_SKFAdvKey<F>::claimStopped(FpWorkerThread& worker) {
    return m_workers.claimStopped(worker, [this] { cancelWorkers(); });
}

template <class F>
std::unique_lock<std::mutex> FPAPI_SKFAdvKey<F>::claimForStart(FpWorkerThread& worker, uint32_t* ret) {
    return m_workers.claimStoppedForStart(
        worker, [this] { cancelWorkers(); }, ret);
}

template <class F>
void FPAPI_SKFAdvKey<F>::leave() {
    // Given to every start and end of a worker; the callback lets the wire mark the binding's
    // answer stream as out of step.
    m_workers.wire.leave([this] { this->m_baseAPI->markAnswerOutOfStep(); });
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::writeCancel(void* handle, _cosDeviceContext* ctx, bool stop) {
    // A copy is used so that the caller's context keeps its own time-out, while the cancel write
    // uses the row's cancelTimeoutMs.
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    copy.timeout.hasTimeout = 1;
    copy.timeout.timeoutMs = m_adv.cancelTimeoutMs;
    // The wire runs the write lambda, which sends INS_ABORT with Le on the key's channel using a
    // fresh parameter block. The wire is also given the out-of-step marker and the stop flag.
    return m_workers.wire.cancel(
        [&]() -> uint32_t {
            typename F::Param param;
            return writeKeyApdu<Command>(this->m_baseAPI, handle, &copy, this->channel(), param, Base::CLA,
                                         KeyApdu::withLe(Base::INS_ABORT));
        },
        [this] { this->m_baseAPI->markAnswerOutOfStep(); }, stop);
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::abortFP(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // A stopped worker that still drains its answers (a silent device) is
    // not told again: the device gets nothing more while it drains.
    if (m_workers.wire.cancelledRunning()) return COSRet::OK;
    // The caller's context is passed, but writeCancel still replaces its time-out with the row's.
    return writeCancel(handle, ctx, false);
}

template <class F>
typename FPAPI_SKFAdvKey<F>::Got FPAPI_SKFAdvKey<F>::workerState(void* handle, _cosDeviceContext* ctx,
                                                                 _cosDeviceContext* own, uint32_t* code) {
    Command answer;
    bool stopped = false;
    typename F::Param param;
    const CmdCryptParam* crypt = this->channel();
    // The state APDU is written only when the key does not send its states by itself (!listens);
    // the answer is then read into answer. A set stopped is reported below as DEV_OP_CANCEL.
    uint32_t ret = m_workers.wire.exchange(
        !m_adv.listens,
        [&]() -> uint32_t {
            typename F::Param out;
            return writeKeyApdu<Command>(this->m_baseAPI, handle, ctx, crypt, out, Base::CLA,
                                         KeyApdu::withLe(Base::INS_STATE, 0x00));
        },
        [&](const ReadWaitOn& waitOn, bool* answered) -> uint32_t {
            return waitKeyAnswer(this->m_baseAPI, handle, ctx, crypt, param, answer, waitOn, answered);
        },
        &stopped);
    *code = ret;
    if (stopped) {
        *code = COSRet::DEV_OP_CANCEL;
        return Got::Failure;
    }
    if (m_adv.listens) {
        COS_LOG(kCosLogDebug, "in command return 0x%x", static_cast<unsigned>(ret));
        if (ret == COSRet::RECEIVE_DATA_INVALID) {
            // A frame the binding could not unwrap: the key is told twice to
            // stop, and the operation ends as cancelled.
            writeCancel(handle, own, false);
            writeCancel(handle, own, false);
            *code = COSRet::DEV_OP_CANCEL;
            return Got::Unreadable;
        }
    }
    if (ret != COSRet::OK) return Got::Failure;
    // Maps the status word. A non-success word whose high byte is 0x6F becomes StatusWordState,
    // and its mapped code then counts as a state in enrollWorker.
    ret = RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    if (ret != COSRet::OK) {
        // 6F xx carries the state xx itself.
        *code = ret;
        return (answer.m_sw & 0xFF00) == 0x6F00 ? Got::StatusWordState : Got::Failure;
    }
    if (keyAnswerLen(answer) == 0) {
        // After a cancel, 9000 alone is the key's answer to it.
        *code = m_workers.wire.cancelled() ? COSRet::DEV_OP_CANCEL : COSRet::RECEIVE_DATA_INVALID;
        return Got::Failure;
    }
    *code = RecvParser_SKF::fpState2COSRet(answer.m_inData[0]);
    return Got::State;
}

template <class F>
std::vector<uint16_t> FPAPI_SKFAdvKey<F>::matchedSlots(void* handle, _cosDeviceContext* ctx) {
    Command answer;
    bool stopped = false;
    typename F::Param param;
    const CmdCryptParam* crypt = this->channel();
    // The request is written even on the listening key (first argument true, unlike workerState).
    const uint32_t ret = m_workers.wire.exchange(
        true,
        [&]() -> uint32_t {
            typename F::Param out;
            return writeKeyApdu<Command>(this->m_baseAPI, handle, ctx, crypt, out, Base::CLA,
                                         KeyApdu::withLe(Base::INS_STATE, kMatchedSlotsP1));
        },
        [&](const ReadWaitOn& waitOn, bool* answered) -> uint32_t {
            return waitKeyAnswer(this->m_baseAPI, handle, ctx, crypt, param, answer, waitOn, answered);
        },
        &stopped);
    // Any failure, a cancel included, gives an empty list. The caller keeps the match state
    // anyway, so the poll then returns OK with a count of 0.
    if (stopped || ret != COSRet::OK || RecvParser_SKF::receiveData2COSRet(answer.m_sw) != COSRet::OK) return {};
    // Each answer byte becomes one slot number; for example, a byte 0x03 gives slot 3.
    return std::vector<uint16_t>(answer.m_inData, answer.m_inData + keyAnswerLen(answer));
}

// ---------------------------------------------------------------------------
template <class F>
uint32_t FPAPI_SKFAdvKey<F>::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // One enrolment start at a time: a second caller waits here, then ends
    // this one's worker as any later start does.
    const std::unique_lock<std::mutex> claim = claimForStart(m_workers.enrollThread, &ret);
    if (ret != COSRet::OK) return ret;
    // The base saves the start list that completion diffs against and sends the enrol command. A
    // worker starts only if both succeed.
    ret = Base::enrollFP(handle, ctx, message);
    if (ret != COSRet::OK) return ret;
    // The worker captures this copy by value, so it does not depend on the caller's context after
    // enrollFP returns.
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    return m_workers.startEnroll(
        handle, [this, handle, copy] { enrollWorker(handle, copy); }, [this] { leave(); });
}

template <class F>
void FPAPI_SKFAdvKey<F>::enrollWorker(void* handle, _cosDeviceContext ctx) {
    // Worker reads use a context built from the copy with m_workerReadTimeoutMs. The copy itself
    // (&ctx) is kept for the listening key's cancels.
    _cosDeviceContext wctx = fpWorkerContext(ctx, m_workerReadTimeoutMs);
    for (;;) {
        uint32_t code = COSRet::OK;
        // A state in the status word (6F xx) is taken like the state byte.
        const Got got = workerState(handle, &wctx, &ctx, &code);
        const bool failure = got == Got::Failure || got == Got::Unreadable;
        // The loop ends on a failed read or on any state outside the continue set. The final code
        // and the failure flag go to the hand-over for the poll.
        if (failure || !mocAdvContinues(code)) {
            m_workers.endEnroll([this] { leave(); }, code, failure);
            return;
        }
        m_workers.handover.storeEnrollState(code);
    }
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                              const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* record) {
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // The completion reads what the start wrote: while a start holds the
    // claim, the enrolment being started is waiting.
    const std::unique_lock<std::mutex> claim = m_workers.enrollThread.tryClaim();
    // A poll never blocks behind a start: while the claim is held it reports DEV_WAITING.
    if (!claim.owns_lock()) return COSRet::DEV_WAITING;
    uint32_t status = COSRet::DEV_WAITING;
    // If the hand-over holds no finished enrolment, the poll also reads as DEV_WAITING.
    if (!m_workers.handover.takeEnroll(&status)) return COSRet::DEV_WAITING;
    // A finished enrolment with a non-OK code, such as a failure, a cancel or a final state other
    // than OK, is returned as it is.
    if (status != COSRet::OK) return status;
    // The start list saved by enrollFP must be present for the diff.
    if (!this->m_lists.ready()) return COSRet::HOST_MEMORY;
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    copy.timeout.hasTimeout = 1;
    copy.timeout.timeoutMs = COMPLETION_TIMEOUT_MS;
    // The completion runs under its own 2000 ms time-out, and mocAdvCompletion maps its result.
    return mocAdvCompletion(this->completeEnroll(handle, &copy, record));
}

// ---------------------------------------------------------------------------
template <class F>
uint32_t FPAPI_SKFAdvKey<F>::startVerifyWorker(void* handle, _cosDeviceContext* ctx) {
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    // Both verifyFP overloads start the worker here, with a copy of the caller's context taken by
    // value.
    return m_workers.startVerify(
        handle, [this, handle, copy] { verifyWorker(handle, copy); }, [this] { leave(); });
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    const std::unique_lock<std::mutex> claim = claimForStart(m_workers.verifyThread, &ret);
    if (ret != COSRet::OK) return ret;
    ret = Base::verifyFP(handle, ctx, message);
    return ret != COSRet::OK ? ret : startVerifyWorker(handle, ctx);
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::verifyFP(void* handle, _cosDeviceContext* ctx, uint16_t id) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    const std::unique_lock<std::mutex> claim = claimForStart(m_workers.verifyThread, &ret);
    if (ret != COSRet::OK) return ret;
    // The base sends 80 F2 with the finger id as big-endian data.
    ret = Base::verifyFP(handle, ctx, id);
    return ret != COSRet::OK ? ret : startVerifyWorker(handle, ctx);
}

template <class F>
void FPAPI_SKFAdvKey<F>::verifyWorker(void* handle, _cosDeviceContext ctx) {
    _cosDeviceContext wctx = fpWorkerContext(ctx, m_workerReadTimeoutMs);
    FpWorkerHandover::Verify v;
    uint32_t code = COSRet::OK;
    // A key still waiting for the finger is asked again: the worker ends only
    // with a result, or every poll would answer "waiting" with no worker left
    // to change it.
    Got got = Got::Failure;
    // Repeats until the state is not waiting. For example, DEV_WAITING, DEV_WAITING, OK leaves the
    // loop with got State and code OK.
    do {
        code = COSRet::OK;
        got = workerState(handle, &wctx, &ctx, &code);
    } while (got == Got::State && code == COSRet::DEV_WAITING);
    switch (got) {
        case Got::State: v.status = code; break;
        // The verification takes its state from the answer data only; only
        // the acknowledgement of a cancel keeps its own code.
        case Got::StatusWordState: v.status = COSRet::UNKOWN; break;
        case Got::Unreadable: v.status = COSRet::UNKOWN; break;
        case Got::Failure: v.status = code == COSRet::DEV_OP_CANCEL ? code : COSRet::UNKOWN; break;
    }
    // Slots are fetched only for the two match states. For DEV_FP_VERIFY_OK_WITHOUT_AUTH they are
    // stored, but the poll returns that status before using them.
    if (v.status == COSRet::OK || v.status == COSRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH)
        v.slots = matchedSlots(handle, &wctx);
    m_workers.endVerify([this] { leave(); }, std::move(v));
}

template <class F>
uint32_t FPAPI_SKFAdvKey<F>::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                              const _COSAPI_GetFPStatusParam* /*param*/,
                                              _COSAPI_VerifyFPResult* results, size_t* count) {
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // count is checked before the hand-over is read.
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    const FpWorkerHandover::Verify v = m_workers.handover.verify();
    // Any stored status other than OK is returned directly, with no device traffic.
    if (v.status != COSRet::OK) return v.status;
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    copy.timeout.hasTimeout = 1;
    copy.timeout.timeoutMs = COMPLETION_TIMEOUT_MS;
    // Results follow the stored slot order. A data-kind record asks the key for its user
    // identifier under the 2000 ms copy.
    return mocAdvCompletion(this->matchedResults(handle, &copy, v.slots, results, count));
}

// Only these three families get the threaded class; HID and SPI instantiate only the base.
template class FPAPI_SKFAdvKey<SKFFamily_Serial>;
template class FPAPI_SKFAdvKey<SKFFamily_UKey>;
template class FPAPI_SKFAdvKey<SKFFamily_UartUKey>;

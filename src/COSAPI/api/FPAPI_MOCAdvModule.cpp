/*
 * Wraps a fingerprint module class Base so that enrolment and verification each go on in a
 * background worker thread, while the public state calls only read what that worker handed over. A
 * start takes the worker's claim, which ends any earlier worker of that kind, then sends Base's
 * start command and launches the worker with a copy of the caller's context. The worker polls the
 * module's state command through m_workers.wire, and cancel, abort and leave go through the same
 * wire, which lets a stop end a worker during a read. Once the handover holds OK, the completion
 * is left to Base's completeEnroll or completeVerify. The template is instantiated here for four
 * module classes.
 */
#include "FPAPI_MOCAdvModule.h"

#include "BaseAPIEx.h"
#include "CommUtil.h"

const MocAdvRow kMocAdvRowWbf = {"vendor-class USB, threaded", 128, 32, 0};
const MocAdvRow kMocAdvRowWbfData = {"vendor-class USB, identity table, threaded", 128, 32, 0};
const MocAdvRow kMocAdvRowSerial = {"serial line, threaded", 0, 64, 500};
const MocAdvRow kMocAdvRowSerialData = {"serial line, identity table, threaded", 0, 32, 0};

// These states mean the operation is still going on: the enrolment worker hands each one over and
// polls again, and any other code ends it.
bool mocAdvContinues(uint32_t state) {
    switch (state) {
        case COSRet::DEV_WAITING:
        case COSRet::DEV_FP_NO_FINGER:
        case COSRet::DEV_FP_NOT_FULL_FINGER:
        case COSRet::DEV_FP_BAD_IMAGE:
        case COSRet::DEV_FP_REDUNDANT:
        case COSRet::DEV_FP_GOOD_FINGER:
        case COSRet::DEV_FP_WAIT_FINGEROFF:
        case COSRet::DEV_FP_NOT_FULL_FINGER_ACCEPT:
        case COSRet::DEV_FP_SIMILAR:
        case COSRet::DEV_FP_MULTI_FINGER: return true;
        default: return false;
    }
}

// A completion runs only after the worker handed over OK, so an in-progress state from it is
// treated as a bad answer. All other codes pass through unchanged.
uint32_t mocAdvCompletion(uint32_t ret) {
    return ret == COSRet::DEV_WAITING || mocAdvContinues(ret) ? COSRet::RECEIVE_DATA_INVALID : ret;
}

template <class Base>
FPAPI_MOCAdvModule<Base>::~FPAPI_MOCAdvModule() {
    // The qualified call is not dispatched virtually, so this class's own endOperations stops the
    // workers before its members are destroyed.
    FPAPI_MOCAdvModule::endOperations();
}

template <class Base>
void FPAPI_MOCAdvModule<Base>::endOperations() {
    // Each under its claim: a start in progress finishes first.
    claimStopped(m_workers.verifyThread);
    claimStopped(m_workers.enrollThread);
}

template <class Base>
void FPAPI_MOCAdvModule<Base>::cancelWorkers() {
    // Called with no context and stop set to true, where abortFP passes false; the flag goes to
    // the wire's cancel.
    writeCancel(m_workers.wire.handle(), nullptr, true);
}

template <class Base>
bool FPAPI_MOCAdvModule<Base>::endOperationsSoon() {
    // Each of these helpers gives m_workers the wire cancel as the way to stop a running worker.
    return m_workers.endSoon([this] { cancelWorkers(); });
}

template <class Base>
std::unique_lock<std::mutex> FPAPI_MOCAdvModule<Base>::claimStopped(FpWorkerThread& worker) {
    return m_workers.claimStopped(worker, [this] { cancelWorkers(); });
}

template <class Base>
std::unique_lock<std::mutex> FPAPI_MOCAdvModule<Base>::claimForStart(FpWorkerThread& worker, uint32_t* ret) {
    return m_workers.claimStoppedForStart(
        worker, [this] { cancelWorkers(); }, ret);
}

template <class Base>
void FPAPI_MOCAdvModule<Base>::leave() {
    // Leaving the wire can mark the binding's link out of step; the wire decides when to call
    // that.
    m_workers.wire.leave([this] { Link::outOfStep(this->m_baseAPI); });
}

template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::writeCancel(void* handle, _cosDeviceContext* ctx, bool stop) {
    // The cancel works on its own copy, so its fixed timeout of cancelTimeoutMs never changes the
    // caller's context. init_cosctx's result is not checked.
    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    copy.timeout.hasTimeout = 1;
    copy.timeout.timeoutMs = m_adv.cancelTimeoutMs;
    // The first callback writes the cancel command with no payload and no write delay. The second
    // marks the link out of step and is left to the wire to call.
    return m_workers.wire.cancel(
        [&]() -> uint32_t {
            CmdSet_SModule command;
            const uint32_t ret = command.compose(Base::CMD_CANCEL, nullptr, 0);
            if (ret != COSRet::OK) return ret;
            return Link::sendOut(this->m_baseAPI, handle, &copy, 0, command);
        },
        [this] { Link::outOfStep(this->m_baseAPI); }, stop);
}

template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::abortFP(void* handle, _cosDeviceContext* ctx) {
    // This is called before checkObjects, so the base class's image wait ends even when the
    // objects are missing.
    this->noteAbort();  // ends a chunked image wait of the base class
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // A stopped worker that still drains its answers (a silent device) is
    // not told again: the device gets nothing more while it drains.
    if (m_workers.wire.cancelledRunning()) return COSRet::OK;
    return writeCancel(handle, ctx, false);
}

template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::workerExchange(void* handle, _cosDeviceContext* ctx, MocAnswerShape shape,
                                                  CmdSet_SModule& answer, bool* fromModule) {
    *fromModule = false;
    // The wire sets this when the exchange was ended by a stop instead of an answer.
    bool stopped = false;
    uint32_t ret = m_workers.wire.exchange(
        true,
        [&]() -> uint32_t {
            CmdSet_SModule command;
            const uint32_t r = command.compose(Base::CMD_STATE, nullptr, 0);
            if (r != COSRet::OK) return r;
            // Each poll is a state command with no payload, written after workerWriteDelayMs.
            return Link::sendOut(this->m_baseAPI, handle, ctx, m_adv.workerWriteDelayMs, command);
        },
        [&](const ReadWaitOn& waitOn, bool* answered) -> uint32_t {
            // The answer data is reset before each wait, so bytes from an earlier poll are never
            // read as this one's.
            const uint32_t r = answer.resetInData();
            return r != COSRet::OK ? r : Link::waitIn(this->m_baseAPI, handle, ctx, answer, waitOn, answered);
        },
        &stopped);
    // A failure of the exchange itself returns with fromModule still false, and the worker ends on
    // it.
    if (ret != COSRet::OK) return ret;
    if (stopped) return COSRet::DEV_OP_CANCEL;
    // The state is the module's status field. Enrolment answers must carry no data; data with one
    // is reported as COMMUNICATE_FAIL with fromModule still false.
    const uint32_t status = RecvParser_SModule::receiveData2COSRet(answer.m_status);
    const size_t len = answer.m_inData != nullptr ? answer.m_inLen : 0;
    // Enrolment states carry no data; a verification match carries slot and
    // score (checked by the caller).
    if (shape == MocAnswerShape::EnrollState && len != 0) return COSRet::COMMUNICATE_FAIL;
    *fromModule = true;
    // Success without a result after a cancel: the cancel's acknowledgement.
    if (status == COSRet::OK && m_workers.wire.cancelled() && (shape == MocAnswerShape::EnrollState || len == 0))
        return COSRet::DEV_OP_CANCEL;
    // Every other status, waiting and finger states included, goes back to the worker with
    // fromModule true.
    return status;
}

// ---------------------------------------------------------------------------
template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::enrollFP(void* handle, _cosDeviceContext* ctx,
                                            const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    // One enrolment start at a time: a second caller waits here, then ends
    // this one's worker as any later start does.
    const std::unique_lock<std::mutex> claim = claimForStart(m_workers.enrollThread, &ret);
    if (ret != COSRet::OK) return ret;
    // The pause comes after the claim, so any caller waiting for the claim also waits out the
    // pause. A value of 0 skips it.
    if (m_adv.enrollPauseMs > 0) CommUtil_Sleep(m_adv.enrollPauseMs);
    // Base sends the start command. On failure the claim is released on return and no worker
    // starts.
    ret = Base::enrollFP(handle, ctx, message);
    if (ret != COSRet::OK) return ret;

    _cosDeviceContext copy;
    // The worker takes its copy by value because the caller's context need not outlive this call.
    BaseAPIEx::init_cosctx(ctx, &copy);
    // The claim is still held while the worker starts, so a completion call gets DEV_WAITING until
    // this call returns.
    return m_workers.startEnroll(
        handle, [this, handle, copy] { enrollWorker(handle, copy); }, [this] { leave(); });
}

template <class Base>
void FPAPI_MOCAdvModule<Base>::enrollWorker(void* handle, _cosDeviceContext ctx) {
    _cosDeviceContext wctx = fpWorkerContext(ctx, m_workerReadTimeoutMs);
    for (;;) {
        CmdSet_SModule answer;
        bool fromModule = false;
        const uint32_t state = workerExchange(handle, &wctx, MocAnswerShape::EnrollState, answer, &fromModule);
        // The worker ends on a state outside mocAdvContinues, or on an answer not from the module
        // (a wire failure, a stop or a framing fault). The last argument tells endEnroll which of
        // the two it was.
        if (!fromModule || !mocAdvContinues(state)) {
            m_workers.endEnroll([this] { leave(); }, state, !fromModule);
            return;
        }
        // Intermediate states are handed over one at a time, and each poll takes whatever is
        // there.
        m_workers.handover.storeEnrollState(state);
    }
}

template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                                    const _COSAPI_GetFPStatusParam* /*param*/,
                                                    _COSAPI_FPRecord* out) {
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // The completion reads what the start wrote: while a start holds the
    // claim, the enrolment being started is waiting.
    const std::unique_lock<std::mutex> claim = m_workers.enrollThread.tryClaim();
    // tryClaim does not block, so a poll made during a start returns at once.
    if (!claim.owns_lock()) return COSRet::DEV_WAITING;
    uint32_t status = COSRet::DEV_WAITING;
    // If nothing has been handed over yet, the poll reports waiting.
    if (!m_workers.handover.takeEnroll(&status)) return COSRet::DEV_WAITING;
    // Finger states and failures are returned as the poll's result; only OK goes on to the
    // completion.
    if (status != COSRet::OK) return status;
    return mocAdvCompletion(this->completeEnroll(handle, ctx, out));
}

// ---------------------------------------------------------------------------
template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::verifyFP(void* handle, _cosDeviceContext* ctx,
                                            const _COSAPI_VerifyFPMessage* message) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (message == nullptr) return COSRet::ARGUMENTBAD;
    // This takes the verification worker's claim in the same way as enrolment, but without a
    // pause.
    const std::unique_lock<std::mutex> claim = claimForStart(m_workers.verifyThread, &ret);
    if (ret != COSRet::OK) return ret;
    ret = Base::verifyFP(handle, ctx, message);
    if (ret != COSRet::OK) return ret;

    _cosDeviceContext copy;
    BaseAPIEx::init_cosctx(ctx, &copy);
    return m_workers.startVerify(
        handle, [this, handle, copy] { verifyWorker(handle, copy); }, [this] { leave(); });
}

template <class Base>
void FPAPI_MOCAdvModule<Base>::verifyWorker(void* handle, _cosDeviceContext ctx) {
    _cosDeviceContext wctx = fpWorkerContext(ctx, m_workerReadTimeoutMs);
    CmdSet_SModule answer;
    bool fromModule = false;
    FpWorkerHandover::Verify v;
    // A module still waiting for the finger is asked again, as during an
    // enrolment: the worker ends only with a result, or every poll would
    // answer "waiting" with no worker left to change it.
    do {
        fromModule = false;
        v.status = workerExchange(handle, &wctx, MocAnswerShape::VerifyState, answer, &fromModule);
    } while (fromModule && v.status == COSRet::DEV_WAITING);
    // Only OK carries a match, and verifyMatch reads the slot and score from the last answer.
    if (v.status == COSRet::OK) {
        size_t slot = 0;
        uint32_t score = 0;
        v.status = this->verifyMatch(answer, &slot, &score);
        if (v.status == COSRet::OK) {
            // The slot and score are narrowed to 16 bits for the handover.
            v.index = static_cast<uint16_t>(slot);
            v.score = static_cast<uint16_t>(score);
        }
    }
    // The worker ends by handing over its final status, whether it is OK or not.
    m_workers.endVerify([this] { leave(); }, std::move(v));
}

template <class Base>
uint32_t FPAPI_MOCAdvModule<Base>::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                                    const _COSAPI_GetFPStatusParam* /*param*/,
                                                    _COSAPI_VerifyFPResult* result, size_t* count) {
    const uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    // This reads a copy of the handover. Any status other than OK, waiting included, is returned
    // so the caller polls again.
    const FpWorkerHandover::Verify v = m_workers.handover.verify();
    if (v.status != COSRet::OK) return v.status;
    return mocAdvCompletion(this->completeVerify(handle, ctx, v.index, v.score, result, count));
}

// The template is defined in this file, so only these four Base classes can be used with it.
template class FPAPI_MOCAdvModule<FPAPI_WBFMOCFPModule>;
template class FPAPI_MOCAdvModule<FPAPI_WBFMOCDataFPModule>;
template class FPAPI_MOCAdvModule<FPAPI_SerialMOCFPModule>;
template class FPAPI_MOCAdvModule<FPAPI_SerialMOCDataFPModule>;

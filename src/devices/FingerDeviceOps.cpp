// FingerDevice: the enrol and verify state machines, the duplicate check and
// the stop handshake.
//
// Both operations start the module's operation with one command and then
// poll its state back to back, reporting each change through the caller's
// callback. Between polls loop_condition() looks for a stop request; the stop
// thread (stopEnroll) and the operation thread meet there:
//   1. the stop thread sets m_abort and waits (with its deadline) until the
//      operation parks in loop_condition or ends;
//   2. the parked operation releases m_abortMutex and waits;
//   3. the stop thread sends the module's cancel and wakes it;
//   4. the operation ends with DEV_OP_CANCEL and reports it;
//   5. the stop thread waits (with its deadline) until the operation ended.
// A stop thread that runs out of time leaves the request behind: the
// operation then sends the cancel itself at its next poll. A stop request is
// only ever cleared when the operation it was meant for has ended.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CommUtil.h"
#include "FingerDevice.h"
#include "FingerStorage.h"
#include "vxbio_codes.h"
#include "vxbio_log.h"

namespace {

namespace R = COSRet;

const char* codeName(uint32_t code) { return VXBio_Util_GetCOSAPIRetString(static_cast<int>(code)); }

bool oneOf(uint32_t code, std::initializer_list<uint32_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Touches the module accepted (they raise the progress).
bool isAcceptedTouch(uint32_t c) { return c == R::DEV_FP_GOOD_FINGER || c == R::DEV_FP_SIMILAR; }

// Enrolment states reported through the callback. Several fingers on the
// sensor is a touch the module did not use: the enrolment waits for the
// next one, as after a bad image.
bool isReportedEnrollState(uint32_t c) {
    return oneOf(c, {R::DEV_FP_NO_FINGER, R::DEV_FP_NOT_FULL_FINGER, R::DEV_FP_BAD_IMAGE, R::DEV_FP_REDUNDANT,
                     R::DEV_FP_GOOD_FINGER, R::DEV_FP_NOT_FULL_FINGER_ACCEPT, R::DEV_FP_SIMILAR,
                     R::DEV_FP_MULTI_FINGER});
}

// Enrolment states after which the enrolment goes on.
bool isRunningEnrollState(uint32_t c) { return c == R::DEV_WAITING || c == R::DEV_FP_WAIT_FINGEROFF || isReportedEnrollState(c); }

// Verification touches the module could not use (several fingers at once
// included): reported, counted, and the verification starts again.
bool isUnusableTouch(uint32_t c) {
    return oneOf(c, {R::DEV_FP_NO_FINGER, R::DEV_FP_NOT_FULL_FINGER, R::DEV_FP_NO_FINGER_FEATURE, R::DEV_FP_BAD_IMAGE,
                     R::DEV_FP_MULTI_FINGER});
}

// Poll results that mean the exchange (not the module) failed.
bool isPollCommFailure(uint32_t c) {
    return oneOf(c, {R::DEV_TIMEOUT, R::DEV_BUSY, R::UNKOWN, R::COMMUNICATE_FAIL, R::RECEIVE_DATA_INVALID});
}

// Failures after which a verification reconnects and starts again.
bool isVerifyReconnectFailure(uint32_t c) { return isPollCommFailure(c) || c == R::CRYPTO_FAIL; }

// Enrolment end codes after which the module may have stored the template
// although the host did not see it: the answer was lost, or a cancel raced
// the last touch.
bool mayHaveStored(uint32_t c) { return isVerifyReconnectFailure(c) || c == R::DEV_OP_CANCEL; }

// Pause before the next poll when this one brought nothing new (still
// waiting, as the poll before). The threaded fingerprint classes answer a
// poll from what their worker stored, without any device traffic: without a
// pause, the wait for a finger would keep a processor core busy for as long
// as the user takes to touch. A finger takes far longer than the pause.
constexpr int kIdlePollPauseMs = 10;
void pauseIfIdle(uint32_t code, uint32_t prev) {
    if (code == prev && code == R::DEV_WAITING) CommUtil_Sleep(kIdlePollPauseMs);
}

// A match stands only when the module names one of the records it was asked
// about. A data record names a slot together with the identity the slot got
// at its enrolment; the module matches by slot and reports the slot's record
// as it is now. After the slot was enrolled again (another finger), an old
// record must not let the new finger in. A match reported without a record
// is taken as it is.
bool namesRequestedRecord(const _COSAPI_VerifyFPResult* results, size_t n, const _COSAPI_FPRecord* list,
                          size_t count) {
    if (n == 0) return true;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < count; ++j)
            if (FingerDevice::isFingerIdentical(&results[i].record, &list[j]) == 0) return true;
    return false;
}

// Owns the per-operation COSAPI objects.
struct Owned {
    _COSAPI_FPRecord* records = nullptr;
    size_t nRecords = 0;
    _COSAPI_EnrollFPMessage* enrollMsg = nullptr;
    _COSAPI_VerifyFPMessage* verifyMsg = nullptr;
    _COSAPI_VerifyFPResult* results = nullptr;
    size_t nResults = 0;
    ~Owned() {
        if (records != nullptr) COSAPI_DeleteFPRecord(records, nRecords);
        if (enrollMsg != nullptr) COSAPI_DeleteEnrollFPMessage(enrollMsg, 1);
        if (verifyMsg != nullptr) COSAPI_DeleteVerifyFPMessage(verifyMsg, 1);
        if (results != nullptr) COSAPI_DeleteVerifyFPResult(results, nResults);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Progress and free ids

size_t FingerDevice::enrollProgressFor(size_t j, size_t n, size_t t) {
    const double dj = static_cast<double>(j);
    const double dn = static_cast<double>(n);
    const double dt = static_cast<double>(t);
    double p;
    if (t >= n)
        p = dj / (dn + 1) * 100;
    else if (j <= t + 1)
        p = dj / (dt + 1) * 92;
    else
        p = 92 + (dj - dt - 1) / (dn + 1 - dt) * 8;
    if (!(p > 0)) return 0;
    return std::min<size_t>(static_cast<size_t>(p), 100);
}

uint32_t FingerStorage::findFreeIndex(size_t start, const size_t* ids, size_t count, size_t* free) {
    if (free == nullptr || (ids == nullptr && count > 0)) return R::ARGUMENTBAD;
    // A module need not list its ids in order: sort them, or a used id could
    // come out as free and the enrolment would overwrite that template.
    std::vector<uint64_t> sorted(ids, ids + count);
    std::sort(sorted.begin(), sorted.end());
    uint64_t candidate = start;
    for (uint64_t id : sorted) {
        if (id < candidate) continue;
        if (id != candidate) break;
        ++candidate;
    }
    *free = static_cast<size_t>(candidate);
    return 0;
}

uint32_t FingerStorage::findFreeIndex(size_t start, const _COSAPI_FPRecord* list, size_t count, size_t* free) {
    if (free == nullptr || (list == nullptr && count > 0)) return R::ARGUMENTBAD;
    std::vector<size_t> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (list[i].kind == COSAPI_FPDATA_INDEX) ids.push_back(list[i].value.index);
    return findFreeIndex(start, ids.data(), ids.size(), free);
}

// ---------------------------------------------------------------------------
// Locks and the stop handshake

void FingerDevice::lockOperation() {
    CommUtil_Mutex_Lock(m_opMutex);
    CommUtil_Mutex_Lock(m_getListMutex);
    CommUtil_Mutex_Lock(m_abortMutex);
}

void FingerDevice::unlockOperation() {
    CommUtil_Mutex_Unlock(m_getListMutex);
    CommUtil_Mutex_Unlock(m_abortMutex);
    CommUtil_Mutex_Unlock(m_opMutex);
}

void FingerDevice::beginOperation() {
    std::unique_lock<std::mutex> lk(m_stopMutex);
    ++m_opActive;
    // Counted before the wait: a stop that comes meanwhile finds the
    // operation running, and no new claim is granted while it is.
    m_stopCv.wait(lk, [this] { return !m_claimed; });
}

void FingerDevice::endOperation() {
    std::lock_guard<std::mutex> lk(m_stopMutex);
    if (m_opActive > 0) --m_opActive;
    if (m_opActive == 0) {
        // Whatever stop was pending was meant for this operation.
        m_stopPhase = StopPhase::None;
        m_abort = false;
    }
    m_stopCv.notify_all();
}

uint32_t FingerDevice::claim(long wait_ms) {
    std::unique_lock<std::mutex> lk(m_stopMutex);
    const auto free = [this] { return m_opActive == 0 && !m_claimed; };
    if (wait_ms < 0)
        m_stopCv.wait(lk, free);
    else if (!m_stopCv.wait_for(lk, std::chrono::milliseconds(wait_ms), free))
        return R::DEV_BUSY;
    m_claimed = true;
    return 0;
}

void FingerDevice::release() {
    std::lock_guard<std::mutex> lk(m_stopMutex);
    m_claimed = false;
    m_stopCv.notify_all();
}

void FingerDevice::endIdleCapture() {
    std::lock_guard<std::mutex> lk(m_stopMutex);
    if (m_opActive == 0) m_captureStarted = false;
}

uint32_t FingerDevice::loop_condition(bool& keep_going) {
    keep_going = true;
    for (;;) {
        if (m_abort) {
            VXBIO_LOG("start waiting abort...");
            std::unique_lock<std::mutex> lk(m_stopMutex);
            if (m_stopPhase == StopPhase::Requested) {
                m_stopPhase = StopPhase::Parked;
                m_stopCv.notify_all();
                CommUtil_Mutex_Unlock(m_abortMutex);
                // The stop thread moves on from Parked without waiting for
                // anything but the module's cancel answer.
                m_stopCv.wait(lk, [this] { return m_stopPhase != StopPhase::Parked; });
                lk.unlock();
                CommUtil_Mutex_Lock(m_abortMutex);
                lk.lock();
            } else if (m_stopPhase != StopPhase::Aborted) {
                // Nobody waits to send the cancel (the stop thread ran out of
                // time): send it here.
                lk.unlock();
                const uint32_t r = COSAPI_AbortFP(m_context, nullptr);
                VXBIO_LOG("abort after an unattended stop request, iRtn = 0x%x", r);
                lk.lock();
            }
            m_stopPhase = StopPhase::None;
            m_abort = false;
            m_stopCv.notify_all();
            VXBIO_LOG("stop wait abort");
            keep_going = false;
            return R::DEV_OP_CANCEL;
        }
        if (m_sleeping) {
            VXBIO_LOG("system is sleeping, waiting wakeup...");
            CommUtil_Sleep(50);
            continue;
        }
        return 0;
    }
}

uint32_t FingerDevice::stopOperation(long waiting_ms, const char* what) {
    VXBIO_LOG_ENTER();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waiting_ms < 0 ? kDefaultStopWaitMs : waiting_ms);
    std::unique_lock<std::mutex> lk(m_stopMutex);
    // With no operation running a capture mark is stale: a stop ends it.
    if (m_opActive == 0) m_captureStarted = false;
    // A running operation is stopped even while it reconnects (the device
    // is then briefly not connected): refusing the stop there would lose it
    // and leave the operation waiting for a touch that never comes.
    if (m_opActive == 0 && !m_connected) {
        VXBIO_LOG("device not connected");
        VXBIO_LOG_LEAVE(R::CONNECT_FAIL);
        return R::CONNECT_FAIL;
    }
    if (m_opActive == 0) {
        VXBIO_LOG("device is not in verify or enroll operation");
        VXBIO_LOG_LEAVE(0);
        return 0;
    }
    if (m_stopPhase == StopPhase::None) {
        m_stopPhase = StopPhase::Requested;
        m_abort = true;
        m_stopCv.wait_until(lk, deadline, [this] { return m_stopPhase == StopPhase::Parked || m_opActive == 0; });
        if (m_opActive != 0 && m_stopPhase == StopPhase::Requested) {
            m_stopPhase = StopPhase::Orphaned;
            VXBIO_LOG("the operation did not reach its stop point in time");
            VXBIO_LOG_LEAVE(R::DEV_TIMEOUT);
            return R::DEV_TIMEOUT;
        }
        if (m_stopPhase == StopPhase::Parked) {
            lk.unlock();
            VXBIO_LOG("aborting %s...", what);
            const uint32_t r = COSAPI_AbortFP(m_context, nullptr);
            VXBIO_LOG("abort %s over, iRtn = 0x%x", what, r);
            lk.lock();
            m_stopPhase = StopPhase::Aborted;
            m_stopCv.notify_all();
        }
    }
    m_stopCv.wait_until(lk, deadline, [this] { return m_opActive == 0; });
    const uint32_t rc = m_opActive == 0 ? 0u : uint32_t{R::DEV_TIMEOUT};
    // The stopped operation cleared its capture mark itself; cleared here
    // too, but only while no operation runs (one that starts right after
    // has a mark of its own).
    if (rc == 0) m_captureStarted = false;
    lk.unlock();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::stopEnroll(long waiting_ms) { return stopOperation(waiting_ms, "enroll"); }
uint32_t FingerDevice::stopVerify(long waiting_ms) { return stopOperation(waiting_ms, "verify"); }

bool FingerDevice::reconnectOnce() {
    unsigned char already = 0;
    return connect(already, 1) == 0;
}

bool FingerDevice::reconnectWithin(unsigned& used, uint32_t why) {
    while (used < kReconnectTries) {
        ++used;
        VXBIO_LOG("need reconnected, %s, reconnectCount = %u", codeName(why), used);
        if (reconnectOnce()) return true;
        VXBIO_LOG("reconnected failed, %s", codeName(why));
    }
    VXBIO_LOG("%u reconnects without a good answer from the module, giving up", used);
    return false;
}

// ---------------------------------------------------------------------------
// Enrolment

uint32_t FingerDevice::pickFreeIndex(_COSAPI_FPRecord** list, size_t* listed, size_t* capacity, size_t* free) {
    uint32_t rc = listModule(COSAPI_FPDATA_INDEX, list, listed, capacity);
    VXBIO_LOG("COSAPI_GetFPList return %s, fpCount = %zd", codeName(rc), *listed);
    if (rc == 0) {
        printFPRecords(*list, *listed);
        rc = FingerStorage::findFreeIndex(m_devFeature.m_start_enroll_id, *list, *listed, free);
        VXBIO_LOG("findFreeIndex return %s, freeIndex = %zd", codeName(rc), *free);
    }
    if (rc == 0 && (*free - m_devFeature.m_start_enroll_id >= m_devFeature.m_max_total_record_count ||
                    *free > kMaxEnrollIndex))
        rc = R::DEV_STORAGE_FULL;
    return rc;
}

uint32_t FingerDevice::startModuleEnroll(size_t index) {
    _COSAPI_EnrollFPMessage* msg = nullptr;
    uint32_t rc = COSAPI_NewEnrollFPMessage(1, &msg);
    VXBIO_LOG("COSAPI_NewEnrollFPMessage return %s", codeName(rc));
    if (rc == 0) rc = COSAPI_InitFPRecord_Index(&msg->record, index);
    if (rc == 0) {
        msg->count = m_devInfo.ulEnrollCaptureCount;
        msg->flag1 = msg->flag2 = msg->flag3 = 0;
        COSAPI_AbortFP(m_context, nullptr);
        rc = COSAPI_EnrollFP(m_context, nullptr, msg);
        VXBIO_LOG("COSAPI_EnrollFP return %s", codeName(rc));
        // Whatever a refused start left running on the module (an odd
        // answer need not mean that nothing started) ends here.
        if (rc != 0) COSAPI_AbortFP(m_context, nullptr);
    }
    if (msg != nullptr) COSAPI_DeleteEnrollFPMessage(msg, 1);
    return rc;
}

uint32_t FingerDevice::enroll(FingerEnrollCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    // The connection stays this operation's from the module's enrol command
    // to its last status poll: a connect from another thread (the
    // framework's open re-probing the device) that came in between would
    // reconnect, and the new connection, which never started the enrolment,
    // would hand over its end with a record of no slot the module stored.
    // A stop that comes while this waits for the connection still finds
    // the operation running.
    beginOperation();
    CommUtil_Mutex_Lock(m_opMutex);
    m_opEnroll = false;
    uint32_t rc = startEnroll(cb, arg);
    if (rc == 0) {
        // This call's capture: however the enrolment ends, it has ended.
        m_opEnroll = true;
        rc = getEnrollStatus(cb, arg);
        m_captureStarted = false;
    }
    m_opEnroll = false;
    CommUtil_Mutex_Unlock(m_opMutex);
    endOperation();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::startEnroll(FingerEnrollCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    lockOperation();
    uint32_t rc = 0;
    Owned o;
    size_t freeIndex = 0;
    if (m_captureStarted) {
        VXBIO_LOG("capture has already started");
        rc = R::DEV_STATE_INVALID;
    } else {
        m_enrollProgress = 0;
        size_t n = 0;
        rc = pickFreeIndex(&o.records, &n, &o.nRecords, &freeIndex);
        if (rc == 0 && m_devFeature.m_verify_before_enroll) {
            // The enrolled fingers of the driver's range, in list order.
            std::vector<_COSAPI_FPRecord> inRange;
            for (size_t i = 0; i < n; ++i) {
                const size_t idx = o.records[i].value.index;
                if (idx >= m_devFeature.m_start_enroll_id &&
                    idx - m_devFeature.m_start_enroll_id < m_devFeature.m_max_total_record_count)
                    inRange.push_back(o.records[i]);
            }
            rc = verify_before_enroll(inRange.data(), inRange.size(), cb, arg);
            // FILE_EXISTS: the check reported it itself when the finger
            // matched an enrolled one. One the module answered to a step of
            // the check (a key family's "file exists") is reported by no
            // one: the caller writes the enrolment's failure.
            if (rc == R::FILE_EXISTS) {
                unlockOperation();
                VXBIO_LOG_LEAVE(rc);
                return rc;
            }
        }
        if (rc == 0) rc = startModuleEnroll(freeIndex);
        if (rc == 0) {
            m_enrollTarget = freeIndex;
            m_captureStarted = true;
        }
    }
    // Every failure is reported, so that the framework never mistakes a
    // refused or failed start for a finished enrolment. A state the module
    // answers while an enrolment runs (waiting, a touch) means nothing as the
    // answer to a start, or as the end of the duplicate check: the callback
    // would take it for news of a running enrolment. It is reported as the
    // failed command it is.
    if (rc != 0 && isRunningEnrollState(rc)) {
        VXBIO_LOG("the enrolment did not start: the module answered %s", codeName(rc));
        rc = R::DEV_RUN_COMMAND_FAIL;
    }
    if (rc != 0 && cb != nullptr) cb(static_cast<int>(rc), m_enrollProgress.load(), nullptr, arg);
    unlockOperation();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::verify_before_enroll(const _COSAPI_FPRecord* list, size_t count, FingerEnrollCallback cb,
                                            void* arg) {
    VXBIO_LOG_ENTER();
    m_opEnroll = true;
    Owned o;
    uint32_t rc = 0;
    const size_t n = m_devInfo.ulEnrollCaptureCount;
    const size_t t = m_devInfo.ulEnrollCaptureThreshold;
    auto report = [&](uint32_t code, size_t progress) {
        if (cb != nullptr) cb(static_cast<int>(code), progress, nullptr, arg);
    };
    if (list != nullptr && count > 0) {
        // Form A: the first touch is matched against the enrolled fingers.
        rc = COSAPI_NewVerifyFPMessage(1, &o.verifyMsg);
        if (rc == 0) {
            o.nResults = listCapacity();
            rc = COSAPI_NewVerifyFPResult(o.nResults, &o.results);
            if (rc != 0) o.results = nullptr;
        }
        if (rc == 0) {
            o.verifyMsg->mode = COSAPI_VERIFY_MODE_LIST;
            o.verifyMsg->u.list.records = const_cast<_COSAPI_FPRecord*>(list);
            o.verifyMsg->u.list.count = count;
            COSAPI_AbortFP(m_context, nullptr);
            rc = COSAPI_VerifyFP(m_context, nullptr, o.verifyMsg);
            VXBIO_LOG("COSAPI_VerifyFP return %s", codeName(rc));
        }
        if (rc == 0) {
            report(R::DEV_WAITING, 0);
            uint32_t prev = R::UNKOWN;
            unsigned commFailures = 0;
            for (;;) {
                bool keep = true;
                rc = loop_condition(keep);
                if (!keep) break;
                size_t got = o.nResults;
                const uint32_t code = COSAPI_GetVerifyFPState(m_context, nullptr, o.results, &got);
                commFailures = isPollCommFailure(code) ? commFailures + 1 : 0;
                if (commFailures >= kMaxDuplicateCheckCommFailures) {
                    VXBIO_LOG("COSAPI_GetVerifyFPState failed %u times in a row, giving up", commFailures);
                    rc = R::COMMUNICATE_FAIL;
                    break;
                }
                if (code != prev) {
                    VXBIO_LOG("COSAPI_GetVerifyFPState return %s", codeName(code));
                    if (isUnusableTouch(code)) {
                        report(code, 0);
                        rc = COSAPI_VerifyFP(m_context, nullptr, o.verifyMsg);
                        if (rc != 0) break;
                        prev = R::UNKOWN;  // a new verification: its first state is news
                        continue;
                    }
                }
                pauseIfIdle(code, prev);
                prev = code;
                if (code == R::DEV_WAITING || code == R::DEV_FP_WAIT_FINGEROFF || isUnusableTouch(code) ||
                    isPollCommFailure(code))
                    continue;
                if (code == R::DEV_FP_COMMON_ERROR) {
                    // Not enrolled yet: this touch is the enrolment's first.
                    if (n >= 1) m_enrollProgress = enrollProgressFor(1, n, t);
                    report(R::DEV_FP_GOOD_FINGER, m_enrollProgress.load());
                    rc = 0;
                } else if (code == 0) {
                    report(R::FILE_EXISTS, 100);
                    rc = R::FILE_EXISTS;
                } else {
                    rc = code;
                }
                break;
            }
        }
    } else {
        // Form B: nothing to compare with; the first touch is taken by an
        // enrolment that is cancelled once it has accepted the touch.
        size_t listed = 0;
        size_t freeIndex = 0;
        rc = pickFreeIndex(&o.records, &listed, &o.nRecords, &freeIndex);
        if (rc == 0) rc = startModuleEnroll(freeIndex);
        _COSAPI_FPRecord* result = nullptr;
        if (rc == 0) rc = COSAPI_NewFPRecord(1, &result);
        if (rc == 0) {
            result->kind = m_devFeature.m_fpdata_type;
            report(R::DEV_WAITING, m_enrollProgress.load());
            rc = pollEnrollment(0, true, cb, arg, result);
            // Only the first accepted touch was wanted; a whole enrolment
            // done here is not what the check asked for.
            if (rc == R::DEV_FP_GOOD_FINGER)
                rc = 0;
            else if (rc == 0)
                rc = R::UNKOWN;
            COSAPI_DeleteFPRecord(result, 1);
        }
    }
    COSAPI_AbortFP(m_context, nullptr);
    m_captureStarted = false;
    m_opEnroll = false;
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::pollEnrollment(size_t j, bool untilFirstTouch, FingerEnrollCallback cb, void* arg,
                                      _COSAPI_FPRecord* result) {
    const size_t n = m_devInfo.ulEnrollCaptureCount;
    const size_t t = m_devInfo.ulEnrollCaptureThreshold;
    uint32_t prev = R::UNKOWN;
    for (;;) {
        bool keep = true;
        const uint32_t stop = loop_condition(keep);
        if (!keep) return stop;
        const uint32_t code = COSAPI_GetEnrollFPState(m_context, nullptr, result);
        if (code != prev) {
            // Only a change is news: a state the module repeats is neither
            // logged, counted nor reported again.
            VXBIO_LOG("COSAPI_GetEnrollFPState return %s", codeName(code));
            if (isAcceptedTouch(code) && j <= n) m_enrollProgress = enrollProgressFor(++j, n, t);
            if (isReportedEnrollState(code) && cb != nullptr)
                cb(static_cast<int>(code), m_enrollProgress.load(), nullptr, arg);
        }
        pauseIfIdle(code, prev);
        prev = code;
        if (untilFirstTouch && code == R::DEV_FP_GOOD_FINGER) return code;
        if (!isRunningEnrollState(code)) return code;
    }
}

uint32_t FingerDevice::getEnrollStatus(FingerEnrollCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    lockOperation();
    _COSAPI_FPRecord* result = nullptr;
    uint32_t rc = COSAPI_NewFPRecord(1, &result);
    VXBIO_LOG("COSAPI_NewFPRecord return %s", codeName(rc));
    if (rc == 0) {
        result->kind = m_devFeature.m_fpdata_type;
        if (cb != nullptr) cb(static_cast<int>(R::DEV_WAITING), m_enrollProgress.load(), nullptr, arg);
        rc = pollEnrollment(1, false, cb, arg, result);
    }

    if (rc != 0 && rc != R::DEV_STATE_INVALID && mayHaveStored(rc)) {
        // The end was not seen cleanly (lost answer, or a cancel racing the
        // last touch): the module's list says whether the target slot, free
        // when the enrolment started, now holds the template.
        bool present = false;
        const uint32_t lr = moduleHasIndex(m_enrollTarget, &present);
        if (lr == 0 && present) {
            if (rc == R::DEV_OP_CANCEL) {
                _COSAPI_FPRecord* gone = nullptr;
                if (newFPRecord(m_enrollTarget, &gone) == 0) {
                    const uint32_t dr = COSAPI_DeleteFP(m_context, nullptr, gone, 1);
                    VXBIO_LOG("cancelled enrolment had stored index %zd; COSAPI_DeleteFP return %s", m_enrollTarget,
                              codeName(dr));
                    freeFPRecord(gone);
                }
            } else {
                VXBIO_LOG("enrolment end lost (%s), but the module lists index %zd: enrolled", codeName(rc),
                          m_enrollTarget);
                _COSAPI_FPRecord* stored = nullptr;
                if (moduleRecordAt(m_enrollTarget, &stored) == 0) {
                    COSAPI_DeleteFPRecord(result, 1);
                    result = stored;
                    rc = 0;
                }
            }
        }
    }

    if (rc == 0) {
        m_captureStarted = false;
        m_enrollProgress = 100;
        const int kept = cb != nullptr ? cb(0, 100, result, arg) : 0;
        if (kept != 0) {
            // The new finger could not be recorded: take it off the module
            // again so that no template without an owner remains.
            const uint32_t dr = COSAPI_DeleteFP(m_context, nullptr, result, 1);
            VXBIO_LOG("enrolled finger not recorded (0x%x); COSAPI_DeleteFP return %s", static_cast<unsigned>(kept),
                      codeName(dr));
            rc = static_cast<uint32_t>(kept);
        }
    } else {
        // Every end ends the capture, the module's "state invalid" included:
        // the module has given the enrolment up.
        m_captureStarted = false;
        if (cb != nullptr) cb(static_cast<int>(rc), m_enrollProgress.load(), nullptr, arg);
    }
    if (result != nullptr) COSAPI_DeleteFPRecord(result, 1);
    unlockOperation();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Verification

uint32_t FingerDevice::startVerify(const _COSAPI_FPRecord*, size_t, size_t, FingerVerifyCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    CommUtil_Mutex_Lock(m_opMutex);
    if (m_captureStarted) {
        VXBIO_LOG("capture has already started");
        if (cb != nullptr) cb(static_cast<int>(R::DEV_STATE_INVALID), 1, nullptr, 0, arg);
        rc = R::DEV_STATE_INVALID;
    } else {
        m_captureStarted = true;
    }
    CommUtil_Mutex_Unlock(m_opMutex);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::verify(const _COSAPI_FPRecord* list, size_t count, size_t bad_image_limit,
                              FingerVerifyCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    beginOperation();
    m_verifying = false;
    uint32_t rc = startVerify(list, count, bad_image_limit, cb, arg);
    if (rc == 0) {
        // This call's capture: however the verification ends, it has ended.
        m_verifying = true;
        rc = getVerifyStatus(list, count, bad_image_limit, cb, arg);
        m_captureStarted = false;
        m_verifying = false;
    }
    endOperation();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

void FingerDevice::reportVerifyEnd(uint32_t code, FingerVerifyCallback cb, void* arg,
                                   const _COSAPI_VerifyFPResult* results, size_t n) {
    // Every end ends the capture, the module's "state invalid" included: the
    // module has given the verification up.
    m_captureStarted = false;
    if (cb == nullptr) return;
    // Every end is reported as the end it is, whatever its code: a touch
    // code here is the module's answer to a start or a restart that failed,
    // never a touch of a running verification.
    if (code == 0)
        cb(0, 1, results, n, arg);
    else
        cb(static_cast<int>(code), 1, nullptr, 0, arg);
}

uint32_t FingerDevice::getVerifyStatus(const _COSAPI_FPRecord* list, size_t count, size_t bad_image_limit,
                                       FingerVerifyCallback cb, void* arg) {
    VXBIO_LOG_ENTER();
    if (list == nullptr || count == 0) {
        COSAPI_AbortFP(m_context, nullptr);
        reportVerifyEnd(R::ARGUMENTBAD, cb, arg, nullptr, 0);
        VXBIO_LOG_LEAVE(R::ARGUMENTBAD);
        return R::ARGUMENTBAD;
    }
    lockOperation();
    Owned o;
    uint32_t rc = COSAPI_NewVerifyFPMessage(1, &o.verifyMsg);
    VXBIO_LOG("COSAPI_NewVerifyFPMessage return %s", codeName(rc));
    if (rc == 0) {
        o.nResults = std::max(listCapacity(), size_t{100});
        rc = COSAPI_NewVerifyFPResult(o.nResults, &o.results);
        VXBIO_LOG("COSAPI_NewVerifyFPResult return %s", codeName(rc));
        if (rc != 0) o.results = nullptr;
    }
    size_t matched = 0;
    // Reconnects spent since the module last answered well (see
    // reconnectWithin): the bound holds for the whole verification, across
    // its restarts.
    unsigned reconnects = 0;
    bool failed = rc != 0;  // step-8 handling wanted
    bool reconnectable = false;
    if (rc == 0) {
        o.verifyMsg->mode = COSAPI_VERIFY_MODE_LIST;
        o.verifyMsg->u.list.records = const_cast<_COSAPI_FPRecord*>(list);
        o.verifyMsg->u.list.count = count;
        for (;;) {  // one round per (re)start of the whole verification
            o.results[0].record.kind = m_devFeature.m_fpdata_type;
            COSAPI_AbortFP(m_context, nullptr);
            rc = COSAPI_VerifyFP(m_context, nullptr, o.verifyMsg);
            VXBIO_LOG("COSAPI_VerifyFP return %s", codeName(rc));
            failed = rc != 0;
            if (rc == 0) {
                if (cb != nullptr) cb(static_cast<int>(R::DEV_WAITING), 0, nullptr, 0, arg);
                size_t bad = 0;
                uint32_t prev = R::UNKOWN;
                failed = true;
                for (;;) {
                    bool keep = true;
                    rc = loop_condition(keep);
                    if (!keep) break;
                    matched = o.nResults;
                    const uint32_t code = COSAPI_GetVerifyFPState(m_context, nullptr, o.results, &matched);
                    pauseIfIdle(code, prev);
                    const bool changed = code != prev;
                    prev = code;
                    if (changed) VXBIO_LOG("COSAPI_GetVerifyFPState return %s", codeName(code));
                    // A good answer from the module: the exchange works again.
                    if (!isPollCommFailure(code)) reconnects = 0;
                    if (changed && isUnusableTouch(code)) {
                        const bool last = bad >= bad_image_limit;
                        if (cb != nullptr) cb(static_cast<int>(code), last ? 1 : 0, nullptr, 0, arg);
                        VXBIO_LOG("badImageCount = %zd / %zd", bad + 1, bad_image_limit);
                        if (last) {
                            VXBIO_LOG("badImageCount is enough, treat as failure");
                            rc = R::DEV_FP_COMMON_ERROR;
                            failed = false;
                            break;
                        }
                        ++bad;
                        rc = COSAPI_VerifyFP(m_context, nullptr, o.verifyMsg);
                        if (rc != 0) break;
                        prev = R::UNKOWN;  // a new verification: its first state is news
                        continue;
                    }
                    if (isPollCommFailure(code)) {
                        if (!reconnectWithin(reconnects, code)) {
                            rc = R::COMMUNICATE_FAIL;
                            failed = false;
                            break;
                        }
                        COSAPI_AbortFP(m_context, nullptr);
                        rc = COSAPI_VerifyFP(m_context, nullptr, o.verifyMsg);
                        if (rc != 0) break;
                        prev = R::UNKOWN;
                        continue;
                    }
                    if (code == R::DEV_WAITING || code == R::DEV_FP_WAIT_FINGEROFF || isUnusableTouch(code)) continue;
                    rc = code;
                    if (code == 0 && !namesRequestedRecord(o.results, std::min(matched, o.nResults), list, count)) {
                        VXBIO_LOG("the module matched a record that was not asked for: no match");
                        rc = R::DEV_FP_COMMON_ERROR;
                    }
                    if (rc == 0) {
                        VXBIO_LOG("========== verify success ==========");
                        if (matched > 0) printFPRecords(&o.results[0].record, 1);
                        failed = false;
                    }
                    break;
                }
            }
            if (!failed) break;
            // Step-8 failure: cancel, and start over after a reconnect when
            // the failure was the exchange's.
            COSAPI_AbortFP(m_context, nullptr);
            // A start refused as busy (the module still drains a stopped
            // operation's answers) is no failure of the connection: the
            // verification ends so, nothing lost, without a reconnect.
            reconnectable = rc != R::DEV_BUSY && isVerifyReconnectFailure(rc);
            if (!reconnectable) break;
            if (!reconnectWithin(reconnects, rc)) break;
        }
    } else {
        COSAPI_AbortFP(m_context, nullptr);
    }
    if (rc == 0) matched = std::min(matched, o.nResults);
    reportVerifyEnd(rc, cb, arg, rc == 0 ? o.results : nullptr, rc == 0 ? matched : 0);
    unlockOperation();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// The framework's finger operations (enroll, verify, identify, search, clean,
// feature list) and the callbacks that turn the module's progress and outcome
// into the framework's status, result and notify ids.
//
// Every final "status s, result r" is written with the framework's absolute
// setter (the relative one would re-base r on the current status's hundred),
// and so is every notify id; all of them through vxbio_record.h.
//
// Every operation ends with its own final state (idle, its result), written
// by its callback; an operation that ended without one (a path that reported
// nothing) gets its failure written when the device call returns, so that
// the framework never reads the open's result as the operation's.
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "vxbio_db_internal.h"
#include "vxbio_log.h"
#include "vxbio_messages.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"
#include "vxbio_record.h"

namespace {

std::atomic<unsigned> g_noticePauseMs{1500};
std::atomic<void (*)(bio_dev*)> g_startedHook{nullptr};

// The operation shows its running status (vxbio_ops_set_started_hook).
void started(bio_dev* dev) {
    if (void (*const hook)(bio_dev*) = g_startedHook.load()) hook(dev);
}

// all (s, r): status s, result r and r as notify id.
void setAll(bio_dev* dev, int status, int result) { vxbio::recordAll(dev, status, result, result); }

void setNotify(bio_dev* dev, int id) { vxbio::recordNotify(dev, id); }

void notice(bio_dev* dev, int notifyId, int result) {
    setNotify(dev, notifyId);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_noticePauseMs.load()));
    vxbio::recordStatus(dev, VXBIO_STATUS_IDLE);
    vxbio::recordResult(dev, result);
}

uint32_t currentConfig(DevConfigAll** config) { return ConfigManager::getInstance()->getCurConfig(config); }

// The results of the three verify-style operations, by final code.
struct VerifyResults {
    int match, noMatch, fail, cancel, timeout;
};
constexpr VerifyResults kVerify = {VXBIO_RESULT_VERIFY_MATCH, VXBIO_RESULT_VERIFY_NO_MATCH, VXBIO_RESULT_VERIFY_FAIL,
                                   VXBIO_RESULT_VERIFY_CANCEL, VXBIO_RESULT_VERIFY_TIMEOUT};
constexpr VerifyResults kIdentify = {VXBIO_RESULT_IDENTIFY_MATCH, VXBIO_RESULT_IDENTIFY_NO_MATCH,
                                     VXBIO_RESULT_IDENTIFY_FAIL, VXBIO_RESULT_IDENTIFY_CANCEL,
                                     VXBIO_RESULT_IDENTIFY_TIMEOUT};
constexpr VerifyResults kSearch = {VXBIO_RESULT_SEARCH_MATCH, VXBIO_RESULT_SEARCH_NO_MATCH, VXBIO_RESULT_SEARCH_FAIL,
                                   VXBIO_RESULT_SEARCH_CANCEL, VXBIO_RESULT_SEARCH_TIMEOUT};

int finalResult(const VerifyResults& r, int devStatus) {
    switch (static_cast<uint32_t>(devStatus)) {
    case 0:
        return r.match;
    case COSRet::DEV_FP_COMMON_ERROR:
        return r.noMatch;
    case COSRet::DEV_OP_CANCEL:
        return r.cancel;
    case COSRet::DEV_TIMEOUT:
        return r.timeout;
    default:
        return r.fail;
    }
}

// Shared part of the verify-style callbacks: a touch report sets the notify
// id of the code; the final state (whatever its code) sets idle, the result
// and its notify id.
void reportVerifyState(bio_dev* dev, bool& ended, const VerifyResults& r, int devStatus, unsigned char finalStatus,
                       bool communicateNotify) {
    if (!finalStatus) {
        setNotify(dev, VXBio_Util_GetNotifyIdFromCOSRet(devStatus));
        return;
    }
    ended = true;
    const int result = finalResult(r, devStatus);
    int notifyId = result;
    if (communicateNotify && static_cast<uint32_t>(devStatus) == COSRet::COMMUNICATE_FAIL)
        notifyId = VXBIO_NOTIFY_COMMUNICATE_FAIL;
    // Refused while the module still ends a stopped operation: "device busy".
    if (static_cast<uint32_t>(devStatus) == COSRet::DEV_BUSY) notifyId = VXBio_Util_GetNotifyIdFromCOSRet(devStatus);
    vxbio::recordAll(dev, VXBIO_STATUS_IDLE, result, notifyId);
}

// Records to match for a verify-style operation: the user's BIOS finger in
// BIOS-finger mode, else the user's features in the range that are on the
// device.
uint32_t recordsToMatch(bio_dev* dev, int uid, int first, int last, vxbio::RecordList& records) {
    DevConfigAll* config = nullptr;
    uint32_t rc = currentConfig(&config);
    if (rc != 0) return rc;
    size_t n = 0;
    if (config->getBiosFingers()->isEnabled())
        rc = vxbio_bios_finger_read(dev, uid, &records.list, &n);
    else
        rc = vxbio_db_read_range(dev, uid, first, last, &records.list, &n);
    records.count = rc == 0 && records.list ? n : 0;
    return rc;
}

// Enrol and clean change the framework's records: they need the open device
// and are refused in BIOS-finger mode (the firmware set-up owns the fingers).
// With the device known, the operation counts as running and shows `status`
// (one step), then body(device) does its work.
template <class Body>
uint32_t databaseChange(bio_dev* dev, int status, Body body) {
    const DeviceRef device = vxbio::deviceOf(dev);
    if (!device) return COSRet::CONNECT_FAIL;
    const vxbio::RunningOperation running(dev, status);
    started(dev);
    DevConfigAll* config = nullptr;
    uint32_t rc = currentConfig(&config);
    if (rc == 0 && config->getBiosFingers()->isEnabled()) rc = COSRet::NOT_SUPPORTED;
    return rc != 0 ? rc : body(*device);
}

// Deletes the user's features in the range: the module's templates first,
// then the framework's records.
uint32_t cleanRange(bio_dev* dev, FingerDevice& device, int uid, int first, int last) {
    vxbio::RecordList records;
    size_t n = 0;
    if (vxbio_db_read_range(dev, uid, first, last, &records.list, &n) == 0 && records.list) {
        records.count = n;
        // The framework's features go in any case: without them the finger
        // no longer logs anyone in, and a template left on the module is
        // reclaimed by the next resynchronisation.
        const uint32_t deleted = device.deleteFPList(records.list, records.count);
        if (deleted != 0)
            VXBIO_LOG("deleteFPList return %s", VXBio_Util_GetCOSAPIRetString(static_cast<int>(deleted)));
    }
    return vxbio_db_delete_range(dev, uid, first, last);
}

// verify, identify and search: the common road.
template <class Context>
uint32_t runVerify(bio_dev* dev, int status, int failResult, int uid, int first, int last, FingerVerifyCallback cb,
                   Context& context) {
    const DeviceRef device = vxbio::deviceOf(dev);
    uint32_t rc = 0;
    if (!device) {
        rc = COSRet::CONNECT_FAIL;
    } else {
        const vxbio::RunningOperation running(dev, status);
        started(dev);
        vxbio::RecordList records;
        rc = recordsToMatch(dev, uid, first, last, records);
        if (rc == 0) {
            rc = device->verify(records.list, records.count, 3, cb, &context);
            if (rc == 0 || context.ended) return rc;
            // Not reached by FingerDevice::verify, which reports every end
            // through the callback (a refused start, each end of its
            // polling); the failure below stands should a device layer end
            // without one, as the enrolment's duplicate check can.
        }
    }
    setAll(dev, VXBIO_STATUS_IDLE, failResult);
    return rc;
}

}  // namespace

void vxbio_ops_set_notice_pause_ms(unsigned ms) { g_noticePauseMs.store(ms); }
void vxbio_ops_set_started_hook(void (*hook)(bio_dev*)) { g_startedHook.store(hook); }

// ---------------------------------------------------------------------------
// Enroll.

int vxbio_enroll_callback(int devStatus, size_t progress, const _COSAPI_FPRecord* newRecord, void* context) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("devStatus = 0x%x, progress = %zd, newRecord = 0x%x", static_cast<unsigned>(devStatus), progress,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(newRecord)));
    uint32_t rc = 0;
    auto* ctx = static_cast<EnrollContext*>(context);
    if (!ctx) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return static_cast<int>(rc);
    }
    bio_dev* dev = ctx->dev;
    // Every case but the touch reports ends the enrolment.
    ctx->ended = true;
    switch (static_cast<uint32_t>(devStatus)) {
    case COSRet::DEV_WAITING:
    case COSRet::DEV_FP_NOT_FULL_FINGER:
    case COSRet::DEV_FP_REDUNDANT:
    case COSRet::DEV_FP_GOOD_FINGER:
    case COSRet::DEV_FP_NOT_FULL_FINGER_ACCEPT:
    case COSRet::DEV_FP_SIMILAR:
    case COSRet::DEV_FP_MULTI_FINGER:
        ctx->ended = false;
        setNotify(dev, VXBio_Util_GetNotifyIdFromCOSRet(devStatus));
        break;
    case COSRet::DEV_FP_NO_FINGER:
    case COSRet::DEV_FP_BAD_IMAGE:
    case COSRet::DEV_FP_WAIT_FINGEROFF:
        ctx->ended = false;
        break;
    case 0:
        // A finger the framework does not record must not count as enrolled:
        // a failed write fails the enrolment (the device then removes the
        // new template again). A recorded one ends the enrolment as the
        // framework's success, so that nothing shown afterwards is the last
        // touch's request for more.
        rc = newRecord ? vxbio_db_write(dev, ctx->uid, ctx->index, ctx->indexName, newRecord)
                       : static_cast<uint32_t>(COSRet::ARGUMENTBAD);
        setAll(dev, VXBIO_STATUS_IDLE, rc == 0 ? VXBIO_RESULT_ENROLL_OK : VXBIO_RESULT_ENROLL_FAIL);
        break;
    case COSRet::DEV_OP_CANCEL:
        setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_ENROLL_CANCEL);
        break;
    case COSRet::DEV_TIMEOUT:
        setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_ENROLL_TIMEOUT);
        break;
    case COSRet::DEV_STORAGE_FULL:
        notice(dev, VXBIO_NOTIFY_STORAGE_FULL, VXBIO_RESULT_ENROLL_FAIL);
        break;
    case COSRet::FILE_EXISTS:
        notice(dev, VXBIO_NOTIFY_ALREADY_ENROLLED, VXBIO_RESULT_ENROLL_FAIL);
        break;
    case COSRet::DEV_BUSY:
        // Refused while the module still ends a stopped operation: nothing
        // was started, nothing stored.
        notice(dev, VXBio_Util_GetNotifyIdFromCOSRet(static_cast<int>(COSRet::DEV_BUSY)), VXBIO_RESULT_ENROLL_FAIL);
        break;
    default:
        setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_ENROLL_FAIL);
        break;
    }
    VXBIO_LOG_LEAVE(rc);
    return static_cast<int>(rc);
}

extern "C" int ops_enroll(bio_dev* dev, OpsActions, int uid, int idx, char* bio_idx_name) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    bool failed = true;
    try {
        rc = databaseChange(dev, VXBIO_STATUS_ENROLL, [&](FingerDevice& device) {
            EnrollContext context{dev, uid, idx, bio_idx_name};
            const uint32_t enrolled = device.enroll(vxbio_enroll_callback, &context);
            // The duplicate check ends on a failure it does not report when
            // the module answers one of its steps FILE_EXISTS (the key
            // families' "file exists"): no callback wrote the end.
            failed = enrolled != 0 && !context.ended;
            return enrolled;
        });
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    if (failed && dev) setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_ENROLL_FAIL);
    VXBIO_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Verify, identify, search.

int vxbio_verify_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult*, size_t,
                          void* context) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("devStatus = 0x%x, finalStatus = %d", static_cast<unsigned>(devStatus), finalStatus);
    uint32_t rc = 0;
    auto* ctx = static_cast<VerifyContext*>(context);
    if (!ctx) rc = COSRet::ARGUMENTBAD;
    else reportVerifyState(ctx->dev, ctx->ended, kVerify, devStatus, finalStatus, true);
    VXBIO_LOG_LEAVE(rc);
    return static_cast<int>(rc);
}

int vxbio_identify_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult*, size_t,
                            void* context) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("devStatus = 0x%x, finalStatus = %d", static_cast<unsigned>(devStatus), finalStatus);
    uint32_t rc = 0;
    auto* ctx = static_cast<RangeContext*>(context);
    if (!ctx) rc = COSRet::ARGUMENTBAD;
    else reportVerifyState(ctx->dev, ctx->ended, kIdentify, devStatus, finalStatus, false);
    VXBIO_LOG_LEAVE(rc);
    return static_cast<int>(rc);
}

int vxbio_search_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult* results, size_t n,
                          void* context) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("devStatus = 0x%x, finalStatus = %d", static_cast<unsigned>(devStatus), finalStatus);
    uint32_t rc = 0;
    auto* ctx = static_cast<SearchContext*>(context);
    if (!ctx) {
        rc = COSRet::ARGUMENTBAD;
    } else if (finalStatus && devStatus == 0) {
        DevConfigAll* config = nullptr;
        uint32_t built = currentConfig(&config);
        if (ctx->result) {
            vxbio::FeatureListDeleter()(ctx->result);
            ctx->result = nullptr;
        }
        if (built == 0) {
            if (config->getBiosFingers()->isEnabled())
                built = vxbio_bios_verify_results_2_infolist(ctx->dev, ctx->uid, results, n, &ctx->result);
            else
                built = vxbio_db_read_infolist_from_verify_result(ctx->dev, ctx->uid, ctx->first, ctx->last, results,
                                                                  n, &ctx->result);
        }
        setAll(ctx->dev, VXBIO_STATUS_IDLE, built == 0 ? VXBIO_RESULT_SEARCH_MATCH : VXBIO_RESULT_SEARCH_FAIL);
        ctx->ended = true;
    } else {
        reportVerifyState(ctx->dev, ctx->ended, kSearch, devStatus, finalStatus, false);
    }
    VXBIO_LOG_LEAVE(rc);
    return static_cast<int>(rc);
}

extern "C" int ops_verify(bio_dev* dev, OpsActions, int uid, int idx) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("uid = %d, idx = %d", uid, idx);
    uint32_t rc = 0;
    try {
        VerifyContext context{dev, uid, idx};
        rc = runVerify(dev, VXBIO_STATUS_VERIFY, VXBIO_RESULT_VERIFY_FAIL, uid, idx, idx, vxbio_verify_callback,
                       context);
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
        if (dev) setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_VERIFY_FAIL);
    }
    VXBIO_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

extern "C" int ops_identify(bio_dev* dev, OpsActions, int uid, int idx_start, int idx_end) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("uid = %d, idx_start = %d, idx_end = %d", uid, idx_start, idx_end);
    uint32_t rc = 0;
    try {
        RangeContext context{dev, uid, idx_start, idx_end};
        rc = runVerify(dev, VXBIO_STATUS_IDENTIFY, VXBIO_RESULT_IDENTIFY_FAIL, uid, idx_start, idx_end,
                       vxbio_identify_callback, context);
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
        if (dev) setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_IDENTIFY_FAIL);
    }
    VXBIO_LOG_LEAVE(rc);
    return uid;
}

extern "C" feature_info* ops_search(bio_dev* dev, OpsActions, int uid, int idx_start, int idx_end) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("uid = %d, idx_start = %d, idx_end = %d", uid, idx_start, idx_end);
    uint32_t rc = 0;
    SearchContext context{dev, uid, idx_start, idx_end, nullptr};
    try {
        rc = runVerify(dev, VXBIO_STATUS_SEARCH, VXBIO_RESULT_SEARCH_FAIL, uid, idx_start, idx_end,
                       vxbio_search_callback, context);
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
        if (dev) setAll(dev, VXBIO_STATUS_IDLE, VXBIO_RESULT_SEARCH_FAIL);
    }
    if (rc != 0 && context.result) {
        vxbio::FeatureListDeleter()(context.result);
        context.result = nullptr;
    }
    VXBIO_LOG_LEAVE(rc);
    return context.result;
}

// ---------------------------------------------------------------------------
// Clean and feature list.

extern "C" int ops_clean(bio_dev* dev, OpsActions, int uid, int idx_start, int idx_end) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("uid = %d, idx_start = %d, idx_end = %d", uid, idx_start, idx_end);
    uint32_t rc = 0;
    try {
        rc = databaseChange(dev, VXBIO_STATUS_CLEAN,
                            [&](FingerDevice& device) { return cleanRange(dev, device, uid, idx_start, idx_end); });
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    if (dev) setAll(dev, VXBIO_STATUS_IDLE, rc == 0 ? VXBIO_RESULT_CLEAN_OK : VXBIO_RESULT_CLEAN_FAIL);
    return rc == 0 ? 0 : -1;
}

extern "C" feature_info* ops_get_feature_list(bio_dev* dev, OpsActions, int uid, int idx_start, int idx_end) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("uid = %d, idx_start = %d, idx_end = %d", uid, idx_start, idx_end);
    uint32_t rc = 0;
    feature_info* list = nullptr;
    if (!dev) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return nullptr;
    }
    try {
        const vxbio::RunningOperation running(dev, VXBIO_STATUS_FEATURE_LIST);
        started(dev);
        DevConfigAll* config = nullptr;
        rc = currentConfig(&config);
        if (rc == 0) {
            if (config->getBiosFingers()->isEnabled())
                rc = vxbio_bios_read_infolist(dev, uid, &list);
            else
                rc = vxbio_db_read_infolist(dev, uid, idx_start, idx_end, &list);
        }
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    if (rc != 0 && list) {
        vxbio::FeatureListDeleter()(list);
        list = nullptr;
    }
    setAll(dev, VXBIO_STATUS_IDLE, rc == 0 ? VXBIO_RESULT_FEATURE_LIST_OK : VXBIO_RESULT_FEATURE_LIST_FAIL);
    VXBIO_LOG_LEAVE(rc);
    return list;
}

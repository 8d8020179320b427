// BIOS-finger mode. See vxbio_bios.h.
#include "vxbio_bios.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "vxbio_codes.h"
#include "vxbio_db_internal.h"
#include "vxbio_log.h"

namespace {

// Guards only the swap and the copy of g_lookup. The lookup itself is called after the lock is
// dropped, so a slow lookup never blocks a replacement, and a lookup may install another without
// deadlocking.
std::mutex g_lookupMutex;
std::function<bool(int, std::string&)> g_lookup;

// Sizes the buffer from sysconf, or 16384 when sysconf gives no positive value. On ERANGE it
// doubles the buffer while it is below 1 MiB: 16384, 32768, …, 1048576. An ERANGE at 1048576 falls
// through and returns false.
bool systemLoginName(int uid, std::string& name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd pwd;
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(static_cast<uid_t>(uid), &pwd, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Error, no entry for the uid, or an entry without a name all answer false, which callers
        // treat as "no login name".
        if (rc != 0 || !found || !found->pw_name) return false;
        name = found->pw_name;
        return true;
    }
}

// Feature lists named "finger_<uid>_<position>", last record first. A list
// given up (a later record refused) goes with its samples wiped.
template <class RecordAt>
uint32_t buildInfoList(bio_dev* dev, int uid, size_t n, RecordAt recordAt, feature_info** out) {
    *out = nullptr;
    // head owns every node made so far. When a later record fails, returning drops head and frees
    // the earlier nodes. The failing call leaves its node null, so nothing is left half-linked.
    vxbio::FeatureList head;
    for (size_t j = 0; j < n; ++j) {
        char name[33];
        // The position j is both the name's suffix and the index passed on. For uid 1000 and j 2
        // the name is "finger_1000_2"; snprintf truncates anything past 32 characters.
        std::snprintf(name, sizeof(name), "finger_%d_%zd", uid, j);
        feature_info* node = nullptr;
        const uint32_t rc = vxbio_record_2_feature_info(dev, uid, static_cast<int>(j), name, recordAt(j), &node);
        if (rc != 0) return rc;
        // The old chain is released into node->next before node is adopted, so each node is owned
        // exactly once at every step.
        node->next = head.release();
        head.reset(node);
    }
    *out = head.release();
    return 0;
}

}  // namespace

void vxbio_set_login_name_lookup(std::function<bool(int, std::string&)> lookup) {
    std::lock_guard<std::mutex> lock(g_lookupMutex);
    g_lookup = std::move(lookup);
}

// The lookup is copied under the lock, so a concurrent vxbio_set_login_name_lookup cannot destroy
// the function while it runs.
bool vxbio_login_name_of(int uid, std::string& name) {
    std::function<bool(int, std::string&)> lookup;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        lookup = g_lookup;
    }
    if (lookup) return lookup(uid, name);
    return systemLoginName(uid, name);
}

namespace vxbio {

// Any failure to get the current configuration counts as the mode being off.
bool biosModeOn() {
    DevConfigAll* config = nullptr;
    if (ConfigManager::getInstance()->getCurConfig(&config) != 0 || !config) return false;
    return config->getBiosFingers()->isEnabled();
}

}  // namespace vxbio

using namespace vxbio;

// Each stage runs only while rc is still 0, and the first failure is carried to the end. The login
// name picks the first configured entry whose user_name equals it. That entry's finger_id must be
// non-negative and appear as an index record in the module. A new record is built from finger_id
// and handed out, not a copy of the module's record.
uint32_t vxbio_bios_finger_read(bio_dev* dev, int uid, _COSAPI_FPRecord** list, size_t* count) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    // Cleared first so the caller sees null on every failure path.
    if (list) *list = nullptr;
    const DeviceRef device = deviceOf(dev);
    try {
        std::string login;
        DevConfigAll* config = nullptr;
        const DevConfigBIOSFinger::userDetail* detail = nullptr;
        RecordList module;
        size_t position = 0;
        if (!list || !count || !device) {
            rc = COSRet::ARGUMENTBAD;
        } else if (!vxbio_login_name_of(uid, login) || login.empty()) {
            rc = COSRet::NOT_SUPPORTED;
        } else {
            VXBIO_LOG("uid %d has a login name", uid);
            rc = ConfigManager::getInstance()->getCurConfig(&config);
        }
        if (rc == 0 && !config->getBiosFingers()->isEnabled()) rc = COSRet::NOT_SUPPORTED;
        if (rc == 0) {
            const auto& fingers = config->getBiosFingers()->getFingers();
            for (size_t i = 0; i < fingers.size(); ++i) {
                if (fingers[i].user_name == login) {
                    detail = &fingers[i];
                    VXBIO_LOG("biosIndex = %zd, fingerIndex = %d", i, static_cast<int>(detail->finger_id));
                    break;
                }
            }
            if (!detail || detail->finger_id < 0) rc = COSRet::NOT_SUPPORTED;
        }
        if (rc == 0) rc = listModule(device.get(), module);
        if (rc == 0 && module.count == 0) rc = COSRet::DEV_DATA_NOT_FOUND;
        // A module that lists template data rather than indexes cannot be matched against a finger
        // id.
        if (rc == 0 && module.list[0].kind != COSAPI_FPDATA_INDEX) rc = COSRet::NOT_SUPPORTED;
        if (rc == 0) {
            // Preset so that a module without the configured index ends as DEV_DATA_NOT_FOUND.
            rc = COSRet::DEV_DATA_NOT_FOUND;
            for (size_t i = 0; i < module.count; ++i) {
                if (module.list[i].kind == COSAPI_FPDATA_INDEX &&
                    module.list[i].value.index == static_cast<size_t>(detail->finger_id)) {
                    position = i;
                    rc = 0;
                    break;
                }
            }
        }
        if (rc == 0) {
            // The serial is compared for the log only: the table carries none.
            const unsigned char* deviceSn = device->getDevInfo()->pbSerialNumber;
            // Only the stored serial's own length is compared. A stored serial longer than 32
            // bytes counts as not matched and reads no device bytes.
            if (detail->serial.size() <= 32 && std::memcmp(detail->serial.data(), deviceSn, detail->serial.size()) == 0) {
                VXBIO_LOG("matched fpList[%zd].data.fingerIndex = %d", position, static_cast<int>(detail->finger_id));
            } else {
                VXBIO_LOG("matched fpList[%zd].data.fingerIndex = %d, but sn not matched", position,
                          static_cast<int>(detail->finger_id));
                VXBIO_LOG_DIGEST("bios sn", detail->serial.data(), detail->serial.size());
                VXBIO_LOG_DIGEST("device sn", deviceSn, 32);
            }
            _COSAPI_FPRecord* one = nullptr;
            // The caller owns this single record and must free it with FingerDevice::freeFPList,
            // count 1.
            rc = FingerDevice::newFPRecord(static_cast<size_t>(detail->finger_id), &one);
            if (rc == 0) {
                *list = one;
                *count = 1;
            }
        }
    } catch (const std::bad_alloc&) {
        // Only allocation failures are turned into a code; other exceptions pass to the caller.
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_bios_records_2_infolist(bio_dev* dev, int uid, const _COSAPI_FPRecord* records, size_t n,
                                       feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    // Null records are refused even when n is 0. *out is cleared whenever it can be written.
    if (!out || !records) {
        if (out) *out = nullptr;
        rc = COSRet::ARGUMENTBAD;
    } else {
        rc = buildInfoList(dev, uid, n, [records](size_t j) { return &records[j]; }, out);
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_bios_verify_results_2_infolist(bio_dev* dev, int uid, const _COSAPI_VerifyFPResult* results,
                                              size_t n, feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!out || !results) {
        if (out) *out = nullptr;
        rc = COSRet::ARGUMENTBAD;
    } else {
        // Each verify result contributes its embedded matched record, in result order.
        rc = buildInfoList(dev, uid, n, [results](size_t j) { return &results[j].record; }, out);
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_bios_read_infolist(bio_dev* dev, int uid, feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (out) *out = nullptr;
    if (!deviceOf(dev) || !out) {
        rc = COSRet::ARGUMENTBAD;
    } else {
        _COSAPI_FPRecord* records = nullptr;
        size_t n = 0;
        // vxbio_bios_finger_read yields one record, so the list holds a single node named
        // "finger_<uid>_0".
        rc = vxbio_bios_finger_read(dev, uid, &records, &n);
        if (rc == 0) {
            rc = vxbio_bios_records_2_infolist(dev, uid, records, n, out);
            // Freed whatever the conversion returned. The feature list keeps its own encoded copy
            // of the record.
            FingerDevice::freeFPList(records, n);
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

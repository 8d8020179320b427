// FingerDevice: enumeration, connection, device information, feature record
// and the module record helpers. The enrol/verify state machines and the stop
// path are in FingerDeviceOps.cpp.
#include "FingerDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CommUtil.h"
#include "ConfigManager.h"
#include "crypto/CommUtil_Crypto.h"
#include "vxbio_codes.h"
#include "vxbio_log.h"

namespace {

namespace R = COSRet;

// Turns a library return code into its name for the log lines; nothing here decides anything by
// it.
const char* codeName(uint32_t code) { return VXBio_Util_GetCOSAPIRetString(static_cast<int>(code)); }

// Reads the current configuration from ConfigManager on each call, with nothing cached here; cfg
// is only usable when the result is 0, and every caller passes a non-zero result straight back.
uint32_t readConfig(DevConfigAll** cfg) { return ConfigManager::getInstance()->getCurConfig(cfg); }

// A linear search of the configured COS-type sections, where the first section of that type wins.
// Null means the type is not configured, which enumDevice treats as a skipped element and
// getFeature as NOT_SUPPORTED.
const DevConfigSupportCOSType* findSection(const DevConfigAll* cfg, _COSAPI_COSTYPE type) {
    for (size_t i = 0; i < cfg->getSupportCOSTypeCount(); ++i)
        if (cfg->getSupportCOSType(i)->getCOSType() == type) return cfg->getSupportCOSType(i);
    return nullptr;
}

// The device information the connect reads: serial number, record capacity,
// start id, capture count, product id, capture threshold.
constexpr uint32_t kConnectInfoMask = 0x161808;
// The probe of a held connection: the COS version only.
constexpr uint32_t kProbeInfoMask = 0x10;
// enumDevice offers the library a buffer of this many elements and clamps the count it reports to
// it.
constexpr size_t kEnumCapacity = 256;
// listCapacity uses this when the module reports a record capacity of 0.
constexpr size_t kDefaultListCapacity = 100;

// These three codes start connect's retry loop. They count whether they come from the firmware
// check, COSAPI_Connect, the information read or the support check; any other failure ends the
// connect at once.
bool isConnectRetryCode(uint32_t code) {
    return code == R::RECEIVE_DATA_INVALID || code == R::DEV_TIMEOUT || code == R::CONNECT_FAIL;
}

// Owns a record list made by COSAPI_NewFPRecord.
struct OwnedList {
    // Null when nothing is owned. n must be the count the list was made with, because reset hands
    // it to COSAPI_DeleteFPRecord; callers that fill p through listModule therefore set n to the
    // capacity, not to the record count.
    _COSAPI_FPRecord* p = nullptr;
    size_t n = 0;
    ~OwnedList() { reset(); }
    void reset() {
        if (p != nullptr) COSAPI_DeleteFPRecord(p, n);
        p = nullptr;
        n = 0;
    }
    // Frees any earlier list first, so one OwnedList can be made again. On failure p stays null
    // and n 0, so the destructor frees nothing. Every record's kind is preset to kind before the
    // list is used.
    uint32_t make(size_t count, uint32_t kind) {
        reset();
        const uint32_t rc = COSAPI_NewFPRecord(count, &p);
        if (rc != 0) {
            p = nullptr;
            return rc;
        }
        n = count;
        for (size_t i = 0; i < n; ++i) p[i].kind = kind;
        return 0;
    }
    // Hands out the list and forgets it. The receiver must free it with the count it was made
    // with.
    _COSAPI_FPRecord* release() {
        _COSAPI_FPRecord* r = p;
        p = nullptr;
        n = 0;
        return r;
    }
};

// Holds a CommUtil named mutex for a scope. A null handle locks and unlocks nothing; connect
// refuses a device with any null handle before it locks.
class ScopedMutex {
public:
    explicit ScopedMutex(void* h) : m_h(h) {
        if (m_h != nullptr) CommUtil_Mutex_Lock(m_h);
    }
    ~ScopedMutex() {
        if (m_h != nullptr) CommUtil_Mutex_Unlock(m_h);
    }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    void* m_h;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

FingerDevice::FingerDevice(const _COSAPI_ENUM_ELEMENT* element) {
    // With no element, the constructor makes no mutex and copies nothing, and connect's check of
    // the three handles refuses the device.
    if (element == nullptr) return;
    // Room for the longest prefix plus the element's whole name array. The %.*s below reads at
    // most pathLen bytes, so a name with no terminator is never read past its array.
    char name[sizeof(element->name) + 32];
    const char* path = element->name;
    // Capped at the array size because element->name need not be terminated; only the copy is
    // terminated below.
    const int pathLen = static_cast<int>(strnlen(path, sizeof(element->name)));
    struct {
        const char* format;
        void** handle;
    } const mutexes[] = {
        {"op_mutex_%.*s", &m_opMutex},
        {"get_list_mutex_%.*s", &m_getListMutex},
        {"abort_mutex_%.*s", &m_abortMutex},
    };
    // Each lock name is a prefix plus the path, so every FingerDevice made for the same path opens
    // the same named locks (see disconnect). The first failure stops the loop, leaving that handle
    // and the later ones unset.
    for (const auto& m : mutexes) {
        snprintf(name, sizeof(name), m.format, pathLen, path);
        void* h = nullptr;
        if (CommUtil_Mutex_Init(name, &h) != 0) {
            VXBIO_LOG("CommUtil_Mutex_Init(%s) failed", name);
            break;  // the device refuses to connect without its mutexes
        }
        *m.handle = h;
    }
    // The copy is forced to end in a terminator, so m_element.name can always be logged and
    // compared as a C string.
    std::memcpy(&m_element, element, sizeof(m_element));
    m_element.name[sizeof(m_element.name) - 1] = '\0';
    m_needSync = true;
}

// disconnect locks m_opMutex, so it has to run before that mutex is destroyed; a retired device
// closes nothing here. Each handle is cleared after it is destroyed.
FingerDevice::~FingerDevice() {
    disconnect();
    for (void** h : {&m_opMutex, &m_getListMutex, &m_abortMutex}) {
        if (*h != nullptr) CommUtil_Mutex_Destroy(*h);
        *h = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Enumeration, context, checks

uint32_t FingerDevice::getDeviceContext(_cosDeviceContext* context) {
    // Builds the serial connection context from the configuration. Zeroing it first leaves every
    // field not set here at 0, and the baud rate is the only value taken from the file. A null
    // context gives ARGUMENTBAD; a failed configuration read passes its code through.
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    DevConfigAll* cfg = nullptr;
    if (context != nullptr && (rc = readConfig(&cfg)) == 0) {
        std::memset(context, 0, sizeof(*context));
        context->serialPort.baud = cfg->getUartBaudrate();
        context->serialPort.dataBits = 3;  // 8 bits
        context->timeout.hasTimeout = 1;
        context->timeout.timeoutMs = 128;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// Uses the usual two-call pattern. With null elements it only sets *count. With too small a *count
// it sets the count needed and answers BUFFER_TOO_SMALL, copying nothing. For example, 3 selected
// and *count 2 gives *count 3 and BUFFER_TOO_SMALL.
uint32_t FingerDevice::enumDevice(_COSAPI_ENUM_ELEMENT* elements, size_t* count) {
    VXBIO_LOG_ENTER();
    if (count == nullptr) {
        VXBIO_LOG_LEAVE(R::ARGUMENTBAD);
        return R::ARGUMENTBAD;
    }
    DevConfigAll* cfg = nullptr;
    uint32_t rc = readConfig(&cfg);
    if (rc != 0) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    // The library fills at most inner.size() elements and writes the number it found into n.
    std::vector<_COSAPI_ENUM_ELEMENT> inner(kEnumCapacity);
    size_t n = inner.size();
    rc = COSAPI_EnumDevice(nullptr, inner.data(), &n);
    VXBIO_LOG("COSAPI_EnumDevice return %s, innerElementCount = %zd", codeName(rc), rc == 0 ? n : 0);
    if (rc != 0) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    // Keeps the loops below inside the buffer even when the library reports more elements than it
    // was given room for.
    n = std::min(n, inner.size());
    // Every entry is terminated, unused ones included, so the logs and the std::string comparison
    // stay inside each name.
    for (auto& e : inner) e.name[sizeof(e.name) - 1] = '\0';

    auto supported = [cfg](uint32_t type) { return findSection(cfg, type) != nullptr; };
    std::vector<const _COSAPI_ENUM_ELEMENT*> selected;
    // USB keeps every supported element in enumeration order. Serial follows the configured uart
    // paths in order instead: each path gives at most the first element whose name equals the path
    // and whose type has a section, and a path with no match is logged and skipped.
    if (cfg->getHardwareType() == DEV_CONFIG_HW_USB) {
        for (size_t i = 0; i < n; ++i) {
            if (!supported(inner[i].type)) continue;
            VXBIO_LOG("get supported cosType[%zd] = %d, devName[%zd]: %s", selected.size(),
                      static_cast<int>(inner[i].type), selected.size(), inner[i].name);
            selected.push_back(&inner[i]);
        }
    } else {
        for (size_t p = 0; p < cfg->getUartPathCount(); ++p) {
            const std::string& path = cfg->getUartPath(p);
            VXBIO_LOG("checking uart_path[%zd]: %s", p, path.c_str());
            const _COSAPI_ENUM_ELEMENT* found = nullptr;
            // Stops at the first element that matched both the path and a supported type.
            for (size_t i = 0; i < n && found == nullptr; ++i) {
                if (path != inner[i].name) continue;
                VXBIO_LOG("devName[%zd]: %s matched", i, inner[i].name);
                for (size_t s = 0; s < cfg->getSupportCOSTypeCount(); ++s) {
                    const uint32_t want = cfg->getSupportCOSType(s)->getCOSType();
                    VXBIO_LOG("comparing cosType[%zd] = %d to supportCOSType(%zd) = %d", i,
                              static_cast<int>(inner[i].type), s, static_cast<int>(want));
                    if (inner[i].type == want) {
                        found = &inner[i];
                        break;
                    }
                }
            }
            if (found != nullptr)
                selected.push_back(found);
            else
                VXBIO_LOG("uart_path[%zd]: %s not found in device list", p, path.c_str());
        }
    }

    if (elements == nullptr) {
        *count = selected.size();
    } else if (*count < selected.size()) {
        *count = selected.size();
        // The enumeration succeeded, so rc was 0 until here; this is the only branch that changes
        // it.
        rc = R::BUFFER_TOO_SMALL;
    } else {
        // selected points into inner, which lives until return, so the copies are taken now.
        for (size_t i = 0; i < selected.size(); ++i) std::memcpy(&elements[i], selected[i], sizeof(elements[i]));
        *count = selected.size();
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// With no PID filters every product passes and rc stays the 0 of the configuration read. Otherwise
// the product id must equal one of the configured PIDs, or the result is NOT_SUPPORTED.
uint32_t FingerDevice::checkDeviceSupported(const _COSAPI_DevInfo* info) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    DevConfigAll* cfg = nullptr;
    if (info != nullptr && (rc = readConfig(&cfg)) == 0) {
        const int pid = static_cast<int>(info->ulProductId);
        if (cfg->getSupportPIDCount() == 0) {
            VXBIO_LOG("product_id  = %d, and no pid filters, success", pid);
        } else {
            rc = R::NOT_SUPPORTED;
            for (size_t i = 0; i < cfg->getSupportPIDCount(); ++i)
                if (cfg->getSupportPID(i) == info->ulProductId) rc = 0;
            VXBIO_LOG(rc == 0 ? "product_id %d is valid" : "product_id %d is invalid", pid);
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// The record kind and product id are set before the section lookup, so a NOT_SUPPORTED answer
// still leaves those two fields filled. Configured values take precedence over what the device
// reported.
uint32_t FingerDevice::getFeature(_COSAPI_COSTYPE type, const _COSAPI_DevInfo* info, fingerDevFeature* feature) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    DevConfigAll* cfg = nullptr;
    if (feature != nullptr && info != nullptr && (rc = readConfig(&cfg)) == 0) {
        feature->m_fpdata_type = COSAPI_FPDATA_INDEX;
        feature->m_product_id = info->ulProductId;
        const DevConfigSupportCOSType* sec = findSection(cfg, type);
        if (sec == nullptr) {
            rc = R::NOT_SUPPORTED;
        } else {
            // Negative numbers in the file make no sense as ids or counts: 0.
            auto nonNegative = [](int64_t v) { return v < 0 ? size_t{0} : static_cast<size_t>(v); };
            // Each flag from the file becomes true for any non-zero value.
            feature->m_sn_binding = sec->getSnBinding() != 0;
            feature->m_max_user_record_count = nonNegative(sec->get_max_user_record_count());
            feature->m_sync_device_records = sec->get_sync_device_records() != 0;
            // A start id is taken from the file only when the file marks it valid; otherwise the
            // device's own start id is used.
            feature->m_start_enroll_id =
                sec->get_start_enroll_id_valid() ? nonNegative(sec->get_start_enroll_id()) : info->ulStartEnrollId;
            // A non-zero configured total wins. Otherwise the total is the capacity less the start
            // id: capacity 100 with start 10 gives 90, and start 120 gives 0.
            if (sec->get_max_total_record_count() != 0) {
                feature->m_max_total_record_count = nonNegative(sec->get_max_total_record_count());
            } else {
                // Capacity less the start id; a start beyond the capacity
                // leaves no id to use (not a wrapped-around huge range).
                const size_t cap = info->ulMaxRecordCount;
                feature->m_max_total_record_count =
                    cap > feature->m_start_enroll_id ? cap - feature->m_start_enroll_id : 0;
            }
            // This overwrites the INDEX default set at the top with the kind the section names.
            feature->m_fpdata_type = sec->get_record_is_vector() ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
            feature->m_support_usb_selective_suspend = sec->get_support_usb_selective_suspend() != 0;
            feature->m_verify_before_enroll = sec->get_verify_before_enroll() != 0;
            VXBIO_LOG(
                "m_fpdata_type = %d, m_product_id = %d, m_sn_binding = %d, m_max_user_record_count = %zd, "
                "m_max_total_record_count = %zd, m_start_enroll_id = %zd",
                static_cast<int>(feature->m_fpdata_type), static_cast<int>(feature->m_product_id),
                feature->m_sn_binding ? 1 : 0, feature->m_max_user_record_count, feature->m_max_total_record_count,
                feature->m_start_enroll_id);
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// Index records are logged by value and data records by length and digest; records of any other
// kind are not logged. Only a null list is refused, and count is taken as given.
uint32_t FingerDevice::printFPRecords(const _COSAPI_FPRecord* list, size_t count) {
    if (list == nullptr) return R::ARGUMENTBAD;
    for (size_t i = 0; i < count; ++i) {
        if (list[i].kind == COSAPI_FPDATA_INDEX) {
            VXBIO_LOG("finger[%zd]: %zd", i, list[i].value.index);
        } else if (list[i].kind == COSAPI_FPDATA_DATA) {
            // Template bytes stay out of the log: length and a digest prefix.
            VXBIO_LOG("finger[%zd]: data, %zd bytes, sha256 %s...", i, list[i].len,
                      VXBio_LogDigest(list[i].value.data, list[i].len).hex);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Connection

namespace {
// Process-wide and atomic, because one thread may set it while another connects. connect calls it
// once after each successful COSAPI_Connect, before any device command.
std::atomic<FingerDevice::ConnectionHook> g_connectionHook{nullptr};
}  // namespace

// Returns the previous hook so the caller can put it back; nullptr turns the hook off.
FingerDevice::ConnectionHook FingerDevice::setConnectionHook(ConnectionHook hook) {
    return g_connectionHook.exchange(hook);
}

namespace {

// Compares field by field, so padding bytes play no part. connect uses it to write m_devFeature
// only when some field really changed.
bool sameFeature(const fingerDevFeature& a, const fingerDevFeature& b) {
    return a.m_fpdata_type == b.m_fpdata_type && a.m_sn_binding == b.m_sn_binding &&
           a.m_product_id == b.m_product_id && a.m_sync_device_records == b.m_sync_device_records &&
           a.m_max_user_record_count == b.m_max_user_record_count &&
           a.m_max_total_record_count == b.m_max_total_record_count && a.m_start_enroll_id == b.m_start_enroll_id &&
           a.m_support_usb_selective_suspend == b.m_support_usb_selective_suspend &&
           a.m_verify_before_enroll == b.m_verify_before_enroll;
}

}  // namespace

// The connection (m_context, m_connected) and what a connect reads change only
// under m_opMutex: an operation holds it for its whole run (its own
// reconnects included), so a connect or disconnect from another thread (the
// framework's open re-probing the device, the manager letting it go) waits
// for the running operation instead of closing the connection under it.
//
// A retired device was disconnected for good when it was retired: nothing
// of it is closed again, and no lock is taken for it. Its named locks are
// named after its path, so a module replaced at the same path (a serial
// module always is; a USB module when its address did not change) gives
// its successor the same locks: the retired device's last reference (a stop
// or a detach that still held it) must not wait for an enrolment running on
// the successor.
long FingerDevice::disconnect() {
    VXBIO_LOG_ENTER();
    // retire already closed the connection under m_opMutex, so nothing is locked or closed here
    // for a retired device.
    if (m_retired) {
        VXBIO_LOG("device retired, nothing to close");
    } else {
        ScopedMutex op(m_opMutex);
        closeConnection();
    }
    VXBIO_LOG_LEAVE(0);
    return 0;
}

// Callers hold m_opMutex. It is harmless when nothing is connected, because a null context is
// skipped, and endIdleCapture runs on every call.
void FingerDevice::closeConnection() {
    if (m_context != nullptr) COSAPI_DisConnect(m_context, nullptr);
    m_context = nullptr;
    m_connected = false;
    endIdleCapture();
}

// Can be called more than once: a second call closes nothing and leaves the flag set.
void FingerDevice::retire() {
    VXBIO_LOG_ENTER();
    ScopedMutex op(m_opMutex);
    // Closed under the same lock as the flag is set: a disconnect that sees
    // the flag finds nothing left to close.
    if (!m_retired) closeConnection();
    m_retired = true;
    VXBIO_LOG_LEAVE(0);
}

// The path taken is: handle check, lock, retired check, optional forced close, then a probe of a
// held connection. A probe answering 0 ends at once with already_connected 1. A probe answering
// DEV_BUSY keeps the connection. Any other probe answer closes it and leads into a full connect.
uint32_t FingerDevice::connect(unsigned char& already_connected, unsigned char force) {
    VXBIO_LOG_ENTER();
    VXBIO_LOG("force=%d", force);
    already_connected = 0;
    // The constructor leaves a handle null when its named mutex could not be made.
    if (m_opMutex == nullptr || m_getListMutex == nullptr || m_abortMutex == nullptr) {
        VXBIO_LOG_LEAVE(R::MUTEX_ERROR);
        return R::MUTEX_ERROR;
    }
    ScopedMutex op(m_opMutex);
    if (m_retired) {
        // Let go of by the manager, which connects the module through
        // another object now: this one never opens a second connection.
        VXBIO_LOG("device retired, not connecting");
        VXBIO_LOG_LEAVE(R::CONNECT_FAIL);
        return R::CONNECT_FAIL;
    }
    // force drops a live connection without probing it, so a full connect always follows.
    if (force && m_connected) closeConnection();
    endIdleCapture();
    if (m_connected) {
        _COSAPI_DevInfo scratch;
        // The probe fills only scratch, so m_devInfo and m_devFeature keep what the last full
        // connect read.
        const uint32_t probe = COSAPI_GetDeviceInfo(m_context, nullptr, kProbeInfoMask, &scratch);
        VXBIO_LOG("COSAPI_GetDeviceInfo return %s", codeName(probe));
        if (probe == 0) {
            already_connected = 1;
            VXBIO_LOG_LEAVE(0);
            return 0;
        }
        if (probe == R::DEV_BUSY) {
            // Nothing was sent: the connection's answers are still another's
            // to read (a stopped operation's worker waits for those the
            // module owes it), or the module said it is busy. Either way it
            // is connected: closing it would wait for that worker.
            VXBIO_LOG("the connection is busy, it stays");
            VXBIO_LOG_LEAVE(R::DEV_BUSY);
            return R::DEV_BUSY;
        }
        // The probe failed with some other code, so the connection is treated as gone: it is
        // closed and opened again.
        closeConnection();
    }

    VXBIO_LOG("not connected yet, connecting %s...", m_element.name);
    _cosDeviceContext context;
    uint32_t rc = getDeviceContext(&context);
    if (rc != 0) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    // The firmware check runs on every full connect, never after a successful probe. A retry code
    // here starts the loop at 1, which means one attempt fewer.
    rc = try_update_firmware(m_element, context);
    VXBIO_LOG("try_update_firmware return %s", codeName(rc));
    size_t retryCount = 0;
    if (isConnectRetryCode(rc)) {
        VXBIO_LOG("retryCount = %zd", retryCount);
        retryCount = 1;
    } else if (rc != 0) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }

    // Trace of the loop: starting at 0, a retry code raises the count after each failed attempt
    // and the loop stops once the count is above 3, giving 5 attempts; starting at 1 gives 4. A
    // failure with any other code ends the loop at once.
    for (;;) {
        rc = COSAPI_Connect(&m_element, &context, &m_context);
        VXBIO_LOG("COSAPI_Connect return %s", codeName(rc));
        if (rc != 0) {
            m_context = nullptr;
        } else {
            // The hook sees the new context before the information read.
            if (const ConnectionHook hook = g_connectionHook.load()) hook(m_context);
            // Read into a copy: other threads read the information and the
            // feature record without a lock (a reconnect of the same module
            // reads the same values, and then nothing is written).
            _COSAPI_DevInfo info;
            std::memset(&info, 0, sizeof(info));
            // A retry code from this read also retries. NOT_SUPPORTED from the support check is
            // not a retry code, so it ends the loop.
            rc = COSAPI_GetDeviceInfo(m_context, nullptr, kConnectInfoMask, &info);
            VXBIO_LOG("COSAPI_GetDeviceInfo return %s", codeName(rc));
            if (rc == 0) {
                VXBIO_LOG_DIGEST("m_devInfo.pbSerialNumber", info.pbSerialNumber, sizeof(info.pbSerialNumber));
                rc = checkDeviceSupported(&info);
                VXBIO_LOG("checkDeviceSupported return %s", codeName(rc));
            }
            if (rc == 0) {
                fingerDevFeature feature{};
                // The result is not checked here. For a type with no section, feature holds the
                // zeros of {} apart from the INDEX kind and the product id.
                getFeature(m_element.type, &info, &feature);
                // Writes only on a change, so a reconnect of the same module writes nothing while
                // other threads read these fields without a lock.
                if (std::memcmp(&info, &m_devInfo, sizeof(info)) != 0) std::memcpy(&m_devInfo, &info, sizeof(info));
                if (!sameFeature(feature, m_devFeature)) m_devFeature = feature;
                if (m_devFeature.m_support_usb_selective_suspend) {
                    // Sent only when the configuration enables it. Its result is logged and never
                    // fails the connect.
                    const uint32_t s = COSAPI_SetUSBSelectiveSuspend(m_context, nullptr, 800);
                    VXBIO_LOG("COSAPI_SetUSBSelectiveSuspend return %s", codeName(s));
                }
                // Set only after every step has succeeded, so a failed connect leaves the device
                // disconnected.
                m_connected = true;
                VXBIO_LOG_LEAVE(0);
                return 0;
            }
            // A connection that opened but failed the information read or the support check is
            // closed before the next attempt or the return.
            COSAPI_DisConnect(m_context, nullptr);
            m_context = nullptr;
        }
        if (!isConnectRetryCode(rc)) break;
        VXBIO_LOG("retryCount = %zd", retryCount);
        if (retryCount > 3) break;
        ++retryCount;
    }
    // Every failure exit leaves no context and the device disconnected.
    m_context = nullptr;
    m_connected = false;
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Module records

size_t FingerDevice::listCapacity() const {
    // Worked numbers: capacity 100, start 10 and total 90 give max(100, 100) = 100. A reported
    // capacity of 0 starts from 100 instead. Start 200 with total 50 gives 250, which is then
    // capped at kMaxListCapacity. Checking both values first keeps their sum from overflowing.
    size_t cap = m_devInfo.ulMaxRecordCount;
    if (cap == 0) cap = kDefaultListCapacity;
    const fingerDevFeature& f = m_devFeature;
    if (f.m_max_total_record_count <= kMaxListCapacity && f.m_start_enroll_id <= kMaxListCapacity)
        cap = std::max(cap, f.m_start_enroll_id + f.m_max_total_record_count);
    return std::min(cap, kMaxListCapacity);
}

// On success *list is the caller's, to be freed with *capacity entries. A failure that reports n
// between cap and kMaxListCapacity remakes the list once with n; for example, cap 100 and a report
// of 150 retries with 150. A success that reports more than cap gives RECEIVE_DATA_INVALID, and a
// second oversized report gives BUFFER_TOO_SMALL.
uint32_t FingerDevice::listModule(uint32_t kind, _COSAPI_FPRecord** list, size_t* count, size_t* capacity) {
    *list = nullptr;
    *count = 0;
    size_t cap = listCapacity();
    OwnedList work;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t rc = work.make(cap, kind);
        if (rc != 0) return rc;
        size_t n = cap;
        rc = COSAPI_GetFPList(m_context, nullptr, work.p, &n);
        if (rc == 0 && n <= cap) {
            *count = n;
            *capacity = cap;
            *list = work.release();
            return 0;
        }
        // The module holds more than it said it could: list once more with
        // the number it asked for, never beyond the driver's bound.
        if (rc != 0 && n > cap && n <= kMaxListCapacity) {
            cap = n;
            continue;
        }
        return rc != 0 ? rc : R::RECEIVE_DATA_INVALID;
    }
    return R::BUFFER_TOO_SMALL;
}

// Returns a new list holding only the records in the configured id range. Index records are kept
// when index >= start, with no upper bound. Data records are paired by position with an index
// listing and kept when start <= index < start + total; with start 10 and total 90, index 5 and
// index 100 are dropped while 10 and 99 are kept. When nothing is kept, *count is 0 and *list
// stays null.
uint32_t FingerDevice::getFPList(_COSAPI_FPRecord** list, size_t* count) {
    VXBIO_LOG_ENTER();
    if (list != nullptr) *list = nullptr;
    if (count == nullptr || list == nullptr) {
        VXBIO_LOG_LEAVE(R::ARGUMENTBAD);
        return R::ARGUMENTBAD;
    }
    ScopedMutex op(m_opMutex);
    const fingerDevFeature& f = m_devFeature;
    OwnedList work;
    size_t n = 0;
    size_t cap = 0;
    uint32_t rc = listModule(f.m_fpdata_type, &work.p, &n, &cap);
    // Freed with the capacity the list was made with. After a failed listModule, p is null and
    // nothing is freed.
    work.n = cap;
    std::vector<const _COSAPI_FPRecord*> kept;
    OwnedList indexes;
    if (rc == 0 && f.m_fpdata_type == COSAPI_FPDATA_DATA) {
        // Data records carry no index: list again as index records and pair
        // them by position.
        size_t n2 = 0;
        size_t cap2 = 0;
        rc = listModule(COSAPI_FPDATA_INDEX, &indexes.p, &n2, &cap2);
        indexes.n = cap2;
        // Pairing by position is only meaningful when both listings hold the same number of
        // records.
        if (rc == 0 && n2 != n) rc = R::IN_DATA_INVALID;
        for (size_t i = 0; rc == 0 && i < n; ++i) {
            const size_t idx = indexes.p[i].value.index;
            if (idx >= f.m_start_enroll_id && idx - f.m_start_enroll_id < f.m_max_total_record_count)
                kept.push_back(&work.p[i]);
        }
    } else if (rc == 0) {
        for (size_t i = 0; i < n; ++i)
            if (work.p[i].kind == COSAPI_FPDATA_INDEX && work.p[i].value.index >= f.m_start_enroll_id)
                kept.push_back(&work.p[i]);
    }
    if (rc == 0) {
        VXBIO_LOG("finger record list count: %zd", kept.size());
        if (!kept.empty()) {
            OwnedList out;
            rc = out.make(kept.size(), COSAPI_FPDATA_EMPTY);
            // work and indexes are freed at scope end, so the kept records are copied into a list
            // sized exactly to them, which the caller frees with *count entries.
            for (size_t i = 0; rc == 0 && i < kept.size(); ++i) rc = COSAPI_CopyFPRecord(&out.p[i], kept[i]);
            if (rc == 0) {
                printFPRecords(out.p, out.n);
                *count = out.n;
                *list = out.release();
            }
        } else {
            *count = 0;
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// *present becomes true when any listed index equals index. A failed listing returns its code with
// *present false.
uint32_t FingerDevice::moduleHasIndex(size_t index, bool* present) {
    *present = false;
    OwnedList l;
    size_t n = 0;
    size_t cap = 0;
    const uint32_t rc = listModule(COSAPI_FPDATA_INDEX, &l.p, &n, &cap);
    l.n = cap;
    if (rc != 0) return rc;
    for (size_t i = 0; i < n; ++i)
        if (l.p[i].value.index == index) *present = true;
    return 0;
}

// An index-kind device gets a new index record with no module query. A data-kind device lists both
// kinds, copies the data record paired with the first matching index, and answers
// DEV_DATA_NOT_FOUND when no index matches.
uint32_t FingerDevice::moduleRecordAt(size_t index, _COSAPI_FPRecord** record) {
    *record = nullptr;
    if (m_devFeature.m_fpdata_type != COSAPI_FPDATA_DATA) return newFPRecord(index, record);
    OwnedList data;
    OwnedList idx;
    size_t n = 0, n2 = 0, cap = 0, cap2 = 0;
    uint32_t rc = listModule(COSAPI_FPDATA_DATA, &data.p, &n, &cap);
    data.n = cap;
    if (rc == 0) rc = listModule(COSAPI_FPDATA_INDEX, &idx.p, &n2, &cap2);
    idx.n = cap2;
    if (rc == 0 && n != n2) rc = R::IN_DATA_INVALID;
    if (rc != 0) return rc;
    for (size_t i = 0; i < n; ++i) {
        if (idx.p[i].value.index != index) continue;
        OwnedList one;
        rc = one.make(1, COSAPI_FPDATA_EMPTY);
        if (rc == 0) rc = COSAPI_CopyFPRecord(one.p, &data.p[i]);
        if (rc == 0) *record = one.release();
        return rc;
    }
    return R::DEV_DATA_NOT_FOUND;
}

// When the delete reports a failure, the module is listed again. The delete counts as done when
// none of the requested records is still listed. A record still listed, or a failed re-listing,
// keeps the original error.
uint32_t FingerDevice::deleteFPList(const _COSAPI_FPRecord* list, size_t count) {
    VXBIO_LOG_ENTER();
    ScopedMutex op(m_opMutex);
    uint32_t rc = COSAPI_DeleteFP(m_context, nullptr, list, count);
    VXBIO_LOG("COSAPI_DeleteFP return %s", codeName(rc));
    if (rc != 0 && list != nullptr && count > 0) {
        // The module may have deleted before the answer was lost: believe
        // its list. Gone from it means deleted.
        OwnedList now;
        size_t n = 0;
        size_t cap = 0;
        const uint32_t lr = listModule(m_devFeature.m_fpdata_type, &now.p, &n, &cap);
        now.n = cap;
        if (lr == 0) {
            bool anyLeft = false;
            for (size_t i = 0; i < count && !anyLeft; ++i)
                for (size_t j = 0; j < n && !anyLeft; ++j)
                    if (isFingerIdentical(&list[i], &now.p[j]) == 0) anyLeft = true;
            if (!anyLeft) {
                VXBIO_LOG("delete reported %s, but the module no longer lists the records", codeName(rc));
                rc = 0;
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerDevice::calibrate() {
    VXBIO_LOG_ENTER();
    // Held so that calibration does not overlap a running operation or a connection change.
    ScopedMutex op(m_opMutex);
    const uint32_t rc = COSAPI_CalibrateFP(m_context, nullptr);
    VXBIO_LOG("COSAPI_CalibrateFP return %s", codeName(rc));
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Record helpers

uint32_t FingerDevice::isFingerIdentical(const _COSAPI_FPRecord* a, const _COSAPI_FPRecord* b) {
    if (a == nullptr || b == nullptr) return R::ARGUMENTBAD;
    if (a->kind != b->kind) return R::IN_DATA_INVALID;
    if (a->kind == COSAPI_FPDATA_INDEX) return a->value.index == b->value.index ? 0u : uint32_t{R::IN_DATA_INVALID};
    if (a->kind == COSAPI_FPDATA_DATA) {
        if (a->len != b->len) return R::IN_DATA_INVALID;
        if (a->len == 0) return 0;
        if (a->value.data == nullptr || b->value.data == nullptr) return R::IN_DATA_INVALID;
        return std::memcmp(a->value.data, b->value.data, a->len) == 0 ? 0u : uint32_t{R::IN_DATA_INVALID};
    }
    return R::ARGUMENTBAD;
}

uint32_t FingerDevice::newFPList(size_t n, _COSAPI_FPRecord** out) { return COSAPI_NewFPRecord(n, out); }

// Always answers 0, whatever the list.
uint32_t FingerDevice::freeFPList(_COSAPI_FPRecord* list, size_t n) {
    COSAPI_DeleteFPRecord(list, n);
    return 0;
}

// On any failure *out stays null, and the record already made is freed when one goes out of scope.
uint32_t FingerDevice::newFPRecord(size_t index, _COSAPI_FPRecord** out) {
    if (out == nullptr) return R::ARGUMENTBAD;
    *out = nullptr;
    OwnedList one;
    uint32_t rc = one.make(1, COSAPI_FPDATA_EMPTY);
    if (rc == 0) rc = COSAPI_InitFPRecord_Index(one.p, index);
    if (rc == 0) *out = one.release();
    return rc;
}

uint32_t FingerDevice::newFPRecord(_COSAPI_FPDataType type, const unsigned char* bytes, size_t length,
                                   _COSAPI_FPRecord** out) {
    if (out == nullptr || bytes == nullptr) return R::ARGUMENTBAD;
    *out = nullptr;
    if (type == COSAPI_FPDATA_INDEX) {
        if (length < 4) return R::IN_DATA_INVALID;
        // The first four bytes are read as a big-endian index, and any further bytes are ignored.
        // For example, bytes 00 00 01 02 give index 258.
        const size_t index = (size_t{bytes[0]} << 24) | (size_t{bytes[1]} << 16) | (size_t{bytes[2]} << 8) | bytes[3];
        return newFPRecord(index, out);
    }
    OwnedList one;
    uint32_t rc = one.make(1, COSAPI_FPDATA_EMPTY);
    // Data records are initialised from bytes and length by the library; *out is set only on
    // success.
    if (rc == 0) rc = COSAPI_InitFPRecord_Data(one.p, bytes, length);
    if (rc == 0) *out = one.release();
    return rc;
}

uint32_t FingerDevice::freeFPRecord(_COSAPI_FPRecord* record) {
    COSAPI_DeleteFPRecord(record, 1);
    return 0;
}

// The library takes the destination first, so the arguments are passed in the reverse order of
// this method's.
uint32_t FingerDevice::copyFPRecord(const _COSAPI_FPRecord* from, _COSAPI_FPRecord* to) {
    if (from == nullptr || to == nullptr) return R::ARGUMENTBAD;
    return COSAPI_CopyFPRecord(to, from);
}

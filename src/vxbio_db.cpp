// The framework's feature database as the driver uses it: samples that name
// module templates, their reads and writes, and the two clean-ups of the
// first open. See vxbio_db.h.
#include "vxbio_db.h"

#include <biometric_common.h>
#include <biometric_storage.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "WipedBuffer.h"
#include "vxbio_db_internal.h"
#include "vxbio_codes.h"
#include "vxbio_log.h"

const char* const VXBIO_INVALID_FINGER_SUFFIX = "_无效指纹";

namespace {

const char* const kDefaultPasswdPath = "/etc/passwd";
std::mutex g_passwdMutex;
std::string g_passwdPath = kDefaultPasswdPath;

std::string passwdPath() {
    std::lock_guard<std::mutex> lock(g_passwdMutex);
    return g_passwdPath;
}

}  // namespace

namespace vxbio {

namespace {
// Guards every host record's device pointer: a reference is taken under it,
// so the record's own reference cannot end between the read and the count.
std::mutex g_recordMutex;
}  // namespace

DeviceRef deviceOf(bio_dev* dev) {
    if (!dev) return DeviceRef();
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return DeviceRef(static_cast<FingerDevice*>(dev->dev_priv));
}

void setDeviceOf(bio_dev* dev, DeviceRef device) {
    if (!dev) return;
    DeviceRef old;
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        old = DeviceRef::adopt(static_cast<FingerDevice*>(dev->dev_priv));
        dev->dev_priv = device.release();  // the record's reference
    }
    // The record's earlier reference ends here, outside the lock: a device
    // let go of meanwhile is deleted once no operation holds it either.
}

void wipeSamples(feature_info* f) {
    for (; f; f = f->next)
        for (feature_sample* s = f->sample; s; s = s->next)
            if (s->data) WipeBytes(s->data, std::strlen(s->data));
}

void FeatureListDeleter::operator()(feature_info* list) const {
    if (!list) return;
    wipeSamples(list);
    bio_sto_free_feature_info_list(list);
}

void StorageDeleter::operator()(_vxbio_finger_storage* storage) const {
    if (!storage) return;
    WipeBytes(storage, sizeof(*storage));
    delete storage;
}

OwnedStorage newStorage() { return OwnedStorage(new _vxbio_finger_storage); }

DbConnection::DbConnection() : m_handle(bio_sto_connect_db()) {
    if (!m_handle) VXBIO_LOG("bio_sto_connect_db failed");
}

DbConnection::~DbConnection() {
    if (m_handle) bio_sto_disconnect_db(m_handle);
}

FeatureList DbConnection::read(bio_dev* dev, int uid, int first, int last) const {
    if (!m_handle) return FeatureList();
    feature_info* list = bio_sto_get_feature_info(m_handle, uid, dev->bioinfo.biotype, dev->device_name, first, last);
    return FeatureList(list);
}

RecordList::~RecordList() { reset(); }

void RecordList::reset() {
    if (list) FingerDevice::freeFPList(list, count);
    list = nullptr;
    count = 0;
}

_COSAPI_FPRecord* RecordList::release() {
    _COSAPI_FPRecord* out = list;
    list = nullptr;
    count = 0;
    return out;
}

uint32_t listModule(FingerDevice* device, RecordList& out) {
    out.reset();
    size_t count = 0;
    uint32_t rc = device->getFPList(&out.list, &count);
    if (rc != 0) {
        out.list = nullptr;
        return rc;
    }
    out.count = out.list ? count : 0;
    return 0;
}

uint32_t sampleRecord(const char* text, _vxbio_finger_storage& storage, OwnedRecord& record) {
    uint32_t rc = vxbio_sample_2_storage(text, &storage);
    if (rc != 0) return rc;
    _COSAPI_FPRecord* one = nullptr;
    rc = FingerDevice::newFPRecord(static_cast<_COSAPI_FPDataType>(storage.dataType), storage.data,
                                   storage.dataLength, &one);
    if (rc != 0) return rc;
    record.reset(one);
    return 0;
}

bool serialMatches(bio_dev* dev, const _vxbio_finger_storage& storage) {
    const DeviceRef device = deviceOf(dev);
    if (!device->getDevFeature()->m_sn_binding) return true;
    return std::memcmp(storage.serialNumber, device->getDevInfo()->pbSerialNumber, sizeof(storage.serialNumber)) ==
           0;
}

bool findIdentical(const _COSAPI_FPRecord* candidates, size_t n, const _COSAPI_FPRecord* record, const char* what) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t rc = FingerDevice::isFingerIdentical(&candidates[i], record);
        VXBIO_LOG("%s %zd and tempRecord isFingerIdentical return %s", what, i,
                  VXBio_Util_GetCOSAPIRetString(static_cast<int>(rc)));
        if (rc == 0) return true;
    }
    return false;
}

void OwnedRecordDeleter::operator()(_COSAPI_FPRecord* record) const {
    if (record) FingerDevice::freeFPRecord(record);
}

}  // namespace vxbio

using namespace vxbio;

// ---------------------------------------------------------------------------
// Sample encoding.

uint32_t vxbio_record_2_storage(bio_dev* dev, const _COSAPI_FPRecord* record, _vxbio_finger_storage* out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    const DeviceRef device = deviceOf(dev);
    if (!device || !record || !out) {
        rc = COSRet::ARGUMENTBAD;
    } else {
        std::memset(out, 0, sizeof(*out));
        out->version = VXBIO_STORAGE_VERSION;
        const _COSAPI_DevInfo* info = device->getDevInfo();
        std::memcpy(out->cosVersion, info->pbCOSVersion, sizeof(out->cosVersion));
        std::memcpy(out->serialNumber, info->pbSerialNumber, sizeof(out->serialNumber));
        if (record->kind == COSAPI_FPDATA_INDEX) {
            const size_t index = record->value.index;
            if (index > 0xFFFFFFFFu) {
                rc = COSRet::DATA_LEN_ERROR;
            } else {
                out->dataType = COSAPI_FPDATA_INDEX;
                out->dataLength = 4;
                out->data[0] = static_cast<uint8_t>(index >> 24);
                out->data[1] = static_cast<uint8_t>(index >> 16);
                out->data[2] = static_cast<uint8_t>(index >> 8);
                out->data[3] = static_cast<uint8_t>(index);
            }
        } else if (record->kind == COSAPI_FPDATA_DATA) {
            // A template that does not fit is refused: a truncated one would
            // name another template, or none.
            if (record->len > VXBIO_STORAGE_DATA_MAX || record->len == 0 || !record->value.data) {
                rc = record->len > VXBIO_STORAGE_DATA_MAX ? COSRet::DATA_LEN_ERROR : COSRet::ARGUMENTBAD;
            } else {
                out->dataType = COSAPI_FPDATA_DATA;
                out->dataLength = static_cast<uint32_t>(record->len);
                std::memcpy(out->data, record->value.data, record->len);
            }
        } else {
            rc = COSRet::ARGUMENTBAD;
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

uint32_t vxbio_sample_2_storage(const char* text, _vxbio_finger_storage* out) {
    if (!text || !out) return COSRet::ARGUMENTBAD;
    const size_t len = std::strlen(text);
    // The framework's decoder reads four characters at a time up to the NUL
    // and checks nothing: only whole quads of the base64 alphabet that decode
    // to at most one record reach it.
    if (len == 0 || len % 4 != 0 || len > VXBIO_STORAGE_B64_LEN) return COSRet::IN_DATA_INVALID;
    size_t pad = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == '=') {
            if (i < len - 2) return COSRet::IN_DATA_INVALID;
            ++pad;
        } else if (pad != 0 || !isBase64Char(c)) {
            return COSRet::IN_DATA_INVALID;
        }
    }
    const size_t decodedLen = len / 4 * 3 - pad;
    if (decodedLen > sizeof(*out)) return COSRet::IN_DATA_INVALID;

    WipedBuffer buffer(len + 4);  // the decoded sample, template bytes and all
    const int got = bio_base64_decode(const_cast<char*>(text), buffer.data());
    if (got < 0 || static_cast<size_t>(got) > sizeof(*out)) return COSRet::IN_DATA_INVALID;

    std::memset(out, 0, sizeof(*out));
    std::memcpy(out, buffer.data(), static_cast<size_t>(got));
    if (out->dataLength > VXBIO_STORAGE_DATA_MAX) return COSRet::IN_DATA_INVALID;
    if (out->dataType == COSAPI_FPDATA_INDEX && out->dataLength < 4) return COSRet::IN_DATA_INVALID;
    if (out->dataType != COSAPI_FPDATA_INDEX && out->dataType != COSAPI_FPDATA_DATA) return COSRet::IN_DATA_INVALID;
    return 0;
}

uint32_t vxbio_record_2_feature_info(bio_dev* dev, int uid, int index, const char* index_name,
                                     const _COSAPI_FPRecord* record, feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (out) *out = nullptr;
    if (!record || !out || !index_name || !deviceOf(dev)) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        OwnedStorage storage = newStorage();
        rc = vxbio_record_2_storage(dev, record, storage.get());
        if (rc == 0) {
            WipedBuffer encoded(VXBIO_STORAGE_B64_LEN * 3 / 2 + 1);  // 61531 bytes, wiped when it goes
            char* text = reinterpret_cast<char*>(encoded.data());
            bio_base64_encode(reinterpret_cast<unsigned char*>(storage.get()), text,
                              static_cast<int>(sizeof(*storage)));
            // Both constructors copy their texts.
            feature_info* node = bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name, index,
                                                          const_cast<char*>(index_name));
            feature_sample* sample = node ? bio_sto_new_feature_sample(1, text) : nullptr;
            if (!node || !sample) {
                FeatureListDeleter()(node);
                rc = COSRet::HOST_MEMORY;
            } else {
                node->sample = sample;
                *out = node;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Reads and writes.

uint32_t vxbio_db_write(bio_dev* dev, int uid, int index, const char* index_name, const _COSAPI_FPRecord* record) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!record || !index_name || !deviceOf(dev)) {
        rc = COSRet::ARGUMENTBAD;
    } else {
        feature_info* node = nullptr;
        rc = vxbio_record_2_feature_info(dev, uid, index, index_name, record, &node);
        if (rc == 0) {
            FeatureList owned(node);
            DbConnection db;
            if (!db.ok()) {
                rc = COSRet::DEV_STORAGE_ERROR;
            } else {
                const int stored = bio_sto_set_feature_info(db.handle(), node);
                if (stored != 0) {
                    VXBIO_LOG("bio_sto_set_feature_info return %d", stored);
                    rc = COSRet::DEV_STORAGE_ERROR;
                }
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

namespace {

// The module's records and the uid's features in [first, last].
uint32_t readModuleAndFeatures(bio_dev* dev, FingerDevice* device, int uid, int first, int last, RecordList& module,
                               FeatureList& features) {
    uint32_t rc = listModule(device, module);
    if (rc != 0) return rc;
    DbConnection db;
    if (!db.ok()) return COSRet::DEV_STORAGE_ERROR;
    features = db.read(dev, uid, first, last);
    return 0;
}

}  // namespace

uint32_t vxbio_db_read_range(bio_dev* dev, int uid, int first, int last, _COSAPI_FPRecord** list, size_t* count) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (list) *list = nullptr;
    const DeviceRef device = deviceOf(dev);
    if (!device || !count) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        RecordList module;
        FeatureList features;
        rc = readModuleAndFeatures(dev, device.get(), uid, first, last, module, features);
        if (rc == 0) {
            std::vector<OwnedRecord> found;
            OwnedStorage storage = newStorage();
            for (feature_info* f = features.get(); rc == 0 && f; f = f->next) {
                for (feature_sample* s = f->sample; s; s = s->next) {
                    OwnedRecord record;
                    // A sample that cannot be read names no template here.
                    if (sampleRecord(s->data, *storage, record) != 0) {
                        VXBIO_LOG("uid %d index %d: unreadable sample %d skipped", f->uid, f->index, s->no);
                        continue;
                    }
                    if (!serialMatches(dev, *storage)) continue;
                    if (findIdentical(module.list, module.count, record.get(), "fpList"))
                        found.push_back(std::move(record));
                }
            }
            if (rc == 0) {
                if (!list) {
                    *count = found.size();
                } else if (found.empty()) {
                    rc = COSRet::DEV_DATA_NOT_FOUND;
                } else {
                    RecordList out;
                    rc = FingerDevice::newFPList(found.size(), &out.list);
                    if (rc == 0) {
                        out.count = found.size();
                        for (size_t i = 0; rc == 0 && i < found.size(); ++i)
                            rc = FingerDevice::copyFPRecord(found[i].get(), &out.list[i]);
                    }
                    if (rc == 0) {
                        *count = out.count;
                        *list = out.release();
                    }
                }
            }
        }
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_db_read_single(bio_dev* dev, int uid, int index, _COSAPI_FPRecord** list, size_t* count) {
    return vxbio_db_read_range(dev, uid, index, index, list, count);
}

namespace {

// Appends the invalid-finger suffix; the framework free()s the name.
void markInvalid(feature_info* f) {
    const char* old = f->index_name ? f->index_name : "";
    const size_t oldLen = std::strlen(old);
    const size_t suffixLen = std::strlen(VXBIO_INVALID_FINGER_SUFFIX);
    char* name = static_cast<char*>(std::malloc(oldLen + suffixLen + 1));
    if (!name) return;
    std::memcpy(name, old, oldLen);
    std::memcpy(name + oldLen, VXBIO_INVALID_FINGER_SUFFIX, suffixLen + 1);
    std::free(f->index_name);
    f->index_name = name;
}

}  // namespace

uint32_t vxbio_db_read_infolist(bio_dev* dev, int uid, int first, int last, feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (out) *out = nullptr;
    const DeviceRef device = deviceOf(dev);
    if (!device || !out) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        RecordList module;
        FeatureList features;
        rc = readModuleAndFeatures(dev, device.get(), uid, first, last, module, features);
        if (rc == 0) {
            VXBIO_LOG("fpCount = %zd", module.count);
            OwnedStorage storage = newStorage();
            const bool binding = device->getDevFeature()->m_sn_binding;
            for (feature_info* f = features.get(); rc == 0 && f; f = f->next) {
                for (feature_sample* s = f->sample; s; s = s->next) {
                    OwnedRecord record;
                    bool onDevice = false;
                    if (sampleRecord(s->data, *storage, record) == 0) {
                        VXBIO_LOG("sn_binding = %d", binding ? 1 : 0);
                        VXBIO_LOG_DIGEST("device serial number", device->getDevInfo()->pbSerialNumber, 32);
                        VXBIO_LOG_DIGEST("storage serial number", storage->serialNumber, 32);
                        onDevice = serialMatches(dev, *storage) &&
                                   findIdentical(module.list, module.count, record.get(), "fpList");
                    } else {
                        VXBIO_LOG("uid %d index %d: unreadable sample %d", f->uid, f->index, s->no);
                    }
                    if (!onDevice) {
                        markInvalid(f);
                        break;
                    }
                }
            }
            if (rc == 0) *out = features.release();
        }
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_db_read_infolist_from_verify_result(bio_dev* dev, int uid, int first, int last,
                                                   const _COSAPI_VerifyFPResult* results, size_t n,
                                                   feature_info** out) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (out) *out = nullptr;
    if (!deviceOf(dev) || !out || (!results && n != 0)) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        FeatureList features;
        {
            DbConnection db;
            if (!db.ok()) rc = COSRet::DEV_STORAGE_ERROR;
            else features = db.read(dev, uid, first, last);
        }
        OwnedStorage storage = newStorage();
        // The features still to examine, the one examined and the ones kept
        // are owned until the kept ones are handed out: a failure on the way
        // (a decode that cannot allocate) frees every one, samples wiped.
        FeatureList kept;
        feature_info* keptTail = nullptr;
        while (features) {
            FeatureList f(features.release());
            features.reset(f->next);
            f->next = nullptr;
            bool matched = false;
            for (feature_sample* s = f->sample; rc == 0 && !matched && s; s = s->next) {
                OwnedRecord record;
                if (sampleRecord(s->data, *storage, record) != 0) continue;
                if (!serialMatches(dev, *storage)) continue;
                for (size_t i = 0; i < n && !matched; ++i) {
                    uint32_t same = FingerDevice::isFingerIdentical(&results[i].record, record.get());
                    VXBIO_LOG("verifyResult %zd and tempRecord isFingerIdentical return %s", i,
                              VXBio_Util_GetCOSAPIRetString(static_cast<int>(same)));
                    matched = same == 0;
                }
            }
            if (!matched) continue;  // f goes here, samples wiped
            feature_info* node = f.release();
            if (keptTail) keptTail->next = node;
            else kept.reset(node);
            keptTail = node;
        }
        *out = kept.release();
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_db_delete_range(bio_dev* dev, int uid, int first, int last) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!dev) {
        rc = COSRet::ARGUMENTBAD;
    } else {
        DbConnection db;
        if (!db.ok()) {
            rc = COSRet::DEV_STORAGE_ERROR;
        } else {
            const int cleaned =
                bio_sto_clean_feature_info(db.handle(), uid, dev->bioinfo.biotype, dev->device_name, first, last);
            if (cleaned != 0) {
                VXBIO_LOG("bio_sto_clean_feature_info return %d", cleaned);
                rc = COSRet::DEV_STORAGE_ERROR;
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Clean-ups of the first open.

namespace {

// What the samples of one feature say about the module.
enum class SampleVerdict { SomeOnDevice, NoneOnDevice, Unreadable };

SampleVerdict judgeFeature(bio_dev* dev, const feature_info* f, const RecordList& module,
                           _vxbio_finger_storage& storage) {
    // The framework stores no feature without samples: one read back so is a
    // partial read, and what it names is unknown.
    bool unreadable = f->sample == nullptr;
    for (const feature_sample* s = f->sample; s; s = s->next) {
        OwnedRecord record;
        if (sampleRecord(s->data, storage, record) != 0) {
            unreadable = true;
            continue;
        }
        if (serialMatches(dev, storage) && findIdentical(module.list, module.count, record.get(), "fpList"))
            return SampleVerdict::SomeOnDevice;
    }
    return unreadable ? SampleVerdict::Unreadable : SampleVerdict::NoneOnDevice;
}

bool syncEnabled(bio_dev* dev) {
    const DeviceRef device = deviceOf(dev);
    return device && device->getDevFeature()->m_sync_device_records;
}

// One transaction on a connection of the framework's database, rolled back
// unless committed. Deferred: from its first read on, every read sees the
// same database (another connection cannot write until it ends, or in
// write-ahead-log mode writes past it; a write of its own then fails).
class DbTransaction {
public:
    explicit DbTransaction(const DbConnection& db)
        : m_db(db.handle()), m_begun(m_db && sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
        if (m_db && !m_begun) VXBIO_LOG("feature database BEGIN failed: %s", sqlite3_errmsg(m_db));
    }
    ~DbTransaction() {
        if (active()) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    // Still open: an error that made SQLite roll it back ends it too.
    bool active() const { return m_begun && sqlite3_get_autocommit(m_db) == 0; }
    uint32_t commit() {
        if (!active()) return COSRet::DEV_STORAGE_ERROR;
        if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            VXBIO_LOG("feature database COMMIT failed: %s", sqlite3_errmsg(m_db));
            return COSRet::DEV_STORAGE_ERROR;  // the destructor rolls back
        }
        return 0;
    }

private:
    sqlite3* m_db;
    bool m_begun;
};

// The number of samples the framework's read of all indexes of this driver
// and biotype for uid (-1: every user) is to give: one stored row each.
bool countSamples(sqlite3* db, bio_dev* dev, int uid, long long& count) {
    static const char kSql[] = "SELECT count(*) FROM " TABLE_EIGEN_INFO
                               " WHERE (?1 = -1 OR UID = ?1) AND (?2 = -1 OR BioType = ?2)"
                               " AND (?3 IS NULL OR Driver = ?3) AND EigenIndex >= 0";
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_int(stmt, 1, uid) == SQLITE_OK &&
              sqlite3_bind_int(stmt, 2, static_cast<int>(dev->bioinfo.biotype)) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 3, dev->device_name, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) count = sqlite3_column_int64(stmt, 0);
    else VXBIO_LOG("feature database count failed: %s", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return ok;
}

// Reads the features of uid (-1: every user), all indexes, within the open
// transaction txn, and confirms the read: the framework answers a failed
// read (the database locked by another program, damaged, an I/O error) like
// an empty one. Within the transaction the count of stored samples and the
// read see the same database; a read is taken only when it gives every one
// of them. DEV_STORAGE_ERROR otherwise: nothing read may then be taken as
// all there is.
uint32_t readConfirmed(const DbConnection& db, const DbTransaction& txn, bio_dev* dev, int uid, FeatureList& out) {
    out.reset();
    long long stored = -1;
    if (!db.ok() || !txn.active() || !countSamples(db.handle(), dev, uid, stored)) return COSRet::DEV_STORAGE_ERROR;
    out = db.read(dev, uid, 0, -1);
    long long read = 0;
    for (const feature_info* f = out.get(); f; f = f->next)
        for (const feature_sample* s = f->sample; s; s = s->next) ++read;
    if (!txn.active() || read != stored) {
        VXBIO_LOG("feature database read not confirmed, uid=%d: %lld samples stored, %lld read", uid, stored, read);
        out.reset();
        return COSRet::DEV_STORAGE_ERROR;
    }
    return 0;
}

}  // namespace

uint32_t vxbio_sync_invalid_db(bio_dev* dev) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    const DeviceRef device = deviceOf(dev);
    if (!device) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    if (!syncEnabled(dev)) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        RecordList module;
        std::vector<int> uids;
        rc = listModule(device.get(), module);
        if (rc == 0) {
            size_t n = 0;
            rc = vxbio_get_possible_uids(nullptr, &n);
            if (rc == 0) {
                uids.resize(n);
                if (n) rc = vxbio_get_possible_uids(uids.data(), &n);
                uids.resize(n);
            }
        }
        if (rc == 0) {
            DbConnection db;
            if (!db.ok()) rc = COSRet::DEV_STORAGE_ERROR;
            OwnedStorage storage = newStorage();
            for (size_t u = 0; rc == 0 && u < uids.size(); ++u) {
                // A user's features are judged and removed within one
                // transaction: what is removed is what was read, and a
                // removal that cannot be committed is undone.
                DbTransaction txn(db);
                FeatureList features;
                rc = readConfirmed(db, txn, dev, uids[u], features);
                if (rc != 0) {
                    VXBIO_LOG("features of uid=%d not read, framework records are kept", uids[u]);
                    break;
                }
                for (feature_info* f = features.get(); rc == 0 && f; f = f->next) {
                    SampleVerdict verdict = judgeFeature(dev, f, module, *storage);
                    if (verdict == SampleVerdict::Unreadable) {
                        // Not knowing what it names, keep it.
                        VXBIO_LOG("keep unreadable info, uid=%d, index=%d", f->uid, f->index);
                        continue;
                    }
                    if (verdict != SampleVerdict::NoneOnDevice) continue;
                    const int cleaned = bio_sto_clean_feature_info(db.handle(), f->uid, dev->bioinfo.biotype,
                                                                   dev->device_name, f->index, f->index);
                    VXBIO_LOG("remove invalid info, uid=%d, index=%d", f->uid, f->index);
                    if (cleaned != 0) {
                        VXBIO_LOG("bio_sto_clean_feature_info return %d", cleaned);
                        rc = COSRet::DEV_STORAGE_ERROR;
                    }
                }
                if (rc == 0) rc = txn.commit();
            }
        }
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t vxbio_sync_invalid_device_record(bio_dev* dev) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    const DeviceRef device = deviceOf(dev);
    if (!device) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    if (!syncEnabled(dev)) {
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    if (vxbio::biosModeOn()) {
        // The module's templates belong to the firmware set-up's users.
        VXBIO_LOG("bios finger mode, device records are kept");
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        RecordList module;
        rc = listModule(device.get(), module);
        std::vector<OwnedRecord> named;
        if (rc == 0 && module.count) {
            // Every feature of this driver and biotype, of every user, known
            // to the framework or not: a template any of them names is kept.
            DbConnection db;
            FeatureList all;
            {
                // Only a confirmed read says which templates are named; the
                // database is let go before the module is touched.
                DbTransaction txn(db);
                rc = readConfirmed(db, txn, dev, -1, all);
            }
            if (rc != 0) {
                VXBIO_LOG("feature database not read, device records are kept");
            } else {
                OwnedStorage storage = newStorage();
                for (feature_info* f = all.get(); rc == 0 && f; f = f->next) {
                    if (!f->sample) {
                        // The framework stores no feature without samples:
                        // one read back so is a partial read.
                        VXBIO_LOG("feature without samples, uid=%d, index=%d, device records are kept", f->uid,
                                  f->index);
                        rc = COSRet::DEV_STORAGE_ERROR;
                        break;
                    }
                    for (feature_sample* s = f->sample; s; s = s->next) {
                        OwnedRecord record;
                        if (sampleRecord(s->data, *storage, record) != 0) {
                            // It may name any template: reclaim nothing.
                            VXBIO_LOG("unreadable sample of uid=%d, index=%d, device records are kept", f->uid,
                                      f->index);
                            rc = COSRet::IN_DATA_INVALID;
                            break;
                        }
                        if (serialMatches(dev, *storage)) named.push_back(std::move(record));
                    }
                }
            }
        }
        const fingerDevFeature* feature = device->getDevFeature();
        for (size_t i = 0; rc == 0 && i < module.count; ++i) {
            const _COSAPI_FPRecord* record = &module.list[i];
            bool keep = false;
            for (size_t j = 0; !keep && j < named.size(); ++j)
                keep = FingerDevice::isFingerIdentical(named[j].get(), record) == 0;
            // Only the driver's own id range is reclaimed.
            if (!keep && record->kind == COSAPI_FPDATA_INDEX &&
                (record->value.index < feature->m_start_enroll_id ||
                 record->value.index - feature->m_start_enroll_id >= feature->m_max_total_record_count))
                keep = true;
            if (keep) continue;
            VXBIO_LOG("delete invalid device record: fpList[%zd].dataType = %d", i, static_cast<int>(record->kind));
            if (record->kind == COSAPI_FPDATA_INDEX)
                VXBIO_LOG("delete invalid device record: fpList[%zd].data.fingerIndex = %zd", i, record->value.index);
            rc = device->deleteFPList(record, 1);
        }
    } catch (const std::bad_alloc&) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Password file.

void vxbio_db_set_passwd_path(const char* path) {
    std::lock_guard<std::mutex> lock(g_passwdMutex);
    g_passwdPath = path ? path : kDefaultPasswdPath;
}

namespace {

constexpr size_t kLineMax = 1023;  // the longest line taken, without its newline
constexpr size_t kNameMax = 255;
constexpr size_t kUidFieldMax = 63;

// The uid of one password-file line, or false when the line is malformed or
// the uid is not one the clean-up checks.
bool possibleUid(const char* line, size_t len, int& uid) {
    const char* end = line + len;
    const char* c1 = static_cast<const char*>(std::memchr(line, ':', len));
    if (!c1 || static_cast<size_t>(c1 - line) > kNameMax) return false;
    const char* c2 = static_cast<const char*>(std::memchr(c1 + 1, ':', static_cast<size_t>(end - c1 - 1)));
    if (!c2) return false;
    const char* field = c2 + 1;
    const char* c3 = static_cast<const char*>(std::memchr(field, ':', static_cast<size_t>(end - field)));
    const char* fieldEnd = c3 ? c3 : end;
    while (fieldEnd > field && (fieldEnd[-1] == '\n' || fieldEnd[-1] == '\r')) --fieldEnd;
    const size_t fieldLen = static_cast<size_t>(fieldEnd - field);
    if (fieldLen == 0 || fieldLen > kUidFieldMax) return false;
    char digits[kUidFieldMax + 1];
    std::memcpy(digits, field, fieldLen);
    digits[fieldLen] = '\0';
    for (size_t i = 0; i < fieldLen; ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    errno = 0;
    char* stop = nullptr;
    const long value = std::strtol(digits, &stop, 10);
    if (errno != 0 || *stop != '\0' || value > 0x7FFFFFFFL) return false;
    uid = static_cast<int>(value);
    return uid == 0 || (uid >= 1000 && uid != 65534);
}

}  // namespace

uint32_t vxbio_get_possible_uids(int* uids, size_t* count) {
    if (!count) return COSRet::ARGUMENTBAD;
    const std::string path = passwdPath();
    FILE* fp = std::fopen(path.c_str(), "re");
    if (!fp) return COSRet::FILE_NOT_FOUND;
    std::vector<int> found;
    // Lines are read whole (getline keeps NUL bytes and has no length
    // limit), so that a damaged line never takes the next one with it.
    char* line = nullptr;
    size_t room = 0;
    ssize_t got;
    try {
        while ((got = getline(&line, &room, fp)) >= 0) {
            size_t len = static_cast<size_t>(got);
            if (len > 0 && line[len - 1] == '\n') --len;
            // Over-long lines and lines with a NUL byte are skipped.
            if (len > kLineMax || std::memchr(line, '\0', len) != nullptr) continue;
            int uid = 0;
            if (possibleUid(line, len, uid)) found.push_back(uid);
        }
    } catch (const std::bad_alloc&) {
        std::free(line);
        std::fclose(fp);
        return COSRet::HOST_MEMORY;
    }
    const bool readFailed = std::ferror(fp) != 0;
    const int readErrno = errno;
    std::free(line);
    std::fclose(fp);
    if (readFailed) return readErrno == ENOMEM ? COSRet::HOST_MEMORY : COSRet::FILE_NOT_FOUND;
    if (!uids) {
        *count = found.size();
        return 0;
    }
    if (*count < found.size()) {
        *count = found.size();
        return COSRet::BUFFER_TOO_SMALL;
    }
    std::copy(found.begin(), found.end(), uids);
    *count = found.size();
    return 0;
}

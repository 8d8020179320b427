// Helpers shared by the driver's database, BIOS-finger and operation code.
#pragma once

#include <biometric_common.h>
#include <biometric_storage.h>

#include <memory>

#include "COSAPI_Records.h"
#include "vxbio_db.h"

#include "DeviceManager.h"

namespace vxbio {

// A reference to the open device object of the host record (none when the
// record has none): the record holds one reference itself, and what
// deviceOf gives keeps the object while the caller uses it, even when an
// open on another thread puts a new device in the record meanwhile. The
// record's pointer is read and written under one lock for all records.
DeviceRef deviceOf(bio_dev* dev);
void setDeviceOf(bio_dev* dev, DeviceRef device);

// True when the configuration switches BIOS-finger mode on.
bool biosModeOn();

struct FeatureListDeleter {
    void operator()(feature_info* list) const;
};
// A framework feature list, freed whole, its sample texts wiped first.
using FeatureList = std::unique_ptr<feature_info, FeatureListDeleter>;
// Wipes the sample texts of f and of the features after it.
void wipeSamples(feature_info* f);

struct StorageDeleter {
    void operator()(_vxbio_finger_storage* storage) const;
};
// A decoded sample (the template bytes of a data sample among them), wiped
// when freed.
using OwnedStorage = std::unique_ptr<_vxbio_finger_storage, StorageDeleter>;
// Throws std::bad_alloc like new.
OwnedStorage newStorage();

struct OwnedRecordDeleter {
    void operator()(_COSAPI_FPRecord* record) const;
};
// One record made by FingerDevice::newFPRecord.
using OwnedRecord = std::unique_ptr<_COSAPI_FPRecord, OwnedRecordDeleter>;

// A record list made by FingerDevice (getFPList, newFPList), freed whole.
struct RecordList {
    _COSAPI_FPRecord* list = nullptr;
    size_t count = 0;
    RecordList() = default;
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    ~RecordList();
    void reset();
    _COSAPI_FPRecord* release();
};

// One connection to the framework's database for the scope.
class DbConnection {
public:
    DbConnection();
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    bool ok() const { return m_handle != nullptr; }
    sqlite3* handle() const { return m_handle; }
    // The features of this driver and biotype for uid (-1: every user) in
    // [first, last] (last -1: no bound); empty on none.
    FeatureList read(bio_dev* dev, int uid, int first, int last) const;

private:
    sqlite3* m_handle;
};

// The module's records (getFPList); its code on failure.
uint32_t listModule(FingerDevice* device, RecordList& out);
// Decodes a sample into `storage` and the module record it names.
uint32_t sampleRecord(const char* text, _vxbio_finger_storage& storage, OwnedRecord& record);
// True unless samples are bound to serial numbers and this one names another module.
bool serialMatches(bio_dev* dev, const _vxbio_finger_storage& storage);
// True when `record` is identical to one of the candidates (each comparison logged as "<what> %zd ...").
bool findIdentical(const _COSAPI_FPRecord* candidates, size_t n, const _COSAPI_FPRecord* record, const char* what);

}  // namespace vxbio

// Local finger store: one file per finger under a storage root, grouped in
// directories, and the free-id search the enrolment uses.
//
// Group names are single path components: empty names, "." and "..", and
// names holding '/' are refused (ARGUMENTBAD). Directories are made 0700 and
// record files 0600 (templates and serial numbers are private). A write that
// does not put every byte on disk fails (DATA_WRITE_ERROR) and leaves no
// record file behind; one whose rename is done but whose directory could
// not be synced counts as written (with a warning). Nothing is created,
// written, read or removed through a symbolic link on the path, nor in or
// under a directory that another user owns or may write to
// (FILE_NOT_FOUND; such a group reads as empty): each directory is found
// once by such a walk, and everything is then done inside its descriptor. A
// record never replaces a file that took its number meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "COSAPI.h"

constexpr size_t VX_STORE_NAME_MAX = 128;     // name field, NUL included
constexpr size_t VX_STORE_DATA_MAX = 30720;

#pragma pack(push, 1)
// One record file, byte-exact, numbers in host byte order.
struct _vx_store_data {
    uint32_t reserved;              // 0
    uint8_t version[4];             // pbCOSVersion of the module
    uint8_t serial[32];             // pbSerialNumber of the module
    char name[VX_STORE_NAME_MAX];   // NUL-terminated, zero-filled
    uint8_t dataType;               // 1 index record, 2 template data
    uint32_t dataLength;            // unaligned
    uint8_t data[VX_STORE_DATA_MAX];  // index: 4 bytes big-endian; data: the template
};
#pragma pack(pop)
static_assert(sizeof(_vx_store_data) == 30893, "record file is 30893 bytes");

// 0 accepts a stored record, any other code refuses it.
typedef uint32_t (*FingerStoreFilter)(const _vx_store_data* record, const void* arg);

class FingerStorage {
public:
    // The lowest id at or above start that the list does not use. Ids need
    // not be sorted (they are sorted here first).
    static uint32_t findFreeIndex(size_t start, const _COSAPI_FPRecord* list, size_t count, size_t* free);
    static uint32_t findFreeIndex(size_t start, const size_t* ids, size_t count, size_t* free);

    static uint32_t fpRecord2StoreData(const _COSAPI_DevInfo* info, const char* name, const _COSAPI_FPRecord* record,
                                       _vx_store_data* out);
    static uint32_t storeFinger(const char* group, const _vx_store_data* record);
    static uint32_t readFingers(const char* group, _vx_store_data* records, size_t* count);
    static uint32_t deleteFingers(const char* group, const _vx_store_data* records, size_t count);
    static uint32_t deleteAllFingers();
    static uint32_t renameFinger(const char* group, const char* old_name, const char* new_name);
    static uint32_t reorderFinger(const char* group);
    static uint32_t isSameRecord(const _vx_store_data* record, const _COSAPI_FPRecord* module_record,
                                 FingerStoreFilter filter, const void* arg);
    static uint32_t getValidRecords(const char* group, _COSAPIContext* handle, _COSAPI_FPDataType type,
                                    _COSAPI_FPRecord* out, size_t* count, FingerStoreFilter filter, const void* arg,
                                    const char* name);
    static uint32_t getValidStores(const char* group, _COSAPIContext* handle, _COSAPI_FPDataType type,
                                   _vx_store_data* out, size_t* count, FingerStoreFilter filter, const void* arg,
                                   const char* name);

    // File helpers.
    static uint32_t read_file(const char* path, _vx_store_data* out);
    static uint32_t write_file(const char* path, const _vx_store_data* record);
    static uint32_t mkdirs(const char* path);
    static uint32_t rmdir(const char* path);
    static uint32_t validateRecordFileName(const char* name);
    static int compare_index(const void* a, const void* b);

    // The storage root (ends in '/'); "/etc/vexorindo/q614/storage/" unless
    // replaced through the internal seam below.
    static std::string root();
    // Internal seam (tests): replaces the root; an empty text restores the
    // default. A trailing '/' is added when missing.
    static void setRootForTesting(const std::string& root);

    static constexpr const char* kDefaultRoot = "/etc/vexorindo/q614/storage/";
};

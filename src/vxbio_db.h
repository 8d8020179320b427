// The framework's feature database as the driver uses it.
//
// Each enrolled finger is one framework feature (uid, biotype, driver name,
// index, index name) whose sample number 1 holds the base64 text of a packed
// _vxbio_finger_storage record naming the module's template (by index, or by
// the template data when the module lists its templates as data) together
// with the module's serial number.
//
// All functions take the host device record first and return a COS code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "COSAPI_Records.h"

struct bio_dev_t;
typedef struct bio_dev_t bio_dev;
struct feature_info_t;
typedef struct feature_info_t feature_info;

constexpr size_t VXBIO_STORAGE_DATA_MAX = 30720;

#pragma pack(push, 1)
// One feature sample, byte-exact, little-endian.
struct _vxbio_finger_storage {
    uint32_t version;                       // always 1
    uint8_t cosVersion[4];                  // pbCOSVersion of the module
    uint8_t serialNumber[32];               // pbSerialNumber of the module
    uint8_t dataType;                       // record kind: 1 index, 2 template data
    uint32_t dataLength;                    // unaligned
    uint8_t data[VXBIO_STORAGE_DATA_MAX];   // kind 1: index, 4 bytes big-endian; kind 2: the template
};
#pragma pack(pop)

static_assert(sizeof(_vxbio_finger_storage) == 30765, "feature sample record is 30765 bytes");

constexpr size_t VXBIO_STORAGE_SIZE = sizeof(_vxbio_finger_storage);
// Base64 text of one record: 4 * ceil(30765 / 3) characters.
constexpr size_t VXBIO_STORAGE_B64_LEN = 41020;
constexpr uint32_t VXBIO_STORAGE_VERSION = 1;

// Suffix of a feature name in the feature list when one of its samples names
// no template on the module.
extern const char* const VXBIO_INVALID_FINGER_SUFFIX;

// Builds the packed record of a module record (version, serial from the open
// device). Templates longer than VXBIO_STORAGE_DATA_MAX are refused
// (DATA_LEN_ERROR), never truncated.
uint32_t vxbio_record_2_storage(bio_dev* dev, const _COSAPI_FPRecord* record, _vxbio_finger_storage* out);

// Decodes a sample's base64 text into a zeroed record. Texts that are not
// whole base64 quads, decode to more than the record, or carry a length field
// beyond the data area are refused (IN_DATA_INVALID).
uint32_t vxbio_sample_2_storage(const char* text, _vxbio_finger_storage* out);

// A new feature info node (uid, biotype, driver name, index, index name) whose
// sample number 1 encodes `record`.
uint32_t vxbio_record_2_feature_info(bio_dev* dev, int uid, int index, const char* index_name,
                                     const _COSAPI_FPRecord* record, feature_info** out);

// Stores one new feature. A failed store is reported (not 0).
uint32_t vxbio_db_write(bio_dev* dev, int uid, int index, const char* index_name, const _COSAPI_FPRecord* record);

// The module records named by the uid's samples in [first, last] that are on
// the device. A null list asks for the count only. DEV_DATA_NOT_FOUND when a
// list is asked for and none is on the device.
uint32_t vxbio_db_read_range(bio_dev* dev, int uid, int first, int last, _COSAPI_FPRecord** list, size_t* count);
uint32_t vxbio_db_read_single(bio_dev* dev, int uid, int index, _COSAPI_FPRecord** list, size_t* count);

// The uid's feature list for the range; features with a sample not on the
// device get VXBIO_INVALID_FINGER_SUFFIX appended to their name.
uint32_t vxbio_db_read_infolist(bio_dev* dev, int uid, int first, int last, feature_info** out);

// The uid's features in the range that have a sample identical to one of the
// results' matched records.
uint32_t vxbio_db_read_infolist_from_verify_result(bio_dev* dev, int uid, int first, int last,
                                                   const _COSAPI_VerifyFPResult* results, size_t n,
                                                   feature_info** out);

// Removes the uid's features in the range.
uint32_t vxbio_db_delete_range(bio_dev* dev, int uid, int first, int last);

// The two clean-ups of the first open: framework features whose templates are
// gone from the module, then module templates that no framework feature of
// any user names. Both stop with nothing deleted when anything is in doubt.
uint32_t vxbio_sync_invalid_db(bio_dev* dev);
uint32_t vxbio_sync_invalid_device_record(bio_dev* dev);

// Uids whose features the framework-side clean-up checks: uid 0 and every
// uid of 1000 or more but 65534 in the password file. Two-call pattern.
// Malformed lines, lines of more than 1023 bytes and lines with a NUL byte
// are skipped, each on its own.
uint32_t vxbio_get_possible_uids(int* uids, size_t* count);

// Test seam: the password file read by vxbio_get_possible_uids (nullptr
// restores "/etc/passwd").
void vxbio_db_set_passwd_path(const char* path);

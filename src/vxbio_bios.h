// BIOS-finger mode: fingers enrolled by the machine's firmware set-up log
// their BIOS users in. The framework's uid maps to a login name, the name to
// the configured finger id, the finger id to the module template of that
// index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "COSAPI_Records.h"

struct bio_dev_t;
typedef struct bio_dev_t bio_dev;
struct feature_info_t;
typedef struct feature_info_t feature_info;

// The one module record for the user's BIOS finger.
uint32_t vxbio_bios_finger_read(bio_dev* dev, int uid, _COSAPI_FPRecord** list, size_t* count);

// Feature lists made from records or from verify results' matched records;
// names "finger_<uid>_<position>", the list running from the last to the first.
uint32_t vxbio_bios_records_2_infolist(bio_dev* dev, int uid, const _COSAPI_FPRecord* records, size_t n,
                                       feature_info** out);
uint32_t vxbio_bios_verify_results_2_infolist(bio_dev* dev, int uid, const _COSAPI_VerifyFPResult* results,
                                              size_t n, feature_info** out);

// The user's BIOS finger as a feature list.
uint32_t vxbio_bios_read_infolist(bio_dev* dev, int uid, feature_info** out);

// A uid's login name (getpwuid_r); false when the uid has no user.
bool vxbio_login_name_of(int uid, std::string& name);

// Test seam: replaces the uid -> login name lookup (an empty function
// restores the system user database).
void vxbio_set_login_name_lookup(std::function<bool(int, std::string&)> lookup);

// The framework driver's operations: the table the host framework calls
// through (ops_*), and the driver's own helpers shared between its parts
// (vxbio_*, VXBio_Util_*). Only ops_configure leaves the shared library; every
// other name here is hidden. No C++ exception crosses an ops_* function.
#pragma once

#include <biometric_common.h>
#include <biometric_storage.h>

#include <cstddef>
#include <cstdint>

#include "COSAPI.h"

class FingerDevice;

#define VXBIO_EXPORT __attribute__((visibility("default")))

extern "C" {

// ---------------------------------------------------------------------------
// Operation table (slot order). Results: 0 / -1 unless said otherwise.

// Slot 1, the only exported symbol: fills the host device record from the
// driver's configuration file; 0, or -1 when the configuration cannot be
// loaded or names no usable hardware.
VXBIO_EXPORT int ops_configure(bio_dev* dev, GKeyFile* conf);
int ops_driver_init(bio_dev* dev);                 // slot 2: always 0
void ops_free(bio_dev* dev);                       // slot 3
int ops_discover(bio_dev* dev);                    // slot 4: 1 device present, 0 none
int ops_open(bio_dev* dev);                        // slot 5
void ops_close(bio_dev* dev);                      // slot 6
int ops_enroll(bio_dev* dev, OpsActions action, int uid, int idx, char* bio_idx_name);  // slot 8
int ops_verify(bio_dev* dev, OpsActions action, int uid, int idx);                      // slot 9
int ops_identify(bio_dev* dev, OpsActions action, int uid, int idx_start, int idx_end);  // slot 10
feature_info* ops_search(bio_dev* dev, OpsActions action, int uid, int idx_start, int idx_end);  // slot 11
int ops_clean(bio_dev* dev, OpsActions action, int uid, int idx_start, int idx_end);      // slot 12
feature_info* ops_get_feature_list(bio_dev* dev, OpsActions action, int uid, int idx_start,
                                   int idx_end);  // slot 13
int ops_stop_by_user(bio_dev* dev, int waiting_ms);  // slot 15
const char* ops_get_dev_status_mesg(bio_dev* dev);   // slot 17: always null
const char* ops_get_ops_result_mesg(bio_dev* dev);   // slot 18: always null
const char* ops_get_notify_mid_mesg(bio_dev* dev);   // slot 19
void ops_attach(bio_dev* dev);                       // slot 20
void ops_detach(bio_dev* dev);                       // slot 21

}  // extern "C"

// ---------------------------------------------------------------------------
// Feature database mapping and synchronisation, and BIOS-finger mode.
#include "vxbio_bios.h"
#include "vxbio_db.h"

// ---------------------------------------------------------------------------
// Finger operation callbacks (called by FingerDevice::enroll / verify).
int vxbio_enroll_callback(int devStatus, size_t progress, const _COSAPI_FPRecord* newRecord, void* context);
int vxbio_verify_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult* results, size_t n,
                          void* context);
int vxbio_identify_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult* results,
                            size_t n, void* context);
int vxbio_search_callback(int devStatus, unsigned char finalStatus, const _COSAPI_VerifyFPResult* results, size_t n,
                          void* context);

// ---------------------------------------------------------------------------
// Utilities.
// Calibrates the module once per serial number (operation log "calibrate").
uint32_t VXBio_Util_SmartCalibrate(FingerDevice* device);
// Notify id for a COS return code, and a COS return code's name for log lines.
int VXBio_Util_GetNotifyIdFromCOSRet(int code);
const char* VXBio_Util_GetCOSAPIRetString(int code);
// One-time operation flags kept in the configuration's operation log.
bool VXBio_Util_GetCustomFlag(const char* operation);
void VXBio_Util_SetCustomFlag(const char* operation);
bool VXBio_Util_GetUpdateFWFlag();
void VXBio_Util_SetUpdateFWFlag();
bool VXBio_Util_GetDownloadFWFlag();
void VXBio_Util_SetDownloadFWFlag();

// Status, result and notify ids the driver sets in the host device record,
// the mapping from return codes to notify ids, and the notify texts.
#pragma once

#include <cstddef>

// Device status values.
enum VXBioDevStatus : int {
    VXBIO_STATUS_IDLE = 0,
    VXBIO_STATUS_OPENING = 101,
    VXBIO_STATUS_ENROLL = 201,
    VXBIO_STATUS_VERIFY = 301,
    VXBIO_STATUS_IDENTIFY = 401,
    VXBIO_STATUS_SEARCH = 601,
    VXBIO_STATUS_CLEAN = 701,
    VXBIO_STATUS_FEATURE_LIST = 801,
    VXBIO_STATUS_CLOSING = 1001,
};

// Operation results (also set as the notify id at the end of an operation).
enum VXBioOpsResult : int {
    VXBIO_RESULT_OPEN_OK = 100,
    VXBIO_RESULT_OPEN_FAIL = 101,
    VXBIO_RESULT_ENROLL_OK = 200,  // the framework's "enrolled" (its own text)
    VXBIO_RESULT_ENROLL_FAIL = 202,
    VXBIO_RESULT_ENROLL_CANCEL = 203,
    VXBIO_RESULT_ENROLL_TIMEOUT = 204,
    VXBIO_RESULT_VERIFY_MATCH = 300,
    VXBIO_RESULT_VERIFY_NO_MATCH = 301,
    VXBIO_RESULT_VERIFY_FAIL = 302,
    VXBIO_RESULT_VERIFY_CANCEL = 303,
    VXBIO_RESULT_VERIFY_TIMEOUT = 304,
    VXBIO_RESULT_IDENTIFY_MATCH = 400,
    VXBIO_RESULT_IDENTIFY_NO_MATCH = 401,
    VXBIO_RESULT_IDENTIFY_FAIL = 402,
    VXBIO_RESULT_IDENTIFY_CANCEL = 403,
    VXBIO_RESULT_IDENTIFY_TIMEOUT = 404,
    VXBIO_RESULT_SEARCH_MATCH = 600,
    VXBIO_RESULT_SEARCH_NO_MATCH = 601,
    VXBIO_RESULT_SEARCH_FAIL = 602,
    VXBIO_RESULT_SEARCH_CANCEL = 603,
    VXBIO_RESULT_SEARCH_TIMEOUT = 604,
    VXBIO_RESULT_CLEAN_OK = 700,
    VXBIO_RESULT_CLEAN_FAIL = 701,
    VXBIO_RESULT_FEATURE_LIST_OK = 800,
    VXBIO_RESULT_FEATURE_LIST_FAIL = 801,
};

// Notify ids with a driver text of their own: 1005 to 1095.
enum VXBioNotifyId : int {
    VXBIO_NOTIFY_FIRST = 1005,
    VXBIO_NOTIFY_COMMUNICATE_FAIL = 1008,
    VXBIO_NOTIFY_STORAGE_FULL = 1043,
    VXBIO_NOTIFY_OPENING = 1091,
    VXBIO_NOTIFY_ALREADY_ENROLLED = 1094,
    VXBIO_NOTIFY_MULTI_FINGER = 1095,  // a touch of several fingers at once
    VXBIO_NOTIFY_LAST = 1095,
};

// Notify id for a COS return code (0 gives 1005; unknown codes 1006).
int VXBio_Util_GetNotifyIdFromCOSRet(int code);

// The text of a notify id, formatted into a per-thread buffer that stays valid
// until the calling thread's next call. enrollMode selects the progress form
// ("<progress>%\n..." ) of the touch texts; choice picks one of the three
// "good finger" texts (0..2). Null for ids without a driver text. This is the
// pure part of ops_get_notify_mid_mesg.
const char* vxbio_notify_text(int notifyId, bool enrollMode, size_t progress, unsigned choice);

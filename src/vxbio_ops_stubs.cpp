// TEMPORARY: failing stand-ins for operations not written yet, so that the
// driver links. Each is removed (one function at a time) when its real
// implementation lands.
#include "vxbio_ops.h"

extern "C" {

int ops_discover(bio_dev*) { return 0; }
int ops_open(bio_dev*) { return -1; }
int ops_enroll(bio_dev*, OpsActions, int, int, char*) { return -1; }
int ops_verify(bio_dev*, OpsActions, int, int) { return -1; }
int ops_identify(bio_dev*, OpsActions, int uid, int, int) { return uid; }
feature_info* ops_search(bio_dev*, OpsActions, int, int, int) { return nullptr; }
int ops_clean(bio_dev*, OpsActions, int, int, int) { return -1; }
feature_info* ops_get_feature_list(bio_dev*, OpsActions, int, int, int) { return nullptr; }
int ops_stop_by_user(bio_dev*, int) { return 0; }
void ops_detach(bio_dev*) {}

}  // extern "C"

// The framework's finger operations as the tests call them. Each waits for
// touches, so each runs under a bound (harness/OperationBound.h): one that
// outlives it gets the framework's stop and fails the test by name.
#pragma once

#include <biometric_common.h>

#include "harness/OperationBound.h"
#include "vxbio_ops.h"

namespace opstest {

inline std::function<void()> frameworkStop(bio_dev* dev) {
    return [dev] { ops_stop_by_user(dev, 5000); };
}

inline int opsEnroll(bio_dev* dev, OpsActions action, int uid, int idx, char* name) {
    return opbound::bounded("ops_enroll", frameworkStop(dev), [&] { return ops_enroll(dev, action, uid, idx, name); });
}
inline int opsVerify(bio_dev* dev, OpsActions action, int uid, int idx) {
    return opbound::bounded("ops_verify", frameworkStop(dev), [&] { return ops_verify(dev, action, uid, idx); });
}
inline int opsIdentify(bio_dev* dev, OpsActions action, int uid, int first, int last) {
    return opbound::bounded("ops_identify", frameworkStop(dev),
                            [&] { return ops_identify(dev, action, uid, first, last); });
}
inline feature_info* opsSearch(bio_dev* dev, OpsActions action, int uid, int first, int last) {
    return opbound::bounded("ops_search", frameworkStop(dev),
                            [&] { return ops_search(dev, action, uid, first, last); });
}

}  // namespace opstest

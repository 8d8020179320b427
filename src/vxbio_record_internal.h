// Test seam of the host record's writes (vxbio_record.h): the shipped driver
// never sets it.
#pragma once

#include <biometric_common.h>

namespace vxbio {

// `hook(dev)` is called on the calling thread by every function of
// vxbio_record.h given a record, as it comes to take the record lock from
// outside it: just before, while this thread holds no record lock, so the
// hook may wait for record writes of other threads. A function that another
// one calls under the lock, or the framework's status hook, does not call
// it again; nor do the record calls the hook makes itself. nullptr (the
// default): none.
void setRecordLockHookForTesting(void (*hook)(bio_dev* dev));

}  // namespace vxbio

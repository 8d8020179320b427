// The three numbers of a host record that the driver writes (device status,
// operation result, notify id), written under one lock by every part of the
// driver, and the operations running on each record.
//
// The framework's setters are plain stores: a read followed by a write can
// never tell whether the value read is still the one some call wrote. So
// every write of the driver goes through here, under one lock, and is
// counted: a passing status (the open's "opening", the close's "closing")
// is taken back only while the record still shows that very write, not one
// of the same value that another call made since.
//
// The framework's status-changed hook runs inside the setters, so it runs
// under this lock: the hook may read the record and the driver's texts (the
// lock is recursive, a write from the hook's own thread is allowed) but must
// not wait for another thread that writes a record.
#pragma once

#include <cstdint>

#include <biometric_common.h>

namespace vxbio {

// Plain writes (the framework's setters named).
void recordStatus(bio_dev* dev, int status);                    // bio_set_dev_status
void recordResult(bio_dev* dev, int result);                    // bio_set_ops_abs_result
void recordNotify(bio_dev* dev, int id);                        // bio_set_notify_abs_mid
void recordAll(bio_dev* dev, int status, int result, int id);   // bio_set_all_abs_status

// A passing status (and notify id) shown over what the record showed: the
// writes that showOverlay made, to be taken back by withdrawOverlay.
struct OverlayMark {
    uint64_t statusWrite = 0;
    uint64_t notifyWrite = 0;  // 0: the notify id was not touched
};
// Shows `status` and, unless `id` is negative, notify id `id`. What lies
// beneath is what the record showed, or, over another call's overlay that
// is still shown, what lay beneath that one.
OverlayMark showOverlay(bio_dev* dev, int status, int id);
// Puts back what lay beneath, field by field, where the record still shows
// this mark's own write: a later write of the driver (an operation's notice
// or end, another call's overlay) or a value the framework stored meanwhile
// stays.
void withdrawOverlay(bio_dev* dev, const OverlayMark& mark);
// Ends the call that showed `mark` (an open, a close), in one step: an
// operation that starts on another thread does so wholly before or wholly
// after it. Its result (unless negative) is written in any case: the caller
// reads it. While an operation runs on the record, that operation keeps
// its status and notice: the overlay is taken back as withdrawOverlay does.
// With none running, the call's own end stands: `status` and, unless
// negative, notify id `id`.
void endOverlay(bio_dev* dev, const OverlayMark& mark, int status, int result, int id);

// A finger operation (enrolment, verification, identification, search,
// clean, feature list) running on the record, for the scope of the guard.
// It counts the operation and shows its running status in one step: a close
// or an open on another thread never finds the status without the
// operation, which it would take for a status of no one's and write over.
class RunningOperation {
public:
    RunningOperation(bio_dev* dev, int status);
    ~RunningOperation();
    RunningOperation(const RunningOperation&) = delete;
    RunningOperation& operator=(const RunningOperation&) = delete;

private:
    bio_dev* m_dev;
};
bool operationRunning(bio_dev* dev);

}  // namespace vxbio

#include "vxbio_record.h"

#include <atomic>
#include <map>
#include <mutex>

#include "vxbio_record_internal.h"

namespace vxbio {

namespace {

// The driver's last write of one field of a record.
struct Field {
    uint64_t write = 0;    // its number (0: none yet)
    bool overlay = false;  // an overlay: `beneath` is what it covers
    int shown = 0;         // the value it left in the record
    int beneath = 0;
};

struct RecordWrites {
    Field status;
    Field notify;
    unsigned running = 0;  // RunningOperation guards
};

std::recursive_mutex g_mutex;
uint64_t g_writes = 0;  // numbers the writes

std::atomic<void (*)(bio_dev*)> g_lockHook{nullptr};  // setRecordLockHookForTesting
thread_local unsigned t_holds = 0;                     // this thread's holds of g_mutex
thread_local bool t_inHook = false;

// g_mutex for one function of this file. The outermost hold on a thread
// calls the test seam's hook first, with no hold of this thread's yet.
class RecordLock {
public:
    explicit RecordLock(bio_dev* dev) {
        if (t_holds == 0 && !t_inHook) {
            if (void (*const hook)(bio_dev*) = g_lockHook.load()) {
                t_inHook = true;
                hook(dev);
                t_inHook = false;
            }
        }
        g_mutex.lock();
        ++t_holds;
    }
    ~RecordLock() {
        --t_holds;
        g_mutex.unlock();
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
};
// Entries stay for the process: a record lives as long as the framework
// keeps its driver, and there is one per driver.
std::map<const bio_dev*, RecordWrites>& records() {
    static auto* map = new std::map<const bio_dev*, RecordWrites>();  // never freed: used until the very end
    return *map;
}

void wrote(Field& f, int shown) {
    f.write = ++g_writes;
    f.overlay = false;
    f.shown = shown;
}

// An overlay's value over the field's current one `current`.
void wroteOverlay(Field& f, int current, int shown) {
    const int beneath = f.overlay && f.shown == current ? f.beneath : current;
    f.write = ++g_writes;
    f.overlay = true;
    f.shown = shown;
    f.beneath = beneath;
}

}  // namespace

void setRecordLockHookForTesting(void (*hook)(bio_dev*)) { g_lockHook.store(hook); }

void recordStatus(bio_dev* dev, int status) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    bio_set_dev_status(dev, status);
    wrote(records()[dev].status, bio_get_dev_status(dev));
}

void recordResult(bio_dev* dev, int result) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    bio_set_ops_abs_result(dev, result);
}

void recordNotify(bio_dev* dev, int id) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    bio_set_notify_abs_mid(dev, id);
    wrote(records()[dev].notify, bio_get_notify_mid(dev));
}

void recordAll(bio_dev* dev, int status, int result, int id) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    bio_set_all_abs_status(dev, status, result, id);
    RecordWrites& r = records()[dev];
    wrote(r.status, bio_get_dev_status(dev));
    wrote(r.notify, bio_get_notify_mid(dev));
}

OverlayMark showOverlay(bio_dev* dev, int status, int id) {
    OverlayMark mark;
    if (dev == nullptr) return mark;
    const RecordLock lock(dev);
    RecordWrites& r = records()[dev];
    const int statusBefore = bio_get_dev_status(dev);
    bio_set_dev_status(dev, status);
    wroteOverlay(r.status, statusBefore, bio_get_dev_status(dev));
    mark.statusWrite = r.status.write;
    if (id >= 0) {
        const int notifyBefore = bio_get_notify_mid(dev);
        bio_set_notify_abs_mid(dev, id);
        wroteOverlay(r.notify, notifyBefore, bio_get_notify_mid(dev));
        mark.notifyWrite = r.notify.write;
    }
    return mark;
}

void withdrawOverlay(bio_dev* dev, const OverlayMark& mark) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    RecordWrites& r = records()[dev];
    if (mark.statusWrite != 0 && r.status.write == mark.statusWrite && bio_get_dev_status(dev) == r.status.shown) {
        bio_set_dev_abs_status(dev, r.status.beneath);
        wrote(r.status, bio_get_dev_status(dev));
    }
    if (mark.notifyWrite != 0 && r.notify.write == mark.notifyWrite && bio_get_notify_mid(dev) == r.notify.shown) {
        bio_set_notify_abs_mid(dev, r.notify.beneath);
        wrote(r.notify, bio_get_notify_mid(dev));
    }
}

void endOverlay(bio_dev* dev, const OverlayMark& mark, int status, int result, int id) {
    if (dev == nullptr) return;
    const RecordLock lock(dev);
    if (operationRunning(dev)) {
        if (result >= 0) recordResult(dev, result);
        withdrawOverlay(dev, mark);
        return;
    }
    // All three at once where all are given: the framework hears of one
    // change, not three.
    if (result >= 0 && id >= 0) {
        recordAll(dev, status, result, id);
        return;
    }
    if (result >= 0) recordResult(dev, result);
    recordStatus(dev, status);
    if (id >= 0) recordNotify(dev, id);
}

RunningOperation::RunningOperation(bio_dev* dev, int status) : m_dev(dev) {
    if (m_dev == nullptr) return;
    const RecordLock lock(m_dev);
    ++records()[m_dev].running;
    recordStatus(m_dev, status);
}

RunningOperation::~RunningOperation() {
    if (m_dev == nullptr) return;
    const RecordLock lock(m_dev);
    unsigned& running = records()[m_dev].running;
    if (running > 0) --running;
}

bool operationRunning(bio_dev* dev) {
    if (dev == nullptr) return false;
    const RecordLock lock(dev);
    const auto it = records().find(dev);
    return it != records().end() && it->second.running > 0;
}

}  // namespace vxbio

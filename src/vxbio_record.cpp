#include "vxbio_record.h"

#include <map>
#include <mutex>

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

void recordStatus(bio_dev* dev, int status) {
    if (dev == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    bio_set_dev_status(dev, status);
    wrote(records()[dev].status, bio_get_dev_status(dev));
}

void recordResult(bio_dev* dev, int result) {
    if (dev == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    bio_set_ops_abs_result(dev, result);
}

void recordNotify(bio_dev* dev, int id) {
    if (dev == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    bio_set_notify_abs_mid(dev, id);
    wrote(records()[dev].notify, bio_get_notify_mid(dev));
}

void recordAll(bio_dev* dev, int status, int result, int id) {
    if (dev == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    bio_set_all_abs_status(dev, status, result, id);
    RecordWrites& r = records()[dev];
    wrote(r.status, bio_get_dev_status(dev));
    wrote(r.notify, bio_get_notify_mid(dev));
}

OverlayMark showOverlay(bio_dev* dev, int status, int id) {
    OverlayMark mark;
    if (dev == nullptr) return mark;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ++records()[m_dev].running;
    recordStatus(m_dev, status);
}

RunningOperation::~RunningOperation() {
    if (m_dev == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    unsigned& running = records()[m_dev].running;
    if (running > 0) --running;
}

bool operationRunning(bio_dev* dev) {
    if (dev == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const auto it = records().find(dev);
    return it != records().end() && it->second.running > 0;
}

}  // namespace vxbio

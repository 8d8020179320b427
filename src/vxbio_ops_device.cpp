// The framework's device operations: discover, open (with the one-time
// calibration and the first-open reconciliation), stop by user and detach.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CommUtil.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "vxbio_db_internal.h"
#include "vxbio_log.h"
#include "vxbio_messages.h"
#include "vxbio_ops.h"
#include "vxbio_record.h"

namespace {

constexpr size_t kEnumCapacity = 256;
constexpr long kStopRetryMs = 10;
const char* const kCalibrateOperation = "calibrate";

// Makes the calibrate-once check, the calibration and its record one step
// for opens on several framework threads.
std::mutex g_calibrateMutex;

// The host record's device object when the manager made it. One the manager
// has let go of since (a failed re-probe replaced it) is still the object an
// operation on this record may be running on, and a stop or detach must
// reach that one: the record's reference keeps it.
DeviceRef liveDevice(bio_dev* dev) {
    DeviceRef device = vxbio::deviceOf(dev);
    if (!device || !DeviceManager::getInstance()->owns(device.get())) return DeviceRef();
    return device;
}

}  // namespace

extern "C" int ops_discover(bio_dev* dev) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    int found = 0;
    try {
        std::vector<_COSAPI_ENUM_ELEMENT> elements(kEnumCapacity);
        size_t count = elements.size();
        rc = FingerDevice::enumDevice(elements.data(), &count);
        if (rc == 0 && count == 0) {
            // Only a loader waiting for its image: the open takes that step.
            _cosDeviceContext context{};
            if (FingerDevice::getDeviceContext(&context) == 0 && FingerDevice::has_pending_loader(context)) found = 1;
            rc = COSRet::ENUM_FAIL;
        }
        if (rc == 0) {
            _cosDeviceContext context;
            std::memset(&context, 0, sizeof(context));
            if (FingerDevice::getDeviceContext(&context) == 0)
                DeviceManager::getInstance()->updateFirmwareUnlessHeld(elements[0], context);
            DevConfigAll* config = nullptr;
            rc = ConfigManager::getInstance()->getCurConfig(&config);
            if (rc == 0) {
                if (config->getHardwareType() != DEV_CONFIG_HW_USB && dev) {
                    std::snprintf(dev->serial_info.path, sizeof(dev->serial_info.path), "%s", elements[0].name);
                }
                found = 1;
            }
        }
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
        found = 0;
    }
    VXBIO_LOG_LEAVE(rc);
    return found;
}

uint32_t VXBio_Util_SmartCalibrate(FingerDevice* device) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!device) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return rc;
    }
    try {
        const byte* serial = device->getDevInfo()->pbSerialNumber;
        const size_t serialLen = sizeof(device->getDevInfo()->pbSerialNumber);
        size_t len = 0;
        rc = COSCommon_CommUtilRetConvert(CommUtil_Hex2String(serial, serialLen, nullptr, &len, 1));
        std::vector<char> digits(len + 1, 0);
        if (rc == 0) rc = COSCommon_CommUtilRetConvert(CommUtil_Hex2String(serial, serialLen, digits.data(), &len, 1));
        DevConfigAll* config = nullptr;
        ConfigManager* manager = ConfigManager::getInstance();
        if (rc == 0) rc = manager->getCurConfig(&config);
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(g_calibrateMutex);
            if (!manager->hasOperation(kCalibrateOperation, digits.data())) {
                // An enrolment or verification that runs on the module is
                // not waited for: unrecorded, the next open calibrates.
                FingerDevice::Claim claim(*device, DeviceManager::kBusyWaitMs);
                if (claim.result() != 0) {
                    VXBIO_LOG("the device is busy, calibration left to a later open");
                } else {
                    // Recorded even when the calibration fails: a module is
                    // calibrated once per installation.
                    VXBIO_LOG("calibrating...");
                    const uint32_t calibrated = device->calibrate();
                    VXBIO_LOG("calibrate return %s", VXBio_Util_GetCOSAPIRetString(static_cast<int>(calibrated)));
                    manager->recordOperation(digits.data(), kCalibrateOperation, false);
                }
            }
        }
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

extern "C" int ops_open(bio_dev* dev) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!dev) {
        rc = COSRet::ARGUMENTBAD;
        VXBIO_LOG_LEAVE(rc);
        return -1;
    }
    // Shown over what the record showed: a running operation's status and
    // notice, which an open refused while it runs puts back.
    const vxbio::OverlayMark opening = vxbio::showOverlay(dev, VXBIO_STATUS_OPENING, VXBIO_NOTIFY_OPENING);
    try {
        DeviceRef device;
        unsigned char already_connected = 0;
        rc = DeviceManager::getInstance()->getDevice(&device, already_connected);
        if (rc == 0 && !device) rc = COSRet::CONNECT_FAIL;
        if (rc == 0) rc = VXBio_Util_SmartCalibrate(device.get());
        if (rc == 0) {
            vxbio::setDeviceOf(dev, device);
            VXBIO_LOG("already_connected = %d", already_connected);
            if (!already_connected && device->m_needSync.load()) {
                // The module side is pruned only after the framework side
                // succeeded; on any doubt (a running operation included)
                // the mark stays for a later open.
                FingerDevice::Claim claim(*device, DeviceManager::kBusyWaitMs);
                uint32_t synced = claim.result();
                if (synced == 0) synced = vxbio_sync_invalid_db(dev);
                if (synced == 0) synced = vxbio_sync_invalid_device_record(dev);
                if (synced == 0) device->m_needSync.store(false);
                else VXBIO_LOG("sync return %s", VXBio_Util_GetCOSAPIRetString(static_cast<int>(synced)));
            }
        }
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    if (rc == COSRet::DEV_BUSY) {
        // The caller reads this open's failure, never the last operation's
        // result. The record keeps its device: a stop must still reach an
        // operation on it. An operation running on the record (an enrolment
        // or verification on the held device) keeps the status and notify id
        // it shows, unless it (or another call) wrote new ones since this
        // open showed its own. With none running (a stopped operation's
        // worker still reads what the module owes it, or the close of that
        // connection is still pending) nothing else tells the user why: the
        // device is idle, with the device-busy notice, not the notice of the
        // operation before.
        vxbio::endOverlay(dev, opening, VXBIO_STATUS_IDLE, VXBIO_RESULT_OPEN_FAIL,
                          VXBio_Util_GetNotifyIdFromCOSRet(static_cast<int>(COSRet::DEV_BUSY)));
        VXBIO_LOG_LEAVE(rc);
        return -1;
    }
    // The open's end is written in one step with the check for a running
    // operation (endOverlay): an operation of another call that started on
    // this record meanwhile keeps the status and notice it shows.
    if (rc != 0) {
        // The device this record pointed to may have been let go of.
        vxbio::setDeviceOf(dev, DeviceRef());
        VXBIO_LOG_LEAVE(rc);
        vxbio::endOverlay(dev, opening, VXBIO_STATUS_IDLE, VXBIO_RESULT_OPEN_FAIL, VXBIO_RESULT_OPEN_FAIL);
        return -1;
    }
    VXBIO_LOG_LEAVE(rc);
    vxbio::endOverlay(dev, opening, VXBIO_STATUS_IDLE, VXBIO_RESULT_OPEN_OK, VXBIO_RESULT_OPEN_OK);
    return 0;
}

extern "C" int ops_stop_by_user(bio_dev* dev, int waiting_ms) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    try {
        const DeviceRef device = liveDevice(dev);
        if (device) {
            // A negative wait asks for the device's default deadline.
            const long waitMs = waiting_ms < 0 ? FingerDevice::kDefaultStopWaitMs : waiting_ms;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                rc = device->stopEnroll(std::max<long>(0, static_cast<long>(left.count())));
                // An operation that is reconnecting the module has no
                // connection for a moment: the stop is not lost on that, it
                // is tried again until the operation can take it.
                const bool running = device->m_verifying.load() || device->m_opEnroll.load();
                if (rc != COSRet::CONNECT_FAIL || !running || std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(kStopRetryMs));
            }
        }
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

extern "C" void ops_detach(bio_dev* dev) {
    VXBIO_LOG_ENTER();
    const DeviceRef device = liveDevice(dev);
    if (device) device->m_needSync.store(true);
    VXBIO_LOG_LEAVE(0);
}

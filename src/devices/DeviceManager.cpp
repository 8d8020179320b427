// DeviceManager: holds the process's one FingerDevice across framework opens.
#include "DeviceManager.h"

#include <algorithm>
#include <new>
#include <vector>

#include "vxbio_codes.h"
#include "vxbio_log.h"

namespace {
namespace R = COSRet;
const char* codeName(uint32_t code) { return VXBio_Util_GetCOSAPIRetString(static_cast<int>(code)); }
constexpr size_t kEnumCapacity = 256;

// Runs the manager's exit clean-up. Made right after the manager, on first
// use: its destructor runs at exit (or when the driver is unloaded) before
// those of every object made when the library was loaded, so everything the
// clean-up uses is still there.
struct ExitCleanup {
    DeviceManager* manager;
    ~ExitCleanup() { manager->shutdown(); }
};
}  // namespace

DeviceManager* DeviceManager::getInstance() {
    // Made in static storage (thread-safe, nothing to allocate, so never
    // null) and never destroyed: a framework thread may still reach it while
    // the process ends.
    alignas(DeviceManager) static unsigned char storage[sizeof(DeviceManager)];
    static DeviceManager* const instance = new (storage) DeviceManager();
    static ExitCleanup cleanup{instance};
    return instance;
}

FingerDevice* DeviceManager::heldDevice() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_device;
}

bool DeviceManager::owns(const FingerDevice* device) {
    if (device == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return device == m_device || std::find(m_retired.begin(), m_retired.end(), device) != m_retired.end();
}

void DeviceManager::disconnectLocked() {
    FingerDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        device = m_device;
        m_device = nullptr;
        m_connected = false;
        if (device != nullptr) {
            // Kept (retired) rather than deleted: another framework thread
            // may still reach it through the host record. Without memory for
            // the list it is kept all the same, only unlisted.
            try {
                m_retired.push_back(device);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // Outside the state lock: this waits for an operation running on it.
    if (device != nullptr) device->retire();
}

long DeviceManager::disconnect() {
    VXBIO_LOG_ENTER();
    std::lock_guard<std::mutex> lock(m_connectMutex);
    disconnectLocked();
    VXBIO_LOG_LEAVE(0);
    return 0;
}

void DeviceManager::shutdown() {
    VXBIO_LOG_ENTER();
    std::lock_guard<std::mutex> lock(m_connectMutex);
    FingerDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_closed = true;
        device = m_device;
    }
    // A stop that times out leaves the operation running: its connection is
    // not pulled from under it.
    if (device != nullptr && device->stopEnroll(kExitStopWaitMs) != R::DEV_TIMEOUT) disconnectLocked();
    VXBIO_LOG_LEAVE(0);
}

uint32_t DeviceManager::connect(unsigned char& already_connected) {
    VXBIO_LOG_ENTER();
    std::lock_guard<std::mutex> lock(m_connectMutex);
    FingerDevice* device = nullptr;
    const uint32_t rc = connectLocked(already_connected, &device);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t DeviceManager::connectLocked(unsigned char& already_connected, FingerDevice** out) {
    already_connected = 0;
    FingerDevice* held = nullptr;
    bool closed = false;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        held = m_connected ? m_device : nullptr;
        closed = m_closed;
    }
    if (closed) {
        VXBIO_LOG("process is ending, no connect");
        return R::CONNECT_FAIL;
    }
    if (held != nullptr) {
        if (held->connect(already_connected, 0) == 0) {
            *out = held;
            return 0;
        }
        disconnectLocked();  // the held device could not be reached on its element
    }

    std::vector<_COSAPI_ENUM_ELEMENT> elements(kEnumCapacity);
    size_t count = elements.size();
    uint32_t rc = FingerDevice::enumDevice(elements.data(), &count);
    VXBIO_LOG("enumDevice return %s", codeName(rc));
    if (rc == 0 && count == 0) {
        // The module may be half way through its firmware update: sent to its
        // loader by an earlier connect, it is on the bus only under the
        // loader's COS type. The update's second pass brings it back.
        _cosDeviceContext context{};
        rc = FingerDevice::getDeviceContext(&context);
        if (rc == 0) rc = FingerDevice::try_update_firmware_in_loader(elements[0], context);
        VXBIO_LOG("try_update_firmware_in_loader return %s", codeName(rc));
        if (rc == 0) count = 1;
    }
    if (rc == 0) {
        FingerDevice* device = new (std::nothrow) FingerDevice(&elements[0]);
        if (device == nullptr) {
            rc = R::HOST_MEMORY;
        } else {
            rc = device->connect(already_connected, 1);
            VXBIO_LOG("connect return %s", codeName(rc));
            if (rc == 0) {
                // Published only once connected: no other thread ever sees
                // a device that may still be deleted here.
                std::lock_guard<std::mutex> state(m_stateMutex);
                m_device = device;
                m_connected = true;
                *out = device;
            } else {
                delete device;  // never handed out
            }
        }
    }
    return rc;
}

uint32_t DeviceManager::updateFirmwareUnlessHeld(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context) {
    VXBIO_LOG_ENTER();
    std::lock_guard<std::mutex> lock(m_connectMutex);
    uint32_t rc = 0;
    if (heldDevice() != nullptr)
        VXBIO_LOG("a device is held, its connect checked the firmware");
    else
        rc = FingerDevice::try_update_firmware(element, context);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t DeviceManager::getDevice(FingerDevice** out, unsigned char& already_connected) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    if (out != nullptr) {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        FingerDevice* device = nullptr;
        rc = connectLocked(already_connected, &device);
        if (rc == 0) *out = device;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

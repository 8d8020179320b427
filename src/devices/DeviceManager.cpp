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

// Milliseconds left until deadline (none passed: 0; no bound: -1, as
// FingerDevice::claim takes it).
long msLeft(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

std::chrono::steady_clock::time_point inMs(long ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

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

// Holds the connect lock for a scope (when it got it by the deadline).
class DeviceManager::ConnectLock {
public:
    ConnectLock(DeviceManager& manager, Clock::time_point deadline)
        : m_manager(manager), m_held(manager.lockConnect(deadline)) {}
    ~ConnectLock() {
        if (m_held) m_manager.unlockConnect();
    }
    ConnectLock(const ConnectLock&) = delete;
    ConnectLock& operator=(const ConnectLock&) = delete;
    bool held() const { return m_held; }

private:
    DeviceManager& m_manager;
    bool m_held;
};

bool DeviceManager::lockConnect(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    const auto free = [this] { return !m_connectHeld; };
    if (deadline == Clock::time_point::max())
        m_connectFree.wait(lock, free);
    else if (!m_connectFree.wait_until(lock, deadline, free))
        return false;
    m_connectHeld = true;
    return true;
}

void DeviceManager::unlockConnect() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_connectHeld = false;
    m_connectFree.notify_all();
}

bool DeviceManager::isClosed() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_closed;
}

FingerDevice* DeviceManager::heldDevice() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_device;
}

bool DeviceManager::owns(const FingerDevice* device) {
    if (device == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return std::find(m_live.begin(), m_live.end(), device) != m_live.end();
}

size_t DeviceManager::keptDevices() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_live.size();
}

DeviceRef DeviceManager::heldRef() {
    // The manager's own reference keeps the held device while the lock is held.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return DeviceRef(m_device);
}

void DeviceManager::destroy(FingerDevice* device) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        const auto it = std::find(m_live.begin(), m_live.end(), device);
        // Only what the manager made is deleted here: a device object of the
        // caller's own that was put in a host record stays the caller's.
        if (it == m_live.end()) return;
        m_live.erase(it);
    }
    // No reference is left: no host record and no thread reaches it.
    delete device;
}

void DeviceManager::letGoLocked(FingerDevice* device) {
    DeviceRef managers;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_device == device) {
            m_device = nullptr;
            m_connected = false;
            managers = DeviceRef::adopt(device);
        }
    }
    // Outside the state lock. Under the claim no operation runs on it. The
    // manager's reference goes after that: the caller's keeps the object
    // until its claim is released, and a host record's or an operation's
    // keep it as long as they need it.
    device->retire();
}

uint32_t DeviceManager::disconnectLocked(Clock::time_point deadline) {
    const DeviceRef device = heldRef();
    if (!device) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_connected = false;
        return 0;
    }
    FingerDevice::Claim claim(*device, msLeft(deadline));
    if (claim.result() != 0) {
        VXBIO_LOG("an operation still runs on the device, its connection stays");
        return claim.result();
    }
    letGoLocked(device.get());
    return 0;
}

long DeviceManager::disconnect() {
    VXBIO_LOG_ENTER();
    ConnectLock lock(*this, Clock::time_point::max());
    disconnectLocked(Clock::time_point::max());
    VXBIO_LOG_LEAVE(0);
    return 0;
}

void DeviceManager::shutdown() {
    VXBIO_LOG_ENTER();
    const Clock::time_point deadline = inMs(kExitStopWaitMs);
    DeviceRef device;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_closed = true;
        device = DeviceRef(m_device);
    }
    // The stop comes first, with no lock taken: an open may hold the connect
    // lock while it waits for this very operation. A stop that times out
    // leaves the operation running: its connection is not pulled from under
    // it.
    const uint32_t stopped = device ? device->stopEnroll(msLeft(deadline)) : 0u;
    if (stopped == R::DEV_TIMEOUT) {
        VXBIO_LOG("the operation did not end in time, its connection stays");
    } else {
        ConnectLock lock(*this, deadline);
        if (!lock.held())
            VXBIO_LOG("a connect still runs, the connection stays");
        else
            disconnectLocked(deadline);
    }
    VXBIO_LOG_LEAVE(0);
}

uint32_t DeviceManager::connect(unsigned char& already_connected) {
    DeviceRef device;
    return getDevice(&device, already_connected);
}

uint32_t DeviceManager::connectLocked(unsigned char& already_connected, DeviceRef* out,
                                      Clock::time_point deadline) {
    already_connected = 0;
    DeviceRef held;
    bool closed = false;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        if (m_connected) held = DeviceRef(m_device);
        closed = m_closed;
    }
    if (closed) {
        VXBIO_LOG("process is ending, no connect");
        return R::CONNECT_FAIL;
    }
    if (held) {
        // The probe (and a reconnect after it) would wait for a running
        // enrolment or verification: wait for it a bounded time only.
        FingerDevice::Claim claim(*held, msLeft(deadline));
        if (claim.result() != 0) {
            VXBIO_LOG("an operation runs on the device, busy");
            return claim.result();
        }
        // The operation waited for may have been the exit clean-up's stop.
        if (isClosed()) {
            VXBIO_LOG("process is ending, no connect");
            return R::CONNECT_FAIL;
        }
        const uint32_t rc = held->connect(already_connected, 0);
        if (rc == 0) {
            *out = held;
            return 0;
        }
        if (rc == R::DEV_BUSY) {
            // Its connection stays: a stopped operation's worker still reads
            // what the module owes it, and nothing was sent.
            VXBIO_LOG("the device's connection is busy, nothing was sent");
            return rc;
        }
        letGoLocked(held.get());  // the held device could not be reached on its element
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
            bool published = false;
            if (rc == 0) {
                // Published only once connected: no other thread ever sees
                // a device that may still be deleted here. Not once the exit
                // clean-up has run: it would not close this connection.
                std::lock_guard<std::mutex> state(m_stateMutex);
                if (m_closed) {
                    VXBIO_LOG("process is ending, no connect");
                    rc = R::CONNECT_FAIL;
                } else {
                    try {
                        m_live.push_back(device);
                        m_device = DeviceRef(device).release();  // the manager's reference
                        m_connected = true;
                        *out = DeviceRef(device);
                        published = true;
                    } catch (const std::bad_alloc&) {
                        rc = R::HOST_MEMORY;
                    }
                }
            }
            if (!published) delete device;  // never handed out
        }
    }
    return rc;
}

uint32_t DeviceManager::updateFirmwareUnlessHeld(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    // A device held now is reason enough to skip: no wait for an open that
    // may be re-probing it.
    bool held = heldDevice() != nullptr;
    if (!held) {
        ConnectLock lock(*this, inMs(kBusyWaitMs));
        if (!lock.held()) {
            VXBIO_LOG("a connect still runs, firmware check skipped");
            rc = R::DEV_BUSY;
        } else if (!(held = heldDevice() != nullptr)) {
            rc = FingerDevice::try_update_firmware(element, context);
        }
    }
    if (held) VXBIO_LOG("a device is held, its connect checked the firmware");
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t DeviceManager::getDevice(DeviceRef* out, unsigned char& already_connected) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    if (out != nullptr) {
        const Clock::time_point deadline = inMs(kBusyWaitMs);
        ConnectLock lock(*this, deadline);
        DeviceRef device;
        rc = lock.held() ? connectLocked(already_connected, &device, deadline) : uint32_t{R::DEV_BUSY};
        if (rc == 0) *out = std::move(device);
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

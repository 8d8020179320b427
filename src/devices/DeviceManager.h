// Process-wide owner of the one FingerDevice.
//
// Threads: the framework calls open (connect, the re-probe), stop, detach and
// the finger operations on threads of its own, and may run an open while
// another thread stops or runs an operation. Hence:
// - the manager is made once (thread-safe) and never destroyed; at exit a
//   clean-up, registered when the manager is made, stops a running operation
//   and closes the connection (below);
// - connect, disconnect, discovery's firmware check and the exit clean-up's
//   close are serialised by one lock (the connect lock); the held device is
//   published under a second lock that is only ever held for a moment, so a
//   stop never waits for an open;
// - a device is handed out only as a DeviceRef (a counted reference): when
//   the manager lets go of it (a failed re-probe, disconnect) it is
//   disconnected and retired (it refuses to connect again) and stays a valid
//   object for as long as a host record or a thread still holds a reference,
//   reaching a device that answers CONNECT_FAIL, never freed memory; the
//   last reference's end deletes it, with its named locks (a module that
//   re-enumerates under a new address all day keeps nothing of its earlier
//   devices);
// - the device's own connection changes (connect, disconnect, retire) wait
//   for a running operation on it to end, so the open's re-probe never
//   closes a connection under a running enrolment or verification;
// - no open, discovery or exit clean-up waits for a running operation
//   without a bound: the manager claims the held device (FingerDevice::claim)
//   before it changes its connection, and an open or a discovery that does
//   not get the connect lock and the claim within kBusyWaitMs answers
//   DEV_BUSY;
// - the exit clean-up stops a running operation before it takes the connect
//   lock (an open may hold it while it waits for that operation), and every
//   wait of the clean-up ends by one deadline;
// - nothing here waits for a stopped threaded operation's worker that still
//   reads the answers a silent module owes it: an open's probe is refused
//   busy with nothing sent (the connection stays), and closing the
//   connection leaves its last steps to the device library, which closes it
//   once the worker has ended (COSAPI_DisConnect).
// Lock order: connect lock, then the claim, then the device's own mutexes;
// the state lock is taken alone. An operation waits for a claim before it
// takes the device's mutexes and never takes the connect lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "FingerDevice.h"

class DeviceManager;

// A counted reference to a device the manager made. Copies share it; the
// device is deleted when its last reference ends after the manager let go
// of it. A default-made DeviceRef holds nothing.
class DeviceRef {
public:
    DeviceRef() = default;
    // A new reference to device (null: none), which is kept alive meanwhile
    // by another reference (or is an object of the caller's own, which the
    // manager never deletes).
    explicit DeviceRef(FingerDevice* device) : m_device(device) {
        if (m_device != nullptr) m_device->m_refs.fetch_add(1, std::memory_order_relaxed);
    }
    DeviceRef(const DeviceRef& other) : DeviceRef(other.m_device) {}
    DeviceRef(DeviceRef&& other) noexcept : m_device(other.m_device) { other.m_device = nullptr; }
    DeviceRef& operator=(DeviceRef other) noexcept {
        std::swap(m_device, other.m_device);
        return *this;
    }
    ~DeviceRef() { reset(); }

    // Takes over a reference counted already (see release()).
    static DeviceRef adopt(FingerDevice* device) {
        DeviceRef ref;
        ref.m_device = device;
        return ref;
    }
    // Gives up the pointer without dropping its reference: whoever keeps it
    // owns that reference (adopt() takes it back).
    FingerDevice* release() {
        FingerDevice* device = m_device;
        m_device = nullptr;
        return device;
    }
    void reset();

    FingerDevice* get() const { return m_device; }
    FingerDevice* operator->() const { return m_device; }
    FingerDevice& operator*() const { return *m_device; }
    explicit operator bool() const { return m_device != nullptr; }
    friend bool operator==(const DeviceRef& a, const DeviceRef& b) { return a.m_device == b.m_device; }
    friend bool operator!=(const DeviceRef& a, const DeviceRef& b) { return a.m_device != b.m_device; }

private:
    FingerDevice* m_device = nullptr;
};

class DeviceManager {
public:
    // Never null.
    static DeviceManager* getInstance();

    // Re-probes the held device (reconnecting it when the probe fails), or
    // enumerates and connects the first supported module. already_connected
    // is 1 when the held connection answered the probe. CONNECT_FAIL once the
    // exit clean-up has run; DEV_BUSY when an enrolment or verification on
    // the held device, or another connect, went on for kBusyWaitMs, or when
    // the probe could not be sent (FingerDevice::connect): the held device
    // is then left as it is.
    uint32_t connect(unsigned char& already_connected);
    // Closes the held device's connection and lets go of it (it is retired,
    // not deleted), waiting for a running operation to end first. Returns 0.
    long disconnect();
    // ARGUMENTBAD for a null out; else connect() and, on success, a
    // reference to the held device.
    uint32_t getDevice(DeviceRef* out, unsigned char& already_connected);

    // Discovery's firmware check (FingerDevice::try_update_firmware on the
    // first module found), serialised with connect and disconnect. While a
    // device is held it is skipped and returns 0: an operation may be
    // running on that connection, and a second connection sending the
    // module to its loader would end it; the held connection's own connect
    // ran the check, and every later connect runs it again. DEV_BUSY (the
    // check skipped) when a connect went on for kBusyWaitMs.
    uint32_t updateFirmwareUnlessHeld(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context);

    // The device held now (null when none): valid while it is held.
    FingerDevice* heldDevice();
    // Whether device is one this manager made that is not deleted yet (held
    // now, or let go of and still referenced).
    bool owns(const FingerDevice* device);
    // How many devices the manager made are not deleted yet: the held one
    // and those let go of that a reference still keeps.
    size_t keptDevices();

    // The exit clean-up: stops a running enrolment or verification on the
    // held device, then retires it (closing its connection) once no
    // operation or connect uses it, all within kExitStopWaitMs whatever an
    // open or a discovery on another thread is doing, and whatever a
    // stopped threaded operation's worker still waits for (the connection's
    // close leaves it, COSAPI_DisConnect). What does not end in time keeps
    // its connection: the process ends anyway. Later connects fail with
    // CONNECT_FAIL.
    void shutdown();

    static constexpr long kExitStopWaitMs = 2000;
    // How long an open or a discovery waits for a running enrolment or
    // verification (or another connect) before it answers DEV_BUSY: long
    // enough for an operation that is already ending (a stop's cancel, the
    // module's last answer) to end first, and far within the deadlines the
    // framework's callers give a call.
    static constexpr long kBusyWaitMs = 2000;

private:
    DeviceManager() = default;
    ~DeviceManager() = delete;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    using Clock = std::chrono::steady_clock;
    class ConnectLock;

    // The connect lock, made of the state lock and a condition variable so
    // that a wait for it can end at a deadline (Clock::time_point::max():
    // no bound). false when the deadline passed.
    bool lockConnect(Clock::time_point deadline);
    void unlockConnect();

    // With the connect lock held. connectLocked sets *out to the connected
    // device on success; disconnectLocked gives DEV_BUSY (and keeps the
    // device) when it cannot claim the held device by the deadline.
    uint32_t connectLocked(unsigned char& already_connected, DeviceRef* out, Clock::time_point deadline);
    uint32_t disconnectLocked(Clock::time_point deadline);
    // With the connect lock and device's claim held: lets go of device (the
    // caller's reference keeps it until the claim is released).
    void letGoLocked(FingerDevice* device);
    bool isClosed();  // the exit clean-up has begun
    DeviceRef heldRef();
    // The last reference to device ended: it is deleted when the manager
    // made it.
    void destroy(FingerDevice* device);
    friend class DeviceRef;

    std::mutex m_stateMutex;  // guards the fields below, held only briefly
    std::condition_variable m_connectFree;
    bool m_connectHeld = false;  // the connect lock
    bool m_connected = false;
    bool m_closed = false;  // the exit clean-up has run
    FingerDevice* m_device = nullptr;  // held: the manager keeps one reference to it
    std::vector<FingerDevice*> m_live;  // made and published, not deleted yet
};

inline void DeviceRef::reset() {
    FingerDevice* device = m_device;
    m_device = nullptr;
    if (device != nullptr && device->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        DeviceManager::getInstance()->destroy(device);
}

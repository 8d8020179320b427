// Process-wide owner of the one FingerDevice.
//
// Threads: the framework calls open (connect, the re-probe), stop, detach and
// the finger operations on threads of its own, and may run an open while
// another thread stops or runs an operation. Hence:
// - the manager is made once (thread-safe) and never destroyed; at exit a
//   clean-up, registered when the manager is made, stops a running operation
//   and closes the connection (below);
// - connect, disconnect and the exit clean-up are serialised by one lock;
//   the held device is published under a second lock that is only ever held
//   for a moment, so a stop never waits for an open;
// - a device the manager has handed out is never deleted: when the manager
//   lets go of it (a failed re-probe, disconnect) it is disconnected and
//   retired (it refuses to connect again) but stays a valid object, so a
//   host record or a thread still holding its pointer reaches a device that
//   answers CONNECT_FAIL, never freed memory;
// - the device's own connection changes (connect, disconnect, retire) wait
//   for a running operation on it to end, so the open's re-probe never
//   closes a connection under a running enrolment or verification.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "FingerDevice.h"

class DeviceManager {
public:
    // Never null.
    static DeviceManager* getInstance();

    // Re-probes the held device (reconnecting it when the probe fails), or
    // enumerates and connects the first supported module. already_connected
    // is 1 when the held connection answered the probe. CONNECT_FAIL once the
    // exit clean-up has run.
    uint32_t connect(unsigned char& already_connected);
    // Closes the held device's connection and lets go of it (it is retired,
    // not deleted). Returns 0.
    long disconnect();
    // ARGUMENTBAD for a null out; else connect() and, on success, the held
    // device (still owned by the manager).
    uint32_t getDevice(FingerDevice** out, unsigned char& already_connected);

    // Discovery's firmware check (FingerDevice::try_update_firmware on the
    // first module found), serialised with connect and disconnect. While a
    // device is held it is skipped and returns 0: an operation may be
    // running on that connection, and a second connection sending the
    // module to its loader would end it; the held connection's own connect
    // ran the check, and every later connect runs it again.
    uint32_t updateFirmwareUnlessHeld(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context);

    // The device held now (null when none).
    FingerDevice* heldDevice();
    // Whether device is one this manager made and handed out (held now or
    // let go of): such a pointer is valid until the process ends.
    bool owns(const FingerDevice* device);

    // The exit clean-up: stops a running enrolment or verification on the
    // held device (waiting at most kExitStopWaitMs), then retires it (closing
    // its connection) once no operation uses it. When the operation does not
    // end in time its connection is left to it: the process ends anyway.
    // Later connects fail with CONNECT_FAIL.
    void shutdown();

    static constexpr long kExitStopWaitMs = 2000;

private:
    DeviceManager() = default;
    ~DeviceManager() = delete;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // With m_connectMutex held. connectLocked sets *out to the connected
    // device on success.
    uint32_t connectLocked(unsigned char& already_connected, FingerDevice** out);
    void disconnectLocked();

    std::mutex m_connectMutex;  // serialises connect, disconnect and shutdown
    std::mutex m_stateMutex;    // guards the fields below, held only briefly
    bool m_connected = false;
    bool m_closed = false;  // the exit clean-up has run
    FingerDevice* m_device = nullptr;
    std::vector<FingerDevice*> m_retired;  // let go of, kept until the process ends
};

// Process-wide owner of the one FingerDevice. Made on first use, deleted at
// process exit by a static collector that disconnects the device first.
#pragma once

#include <cstdint>
#include <vector>

#include "FingerDevice.h"

class DeviceManager {
public:
    static DeviceManager* getInstance();

    // Re-probes the held device (reconnecting it when the probe fails), or
    // enumerates and connects the first supported module. already_connected
    // is 1 when the held connection answered the probe.
    uint32_t connect(unsigned char& already_connected);
    // Closes the held device's connection and lets go of it. Returns 0.
    // The object itself stays alive (disconnected) until the manager is
    // deleted at exit: a host record or a stop request on another thread
    // may still hold its pointer.
    long disconnect();
    // ARGUMENTBAD for a null out; else connect() and, on success, the held
    // device (still owned by the manager).
    uint32_t getDevice(FingerDevice** out, unsigned char& already_connected);

    bool m_connected = false;
    FingerDevice* m_device = nullptr;

private:
    DeviceManager() = default;
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    class _GarbageCollector {
    public:
        ~_GarbageCollector();
    };
    std::vector<FingerDevice*> m_retired;  // let go of, deleted with the manager
    static DeviceManager* m_instance;
    static _GarbageCollector m_gc;
};

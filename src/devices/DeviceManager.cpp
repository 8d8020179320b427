// DeviceManager: holds the process's one FingerDevice across framework opens.
#include "DeviceManager.h"

#include <new>
#include <vector>

#include "vxbio_codes.h"
#include "vxbio_log.h"

namespace {
namespace R = COSRet;
const char* codeName(uint32_t code) { return VXBio_Util_GetCOSAPIRetString(static_cast<int>(code)); }
constexpr size_t kEnumCapacity = 256;
}  // namespace

DeviceManager* DeviceManager::m_instance = nullptr;
DeviceManager::_GarbageCollector DeviceManager::m_gc;

DeviceManager::_GarbageCollector::~_GarbageCollector() {
    if (DeviceManager::m_instance != nullptr) {
        DeviceManager::m_instance->disconnect();
        delete DeviceManager::m_instance;
        DeviceManager::m_instance = nullptr;
    }
}

DeviceManager::~DeviceManager() {
    disconnect();
    for (FingerDevice* d : m_retired) delete d;
    m_retired.clear();
}

DeviceManager* DeviceManager::getInstance() {
    if (m_instance == nullptr) m_instance = new (std::nothrow) DeviceManager();
    return m_instance;
}

long DeviceManager::disconnect() {
    VXBIO_LOG_ENTER();
    m_connected = false;
    if (m_device != nullptr) {
        m_device->disconnect();
        // Kept (disconnected) rather than deleted: another framework thread
        // may still reach it through the host record.
        try {
            m_retired.push_back(m_device);
        } catch (...) {
            delete m_device;
        }
    }
    m_device = nullptr;
    VXBIO_LOG_LEAVE(0);
    return 0;
}

uint32_t DeviceManager::connect(unsigned char& already_connected) {
    VXBIO_LOG_ENTER();
    already_connected = 0;
    if (m_connected) {
        if (m_device == nullptr) {
            VXBIO_LOG_LEAVE(0);
            return 0;
        }
        if (m_device->connect(already_connected, 0) == 0) {
            VXBIO_LOG_LEAVE(0);
            return 0;
        }
        disconnect();  // the held device could not be reached on its element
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
            m_device = device;
            rc = device->connect(already_connected, 1);
            VXBIO_LOG("connect return %s", codeName(rc));
            if (rc == 0) {
                m_connected = true;
            } else {
                delete device;  // never handed out
                m_device = nullptr;
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t DeviceManager::getDevice(FingerDevice** out, unsigned char& already_connected) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    if (out != nullptr) {
        rc = connect(already_connected);
        if (rc == 0) *out = m_device;
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

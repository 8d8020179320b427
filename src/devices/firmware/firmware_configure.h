// The driver's built-in firmware table: module firmware images with the name
// a configuration section selects them by and the version they carry, and
// the seam through which the update flow reaches the device library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "COSAPI.h"

class firmware_configure {
public:
    firmware_configure(const std::vector<unsigned char>& image, const std::string& name, const std::string& version);
    firmware_configure(const firmware_configure& other);
    ~firmware_configure();

    std::vector<unsigned char> m_image;  // empty: not built into this driver
    std::string m_name;
    std::string m_version;  // "V<major>.<minor>.<build>_<sub>|"
};

// The table, in this order: krv_3069, krv_3169, quarne_6335, quarne_6437,
// quarne_6738 (built when the library is loaded).
extern firmware_configure g_firmware_krv_3069;
extern firmware_configure g_firmware_krv_3169;
extern firmware_configure g_firmware_quarne_6335;
extern firmware_configure g_firmware_quarne_6437;
extern firmware_configure g_firmware_quarne_6738;
extern std::vector<firmware_configure> g_dev_fw_list;

// Progress of an image transfer, in percent (logged).
void update_firmware_callback(void* arg, unsigned long percent);

// The device-library calls the update flow makes, and its pauses. Production
// code uses the COSAPI_* entry points and real sleeps; tests replace them
// with vxbio_firmware_set_ops_for_testing (null restores the defaults).
struct vxbio_firmware_ops {
    uint32_t (*enumDevice)(_cosDeviceContext* ctx, _COSAPI_ENUM_ELEMENT* out, size_t* count);
    uint32_t (*connect)(const _COSAPI_ENUM_ELEMENT* element, _cosDeviceContext* ctx, _COSAPIContext** out);
    uint32_t (*disconnect)(_COSAPIContext* conn, _cosDeviceContext* ctx);
    uint32_t (*getDeviceInfo)(_COSAPIContext* conn, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info);
    uint32_t (*toLoader)(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b);
    uint32_t (*toLoaderV2)(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b);
    uint32_t (*updateCOS)(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                          ProgressCallback cb, void* cbArg);
    uint32_t (*clearCOS)(_COSAPIContext* conn, _cosDeviceContext* ctx);
    uint32_t (*downloadCOS)(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                            ProgressCallback cb, void* cbArg);
    void (*sleepMs)(unsigned milliseconds);
};
void vxbio_firmware_set_ops_for_testing(const vxbio_firmware_ops* ops);
const vxbio_firmware_ops& vxbio_firmware_default_ops();

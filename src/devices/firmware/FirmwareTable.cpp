// The built-in firmware table: names and versions of the module firmware the
// driver carries; the image bytes are embedded at build time (firmware.cmake).
#include <cstring>

#include "FirmwareImages.h"
#include "firmware_configure.h"
#include "vxbio_log.h"

firmware_configure::firmware_configure(const std::vector<unsigned char>& image, const std::string& name,
                                       const std::string& version)
    : m_image(image), m_name(name), m_version(version)
{
}

firmware_configure::firmware_configure(const firmware_configure& other) = default;
firmware_configure::~firmware_configure() = default;

namespace {

// The embedded image of a table entry, or an empty image when this build
// carries none.
std::vector<unsigned char> builtinImage(const char* name)
{
    size_t count = 0;
    const vxbio_builtin_image* images = vxbio_builtin_firmware_images(&count);
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(images[i].name, name) == 0 && images[i].data != nullptr)
            return std::vector<unsigned char>(images[i].data, images[i].data + images[i].size);
    }
    return {};
}

}  // namespace

// Constructed in this order, then copied into the table in the same order.
firmware_configure g_firmware_krv_3069(builtinImage("krv_3069"), "krv_3069", "V3.0.69_01|");
firmware_configure g_firmware_krv_3169(builtinImage("krv_3169"), "krv_3169", "V3.1.69_01|");
firmware_configure g_firmware_quarne_6335(builtinImage("quarne_6335"), "quarne_6335", "V6.3.35_01|");
firmware_configure g_firmware_quarne_6437(builtinImage("quarne_6437"), "quarne_6437", "V6.4.37_01|");
firmware_configure g_firmware_quarne_6738(builtinImage("quarne_6738"), "quarne_6738", "V6.7.38_01|");

std::vector<firmware_configure> g_dev_fw_list = {g_firmware_krv_3069, g_firmware_krv_3169, g_firmware_quarne_6335,
                                                 g_firmware_quarne_6437, g_firmware_quarne_6738};

void update_firmware_callback(void*, unsigned long percent)
{
    VXBIO_LOG("update firmware: %lu", percent);
}

// TEMPORARY stand-in until the built-in firmware table and its update flow
// (src/devices/firmware/) land: no update is ever due. Delete this file in
// the commit that adds the real definitions.
#include "FingerDevice.h"

uint32_t FingerDevice::try_update_firmware(_COSAPI_ENUM_ELEMENT&, _cosDeviceContext&) { return 0; }
uint32_t FingerDevice::try_download_firmware(_COSAPI_ENUM_ELEMENT&, _cosDeviceContext&) { return 0; }
bool FingerDevice::check_need_update(const char*, const char*) { return false; }
bool FingerDevice::is_to_loader_new_version(const char*) { return false; }
bool FingerDevice::parse_ver_string(const char*, unsigned char*, unsigned char*, unsigned char*, unsigned char*) {
    return false;
}

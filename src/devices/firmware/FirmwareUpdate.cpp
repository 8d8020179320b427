// Firmware update of the fingerprint module from the built-in table, in two
// passes: a module in application mode whose firmware differs from the
// configured image only in its build number is sent to its boot loader (the
// caller is told to come back with FILE_NOT_FOUND); the next pass finds the
// loader, writes the image, re-enumerates the module and records the update
// in the configuration's operation log. Also the firmware download through
// the raw loader, and the version helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CommUtil.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "firmware_configure.h"
#include "vxbio_log.h"
#include "vxbio_ops.h"

namespace {

void realSleep(unsigned ms)
{
    CommUtil_Sleep(static_cast<int>(ms));
}

const vxbio_firmware_ops kDefaultOps = {
    COSAPI_EnumDevice,          COSAPI_Connect,         COSAPI_DisConnect,
    COSAPI_GetDeviceInfo,       COSAPI_FPModule_ToLoader, COSAPI_FPModule_ToLoader_V2,
    COSAPI_FPModule_UpdateCOS,  COSAPI_FPModule_ClearCOS, COSAPI_FPModule_DownloadCOS,
    realSleep,
};
const vxbio_firmware_ops* g_ops = &kDefaultOps;

constexpr size_t kEnumCapacity = 256;
constexpr size_t kTransferTries = 2;
constexpr uint32_t kFirmwareVersionFlag = 0x8000;
constexpr size_t kMaxVersionField = 15;

struct Version {
    unsigned char major, minor, build, sub;
};

// One number of a version text: the digits up to `delimiter`, at most 15 of
// them, stored as their low 8 bits. Advances `p` past the delimiter.
bool parseField(const char*& p, char delimiter, unsigned char& out)
{
    const char* end = strchr(p, delimiter);
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(end - p);
    if (length == 0 || length > kMaxVersionField) return false;
    unsigned long value = 0;
    for (const char* c = p; c < end; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    out = static_cast<unsigned char>(value & 0xFF);
    p = end + 1;
    return true;
}

// "V<major>.<minor>.<build>_<sub>|"; the first character is not read.
bool parseVersion(const char* text, Version& v, unsigned char* stored[4] = nullptr)
{
    if (text == nullptr || text[0] == '\0') return false;
    const char* p = text + 1;
    unsigned char* fields[4] = {&v.major, &v.minor, &v.build, &v.sub};
    const char delimiters[4] = {'.', '.', '_', '|'};
    for (int i = 0; i < 4; ++i) {
        if (!parseField(p, delimiters[i], *fields[i])) return false;
        if (stored != nullptr && stored[i] != nullptr) *stored[i] = *fields[i];
    }
    return true;
}

// What differs between the update through the loader and the download
// through the raw loader.
struct FlowKind {
    const char* function;  // for the log lines
    bool update;           // true: update (to loader, then write); false: download (erase, then write)
    bool (*valid)(const DevConfigSupportCOSType*);
    bool (*done)();
    void (*record)();
    const std::string& (*imageName)(const DevConfigSupportCOSType*);
    const std::vector<_COSAPI_COSTYPE>& (*loaderTypes)(const DevConfigSupportCOSType*);
    const char* notValidLog;
    const char* doneLog;
    const char* noNeedLog;
    const char* noLoaderLog;
    const char* loaderConnectedLog;
    const char* transferFailedLog;
    const char* successLog;
};

const FlowKind kUpdate = {
    "try_update_firmware",
    true,
    [](const DevConfigSupportCOSType* s) { return s->get_update_firmware_valid(); },
    VXBio_Util_GetUpdateFWFlag,
    VXBio_Util_SetUpdateFWFlag,
    [](const DevConfigSupportCOSType* s) -> const std::string& { return s->get_update_fw_name(); },
    [](const DevConfigSupportCOSType* s) -> const std::vector<_COSAPI_COSTYPE>& { return s->get_loader_cos_types(); },
    "m_update_firmware_valid == 0",
    "already updated firmware",
    "firmware do not need to update.",
    "enum found no loader device",
    "connect loader success",
    "update cos faild(%zu/%zu): 0x%x",
    "update firmware success",
};

const FlowKind kDownload = {
    "try_download_firmware",
    false,
    [](const DevConfigSupportCOSType* s) { return s->get_download_firmware_valid(); },
    VXBio_Util_GetDownloadFWFlag,
    VXBio_Util_SetDownloadFWFlag,
    [](const DevConfigSupportCOSType* s) -> const std::string& { return s->get_download_fw_name(); },
    [](const DevConfigSupportCOSType* s) -> const std::vector<_COSAPI_COSTYPE>& {
        return s->get_raw_loader_cos_types();
    },
    "m_download_firmware_valid == 0",
    "already downloaded firmware",
    "firmware do not need to download.",
    "enum found no raw loader device",
    "connect raw loader success",
    "download cos faild(%zu/%zu): 0x%x",
    "download firmware success",
};

// Where a loader or an updated module may be taken from. On a serial line
// every port enumerates under every serial COS type, so an element's type
// says nothing about the device on that port: the module's loader, and the
// module after its update, are looked for on the module's own line only, and
// no other device's port is ever connected or written to. Elsewhere (USB)
// the loader comes up at another place on the bus: any place will do.
struct Place {
    bool anywhere = true;
    std::vector<std::string> paths;

    bool allows(const _COSAPI_ENUM_ELEMENT& e) const
    {
        if (anywhere) return true;
        for (const std::string& p : paths)
            if (strncmp(p.c_str(), e.name, sizeof(e.name)) == 0) return true;
        return false;
    }
};

bool onSerialLines(DevConfigAll* config)
{
    return config != nullptr && config->getHardwareType() == DEV_CONFIG_HW_UART;
}

// The module's own line on serial hardware; anywhere otherwise.
Place placeOf(DevConfigAll* config, const _COSAPI_ENUM_ELEMENT& element)
{
    Place place;
    if (onSerialLines(config)) {
        place.anywhere = false;
        place.paths.emplace_back(element.name, strnlen(element.name, sizeof(element.name)));
    }
    return place;
}

// The configured lines on serial hardware (no module element is known yet);
// anywhere otherwise.
Place configuredPlaces(DevConfigAll* config)
{
    Place place;
    if (onSerialLines(config)) {
        place.anywhere = false;
        for (size_t i = 0; i < config->getUartPathCount(); ++i) place.paths.push_back(config->getUartPath(i));
    }
    return place;
}

// The first enumerated element at an allowed place whose COS type is in
// `types`.
uint32_t findElement(_cosDeviceContext& context, const std::vector<_COSAPI_COSTYPE>& types, const Place& place,
                     _COSAPI_ENUM_ELEMENT& out, const char* emptyLog, const char* noneLog)
{
    std::vector<_COSAPI_ENUM_ELEMENT> list(kEnumCapacity);
    size_t n = list.size();
    uint32_t rc = g_ops->enumDevice(&context, list.data(), &n);
    if (rc != COSRet::OK) return rc;
    if (n == 0) {
        VXBIO_LOG("%s", emptyLog);
        return COSRet::ENUM_FAIL;
    }
    n = n < list.size() ? n : list.size();
    for (size_t i = 0; i < n; ++i) {
        list[i].name[sizeof(list[i].name) - 1] = '\0';
        if (!place.allows(list[i])) continue;
        for (_COSAPI_COSTYPE t : types) {
            if (list[i].type == t) {
                out = list[i];
                return COSRet::OK;
            }
        }
    }
    VXBIO_LOG("%s", noneLog);
    return COSRet::ENUM_FAIL;
}

// A module sent to its loader leaves the bus and comes back under the
// loader's ids, at another place: its application element can no longer be
// connected at all. True (with the loader in `out`) when one enumeration no
// longer lists `element` (its type at its place) and lists an element of one
// of the loader `types`; the first such element is taken, as after a refused
// connect.
bool loaderInsteadOf(_cosDeviceContext& context, const _COSAPI_ENUM_ELEMENT& element,
                     const std::vector<_COSAPI_COSTYPE>& types, const Place& place, _COSAPI_ENUM_ELEMENT& out)
{
    std::vector<_COSAPI_ENUM_ELEMENT> list(kEnumCapacity);
    size_t n = list.size();
    if (g_ops->enumDevice(&context, list.data(), &n) != COSRet::OK) return false;
    n = n < list.size() ? n : list.size();
    const _COSAPI_ENUM_ELEMENT* loader = nullptr;
    for (size_t i = 0; i < n; ++i) {
        list[i].name[sizeof(list[i].name) - 1] = '\0';
        if (list[i].type == element.type && strncmp(list[i].name, element.name, sizeof(element.name)) == 0)
            return false;  // still there: the failure is the module's own
        if (!place.allows(list[i])) continue;
        for (_COSAPI_COSTYPE t : types)
            if (loader == nullptr && list[i].type == t) loader = &list[i];
    }
    if (loader == nullptr) return false;
    VXBIO_LOG("the module left the bus; a loader is on it");
    out = *loader;
    return true;
}

const DevConfigSupportCOSType* sectionOf(DevConfigAll* config, _COSAPI_COSTYPE type)
{
    for (size_t i = 0; i < config->getSupportCOSTypeCount(); ++i)
        if (config->getSupportCOSType(i)->getCOSType() == type) return config->getSupportCOSType(i);
    return nullptr;
}

uint32_t currentConfig(DevConfigAll** config)
{
    ConfigManager* manager = ConfigManager::getInstance();
    return manager == nullptr ? static_cast<uint32_t>(COSRet::HOST_MEMORY) : manager->getCurConfig(config);
}

// The section's image from the built-in table: FILE_NOT_FOUND when the table
// has no such name or this build carries no image for it.
uint32_t imageOf(const FlowKind& kind, const DevConfigSupportCOSType* section, const firmware_configure** out)
{
    const firmware_configure* entry = nullptr;
    for (const firmware_configure& f : g_dev_fw_list) {
        if (f.m_name == kind.imageName(section)) {
            entry = &f;
            break;
        }
    }
    if (entry == nullptr) {
        VXBIO_LOG("firmware config not found");
        return COSRet::FILE_NOT_FOUND;
    }
    if (entry->m_image.empty()) {
        // The table names it, but this build of the driver carries no image.
        VXBIO_LOG("firmware config not found: image %s is not built into this driver", entry->m_name.c_str());
        return COSRet::FILE_NOT_FOUND;
    }
    VXBIO_LOG("found firmware config: %s", entry->m_name.c_str());
    *out = entry;
    return COSRet::OK;
}

// One transfer of the image through the loader at `loader`. `connected` says
// whether the loader took the connection (a refused connect is not a try).
uint32_t transferOnce(const FlowKind& kind, const firmware_configure& entry, _COSAPI_ENUM_ELEMENT& loader,
                      _cosDeviceContext& context, bool& connected)
{
    _COSAPIContext* h = nullptr;
    uint32_t rc = g_ops->connect(&loader, &context, &h);
    connected = rc == COSRet::OK;
    if (!connected) return rc;
    VXBIO_LOG("%s", kind.loaderConnectedLog);
    rc = kind.update ? g_ops->updateCOS(h, &context, entry.m_image.data(), entry.m_image.size(),
                                        update_firmware_callback, nullptr)
                     : g_ops->downloadCOS(h, &context, entry.m_image.data(), entry.m_image.size(),
                                          update_firmware_callback, nullptr);
    g_ops->disconnect(h, &context);
    return rc;
}

// After a good transfer: the module restarts; an update finds it again under
// its own COS type (`element` follows it), and the flow is recorded.
uint32_t afterTransfer(const FlowKind& kind, _COSAPI_COSTYPE ownType, const Place& place,
                       _COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    VXBIO_LOG("%s", kind.successLog);
    g_ops->sleepMs(1100);
    if (kind.update) {
        _COSAPI_ENUM_ELEMENT target{};
        uint32_t rc = findElement(context, std::vector<_COSAPI_COSTYPE>{ownType}, place, target,
                                  "enum found no target device", "enum found no loader device");
        if (rc != COSRet::OK) return rc;
        element = target;
    }
    kind.record();
    return COSRet::OK;
}

// Counts a failed transfer; true when the flow gives up (with that code).
bool giveUp(const FlowKind& kind, size_t& failedTransfers, uint32_t rc)
{
    ++failedTransfers;
    VXBIO_LOG(kind.transferFailedLog, failedTransfers, kTransferTries, rc);
    return failedTransfers >= kTransferTries;
}

uint32_t runFlow(const FlowKind& kind, _COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    DevConfigAll* config = nullptr;
    uint32_t rc = currentConfig(&config);
    if (rc != COSRet::OK) return rc;

    const DevConfigSupportCOSType* section = sectionOf(config, element.type);
    if (section == nullptr) return COSRet::NOT_SUPPORTED;
    if (!kind.valid(section)) {
        VXBIO_LOG("%s", kind.notValidLog);
        return COSRet::OK;
    }
    if (kind.done()) {
        VXBIO_LOG("%s", kind.doneLog);
        return COSRet::OK;
    }
    const firmware_configure* entry = nullptr;
    rc = imageOf(kind, section, &entry);
    if (rc != COSRet::OK) return rc;

    const _COSAPI_COSTYPE ownType = element.type;
    const Place place = placeOf(config, element);
    size_t failedTransfers = 0;
    for (;;) {
        _COSAPIContext* h = nullptr;
        rc = g_ops->connect(&element, &context, &h);
        if (rc == COSRet::OK) {
            // The module runs its application firmware: compare the versions.
            _COSAPI_DevInfo info{};
            uint32_t irc = g_ops->getDeviceInfo(h, &context, kFirmwareVersionFlag, &info);
            if (irc != COSRet::OK && kind.update) {
                g_ops->disconnect(h, &context);
                return irc;
            }
            if (irc == COSRet::OK) {
                info.szFirmwareVersion[sizeof(info.szFirmwareVersion) - 1] = '\0';
                VXBIO_LOG("dest version: %s, device module version: %s", entry->m_version.c_str(),
                          info.szFirmwareVersion);
                if (!FingerDevice::check_need_update(entry->m_version.c_str(), info.szFirmwareVersion)) {
                    VXBIO_LOG("%s", kind.noNeedLog);
                    g_ops->disconnect(h, &context);
                    return COSRet::OK;
                }
            }
            if (kind.update) {
                if (FingerDevice::is_to_loader_new_version(info.szFirmwareVersion))
                    (void)g_ops->toLoaderV2(h, &context, 0, 0);
                else
                    (void)g_ops->toLoader(h, &context, 0, 0);
                VXBIO_LOG("to loader success");
                g_ops->disconnect(h, &context);
                g_ops->sleepMs(1100);
                VXBIO_LOG("return file not found, as need replugin");
                return COSRet::FILE_NOT_FOUND;
            }
            // Download: erase the firmware (or it is already unusable), then
            // go on to the raw loader.
            if (irc == COSRet::OK) (void)g_ops->clearCOS(h, &context);
            g_ops->disconnect(h, &context);
            if (irc == COSRet::OK) g_ops->sleepMs(800);
        }
        // The module is in its loader: it refuses the application's connect
        // at its place, or it left that place for the loader's.
        _COSAPI_ENUM_ELEMENT loader{};
        if (rc == COSRet::OK || rc == COSRet::DEV_STATE_INVALID) {
            rc = findElement(context, kind.loaderTypes(section), place, loader, kind.noLoaderLog, kind.noLoaderLog);
            if (rc != COSRet::OK) return rc;
        } else if (!kind.update || !loaderInsteadOf(context, element, kind.loaderTypes(section), place, loader)) {
            VXBIO_LOG("connect failed, iRtn = 0x%x", rc);
            return rc;
        }
        bool connected = false;
        rc = transferOnce(kind, *entry, loader, context, connected);
        if (!connected) return rc;
        if (rc != COSRet::OK) {
            if (giveUp(kind, failedTransfers, rc)) return rc;
            continue;
        }
        return afterTransfer(kind, ownType, place, element, context);
    }
}

// The second pass when the module's own element is gone: enumeration lists
// no module of a supported COS type, only a loader. The first section (in
// configuration order) whose update is due and whose loader types include an
// enumerated element names the loader; `section` is null when there is none.
// A supported module on the bus is never passed over for a loader. Only
// elements at `place` are looked at.
uint32_t pendingLoader(DevConfigAll* config, _cosDeviceContext& context, const Place& place,
                       const DevConfigSupportCOSType** section, _COSAPI_ENUM_ELEMENT& loader)
{
    *section = nullptr;
    if (kUpdate.done()) {
        VXBIO_LOG("%s", kUpdate.doneLog);
        return COSRet::OK;
    }
    std::vector<_COSAPI_ENUM_ELEMENT> list(kEnumCapacity);
    size_t n = list.size();
    uint32_t rc = g_ops->enumDevice(&context, list.data(), &n);
    if (rc != COSRet::OK) return rc;
    n = n < list.size() ? n : list.size();
    for (size_t i = 0; i < n; ++i) {
        list[i].name[sizeof(list[i].name) - 1] = '\0';
        if (!place.allows(list[i])) continue;
        if (sectionOf(config, list[i].type) != nullptr) {
            VXBIO_LOG("a supported module is on the bus: %s", list[i].name);
            return COSRet::OK;
        }
    }
    for (size_t s = 0; s < config->getSupportCOSTypeCount(); ++s) {
        const DevConfigSupportCOSType* candidate = config->getSupportCOSType(s);
        if (!kUpdate.valid(candidate)) continue;
        for (size_t i = 0; i < n; ++i) {
            if (!place.allows(list[i])) continue;
            for (_COSAPI_COSTYPE t : kUpdate.loaderTypes(candidate)) {
                if (list[i].type != t) continue;
                VXBIO_LOG("loader %s (COS type %d) waits for the image of COS type %d", list[i].name,
                          static_cast<int>(t), static_cast<int>(candidate->getCOSType()));
                *section = candidate;
                loader = list[i];
                return COSRet::OK;
            }
        }
    }
    return COSRet::OK;
}

uint32_t updateFromLoader(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    DevConfigAll* config = nullptr;
    uint32_t rc = currentConfig(&config);
    if (rc != COSRet::OK) return rc;
    const DevConfigSupportCOSType* section = nullptr;
    _COSAPI_ENUM_ELEMENT loader{};
    const Place place = configuredPlaces(config);
    rc = pendingLoader(config, context, place, &section, loader);
    if (rc != COSRet::OK) return rc;
    if (section == nullptr) {
        VXBIO_LOG("%s", kUpdate.noLoaderLog);
        return COSRet::ENUM_FAIL;
    }
    const firmware_configure* entry = nullptr;
    rc = imageOf(kUpdate, section, &entry);
    if (rc != COSRet::OK) return rc;
    size_t failedTransfers = 0;
    for (;;) {
        bool connected = false;
        rc = transferOnce(kUpdate, *entry, loader, context, connected);
        if (!connected) return rc;
        if (rc == COSRet::OK) return afterTransfer(kUpdate, section->getCOSType(), place, element, context);
        if (giveUp(kUpdate, failedTransfers, rc)) return rc;
    }
}

uint32_t runLogged(const char* function, uint32_t (*flow)(_COSAPI_ENUM_ELEMENT&, _cosDeviceContext&),
                   _COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    VXBIO_LOG("enter function %s", function);
    uint32_t rc;
    try {
        rc = flow(element, context);
    } catch (...) {
        rc = COSRet::HOST_MEMORY;
    }
    VXBIO_LOG("leave function %s, return code 0x%x", function, rc);
    return rc;
}

}  // namespace

const vxbio_firmware_ops& vxbio_firmware_default_ops()
{
    return kDefaultOps;
}

void vxbio_firmware_set_ops_for_testing(const vxbio_firmware_ops* ops)
{
    g_ops = ops != nullptr ? ops : &kDefaultOps;
}

uint32_t FingerDevice::try_update_firmware(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    return runLogged(kUpdate.function, [](_COSAPI_ENUM_ELEMENT& e, _cosDeviceContext& c) { return runFlow(kUpdate, e, c); },
                     element, context);
}

uint32_t FingerDevice::try_update_firmware_in_loader(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    return runLogged("try_update_firmware_in_loader", updateFromLoader, element, context);
}

bool FingerDevice::has_pending_loader(_cosDeviceContext& context)
{
    try {
        DevConfigAll* config = nullptr;
        const DevConfigSupportCOSType* section = nullptr;
        _COSAPI_ENUM_ELEMENT loader{};
        return currentConfig(&config) == COSRet::OK &&
               pendingLoader(config, context, configuredPlaces(config), &section, loader) == COSRet::OK &&
               section != nullptr;
    } catch (...) {
        return false;
    }
}

uint32_t FingerDevice::try_download_firmware(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context)
{
    return runLogged(kDownload.function,
                     [](_COSAPI_ENUM_ELEMENT& e, _cosDeviceContext& c) { return runFlow(kDownload, e, c); }, element,
                     context);
}

bool FingerDevice::check_need_update(const char* target_version, const char* module_version)
{
    Version target{}, module{};
    if (!parseVersion(target_version, target) || !parseVersion(module_version, module)) return false;
    return target.major == module.major && target.minor == module.minor && target.build != module.build;
}

bool FingerDevice::is_to_loader_new_version(const char* module_version)
{
    Version v{};
    if (!parseVersion(module_version, v)) return false;
    return v.major == 3 && (v.minor == 0 || v.minor == 1) && v.build > 67;
}

bool FingerDevice::parse_ver_string(const char* text, unsigned char* major, unsigned char* minor,
                                    unsigned char* build, unsigned char* sub)
{
    if (text == nullptr || major == nullptr || minor == nullptr || build == nullptr || sub == nullptr) return false;
    Version v{};
    unsigned char* stored[4] = {major, minor, build, sub};
    return parseVersion(text, v, stored);
}

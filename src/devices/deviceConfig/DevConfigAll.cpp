/*
 * Turns the driver's configuration JSON into a DevConfigAll and its parts (USB ids, driver
 * settings, supported COS types, operation-log entries), and adds new operation-log entries to the
 * held text. Each part's parseJson starts with beginParse, reads its members through helpers that
 * record the first refused key in a fault string, and on any refusal clears itself and returns
 * IN_DATA_INVALID; only a full success calls setParsed. DevConfigAll reads nested parts by
 * printing each JSON element back to text and handing it to that part's own parseJson, so a nested
 * fault comes back prefixed with the element's name. appendOpLog reparses the held text, puts the
 * entry first, and changes the object only after every step that can fail has passed.
 */
#include "DevConfigAll.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "COSCommon.h"
#include "CommUtil.h"
#include "JsonUtil.h"
#include "vxbio_log.h"

using namespace vxbio_json;

namespace {

// The code for every refusal in this file; the exceptions are a null text (ARGUMENTBAD) and
// allocation failures in appendOpLog (HOST_MEMORY).
constexpr unsigned kInvalid = COSRet::IN_DATA_INVALID;

// Records why the member `key` of `object` was refused (missing, or of
// another type than `expected`); false, for the callers' chains.
bool refuse(std::string& fault, const cJSON* object, const std::string& key, const char* expected)
{
    // The item, possibly null, is passed on so the fault can tell a missing key from one of the
    // wrong type.
    fault = typeFault(key, expected, cJSON_GetObjectItem(object, key.c_str()));
    return false;
}

// Reads the member `key` of `object` as a string; false when missing or not a string.
bool readString(const cJSON* object, const char* key, std::string& out, std::string& fault)
{
    const cJSON* item = stringItem(object, key);
    if (item == nullptr) return refuse(fault, object, key, "string");
    out = item->valuestring;
    return true;
}

// Reads the member `key` of `object` as an integer of T's range; false when
// missing, not a number, or a number that is no such integer.
template <typename T>
bool readNumber(const cJSON* object, const char* key, T& out, std::string& fault)
{
    return integerOf(cJSON_GetObjectItem(object, key), key, out, fault);
}

// An optional integer: absent leaves `out` (and gives true); present with
// another type or out of range gives false.
template <typename T>
bool readOptionalNumber(const cJSON* object, const char* key, T& out, std::string& fault, bool* present = nullptr)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // *present reports only whether the key exists: it is true even when the value is then
    // refused, but a refusal makes every caller clear the whole part anyway.
    if (present != nullptr) *present = item != nullptr;
    if (item == nullptr) return true;
    return integerOf(item, key, out, fault);
}

// A 16-bit USB id from its hex text: the first two decoded bytes, most
// significant first. Text that decodes to fewer than two bytes (or more than
// four) is refused.
bool decodeUsbId(const char* key, const std::string& text, uint16_t& out, std::string& fault)
{
    byte bytes[4] = {0, 0, 0, 0};
    // In: the buffer's capacity (4); out: how many bytes were decoded, which the check below needs
    // to be at least 2.
    size_t length = sizeof(bytes);
    if (CommUtil_String2Hex(text.c_str(), bytes, &length) != COMMUTIL_OK || length < 2) {
        fault = std::string(key) + ": not a USB id (4 hex digits)";
        return false;
    }
    // Decoded bytes {0x1a, 0x2b} give 0x1a << 8 | 0x2b = 0x1a2b; any third or fourth byte is
    // ignored.
    out = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

// Parses `text` into a tree; the common start of every part's parseJson. An
// object that has a key twice is refused here: the driver would read one
// and the next rewrite would keep both.
unsigned beginParse(JsonObject& part, const char* text, Tree& tree, std::string& fault)
{
    // Cleared first so a successful parse leaves no fault from an earlier call.
    fault.clear();
    if (text == nullptr) {
        fault = "no text";
        return COSRet::ARGUMENTBAD;
    }
    // A part parsed before is emptied first; otherwise list members such as DevConfigAll's
    // vectors, filled by push_back, would keep the old entries next to the new ones.
    if (part.isParsed()) part.clear();
    tree = parseText(text, fault);
    if (!tree) return kInvalid;
    // Only an object is checked for repeated keys; any other top level goes on to the caller,
    // whose readers then refuse it.
    if (cJSON_IsObject(tree.get())) fault = duplicateKeyFault(tree.get());
    if (fault.empty()) return COSRet::OK;
    // On a fault the tree is dropped, so the caller never reads a tree that was refused.
    tree.reset();
    return kInvalid;
}

// Prints `element` and parses the printed text into a new part of type T.
// `name` is how a fault names the element ("usb_id_table[1]").
template <typename T>
unsigned parsePart(const cJSON* element, T*& out, const std::string& name, std::string& fault)
{
    out = nullptr;
    if (!cJSON_IsObject(element)) {
        fault = typeFault(name, "object", element);
        return kInvalid;
    }
    // Printing the element back to text lets every part keep one entry point, parseJson(text);
    // this also runs the duplicate-key check again on the element alone.
    PrintedText printed(cJSON_Print(element));
    if (!printed) {
        fault = name + ": out of memory";
        return kInvalid;
    }
    // The new part belongs to the caller only through out on success; on failure it is deleted
    // here and out stays null.
    T* part = new T();
    unsigned rc = part->parseJson(printed.get());
    if (rc != COSRet::OK) {
        // The nested fault gets the element's name in front, e.g. "usb_id_table[1]." followed by
        // the part's own fault about its key.
        fault = name + "." + part->getParseFault();
        delete part;
        return rc;
    }
    out = part;
    return COSRet::OK;
}

// Every element of the array `key` of `object` as a new part appended to
// `out`; the first failure stops with its code.
template <typename T>
unsigned parseParts(const cJSON* object, const char* key, std::vector<T*>& out, std::string& fault)
{
    const cJSON* array = arrayItem(object, key);
    if (array == nullptr) {
        // refuse's false is not needed here; the array's absence is reported with kInvalid.
        refuse(fault, object, key, "array");
        return kInvalid;
    }
    const cJSON* element = nullptr;
    size_t i = 0;
    cJSON_ArrayForEach(element, array)
    {
        T* part = nullptr;
        // i counts elements from 0, so the second element is named "[1]".
        unsigned rc = parsePart(element, part, std::string(key) + "[" + std::to_string(i++) + "]", fault);
        // Parts already appended stay in out; every caller then clears, which deletes them.
        if (rc != COSRet::OK) return rc;
        out.push_back(part);
    }
    return COSRet::OK;
}

// Every element of the array `key` of `object` converted and appended to
// `out`; false when there is no such array or at the first element `convert`
// refuses (it is given the element's name for its fault).
template <typename T, typename Convert>
bool readValues(const cJSON* object, const char* key, Convert convert, std::vector<T>& out, std::string& fault)
{
    const cJSON* array = arrayItem(object, key);
    if (array == nullptr) return refuse(fault, object, key, "array");
    const cJSON* element = nullptr;
    size_t i = 0;
    cJSON_ArrayForEach(element, array)
    {
        T value{};
        if (!convert(element, std::string(key) + "[" + std::to_string(i++) + "]", value, fault)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

template <typename T>
bool readIntegers(const cJSON* object, const char* key, std::vector<T>& out, std::string& fault)
{
    // integerOf<T> fits the converter's shape (element, name, value, fault).
    return readValues(object, key, integerOf<T>, out, fault);
}

bool readCOSTypeList(const cJSON* object, const char* key, std::vector<_COSAPI_COSTYPE>& out, std::string& fault)
{
    // Unlike readIntegers, which only appends, the list is emptied first so a reparse does not add
    // to it.
    out.clear();
    return readIntegers(object, key, out, fault);
}

template <typename T>
void deleteAll(std::vector<T*>& list)
{
    // The vector owns its parts: each is deleted before the pointers are dropped.
    for (T* p : list) delete p;
    list.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
void DevConfigUSBID::clear()
{
    resetParsed();
    m_vid = m_pid = 0;
    m_desc.clear();
}

unsigned int DevConfigUSBID::parseJson(const char* text)
{
    Tree root;
    unsigned rc = beginParse(*this, text, root, m_fault);
    if (rc != COSRet::OK) return rc;
    const cJSON* o = root.get();
    std::string vid, pid;
    // The hex texts are decoded only after all three strings were read, so a missing key is
    // reported before a bad id.
    if (!readString(o, "vid", vid, m_fault) || !readString(o, "pid", pid, m_fault) ||
        !readString(o, "description", m_desc, m_fault) || !decodeUsbId("vid", vid, m_vid, m_fault) ||
        !decodeUsbId("pid", pid, m_pid, m_fault)) {
        // A refused text leaves the part empty rather than half-filled.
        clear();
        return kInvalid;
    }
    setParsed(text);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
void DevConfigDriverConfig::clear()
{
    resetParsed();
    m_deviceName.clear();
    m_fullName.clear();
    m_biotype = m_stotype = m_eigtype = m_vertype = m_idtype = m_bustype = 0;
}

unsigned int DevConfigDriverConfig::parseJson(const char* text)
{
    Tree root;
    unsigned rc = beginParse(*this, text, root, m_fault);
    if (rc != COSRet::OK) return rc;
    const cJSON* o = root.get();
    std::string& f = m_fault;
    if (!readString(o, "device_name", m_deviceName, f) || !readString(o, "full_name", m_fullName, f) ||
        !readNumber(o, "biotype", m_biotype, f) || !readNumber(o, "stotype", m_stotype, f) ||
        !readNumber(o, "eigtype", m_eigtype, f) || !readNumber(o, "vertype", m_vertype, f) ||
        !readNumber(o, "idtype", m_idtype, f) || !readNumber(o, "bustype", m_bustype, f)) {
        clear();
        return kInvalid;
    }
    setParsed(text);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
void DevConfigSupportCOSType::resetFields()
{
    m_cos_type = 0;
    m_sn_binding = 0;
    m_max_user_record_count = 0;
    m_max_total_record_count = 0;
    m_start_enroll_id = 0;
    m_start_enroll_id_valid = false;
    // The only field not reset to zero: an absent sync_device_records means records are synced.
    m_sync_device_records = 1;
    m_update_firmware_valid = false;
    m_loader_cos_types.clear();
    m_update_fw_name.clear();
    m_download_firmware_valid = false;
    m_raw_loader_cos_types.clear();
    m_download_fw_name.clear();
    m_record_is_vector = 0;
    m_support_usb_selective_suspend = 0;
    m_verify_before_enroll = 0;
}

void DevConfigSupportCOSType::clear()
{
    resetParsed();
    resetFields();
}

unsigned int DevConfigSupportCOSType::parseJson(const char* text)
{
    Tree root;
    unsigned rc = beginParse(*this, text, root, m_fault);
    if (rc != COSRet::OK) return rc;
    // Reset after beginParse because beginParse empties only a part already parsed; this way every
    // optional key that is absent gets its default on each parse.
    resetFields();
    const cJSON* o = root.get();
    std::string& f = m_fault;
    // Read as wide integers so any integer value counts as the flag: nonzero means on.
    int64_t updateValid = 0, downloadValid = 0;
    bool ok = readNumber(o, "cos_type", m_cos_type, f) && readNumber(o, "sn_binding", m_sn_binding, f) &&
              readNumber(o, "max_user_record_count", m_max_user_record_count, f) &&
              readNumber(o, "max_total_record_count", m_max_total_record_count, f) &&
              readOptionalNumber(o, "start_enroll_id", m_start_enroll_id, f, &m_start_enroll_id_valid) &&
              readOptionalNumber(o, "sync_device_records", m_sync_device_records, f) &&
              readOptionalNumber(o, "update_firmware_valid", updateValid, f);
    // loader_cos_types and update_fw_name are required only when update_firmware_valid is nonzero;
    // with 0 or no flag they are not read even when present.
    if (ok && updateValid != 0) {
        m_update_firmware_valid = true;
        ok = readCOSTypeList(o, "loader_cos_types", m_loader_cos_types, f) &&
             readString(o, "update_fw_name", m_update_fw_name, f);
    }
    // Each later read runs only while ok holds, so the fault names the first key refused.
    ok = ok && readOptionalNumber(o, "download_firmware_valid", downloadValid, f);
    if (ok && downloadValid != 0) {
        m_download_firmware_valid = true;
        // Same rule as above: raw_loader_cos_types and download_fw_name are read only when
        // download_firmware_valid is nonzero.
        ok = readCOSTypeList(o, "raw_loader_cos_types", m_raw_loader_cos_types, f) &&
             readString(o, "download_fw_name", m_download_fw_name, f);
    }
    ok = ok && readOptionalNumber(o, "record_is_vector", m_record_is_vector, f) &&
         readOptionalNumber(o, "support_usb_selective_suspend", m_support_usb_selective_suspend, f) &&
         readOptionalNumber(o, "verify_before_enroll", m_verify_before_enroll, f);
    if (!ok) {
        clear();
        return kInvalid;
    }
    setParsed(text);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
void DevConfigOpLog::clear()
{
    resetParsed();
    m_sn.clear();
    m_operation.clear();
    m_timestamp.clear();
}

unsigned int DevConfigOpLog::parseJson(const char* text)
{
    Tree root;
    unsigned rc = beginParse(*this, text, root, m_fault);
    if (rc != COSRet::OK) return rc;
    const cJSON* o = root.get();
    if (!readString(o, "device_sn", m_sn, m_fault) || !readString(o, "operation", m_operation, m_fault) ||
        !readString(o, "timestamp", m_timestamp, m_fault)) {
        clear();
        return kInvalid;
    }
    setParsed(text);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
DevConfigAll::~DevConfigAll()
{
    // Clearing deletes the owned parts (USB ids, driver config, COS types, operation logs).
    clear();
}

void DevConfigAll::clear()
{
    resetParsed();
    m_hwType = DEV_CONFIG_HW_INVALID;
    deleteAll(m_usbIds);
    // The driver-config part is owned as well; the pointer is reset so a second clear does not
    // delete it twice.
    delete m_driverConfig;
    m_driverConfig = nullptr;
    m_pids.clear();
    deleteAll(m_cosTypes);
    deleteAll(m_opLogs);
    m_baudrate = 0;
    m_uartPaths.clear();
    m_biosFingers.clear();
}

const char* DevConfigAll::getHwTypeString(_devConfigHardwareType type)
{
    switch (type) {
    case DEV_CONFIG_HW_USB:
        return "usb";
    case DEV_CONFIG_HW_UART:
        return "uart";
    default:
        return "invalid";
    }
}

_devConfigHardwareType DevConfigAll::getHwTypeFromString(const char* text)
{
    if (text == nullptr) return DEV_CONFIG_HW_INVALID;
    if (strcmp(text, "usb") == 0) return DEV_CONFIG_HW_USB;
    if (strcmp(text, "uart") == 0) return DEV_CONFIG_HW_UART;
    return DEV_CONFIG_HW_INVALID;
}

// Local time as "YYYY-MM-DD HH:MM:SS:mmm", milliseconds from tv_usec / 1000 (123456 µs gives 123);
// snprintf cuts it to length, keeping the NUL.
void DevConfigAll::getTimeString(char* buffer, size_t length)
{
    if (buffer == nullptr || length == 0) return;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm local {};
    time_t seconds = tv.tv_sec;
    // localtime_r fills the caller's struct, so concurrent callers do not share a static result.
    localtime_r(&seconds, &local);
    snprintf(buffer, length, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
}

unsigned int DevConfigAll::parseJson(const char* text)
{
    VXBIO_LOG_ENTER();
    unsigned rc = COSRet::OK;
    do {
        Tree root;
        rc = beginParse(*this, text, root, m_fault);
        if (rc != COSRet::OK) break;
        const cJSON* o = root.get();
        std::string& f = m_fault;
        // Reset to kInvalid after each step that set rc, so a later break reports invalid data.
        rc = kInvalid;
        if (!cJSON_IsObject(o)) {
            f = typeFault("top level", "object", o);
            break;
        }

        const cJSON* hw = stringItem(o, "hw_type");
        if (hw == nullptr) {
            refuse(f, o, "hw_type", "string");
            break;
        }
        // An unknown hw_type text is not refused: it becomes DEV_CONFIG_HW_INVALID.
        m_hwType = getHwTypeFromString(hw->valuestring);

        rc = parseParts(o, "usb_id_table", m_usbIds, f);
        // A missing driver_config arrives as null, and parsePart's type check names it in the
        // fault.
        if (rc == COSRet::OK) rc = parsePart(cJSON_GetObjectItem(o, "driver_config"), m_driverConfig, "driver_config", f);
        if (rc != COSRet::OK) break;
        rc = kInvalid;

        if (!readIntegers(o, "support_pids", m_pids, f)) break;

        rc = parseParts(o, "support_cos_types", m_cosTypes, f);
        if (rc == COSRet::OK) rc = parseParts(o, "operation_logs", m_opLogs, f);
        if (rc != COSRet::OK) break;
        rc = kInvalid;

        // A UART baud rate is required even for a USB configuration.
        if (!readNumber(o, "uart_baudrate", m_baudrate, f)) break;

        // Accepts only string elements; a number or null in uart_paths refuses the whole
        // configuration.
        auto path = [](const cJSON* e, const std::string& name, std::string& out, std::string& fault) {
            if (!cJSON_IsString(e) || e->valuestring == nullptr) {
                fault = typeFault(name, "string", e);
                return false;
            }
            out = e->valuestring;
            return true;
        };
        if (!readValues(o, "uart_paths", path, m_uartPaths, f)) break;

        // A missing or malformed `bios_fingers` only leaves BIOS-finger mode off.
        (void)m_biosFingers.parseJson(text);

        setParsed(text);
        rc = COSRet::OK;
    } while (false);
    // A null text (ARGUMENTBAD) leaves whatever was held before; any other failure clears,
    // deleting the parts appended before the fault.
    if (rc != COSRet::OK && rc != COSRet::ARGUMENTBAD) clear();
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

unsigned int DevConfigAll::appendOpLog(const char* device_sn, const char* operation)
{
    // 64 bytes leave room for the 23 characters of the time format and its NUL.
    char timestamp[64];
    getTimeString(timestamp, sizeof(timestamp));
    return appendOpLog(device_sn, operation, timestamp);
}

unsigned int DevConfigAll::appendOpLog(const char* device_sn, const char* operation, const char* timestamp)
{
    if (device_sn == nullptr || operation == nullptr || timestamp == nullptr) return COSRet::ARGUMENTBAD;
    // Only a parsed configuration has held text to add the entry to.
    if (!isParsed()) return kInvalid;

    // The entry is added to a fresh tree of the held text, so every other key keeps its place and
    // value when the text is printed again.
    Tree root(cJSON_Parse(m_json.c_str()));
    if (!root) return kInvalid;
    cJSON* opLogs = cJSON_GetObjectItem(root.get(), "operation_logs");
    if (!cJSON_IsArray(opLogs)) return kInvalid;

    // The entry is built as JSON values (not printed into a format string),
    // so any text in the serial or operation stays a string.
    Tree entry(cJSON_CreateObject());
    if (!entry || cJSON_AddStringToObject(entry.get(), "device_sn", device_sn) == nullptr ||
        cJSON_AddStringToObject(entry.get(), "operation", operation) == nullptr ||
        cJSON_AddStringToObject(entry.get(), "timestamp", timestamp) == nullptr)
        return COSRet::HOST_MEMORY;

    DevConfigOpLog* log = nullptr;
    std::string fault;
    // Parsing the entry as a DevConfigOpLog checks it like a loaded entry and makes the object for
    // m_opLogs before anything held is changed.
    unsigned rc = parsePart(entry.get(), log, "operation_logs[0]", fault);
    if (rc != COSRet::OK) return rc;

    // Index 0 puts the newest entry first, the same position it takes in m_opLogs, so the text and
    // the vector agree entry for entry.
    if (!cJSON_InsertItemInArray(opLogs, 0, entry.get())) {
        delete log;
        return COSRet::HOST_MEMORY;
    }
    // Released only after the insert succeeded; on an earlier return the Tree still frees the
    // entry.
    entry.release();  // now owned by the tree
    PrintedText printed(cJSON_Print(root.get()));
    // A failed print returns with m_json and m_opLogs untouched; the tree with the inserted entry
    // is freed.
    if (!printed) {
        delete log;
        return COSRet::HOST_MEMORY;
    }
    // The vector and the text are changed together, only after every step that can fail has
    // passed.
    m_opLogs.insert(m_opLogs.begin(), log);
    m_json = printed.get();
    return COSRet::OK;
}

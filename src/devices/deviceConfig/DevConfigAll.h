// The driver's configuration file as objects: the whole file (DevConfigAll)
// and its parts. Every class parses its own JSON object; DevConfigAll hands
// each part the printed text of its element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "COSAPI_Types.h"
#include "DevConfigBIOSFinger.h"
#include "JsonObject.h"

typedef uint32_t _COSAPI_PID;

enum _devConfigHardwareType : int {
    DEV_CONFIG_HW_INVALID = 0,
    DEV_CONFIG_HW_USB = 1,
    DEV_CONFIG_HW_UART = 2,
};

// One `usb_id_table` entry: {vid, pid, description}; the ids are 4 hex digits.
class DevConfigUSBID : public JsonObject {
public:
    void clear() override;
    unsigned int parseJson(const char* text) override;

    uint16_t getVID() const { return m_vid; }
    uint16_t getPID() const { return m_pid; }
    const std::string& getDesc() const { return m_desc; }

private:
    uint16_t m_vid = 0;
    uint16_t m_pid = 0;
    std::string m_desc;
};

// `driver_config`: the names and types handed to the framework.
class DevConfigDriverConfig : public JsonObject {
public:
    void clear() override;
    unsigned int parseJson(const char* text) override;

    const std::string& getDeviceName() const { return m_deviceName; }
    const std::string& getFullName() const { return m_fullName; }
    uint8_t getBioType() const { return m_biotype; }
    uint8_t getStoType() const { return m_stotype; }
    uint8_t getEigType() const { return m_eigtype; }
    uint8_t getVerType() const { return m_vertype; }
    uint8_t getIdType() const { return m_idtype; }
    uint8_t getBusType() const { return m_bustype; }

private:
    std::string m_deviceName;
    std::string m_fullName;
    uint8_t m_biotype = 0;
    uint8_t m_stotype = 0;
    uint8_t m_eigtype = 0;
    uint8_t m_vertype = 0;
    uint8_t m_idtype = 0;
    uint8_t m_bustype = 0;
};

// One `support_cos_types` section: the rules for one device kind.
class DevConfigSupportCOSType : public JsonObject {
public:
    void clear() override;
    unsigned int parseJson(const char* text) override;

    _COSAPI_COSTYPE getCOSType() const { return m_cos_type; }
    uint8_t getSnBinding() const { return m_sn_binding; }
    int64_t get_max_user_record_count() const { return m_max_user_record_count; }
    int64_t get_max_total_record_count() const { return m_max_total_record_count; }
    bool get_start_enroll_id_valid() const { return m_start_enroll_id_valid; }
    int64_t get_start_enroll_id() const { return m_start_enroll_id; }
    uint8_t get_sync_device_records() const { return m_sync_device_records; }
    bool get_update_firmware_valid() const { return m_update_firmware_valid; }
    const std::vector<_COSAPI_COSTYPE>& get_loader_cos_types() const { return m_loader_cos_types; }
    const std::string& get_update_fw_name() const { return m_update_fw_name; }
    bool get_download_firmware_valid() const { return m_download_firmware_valid; }
    const std::vector<_COSAPI_COSTYPE>& get_raw_loader_cos_types() const { return m_raw_loader_cos_types; }
    const std::string& get_download_fw_name() const { return m_download_fw_name; }
    uint8_t get_record_is_vector() const { return m_record_is_vector; }
    uint8_t get_support_usb_selective_suspend() const { return m_support_usb_selective_suspend; }
    uint8_t get_verify_before_enroll() const { return m_verify_before_enroll; }

private:
    void resetFields();

    _COSAPI_COSTYPE m_cos_type = 0;
    uint8_t m_sn_binding = 0;
    int64_t m_max_user_record_count = 0;
    int64_t m_max_total_record_count = 0;
    int64_t m_start_enroll_id = 0;
    bool m_start_enroll_id_valid = false;
    uint8_t m_sync_device_records = 1;
    bool m_update_firmware_valid = false;
    std::vector<_COSAPI_COSTYPE> m_loader_cos_types;
    std::string m_update_fw_name;
    bool m_download_firmware_valid = false;
    std::vector<_COSAPI_COSTYPE> m_raw_loader_cos_types;
    std::string m_download_fw_name;
    uint8_t m_record_is_vector = 0;
    uint8_t m_support_usb_selective_suspend = 0;
    uint8_t m_verify_before_enroll = 0;
};

// One `operation_logs` entry.
class DevConfigOpLog : public JsonObject {
public:
    void clear() override;
    unsigned int parseJson(const char* text) override;

    const std::string& getSN() const { return m_sn; }
    const std::string& getOperation() const { return m_operation; }
    const std::string& getTimeStamp() const { return m_timestamp; }

private:
    std::string m_sn;
    std::string m_operation;
    std::string m_timestamp;
};

// The whole file. Owns every part.
class DevConfigAll : public JsonObject {
public:
    DevConfigAll() = default;
    ~DevConfigAll() override;

    void clear() override;
    unsigned int parseJson(const char* text) override;

    // Puts a new operation-log entry (local time now) first, both in the list
    // and in the held JSON text; the file is written by storeConfig.
    unsigned int appendOpLog(const char* device_sn, const char* operation);
    // The same with the entry's own timestamp: an entry recorded earlier,
    // carried into the file as it was read again.
    unsigned int appendOpLog(const char* device_sn, const char* operation, const char* timestamp);

    _devConfigHardwareType getHardwareType() const { return m_hwType; }
    size_t getUSBIDTableCount() const { return m_usbIds.size(); }
    const DevConfigUSBID* getUSBID(size_t i) const { return m_usbIds.at(i); }
    const DevConfigDriverConfig* getDriverConfig() const { return m_driverConfig; }
    size_t getSupportPIDCount() const { return m_pids.size(); }
    _COSAPI_PID getSupportPID(size_t i) const { return m_pids.at(i); }
    size_t getSupportCOSTypeCount() const { return m_cosTypes.size(); }
    const DevConfigSupportCOSType* getSupportCOSType(size_t i) const { return m_cosTypes.at(i); }
    size_t getOpLogCount() const { return m_opLogs.size(); }
    const DevConfigOpLog* getOpLog(size_t i) const { return m_opLogs.at(i); }
    uint32_t getUartBaudrate() const { return m_baudrate; }
    size_t getUartPathCount() const { return m_uartPaths.size(); }
    const std::string& getUartPath(size_t i) const { return m_uartPaths.at(i); }
    DevConfigBIOSFinger* getBiosFingers() { return &m_biosFingers; }
    const DevConfigBIOSFinger* getBiosFingers() const { return &m_biosFingers; }

    // Unused by the driver, kept for tools: hardware type <-> text, and the
    // operation-log timestamp ("%04d-%02d-%02d %02d:%02d:%02d:%03ld", local
    // time now) into the caller's buffer.
    static const char* getHwTypeString(_devConfigHardwareType type);
    static _devConfigHardwareType getHwTypeFromString(const char* text);
    static void getTimeString(char* buffer, size_t length);

private:
    _devConfigHardwareType m_hwType = DEV_CONFIG_HW_INVALID;
    std::vector<DevConfigUSBID*> m_usbIds;
    DevConfigDriverConfig* m_driverConfig = nullptr;
    std::vector<_COSAPI_PID> m_pids;
    std::vector<DevConfigSupportCOSType*> m_cosTypes;
    std::vector<DevConfigOpLog*> m_opLogs;  // newest first
    uint32_t m_baudrate = 0;
    std::vector<std::string> m_uartPaths;
    DevConfigBIOSFinger m_biosFingers;
};

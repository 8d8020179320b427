// The driver's configuration file for the tests of its operations (one
// section for the emulated module's COS type), and the check that the
// framework's database is the test's own. No gtest: the recovery fuzz
// target uses it too.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace opstest {

// Settings of the configuration file.
struct ConfigOptions {
    int snBinding = 1;
    int sync = 1;           // -1: key absent
    long long startId = -1;  // -1: key absent (the module's own start index)
    long long maxTotal = 0;
    bool verifyBeforeEnroll = false;
    std::string biosFingers;  // raw JSON of the array; empty: key absent
    std::string opLogs = "[]";
};

inline std::string driverConfigText(const ConfigOptions& o, const char* driverName, uint32_t cosType) {
    std::ostringstream s;
    s << "{\n\"hw_type\": \"usb\",\n"
         "\"usb_id_table\": [{\"vid\": \"3274\", \"pid\": \"8012\", \"description\": \"emulated module\"}],\n"
         "\"driver_config\": {\"device_name\": \""
      << driverName
      << "\", \"full_name\": \"Emulated module\", \"biotype\": 0, \"stotype\": 0, \"eigtype\": 0, "
         "\"vertype\": 0, \"idtype\": 0, \"bustype\": 1},\n"
         "\"support_pids\": [],\n"
         "\"support_cos_types\": [{\"cos_type\": "
      << cosType << ", \"sn_binding\": " << o.snBinding << ", \"max_user_record_count\": 10, "
      << "\"max_total_record_count\": " << o.maxTotal;
    if (o.startId >= 0) s << ", \"start_enroll_id\": " << o.startId;
    if (o.sync >= 0) s << ", \"sync_device_records\": " << o.sync;
    if (o.verifyBeforeEnroll) s << ", \"verify_before_enroll\": 1";
    s << "}],\n\"operation_logs\": " << o.opLogs << ",\n\"uart_baudrate\": 115200,\n\"uart_paths\": []";
    if (!o.biosFingers.empty()) s << ",\n\"bios_fingers\": " << o.biosFingers;
    s << "\n}\n";
    return s.str();
}

// True when the framework's database directory is the test namespace's own
// tmpfs (never the machine's): only then may a test damage the database.
inline bool privateDatabase() {
    std::ifstream mi("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mi, line))
        if (line.find(" /var/lib/biometric-auth ") != std::string::npos && line.find(" vxbio-test") != std::string::npos)
            return true;
    return false;
}

}  // namespace opstest

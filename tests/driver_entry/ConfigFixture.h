// A configuration file in a private temporary directory, assembled from
// (key, raw JSON value) pairs, with the configuration manager pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager.h"
#include "bios_info/user_info.h"
#include "util/LogCapture.h"
#include "util/TestTmp.h"

namespace vxbio_test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The keys of a complete, valid file for a USB module, in file order.
inline KeyValues baseConfig()
{
    // The values are raw JSON text that render inserts unchanged, so each one must already be
    // valid JSON on its own.
    return {
        {"hw_type", R"("usb")"},
        {"usb_id_table", R"([{"vid": "3B2E", "pid": "0F09", "description": "module"},
                             {"vid": "1234", "pid": "ABCD", "description": "second"}])"},
        {"driver_config", R"({"device_name": "vxtest", "full_name": "VX Test Module", "biotype": 0,
                              "stotype": 1, "eigtype": 2, "vertype": 0, "idtype": 3, "bustype": 1})"},
        {"support_pids", "[3849, 4096]"},
        {"support_cos_types", R"([{"cos_type": 172, "sn_binding": 1, "max_user_record_count": 10,
                                   "max_total_record_count": 0}])"},
        {"operation_logs", R"([{"device_sn": "00", "operation": "older", "timestamp": "t0"}])"},
        {"uart_baudrate", "115200"},
        {"uart_paths", R"(["/dev/ttyS1", "/dev/ttyS2"])"},
    };
}

// Takes the list by value, so calls can be nested without touching the caller's copy. An existing
// key (exact, case-sensitive match) keeps its place in file order; a new key goes at the end.
inline KeyValues with(KeyValues kv, const std::string& key, const std::string& value)
{
    for (auto& p : kv) {
        if (p.first == key) {
            p.second = value;
            return kv;
        }
    }
    kv.emplace_back(key, value);
    return kv;
}

inline KeyValues without(KeyValues kv, const std::string& key)
{
    for (auto it = kv.begin(); it != kv.end(); ++it) {
        if (it->first == key) {
            // Only the first match is removed. The break is required because erase invalidates the
            // iterator, and an absent key leaves the list unchanged.
            kv.erase(it);
            break;
        }
    }
    return kv;
}

inline std::string render(const KeyValues& kv)
{
    std::ostringstream out;
    out << "{";
    // Keys are not escaped and values are inserted verbatim. For example, {("a","1"),("b","2")}
    // renders as "{\n\"a\": 1,\n\"b\": 2\n}\n".
    for (size_t i = 0; i < kv.size(); ++i) out << (i ? ",\n" : "\n") << '"' << kv[i].first << "\": " << kv[i].second;
    out << "\n}\n";
    return out.str();
}

inline std::string readText(const std::string& path)
{
    // Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message texts of a capture's records at `severity`, or, with
// andAbove, at it and every more severe one (LOG_ERR: the errors and worse).
inline std::vector<std::string> messagesAt(logcapture::LogCapture& capture, int severity, bool andAbove = false)
{
    std::vector<std::string> out;
    for (const std::string& raw : capture.sync()) {
        const logcapture::Record r = logcapture::Parse(raw);
        EXPECT_TRUE(r.ok) << raw;
        // The low three bits are the syslog severity, and masking them drops the facility. For
        // example, 11 (facility 8 + LOG_ERR 3) gives 3. Lower numbers are more severe, so andAbove
        // keeps own < severity.
        const int own = r.priority & 7;
        if (own == severity || (andAbove && own < severity)) out.push_back(r.message);
    }
    return out;
}

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = testtmp::dirTemplate("vxbio-config");
        // mkdtemp fills in the template in place, hence the write through &tmpl[0]. If it fails,
        // the test stops before the manager's path is changed.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/com.vexorindo.q614.json";
        m_oldPath = ConfigManager::getConfigPath();
        ConfigManager::setConfigPathForTesting(m_path);
        // The reset comes after the path change, so no configuration cached from an earlier path
        // is handed out.
        ConfigManager::getInstance()->resetForTesting();
        // No BIOS user table on a test machine: fail fast, without pauses.
        bios_info_set_path((m_dir + "/no_bios_info").c_str());
        bios_info_set_retry_pause_ms(0);
    }
    void TearDown() override
    {
        // The reset comes before the old path is restored, so the next test starts with no cached
        // configuration.
        ConfigManager::getInstance()->resetForTesting();
        ConfigManager::setConfigPathForTesting(m_oldPath);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void writeConfig(const std::string& text)
    {
        // Truncating ensures a shorter text fully replaces a longer one.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    unsigned load(DevConfigAll** out)
    {
        // Without this reset, getCurConfig could return the cached configuration instead of
        // reading the file again.
        ConfigManager::getInstance()->resetForTesting();
        return ConfigManager::getInstance()->getCurConfig(out);
    }

    std::string m_dir;
    std::string m_path;
    std::string m_oldPath;
};

}  // namespace vxbio_test

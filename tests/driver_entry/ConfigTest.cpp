// The driver's configuration file: which files load and which are refused,
// the defaults, the operation log and the rewrite of the file.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <regex>

#include <syslog.h>

#include <fstream>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "COSCommon.h"
#include "ConfigFixture.h"
#include "driver_shared/AccessAcl.h"
#include "driver_shared/AtomicFileFaults.h"
#include "driver_shared/OtherUserLocks.h"
#include "driver_shared/PrivateTmpfs.h"
#include "harness/RigChecks.h"
#include "util/LogCapture.h"
#include "vxbio_ops.h"

using namespace vxbio_test;

namespace {

constexpr unsigned kOk = 0;
constexpr unsigned kArgBad = 0x80000002;
constexpr unsigned kFileNotFound = 0x80000005;
constexpr unsigned kInvalid = 0x8000000E;

const char* const kSection = R"("cos_type": 172, "sn_binding": 1, "max_user_record_count": 10, "max_total_record_count": 0)";

std::string section(const std::string& extra)
{
    return std::string("[{") + kSection + (extra.empty() ? "" : ", " + extra) + "}]";
}

struct FileCase {
    const char* name;
    KeyValues file;
    unsigned expected;
};

class ConfigTable : public ConfigFileTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ConfigTable, LoadsOrRefuses)
{
    writeConfig(render(GetParam().file));
    DevConfigAll* config = nullptr;
    EXPECT_EQ(load(&config), GetParam().expected);
    if (GetParam().expected == kOk) {
        ASSERT_NE(config, nullptr);
        EXPECT_TRUE(config->isParsed());
    }
}

const KeyValues B = baseConfig();

const FileCase kCases[] = {
    {"complete", B, kOk},
    {"empty_arrays", with(with(with(with(with(B, "usb_id_table", "[]"), "support_pids", "[]"), "support_cos_types", "[]"),
                                    "operation_logs", "[]"),
                          "uart_paths", "[]"),
     kOk},
    {"other_hw_type_loads", with(B, "hw_type", R"("pci")"), kOk},
    {"missing_hw_type", without(B, "hw_type"), kInvalid},
    {"missing_usb_id_table", without(B, "usb_id_table"), kInvalid},
    {"missing_driver_config", without(B, "driver_config"), kInvalid},
    {"missing_support_pids", without(B, "support_pids"), kInvalid},
    {"missing_support_cos_types", without(B, "support_cos_types"), kInvalid},
    {"missing_operation_logs", without(B, "operation_logs"), kInvalid},
    {"missing_uart_baudrate", without(B, "uart_baudrate"), kInvalid},
    {"missing_uart_paths", without(B, "uart_paths"), kInvalid},
    {"hw_type_number", with(B, "hw_type", "1"), kInvalid},
    {"usb_id_table_object", with(B, "usb_id_table", "{}"), kInvalid},
    {"usb_id_element_not_object", with(B, "usb_id_table", R"(["3B2E"])"), kInvalid},
    {"driver_config_array", with(B, "driver_config", "[]"), kInvalid},
    {"pid_list_with_text", with(B, "support_pids", R"(["3849"])"), kInvalid},
    {"cos_types_element_not_object", with(B, "support_cos_types", "[172]"), kInvalid},
    {"baudrate_text", with(B, "uart_baudrate", R"("9600")"), kInvalid},
    {"uart_path_number", with(B, "uart_paths", "[1]"), kInvalid},
    {"vid_odd_length", with(B, "usb_id_table", R"([{"vid": "3B2", "pid": "0F09", "description": "d"}])"), kInvalid},
    {"vid_two_digits", with(B, "usb_id_table", R"([{"vid": "3B", "pid": "0F09", "description": "d"}])"), kInvalid},
    {"vid_not_hex", with(B, "usb_id_table", R"([{"vid": "3G2E", "pid": "0F09", "description": "d"}])"), kInvalid},
    {"vid_too_long", with(B, "usb_id_table", R"([{"vid": "3B2E0F0901", "pid": "0F09", "description": "d"}])"),
     kInvalid},
    {"pid_number", with(B, "usb_id_table", R"([{"vid": "3B2E", "pid": 3849, "description": "d"}])"), kInvalid},
    {"usb_id_without_description", with(B, "usb_id_table", R"([{"vid": "3B2E", "pid": "0F09"}])"), kInvalid},
    {"driver_config_without_bustype",
     with(B, "driver_config",
          R"({"device_name": "a", "full_name": "b", "biotype": 0, "stotype": 0, "eigtype": 0, "vertype": 0, "idtype": 0})"),
     kInvalid},
    {"driver_config_text_type",
     with(B, "driver_config",
          R"({"device_name": "a", "full_name": "b", "biotype": "0", "stotype": 0, "eigtype": 0, "vertype": 0,
              "idtype": 0, "bustype": 1})"),
     kInvalid},
    {"driver_config_name_number",
     with(B, "driver_config",
          R"({"device_name": 7, "full_name": "b", "biotype": 0, "stotype": 0, "eigtype": 0, "vertype": 0,
              "idtype": 0, "bustype": 1})"),
     kInvalid},
    {"section_without_cos_type",
     with(B, "support_cos_types", R"([{"sn_binding": 1, "max_user_record_count": 1, "max_total_record_count": 0}])"),
     kInvalid},
    {"section_without_sn_binding",
     with(B, "support_cos_types", R"([{"cos_type": 1, "max_user_record_count": 1, "max_total_record_count": 0}])"),
     kInvalid},
    {"section_without_max_user",
     with(B, "support_cos_types", R"([{"cos_type": 1, "sn_binding": 1, "max_total_record_count": 0}])"), kInvalid},
    {"section_without_max_total",
     with(B, "support_cos_types", R"([{"cos_type": 1, "sn_binding": 1, "max_user_record_count": 1}])"), kInvalid},
    {"start_id_text", with(B, "support_cos_types", section(R"("start_enroll_id": "1")")), kInvalid},
    {"sync_text", with(B, "support_cos_types", section(R"("sync_device_records": "1")")), kInvalid},
    {"record_is_vector_array", with(B, "support_cos_types", section(R"("record_is_vector": [])")), kInvalid},
    {"suspend_text", with(B, "support_cos_types", section(R"("support_usb_selective_suspend": "1")")), kInvalid},
    {"verify_before_enroll_text", with(B, "support_cos_types", section(R"("verify_before_enroll": true)")), kInvalid},
    {"update_valid_text", with(B, "support_cos_types", section(R"("update_firmware_valid": "1")")), kInvalid},
    {"update_without_loader_types",
     with(B, "support_cos_types", section(R"("update_firmware_valid": 1, "update_fw_name": "fw")")), kInvalid},
    {"update_without_name",
     with(B, "support_cos_types", section(R"("update_firmware_valid": 1, "loader_cos_types": [1])")), kInvalid},
    {"update_loader_type_text",
     with(B, "support_cos_types",
          section(R"("update_firmware_valid": 1, "loader_cos_types": ["1"], "update_fw_name": "fw")")),
     kInvalid},
    {"update_complete",
     with(B, "support_cos_types",
          section(R"("update_firmware_valid": 1, "loader_cos_types": [105, 106], "update_fw_name": "fw")")),
     kOk},
    {"update_off_ignores_malformed",
     with(B, "support_cos_types",
          section(R"("update_firmware_valid": 0, "loader_cos_types": "x", "update_fw_name": 5)")),
     kOk},
    {"download_without_raw_types",
     with(B, "support_cos_types", section(R"("download_firmware_valid": 1, "download_fw_name": "fw")")), kInvalid},
    {"download_off_ignores_malformed",
     with(B, "support_cos_types", section(R"("download_firmware_valid": 0, "raw_loader_cos_types": {})")), kOk},
    {"op_log_without_timestamp",
     with(B, "operation_logs", R"([{"device_sn": "00", "operation": "calibrate"}])"), kInvalid},
    {"op_log_element_text", with(B, "operation_logs", R"(["calibrate"])"), kInvalid},
    // The ends of each field's range load (a negative count or id is the
    // device's to ignore, as it always was).
    {"byte_fields_at_their_ends",
     with(B, "driver_config",
          R"({"device_name": "a", "full_name": "b", "biotype": 255, "stotype": 0, "eigtype": 255, "vertype": 0,
              "idtype": 255, "bustype": 0})"),
     kOk},
    {"wide_fields_at_their_ends",
     with(with(B, "support_cos_types",
               R"([{"cos_type": 4294967295, "sn_binding": 255, "max_user_record_count": -9007199254740992,
                    "max_total_record_count": 9007199254740992, "start_enroll_id": -1}])"),
          "uart_baudrate", "4294967295"),
     kOk},
    {"pids_at_their_ends", with(B, "support_pids", "[0, 4294967295]"), kOk},
    // Keys are still looked up without regard to case, once each.
    {"keys_in_other_case",
     {{"HW_Type", R"("usb")"}, {"USB_ID_TABLE", "[]"}, {"Driver_Config", R"({"Device_Name": "a", "FULL_NAME": "b",
        "BioType": 0, "StoType": 0, "EigType": 0, "VerType": 0, "IdType": 0, "BusType": 1})"},
      {"Support_PIDs", "[]"}, {"Support_COS_Types", "[]"}, {"Operation_Logs", "[]"}, {"UART_Baudrate", "9600"},
      {"UART_Paths", "[]"}},
     kOk},
    {"bios_fingers_malformed_still_loads", with(B, "bios_fingers", R"([{"finger_id": "1"}])"), kOk},
    {"bios_fingers_not_array_still_loads", with(B, "bios_fingers", "{}"), kOk},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

using ConfigTest = ConfigFileTest;

TEST_F(ConfigTest, FileThatIsNotJsonOrMissing)
{
    DevConfigAll* config = nullptr;
    EXPECT_EQ(load(&config), kFileNotFound);
    writeConfig("{\"hw_type\": \"usb\",");
    EXPECT_EQ(load(&config), kInvalid);
    writeConfig("");
    EXPECT_EQ(load(&config), kInvalid);
    EXPECT_EQ(ConfigManager::getInstance()->getCurConfig(nullptr), kArgBad);
}

TEST_F(ConfigTest, FailedLoadIsRetriedOnTheNextCall)
{
    DevConfigAll* config = nullptr;
    writeConfig("not json");
    EXPECT_EQ(load(&config), kInvalid);
    writeConfig(render(baseConfig()));
    EXPECT_EQ(ConfigManager::getInstance()->getCurConfig(&config), kOk);
}

TEST_F(ConfigTest, ValuesAndDefaults)
{
    KeyValues kv = with(baseConfig(), "support_cos_types",
                        "[" + section("").substr(1, section("").size() - 2) + ",\n" +
                            R"({"cos_type": 200, "sn_binding": 0, "max_user_record_count": 3,
                                "max_total_record_count": 20, "start_enroll_id": 0, "sync_device_records": 0,
                                "download_firmware_valid": 2, "raw_loader_cos_types": [9], "download_fw_name": "dl",
                                "record_is_vector": 1, "support_usb_selective_suspend": 1,
                                "verify_before_enroll": 1}])");
    kv = with(kv, "driver_config",
              R"({"device_name": "vxtest", "full_name": "VX", "biotype": 255, "stotype": 1e0, "eigtype": 2,
                  "vertype": 0, "idtype": 3, "bustype": 1})");
    writeConfig(render(kv));
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);

    EXPECT_EQ(c->getHardwareType(), DEV_CONFIG_HW_USB);
    ASSERT_EQ(c->getUSBIDTableCount(), 2u);
    EXPECT_EQ(c->getUSBID(0)->getVID(), 0x3B2E);
    EXPECT_EQ(c->getUSBID(0)->getPID(), 0x0F09);
    EXPECT_EQ(c->getUSBID(0)->getDesc(), "module");
    EXPECT_EQ(c->getUSBID(1)->getPID(), 0xABCD);
    const DevConfigDriverConfig* d = c->getDriverConfig();
    EXPECT_EQ(d->getDeviceName(), "vxtest");
    EXPECT_EQ(d->getBioType(), 255);
    EXPECT_EQ(d->getStoType(), 1);  // an integer, though written with an exponent
    EXPECT_EQ(d->getIdType(), 3);
    EXPECT_EQ(d->getVerType(), 0);
    ASSERT_EQ(c->getSupportPIDCount(), 2u);
    EXPECT_EQ(c->getSupportPID(1), 4096u);
    EXPECT_EQ(c->getUartBaudrate(), 115200u);
    ASSERT_EQ(c->getUartPathCount(), 2u);
    EXPECT_EQ(c->getUartPath(0), "/dev/ttyS1");
    ASSERT_EQ(c->getOpLogCount(), 1u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "older");
    EXPECT_FALSE(c->getBiosFingers()->isEnabled());
    EXPECT_THROW(c->getUSBID(2), std::out_of_range);

    ASSERT_EQ(c->getSupportCOSTypeCount(), 2u);
    const DevConfigSupportCOSType* s = c->getSupportCOSType(0);
    EXPECT_EQ(s->getCOSType(), 172u);
    EXPECT_EQ(s->getSnBinding(), 1);
    EXPECT_FALSE(s->get_start_enroll_id_valid());
    EXPECT_EQ(s->get_sync_device_records(), 1);
    EXPECT_FALSE(s->get_update_firmware_valid());
    EXPECT_FALSE(s->get_download_firmware_valid());
    EXPECT_EQ(s->get_record_is_vector(), 0);
    EXPECT_EQ(s->get_support_usb_selective_suspend(), 0);
    EXPECT_EQ(s->get_verify_before_enroll(), 0);

    const DevConfigSupportCOSType* t = c->getSupportCOSType(1);
    EXPECT_EQ(t->get_max_user_record_count(), 3);
    EXPECT_EQ(t->get_max_total_record_count(), 20);
    EXPECT_TRUE(t->get_start_enroll_id_valid());
    EXPECT_EQ(t->get_start_enroll_id(), 0);
    EXPECT_EQ(t->get_sync_device_records(), 0);
    EXPECT_TRUE(t->get_download_firmware_valid());
    EXPECT_EQ(t->get_raw_loader_cos_types(), std::vector<_COSAPI_COSTYPE>{9});
    EXPECT_EQ(t->get_download_fw_name(), "dl");
    EXPECT_EQ(t->get_record_is_vector(), 1);
    EXPECT_EQ(t->get_support_usb_selective_suspend(), 1);
    EXPECT_EQ(t->get_verify_before_enroll(), 1);
}

TEST_F(ConfigTest, BiosFingerModeFollowsTheKey)
{
    DevConfigAll* c = nullptr;
    writeConfig(render(with(baseConfig(), "bios_fingers", "[]")));
    ASSERT_EQ(load(&c), kOk);
    EXPECT_TRUE(c->getBiosFingers()->isEnabled());
    EXPECT_TRUE(c->getBiosFingers()->getFingers().empty());

    // Well formed, but no BIOS user table on this machine: mode on, no finger.
    writeConfig(render(with(baseConfig(), "bios_fingers", R"([{"finger_id": 1, "user_type": "root"}])")));
    ASSERT_EQ(load(&c), kOk);
    EXPECT_TRUE(c->getBiosFingers()->isEnabled());
    EXPECT_TRUE(c->getBiosFingers()->getFingers().empty());

    writeConfig(render(with(baseConfig(), "bios_fingers", R"([{"finger_id": 1, "user_type": 4}])")));
    ASSERT_EQ(load(&c), kOk);
    EXPECT_FALSE(c->getBiosFingers()->isEnabled());
}

TEST_F(ConfigTest, PartsRefuseNullAndRestartCleanly)
{
    DevConfigSupportCOSType s;
    EXPECT_EQ(s.parseJson(nullptr), kArgBad);
    EXPECT_EQ(s.parseJson(R"({"cos_type": 5, "sn_binding": 2, "max_user_record_count": 1,
                              "max_total_record_count": 4, "start_enroll_id": 9, "sync_device_records": 0})"),
              kOk);
    EXPECT_EQ(s.get_start_enroll_id(), 9);
    // A second parse starts from the defaults again.
    EXPECT_EQ(s.parseJson(R"({"cos_type": 6, "sn_binding": 0, "max_user_record_count": 1,
                              "max_total_record_count": 4})"),
              kOk);
    EXPECT_FALSE(s.get_start_enroll_id_valid());
    EXPECT_EQ(s.get_sync_device_records(), 1);
    EXPECT_EQ(s.parseJson("[1"), kInvalid);
    EXPECT_FALSE(s.isParsed());
    EXPECT_EQ(s.getJSON(), "");
    EXPECT_EQ(s.getCOSType(), 0u);

    JsonObject base;
    EXPECT_EQ(base.parseJson("{}"), 0x8000000Cu);
    DevConfigAll all;
    EXPECT_EQ(all.parseJson(nullptr), kArgBad);
    EXPECT_EQ(all.appendOpLog("00", "x"), kInvalid);
    EXPECT_EQ(all.appendOpLog(nullptr, "x"), kArgBad);
}

TEST_F(ConfigTest, HelperTexts)
{
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_USB), "usb");
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_UART), "uart");
    EXPECT_STREQ(DevConfigAll::getHwTypeString(DEV_CONFIG_HW_INVALID), "invalid");
    EXPECT_EQ(DevConfigAll::getHwTypeFromString("uart"), DEV_CONFIG_HW_UART);
    EXPECT_EQ(DevConfigAll::getHwTypeFromString("USB"), DEV_CONFIG_HW_INVALID);
    char ts[64];
    DevConfigAll::getTimeString(ts, sizeof(ts));
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})"))) << ts;
}

// Keys of the file's top-level object, in order.
std::vector<std::string> topKeys(const std::string& text)
{
    std::vector<std::string> keys;
    cJSON* root = cJSON_Parse(text.c_str());
    for (cJSON* i = root ? root->child : nullptr; i != nullptr; i = i->next) keys.emplace_back(i->string);
    cJSON_Delete(root);
    return keys;
}

std::vector<std::string> dirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d) closedir(d);
    return names;
}

TEST_F(ConfigTest, AppendedEntryComesFirstAndTheFileIsReplacedWhole)
{
    const std::string original = render(with(baseConfig(), "bios_fingers", "[]"));
    writeConfig(original);
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(m_path.c_str(), &before), 0);

    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    ASSERT_EQ(c->appendOpLog("ABCDEF", "calibrate"), kOk);
    // Nothing is written until the configuration is stored.
    EXPECT_EQ(readText(m_path), original);
    ASSERT_EQ(ConfigManager::getInstance()->storeConfig(), kOk);

    const std::string written = readText(m_path);
    EXPECT_EQ(topKeys(written), topKeys(original));
    // The file is cJSON's formatted print of the whole tree.
    cJSON* tree = cJSON_Parse(written.c_str());
    ASSERT_NE(tree, nullptr);
    char* reprinted = cJSON_Print(tree);
    EXPECT_EQ(written, reprinted);
    cJSON_free(reprinted);
    cJSON* logs = cJSON_GetObjectItem(tree, "operation_logs");
    ASSERT_EQ(cJSON_GetArraySize(logs), 2);
    cJSON* first = cJSON_GetArrayItem(logs, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "device_sn")->valuestring, "ABCDEF");
    EXPECT_STREQ(cJSON_GetObjectItem(first, "operation")->valuestring, "calibrate");
    EXPECT_TRUE(std::regex_match(cJSON_GetObjectItem(first, "timestamp")->valuestring,
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})")));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(logs, 1), "operation")->valuestring, "older");
    cJSON_Delete(tree);

    // Replaced by a new file (rename), with the old file's mode; no
    // temporary file is left beside it.
    struct stat after {};
    ASSERT_EQ(stat(m_path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(dirEntries(m_dir), std::vector<std::string>{"com.vexorindo.q614.json"});

    // The list in memory and a fresh load agree.
    EXPECT_EQ(c->getOpLogCount(), 2u);
    EXPECT_EQ(c->getOpLog(0)->getSN(), "ABCDEF");
    ASSERT_EQ(load(&c), kOk);
    ASSERT_EQ(c->getOpLogCount(), 2u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "calibrate");
    EXPECT_TRUE(c->getBiosFingers()->isEnabled());
}

TEST_F(ConfigTest, EntryTextsStayStrings)
{
    writeConfig(render(baseConfig()));
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    const char* odd = "x\", \"operation\": \"injected";
    ASSERT_EQ(c->appendOpLog(odd, "calibrate"), kOk);
    EXPECT_EQ(c->getOpLog(0)->getSN(), odd);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "calibrate");
}

TEST_F(ConfigTest, FailedRewriteKeepsTheEntryInMemory)
{
    writeConfig(render(baseConfig()));
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    ConfigManager::setConfigPathForTesting(m_dir + "/missing-dir/config.json");
    ASSERT_EQ(c->appendOpLog("00", "calibrate"), kOk);
    EXPECT_EQ(ConfigManager::getInstance()->storeConfig(), kFileNotFound);
    EXPECT_EQ(c->getOpLogCount(), 2u);
    ConfigManager::setConfigPathForTesting(m_path);
    EXPECT_EQ(dirEntries(m_dir), std::vector<std::string>{"com.vexorindo.q614.json"});
}

TEST_F(ConfigTest, WriteCutShortLeavesTheOldFileWhole)
{
    const std::string original = render(baseConfig());
    writeConfig(original);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(c->appendOpLog("0000000000000000", "grow"), kOk);

    // The disk "fills up" part-way through the new text.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = original.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const unsigned rc = ConfigManager::getInstance()->storeConfig();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, kFileNotFound);
    EXPECT_EQ(readText(m_path), original);
    EXPECT_EQ(dirEntries(m_dir), std::vector<std::string>{"com.vexorindo.q614.json"});
    ASSERT_EQ(load(&c), kOk);  // the driver still starts
    EXPECT_EQ(c->getOpLogCount(), 1u);
}

// A store that fails loses what was to be recorded but not the driver: it
// goes on with the configuration it holds, and one warning names the file
// and the error.
TEST_F(ConfigTest, FailedStoreIsAWarningNamingTheFile)
{
    const struct {
        const char* name;
        bool readOnly;  // else full
        const char* says;
    } kinds[] = {
        {"read-only file system", true, "Read-only file system"},
        {"full file system", false, "No space left on device"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        vxbio_test::PrivateTmpfs fs(64 * 1024);
        ASSERT_TRUE(fs.ok()) << fs.error();
        const std::string path = fs.dir() + "/com.vexorindo.q614.json";
        const std::string original = render(baseConfig());
        {
            std::ofstream(path, std::ios::binary) << original;
        }
        ConfigManager::setConfigPathForTesting(path);
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        ASSERT_EQ(c->appendOpLog("0000000000000000", "calibrate"), kOk);
        ASSERT_TRUE(k.readOnly ? fs.remountReadOnly() : fs.fill("filler")) << "cannot make the file system fail";

        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        EXPECT_EQ(ConfigManager::getInstance()->storeConfig(), kFileNotFound);
        const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("configuration " + path + " not written: "), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(k.says), std::string::npos) << warnings[0];
        EXPECT_EQ(messagesAt(capture, LOG_ERR, true), std::vector<std::string>{});

        EXPECT_EQ(readText(path), original);
        DevConfigAll* held = nullptr;
        ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&held), kOk);
        EXPECT_EQ(held, c);
        EXPECT_EQ(held->getOpLogCount(), 2u);
        ConfigManager::getInstance()->resetForTesting();
        ConfigManager::setConfigPathForTesting(m_path);
    }
}

// A `bios_fingers` list that is there but malformed leaves BIOS-finger mode
// off (the driver still loads): a warning says why. No list, or a good one,
// says nothing.
TEST_F(ConfigTest, MalformedBiosFingersAreAWarning)
{
    const struct {
        const char* name;
        KeyValues file;
        const char* says;  // null: no warning
    } kCases[] = {
        {"finger_id text", with(baseConfig(), "bios_fingers", R"([{"finger_id": "1", "user_type": "root"}])"),
         "bios_fingers[0].finger_id: expected number, found string"},
        {"user_type number", with(baseConfig(), "bios_fingers", R"([{"finger_id": 1, "user_type": 4}])"),
         "bios_fingers[0].user_type: expected string, found number"},
        {"not a list", with(baseConfig(), "bios_fingers", "{}"), "bios_fingers: expected array, found object"},
        {"finger_id 1e300", with(baseConfig(), "bios_fingers", R"([{"finger_id": 1e300, "user_type": "root"}])"),
         "bios_fingers[0].finger_id: expected an integer from -9007199254740992 to 9007199254740992"},
        {"finger_id fraction", with(baseConfig(), "bios_fingers", R"([{"finger_id": 1.5, "user_type": "root"}])"),
         "bios_fingers[0].finger_id: expected an integer from"},
        {"key twice", with(baseConfig(), "bios_fingers",
                           R"([{"finger_id": 1, "user_type": "root"}, {"finger_id": 2, "User_Type": "common",
                                "user_type": "root"}])"),
         "bios_fingers[1].User_Type: given twice (as \"User_Type\" and \"user_type\""},
        {"absent", baseConfig(), nullptr},
        {"good", with(baseConfig(), "bios_fingers", R"([{"finger_id": 1, "user_type": "root"}])"), nullptr},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        writeConfig(render(k.file));
        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
        if (k.says == nullptr) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
            continue;
        }
        EXPECT_FALSE(c->getBiosFingers()->isEnabled());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("configuration " + m_path + ": "), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(k.says), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("BIOS-finger mode is off"), std::string::npos) << warnings[0];
    }
}

TEST_F(ConfigTest, StoreWithoutConfiguration)
{
    EXPECT_EQ(ConfigManager::getInstance()->storeConfig(), kInvalid);
    EXPECT_EQ(ConfigManager::getInstance()->writeFile(nullptr), kArgBad);
}

TEST_F(ConfigTest, ReadFileSizesFirst)
{
    writeConfig("{}");
    size_t length = 0;
    ConfigManager* m = ConfigManager::getInstance();
    EXPECT_EQ(m->readFile(nullptr, &length), kOk);
    EXPECT_EQ(length, 3u);
    char small[2];
    length = sizeof(small);
    EXPECT_EQ(m->readFile(small, &length), 0x80000008u);
    EXPECT_EQ(length, 3u);
    char buf[3];
    EXPECT_EQ(m->readFile(buf, &length), kOk);
    EXPECT_STREQ(buf, "{}");
    EXPECT_EQ(m->readFile(buf, nullptr), kArgBad);
}

// Something other than a regular file where the configuration belongs is
// refused at once: a FIFO with no writer must not block the open.
TEST_F(ConfigTest, WhatIsNotARegularFileIsRefusedWithoutWaiting)
{
    const struct {
        const char* name;
        int (*make)(const char* path);
    } kinds[] = {
        {"FIFO", [](const char* p) { return mkfifo(p, 0644); }},
        {"directory", [](const char* p) { return mkdir(p, 0755); }},
        {"dangling link", [](const char* p) { return symlink("missing", p); }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::remove(m_path.c_str());
        ASSERT_EQ(k.make(m_path.c_str()), 0);
        ConfigManager* m = ConfigManager::getInstance();
        size_t length = 0;
        EXPECT_EQ(m->readFile(nullptr, &length), kFileNotFound);
        DevConfigAll* config = nullptr;
        EXPECT_EQ(load(&config), kFileNotFound);
        std::remove(m_path.c_str());
    }
}

TEST_F(ConfigTest, CustomFlagsAreRecordedOnce)
{
    writeConfig(render(baseConfig()));
    EXPECT_FALSE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_FALSE(VXBio_Util_GetCustomFlag(nullptr));
    VXBio_Util_SetUpdateFWFlag();
    VXBio_Util_SetUpdateFWFlag();
    VXBio_Util_SetCustomFlag(nullptr);
    EXPECT_TRUE(VXBio_Util_GetUpdateFWFlag());
    EXPECT_FALSE(VXBio_Util_GetDownloadFWFlag());
    EXPECT_TRUE(VXBio_Util_GetCustomFlag("older"));

    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);  // from the file
    ASSERT_EQ(c->getOpLogCount(), 2u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "update_firmware");
    EXPECT_EQ(c->getOpLog(0)->getSN(), "0000000000000000");
    VXBio_Util_SetDownloadFWFlag();
    EXPECT_TRUE(VXBio_Util_GetDownloadFWFlag());
    ASSERT_EQ(load(&c), kOk);
    EXPECT_EQ(c->getOpLogCount(), 3u);
}

// A file of exactly the bound loads (the shipped one is about 1 KiB).
TEST_F(ConfigTest, FileOfExactlyOneMebibyteLoads)
{
    std::string text = render(baseConfig());
    text.resize(1024 * 1024, ' ');
    writeConfig(text);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    EXPECT_EQ(c->getUartBaudrate(), 115200u);
}

TEST_F(ConfigTest, ShippedFileLoads)
{
    ConfigManager::setConfigPathForTesting(VXBIO_CONFIG_SOURCE);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    EXPECT_EQ(c->getHardwareType(), DEV_CONFIG_HW_USB);
    EXPECT_GE(c->getSupportCOSTypeCount(), 1u);
    ConfigManager::setConfigPathForTesting(m_path);
}

// --- A symbolic link at the configuration path ------------------------------
// A packager may keep the editable file elsewhere (under /etc) behind a link
// at the fixed path. A rewrite keeps every link and replaces the regular file
// at their end, in its own directory.

std::string linkText(const std::string& path)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool isLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool mkdirs(const std::string& path)
{
    return system(("mkdir -p '" + path + "'").c_str()) == 0;
}

struct LinkCase {
    const char* name;
    // The links from the configuration path on, each (where, what it says);
    // paths are under the test's directory, written "@/" for it.
    std::vector<std::pair<std::string, std::string>> links;
    const char* target;  // where the regular file is, "@/..."
};

const LinkCase kLinks[] = {
    {"absolute_link_to_another_directory", {{"lib/q614/com.json", "@/etc/vx/real.json"}}, "etc/vx/real.json"},
    {"relative_link", {{"lib/q614/com.json", "../../etc/vx/real.json"}}, "etc/vx/real.json"},
    {"chain_of_links",
     {{"lib/q614/com.json", "alias.json"},
      {"lib/q614/alias.json", "@/etc/link.json"},
      {"etc/link.json", "vx/real.json"}},
     "etc/vx/real.json"},
    {"relative_link_through_a_linked_directory", {{"lib/q614/com.json", "../../conf/real.json"}, {"conf", "etc/vx"}},
     "etc/vx/real.json"},
};

void PrintTo(const LinkCase& k, std::ostream* os)
{
    *os << k.name;
}

class ConfigLink : public ConfigFileTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    std::string at(const std::string& rel) const { return rel.rfind("@/", 0) == 0 ? m_dir + rel.substr(1) : rel; }
    std::string under(const std::string& rel) const { return m_dir + "/" + rel; }
    // Makes the links and the file; the configuration path is the first link
    // (given with a doubled slash, as the fixed path is).
    void build(const LinkCase& k)
    {
        const std::string target = under(k.target);
        ASSERT_TRUE(mkdirs(target.substr(0, target.rfind('/'))));
        std::ofstream(target, std::ios::binary) << render(baseConfig());
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        for (const auto& link : k.links) {
            const std::string where = under(link.first);
            ASSERT_TRUE(mkdirs(where.substr(0, where.rfind('/'))));
            ASSERT_EQ(symlink(at(link.second).c_str(), where.c_str()), 0) << where;
        }
        const std::string first = under(k.links[0].first);
        const size_t slash = first.rfind('/');
        ConfigManager::setConfigPathForTesting(first.substr(0, slash) + "//" + first.substr(slash + 1));
    }
};

TEST_P(ConfigLink, LinksStayAndTheirTargetIsReplaced)
{
    const LinkCase& k = GetParam();
    build(k);
    const std::string target = under(k.target);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    DevConfigAll* c = nullptr;
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&c), kOk);
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    ASSERT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false), kOk);
    EXPECT_EQ(messagesAt(capture, LOG_WARNING, true), std::vector<std::string>{});

    // Every link is still the same link.
    for (const auto& link : k.links) {
        EXPECT_TRUE(isLink(under(link.first))) << link.first;
        EXPECT_EQ(linkText(under(link.first)), at(link.second)) << link.first;
    }
    // The file at their end was replaced (a new file, by rename) with the
    // new entry first, keeping its mode; nothing is left beside it.
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(dirEntries(under("etc/vx")), std::vector<std::string>{"real.json"});
    cJSON* tree = cJSON_Parse(readText(target).c_str());
    ASSERT_NE(tree, nullptr);
    cJSON* logs = cJSON_GetObjectItem(tree, "operation_logs");
    ASSERT_EQ(cJSON_GetArraySize(logs), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(logs, 0), "operation")->valuestring, "calibrate");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(logs, 1), "operation")->valuestring, "older");
    cJSON_Delete(tree);

    // The next start reads it back through the links.
    ASSERT_EQ(load(&c), kOk);
    EXPECT_TRUE(VXBio_Util_GetCustomFlag("calibrate"));
}

INSTANTIATE_TEST_SUITE_P(Links, ConfigLink, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// Records an operation the driver cannot write to `path`: the call fails,
// one warning names the file and says why (`says`), nothing is an error.
void expectRecordNotWritten(const std::string& path, const std::string& says)
{
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    EXPECT_NE(ConfigManager::getInstance()->recordOperation("00", "calibrate", false), kOk);
    const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("configuration " + path + " not written: " + says), std::string::npos) << warnings[0];
    EXPECT_EQ(messagesAt(capture, LOG_ERR, true), std::vector<std::string>{});
}

// Links that end in nothing, in something that is not a regular file, or do
// not end: nothing is written, and one warning names where they lead.
TEST_F(ConfigTest, LinkToWhatIsNotARegularFileIsRefusedByName)
{
    const std::string etc = m_dir + "/etc";
    const std::string real = etc + "/real.json";
    const struct {
        const char* name;
        std::function<void()> change;  // after the load
        std::string says;
    } kCases[] = {
        {"target removed", [&] { unlink(real.c_str()); },
         "its symbolic link leads to " + real + ", which does not exist"},
        {"directory at the target",
         [&] {
             unlink(real.c_str());
             mkdir(real.c_str(), 0755);
         },
         "its symbolic link leads to " + real + ", which is a directory, not a regular file"},
        {"FIFO at the target",
         [&] {
             unlink(real.c_str());
             mkfifo(real.c_str(), 0644);
         },
         "its symbolic link leads to " + real + ", which is a FIFO, not a regular file"},
        {"links in a loop",
         [&] {
             unlink(real.c_str());
             symlink(m_path.c_str(), real.c_str());
         },
         "its symbolic links lead on through more than 40 links"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system(("rm -rf '" + etc + "' '" + m_path + "'").c_str()), 0);
        ASSERT_TRUE(mkdirs(etc));
        std::ofstream(real, std::ios::binary) << render(baseConfig());
        ASSERT_EQ(symlink(real.c_str(), m_path.c_str()), 0);
        // Given with a doubled slash, as the fixed path is: the warning names
        // the file with one.
        ConfigManager::setConfigPathForTesting(m_dir + "//com.vexorindo.q614.json");
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        k.change();
        struct stat before {};
        const bool there = lstat(real.c_str(), &before) == 0;

        expectRecordNotWritten(m_path, k.says);
        EXPECT_EQ(linkText(m_path), real);
        struct stat after {};
        EXPECT_EQ(lstat(real.c_str(), &after) == 0, there);
        if (there) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        std::vector<std::string> entries = dirEntries(m_dir);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"com.vexorindo.q614.json", "etc"}));
        EXPECT_EQ(c->getOpLogCount(), 2u);  // kept in memory
    }
}

// --- An edit made while the driver runs -------------------------------------
// A rewrite starts from the file as it is now, not from the text read at the
// start: what an administrator wrote since stays, with the new entry added.

struct EditCase {
    const char* name;
    KeyValues edited;
    bool byRename;  // an editor that writes a new file and renames it
    std::vector<double> pids;
    std::vector<std::string> operations;  // the log afterwards, newest first
};

const EditCase kEdits[] = {
    {"pid_added_in_place", with(baseConfig(), "support_pids", "[3849, 4096, 4660]"), false, {3849, 4096, 4660},
     {"calibrate", "older"}},
    {"pid_added_by_rename", with(baseConfig(), "support_pids", "[3849, 4096, 4660]"), true, {3849, 4096, 4660},
     {"calibrate", "older"}},
    {"entry_removed", with(baseConfig(), "operation_logs", "[]"), false, {3849, 4096}, {"calibrate"}},
    {"entry_added",
     with(baseConfig(), "operation_logs",
          R"([{"device_sn": "11", "operation": "by_hand", "timestamp": "t1"},
              {"device_sn": "00", "operation": "older", "timestamp": "t0"}])"),
     true, {3849, 4096}, {"calibrate", "by_hand", "older"}},
};

void PrintTo(const EditCase& k, std::ostream* os)
{
    *os << k.name;
}

class ConfigEdit : public ConfigFileTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(ConfigEdit, RewriteKeepsWhatWasWrittenSinceTheLoad)
{
    const EditCase& k = GetParam();
    writeConfig(render(baseConfig()));
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    if (k.byRename) {
        std::ofstream(m_dir + "/edit.tmp", std::ios::binary) << render(k.edited);
        ASSERT_EQ(rename((m_dir + "/edit.tmp").c_str(), m_path.c_str()), 0);
    } else {
        writeConfig(render(k.edited));
    }
    ASSERT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false), kOk);

    cJSON* tree = cJSON_Parse(readText(m_path).c_str());
    ASSERT_NE(tree, nullptr);
    std::vector<double> pids;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(tree, "support_pids")) pids.push_back(e->valuedouble);
    EXPECT_EQ(pids, k.pids);
    std::vector<std::string> operations;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(tree, "operation_logs"))
        operations.emplace_back(cJSON_GetObjectItem(e, "operation")->valuestring);
    EXPECT_EQ(operations, k.operations);
    cJSON_Delete(tree);

    // What the driver holds is the file as it is now.
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&c), kOk);
    EXPECT_EQ(c->getSupportPIDCount(), k.pids.size());
    EXPECT_EQ(c->getOpLogCount(), k.operations.size());
    // A second entry goes into the same file, and nothing is lost.
    ASSERT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "second", false), kOk);
    ASSERT_EQ(load(&c), kOk);
    EXPECT_EQ(c->getSupportPIDCount(), k.pids.size());
    ASSERT_EQ(c->getOpLogCount(), k.operations.size() + 1);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "second");
    EXPECT_EQ(c->getOpLog(1)->getOperation(), "calibrate");
}

INSTANTIATE_TEST_SUITE_P(Edits, ConfigEdit, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

// An entry whose write failed stays in memory; when the file is then edited,
// the next rewrite adds it, with the newer one, to the edited file.
TEST_F(ConfigTest, EntryOfAFailedWriteJoinsAnEditedFile)
{
    vxbio_test::PrivateTmpfs fs(64 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string path = fs.dir() + "/com.vexorindo.q614.json";
    std::ofstream(path, std::ios::binary) << render(baseConfig());
    ConfigManager::setConfigPathForTesting(path);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    ASSERT_TRUE(fs.fill("filler"));
    EXPECT_EQ(ConfigManager::getInstance()->recordOperation("00", "first", false), kFileNotFound);
    ASSERT_EQ(unlink((fs.dir() + "/filler").c_str()), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << render(with(baseConfig(), "uart_baudrate", "9600"));
    ASSERT_EQ(ConfigManager::getInstance()->recordOperation("00", "second", false), kOk);

    ASSERT_EQ(load(&c), kOk);
    EXPECT_EQ(c->getUartBaudrate(), 9600u);
    ASSERT_EQ(c->getOpLogCount(), 3u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "second");
    EXPECT_EQ(c->getOpLog(1)->getOperation(), "first");
    EXPECT_EQ(c->getOpLog(2)->getOperation(), "older");
    ConfigManager::getInstance()->resetForTesting();
    ConfigManager::setConfigPathForTesting(m_path);
}

// A file that was edited into something the driver cannot take, or removed,
// since the load is not overwritten (nor made again): one warning names the
// file and why; the entry stays in memory.
TEST_F(ConfigTest, EditedFileThatNoLongerLoadsIsNotOverwritten)
{
    const struct {
        const char* name;
        const char* text;  // null: the file is removed
        std::string says;
    } kCases[] = {
        {"syntax error", "{\n  \"hw_type\": \"usb\",\n  <<<<<<< HEAD\n",
         "it was changed since it was read and is no longer valid (JSON syntax error at line 3, column 3 (byte "
         "offset 24))"},
        {"required key gone", "{\"hw_type\": \"usb\"}\n",
         "it was changed since it was read and is no longer valid (usb_id_table: missing (expected array))"},
        {"removed", nullptr, "it does not exist"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        writeConfig(render(baseConfig()));
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        if (k.text != nullptr) {
            writeConfig(k.text);
        } else {
            ASSERT_EQ(unlink(m_path.c_str()), 0);
        }
        expectRecordNotWritten(m_path, k.says);
        if (k.text != nullptr) {
            EXPECT_EQ(readText(m_path), k.text);
        } else {
            EXPECT_EQ(dirEntries(m_dir), std::vector<std::string>{});
        }
        EXPECT_EQ(c->getOpLogCount(), 2u);
    }
}

// --- A way that another user controls ----------------------------------------
// The driver runs as root: a file it rewrites through a link or a directory
// that another user owns would be a file that user chose. The configuration
// is still read wherever it is linked from; it is written only along a way
// that nobody but root can change, and only the file that was read.

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;  // nogroup


class ConfigWay : public ConfigFileTest {
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        ::umask(022);
        // The root-only file another user would want overwritten: a valid
        // copy of the configuration, mode 0600 in a directory of mode 0700.
        ASSERT_TRUE(mkdirs(under("etc/vx")));
        ASSERT_EQ(chmod(under("etc/vx").c_str(), 0700), 0);
        m_real = under("etc/vx/real.json");
        std::ofstream(m_real, std::ios::binary) << render(baseConfig());
        ASSERT_EQ(chmod(m_real.c_str(), 0600), 0);
        ASSERT_TRUE(mkdirs(under("lib/q614")));
        m_config = under("lib/q614/com.json");
    }
    std::string under(const std::string& rel) const { return m_dir + "/" + rel; }
    // A directory (made when missing) with this mode and owner.
    void dir(const std::string& rel, mode_t mode, uid_t uid = 0, gid_t gid = 0)
    {
        ASSERT_TRUE(mkdirs(under(rel)));
        ASSERT_EQ(chown(under(rel).c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(under(rel).c_str(), mode), 0);
    }
    // A symbolic link to `to`, belonging to `uid`.
    void link(const std::string& rel, const std::string& to, uid_t uid = 0)
    {
        ASSERT_EQ(symlink(to.c_str(), under(rel).c_str()), 0) << rel;
        ASSERT_EQ(lchown(under(rel).c_str(), uid, static_cast<gid_t>(-1)), 0) << rel;
    }
    struct FileState {
        std::string text;
        ino_t ino = 0;
        mode_t mode = 0;
        uid_t uid = 0;
    };
    static FileState state(const std::string& path)
    {
        FileState f;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            f.ino = st.st_ino;
            f.mode = st.st_mode;
            f.uid = st.st_uid;
        }
        f.text = readText(path);
        return f;
    }

    std::string m_real;
    std::string m_config;
};

class ConfigWayTable;

struct WayCase {
    const char* name;
    // Builds the way from the configuration path (lib/q614/com.json) on.
    std::function<void(ConfigWayTable&)> build;
    const char* file;  // the file at the end of the way ("@real" for etc/vx/real.json)
    const char* says;  // the step the warning names, "@/" for the test's directory
};

class ConfigWayTable : public ConfigWay, public ::testing::WithParamInterface<WayCase> {
public:
    using ConfigWay::dir;
    using ConfigWay::link;
    using ConfigWay::under;
    std::string real() const { return m_real; }
};

std::string expand(const std::string& text, const std::string& dir)
{
    std::string out = text;
    for (size_t at; (at = out.find("@/")) != std::string::npos;) out.replace(at, 2, dir + "/");
    return out;
}

// A link in a directory of root's (mode 0775, root's group) whose access
// ACL lets the other user (or its group) write, leading to the root-only file.
std::function<void(ConfigWayTable&)> throughAclDirectory(bool user)
{
    return [user](ConfigWayTable& t) {
        t.dir("acl", 0775);
        ASSERT_TRUE(accessacl::letWrite(t.under("acl"), user, user ? kOtherUser : kOtherGroup)) << std::strerror(errno);
        t.link("acl/link.json", t.real());
        t.link("lib/q614/com.json", t.under("acl/link.json"));
    };
}

const WayCase kUntrustedWays[] = {
    {"link_of_another_user",
     [](ConfigWayTable& t) { t.link("lib/q614/com.json", t.real(), kOtherUser); }, "@real",
     "the symbolic link @/lib/q614/com.json belongs to uid 65534, not to root"},
    // A link of root's that leads into a directory another user owns, where
    // the next link (root's too: that user could replace it at any time)
    // leads to the root-only file.
    {"link_into_a_directory_of_another_user",
     [](ConfigWayTable& t) {
         t.dir("user", 0755, kOtherUser, kOtherGroup);
         t.link("user/link.json", t.real());
         t.link("lib/q614/com.json", t.under("user/link.json"));
     },
     "@real", "the directory @/user belongs to uid 65534, not to root"},
    {"relative_link_through_a_directory_of_another_user",
     [](ConfigWayTable& t) {
         t.dir("user", 0755, kOtherUser, kOtherGroup);
         t.link("user/link.json", "../etc/vx/real.json");
         t.link("lib/q614/com.json", "../../user/link.json");
     },
     "@real", "the directory @/user belongs to uid 65534, not to root"},
    {"directory_others_may_write_to_without_sticky_bit",
     [](ConfigWayTable& t) {
         t.dir("shared", 0777);
         t.link("shared/link.json", t.real());
         t.link("lib/q614/com.json", t.under("shared/link.json"));
     },
     "@real", "the directory @/shared may be written by other users and is not sticky"},
    {"directory_another_group_may_write_to",
     [](ConfigWayTable& t) {
         t.dir("group", 0775, 0, kOtherGroup);
         t.link("group/link.json", t.real());
         t.link("lib/q614/com.json", t.under("group/link.json"));
     },
     "@real", "the directory @/group may be written by other users and is not sticky"},
    {"link_of_another_user_in_a_sticky_directory",
     [](ConfigWayTable& t) {
         t.dir("sticky", 01777);
         t.link("sticky/link.json", t.real(), kOtherUser);
         t.link("lib/q614/com.json", t.under("sticky/link.json"));
     },
     "@real",
     "@/sticky/link.json belongs to uid 65534, not to root, in the directory @/sticky that other users may "
     "write to"},
    {"directory_of_another_user_in_a_sticky_directory",
     [](ConfigWayTable& t) {
         t.dir("sticky", 01777);
         t.dir("sticky/own", 0755, kOtherUser, kOtherGroup);
         t.link("sticky/own/link.json", t.real());
         t.link("lib/q614/com.json", t.under("sticky/own/link.json"));
     },
     "@real",
     "@/sticky/own belongs to uid 65534, not to root, in the directory @/sticky that other users may write to"},
    // A root file with a second name in a directory everybody may write to:
    // with the kernel's protected hard links off, any user could have made
    // that name.
    {"hard_link_in_a_sticky_directory",
     [](ConfigWayTable& t) {
         t.dir("sticky", 01777);
         ASSERT_EQ(::link(t.real().c_str(), t.under("sticky/hard.json").c_str()), 0);
         t.link("lib/q614/com.json", t.under("sticky/hard.json"));
     },
     "@real",
     "@/sticky/hard.json has 2 links, in the directory @/sticky that other users may write to: it may be another "
     "user's hard link to a file of root's"},
    // Root's directory, of mode 0775 and root's group, whose access ACL lets
    // another user (or group) write.
    {"directory_another_user_may_write_to_through_its_acl", throughAclDirectory(true), "@real",
     "the directory @/acl may be written by other users (its access ACL lets uid 65534 write) and is not sticky"},
    {"directory_another_group_may_write_to_through_its_acl", throughAclDirectory(false), "@real",
     "the directory @/acl may be written by other users (its access ACL lets gid 65534 write) and is not sticky"},
    // No link at all: the file itself sits under a directory on the way
    // that another user owns.
    {"file_under_a_directory_of_another_user",
     [](ConfigWayTable& t) {
         t.dir("lib", 0755, kOtherUser, kOtherGroup);
         ASSERT_EQ(rename(t.real().c_str(), t.under("lib/q614/com.json").c_str()), 0);
     },
     "@/lib/q614/com.json", "the directory @/lib belongs to uid 65534, not to root"},
};

void PrintTo(const WayCase& k, std::ostream* os)
{
    *os << k.name;
}

// The configuration is read, but never written: the file at the end of the
// way is untouched, nothing is made beside it, one warning names the step
// that another user controls, and the entry stays in memory.
TEST_P(ConfigWayTable, WayAnotherUserControlsIsNeverWritten)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give files to another user)");
    const WayCase& k = GetParam();
    k.build(*this);
    if (HasFatalFailure()) return;
    const std::string file = std::string(k.file) == "@real" ? m_real : expand(k.file, m_dir);
    const std::string fileDir = file.substr(0, file.rfind('/'));
    const FileState before = state(file);
    ASSERT_FALSE(before.text.empty()) << file;
    std::vector<std::string> beside = dirEntries(fileDir);
    std::sort(beside.begin(), beside.end());

    ConfigManager::setConfigPathForTesting(m_config);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&c), kOk) << "the configuration is still read";
    ASSERT_EQ(c->getOpLogCount(), 1u);

    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    EXPECT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false), kFileNotFound);
    const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("configuration " + m_config + " not written: " + expand(k.says, m_dir) +
                               " (another user controls this step of the path)"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(messagesAt(capture, LOG_ERR, true), std::vector<std::string>{});

    const FileState after = state(file);
    EXPECT_EQ(after.text, before.text);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    std::vector<std::string> nowBeside = dirEntries(fileDir);
    std::sort(nowBeside.begin(), nowBeside.end());
    EXPECT_EQ(nowBeside, beside) << "something was left beside " << file;
    EXPECT_EQ(c->getOpLogCount(), 2u) << "the entry stays in memory";
    // Also when asked for directly.
    EXPECT_EQ(ConfigManager::getInstance()->writeFile("{}"), kFileNotFound);
    EXPECT_EQ(state(file).text, before.text);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfigWayTable, ::testing::ValuesIn(kUntrustedWays),
                         [](const ::testing::TestParamInfo<WayCase>& i) { return std::string(i.param.name); });

// A way that only root controls is written, also through a directory that
// everybody may write to when it is sticky and the link in it is root's, and
// through one that only root's group may write to.
TEST_F(ConfigWay, WayOnlyRootControlsIsWritten)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give files to another user)");
    const struct {
        const char* name;
        std::function<void()> build;
    } kCases[] = {
        {"through a sticky directory",
         [&] {
             dir("sticky", 01777);
             link("sticky/link.json", m_real);
             link("lib/q614/com.json", under("sticky/link.json"));
         }},
        {"through a directory root's group may write to",
         [&] {
             dir("group", 0775, 0, 0);
             link("group/link.json", "../etc/vx/real.json");
             link("lib/q614/com.json", under("group/link.json"));
         }},
        {"through a directory whose access ACL lets only root write",
         [&] {
             dir("group", 0775, 0, 0);
             ASSERT_TRUE(accessacl::letWrite(under("group"), true, 0)) << std::strerror(errno);
             link("group/link.json", "../etc/vx/real.json");
             link("lib/q614/com.json", under("group/link.json"));
         }},
        {"a file of another user in a directory of root's",
         [&] {
             ASSERT_EQ(chown(m_real.c_str(), kOtherUser, kOtherGroup), 0);
             link("lib/q614/com.json", m_real);
         }},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system(("rm -rf '" + under("sticky") + "' '" + under("group") + "' '" + m_config + "'").c_str()), 0);
        std::ofstream(m_real, std::ios::binary | std::ios::trunc) << render(baseConfig());
        k.build();
        const FileState before = state(m_real);
        ConfigManager::setConfigPathForTesting(m_config);
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        ASSERT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false), kOk);
        EXPECT_EQ(messagesAt(capture, LOG_WARNING, true), std::vector<std::string>{});
        const FileState after = state(m_real);
        EXPECT_NE(after.ino, before.ino) << "not replaced";
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(dirEntries(under("etc/vx")), std::vector<std::string>{"real.json"});
        ASSERT_EQ(load(&c), kOk);
        ASSERT_EQ(c->getOpLogCount(), 2u);
        EXPECT_EQ(c->getOpLog(0)->getOperation(), "calibrate");
    }
}

// A file not there yet is made by a direct write, in a directory that only
// root controls; not through a link to nothing, nor in a directory others
// may change.
TEST_F(ConfigWay, MissingFileIsMadeOnlyWhereRootControlsTheWay)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give files to another user)");
    ConfigManager::setConfigPathForTesting(under("lib/q614/new.json"));
    ASSERT_EQ(ConfigManager::getInstance()->writeFile("{}\n"), kOk);
    EXPECT_EQ(readText(under("lib/q614/new.json")), "{}\n");

    dir("shared", 0777);
    dir("sticky", 01777);
    dir("acl", 0775);
    ASSERT_TRUE(accessacl::letWrite(under("acl"), true, kOtherUser)) << std::strerror(errno);
    link("lib/q614/dangling.json", under("lib/q614/nothing.json"));
    const struct {
        const char* path;
        const char* says;
    } kRefused[] = {
        {"shared/new.json", "the directory @/shared may be written by other users and is not sticky"},
        // A name not there yet in a sticky directory is anybody's to take.
        {"sticky/new.json", "the directory @/sticky may be written by other users: nothing new is made there"},
        {"acl/new.json",
         "the directory @/acl may be written by other users (its access ACL lets uid 65534 write) and is not sticky"},
        {"lib/q614/dangling.json", "its symbolic link leads to @/lib/q614/nothing.json, which does not exist"},
    };
    for (const auto& k : kRefused) {
        SCOPED_TRACE(k.path);
        ConfigManager::setConfigPathForTesting(under(k.path));
        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        EXPECT_EQ(ConfigManager::getInstance()->writeFile("{}\n"), kFileNotFound);
        const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(expand(k.says, m_dir)), std::string::npos) << warnings[0];
    }
    for (const char* open : {"shared", "sticky", "acl"}) EXPECT_EQ(dirEntries(under(open)), std::vector<std::string>{});
    std::vector<std::string> q614 = dirEntries(under("lib/q614"));
    std::sort(q614.begin(), q614.end());
    EXPECT_EQ(q614, (std::vector<std::string>{"dangling.json", "new.json"}));
}

// A link swapped back and forth while the driver stores: each store reads
// and writes the one file it found. The other file (root's, not a
// configuration) is never reached, whichever way the link points when.
TEST_F(ConfigWay, LinkSwappedBetweenReadAndWriteNeverReachesTheOtherFile)
{
    const std::string secret = under("etc/vx/secret");
    std::ofstream(secret, std::ios::binary) << "root's secret\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const FileState secretBefore = state(secret);
    link("lib/q614/com.json", m_real);
    ConfigManager::setConfigPathForTesting(m_config);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread swapper([&] {
        const std::string next = under("lib/q614/.swap");
        for (bool toSecret = true; !stop.load(); toSecret = !toSecret) {
            unlink(next.c_str());
            if (symlink((toSecret ? secret : m_real).c_str(), next.c_str()) != 0) continue;
            if (rename(next.c_str(), m_config.c_str()) == 0) swaps.fetch_add(1);
        }
    });
    unsigned written = 0;
    for (int i = 0; i < 300; ++i) {
        if (ConfigManager::getInstance()->recordOperation("ABCDEF", ("op" + std::to_string(i)).c_str(), false) == kOk)
            ++written;
    }
    stop.store(true);
    swapper.join();
    ASSERT_GT(swaps.load(), 0u) << "the link was never swapped";

    const FileState secretAfter = state(secret);
    EXPECT_TRUE(secretAfter.text == secretBefore.text && secretAfter.ino == secretBefore.ino &&
                secretAfter.mode == secretBefore.mode)
        << "the other file was written over (" << written << " of 300 stores written, " << swaps.load()
        << " swaps)";
    // The configuration took every entry the stores wrote, and one more
    // store with the link at rest takes the rest.
    unlink(m_config.c_str());
    unlink(under("lib/q614/.swap").c_str());
    link("lib/q614/com.json", m_real);
    ASSERT_EQ(ConfigManager::getInstance()->recordOperation("ABCDEF", "last", false), kOk);
    ASSERT_EQ(load(&c), kOk);
    ASSERT_EQ(c->getOpLogCount(), 302u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "last");
    EXPECT_EQ(c->getOpLog(301)->getOperation(), "older");
    std::vector<std::string> beside = dirEntries(under("etc/vx"));
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"real.json", "secret"}));
}

// A relative configuration path is walked from the root through the
// working directory's own path: a working directory under another user's
// directory is that user's way, even where the file and its directory are
// root's.
TEST_F(ConfigWay, RelativePathIsCheckedFromTheRootThroughTheWorkingDirectory)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a directory to another user)");
    const int saved = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    struct Back {
        int fd;
        ~Back()
        {
            EXPECT_EQ(fchdir(fd), 0);
            ::close(fd);
        }
    } back{saved};
    const struct {
        const char* name;
        uid_t owner;  // of the directory above the working directory
        bool written;
        const char* says;
    } kCases[] = {
        {"under another user's directory", kOtherUser, false, "the directory @/cwd belongs to uid 65534, not to root"},
        {"under root's directories", 0, true, nullptr},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system(("rm -rf '" + under("cwd") + "'").c_str()), 0);
        dir("cwd", 0755, k.owner, k.owner);
        dir("cwd/q614", 0755);
        const std::string file = under("cwd/q614/com.json");
        std::ofstream(file, std::ios::binary) << render(baseConfig());
        const FileState before = state(file);
        ASSERT_EQ(chdir(under("cwd/q614").c_str()), 0);
        ConfigManager::setConfigPathForTesting("com.json");
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        const unsigned rc = ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false);
        const FileState after = state(file);
        if (k.written) {
            EXPECT_EQ(rc, kOk);
            EXPECT_NE(after.ino, before.ino) << "not replaced";
            EXPECT_NE(after.text.find("\"calibrate\""), std::string::npos);
        } else {
            EXPECT_EQ(rc, kFileNotFound);
            EXPECT_EQ(after.ino, before.ino);
            EXPECT_EQ(after.text, before.text);
            const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(expand(k.says, m_dir)), std::string::npos) << warnings[0];
        }
        EXPECT_EQ(dirEntries(under("cwd/q614")), std::vector<std::string>{"com.json"});
        ASSERT_EQ(fchdir(saved), 0);
    }
}

// Another user holds every lock it can take on the configuration's
// directory (mode 0755, as installed), on the file and on a leftover
// temporary file, for as long as the test runs: the store neither waits for
// them nor is kept back. Nothing is timed: the holder lets go only once the
// store has returned; the bound only ends a store that waits, which fails the
// test.
TEST_F(ConfigWay, AnotherUsersLocksNeitherHoldUpNorKeepBackTheStore)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to act as another user)");
    dir("lib/q614", 0755);
    std::ofstream(m_config, std::ios::binary) << render(baseConfig());
    ASSERT_EQ(chmod(m_config.c_str(), 0644), 0);
    const std::string leftover = under("lib/q614/.com.json.tmp-L3ft0v");
    std::ofstream(leftover, std::ios::binary) << "cut short";
    ASSERT_EQ(chmod(leftover.c_str(), 0644), 0);
    ConfigManager::setConfigPathForTesting(m_config);
    DevConfigAll* c = nullptr;
    ASSERT_EQ(load(&c), kOk);
    otheruser::Locks locks({under("lib/q614"), m_config, leftover});
    ASSERT_TRUE(locks.held()) << locks.error();

    unsigned rc = kFileNotFound;
    EXPECT_TRUE(otheruser::returnsWhileHeld(
        locks, [&] { rc = ConfigManager::getInstance()->recordOperation("ABCDEF", "calibrate", false); }))
        << "the store waited for the other user's lock";
    EXPECT_EQ(rc, kOk);
    EXPECT_EQ(dirEntries(under("lib/q614")), std::vector<std::string>{"com.json"}) << "the leftover was kept";
    ASSERT_EQ(load(&c), kOk);
    ASSERT_EQ(c->getOpLogCount(), 2u);
    EXPECT_EQ(c->getOpLog(0)->getOperation(), "calibrate");
}

// A configuration file the driver makes never replaces one that another
// user put under its name meanwhile: that file stays (text, owner, mode),
// nothing is written, and a warning says so.
const char* g_theirs = nullptr;  // the path that the file is put at
int putTheirsAtSync(int fd)
{
    if (g_theirs != nullptr) {
        const std::string theirs = std::string(g_theirs) + ".theirs";
        std::ofstream(theirs, std::ios::binary) << "{\"theirs\": 1}";
        if (chown(theirs.c_str(), kOtherUser, kOtherGroup) != 0 || chmod(theirs.c_str(), 0666) != 0 ||
            rename(theirs.c_str(), g_theirs) != 0)
            std::abort();
        g_theirs = nullptr;
    }
    return ::fsync(fd);
}

TEST_F(ConfigWay, AFileThatAppearsWhileANewOneIsMadeIsLeftAlone)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a file to another user)");
    const std::string path = under("lib/q614/new.json");
    ConfigManager::setConfigPathForTesting(path);
    const atomicfile::Syscalls seam = atomicfaults::calls(putTheirsAtSync);
    g_theirs = path.c_str();
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    atomicfile::setSyscallsForTesting(&seam);
    const unsigned rc = ConfigManager::getInstance()->writeFile("{}\n");
    atomicfile::setSyscallsForTesting(nullptr);
    EXPECT_EQ(g_theirs, nullptr) << "the write never synced its file";
    g_theirs = nullptr;
    EXPECT_EQ(rc, kFileNotFound);
    const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("configuration " + path +
                               " not written: a file was put in its place meanwhile, and is left as it is"),
              std::string::npos)
        << warnings[0];
    const FileState after = state(path);
    EXPECT_EQ(after.text, "{\"theirs\": 1}");
    EXPECT_EQ(after.uid, kOtherUser);
    EXPECT_EQ(after.mode & 07777, 0666u);
    std::vector<std::string> q614 = dirEntries(under("lib/q614"));
    EXPECT_EQ(q614, std::vector<std::string>{"new.json"});
}

// --- A rename whose directory could not be synced --------------------------
// The file holds the new text once the rename is done: the store counts it
// as written (with a warning), and the next store takes the file as the
// driver's own text, not as an edit to add the entry to again.

// Both ways to it: the directory's sync fails, or its close does.
TEST_F(ConfigTest, RenameWhoseDirectoryIsNotSafelyOnDiskIsTheFilesText)
{
    for (const auto& k : atomicfaults::notDurableWays()) {
        SCOPED_TRACE(k.step);
        writeConfig(render(baseConfig()));
        DevConfigAll* c = nullptr;
        ASSERT_EQ(load(&c), kOk);
        {
            logcapture::LogCapture capture;
            ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
            atomicfile::setSyscallsForTesting(&k.seam);
            const unsigned rc = ConfigManager::getInstance()->recordOperation("00", "first", false);
            atomicfile::setSyscallsForTesting(nullptr);
            EXPECT_EQ(rc, kOk);
            const std::vector<std::string> warnings = messagesAt(capture, LOG_WARNING);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("configuration " + m_path + " written, but not yet safely on disk: " + k.step +
                                       ": Input/output error"),
                      std::string::npos)
                << warnings[0];
        }
        ASSERT_EQ(ConfigManager::getInstance()->recordOperation("00", "second", false), kOk);

        ASSERT_EQ(load(&c), kOk);
        std::vector<std::string> operations;
        for (size_t i = 0; i < c->getOpLogCount(); ++i) operations.push_back(c->getOpLog(i)->getOperation());
        EXPECT_EQ(operations, (std::vector<std::string>{"second", "first", "older"}));
    }
}

}  // namespace

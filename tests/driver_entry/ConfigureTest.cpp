// ops_configure and the operations that need no device, on a host device
// record handled by the framework's real library.
#include <biometric_version.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "ConfigFixture.h"
#include "util/LogCapture.h"
#include "vxbio_calls.h"
#include "vxbio_ops.h"

using namespace vxbio_test;

namespace {

// Its address is the one slot the framework presets in the host record, so tests can check that
// ops_configure keeps it and that a refused configuration leaves nothing else behind.
void sentinelCallback(int, int) {}

// Gives each test a zeroed host bio_dev whose only set field is the status callback, plus an empty
// GKeyFile for the framework's own configuration; tests that accept a configuration go through
// configure(), while refused ones call ops_configure directly.
class Configure : public ConfigFileTest {
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        // calloc sets every byte to zero, padding included, which expectUntouched relies on when
        // it compares the whole record with memcmp.
        m_dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        m_dev->ops_status_changed_callback = sentinelCallback;
        m_conf = g_key_file_new();
    }
    void TearDown() override
    {
        // ops_free runs before the record is released so that whatever ops_configure stored in it
        // (names, id table) is freed; it also runs after refused cases, on a record that still
        // holds only the callback.
        ops_free(m_dev);
        free(m_dev);
        g_key_file_free(m_conf);
        ConfigFileTest::TearDown();
    }
    // Writes the rendered key/value pairs as the driver's configuration file, sets the framework's
    // Enable flag in the vxtest group of m_conf, and returns ops_configure's result, 0 when
    // accepted.
    int configure(const KeyValues& kv, bool enable = true)
    {
        writeConfig(render(kv));
        // Reset after the new file is written, so ops_configure reads this file and not what an
        // earlier test left loaded.
        ConfigManager::getInstance()->resetForTesting();
        // The Enable value is copied into m_dev->enable: true gives 1 and false gives 0, as the
        // first two tests check.
        g_key_file_set_boolean(m_conf, "vxtest", "Enable", enable);
        return ops_configure(m_dev, m_conf);
    }
    // The record holds nothing but the framework's own preset slot.
    void expectUntouched()
    {
        bio_dev* blank = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        blank->ops_status_changed_callback = sentinelCallback;
        // Comparing all sizeof(bio_dev) bytes catches any field ops_configure wrote before
        // refusing, including a pointer it set and freed again without clearing.
        EXPECT_EQ(memcmp(static_cast<const void*>(m_dev), static_cast<const void*>(blank), sizeof(bio_dev)), 0);
        free(blank);
    }

    bio_dev* m_dev = nullptr;
    GKeyFile* m_conf = nullptr;
};

// With the base configuration, which selects USB, ops_configure fills names and bioinfo from the
// file, sets an API version the framework accepts, builds a terminated USB id table, and installs
// the operation table: device operations through vxbio::OnCallThread wrappers, configure, init,
// free and the three message getters directly, and capture and feature rename left null.
TEST_F(Configure, UsbRecordFromTheFile)
{
    ASSERT_EQ(configure(baseConfig()), 0);
    EXPECT_STREQ(m_dev->device_name, "vxtest");
    EXPECT_STREQ(m_dev->full_name, "VX Test Module");
    // Asserted through the framework's real check first, so a version it rejects fails here even
    // before the exact triple 0.10.2 is compared.
    EXPECT_EQ(bio_check_drv_api_version(m_dev->drv_api_version.major, m_dev->drv_api_version.minor,
                                        m_dev->drv_api_version.function),
              0);
    EXPECT_EQ(m_dev->drv_api_version.major, 0);
    EXPECT_EQ(m_dev->drv_api_version.minor, 10);
    EXPECT_EQ(m_dev->drv_api_version.function, 2);
    EXPECT_EQ(m_dev->enable, 1);
    EXPECT_EQ(m_dev->bioinfo.biotype, 0);
    EXPECT_EQ(m_dev->bioinfo.stotype, 1);
    EXPECT_EQ(m_dev->bioinfo.eigtype, 2);
    EXPECT_EQ(m_dev->bioinfo.vertype, 0);
    EXPECT_EQ(m_dev->bioinfo.idtype, 3);  // differs from vertype
    EXPECT_EQ(m_dev->bioinfo.bustype, 1);

    // The table holds the file's entries in order, with ids taken from hexadecimal text (a vid of
    // "3G2E" is refused as not a USB id), and ends in an entry with both ids 0 and a null
    // description, where a walk of the table stops.
    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].idVendor, 0x3B2E);
    EXPECT_EQ(t[0].idProduct, 0x0F09);
    EXPECT_STREQ(t[0].description, "module");
    EXPECT_EQ(t[1].idVendor, 0x1234);
    EXPECT_EQ(t[1].idProduct, 0xABCD);
    EXPECT_STREQ(t[1].description, "second");
    EXPECT_EQ(t[2].idVendor, 0);
    EXPECT_EQ(t[2].idProduct, 0);
    EXPECT_EQ(t[2].description, nullptr);
    // A USB record leaves the serial side empty: driver_data 0 and a zero-length path.
    EXPECT_EQ(m_dev->usb_info.driver_data, 0u);
    EXPECT_EQ(m_dev->serial_info.path[0], '\0');

    EXPECT_EQ(m_dev->ops_configure, ops_configure);
    EXPECT_EQ(m_dev->ops_driver_init, ops_driver_init);
    EXPECT_EQ(m_dev->ops_free, ops_free);
    EXPECT_EQ(m_dev->ops_discover, vxbio::OnCallThread<ops_discover>::call);
    EXPECT_EQ(m_dev->ops_open, vxbio::OnCallThread<ops_open>::call);
    EXPECT_EQ(m_dev->ops_close, vxbio::OnCallThread<ops_close>::call);
    EXPECT_EQ(m_dev->ops_capture, nullptr);
    EXPECT_EQ(m_dev->ops_enroll, vxbio::OnCallThread<ops_enroll>::call);
    EXPECT_EQ(m_dev->ops_verify, vxbio::OnCallThread<ops_verify>::call);
    EXPECT_EQ(m_dev->ops_identify, vxbio::OnCallThread<ops_identify>::call);
    EXPECT_EQ(m_dev->ops_search, vxbio::OnCallThread<ops_search>::call);
    EXPECT_EQ(m_dev->ops_clean, vxbio::OnCallThread<ops_clean>::call);
    EXPECT_EQ(m_dev->ops_get_feature_list, vxbio::OnCallThread<ops_get_feature_list>::call);
    EXPECT_EQ(m_dev->ops_feature_rename, nullptr);
    EXPECT_EQ(m_dev->ops_stop_by_user, vxbio::OnCallThread<ops_stop_by_user>::call);
    EXPECT_EQ(m_dev->ops_status_changed_callback, sentinelCallback);
    EXPECT_EQ(m_dev->ops_get_dev_status_mesg, ops_get_dev_status_mesg);
    EXPECT_EQ(m_dev->ops_get_ops_result_mesg, ops_get_ops_result_mesg);
    EXPECT_EQ(m_dev->ops_get_notify_mid_mesg, ops_get_notify_mid_mesg);
    EXPECT_EQ(m_dev->ops_attach, vxbio::OnCallThread<ops_attach>::call);
    EXPECT_EQ(m_dev->ops_detach, vxbio::OnCallThread<ops_detach>::call);

    // Configuration opens no device: status, result and notify id stay at their zero start and
    // dev_priv is not set.
    EXPECT_EQ(bio_get_dev_status(m_dev), 0);
    EXPECT_EQ(bio_get_ops_result(m_dev), 0);
    EXPECT_EQ(bio_get_notify_mid(m_dev), 0);
    EXPECT_EQ(m_dev->dev_priv, nullptr);

    // ops_free frees the strings and the id table and clears their pointers, so the ops_free in
    // TearDown finds them null.
    ops_free(m_dev);
    EXPECT_EQ(m_dev->device_name, nullptr);
    EXPECT_EQ(m_dev->full_name, nullptr);
    EXPECT_EQ(m_dev->usb_info.id_table, nullptr);
}

// Enable false is not a refusal: ops_configure still returns 0 and only the enable field differs.
TEST_F(Configure, DisabledGroupReadsDisabled)
{
    ASSERT_EQ(configure(baseConfig(), false), 0);
    EXPECT_EQ(m_dev->enable, 0);
}

// An empty usb_id_table is accepted; the record still gets an allocated table holding just the
// terminating entry.
TEST_F(Configure, UsbWithEmptyIdTableGetsTheEndEntryOnly)
{
    ASSERT_EQ(configure(with(baseConfig(), "usb_id_table", "[]")), 0);
    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].idVendor, 0);
    EXPECT_EQ(t[0].idProduct, 0);
    EXPECT_EQ(t[0].description, nullptr);
}

// Switching hw_type to "uart" puts the first entry of the base file's uart_paths into
// serial_info.path, leaves serial driver_data at 0, and still allocates an id table that holds
// only the terminator.
TEST_F(Configure, SerialRecordTakesTheFirstPath)
{
    ASSERT_EQ(configure(with(baseConfig(), "hw_type", R"("uart")")), 0);
    EXPECT_STREQ(m_dev->serial_info.path, "/dev/ttyS1");
    EXPECT_EQ(m_dev->serial_info.driver_data, 0u);
    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);  // the framework walks it whatever the bus
    EXPECT_EQ(t[0].idVendor, 0);
    EXPECT_EQ(t[0].description, nullptr);
}

// --- A configuration the driver cannot take ---------------------------------
// It is refused, the host record stays untouched, and one record at error
// priority names the file and what is wrong with it: the key and the types
// wanted and found, where a JSON syntax error stands, the errno text of a
// file that cannot be read.

// How the case puts its configuration in place: the text written to the
// file, or something done to the directory instead (`path` is the file the
// driver reads; the case may point the driver at another).
struct Broken {
    std::string name;
    std::string text;
    // When set, runs instead of writing text: it gets the driver's usual file path, may create
    // something there or change the string, and the test then points ConfigManager at the
    // resulting path.
    std::function<void(std::string& path)> prepare;
    std::vector<std::string> says;  // each in the error record
};

// A case whose file holds exactly this text, including text that is not JSON at all.
Broken text(const std::string& name, const std::string& content, std::vector<std::string> says)
{
    return {name, content, nullptr, std::move(says)};
}
// A case written from key/value pairs through render, the same way accepted configurations are
// written.
Broken file(const std::string& name, const KeyValues& kv, std::vector<std::string> says)
{
    return text(name, render(kv), std::move(says));
}
// A case that writes no text; prepare alone sets up what the driver finds.
Broken prepared(const std::string& name, std::function<void(std::string&)> prepare, std::vector<std::string> says)
{
    return {name, "", std::move(prepare), std::move(says)};
}

// Builds every refused case: fixed texts and file-system setups, trailing text after the rendered
// base, keys given twice, numbers out of range, and for each required key one case without it and
// one with a value of the wrong type. Each name becomes a test name, so names must be unique and
// made of identifier characters.
std::vector<Broken> brokenConfigurations()
{
    const KeyValues B = baseConfig();
    std::vector<Broken> cases = {
        text("empty", "", {"the file is empty"}),
        // Where the text stops being JSON: line and column from 1 at the
        // offending character (columns count characters, not bytes), and the
        // byte offset from 0.
        // Cut after the first member: the text ends where a key should come.
        text("truncated", "{\n\"hw_type\": \"usb\",\n",
             {"JSON text ends at line 3, column 1 (byte offset 20) before the value is complete"}),
        text("syntax_error", "{\n  \"hw_type\": \"usb\",\n  \"usb_id_table\": [}\n",
             {"JSON syntax error at line 3, column 20 (byte offset 41)"}),
        text("object_trailing_comma", "{\n  \"hw_type\": \"usb\",\n}\n",
             {"JSON syntax error at line 3, column 1 (byte offset 22)"}),
        text("unquoted_key", "{\n  hw_type: \"usb\"\n}\n", {"JSON syntax error at line 2, column 3 (byte offset 4)"}),
        text("missing_comma", "{\"hw_type\": \"usb\"\n \"usb_id_table\": []}\n",
             {"JSON syntax error at line 2, column 2 (byte offset 19)"}),
        text("misspelt_literal", "{\"hw_type\": tru}\n", {"JSON syntax error at line 1, column 16 (byte offset 15)"}),
        text("bad_escape", "{\"hw_type\": \"u\\q\"}\n", {"JSON syntax error at line 1, column 16 (byte offset 15)"}),
        // "\xC3\xBC" is one character in two bytes.
        text("column_in_characters", "{\"full_name\": \"Z\xC3\xBCrich\", x}\n",
             {"JSON syntax error at line 1, column 25 (byte offset 25)"}),
        text("string_never_closed", "{\"hw_type\": \"usb}\n",
             {"JSON text ends at line 2, column 1 (byte offset 18) before the value is complete"}),
        text("array_trailing_comma", "{\"support_pids\": [1,\n 2,\n ]}\n",
             {"JSON syntax error at line 3, column 2 (byte offset 26)"}),
        text("binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
             {"JSON syntax error at line 1, column 1 (byte offset 0)",
              "a NUL byte at line 3, column 1 (byte offset 8): the file is not text"}),
        text("empty_object", "{}", {"hw_type: missing (expected string)"}),
        text("top_level_array", "[1, 2]", {"top level: expected object, found array"}),
        file("vid_number", with(B, "usb_id_table", R"([{"vid": "3B2E", "pid": "0F09", "description": "a"},
                                                      {"vid": 15150, "pid": "0F09", "description": "b"}])"),
             {"usb_id_table[1].vid: expected string, found number"}),
        file("vid_not_hex", with(B, "usb_id_table", R"([{"vid": "3G2E", "pid": "0F09", "description": "a"}])"),
             {"usb_id_table[0].vid: not a USB id"}),
        file("usb_id_not_object", with(B, "usb_id_table", R"(["3B2E"])"),
             {"usb_id_table[0]: expected object, found string"}),
        file("biotype_text",
             with(B, "driver_config",
                  R"({"device_name": "a", "full_name": "b", "biotype": "0", "stotype": 0, "eigtype": 0,
                      "vertype": 0, "idtype": 0, "bustype": 1})"),
             {"driver_config.biotype: expected number, found string"}),
        file("pid_list_text", with(B, "support_pids", R"([3849, "4096"])"),
             {"support_pids[1]: expected number, found string"}),
        file("section_without_max_user",
             with(B, "support_cos_types", R"([{"cos_type": 1, "sn_binding": 1, "max_total_record_count": 0}])"),
             {"support_cos_types[0].max_user_record_count: missing (expected number)"}),
        file("loader_type_text",
             with(B, "support_cos_types",
                  R"([{"cos_type": 1, "sn_binding": 1, "max_user_record_count": 1, "max_total_record_count": 0,
                       "update_firmware_valid": 1, "loader_cos_types": [105, "106"], "update_fw_name": "fw"}])"),
             {"support_cos_types[0].loader_cos_types[1]: expected number, found string"}),
        file("timestamp_boolean",
             with(B, "operation_logs", R"([{"device_sn": "00", "operation": "x", "timestamp": true}])"),
             {"operation_logs[0].timestamp: expected string, found boolean"}),
        file("uart_path_number", with(B, "uart_paths", R"(["/dev/ttyS1", 2])"),
             {"uart_paths[1]: expected string, found number"}),
        // Read, but not for hardware the driver can serve.
        file("other_hardware", with(B, "hw_type", R"("foo")"), {"hw_type is neither \"usb\" nor \"uart\""}),
        file("serial_without_paths", with(with(B, "hw_type", R"("uart")"), "uart_paths", "[]"),
             {"hw_type is \"uart\" but uart_paths is empty"}),
        file("serial_path_too_long",
             with(with(B, "hw_type", R"("uart")"), "uart_paths", "[\"/dev/" + std::string(1020, 'x') + "\"]"),
             {"uart_paths[0] is 1025 bytes long"}),
        // Files that cannot be read at all.
        prepared("missing_file", [](std::string&) {}, {"cannot open it: No such file or directory"}),
        prepared("directory", [](std::string& path) { mkdir(path.c_str(), 0755); },
                 {"it is a directory, not a regular file"}),
        prepared("path_through_a_file",
                 [](std::string& path) {
                     // A regular file at the usual path makes it a parent component, so opening
                     // path/config.json fails with ENOTDIR.
                     std::ofstream(path) << "{}";
                     path += "/config.json";
                 },
                 {"cannot open it: Not a directory"}),
        prepared("link_loop", [](std::string& path) { symlink(path.c_str(), path.c_str()); },
                 {"cannot open it: Too many levels of symbolic links"}),
        // Above the bound of 1 MiB: by one byte of valid JSON, and a sparse
        // file far above it that is never read.
        prepared("one_byte_above_the_bound",
                 [](std::string& path) {
                     // Valid JSON padded with trailing spaces to 1024 * 1024 + 1 = 1048577 bytes,
                     // one over the bound, so only the size check can refuse it.
                     std::string big = render(baseConfig());
                     big.resize(1024 * 1024 + 1, ' ');
                     std::ofstream(path, std::ios::binary) << big;
                 },
                 {"it is 1048577 bytes, more than the 1048576 bytes a configuration file may hold"}),
        prepared("sparse_64_mib",
                 [](std::string& path) {
                     std::ofstream(path, std::ios::binary) << render(baseConfig());
                     // truncate grows the written file to 64 << 20 = 67108864 bytes without
                     // writing the extra bytes, and that size is the one the message must give.
                     EXPECT_EQ(truncate(path.c_str(), 64 << 20), 0);
                 },
                 {"it is 67108864 bytes, more than the 1048576 bytes a configuration file may hold"}),
        // The fixed path has a doubled slash; the record names the file with one.
        prepared("doubled_slash",
                 [](std::string& path) {
                     // Doubles the slash before the file name, so a path ending "dir/file" becomes
                     // "dir//file". Nothing was written there, so the open fails, and the message
                     // must still show the path with single slashes.
                     const size_t slash = path.rfind('/');
                     path = path.substr(0, slash) + "//" + path.substr(slash + 1);
                 },
                 {"cannot open it: No such file or directory"}),
    };
    // Text the parser would take and the next rewrite drop: what follows
    // the object, and everything after a NUL byte.
    const std::string whole = render(B);
    const std::string end = "line " + std::to_string(std::count(whole.begin(), whole.end(), '\n') + 1) +
                            ", column 1 (byte offset " + std::to_string(whole.size()) + ")";
    // Both parts are valid JSON, but the second object after the first is refused as trailing text
    // rather than merged.
    cases.push_back(text("second_object", whole + "{\"hw_type\": \"uart\"}\n",
                         {"text after the end of the JSON value at " + end}));
    // A line of conflict marks after a complete object is refused at the same position.
    cases.push_back(text("merge_conflict_marker", whole + ">>>>>>> theirs\n",
                         {"text after the end of the JSON value at " + end}));
    // The length 3 is needed because a string built from the literal alone would stop at the NUL.
    // Here the NUL byte itself is reported, at the position where the appended text starts.
    cases.push_back(text("nul_after_the_object", whole + std::string("\0{}", 3),
                         {"a NUL byte at " + end + ": the file is not text"}));

    // A key given twice, at each level the driver reads, compared without
    // regard to case (as keys are looked up).
    const std::string drv = R"("device_name": "a", "full_name": "b", "biotype": 0, "stotype": 0, "eigtype": 0,
                               "vertype": 0, "idtype": 0, "bustype": 1)";
    const std::string sec =
        R"("cos_type": 1, "sn_binding": 1, "max_user_record_count": 1, "max_total_record_count": 0)";
    // Keys are matched without regard to case, so HW_TYPE beside the base's hw_type counts as a
    // second hw_type, and the message quotes both spellings.
    cases.push_back(file("duplicate_top_level_key", with(B, "HW_TYPE", R"("uart")"),
                         {"hw_type: given twice (as \"hw_type\" and \"HW_TYPE\""}));
    // emplace_back appends a second uart_paths pair after the base's, so the rendered file gives
    // the key twice in one spelling.
    KeyValues twice = B;
    twice.emplace_back("uart_paths", "[]");
    cases.push_back(file("same_key_twice", twice, {"uart_paths: given twice"}));
    // The same rule applies inside driver_config: BioType follows biotype in one object.
    cases.push_back(file("duplicate_driver_config_key", with(B, "driver_config", "{" + drv + R"(, "BioType": 2})"),
                         {"driver_config.biotype: given twice (as \"biotype\" and \"BioType\""}));
    // There are two sections and the first is valid, so the duplicate sits in the second and the
    // path in the message carries index 1.
    cases.push_back(file("duplicate_section_key",
                         with(B, "support_cos_types", "[{" + sec + R"(}, {)" + sec + R"(, "COS_TYPE": 2}])"),
                         {"support_cos_types[1].cos_type: given twice (as \"cos_type\" and \"COS_TYPE\""}));
    cases.push_back(file("duplicate_usb_id_key",
                         with(B, "usb_id_table",
                              R"([{"vid": "3B2E", "pid": "0F09", "description": "a", "Vid": "1234"}])"),
                         {"usb_id_table[0].vid: given twice (as \"vid\" and \"Vid\""}));
    cases.push_back(file("duplicate_op_log_key",
                         with(B, "operation_logs",
                              R"([{"device_sn": "00", "operation": "x", "timestamp": "t", "Operation": "y"}])"),
                         {"operation_logs[0].operation: given twice (as \"operation\" and \"Operation\""}));

    // A number outside its field's range, or with a fraction, is refused
    // rather than cut to fit.
    auto driverWith = [](const std::string& field, const std::string& value) {
        // Builds a complete driver_config with every type field 0 except the named one, so that
        // field is the only fault; driverWith("stotype", "256") gives "stotype": 256 with the
        // other five at 0.
        std::string all = R"({"device_name": "a", "full_name": "b")";
        for (const char* f : {"biotype", "stotype", "eigtype", "vertype", "idtype", "bustype"})
            all += std::string(", \"") + f + "\": " + (field == f ? value : "0");
        return all + "}";
    };
    // Appends extra members to a section that already holds every required member.
    auto sectionWith = [&sec](const std::string& extra) { return "[{" + sec + ", " + extra + "}]"; };
    // The allowed ranges as the messages spell them: unsigned 8 bit, unsigned 32 bit, and ±2^53,
    // the span in which a double holds every integer exactly.
    const std::string u8 = "from 0 to 255";
    const std::string u32 = "from 0 to 4294967295";
    const std::string i64 = "from -9007199254740992 to 9007199254740992";
    const struct {
        const char* name;
        KeyValues kv;
        std::string says;
    } kOutOfRange[] = {
        {"biotype_1e300", with(B, "driver_config", driverWith("biotype", "1e300")),
         "driver_config.biotype: expected an integer " + u8},
        {"stotype_256", with(B, "driver_config", driverWith("stotype", "256")),
         "driver_config.stotype: expected an integer " + u8},
        {"bustype_negative", with(B, "driver_config", driverWith("bustype", "-1")),
         "driver_config.bustype: expected an integer " + u8},
        {"idtype_fraction", with(B, "driver_config", driverWith("idtype", "1.5")),
         "driver_config.idtype: expected an integer " + u8},
        {"cos_type_2_32", with(B, "support_cos_types", R"([{"cos_type": 4294967296, "sn_binding": 1,
                                   "max_user_record_count": 1, "max_total_record_count": 0}])"),
         "support_cos_types[0].cos_type: expected an integer " + u32},
        {"sn_binding_256", with(B, "support_cos_types", R"([{"cos_type": 1, "sn_binding": 256,
                                   "max_user_record_count": 1, "max_total_record_count": 0}])"),
         "support_cos_types[0].sn_binding: expected an integer " + u8},
        {"max_user_1e300", with(B, "support_cos_types", R"([{"cos_type": 1, "sn_binding": 1,
                                   "max_user_record_count": 1e300, "max_total_record_count": 0}])"),
         "support_cos_types[0].max_user_record_count: expected an integer " + i64},
        {"start_id_fraction", with(B, "support_cos_types", sectionWith(R"("start_enroll_id": 0.5)")),
         "support_cos_types[0].start_enroll_id: expected an integer " + i64},
        {"sync_256", with(B, "support_cos_types", sectionWith(R"("sync_device_records": 256)")),
         "support_cos_types[0].sync_device_records: expected an integer " + u8},
        {"loader_type_1e10",
         with(B, "support_cos_types",
              sectionWith(R"("update_firmware_valid": 1, "loader_cos_types": [105, 1e10], "update_fw_name": "fw")")),
         "support_cos_types[0].loader_cos_types[1]: expected an integer " + u32},
        {"pid_negative", with(B, "support_pids", "[3849, -1]"), "support_pids[1]: expected an integer " + u32},
        {"baudrate_1e10", with(B, "uart_baudrate", "1e10"), "uart_baudrate: expected an integer " + u32},
    };
    // Each row becomes a case built from key/value pairs with a single expected fragment.
    for (const auto& r : kOutOfRange) cases.push_back(file(r.name, r.kv, {r.says}));

    // Every required key missing, and with a value of another type.
    const struct {
        const char* key;
        const char* type;
        const char* other;
        const char* otherType;
    } kRequired[] = {
        {"hw_type", "string", "1", "number"},
        {"usb_id_table", "array", "{}", "object"},
        {"driver_config", "object", "[]", "array"},
        {"support_pids", "array", R"("3849")", "string"},
        {"support_cos_types", "array", "172", "number"},
        {"operation_logs", "array", "null", "null"},
        {"uart_baudrate", "number", R"("115200")", "string"},
        {"uart_paths", "array", "false", "boolean"},
    };
    // Two cases per key, named like missing_hw_type and hw_type_number, so eight keys give sixteen
    // cases.
    for (const auto& k : kRequired) {
        cases.push_back(file(std::string("missing_") + k.key, without(B, k.key),
                             {std::string(k.key) + ": missing (expected " + k.type + ")"}));
        cases.push_back(file(std::string(k.key) + "_" + k.otherType, with(B, k.key, k.other),
                             {std::string(k.key) + ": expected " + k.type + ", found " + k.otherType}));
    }
    return cases;
}

// Lets gtest print a parameter as its name only, instead of as its raw bytes.
void PrintTo(const Broken& b, std::ostream* os)
{
    *os << b.name;
}

// Parameterised over Broken; each case gets the same fresh record and key file as the Configure
// tests.
class ConfigureRefused : public Configure, public ::testing::WithParamInterface<Broken> {};

TEST_P(ConfigureRefused, OneErrorNamesTheFileAndTheFault)
{
    const Broken& b = GetParam();
    // Starts from the driver's usual path; a prepare step may change it, and only in that branch
    // is ConfigManager pointed at the new path.
    std::string path = m_path;
    if (b.prepare) {
        b.prepare(path);
        ConfigManager::setConfigPathForTesting(path);
    } else {
        writeConfig(b.text);
    }
    // Reset after the file or path is in place, so ops_configure reads this case's setup.
    ConfigManager::getInstance()->resetForTesting();
    // Capture starts before ops_configure so that its error record is caught; without a bound
    // socket nothing could be checked, hence the ASSERT.
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    // Refusal returns -1, and the record must then match a fresh one byte for byte.
    EXPECT_EQ(ops_configure(m_dev, m_conf), -1);
    expectUntouched();

    // Only records at LOG_ERR or more severe are counted, and exactly one is allowed, so a refusal
    // may not report its fault twice or add a second error.
    const std::vector<std::string> errors = messagesAt(capture, LOG_ERR, true);
    ASSERT_EQ(errors.size(), 1u) << "one record at error priority (or above) for a refused configuration";
    // The file's path with single slashes.
    std::string shown;
    // Collapses each run of slashes into one, so "dir//f" becomes "dir/f", the form the message
    // must use.
    for (char c : path)
        if (c != '/' || shown.empty() || shown.back() != '/') shown += c;
    // The record must name the file after a fixed prefix and contain no doubled slash anywhere.
    EXPECT_NE(errors[0].find("configuration " + shown + " refused: "), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("//"), std::string::npos) << errors[0];
    // Every expected fragment must appear, and a fragment may be only the start of the full
    // wording.
    for (const std::string& part : b.says) EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0];
}

// The case name becomes the suffix of the test name, e.g.
// Files/ConfigureRefused.OneErrorNamesTheFileAndTheFault/empty.
INSTANTIATE_TEST_SUITE_P(Files, ConfigureRefused, ::testing::ValuesIn(brokenConfigurations()),
                         [](const ::testing::TestParamInfo<Broken>& i) { return i.param.name; });

// On a configured record with no opened device, driver init returns 0, attach and close run, close
// leaves the status at 0, and ops_free accepts a null record.
TEST_F(Configure, DeviceFreeOperations)
{
    ASSERT_EQ(configure(baseConfig()), 0);
    EXPECT_EQ(ops_driver_init(m_dev), 0);
    ops_attach(m_dev);
    bio_set_dev_status(m_dev, 0);
    ops_close(m_dev);
    EXPECT_EQ(bio_get_dev_status(m_dev), 0);
    ops_free(nullptr);
    ops_free(m_dev);
    ops_free(m_dev);  // a second free finds nothing left
}

}  // namespace

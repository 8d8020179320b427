// The built-in firmware table, the version rules and the update/download
// flows, with a scripted device-library boundary standing in for a module
// that switches to its loader and takes an image.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FingerDevice.h"
#include "driver_entry/ConfigFixture.h"
#include "firmware_configure.h"
#include "vxbio_ops.h"

namespace {

// Result codes checked against the update and download entry points; kOk is the only success
// value, and the failure codes are either fed into the scripted module or expected back from the
// flows.
constexpr uint32_t kOk = 0;
constexpr uint32_t kFileNotFound = 0x80000005;
constexpr uint32_t kNotSupported = 0x8000000C;
constexpr uint32_t kEnumFail = 0x80000011;
constexpr uint32_t kStateInvalid = 0x8000002C;
constexpr uint32_t kCommFail = 0x80000003;
constexpr uint32_t kConnectFail = 0x8000000A;
constexpr uint32_t kTimeout = 0x8000001A;

// Reads the whole file in binary mode into a vector. A file that cannot be opened gives an empty
// vector.
std::vector<unsigned char> fileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --------------------------------------------------------------------------
// Version rules.

struct ParseCase {
    // The text handed to the parser and whether it should be accepted; the four expected numbers
    // are checked only when ok is true.
    const char* text;
    bool ok;
    unsigned major, minor, build, sub;
};

// Accepted strings have a leading letter (V and X both pass), three dot-separated numbers, an
// underscore number and a closing bar, and anything after the bar is ignored. Each number is kept
// in its low 8 bits, so 300 becomes 300 - 256 = 44. A part of 15 characters with leading zeros
// still parses, but 16 do not.
const ParseCase kParse[] = {
    {"V3.0.69_01|", true, 3, 0, 69, 1},
    {"X6.7.38_2|tail", true, 6, 7, 38, 2},
    {"V300.1.2_3|", true, 44, 1, 2, 3},  // low 8 bits
    {"V000000000000003.0.1_1|", true, 3, 0, 1, 1},
    {"V0000000000000003.0.1_1|", false, 0, 0, 0, 0},  // 16 characters
    {"V3.0.69_01", false, 0, 0, 0, 0},                // no closing bar
    {"V3.0_69.01|", false, 0, 0, 0, 0},               // delimiters out of order
    {"V3..69_01|", false, 0, 0, 0, 0},
    {"V3.0.69_|", false, 0, 0, 0, 0},
    {"V3.a.69_01|", false, 0, 0, 0, 0},
    {"V", false, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0},
    {"VXEMU FPM 4.1.23", false, 0, 0, 0, 0},
};

TEST(FirmwareVersion, Parse)
{
    for (const auto& c : kParse) {
        // The outputs start at 0xEE, so a success that leaves an output unwritten fails its
        // comparison.
        unsigned char v[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(FingerDevice::parse_ver_string(c.text, &v[0], &v[1], &v[2], &v[3]), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v[0], c.major) << c.text;
            EXPECT_EQ(v[1], c.minor) << c.text;
            EXPECT_EQ(v[2], c.build) << c.text;
            EXPECT_EQ(v[3], c.sub) << c.text;
        }
    }
    unsigned char a, b, c, d;
    // A null text or any null output pointer makes the parse fail.
    EXPECT_FALSE(FingerDevice::parse_ver_string(nullptr, &a, &b, &c, &d));
    EXPECT_FALSE(FingerDevice::parse_ver_string("V1.2.3_4|", &a, &b, nullptr, &d));
    // Numbers parsed before the failure are kept.
    unsigned char v[4] = {0, 0, 0, 0};
    // Parsing fails at the build part "x" after 7 and 8 were stored. v[2] starts at 0, so its
    // check holds whether or not the parser wrote it.
    EXPECT_FALSE(FingerDevice::parse_ver_string("V7.8.x_1|", &v[0], &v[1], &v[2], &v[3]));
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], 8);
    EXPECT_EQ(v[2], 0);
}

// target is the image's version string and module the version the module reports.
struct NeedCase {
    const char* target;
    const char* module;
    bool need;
};

// An update is needed only when both strings parse, major and minor agree and the build differs in
// either direction. A different sub number alone is not enough, and neither is a different major
// or minor. Build 325 is kept as 325 - 256 = 69, which equals the target's build.
const NeedCase kNeed[] = {
    {"V3.0.69_01|", "V3.0.68_07|", true},
    {"V3.0.69_01|", "V3.0.70_01|", true},  // a newer module is brought back to the image too
    {"V3.0.69_01|", "V3.0.69_02|", false},
    {"V3.0.69_01|", "V3.1.68_01|", false},
    {"V3.0.69_01|", "V4.0.68_01|", false},
    {"V3.0.69_01|", "V3.0.68_07", false},
    {"V3.0.69_01|", "", false},
    {"V3.0.69_01", "V3.0.68_07|", false},
    {"V3.0.69_01|", "V3.0.325_01|", false},  // 325 is stored as 69
    {nullptr, "V3.0.68_07|", false},
    {"V3.0.69_01|", nullptr, false},
};

TEST(FirmwareVersion, NeedUpdate)
{
    // Null strings are printed as the word null because streaming a null char pointer is
    // undefined.
    for (const auto& c : kNeed)
        EXPECT_EQ(FingerDevice::check_need_update(c.target, c.module), c.need)
            << (c.target ? c.target : "null") << " / " << (c.module ? c.module : "null");
}

TEST(FirmwareVersion, LoaderProtocol)
{
    // The new loader switch is accepted for major 3, minor 0 with build 68 or above, and for minor
    // 1 with build 99. It is refused for builds 60 and 67 on minor 0, for minor 2, for major 6,
    // and for strings that do not parse.
    const std::pair<const char*, bool> cases[] = {
        {"V3.0.68_01|", true},  {"V3.1.99_01|", true},  {"V3.0.67_01|", false}, {"V3.0.60_01|", false},
        {"V3.2.99_01|", false}, {"V6.4.37_01|", false}, {"V3.0.68", false},     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FingerDevice::is_to_loader_new_version(c.first), c.second) << c.first;
    EXPECT_FALSE(FingerDevice::is_to_loader_new_version(nullptr));
}

// --------------------------------------------------------------------------
// The table.

TEST(FirmwareTable, NamesVersionsAndBuiltInImages)
{
    // The table's names and versions, in table order.
    const std::pair<const char*, const char*> expected[] = {
        {"krv_3069", "V3.0.69_01|"},       {"krv_3169", "V3.1.69_01|"},       {"quarne_6335", "V6.3.35_01|"},
        {"quarne_6437", "V6.4.37_01|"},    {"quarne_6738", "V6.7.38_01|"},
    };
    // This is an ASSERT because the indexing below would run past the table if the sizes differed.
    ASSERT_EQ(g_dev_fw_list.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(g_dev_fw_list[i].m_name, expected[i].first);
        EXPECT_EQ(g_dev_fw_list[i].m_version, expected[i].second);
    }
    // This test build embeds two generated images; the other entries have
    // none (not given, or the named file is missing).
    EXPECT_EQ(g_dev_fw_list[0].m_image, fileBytes(VXBIO_TEST_IMAGE_KRV_3069));
    EXPECT_EQ(g_dev_fw_list[2].m_image, fileBytes(VXBIO_TEST_IMAGE_QUARNE_6335));
    // Two empty vectors would also compare equal, so this check makes sure an image was really
    // embedded.
    EXPECT_FALSE(g_dev_fw_list[0].m_image.empty());
    EXPECT_TRUE(g_dev_fw_list[1].m_image.empty());
    EXPECT_TRUE(g_dev_fw_list[3].m_image.empty());
    EXPECT_TRUE(g_dev_fw_list[4].m_image.empty());
    // The separately named global holds the same bytes as the third table entry.
    EXPECT_EQ(g_firmware_quarne_6335.m_image, g_dev_fw_list[2].m_image);
}

// --------------------------------------------------------------------------
// A scripted module at the device-library boundary.

constexpr uint32_t kAppType = 172;
// These types line up with the configuration used below: cos_type 172 for the application, 105 in
// loader_cos_types and 106 in raw_loader_cos_types. kOtherType is in none of those lists, so flows
// must skip it.
constexpr uint32_t kLoaderType = 105;
constexpr uint32_t kRawLoaderType = 106;
constexpr uint32_t kOtherType = 50;

// The fake module's state, which the fake library calls share through g_module. Tests set the
// first group of fields before a call, and the fakes fill the second group as counters and logs.
struct ScriptedModule {
    // While true, application connects fail with kStateInvalid and enumeration lists loader
    // entries instead of the application.
    bool inLoader = false;
    // Set by clear, which also blocks application connects. A successful transfer resets it.
    bool erased = false;
    // Reported by info. Its build 68 differs from the image's 69, so by default an update is due.
    std::string version = "V3.0.68_07|";
    // When nonzero and the module is in application mode, the application connect returns this
    // code.
    uint32_t appConnectError = 0;
    uint32_t infoError = 0;
    // Each transfer pops one entry, and a nonzero entry is returned before anything is written.
    std::deque<uint32_t> transferResults;  // empty: success
    // Puts an element of an unconfigured type first, so the flows must pick entries by type rather
    // than by position.
    bool enumerateOtherFirst = true;
    // When false, a module in its loader is not listed at all.
    bool loaderListed = true;
    // Applies to every enumeration made while the module is out of its loader, not only to the one
    // after an update.
    bool appListedAfterUpdate = true;
    bool loaderAfterInfoFailure = false;  // a module that cannot report comes up in its raw loader
    std::vector<_COSAPI_ENUM_ELEMENT> alsoListed;  // enumerated after the rest

    // Successful connects minus disconnects. TearDown requires it to be zero.
    int open = 0;
    unsigned connects = 0, loaderConnects = 0, toLoaderV1 = 0, toLoaderV2 = 0, transfers = 0, clears = 0;
    // Durations passed to the sleep hook, in call order.
    std::vector<unsigned> sleeps;
    // The image bytes of the last successful transfer.
    std::vector<unsigned char> written;
    bool progressSeen = false;
    // Names of the library calls in order, compared whole by the flow tests.
    std::vector<std::string> calls;
};
// Set in SetUp and cleared in TearDown. Every fake dereferences it without a check, so it must be
// set before any library call.
ScriptedModule* g_module = nullptr;

// Only the addresses of these two ints matter. They serve as two distinct opaque handles, so each
// fake can check which connection it was given.
int g_appHandle, g_loaderHandle;
_COSAPIContext* handleOf(int& h) { return reinterpret_cast<_COSAPIContext*>(&h); }

// Returns a zeroed element with at most size - 1 characters copied, so the name always stays
// terminated.
_COSAPI_ENUM_ELEMENT makeElement(uint32_t type, const char* name)
{
    _COSAPI_ENUM_ELEMENT e{};
    e.type = type;
    strncpy(e.name, name, sizeof(e.name) - 1);
    return e;
}

// Builds the list from the current mode: the optional other element, then the loader pair or the
// application element, then alsoListed.
uint32_t fakeEnum(_cosDeviceContext*, _COSAPI_ENUM_ELEMENT* out, size_t* count)
{
    ScriptedModule& m = *g_module;
    m.calls.push_back("enum");
    std::vector<_COSAPI_ENUM_ELEMENT> list;
    if (m.enumerateOtherFirst) list.push_back(makeElement(kOtherType, "other"));
    if (m.inLoader) {
        if (m.loaderListed) {
            list.push_back(makeElement(kLoaderType, "loader"));
            list.push_back(makeElement(kRawLoaderType, "raw-loader"));
        }
    } else if (m.appListedAfterUpdate) {
        list.push_back(makeElement(kAppType, "app-after"));
    }
    list.insert(list.end(), m.alsoListed.begin(), m.alsoListed.end());
    // When the caller's capacity in *count is too small, an error code is returned and nothing is
    // copied. Otherwise *count is set to the number listed.
    if (*count < list.size()) return 0x80000008;
    for (size_t i = 0; i < list.size(); ++i) out[i] = list[i];
    *count = list.size();
    return kOk;
}

uint32_t fakeConnect(const _COSAPI_ENUM_ELEMENT* e, _cosDeviceContext*, _COSAPIContext** out)
{
    ScriptedModule& m = *g_module;
    ++m.connects;
    if (e->type == kAppType) {
        m.calls.push_back("connect");
        // In its loader or erased, the module refuses the application connect before any injected
        // error is considered.
        if (m.inLoader || m.erased) return kStateInvalid;
        if (m.appConnectError) return m.appConnectError;
        *out = handleOf(g_appHandle);
    } else if (e->type == kLoaderType || e->type == kRawLoaderType) {
        m.calls.push_back(e->type == kLoaderType ? "connect-loader" : "connect-raw-loader");
        // Loader connects succeed only while the module is in its loader, for either loader type.
        if (!m.inLoader) return kConnectFail;
        ++m.loaderConnects;
        *out = handleOf(g_loaderHandle);
    } else {
        return kConnectFail;
    }
    // open counts only successful connects, so a failed connect needs no disconnect.
    ++m.open;
    return kOk;
}

uint32_t fakeDisconnect(_COSAPIContext*, _cosDeviceContext*)
{
    g_module->calls.push_back("disconnect");
    --g_module->open;
    return kOk;
}

uint32_t fakeInfo(_COSAPIContext* h, _cosDeviceContext*, uint32_t flags, _COSAPI_DevInfo* info)
{
    ScriptedModule& m = *g_module;
    m.calls.push_back("info");
    // Information must be asked for on the application connection, with exactly this flag value.
    EXPECT_EQ(h, handleOf(g_appHandle));
    EXPECT_EQ(flags, 0x8000u);
    // The info block is cleared first, so a failing call leaves an empty version string.
    memset(info, 0, sizeof(*info));
    if (m.infoError) {
        // This models a module that drops into its loader when it cannot report, as the download
        // flow expects.
        if (m.loaderAfterInfoFailure) m.inLoader = true;
        return m.infoError;
    }
    strncpy(info->szFirmwareVersion, m.version.c_str(), sizeof(info->szFirmwareVersion) - 1);
    return kOk;
}

// Both loader switches set inLoader. Their separate counters show which protocol the flow chose.
uint32_t fakeToLoader(_COSAPIContext* h, _cosDeviceContext*, size_t, size_t)
{
    EXPECT_EQ(h, handleOf(g_appHandle));
    g_module->calls.push_back("to-loader");
    ++g_module->toLoaderV1;
    g_module->inLoader = true;
    return kOk;
}

uint32_t fakeToLoaderV2(_COSAPIContext* h, _cosDeviceContext*, size_t, size_t)
{
    EXPECT_EQ(h, handleOf(g_appHandle));
    g_module->calls.push_back("to-loader-v2");
    ++g_module->toLoaderV2;
    g_module->inLoader = true;
    return kOk;
}

// Shared by update and download. The name is recorded so the call log tells the two apart.
uint32_t transfer(_COSAPIContext* h, const uint8_t* image, size_t len, ProgressCallback cb, void* arg,
                  const char* name)
{
    ScriptedModule& m = *g_module;
    m.calls.push_back(name);
    EXPECT_EQ(h, handleOf(g_loaderHandle));
    ++m.transfers;
    if (!m.transferResults.empty()) {
        uint32_t rc = m.transferResults.front();
        m.transferResults.pop_front();
        // A failed transfer returns before any progress or write, so the module stays in its
        // loader.
        if (rc != kOk) return rc;
    }
    EXPECT_NE(cb, nullptr);
    if (cb != nullptr) {
        // Progress is reported at 0, 50 and 100 before the write is recorded.
        for (size_t p : {0, 50, 100}) cb(arg, p);
        m.progressSeen = true;
    }
    m.written.assign(image, image + len);
    // Success brings the module back to application mode at the image's version V3.0.69_01, so a
    // later check sees no update is due.
    m.inLoader = false;
    m.erased = false;
    m.version = "V3.0.69_01|";
    return kOk;
}

uint32_t fakeUpdate(_COSAPIContext* h, _cosDeviceContext*, const uint8_t* image, size_t len, ProgressCallback cb,
                    void* arg)
{
    return transfer(h, image, len, cb, arg, "update");
}

uint32_t fakeDownload(_COSAPIContext* h, _cosDeviceContext*, const uint8_t* image, size_t len, ProgressCallback cb,
                      void* arg)
{
    return transfer(h, image, len, cb, arg, "download");
}

uint32_t fakeClear(_COSAPIContext* h, _cosDeviceContext*)
{
    EXPECT_EQ(h, handleOf(g_appHandle));
    g_module->calls.push_back("clear");
    ++g_module->clears;
    g_module->erased = true;
    g_module->inLoader = true;  // an erased module comes up in its raw loader
    return kOk;
}

// Records the delay instead of sleeping, so tests run at once and can check the durations.
void fakeSleep(unsigned ms)
{
    g_module->sleeps.push_back(ms);
}

// Aggregate initialisation is positional, so this order must follow the field order of
// vxbio_firmware_ops. Clear comes before download here.
const vxbio_firmware_ops kScripted = {fakeEnum,      fakeConnect, fakeDisconnect, fakeInfo,
                                      fakeToLoader,  fakeToLoaderV2, fakeUpdate, fakeClear,
                                      fakeDownload,  fakeSleep};

std::string section(const std::string& extra)
{
    // Builds a one-section array for cos_type 172. For example, an empty extra ends the object
    // right after "max_total_record_count": 0, and a non-empty extra is appended after a comma.
    return R"([{"cos_type": 172, "sn_binding": 1, "max_user_record_count": 10, "max_total_record_count": 0)" +
           (extra.empty() ? std::string() : ", " + extra) + "}]";
}

// The loader list holds 7 and 105, and the fake lists only 105 and 106, so the update flow must
// match 105.
const char* const kUpdateKeys =
    R"("update_firmware_valid": 1, "loader_cos_types": [7, 105], "update_fw_name": "krv_3069")";
const char* const kDownloadKeys =
    R"("download_firmware_valid": 1, "raw_loader_cos_types": [106], "download_fw_name": "krv_3069")";

class FirmwareFlow : public vxbio_test::ConfigFileTest {
protected:
    void SetUp() override
    {
        // The base fixture runs first, then g_module is set before the fake calls are installed,
        // and only then is the configuration written.
        vxbio_test::ConfigFileTest::SetUp();
        g_module = &module;
        vxbio_firmware_set_ops_for_testing(&kScripted);
        configure(kUpdateKeys);
    }
    void TearDown() override
    {
        // The real calls are restored before g_module is cleared, so no fake runs on a null
        // module.
        vxbio_firmware_set_ops_for_testing(nullptr);
        g_module = nullptr;
        EXPECT_EQ(module.open, 0) << "every connection is closed";
        vxbio_test::ConfigFileTest::TearDown();
    }
    // Writes the base configuration with the given section keys and operation log, then calls
    // resetForTesting. Tests that reconfigure inside one body rely on this step for each new file
    // to take effect.
    void configure(const std::string& sectionKeys, const std::string& logs = "[]")
    {
        auto kv = vxbio_test::with(vxbio_test::baseConfig(), "support_cos_types", section(sectionKeys));
        kv = vxbio_test::with(kv, "operation_logs", logs);
        writeConfig(vxbio_test::render(kv));
        ConfigManager::getInstance()->resetForTesting();
    }
    // The element is passed by reference, and the update flow can overwrite it with the element
    // found after the update.
    uint32_t update()
    {
        return FingerDevice::try_update_firmware(element, context);
    }
    uint32_t download()
    {
        return FingerDevice::try_download_firmware(element, context);
    }
    // The operations recorded in the configuration file.
    std::vector<std::string> fileOperations()
    {
        // Loads the configuration file and returns each logged operation in order, checking the
        // serial stored with each one.
        DevConfigAll* c = nullptr;
        EXPECT_EQ(load(&c), kOk);
        std::vector<std::string> ops;
        for (size_t i = 0; c != nullptr && i < c->getOpLogCount(); ++i) {
            ops.push_back(c->getOpLog(i)->getOperation());
            EXPECT_EQ(c->getOpLog(i)->getSN(), "0000000000000000");
        }
        return ops;
    }

    // Each test gets a fresh module. The element starts as "app-before", so tests can see when a
    // flow rewrites it.
    ScriptedModule module;
    _COSAPI_ENUM_ELEMENT element = makeElement(kAppType, "app-before");
    _cosDeviceContext context{};
};

using Calls = std::vector<std::string>;

TEST_F(FirmwareFlow, TwoPassesBringTheModuleToTheImage)
{
    // Pass 1: application mode, build 68 differs: to the loader (new
    // protocol, build above 67), come back later.
    EXPECT_EQ(update(), kFileNotFound);
    // The module reports build 68 against the image's 69. Build 68 is above 67, so the second
    // protocol is used, the flow sleeps 1100 ms and returns kFileNotFound instead of success.
    EXPECT_EQ(module.calls, (Calls{"connect", "info", "to-loader-v2", "disconnect"}));
    EXPECT_EQ(module.sleeps, std::vector<unsigned>{1100});
    EXPECT_TRUE(module.inLoader);
    EXPECT_TRUE(fileOperations().empty());
    // The first pass leaves the element as it was.
    EXPECT_STREQ(element.name, "app-before");

    // Pass 2: the loader takes the image; the module is enumerated again.
    module.calls.clear();
    EXPECT_EQ(update(), kOk);
    // The application connect fails because the module is in its loader. The flow then enumerates,
    // takes the loader, and after the update enumerates again to find the application.
    EXPECT_EQ(module.calls, (Calls{"connect", "enum", "connect-loader", "update", "disconnect", "enum"}));
    EXPECT_EQ(module.written, fileBytes(VXBIO_TEST_IMAGE_KRV_3069));
    EXPECT_TRUE(module.progressSeen);
    EXPECT_EQ(element.type, kAppType);
    EXPECT_STREQ(element.name, "app-after");
    // A successful update is logged once.
    EXPECT_EQ(fileOperations(), std::vector<std::string>{"update_firmware"});

    // Recorded: no further check, whatever the module says.
    module.calls.clear();
    // Once logged, even an older version causes no library call.
    module.version = "V3.0.11_01|";
    EXPECT_EQ(update(), kOk);
    EXPECT_TRUE(module.calls.empty());
}

TEST_F(FirmwareFlow, OlderModulesUseTheFirstLoaderProtocol)
{
    // Build 60 is below 68, so the first protocol is used.
    module.version = "V3.0.60_01|";
    EXPECT_EQ(update(), kFileNotFound);
    EXPECT_EQ(module.toLoaderV1, 1u);
    EXPECT_EQ(module.toLoaderV2, 0u);
}

TEST_F(FirmwareFlow, NoUpdateWhenTheBuildMatchesOrTheLineDiffers)
{
    // The cases are a different sub number, a different minor, a missing closing bar and an
    // unreadable string. Each ends after the version is read.
    for (const char* v : {"V3.0.69_02|", "V3.1.68_01|", "V3.0.68_01", "garbage"}) {
        module.version = v;
        module.calls.clear();
        EXPECT_EQ(update(), kOk) << v;
        EXPECT_EQ(module.calls, (Calls{"connect", "info", "disconnect"})) << v;
    }
    // No case switched the module to its loader or slept.
    EXPECT_FALSE(module.inLoader);
    EXPECT_TRUE(module.sleeps.empty());
}

TEST_F(FirmwareFlow, NothingIsTriedWhenNotConfiguredOrAlreadyDone)
{
    // A section without update keys returns kOk without touching the module.
    configure("");
    EXPECT_EQ(update(), kOk);
    // A disabled section is skipped even though its loader list is not an array.
    configure(R"("update_firmware_valid": 0, "loader_cos_types": "x")");
    EXPECT_EQ(update(), kOk);
    // An update_firmware entry already in the log stops the check before any library call.
    configure(kUpdateKeys, R"([{"device_sn": "1", "operation": "update_firmware", "timestamp": "t"}])");
    EXPECT_EQ(update(), kOk);
    EXPECT_TRUE(module.calls.empty());

    // A device type with no section is refused before any library call.
    element.type = 999;  // no section for this device kind
    EXPECT_EQ(update(), kNotSupported);
    EXPECT_TRUE(module.calls.empty());
}

TEST_F(FirmwareFlow, UnknownOrMissingImageRefusesAtEveryCheck)
{
    // A name missing from the table gives kFileNotFound on every check, before any library call. A
    // missing image therefore never sends the module to its loader.
    configure(R"("update_firmware_valid": 1, "loader_cos_types": [105], "update_fw_name": "krv_9999")");
    EXPECT_EQ(update(), kFileNotFound);
    EXPECT_EQ(update(), kFileNotFound);
    // Named by the table, but this build carries no image for it.
    configure(R"("update_firmware_valid": 1, "loader_cos_types": [105], "update_fw_name": "krv_3169")");
    EXPECT_EQ(update(), kFileNotFound);
    EXPECT_TRUE(module.calls.empty());
}

TEST_F(FirmwareFlow, ConnectAndInformationFailuresAreReturned)
{
    module.appConnectError = kCommFail;
    // The connect error is returned as it is.
    EXPECT_EQ(update(), kCommFail);
    module.appConnectError = 0;
    module.infoError = kTimeout;
    // The information error is returned as it is, and the module is not switched.
    EXPECT_EQ(update(), kTimeout);
    // The failed connect looks once for the module gone to a loader: none.
    EXPECT_EQ(module.calls, (Calls{"connect", "enum", "connect", "info", "disconnect"}));
    EXPECT_FALSE(module.inLoader);
}

// A module still at its place whose connect fails is not taken for one gone
// to its loader, even with a loader on the bus: nothing is written.
TEST_F(FirmwareFlow, FailingModuleStillOnTheBusIsNotFlashed)
{
    module.appConnectError = kCommFail;
    // The module's own element is still listed, next to a loader of a configured type.
    module.alsoListed = {makeElement(kAppType, "app-before"), makeElement(kLoaderType, "loader")};
    EXPECT_EQ(update(), kCommFail);
    // The flow stops after one enumeration that still shows the module, so the loader is never
    // connected.
    EXPECT_EQ(module.calls, (Calls{"connect", "enum"}));
    EXPECT_EQ(module.transfers, 0u);
    EXPECT_FALSE(VXBio_Util_GetUpdateFWFlag());
}

TEST_F(FirmwareFlow, TwoFailedTransfersLeaveTheModuleInItsLoader)
{
    module.inLoader = true;
    // The first transfer fails and is retried; the second failure, kTimeout, is returned.
    module.transferResults = {kCommFail, kTimeout};
    EXPECT_EQ(update(), kTimeout);
    EXPECT_EQ(module.transfers, 2u);
    // Each attempt opens its own loader connection.
    EXPECT_EQ(module.loaderConnects, 2u);
    EXPECT_TRUE(module.inLoader);
    EXPECT_TRUE(module.written.empty());
    EXPECT_TRUE(fileOperations().empty());
    EXPECT_STREQ(element.name, "app-before");

    // The next check finds the loader again and tries again.
    module.calls.clear();
    // The queue is now empty, so this transfer succeeds and is logged.
    EXPECT_EQ(update(), kOk);
    EXPECT_EQ(fileOperations(), std::vector<std::string>{"update_firmware"});
}

TEST_F(FirmwareFlow, OneFailedTransferIsRetried)
{
    module.inLoader = true;
    module.transferResults = {kCommFail};
    EXPECT_EQ(update(), kOk);
    // The retry starts over from the application connect and the enumeration.
    EXPECT_EQ(module.calls, (Calls{"connect", "enum", "connect-loader", "update", "disconnect", "connect", "enum",
                                   "connect-loader", "update", "disconnect", "enum"}));
}

TEST_F(FirmwareFlow, LoaderMustBeOfAConfiguredKind)
{
    module.inLoader = true;
    // With no loader listed, only the other element is seen, and the result is kEnumFail.
    module.loaderListed = false;
    EXPECT_EQ(update(), kEnumFail);
    module.enumerateOtherFirst = false;
    // An empty enumeration gives the same result.
    EXPECT_EQ(update(), kEnumFail);  // nothing enumerated at all
    EXPECT_EQ(module.transfers, 0u);
}

TEST_F(FirmwareFlow, ModuleNotSeenAfterTheUpdateIsNotRecorded)
{
    module.inLoader = true;
    module.appListedAfterUpdate = false;
    // The image was written, but the module is not found afterwards, so nothing is logged and
    // kEnumFail is returned.
    EXPECT_EQ(update(), kEnumFail);
    EXPECT_EQ(module.transfers, 1u);
    EXPECT_TRUE(fileOperations().empty());
}

TEST_F(FirmwareFlow, DownloadErasesThenWritesThroughTheRawLoader)
{
    configure(kDownloadKeys);
    EXPECT_EQ(download(), kOk);
    // The application is erased, then the image goes to the raw loader type 106 even though 105 is
    // listed first.
    EXPECT_EQ(module.calls, (Calls{"connect", "info", "clear", "disconnect", "enum", "connect-raw-loader",
                                   "download", "disconnect"}));
    // 800 ms and then 1100 ms, in that order.
    EXPECT_EQ(module.sleeps, (std::vector<unsigned>{800, 1100}));
    EXPECT_EQ(module.written, fileBytes(VXBIO_TEST_IMAGE_KRV_3069));
    // Download does not enumerate again, so the element is kept.
    EXPECT_STREQ(element.name, "app-before");  // no re-enumeration
    EXPECT_EQ(fileOperations(), std::vector<std::string>{"download_firmware"});
    module.calls.clear();
    // Once logged, a download causes no library call.
    EXPECT_EQ(download(), kOk);
    EXPECT_TRUE(module.calls.empty());
}

TEST_F(FirmwareFlow, DownloadTakesAnUnreadableModuleAsErased)
{
    configure(kDownloadKeys);
    module.infoError = kCommFail;
    // Info fails and the module comes up in its loader.
    module.loaderAfterInfoFailure = true;
    EXPECT_EQ(download(), kOk);
    // No clear is done, and the image goes straight to the raw loader.
    EXPECT_EQ(module.calls, (Calls{"connect", "info", "disconnect", "enum", "connect-raw-loader", "download",
                                   "disconnect"}));
    EXPECT_EQ(module.clears, 0u);
    EXPECT_EQ(module.written, fileBytes(VXBIO_TEST_IMAGE_KRV_3069));
}

TEST_F(FirmwareFlow, DownloadNotNeeded)
{
    configure(kDownloadKeys);
    // The same build with a different sub number needs no download, so nothing is erased.
    module.version = "V3.0.69_05|";
    EXPECT_EQ(download(), kOk);
    EXPECT_EQ(module.calls, (Calls{"connect", "info", "disconnect"}));
    EXPECT_EQ(module.clears, 0u);
}

}  // namespace

// The second pass taken on a loader alone (the module's own element is gone
// and enumeration lists no supported module): the loader of the section whose
// update is due takes the image, and the element comes back as the module's.
TEST_F(FirmwareFlow, SecondPassOnTheLoaderAlone)
{
    // Unlike the full update, this entry starts with an enumeration and never connects to the
    // application.
    module.inLoader = true;
    _COSAPI_ENUM_ELEMENT found{};
    EXPECT_EQ(FingerDevice::try_update_firmware_in_loader(found, context), kOk);
    EXPECT_EQ(module.calls, (Calls{"enum", "connect-loader", "update", "disconnect", "enum"}));
    EXPECT_EQ(module.written, fileBytes(VXBIO_TEST_IMAGE_KRV_3069));
    // The element found after the update is copied into found.
    EXPECT_EQ(found.type, kAppType);
    EXPECT_STREQ(found.name, "app-after");
    EXPECT_EQ(fileOperations(), std::vector<std::string>{"update_firmware"});
    EXPECT_EQ(module.sleeps, std::vector<unsigned>{1100});

    // Recorded: a loader seen later is left alone.
    module.inLoader = true;
    module.calls.clear();
    // Once the update is logged, the flow returns kEnumFail without any call, and no loader is
    // left pending.
    EXPECT_EQ(FingerDevice::try_update_firmware_in_loader(found, context), kEnumFail);
    EXPECT_FALSE(FingerDevice::has_pending_loader(context));
    EXPECT_TRUE(module.calls.empty());
}

TEST_F(FirmwareFlow, SecondPassOnTheLoaderAloneIsRefused)
{
    const struct {
        const char* what;
        // The cases cover a supported module still listed, no loader listed, update_firmware_valid
        // missing, only loader type 7 configured, and an image name missing from the table. Each
        // stops after the first enumeration.
        const char* keys;                          // the section's update keys
        std::vector<_COSAPI_ENUM_ELEMENT> listed;  // also on the bus
        bool loaderListed;
        uint32_t expected;
        Calls calls;
    } cases[] = {
        {"a supported module is on the bus", kUpdateKeys, {makeElement(kAppType, "app-before")}, true, kEnumFail,
         {"enum"}},
        {"no loader on the bus", kUpdateKeys, {}, false, kEnumFail, {"enum"}},
        {"no update configured", R"("loader_cos_types": [105], "update_fw_name": "krv_3069")", {}, true, kEnumFail,
         {"enum"}},
        {"loader of another kind", R"("update_firmware_valid": 1, "loader_cos_types": [7], "update_fw_name": "krv_3069")",
         {}, true, kEnumFail, {"enum"}},
        {"image not in the table", R"("update_firmware_valid": 1, "loader_cos_types": [105], "update_fw_name": "x")",
         {}, true, kFileNotFound, {"enum"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.keys);
        // The module is reset for each case, because the fixture is shared across the loop.
        module = ScriptedModule{};
        module.inLoader = true;
        module.loaderListed = c.loaderListed;
        module.alsoListed = c.listed;
        // found is primed so the test can check that a refused pass leaves it untouched.
        _COSAPI_ENUM_ELEMENT found = makeElement(kOtherType, "untouched");
        EXPECT_EQ(FingerDevice::try_update_firmware_in_loader(found, context), c.expected);
        EXPECT_EQ(module.calls, c.calls);
        EXPECT_EQ(module.transfers, 0u);
        EXPECT_STREQ(found.name, "untouched");
        // A pending loader remains only when a due update found its loader but had no image.
        EXPECT_EQ(FingerDevice::has_pending_loader(context),
                  c.expected == kFileNotFound);  // a due update with its loader, but no image
        EXPECT_TRUE(fileOperations().empty());
    }
}

TEST_F(FirmwareFlow, SecondPassOnTheLoaderAloneGivesUpAfterTwoTransfers)
{
    module.inLoader = true;
    module.transferResults = {kCommFail, kTimeout};
    _COSAPI_ENUM_ELEMENT found = makeElement(kOtherType, "untouched");
    EXPECT_EQ(FingerDevice::try_update_firmware_in_loader(found, context), kTimeout);
    // The retry reconnects to the loader directly without a new enumeration, and gives up after
    // the second failure.
    EXPECT_EQ(module.calls, (Calls{"enum", "connect-loader", "update", "disconnect", "connect-loader", "update",
                                   "disconnect"}));
    EXPECT_TRUE(module.inLoader);
    EXPECT_STREQ(found.name, "untouched");
    EXPECT_TRUE(fileOperations().empty());
}

// What the driver writes to the log, read from the test's own log socket:
// an enrolment, verifications (also in BIOS-finger mode, which looks users up
// by login name), the listing of a sample made on another module, a
// configuration store, a template list and a disk PIN check run with logging
// on, and no captured line holds any of the test's secrets in any usual
// spelling: the module serials, the login name, template bytes, the PIN, the
// disk key, the configuration text. The lines stay useful: the serials are
// named by their digests, the store says what changed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "AuthAPI_Disk.h"
#include "ConfigManager.h"
#include "DevConfigAll.h"
#include "DeviceIoTable.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "bios_info/user_info.h"
#include "disks/DiskTestUtil.h"
#include "util/LogCapture.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);

const char kLogin[] = "zq-login-7731";
const std::array<uint8_t, 32> kOtherSerial = serialOf("QZ7K2W9R4T1Y8U3PJ6");
const uint8_t kPin[] = {'7', '3', '5', '1', '9', '4'};
const char kOpLogSerial[] = "5EC12E7DEAD5EC12";
const uint8_t kTemplate[] = {0xC3, 0x5A, 0x91, 0x0E, 0x77, 0x42, 0xB8, 0x1D, 0x66, 0xF0, 0x2C, 0x93};

std::string hex(const uint8_t* data, size_t length, bool upper) {
    static const char lower[] = "0123456789abcdef", capital[] = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Every spelling of `bytes` a log line might carry: as text (when printable),
// in hex of either case and in base64; for long values every 8-byte window
// of them, so a cut-down copy is caught too (windows of fewer than four
// different bytes, such as a run of zeros, say nothing about the value and
// are left out).
void addSpellings(std::vector<std::pair<std::string, std::string>>& out, const std::string& what, const uint8_t* data,
                  size_t length) {
    size_t end = length;
    while (end > 0 && data[end - 1] == 0) --end;  // zero padding is no secret
    const size_t window = std::min<size_t>(end, 8);
    for (size_t at = 0; at + window <= end; ++at) {
        const uint8_t* p = data + at;
        if (std::set<uint8_t>(p, p + window).size() < std::min<size_t>(window, 4)) continue;
        bool printable = true;
        for (size_t i = 0; i < window; ++i) printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
        if (printable) out.emplace_back(what + " as text", std::string(reinterpret_cast<const char*>(p), window));
        out.emplace_back(what + " in hex", hex(p, window, false));
        out.emplace_back(what + " in HEX", hex(p, window, true));
    }
    out.emplace_back(what + " in base64", base64(Bytes(data, data + end)));
}

class LogContentTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        logins[kAlice] = kLogin;
    }

    logcapture::LogCapture capture;
};

TEST_F(LogContentTest, NoSecretInAnyLine) {
    ASSERT_EQ(open(), 0);
    auto* device = static_cast<FingerDevice*>(dev->dev_priv);
    ASSERT_NE(device, nullptr);

    // Enrolment and verification.
    module.finger.queueGoodTouches(kCaptures, 21);
    ASSERT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("index")), 0);
    touch(21);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    // Bob's sample names another module: listing it compares the serials.
    putFeature(kBob, 0, "bob's", {indexSample(7, kOtherSerial)});
    bio_sto_free_feature_info_list(ops_get_feature_list(dev, kAction, kBob, 0, -1));

    // A configuration store with an operation-log entry.
    DevConfigAll* config = nullptr;
    ASSERT_EQ(ConfigManager::getInstance()->getCurConfig(&config), 0u);
    ASSERT_EQ(config->appendOpLog(kOpLogSerial, "log_content_test"), 0u);
    ASSERT_EQ(ConfigManager::getInstance()->storeConfig(), 0u);
    const std::string configAfterStore = configText();

    // A template list holding template bytes.
    _COSAPI_FPRecord data{};
    data.kind = COSAPI_FPDATA_DATA;
    data.len = sizeof(kTemplate);
    data.value.data = const_cast<uint8_t*>(kTemplate);
    EXPECT_EQ(FingerDevice::printFPRecords(&data, 1), 0u);

    // BIOS-finger mode: the user is found by login name.
    closeDevice();
    const std::string biosPath = dir + "/bios_info";
    {
        std::vector<uint8_t> t(5152, 0);
        std::memcpy(&t[32], "root", 4);
        t[32 + 236] = 1;
        std::memcpy(&t[32 + 512], kLogin, std::strlen(kLogin));
        t[32 + 512 + 236] = 3;
        std::ofstream(biosPath, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), 5152);
    }
    bios_info_set_path(biosPath.c_str());
    bios_info_set_retry_pause_ms(0);
    ConfigOptions bios;
    bios.biosFingers = "[{\"finger_id\": 3, \"user_type\": \"common\"}]";
    writeConfig(bios);
    module.finger.storeTemplate(3, 31);
    ASSERT_EQ(open(), 0);
    touch(31);
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    bios_info_set_path(nullptr);
    bios_info_set_retry_pause_ms(1000);

    // A disk PIN check under the disk's key, over the SCSI generic row the
    // test's private transport table lacks.
    {
        table.put(DEVICEIO_TABLE_SLOTS - 1, 16, &g_MassStorage_FuncList);
        disktest::EmulatedDisk disk(disktest::key1());
        disk.disk.setPin(std::vector<uint8_t>(kPin, kPin + sizeof(kPin)), 3);
        BaseAPIEx_TarnVX vx;
        AuthAPI_FPDiskType1 api(&vx, true);
        EXPECT_EQ(api.verifyPIN(disk.handle, nullptr, 1, kPin, sizeof(kPin)), 0u);
    }

    const std::vector<std::string> lines = capture.sync();
    ASSERT_GT(lines.size(), 50u);  // the driver did log

    std::vector<std::pair<std::string, std::string>> secrets;
    addSpellings(secrets, "module serial", kSerial.data(), kSerial.size());
    addSpellings(secrets, "other module's serial", kOtherSerial.data(), kOtherSerial.size());
    addSpellings(secrets, "login name", reinterpret_cast<const uint8_t*>(kLogin), std::strlen(kLogin));
    addSpellings(secrets, "template", kTemplate, sizeof(kTemplate));
    addSpellings(secrets, "PIN", kPin, sizeof(kPin));
    addSpellings(secrets, "disk key", disktest::key1(), kDiskKeyLen);
    secrets.emplace_back("operation-log serial", kOpLogSerial);
    // The configuration's own text: its keys appear quoted only in a dump.
    secrets.emplace_back("configuration text", "\"hw_type\"");
    secrets.emplace_back("configuration text", "\"operation_logs\"");
    // The message of each record (its header holds the time and the pid).
    for (const std::string& line : lines) {
        const logcapture::Record record = logcapture::Parse(line);
        ASSERT_TRUE(record.ok) << line;
        for (const auto& secret : secrets)
            EXPECT_EQ(record.message.find(secret.second), std::string::npos) << secret.first << " in: " << line;
    }
    EXPECT_NE(configAfterStore.find("log_content_test"), std::string::npos);

    // Still useful: the modules are named by their digests (the test's own
    // SHA-256), the store by what changed.
    auto digestOf = [](const std::array<uint8_t, 32>& serial) {
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(serial.data(), serial.size(), digest);
        return "32 bytes, sha256 " + hex(digest, 8, false) + "...";
    };
    const std::string wanted[] = {
        "m_devInfo.pbSerialNumber: " + digestOf(kSerial),
        "storage serial number: " + digestOf(kOtherSerial),
        "written config: ",
        "changed: operation_logs (1 -> 2 entries)",
    };
    for (const std::string& text : wanted) {
        bool found = false;
        for (const std::string& line : lines) found = found || line.find(text) != std::string::npos;
        EXPECT_TRUE(found) << "no line holds \"" << text << "\"";
    }
}

}  // namespace
}  // namespace opstest

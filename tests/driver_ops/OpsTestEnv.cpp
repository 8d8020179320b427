/*
 * Builds the expected sample texts without using the driver's code, and sets up and tears down
 * each OpsEnv test. packSample lays out the fixed-size record, indexData supplies its payload, and
 * indexSample passes the result through OpenSSL base64; unbase64 reverses the encoding when
 * records are read back. OpsEnv::SetUp points the driver's database layer, its login lookup and
 * its configuration at files in the test's temporary directory, then shapes the emulated module,
 * registers the transport seam and allocates a zeroed bio_dev. TearDown undoes these steps in
 * reverse order, disconnecting the driver before the seam goes. Each database helper opens and
 * closes its own framework connection.
 */
#include "OpsTestEnv.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConfigManager.h"
#include "DeviceManager.h"
#include "vxbio_bios.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"
#include "util/TestTmp.h"

namespace opstest {

// Copies at most 32 bytes of the text and leaves the rest zero, so a longer text is cut short and
// a shorter one is zero-padded.
std::array<uint8_t, 32> serialOf(const std::string& text) {
    std::array<uint8_t, 32> s{};
    std::memcpy(s.data(), text.data(), std::min<size_t>(text.size(), s.size()));
    return s;
}

const std::array<uint8_t, 4> kVersion = {0x04, 0x01, 0x00, 0x17};

// The record is 30765 bytes: a 45-byte header (byte 0, the version at 4..7, the serial at 8..39,
// the kind at 40 and the payload length at 41..44, least significant byte first), then a
// 30720-byte payload area that stays zero past the end of the data.
Bytes packSample(uint8_t kind, const Bytes& data, const std::array<uint8_t, 32>& serial,
                 const std::array<uint8_t, 4>& version) {
    Bytes rec(30765, 0);
    rec[0] = 1;  // version 1, little-endian
    std::memcpy(&rec[4], version.data(), 4);
    std::memcpy(&rec[8], serial.data(), 32);
    rec[40] = kind;
    // Example: a 4-byte payload writes 4, 0, 0, 0 into bytes 41 to 44.
    const uint32_t len = static_cast<uint32_t>(data.size());
    rec[41] = static_cast<uint8_t>(len);
    rec[42] = static_cast<uint8_t>(len >> 8);
    rec[43] = static_cast<uint8_t>(len >> 16);
    rec[44] = static_cast<uint8_t>(len >> 24);
    // At most 30720 bytes are copied, which is the room left after the 45-byte header.
    std::memcpy(&rec[45], data.data(), std::min<size_t>(data.size(), 30720));
    return rec;
}

// Example: index 258 gives {0, 0, 1, 2}.
Bytes indexData(uint32_t index) {
    return {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(index)};
}

std::string base64(const Bytes& bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a terminating
    // NUL. For example, 4 bytes need 4*2+1 = 9 bytes of room and yield 8 characters, which the
    // resize keeps.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes unbase64(const std::string& text) {
    // EVP_DecodeBlock counts each '=' as a decoded zero byte, so trailing padding is counted here
    // and taken off the length. For example, "AAE=" decodes to 3 bytes with one '=', leaving 2. A
    // negative return gives an empty vector.
    Bytes out(text.size() / 4 * 3 + 3, 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Kind 1 with a 4-byte index payload is the shape that the recovery rig's sampleSlot accepts.
std::string indexSample(uint32_t index, const std::array<uint8_t, 32>& serial) {
    return base64(packSample(1, indexData(index), serial));
}

// mkdtemp fills in the template in place. On failure, path stays empty, the test is marked failed,
// and OpsEnv::SetUp then stops at its check of dir.
TempDir::TempDir(const char* prefix) {
    std::string tmpl = testtmp::dirTemplate(prefix);
    if (mkdtemp(&tmpl[0])) path = tmpl;
    EXPECT_FALSE(path.empty()) << "cannot make a temporary directory";
}

// Errors from the recursive removal are collected in ec and ignored. Nothing is removed when the
// directory was never made.
TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

namespace {

// Every test of a program with this environment wipes the framework's
// database: none runs unless it is the program's own (a program run by
// hand outside its namespace would wipe the machine's).
class PrivateDatabaseCheck : public ::testing::Environment {
public:
    void SetUp() override {
        if (!privateDatabase())
            FAIL() << "no test runs on the machine's framework database; missing: " << kNoPrivateDatabase;
    }
};

// The registration runs during static initialisation, so every test program that links this file
// gets the check; gtest owns the environment from then on.
[[maybe_unused]] ::testing::Environment* const g_privateDatabaseCheck =
    ::testing::AddGlobalTestEnvironment(new PrivateDatabaseCheck);

}  // namespace

void OpsEnv::SetUp() {
    // dir is copied from tmp.path when the fixture is built, so it is empty exactly when the
    // TempDir could not be made.
    ASSERT_FALSE(dir.empty());
    configPath = dir + "/config.json";
    passwdPath = dir + "/passwd";
    {
        std::ofstream pw(passwdPath);
        pw << "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "sys:x:500:500::/nonexistent:/usr/sbin/nologin\n"
              "alice:x:5000:5000::/nonexistent:/bin/bash\n"
              "bob:x:5001:5001::/nonexistent:/bin/bash\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    }
    // The driver's database layer reads users from this file; TearDown passes nullptr to undo the
    // setting.
    vxbio_db_set_passwd_path(passwdPath.c_str());
    logins = {{kRoot, "root"}, {kAlice, "alice"}, {kBob, "bob"}};
    // The lookup answers only for the uids in logins and reports false for every other uid, e.g.
    // kSystemUser. It captures this, so TearDown removes it before the fixture is destroyed.
    vxbio_set_login_name_lookup([this](int uid, std::string& name) {
        auto it = logins.find(uid);
        if (it == logins.end()) return false;
        name = it->second;
        return true;
    });
    // The pause between notices is cut to zero here and set back to 1500 ms in TearDown.
    vxbio_ops_set_notice_pause_ms(0);
    ConfigManager::setConfigPathForTesting(configPath);
    writeConfig(ConfigOptions());

    // The module's identity and capacity are set before the seam is made, so the driver sees them
    // from its first exchange.
    module.emu.withState([](fpemu::ModuleState& s) {
        s.info.capacity = kCapacity;
        s.info.firstIndex = kFirstIndex;
        s.info.serial = kSerial;
        s.info.version = kVersion;
        s.info.capturesPerEnroll = kCaptures;
    });
    seam.reset(new fpemu::DeviceIoSeam(kDevType, kPath, module.emu));
    ASSERT_EQ(seam->registrationResult(), 0u);
    seam->setDefaultReadTimeoutMs(200);

    // calloc zeroes the record, so dev_priv and the status callback start null.
    dev = static_cast<bio_dev*>(std::calloc(1, sizeof(bio_dev)));
    dev->device_name = const_cast<char*>(kDriverName);
    dev->bioinfo.biotype = static_cast<BioType>(kBioType);
    wipeDatabase();
}

void OpsEnv::TearDown() {
    // The driver's device is dropped first, while the seam it talks through still exists; the seam
    // is reset last.
    DeviceManager::getInstance()->disconnect();
    ConfigManager::getInstance()->resetForTesting();
    vxbio_set_login_name_lookup(nullptr);
    vxbio_db_set_passwd_path(nullptr);
    vxbio_ops_set_notice_pause_ms(1500);
    if (dev) {
        // The wipe runs only while the private database is still mounted, so a lost mount never
        // leads to wiping the machine's own database.
        if (privateDatabase())
            wipeDatabase();
        else
            ADD_FAILURE() << "the test's private database mount went away while the test ran";
        std::free(dev);
        dev = nullptr;
    }
    seam.reset();
}

void OpsEnv::writeConfig(const ConfigOptions& o) {
    // The temporary stream is flushed and closed at the end of this statement, before the held
    // configuration is dropped and the file is read again.
    std::ofstream(configPath) << driverConfigText(o, kDriverName, kCosType);
    ConfigManager::getInstance()->resetForTesting();
}

std::string OpsEnv::configText() const {
    std::ifstream in(configPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Samples are chained in the given order through a tail pointer and numbered from 1. The whole
// feature list is freed after it is stored.
void OpsEnv::putFeature(int uid, int index, const std::string& name, const std::vector<std::string>& samples) {
    sqlite3* db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    feature_info* f = bio_sto_new_feature_info(uid, kBioType, const_cast<char*>(kDriverName), index,
                                               const_cast<char*>(name.c_str()));
    feature_sample** tail = &f->sample;
    int no = 1;
    for (const auto& text : samples) {
        *tail = bio_sto_new_feature_sample(no++, const_cast<char*>(text.c_str()));
        tail = &(*tail)->next;
    }
    EXPECT_EQ(bio_sto_set_feature_info(db, f), 0);
    bio_sto_free_feature_info_list(f);
    bio_sto_disconnect_db(db);
}

std::vector<Feature> OpsEnv::features(int uid) const {
    std::vector<Feature> out;
    sqlite3* db = bio_sto_connect_db();
    if (!db) return out;
    feature_info* list = bio_sto_get_feature_info(db, uid, kBioType, const_cast<char*>(kDriverName), 0, -1);
    for (feature_info* f = list; f; f = f->next) {
        Feature x{f->uid, f->index, f->index_name ? f->index_name : "", {}};
        // A null name or sample text is read back as an empty string.
        for (feature_sample* s = f->sample; s; s = s->next) x.samples.push_back(s->data ? s->data : "");
        out.push_back(x);
    }
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return out;
}

void OpsEnv::wipeDatabase() {
    sqlite3* db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    bio_sto_clean_feature_info(db, -1, -1, nullptr, 0, -1);
    bio_sto_disconnect_db(db);
}

void OpsEnv::storeTemplates(std::initializer_list<std::pair<uint16_t, uint32_t>> slotsAndFingers) {
    // Each pair is a module slot and the finger whose template is stored there.
    for (const auto& p : slotsAndFingers) module.finger.storeTemplate(p.first, p.second);
}

int OpsEnv::open() { return ops_open(dev); }

// Clears dev_priv together with the manager's disconnect, the same pair of steps the recovery
// rig's restart takes before it calls ops_discover and ops_open.
void OpsEnv::closeDevice() {
    DeviceManager::getInstance()->disconnect();
    dev->dev_priv = nullptr;
}

}  // namespace opstest

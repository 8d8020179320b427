// Test environment of the driver's operations: the real libbiometric on the
// private database of the test's mount namespace, the module emulator behind
// the DeviceIo test transport, a configuration file and a password file in a
// temporary directory, and a host device record.
//
// Expected sample texts are built here independently of the driver (own
// packing, OpenSSL's base64).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <biometric_common.h>
#include <biometric_storage.h>

#include "BoundedOps.h"
#include "DriverConfigText.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "harness/RigChecks.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace opstest {

constexpr uint32_t kDevType = 106;    // the test transport's device type
constexpr uint32_t kCosType = 172;    // first COS type it enumerates as
constexpr const char* kPath = "emu:vxbio-ops";
constexpr const char* kDriverName = "vxbio-ops-test";
constexpr int kBioType = 0;
constexpr uint8_t kCapacity = 40;
constexpr uint8_t kFirstIndex = 1;
constexpr unsigned kCaptures = 3;

// Uids of the test's password file: 0 and 5000/5001 are checked by the
// framework-side clean-up, 500 and 65534 are not; 6000 is a directory user
// (no line in the file).
constexpr int kRoot = 0;
constexpr int kAlice = 5000;
constexpr int kBob = 5001;
constexpr int kSystemUser = 500;
constexpr int kDirectoryUser = 6000;

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> serialOf(const std::string& text);
// The module's serial number. Constant-initialised: the tests' case tables
// use it while the program's statics are set up, in whatever order the
// linker put the files.
inline constexpr std::array<uint8_t, 32> kSerial = [] {
    constexpr char text[] = "VXBIO-OPS-TEST-MODULE-0001";
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i + 1 < sizeof text; ++i) s[i] = static_cast<uint8_t>(text[i]);
    return s;
}();
extern const std::array<uint8_t, 4> kVersion;

// The packed 30765-byte sample record, built byte by byte.
Bytes packSample(uint8_t kind, const Bytes& data, const std::array<uint8_t, 32>& serial,
                 const std::array<uint8_t, 4>& version = kVersion);
Bytes indexData(uint32_t index);  // 4 bytes, most significant first
std::string base64(const Bytes& bytes);
Bytes unbase64(const std::string& text);
// A sample naming module index `index` on the module with `serial`.
std::string indexSample(uint32_t index, const std::array<uint8_t, 32>& serial = kSerial);

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    explicit TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// What a test that needs privateDatabase() (DriverConfigText.h) lacks outside it.
constexpr const char* kNoPrivateDatabase =
    "the test's private database mount (CTest runs the program through tests/driver_entry/private_dirs.sh)";
constexpr const char* kDatabasePath = "/var/lib/biometric-auth/biometric.db";

// One framework feature as read back.
struct Feature {
    int uid;
    int index;
    std::string name;
    std::vector<std::string> samples;
};

// The gtest name of a table case: its `name` with every character that is
// not a letter or a digit made '_'.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

class OpsEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the configuration file and drops the held configuration.
    void writeConfig(const ConfigOptions& options);
    std::string configText() const;

    // --- database (direct libbiometric calls)
    void putFeature(int uid, int index, const std::string& name, const std::vector<std::string>& samples);
    std::vector<Feature> features(int uid = -1) const;
    void wipeDatabase();

    // --- module
    void storeTemplates(std::initializer_list<std::pair<uint16_t, uint32_t>> slotsAndFingers);
    std::vector<uint16_t> slots() const { return module.finger.enrolledSlots(); }

    // --- driver
    int open();  // ops_open on the record
    void closeDevice();  // drops the manager's device (a new object on the next open)

    // One good touch of `finger`, then the lift.
    void touch(uint32_t finger) {
        module.finger.queueTouches({{fpemu::TouchKind::Good, finger}, {fpemu::TouchKind::Lift, finger}});
    }
    // The end state of an operation: idle, with this result and notify id.
    void expectFinal(int wantResult, int wantNotify) {
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(result(), wantResult);
        EXPECT_EQ(notify(), wantNotify);
    }

    int status() const { return bio_get_dev_status(dev); }
    int result() const { return bio_get_ops_result(dev); }
    int notify() const { return bio_get_notify_mid(dev); }

    TempDir tmp{"vxbio-ops"};
    std::string dir = tmp.path;
    std::string configPath;
    std::string passwdPath;
    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    bio_dev* dev = nullptr;
    std::map<int, std::string> logins;  // uid -> login name for BIOS mode
};

}  // namespace opstest

// The Cores joined to the registry: each row connects through the C
// interface over its family's emulated device, reads the firmware version
// the device holds and disconnects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "DiskPartitionPersonality.h"
#include "ScsiSgSeam.h"
#include "VendorConstants.h"
#include "emulator/FpProfiles.h"
#include "harness/PtyHarness.h"

namespace {

using fpemu::ModuleFamily;

constexpr uint32_t kFirmwareVersion = 0x8000;

struct SerialRow {
    const char* name;
    uint32_t cos;
    ModuleFamily family;
};

// The serial module rows and the emulator profile each one talks to.
const std::vector<SerialRow>& serialRows() {
    static const std::vector<SerialRow> rows = {
        {"SerialMOC_20", 20, ModuleFamily::SerialMoc},
        {"SerialMOH_52", 52, ModuleFamily::SerialMoh},
        {"SerialMOS_91", 91, ModuleFamily::SerialMoh},
        {"SerialBIOS_102", 102, ModuleFamily::SerialMoh},
        {"SerialMOH80_144", 144, ModuleFamily::SerialMoh},
    };
    return rows;
}

class SerialJoin : public ::testing::TestWithParam<SerialRow> {};
std::string rowName(const ::testing::TestParamInfo<SerialRow>& i) { return i.param.name; }

}  // namespace

TEST_P(SerialJoin, ConnectReadsVersionAndDisconnects) {
    const SerialRow& r = GetParam();
    fpemu::FamilyModule mod{r.family};
    const std::string text = std::string("JOIN-") + r.name;
    mod.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text; });
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{mod.emu};
    ptyharness::PtyHarness pty(&peer);
    ASSERT_TRUE(pty.ok());

    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 300;
    _COSAPI_ENUM_ELEMENT e{};
    e.type = r.cos;
    std::snprintf(e.name, sizeof e.name, "%s", pty.path().c_str());
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);

    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, kFirmwareVersion, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), text);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Registry, SerialJoin, ::testing::ValuesIn(serialRows()), rowName);

namespace {

struct DiskRow {
    const char* name;
    uint32_t cos;
    bool keyed;  // blocks under the disk's communication key
};

// The fingerprint-disk rows; each reads its serial page at the disk.
const std::vector<DiskRow>& diskRows() {
    static const std::vector<DiskRow> rows = {
        {"FPDiskType1_22", 22, true},  {"FPDiskType2_29", 29, true},  {"FPDiskType3_30", 30, true},
        {"FPDiskAlcor_177", 177, false}, {"FPDiskKPWE_17", 17, true},
    };
    return rows;
}

class DiskJoin : public ::testing::TestWithParam<DiskRow> {};
std::string diskName(const ::testing::TestParamInfo<DiskRow>& i) { return i.param.name; }

}  // namespace

TEST_P(DiskJoin, ConnectReadsSerialAndDisconnects) {
    const DiskRow& r = GetParam();
    scsiemu::DiskPartitionPersonality disk(r.keyed ? vendorDiskSettings().key1 : nullptr);
    disk.setSerialPage({5, 'J', 'O', 'I', 'N', 'D'});
    scsiemu::ScsiTargetEmulator target(disk);
    scsiemu::ScsiSgSeam seam;
    const char* path = "/emulated/fpdisk-join";
    seam.attach(path, target);

    _cosDeviceContext ctx{};
    _COSAPI_ENUM_ELEMENT e{};
    e.type = r.cos;
    std::snprintf(e.name, sizeof e.name, "%s", path);
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);

    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), 0u);
    EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "JOIND\0", 6));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Registry, DiskJoin, ::testing::ValuesIn(diskRows()), diskName);

namespace {

class TarnJoin : public ::testing::TestWithParam<uint32_t> {};
std::string tarnName(const ::testing::TestParamInfo<uint32_t>& i) { return "TarnDisk_" + std::to_string(i.param); }

// A Tarn disk (second communication key) on the SCSI generic seam.
struct TarnDisk {
    explicit TarnDisk(const char* path) : disk(vendorDiskSettings().key2), target(disk) {
        disk.setFirmwareText({'T', 'A', 'R', 'N', '-', 'v', '2', '.', '4', '5'});
        disk.setCosSerial({'T', 'J', 'O', 'I', 'N'});
        seam.attach(path, target);
    }
    scsiemu::DiskVendorPersonality disk;
    scsiemu::ScsiTargetEmulator target;
    scsiemu::ScsiSgSeam seam;
};

_COSAPI_ENUM_ELEMENT element(uint32_t cos, const char* path) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cos;
    std::snprintf(e.name, sizeof e.name, "%s", path);
    return e;
}

}  // namespace

// The three Tarn kinds: the random-key login and the pass-through channel at
// connect, version and serial number under the disk's key, the channel
// closed at disconnect.
TEST_P(TarnJoin, ConnectLogsInReadsVersionAndSerialAndDisconnects) {
    const uint32_t cos = GetParam();
    const char* path = "/emulated/tarn-join";
    TarnDisk d(path);

    _cosDeviceContext ctx{};
    const _COSAPI_ENUM_ELEMENT e = element(cos, path);
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->cosType, cos);
    EXPECT_TRUE(d.disk.authenticated());
    EXPECT_TRUE(d.disk.channelOpen());

    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x18, &info), 0u);
    const uint8_t version[4] = {2, 0, 4, 5};
    EXPECT_EQ(0, std::memcmp(info.pbCOSVersion, version, 4));
    EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "TJOIN\0", 6));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    EXPECT_FALSE(d.disk.channelOpen());
    EXPECT_EQ(d.disk.channelCloses(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Registry, TarnJoin, ::testing::Values(13u, 14u, 15u), tarnName);

// A disk that refuses the platform block: the connection fails with the
// authentication code, the channel stays shut and nothing is kept.
TEST(TarnJoinRefused, ConnectFailsWithAuthenticationCode) {
    const char* path = "/emulated/tarn-refuses";
    TarnDisk d(path);
    d.disk.refusePlatformBlock(true);
    _cosDeviceContext ctx{};
    const _COSAPI_ENUM_ELEMENT e = element(13, path);
    _COSAPIContext* conn = nullptr;
    EXPECT_EQ(COSAPI_Connect(&e, &ctx, &conn), COSRet::DEV_AUTH_FAIL);
    EXPECT_EQ(conn, nullptr);
    EXPECT_FALSE(d.disk.channelOpen());
    EXPECT_FALSE(d.disk.authenticated());
}

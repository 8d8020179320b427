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

// The information mask bit passed to COSAPI_GetDeviceInfo in the serial test, which then compares
// szFirmwareVersion with the text it stored in the emulator.
constexpr uint32_t kFirmwareVersion = 0x8000;

// One parameter row: name becomes the test name through rowName, cos goes into the enum element's
// type, and family picks the emulator profile (several COS types share SerialMoh).
struct SerialRow {
    const char* name;
    uint32_t cos;
    ModuleFamily family;
};

// The serial module rows and the emulator profile each one talks to.
const std::vector<SerialRow>& serialRows() {
    // A function-local static is built once, so the reference that ValuesIn reads at instantiation
    // stays valid for the whole run.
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
    // Each row stores its own text, e.g. "JOIN-SerialMOH_52", so a matching firmware string shows
    // the answer came from this row's emulator.
    mod.emu.withState([&](fpemu::ModuleState& s) { s.info.versionText = text; });
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{mod.emu};
    ptyharness::PtyHarness pty(&peer);
    ASSERT_TRUE(pty.ok());

    // The 300 ms limit bounds each wait on the pseudo-terminal line.
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 300;
    _COSAPI_ENUM_ELEMENT e{};
    e.type = r.cos;
    // snprintf cuts the path to the size of e.name and always ends it with a zero byte.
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

// keyed picks the disk's key: true builds the personality with vendorDiskSettings().key1, false
// with nullptr.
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
    // The test expects the five characters after the leading 5, then a zero byte, in
    // pbSerialNumber.
    disk.setSerialPage({5, 'J', 'O', 'I', 'N', 'D'});
    scsiemu::ScsiTargetEmulator target(disk);
    scsiemu::ScsiSgSeam seam;
    // A name the seam maps to this target; COSAPI_Connect receives it as e.name.
    const char* path = "/emulated/fpdisk-join";
    seam.attach(path, target);

    // No time-out is set here, unlike the serial rows.
    _cosDeviceContext ctx{};
    _COSAPI_ENUM_ELEMENT e{};
    e.type = r.cos;
    std::snprintf(e.name, sizeof e.name, "%s", path);
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);

    _COSAPI_DevInfo info{};
    // Mask 0x8 asks for the serial number, which the next check reads.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), 0u);
    EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "JOIND\0", 6));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Registry, DiskJoin, ::testing::ValuesIn(diskRows()), diskName);

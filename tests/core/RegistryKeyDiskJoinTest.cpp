// The key Cores and the Tarn disk Core joined to the registry: each row
// connects through the C interface over the transport its device type really
// uses and disconnects.
//   - Keys: the smart-key emulator behind that transport's adapter (umockdev
//     HID and vendor-class devices, a pseudo-terminal line, the SPI bridge on
//     a test transport registered under its device type); the device
//     information through the connection's device object and, on the SKF
//     keys, key-management commands through the SKF object the Core made,
//     against the soft token.
//   - Tarn disks: the disk emulator behind the SCSI generic seam; the
//     random-key login and the pass-through channel at connect, version and
//     serial number under the disk's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSRegistry.h"
#include "DiskVendorPersonality.h"
#include "HidReportEmulator.h"
#include "SKFAPI.h"
#include "SKFAPI_Records.h"
#include "SKFKeyCores.h"
#include "ScriptedTransport.h"
#include "ScsiSgSeam.h"
#include "SkfSoftToken.h"
#include "SmartKeyEmulator.h"
#include "VendorConstants.h"
#include "harness/PtyHarness.h"
#include "core/ConnectSweep.h"
#include "harness/UsbEmulation.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Link {
    HidNoAck,    // HID reports, the key sends no acknowledgement report
    HidAck,      // HID reports with acknowledgement reports
    Usb,         // vendor-class USB, tag frames
    UsbCascade,  // vendor-class USB, C1/C0 pieces around module frames
    Serial,      // pseudo-terminal line, bare module frames
    Spi,         // the SPI bridge on the test transport of its device type
};

enum class Kind {
    HidKey,     // DevAPI_HIDKey: serial number from 80 30
    ModuleKey,  // DevAPI_ModuleKey: version, serial number, firmware text
    Skf,        // the SKF key families: device record, firmware text, SKF object
};

struct KeyRow {
    const char* name;
    uint32_t cos;
    Link link;
    uint16_t pid;  // USB product id of the device type's row
    Kind kind;
};

constexpr uint32_t kSpiDevType = 119;
constexpr uint32_t kSkfInfoMask = 0x129818;
constexpr uint32_t kFirmwareFlag = 0x8000;

const std::vector<KeyRow>& keyRows() {
    static const std::vector<KeyRow> rows = {
        {"ZQHome_7", 7, Link::HidAck, 0x0B01, Kind::HidKey},
        {"ZQHomeUKey_40", 40, Link::HidAck, 0x0B01, Kind::HidKey},
        {"FPModuleKey_16", 16, Link::HidAck, 0x0C01, Kind::ModuleKey},
        {"SKF_9", 9, Link::HidNoAck, 0x0009, Kind::Skf},
        {"SKFMOSKey_140", 140, Link::HidAck, 0x100C, Kind::Skf},
        {"SKFUKey_169", 169, Link::Usb, 0x100B, Kind::Skf},
        {"SKFUKey_196", 196, Link::Usb, 0x1059, Kind::Skf},
        {"SKFUartUKey_193", 193, Link::UsbCascade, 0x100D, Kind::Skf},
        {"SKFSerial_195", 195, Link::Serial, 0, Kind::Skf},
        {"SKFSPIKey_210", 210, Link::Spi, 0, Kind::Skf},
    };
    return rows;
}

// One key behind its transport, from the key model outwards.
struct KeyDevice {
    explicit KeyDevice(const KeyRow& row) : row(row) {
        if (row.kind == Kind::Skf) token = fpemu::installSkfToken(key);
        switch (row.link) {
            case Link::HidNoAck:
            case Link::HidAck: {
                fpemu::HidReportFormat f;
                f.ack = row.link == Link::HidAck;
                fpemu::HidReportEmulator::Inner inner;
                if (row.kind == Kind::Skf)
                    inner = [this](const fpemu::HidBytes& b) { return key.answerFrame(b); };
                else
                    inner = [this](const fpemu::HidBytes& b) { return key.apdu(b); };
                reports.reset(new fpemu::HidReportEmulator(f, inner));
                hidPeer.reset(new fpemu::HidReportUsbPeer(*reports));
                usb.reset(new usbemu::UsbEmulation());
                path = usb->add(fpemu::hidClassDevice(kMakerUsbVendorId, row.pid), hidPeer.get()).path(0);
                break;
            }
            case Link::Usb:
            case Link::UsbCascade:
                usbPeer.reset(new fpemu::SmartKeyUsbPeer(key, row.link == Link::UsbCascade));
                usb.reset(new usbemu::UsbEmulation());
                path = usb->add(usbemu::vendorClassDevice(kMakerUsbVendorId, row.pid, false), usbPeer.get()).path(0);
                break;
            case Link::Serial:
                line.reset(new fpemu::SerialKeyLine(key));
                linePeer.reset(new ptyharness::DevicePeer<fpemu::SerialKeyLine>(*line));
                pty.reset(new ptyharness::PtyHarness(linePeer.get()));
                path = pty->path();
                break;
            case Link::Spi:
                spi.reset(new sweep::SpiBridgeTransport(kSpiDevType, key));
                path = "spi-bridge";
                break;
        }
    }

    bool ready() const {
        if (row.link == Link::Serial) return pty->ok();
        if (row.link == Link::Spi) return spi->installed;
        return true;
    }

    KeyRow row;
    fpemu::SmartKeyEmulator key;
    std::shared_ptr<fpemu::SkfTokenState> token;
    std::unique_ptr<fpemu::HidReportEmulator> reports;
    std::unique_ptr<fpemu::HidReportUsbPeer> hidPeer;
    std::unique_ptr<fpemu::SmartKeyUsbPeer> usbPeer;
    std::unique_ptr<usbemu::UsbEmulation> usb;
    std::unique_ptr<fpemu::SerialKeyLine> line;
    std::unique_ptr<ptyharness::DevicePeer<fpemu::SerialKeyLine>> linePeer;
    std::unique_ptr<ptyharness::PtyHarness> pty;
    std::unique_ptr<sweep::SpiBridgeTransport> spi;
    std::string path;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Device authentication as a caller runs it: a challenge from the key,
// answered with the device key the token holds.
uint32_t authenticate(SKFAPI& skf, void* handle, _cosDeviceContext* ctx, const fpemu::SkfTokenState& token) {
    uint8_t challenge[8] = {};
    uint32_t rv = skf.genRandom(handle, ctx, challenge, sizeof challenge);
    if (rv != 0) return rv;
    Bytes block(challenge, challenge + 8);
    block.resize(16, 0);
    const Bytes answer = fpemu::skfSm4(Bytes(token.devKey.begin(), token.devKey.end()), block, true);
    return skf.devAuth(handle, ctx, 0x401, answer.data(), answer.size());
}

class KeyJoin : public ::testing::TestWithParam<KeyRow> {};
std::string rowName(const ::testing::TestParamInfo<KeyRow>& i) { return i.param.name; }

}  // namespace

TEST_P(KeyJoin, ConnectReadsInformationAndDisconnects) {
    const KeyRow& r = GetParam();
    if (r.link != Link::Serial && r.link != Link::Spi) {
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
    }
    KeyDevice d(r);
    ASSERT_TRUE(d.ready());

    const std::string serial = std::string("JOIN") + std::to_string(1000 + r.cos);  // 8 characters
    const std::string firmware = std::string("VXEMU JOIN ") + r.name;
    d.key.withState([&](fpemu::SmartKeyState& s) {
        Bytes answer(25, 0);
        std::memcpy(answer.data() + 9, serial.data(), 8);
        s.serialAnswer = answer;
        s.moduleSerial = text(serial);
        s.moduleFirmware = firmware;
        s.serial = {};
        std::memcpy(s.serial.data(), serial.data(), serial.size());
        s.firmwareText = firmware;
    });

    // The key answers every exchange: the time-out only ends a wait that
    // fails (its end of the line or of the USB device is served by a thread
    // of this test, which a loaded machine may run late).
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5000;
    _COSAPI_ENUM_ELEMENT e{};
    e.type = r.cos;
    std::snprintf(e.name, sizeof e.name, "%s", d.path.c_str());
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->instance, nullptr);
    EXPECT_EQ(conn->cosType, r.cos);

    // The SPI key's binding pauses after every successful transfer: counted
    // here instead of slept.
    std::vector<uint64_t> pauses;
    if (r.link == Link::Spi) {
        auto* spi = dynamic_cast<BaseAPIEx_SPIKey*>(conn->instance->m_baseAPI);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(spi->m_sleepAfterMs, 200u);
        spi->m_sleepMs = [&pauses](uint64_t ms) { pauses.push_back(ms); };
    }

    _COSAPI_DevInfo info{};
    switch (r.kind) {
        case Kind::HidKey:
            ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), 0u);
            EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, serial.data(), 8));
            break;
        case Kind::ModuleKey:
            ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8018, &info), 0u);
            EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), (Bytes{3, 2, 1, 0}));
            EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, serial.data(), 8));
            EXPECT_EQ(std::string(info.szFirmwareVersion), firmware);
            break;
        case Kind::Skf: {
            // The SPI bridge's codec carries no module commands: no firmware text.
            const uint32_t mask = r.link == Link::Spi ? kSkfInfoMask & ~kFirmwareFlag : kSkfInfoMask;
            ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, mask, &info), 0u);
            EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, serial.data(), serial.size()));
            if (mask & kFirmwareFlag) {
                EXPECT_EQ(std::string(info.szFirmwareVersion), firmware);
            }

            SKFAPI* skf = conn->instance->m_skfAPI;
            ASSERT_NE(skf, nullptr);
            _COSAPI_SKF_DevInfo dev{};
            ASSERT_EQ(skf->getDevInfo(conn->devHandle, &ctx, &dev), 0u);
            EXPECT_EQ(0, std::memcmp(dev.Manufacturer, "VXEMU", 5));
            EXPECT_EQ(0, std::memcmp(dev.SerialNumber, serial.data(), serial.size()));
            ASSERT_EQ(authenticate(*skf, conn->devHandle, &ctx, *d.token), 0u);
            d.key.withState([&](fpemu::SmartKeyState&) { EXPECT_TRUE(d.token->authenticated); });
            break;
        }
    }
    if (r.link == Link::Spi) {
        // One 200 ms pause after each exchange (the other pauses are the
        // answer hunt's polls).
        const size_t after = static_cast<size_t>(std::count(pauses.begin(), pauses.end(), 200u));
        EXPECT_EQ(after, d.key.apdus().size());
        EXPECT_GE(after, 4u);
    }
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Registry, KeyJoin, ::testing::ValuesIn(keyRows()), rowName);

// The Cores' own fields reach the bindings they make.
TEST(KeyCores, BindingsCarryTheCoresArguments) {
    struct Case {
        uint32_t cos;
        bool forceAck;
    };
    // COS 9 forces acknowledgement 0 on every exchange; 140 leaves it to the
    // exchange's parameters.
    for (const Case& c : {Case{9, true}, Case{140, false}}) {
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, c.cos, &inst), 0u) << c.cos;
        auto* hid = dynamic_cast<BaseAPIEx_HIDKey*>(inst->m_baseAPI);
        ASSERT_NE(hid, nullptr);
        EXPECT_EQ(hid->m_forceAckReport, c.forceAck) << c.cos;
        if (c.forceAck) {
            EXPECT_EQ(hid->m_ackReport, 0) << c.cos;
        }
        COSFactory::releaseCOSInstance(inst);
    }
    // The UART-bridged key's binding cascades, the USB key's does not.
    for (uint32_t cos : {169u, 196u, 193u}) {
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, cos, &inst), 0u) << cos;
        auto* wbf = dynamic_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
        ASSERT_NE(wbf, nullptr);
        EXPECT_EQ(wbf->m_cascade, cos == 193) << cos;
        COSFactory::releaseCOSInstance(inst);
    }
}

TEST(KeyCores, SkfCoreTakesTheAcknowledgementValueOnly) {
    // Built directly with 1: the binding forces 1.
    SKFCore core(9, uint8_t(1));
    BaseAPIEx* base = nullptr;
    ASSERT_EQ(core.getUserBaseAPI(&base), 0u);
    auto* hid = dynamic_cast<BaseAPIEx_HIDKey*>(base);
    ASSERT_NE(hid, nullptr);
    EXPECT_TRUE(hid->m_forceAckReport);
    EXPECT_EQ(hid->m_ackReport, 1);
    delete base;

    // A row that gives no acknowledgement value makes no SKFCore; one value does.
    const CoreMaker* maker = COSRegistry::findMaker("SKFCore");
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->make(9, 0, nullptr), nullptr);
    const uint64_t one = 1, two[2] = {0, 0};
    EXPECT_EQ(maker->make(9, 2, two), nullptr);
    std::unique_ptr<CommonCore> made(maker->make(9, 1, &one));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getCOSType(), 9u);
}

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

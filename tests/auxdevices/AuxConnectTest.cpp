// The registry rows of the pass-through devices, the SPI bridge and the tax
// disk: each connects through the C interface over its real transport
// (umockdev for the CCID reader, the SPI bridge and the NextNB device, a
// pseudo-terminal for the simple serial module, the SCSI generic seam for the
// TF card and the tax disk, the test transports of device types 40 and 41 for
// the TF card and block disk types that have no transport of their own),
// asks the device information slot, makes one exchange where the device
// offers one, and disconnects. The connect sweep (tests/core) connects the
// same rows and checks the Bluetooth rows' refusal on the stub transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSInstance.h"
#include "CcidReaderEmulator.h"
#include "SPIAPI.h"
#include "ScsiSgSeam.h"
#include "TaxAPI.h"
#include "TaxDiskPersonality.h"
#include "TfCardEmulator.h"
#include "VendorConstants.h"
#include "core/ConnectSweep.h"
#include "harness/PtyHarness.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;

// Every device here answers what it is sent: the time-out only bounds a
// device that stays silent, and the emulators' threads (the pseudo-terminal's
// included) may run late on a loaded machine.
_cosDeviceContext timed() {
    _cosDeviceContext c{};
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = 5000;
    return c;
}

_COSAPIContext* connect(uint32_t cos, const std::string& path, _cosDeviceContext* ctx, uint32_t* rv = nullptr) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cos;
    std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
    _COSAPIContext* conn = nullptr;
    const uint32_t r = COSAPI_Connect(&e, ctx, &conn);
    if (rv != nullptr) *rv = r;
    return r == 0 ? conn : nullptr;
}

Bytes exchange(_COSAPIContext* conn, _cosDeviceContext* ctx, const Bytes& cmd, uint32_t* rv) {
    Bytes out(256, 0);
    size_t len = out.size();
    *rv = COSAPI_SendCommand(conn, ctx, cmd.data(), cmd.size(), out.data(), &len);
    out.resize(*rv == 0 ? len : 0);
    return out;
}

// --- vendor-class USB and CCID behind umockdev ---------------------------------

TEST(AuxConnect, CCIDCommon_27) {
    SKIP_WITHOUT_UMOCKDEV();
    usbemu::UsbEmulation usb;
    ccidemu::CcidReaderEmulator reader;
    auto& d = usb.add(ccidemu::ccidReaderDesc(0x1122, 0x0010, false), &reader);
    reader.attach(d);
    Bytes got;
    reader.setCard([&](const Bytes& apdu) {
        got = apdu;
        return Bytes{0x3B, 0x01, 0x90, 0x00};
    });
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(27, d.path(0) + ":Reader A", &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), R::NOT_SUPPORTED);
    uint32_t rv = 0;
    const Bytes cmd = {0x00, 0xB0, 0x00, 0x00, 0x02};
    EXPECT_EQ(exchange(conn, &ctx, cmd, &rv), (Bytes{0x3B, 0x01, 0x90, 0x00}));
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(got, cmd);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

TEST(AuxConnect, USBMockSPI_141) {
    SKIP_WITHOUT_UMOCKDEV();
    usbemu::UsbEmulation usb;
    usbemu::ScriptedPeer peer;
    auto& d = usb.add(usbemu::vendorClassDevice(makerUsbVendorId(), 0x0F16), &peer);
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(141, d.path(0), &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), R::NOT_SUPPORTED);
    SPIAPI* spi = conn->instance->m_spiAPI;
    ASSERT_NE(spi, nullptr);
    peer.queueAnswer(0x81, {0x00, 0x01});
    uint8_t level = 0;
    EXPECT_EQ(spi->getIntLevel(conn->devHandle, &ctx, &level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(peer.written(0x01), (Bytes{0xA3, 0x00, 0x01}));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

TEST(AuxConnect, USBNextNB_221) {
    SKIP_WITHOUT_UMOCKDEV();
    usbemu::UsbEmulation usb;
    usbemu::ScriptedPeer peer;
    peer.echo(0x01, 0x81);
    auto& d = usb.add(usbemu::vendorClassDevice(0x298D, 0x6500), &peer);
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(221, d.path(0), &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), R::NOT_SUPPORTED);
    // No frame at all: the bytes go out and come back as they are.
    const Bytes cmd = {0x10, 0x20, 0x30, 0x40, 0x50};
    Bytes out(64, 0);
    size_t len = out.size();
    ASSERT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_RAWSTREAM, cmd.data(), cmd.size(), out.data(), &len), 0u);
    out.resize(len);
    EXPECT_EQ(out, cmd);
    EXPECT_EQ(peer.written(0x01), cmd);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

// --- serial line -------------------------------------------------------------------

TEST(AuxConnect, SerialSimpleFPModule_142) {
    sweep::EightByteLine line;
    ptyharness::PtyHarness pty(&line);
    ASSERT_TRUE(pty.ok());
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(142, pty.path(), &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), R::NOT_SUPPORTED);
    const Bytes cmd = {0x55};
    Bytes out(8, 0);
    size_t len = out.size();
    ASSERT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_RAWSTREAM, cmd.data(), cmd.size(), out.data(), &len), 0u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pty.received(), cmd);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

// --- TF card and block disk --------------------------------------------------------

// Device type 38 is the SCSI generic transport, which carries no card
// exchange: the object answers its information slot, the pass-through gets
// the transport's refusal.
TEST(AuxConnect, RUvodTF_39_OverScsi) {
    scsiemu::DiskBlockPersonality personality(nullptr, "VXRD");
    scsiemu::ScsiTargetEmulator target(personality);
    scsiemu::ScsiSgSeam seam;
    seam.attach("/emulated/tfcard-39", target);
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(39, "/emulated/tfcard-39", &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), 0u);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), R::NOT_SUPPORTED);
    uint32_t rv = 0;
    exchange(conn, &ctx, {0x80, 0x88, 0x00, 0x00}, &rv);
    EXPECT_NE(rv, 0u);
    EXPECT_TRUE(target.commands().empty());
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

TEST(AuxConnect, RUvodTF_43_And_RUvodBlockDisk_44) {
    tfemu::TfCardEmulator card;
    tfemu::TfBlockStore store;
    tfemu::TfCardTransports io(card, store);
    _cosDeviceContext ctx = timed();

    _COSAPIContext* conn = connect(43, "/emulated/tfcard-43", &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), 0u);
    card.clear();
    card.answerNext(0x88, tfemu::TfCardEmulator::sw(0x9000, {0x01, 0x02, 0x03}));
    uint32_t rv = 0;
    const Bytes cmd = {0x80, 0x88, 0x00, 0x00};
    EXPECT_EQ(exchange(conn, &ctx, cmd, &rv), (Bytes{0x01, 0x02, 0x03, 0x90, 0x00}));
    EXPECT_EQ(rv, 0u);
    ASSERT_EQ(card.apdus().size(), 1u);
    EXPECT_EQ(card.apdus()[0], cmd);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);

    conn = connect(44, "/emulated/blockdisk-44", &ctx);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), 0u);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), R::NOT_SUPPORTED);
    exchange(conn, &ctx, cmd, &rv);
    EXPECT_EQ(rv, R::NOT_SUPPORTED);
    EXPECT_TRUE(store.seen().empty());
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

// --- the tax disk --------------------------------------------------------------------

TEST(AuxConnect, TaxDisk_59) {
    scsiemu::TaxDiskPersonality disk(vendorDiskSettings().key1);
    disk.setSerialPage({5, 'T', 'A', 'X', '5', '9'});
    scsiemu::ScsiTargetEmulator target(disk);
    scsiemu::ScsiSgSeam seam;
    seam.attach("/emulated/taxdisk-59", target);
    _cosDeviceContext ctx = timed();
    _COSAPIContext* conn = connect(59, "/emulated/taxdisk-59", &ctx);
    ASSERT_NE(conn, nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0x8, &info), 0u);
    EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "TAX59\0", 6));
    TaxAPI* tax = conn->instance->m_taxAPI;
    ASSERT_NE(tax, nullptr);
    ASSERT_EQ(tax->setWorkMode(conn->devHandle, &ctx, 2), 0u);
    uint8_t mode = 0;
    ASSERT_EQ(tax->getWorkMode(conn->devHandle, &ctx, &mode), 0u);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(disk.workMode(), 2);
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

}  // namespace

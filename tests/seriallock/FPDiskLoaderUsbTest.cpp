// The fingerprint-disk loader (COS 23) through the C interface, against the
// disk controller in its flash loader (the KVZ controller personality of the
// SCSI target) behind the real libusb as a Bulk-Only device (umockdev): the
// handshake at connect, chunked writes, the erase list of an update, the
// serial-number record and the single-image entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSInstance.h"
#include "DevAPI_FPDiskLoader.h"
#include "KvzControllerPersonality.h"
#include "ScsiBotUsbPeer.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace {

using scsiemu::Bytes;
using scsiemu::KvzControllerPersonality;

// Runs the fingerprint-disk loader through the public C interface against an emulated USB
// Bulk-Only disk. The disk's SCSI target uses a controller personality that logs every command
// block, write, erase, clear and switch and keeps a flash image. Each test connects as COS type
// 23, drives the loader directly or through the COSAPI functions, and compares the personality's
// logs and flash with what was sent. A two-second time-out in the shared context bounds each
// transfer unless a test shortens it.
constexpr uint32_t kFPDiskLoader = 23;

// Byte i is seed + 13i + i/512, mod 256. 13i alone repeats every 256 bytes; the added i>>9 shifts
// each 512-byte block, so a chunk written at the wrong offset differs.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return b;
}

// Progress callback: arg is the vector the test passes, and each reported percentage is appended
// to it.
void record(void* arg, size_t percent) { static_cast<std::vector<size_t>*>(arg)->push_back(percent); }

class DiskLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails unless the USB emulation is present. The device is registered with the loader's
        // vendor and product IDs.
        ASSERT_TRUE(usbemu::UsbEmulation::available()) << "run under umockdev-wrapper";
        const VendorDiskSettings& s = vendorDiskSettings();
        dev = &emu.add(scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, s.loaderProductId), &peer);
        peer.attach(*dev);
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 2000;
    }
    void TearDown() override {
        // Disconnects a connection a test left open; tests that disconnect themselves reset conn
        // to null.
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    uint32_t connect() {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kFPDiskLoader;
        std::snprintf(e.name, sizeof e.name, "%s", dev->path(0).c_str());
        return COSAPI_Connect(&e, &ctx, &conn);
    }
    // Null when the connection's device API is not the disk loader.
    DevAPI_FPDiskLoader* loader() { return dynamic_cast<DevAPI_FPDiskLoader*>(conn->instance->m_devAPI); }

    usbemu::UsbEmulation emu;
    KvzControllerPersonality kvz;
    // kvz, target and peer are built in this order, each from the member declared before it.
    scsiemu::ScsiTargetEmulator target{kvz};
    scsiemu::ScsiBotUsbPeer peer{target};
    usbemu::EmulatedUsbDevice* dev = nullptr;
    _cosDeviceContext ctx{};
    _COSAPIContext* conn = nullptr;
};

TEST_F(DiskLoader, ConnectsOnlyAfterTheControllersHandshake) {
    ASSERT_EQ(connect(), 0u);
    ASSERT_NE(loader(), nullptr);
    const auto blocks = kvz.blocks();
    // Connecting sends exactly one command block, the handshake request.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (Bytes{0xFC, 0xC0, 0x04, 0x00, 'K', 'V', 'Z', 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    COSAPI_DisConnect(conn, nullptr);
    conn = nullptr;

    const VendorLoaderSecrets& s = vendorLoaderSecrets();
    const Bytes right(s.diskHandshake, s.diskHandshake + sizeof s.diskHandshake);
    Bytes wrong = right;
    // Flipping one bit of the fourth byte makes the answer wrong, so the connect is refused and no
    // connection is made.
    wrong[3] ^= 0x01;
    kvz.setHandshake(wrong);
    EXPECT_EQ(connect(), COSRet::DEV_AUTH_FAIL);
    EXPECT_EQ(conn, nullptr);
    // Three bytes: the Bulk-Only transport waits for the fourth, so the
    // connect fails on its short time-out (the loader's own refusal of a
    // short answer is in fpdisk_loader_test).
    kvz.setHandshake(Bytes(right.begin(), right.begin() + 3));
    // Shortened so the wait for the missing fourth byte ends quickly.
    ctx.timeout.timeoutMs = 300;
    EXPECT_NE(connect(), 0u);
    EXPECT_EQ(conn, nullptr);
}

TEST_F(DiskLoader, WritesGoInChunksOf0x8000) {
    ASSERT_EQ(connect(), 0u);
    struct Case {
        size_t len;
        uint32_t address;
        std::vector<scsiemu::KvzWrite> writes;
    };
    // 0x8001 bytes split into a full 0x8000 chunk and one byte at address + 0x8000. Zero bytes
    // succeed with no write at all.
    const Case cases[] = {
        {0x8000, 0x10000, {{0x10000, 0x8000}}},
        {0x8001, 0x20000, {{0x20000, 0x8000}, {0x28000, 1}}},
        {100, 0x30100, {{0x30100, 100}}},
        {0, 0x40000, {}},
    };
    // The personality's logs grow across cases, so each case checks only the entries after seen.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes image = pattern(c.len, static_cast<uint8_t>(c.len));
        ASSERT_EQ(loader()->downloadCOSFile(conn->devHandle, &ctx, image.data(), image.size(), c.address), 0u);
        const auto writes = kvz.writes();
        ASSERT_EQ(writes.size(), seen + c.writes.size());
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(writes[seen + i].address, c.writes[i].address);
            EXPECT_EQ(writes[seen + i].length, c.writes[i].length);
        }
        seen = writes.size();
        EXPECT_EQ(kvz.flash(c.address, c.len), image);
    }
    // 100 bytes: the length field 64 00 and the address, little-endian.
    const auto blocks = kvz.blocks();
    EXPECT_EQ(blocks.back(), (Bytes{0xFC, 0xC5, 0x64, 0x00, 0x00, 0x01, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DiskLoader, UpdateErasesWritesTwoImagesAndSwitches) {
    ASSERT_EQ(connect(), 0u);
    const Bytes one = pattern(0x9000, 1);
    const Bytes two = pattern(300, 2);
    const FPDiskImage images[2] = {{one.data(), one.size(), 0x00000}, {two.data(), two.size(), 0x7F000}};
    std::vector<size_t> progress;
    ASSERT_EQ(loader()->updateCOSImages(conn->devHandle, &ctx, images, 2, &record, &progress, 2), 0u);
    // The second image's sector comes first, then 33 sectors of 0x1000 from 0 through 0x20000: 34
    // erases in all.
    std::vector<uint32_t> erases = {0x7F000};
    for (uint32_t a = 0; a <= 0x20000; a += 0x1000) erases.push_back(a);
    EXPECT_EQ(kvz.erases().size(), 34u);
    EXPECT_EQ(kvz.erases(), erases);
    EXPECT_EQ(kvz.flash(0, one.size()), one);
    EXPECT_EQ(kvz.flash(0x7F000, two.size()), two);
    // The 0x9000 bytes go as 0x8000 + 0x1000, and the 300-byte image as one write: three writes.
    EXPECT_EQ(kvz.writes().size(), 3u);
    EXPECT_EQ(kvz.switches(), 1u);
    // The update path reports no progress through the callback.
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(kvz.blocks().back()[1], 0xC1);

    // Another mode, a missing image, or a count other than two: nothing sent.
    const size_t before = kvz.blocks().size();
    // Mode 1, an image count of 1 and a null image are each refused, and no block is sent for any
    // of them.
    EXPECT_EQ(loader()->updateCOSImages(conn->devHandle, &ctx, images, 2, nullptr, nullptr, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(loader()->updateCOSImages(conn->devHandle, &ctx, images, 1, nullptr, nullptr, 2), COSRet::ARGUMENTBAD);
    const FPDiskImage missing[2] = {{one.data(), one.size(), 0}, {nullptr, 0, 0x7F000}};
    EXPECT_EQ(loader()->updateCOSImages(conn->devHandle, &ctx, missing, 2, nullptr, nullptr, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(kvz.blocks().size(), before);
}

TEST_F(DiskLoader, DownloadWritesThreeImagesWithoutErasing) {
    ASSERT_EQ(connect(), 0u);
    const Bytes a = pattern(10, 3), b = pattern(20, 4), c = pattern(30, 5);
    const FPDiskImage images[3] = {{a.data(), a.size(), 0x1000}, {b.data(), b.size(), 0x2000}, {c.data(), c.size(), 0x3000}};
    ASSERT_EQ(loader()->downloadCOSImages(conn->devHandle, &ctx, images, 3), 0u);
    // Download writes each image at its address without erasing, and still switches once.
    EXPECT_TRUE(kvz.erases().empty());
    EXPECT_EQ(kvz.flash(0x1000, 10), a);
    EXPECT_EQ(kvz.flash(0x2000, 20), b);
    EXPECT_EQ(kvz.flash(0x3000, 30), c);
    EXPECT_EQ(kvz.switches(), 1u);
}

TEST_F(DiskLoader, SingleImageEntryPointsAreRefusedUnsent) {
    ASSERT_EQ(connect(), 0u);
    const size_t before = kvz.blocks().size();
    const Bytes image = pattern(64, 9);
    std::vector<size_t> progress;
    // The single-image update and download are refused before sending anything or reporting
    // progress.
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(conn, &ctx, image.data(), image.size(), &record, &progress),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(conn, &ctx, image.data(), image.size(), &record, &progress),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(kvz.blocks().size(), before);
    EXPECT_TRUE(progress.empty());

    // Clearing is supported and sends one clear.
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), 0u);
    EXPECT_EQ(kvz.clears(), 1u);
    EXPECT_EQ(kvz.blocks().back(), (Bytes{0xFC, 0xC3, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DiskLoader, SerialNumberRecord) {
    ASSERT_EQ(connect(), 0u);
    struct Case {
        Bytes record;
        uint32_t rv;
        Bytes serial;  // the first bytes of pbSerialNumber; the rest zero
    };
    // Length 0 gives an all-zero serial. Length 31 copies the 31 erased bytes and leaves the last
    // of the 32 zero. Length 32 leaves no room for that zero and is refused.
    const Case cases[] = {
        {{8, 'S', 'N', '-', '0', '0', '4', '2', '7'}, 0, {'S', 'N', '-', '0', '0', '4', '2', '7'}},
        {{0}, 0, {}},
        {Bytes(1, 31), 0, Bytes(31, 0xFF)},  // erased flash after the length byte
        {{32}, COSRet::BUFFER_TOO_SMALL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.record[0]));
        // Erasing the record area first keeps bytes from the previous case out of this one.
        kvz.program(KvzControllerPersonality::SERIAL_RECORD_ADDRESS, Bytes(32, 0xFF));
        kvz.program(KvzControllerPersonality::SERIAL_RECORD_ADDRESS, c.record);
        _COSAPI_DevInfo info;
        // The 0xEE fill shows any byte the call does not write.
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_SERIALNUMBER, &info), c.rv);
        if (c.rv != 0) continue;
        Bytes expect(32, 0);
        std::copy(c.serial.begin(), c.serial.end(), expect.begin());
        EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), expect);
    }
    EXPECT_EQ(kvz.blocks().back(), (Bytes{0xFC, 0xC4, 0x20, 0x00, 0x00, 0x90, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    const size_t before = kvz.blocks().size();
    _COSAPI_DevInfo info{};
    // Info type 0 succeeds and COSVERSION is unsupported; neither sends a block.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), 0u);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_COSVERSION, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(kvz.blocks().size(), before);
}

// fwrite leaves the file positioned at its end, so getting the data back shows that readFileData
// does not depend on the current position.
TEST(DiskLoaderFile, ReadFileDataTwoCalls) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
    ASSERT_NE(f, nullptr);
    const Bytes data = pattern(77, 7);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f.get()), data.size());
    size_t len = 0;
    // The first call, with a null buffer, reports the size. A buffer one byte short is then
    // refused, with the size reported again.
    ASSERT_EQ(DevAPI_FPDiskLoader::readFileData(f.get(), nullptr, &len), 0u);
    EXPECT_EQ(len, 77u);
    Bytes buf(76);
    len = buf.size();
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(f.get(), buf.data(), &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 77u);
    buf.resize(77);
    ASSERT_EQ(DevAPI_FPDiskLoader::readFileData(f.get(), buf.data(), &len), 0u);
    EXPECT_EQ(buf, data);
    // A null file or a null length is refused.
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(nullptr, buf.data(), &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(DevAPI_FPDiskLoader::readFileData(f.get(), buf.data(), nullptr), COSRet::ARGUMENTBAD);
}

}  // namespace

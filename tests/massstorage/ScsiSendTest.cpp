// SG_IO commands through the dispatch functions on a listed disk, with the
// SCSI target emulator behind the transport's node seam.
#include <fcntl.h>
#include <scsi/sg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "DeviceIo.h"
#include "DiskBlockPersonality.h"
#include "ScsiSgSeam.h"
#include "ScsiTestUtil.h"

namespace {

using scsiemu::Bytes;
using scsitest::frame;
using scsiemu::DiskBlockPersonality;
using scsiemu::ScsiSgSeam;
using scsiemu::ScsiSysfsTree;
using scsiemu::ScsiTargetEmulator;

// Runs SCSI commands through DeviceIo_SendCmd_Ex and MassStorage_SendCmd_Ex on a disk listed by
// MassStorage_EnumDevice_Ex. ScsiSgSeam is attached at that path between the transport and
// ScsiTargetEmulator; the seam records each open and SG_IO header, and the target records each
// command. Input is a frame: a length byte, that many command-block bytes, then data for a write,
// while the context's mode picks a write (1) or a read (2). The cases check the header built from
// the frame, how residual, adapter, driver and SCSI status and sense map to return codes, and that
// bad arguments are refused before any ioctl.
const uint8_t kWriteBuffer[16] = {0x3B, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};
const uint8_t kReadBuffer[16] = {0x3C, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};

// SetUp makes one type-0 VXRD disk sdb, takes the path the enumerator lists, attaches the target
// at that path and connects as device type 16. TearDown disconnects unless a case already did so
// and set handle to null.
class ScsiSend : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_MKNOD(tree, scsitest::addDisk(tree, "1:0:0:0", "0", "VXRD", "sdb", 8, 16));
        std::vector<char> list(1024);
        size_t size = list.size(), count = 0;
        ASSERT_EQ(MassStorage_EnumDevice_Ex(nullptr, list.data(), &size, &count), 0u);
        ASSERT_EQ(count, 1u);
        path = list.data();
        seam.attach(path, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 16;
        std::snprintf(e.name, sizeof e.name, "%s", path.c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        }
    }

    // Sends the frame with a 16-byte answer buffer that is then dropped, and returns only the
    // code.
    uint32_t write(const Bytes& in, const _deviceContext* ctx) {
        Bytes out(16);
        size_t outLen = out.size();
        return DeviceIo_SendCmd_Ex(handle, ctx, in.data(), in.size(), out.data(), &outLen);
    }

    ScsiSysfsTree tree;
    DiskBlockPersonality disk{nullptr};
    // Members are built in declaration order, and target takes disk in its initialiser, so disk
    // must stay declared above it.
    ScsiTargetEmulator target{disk};
    ScsiSgSeam seam;
    std::string path;
    _deviceIoHandle* handle = nullptr;
    _deviceContext writeCtx{};
    _deviceContext readCtx{};
};

// The seam saw one open of the listed node, with the read-only access mode, and holds one
// descriptor until disconnect. A path with no node gives 0x80000008 and leaves the handle null.
TEST_F(ScsiSend, ConnectOpensTheListedNodeReadOnlyAndDisconnectClosesIt) {
    EXPECT_EQ(seam.opened(), std::vector<std::string>{tree.devPath("sdb")});
    EXPECT_EQ(seam.lastOpenFlags() & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(seam.openDescriptors(), 1u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
    handle = nullptr;
    EXPECT_EQ(seam.openDescriptors(), 0u);

    _COSAPI_ENUM_ELEMENT e{};
    e.type = 16;
    std::snprintf(e.name, sizeof e.name, "%s", tree.devPath("nothere").c_str());
    _deviceIoHandle* h = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0x80000008u);
    EXPECT_EQ(h, nullptr);
}

// Two identical writes of a 16-byte block with 512 data bytes. The first has no timeout in its
// context and gets 60000 in the header, while the second gets the 1234 ms it sets. Both headers
// carry 'S', the to-device direction, a 32-byte sense buffer and a length of 512.
TEST_F(ScsiSend, WriteCarriesTheHeaderCommandBlockAndData) {
    writeCtx.mode = 1;
    const Bytes block(512, 0x5A);
    ASSERT_EQ(write(frame(kWriteBuffer, 16, block), &writeCtx), 0u);
    writeCtx.timeout.hasTimeout = 1;
    writeCtx.timeout.timeoutMs = 1234;
    ASSERT_EQ(write(frame(kWriteBuffer, 16, block), &writeCtx), 0u);

    const auto h = seam.headers();
    ASSERT_EQ(h.size(), 2u);
    for (const auto& s : h) {
        EXPECT_EQ(s.interfaceId, 'S');
        EXPECT_EQ(s.direction, SG_DXFER_TO_DEV);
        EXPECT_EQ(s.cmdLen, 16u);
        EXPECT_EQ(s.cdb, Bytes(kWriteBuffer, kWriteBuffer + 16));
        EXPECT_EQ(s.mxSbLen, 32u);
        EXPECT_TRUE(s.senseBuffer);
        EXPECT_TRUE(s.dataPointer);
        EXPECT_EQ(s.dxferLen, 512u);
        EXPECT_EQ(s.flags, 0u);
        EXPECT_EQ(s.iovecCount, 0);
    }
    EXPECT_EQ(h[0].timeout, 60000u);
    EXPECT_EQ(h[1].timeout, 1234u);
    const auto cmds = target.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].dataOut, block);
}

// A 6-byte zero block with no data is still sent to the device, but with no data pointer and a
// transfer length of 0.
TEST_F(ScsiSend, WriteOfTheCommandBlockAloneHasNoDataPhase) {
    writeCtx.mode = 1;
    const uint8_t testUnitReady[6] = {0};
    ASSERT_EQ(write(frame(testUnitReady, 6), &writeCtx), 0u);
    const auto h = seam.headers();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(h[0].cmdLen, 6u);
    EXPECT_FALSE(h[0].dataPointer);
    EXPECT_EQ(h[0].dxferLen, 0u);
}

// The header asks for 96 bytes and the target sends 36, so outLen is 96 minus the residual of 60.
// The bytes from 36 on keep their 0xEE fill.
TEST_F(ScsiSend, ReadNeedsExactlyTheCommandBlockAndReportsTheBytesThatCame) {
    readCtx.mode = 2;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    Bytes out(96, 0xEE);
    size_t outLen = out.size();
    Bytes in = frame(inquiry, 6);
    ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0u);
    EXPECT_EQ(outLen, 36u);  // the standard inquiry data; the residual count says so
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 8, 4), "VXRD");
    EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Bytes(60, 0xEE)) << "nothing past what came";
    const auto h = seam.headers();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(h[0].dxferLen, 96u);
    EXPECT_TRUE(h[0].dataPointer);

    // One byte more or less than 1 + n: refused before any command.
    for (size_t len : {in.size() - 1, in.size() + 1}) {
        // longer reaches one byte past in, so a len of in.size()+1 still points into owned memory
        // and the call is refused on the length alone.
        Bytes longer = in;
        longer.resize(in.size() + 1, 0);
        EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, longer.data(), len, out.data(), &outLen), 0x80000002u);
    }
    // A null output buffer or length is refused too. The header count stays 1, so none of these
    // calls reached the seam.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), nullptr, &outLen), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), nullptr), 0x80000002u);
    EXPECT_EQ(seam.headers().size(), 1u);
}

// A data-in phase the device ends early: the length is what came, and the
// bytes are the first ones of the full answer.
TEST_F(ScsiSend, ShortDataInIsReportedAsItsLength) {
    readCtx.mode = 2;
    Bytes in = frame(kReadBuffer, 16);
    Bytes full(512, 0xEE);
    size_t fullLen = full.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), full.data(), &fullLen), 0u);
    ASSERT_EQ(fullLen, 512u);
    // The first full read gives the reference bytes. shortDataNext makes the next answer stop
    // early, and that answer must equal the first 256 of them and leave the rest of the fill
    // alone.
    target.shortDataNext();
    Bytes out(512, 0xEE);
    size_t outLen = out.size();
    ASSERT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0u);
    EXPECT_EQ(outLen, 256u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), Bytes(full.begin(), full.begin() + 256));
    EXPECT_EQ(Bytes(out.begin() + 256, out.end()), Bytes(256, 0xEE));
}

// What the adapter and the driver report besides the SCSI status. Every
// failure leaves the caller's buffer and length as they were.
TEST_F(ScsiSend, HeaderFieldsDecideTheResult) {
    using Edit = ScsiSgSeam::HeaderEdit;
    // The edit copies at most mx_sb_len sense bytes into the header's sense buffer, sets sb_len_wr
    // and driver_status as given and raises the check bit. written may exceed what was copied, as
    // in the 250 case.
    auto sense = [](std::initializer_list<uint8_t> bytes, unsigned char written, unsigned short driver) -> Edit {
        const Bytes b(bytes);
        return [b, written, driver](sg_io_hdr_t& h) {
            if (!b.empty()) std::memcpy(h.sbp, b.data(), std::min<size_t>(b.size(), h.mx_sb_len));
            h.sb_len_wr = written;
            h.driver_status = driver;
            h.info |= SG_INFO_CHECK;
        };
    };
    const struct {
        const char* what;
        Edit edit;
        uint32_t expected;
        // On success this is the outLen expected: 512 for a full read, and 0 when the residual
        // equals the whole transfer length.
        size_t length;  // on success
    } cases[] = {
        {"negative residual", [](sg_io_hdr_t& h) { h.resid = -1; }, 0x8000000Cu, 0},
        {"residual over the length", [](sg_io_hdr_t& h) { h.resid = static_cast<int>(h.dxfer_len) + 1; },
         0x8000000Cu, 0},
        {"whole length residual", [](sg_io_hdr_t& h) { h.resid = static_cast<int>(h.dxfer_len); }, 0u, 0},
        {"adapter time-out", [](sg_io_hdr_t& h) { h.host_status = 0x03; h.info |= SG_INFO_CHECK; }, 0x80000013u, 0},
        {"driver time-out", [](sg_io_hdr_t& h) { h.driver_status = 0x06; h.info |= SG_INFO_CHECK; }, 0x80000013u, 0},
        {"adapter error", [](sg_io_hdr_t& h) { h.host_status = 0x07; h.info |= SG_INFO_CHECK; }, 0x80000003u, 0},
        {"adapter error without the check bit", [](sg_io_hdr_t& h) { h.host_status = 0x07; }, 0x80000003u, 0},
        {"driver error", [](sg_io_hdr_t& h) { h.driver_status = 0x04; }, 0x80000003u, 0},
        {"bus busy", [](sg_io_hdr_t& h) { h.host_status = 0x02; }, 0x80000015u, 0},
        {"target busy", [](sg_io_hdr_t& h) { h.status = 0x08; h.masked_status = 0x04; }, 0x80000015u, 0},
        {"check bit alone", [](sg_io_hdr_t& h) { h.info |= SG_INFO_CHECK; }, 0x80000003u, 0},
        {"medium error sense with good status", sense({0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0}, 18, 0x08),
         0x80000003u, 0},
        {"recovered error sense", sense({0x70, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x17, 0}, 18, 0x08), 0u, 512},
        {"no sense, descriptor format", sense({0x72, 0x00, 0, 0, 0, 0, 0, 0}, 8, 0x08), 0u, 512},
        {"illegal request, descriptor format", sense({0x72, 0x05, 0x24, 0, 0, 0, 0, 0}, 8, 0x08), 0x80000003u, 0},
        {"sense length past the buffer", sense({0x70, 0, 0x00, 0, 0, 0, 0, 10}, 250, 0x08), 0u, 512},
        {"sense flag without sense bytes", sense({}, 0, 0x08), 0x80000003u, 0},
        {"sense bytes of no known format", sense({0x00, 0x00, 0x00, 0x00}, 4, 0x08), 0x80000003u, 0},
        {"one byte of fixed sense", sense({0x70}, 1, 0x08), 0x80000003u, 0},
    };
    readCtx.mode = 2;
    Bytes in = frame(kReadBuffer, 16);
    for (const auto& c : cases) {
        // Each case edits only the next answer. On a failure both the 0xEE fill and the length 512
        // must be unchanged, so nothing is copied back to the caller.
        seam.editNextAnswer(c.edit);
        Bytes out(512, 0xEE);
        size_t outLen = out.size();
        EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), c.expected)
            << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(outLen, c.length) << c.what;
        } else {
            EXPECT_EQ(outLen, 512u) << c.what;
            EXPECT_EQ(out, Bytes(512, 0xEE)) << c.what;
        }
    }
    // Writes are judged the same way.
    writeCtx.mode = 1;
    // Writes are judged by the same header fields: an adapter time-out gives 0x80000013, and a
    // residual over the length gives 0x8000000C.
    seam.editNextAnswer([](sg_io_hdr_t& h) { h.host_status = 0x03; });
    EXPECT_EQ(write(frame(kWriteBuffer, 16, Bytes(512, 0x5A)), &writeCtx), 0x80000013u);
    seam.editNextAnswer([](sg_io_hdr_t& h) { h.resid = static_cast<int>(h.dxfer_len) + 1; });
    EXPECT_EQ(write(frame(kWriteBuffer, 16, Bytes(512, 0x5A)), &writeCtx), 0x8000000Cu);
}

// A length byte of 17 is over the 16-byte limit for both a write and a read. 0xFF claims more
// bytes than the 21 that follow it. Every refusal comes before any header reaches the seam.
TEST_F(ScsiSend, CommandBlockOverSixteenBytesIsRefusedBeforeAnyCopy) {
    writeCtx.mode = 1;
    readCtx.mode = 2;
    Bytes in(1 + 17 + 4, 0x11);
    in[0] = 17;
    EXPECT_EQ(write(in, &writeCtx), 0x80000002u);
    Bytes rd(1 + 17, 0x11);
    rd[0] = 17;
    Bytes out(8);
    size_t outLen = out.size();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, rd.data(), rd.size(), out.data(), &outLen), 0x80000002u);
    in[0] = 0xFF;
    EXPECT_EQ(write(in, &writeCtx), 0x80000002u);
    // A write shorter than its own length byte announces.
    Bytes shortIn = frame(kWriteBuffer, 16);
    EXPECT_EQ(write(Bytes(shortIn.begin(), shortIn.end() - 1), &writeCtx), 0x80000002u);
    EXPECT_TRUE(seam.headers().empty());
}

// checkConditionNext and phaseErrorNext make the target fail its next command, failIoctlNext makes
// the ioctl fail with EIO, and opcode 0xE7 is unknown to the target. All four give 0x80000003, and
// the handle still works afterwards.
TEST_F(ScsiSend, FailuresBelowTheIoctlAreCommunicationFailures) {
    readCtx.mode = 2;
    Bytes in = frame(kReadBuffer, 16);
    Bytes out(512);
    size_t outLen = out.size();
    target.checkConditionNext();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0x80000003u);
    target.phaseErrorNext();
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0x80000003u);
    seam.failIoctlNext(EIO);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0x80000003u);
    const uint8_t unknown[6] = {0xE7, 0, 0, 0, 0, 0};
    writeCtx.mode = 1;
    EXPECT_EQ(write(frame(unknown, 6), &writeCtx), 0x80000003u);
    // And the next good command goes through.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &readCtx, in.data(), in.size(), out.data(), &outLen), 0u);
}

// A null context, or a mode other than 1 or 2 (0, 3 and 4 are tried), gives 0x8000000A. At the
// MassStorage layer a null handle gives 0x80000002 for send and disconnect, while reset with all
// nulls returns 0.
TEST_F(ScsiSend, ControlRecordAndModeAreRequired) {
    Bytes in = frame(kWriteBuffer, 16, Bytes(512));
    EXPECT_EQ(write(in, nullptr), 0x8000000Au);
    for (uint32_t mode : {0u, 3u, 4u}) {
        writeCtx.mode = mode;
        EXPECT_EQ(write(in, &writeCtx), 0x8000000Au) << mode;
    }
    EXPECT_EQ(MassStorage_SendCmd_Ex(nullptr, &writeCtx, in.data(), in.size(), nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(MassStorage_Reset_Ex(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(MassStorage_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    EXPECT_TRUE(seam.headers().empty());
}

// A SCSI status without the info field's check bit still fails the command.
int statusOnlyIoctl(int, unsigned long, void* arg) {
    // Sets only status and info and leaves every other header field as the caller passed it.
    sg_io_hdr_t* hdr = static_cast<sg_io_hdr_t*>(arg);
    hdr->status = 0x18;  // RESERVATION CONFLICT
    hdr->info = 0;
    return 0;
}
// Every open succeeds with a fixed descriptor.
int fakeOpen(const char*, int) { return 7777; }
int fakeClose(int) { return 0; }

TEST(ScsiSendStatus, NonZeroStatusAloneFails) {
    // The node operations are replaced with the fakes, so no tree or node is needed and the path
    // can be any string. SetNodeOps returns the operations it replaced, and they are set again at
    // the end.
    const MassStorageNodeOps ops = {fakeOpen, fakeClose, statusOnlyIoctl};
    const MassStorageNodeOps before = MassStorage_Internal_SetNodeOps(&ops);
    void* h = nullptr;
    ASSERT_EQ(MassStorage_Connect_Ex("/emulated/sdz", nullptr, &h), 0u);
    _deviceContext ctx{};
    ctx.mode = 1;
    Bytes in = frame(kWriteBuffer, 16);
    EXPECT_EQ(MassStorage_SendCmd_Ex(h, &ctx, in.data(), in.size(), nullptr, nullptr), 0x80000003u);
    EXPECT_EQ(MassStorage_DisConnect_Ex(h, nullptr), 0u);
    MassStorage_Internal_SetNodeOps(&before);
}

}  // namespace

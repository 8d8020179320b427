// Device management of the fingerprint, secure and Tarn disks over the disk
// bindings and the SCSI generic transport, checked at the emulated disk.
#include <cerrno>
#include <cstring>
#include <string>

#include "DevAPI_Disk.h"
#include "DiskTestUtil.h"

namespace {

using namespace disktest;
using scsiemu::DataDir;

// Pads the given head bytes with zeros to one 512-byte block. For example {0xAA, 0x55} becomes AA
// 55 followed by 510 zeros, the form in which each ToDevice row expects its data.
Bytes block(std::initializer_list<uint8_t> head) {
    Bytes b(head);
    b.resize(512, 0);
    return b;
}

// --- The operation table, run on a plain disk (COS 177's base class) and on
// an encrypted one (Type1): CDB, direction, and the data as plain bytes or
// under the communication key.
TEST(FPDiskDevice, OperationTableAtTheDisk) {
    enum Op { Connect, Disconnect, Loader, WriteIso, ReadIso, Challenge, Serial, VersionName };
    struct Row {
        Op op;
        Bytes cdb;
        DataDir dir;
        bool encrypted;   // under the key when the class encrypts
        Bytes plainData;  // ToDevice: the plain block
        size_t inLen;     // FromDevice: bytes asked for
    };
    // Connect and Disconnect share one CDB and differ only in their block (AA 55 against 55 AA).
    // WriteIso stays plain even in the encrypting class, while the channel and loader blocks go
    // under the key.
    const Row rows[] = {
        {Connect, cdb({0x3B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F}), DataDir::ToDevice, true,
         block({0xAA, 0x55}), 0},
        {Disconnect, cdb({0x3B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F}), DataDir::ToDevice, true,
         block({0x55, 0xAA}), 0},
        {Loader, cdb({0x3B, 0x01}), DataDir::ToDevice, true, block({'B', 'O', 'O', 'T', 'R', 'O', 'M'}), 0},
        {WriteIso, cdb({0x3B, 0x05, 0x00, 0x01, 0, 0, 0, 0x01, 0, 0, 0}), DataDir::ToDevice, false, block({0x5A}), 0},
        {ReadIso, cdb({0x3C, 0x02, 0x00, 0x01, 0, 0, 0, 0x02, 0, 0, 0}), DataDir::FromDevice, false, {}, 1024},
        {Challenge, cdb({0x3C, 0x06, 0x01}), DataDir::FromDevice, false, {}, 512},
        {Serial, cdb({0x3C, 0x03, 0x00}), DataDir::FromDevice, false, {}, 512},
        {VersionName, cdb({0x3C, 0x05, 0x01}), DataDir::FromDevice, false, {}, 512},
    };
    // Each row runs once on DevAPI_FPDiskBase over a keyless disk and once on DevAPI_FPDiskType1
    // over a disk holding key1, so the same CDBs must appear in both passes.
    for (const bool crypt : {false, true}) {
        EmulatedDisk d(crypt ? key1() : nullptr);
        BaseAPIEx_TarnVX binding;
        std::unique_ptr<DevAPI_FPDiskBase> dev(crypt ? new DevAPI_FPDiskType1(&binding, true)
                                                     : new DevAPI_FPDiskBase(&binding, false));
        for (const Row& r : rows) {
            // Clearing the record before each row lets the check demand exactly one command per
            // operation.
            d.clear();
            uint32_t ret = 0;
            uint8_t buf[1024];
            size_t len = 0;
            _COSAPI_DevInfo info{};
            const uint8_t one = 0x5A;
            switch (r.op) {
                case Connect: ret = dev->connectThirdParty(d.handle, nullptr); break;
                case Disconnect: ret = dev->disconnectThirdParty(d.handle, nullptr); break;
                case Loader: ret = dev->clearCOS(d.handle, nullptr); break;
                // Offset 512 with one byte is sector 1, one sector: CDB bytes 3 and 7 are 0x01,
                // and the byte 0x5A travels padded to a full block.
                case WriteIso: ret = dev->writeISO(d.handle, nullptr, 512, &one, 1); break;
                // Offset 1000 lies in sector 1 (1000 / 512 = 1), and its last byte 1512 lies in
                // sector 2 (1512 / 512 = 2). Two sectors, 1024 bytes, are therefore asked for,
                // with start 0x01 and count 0x02 in the CDB.
                case ReadIso: len = 513; ret = dev->readISO(d.handle, nullptr, 1000, buf, &len); break;
                case Challenge: len = 32; ret = dev->getChallenge(d.handle, nullptr, buf, &len); break;
                // Mask 0x8 reads only the serial page (3C 03 00) and mask 0x10 only the version
                // and name page (3C 05 01), one command each.
                case Serial: ret = dev->getDeviceInfo(d.handle, nullptr, 0x8, &info); break;
                case VersionName: ret = dev->getDeviceInfo(d.handle, nullptr, 0x10, &info); break;
            }
            ASSERT_EQ(ret, 0u) << "op " << r.op << " crypt " << crypt;
            const auto cmds = d.commands();
            ASSERT_EQ(cmds.size(), 1u) << "op " << r.op;
            EXPECT_EQ(cmds[0].cdb, r.cdb) << "op " << r.op;
            EXPECT_EQ(cmds[0].dir, r.dir) << "op " << r.op;
            if (r.dir == DataDir::ToDevice) {
                // The row's plain block is expected under key1 only when the row is marked
                // encrypted and the class encrypts. Otherwise the plain block itself must appear.
                const Bytes expected = (r.encrypted && crypt) ? aes256(key1(), r.plainData, true) : r.plainData;
                EXPECT_EQ(cmds[0].dataOut, expected) << "op " << r.op << " crypt " << crypt;
            } else {
                EXPECT_EQ(cmds[0].dataInLen, r.inLen) << "op " << r.op;
            }
        }
    }
}

// Authentication (3B 07 01 mode, R || C under the key where the class
// encrypts), format and shuffle (Morvel 0x55), on the plain and the
// encrypted class; the disk checks the answer itself.
TEST(FPDiskDevice, AuthenticationAndFormatAtTheDisk) {
    // Both modes 0 and 1 run on the plain base class and on DevAPI_FPDiskType2, each over a fresh
    // disk so that the command count starts at zero.
    for (const bool crypt : {false, true}) {
        for (const int mode : {0, 1}) {
            EmulatedDisk d(crypt ? key1() : nullptr);
            BaseAPIEx_TarnVX binding;
            std::unique_ptr<DevAPI_FPDiskBase> dev(crypt ? new DevAPI_FPDiskType2(&binding, true)
                                                         : new DevAPI_FPDiskBase(&binding, false));
            // externalAuth first reads a challenge (3C 06 01), then sends the answer with CDB 3B
            // 07 01 followed by the mode byte. The disk accepts it only if the answer checks out,
            // and it records the mode used.
            ASSERT_EQ(dev->externalAuth(d.handle, nullptr, mode), 0u) << crypt << " " << mode;
            EXPECT_EQ(d.disk.authMode(), mode);
            const auto cmds = d.commands();
            ASSERT_EQ(cmds.size(), 2u);
            EXPECT_EQ(cmds[0].cdb, cdb({0x3C, 0x06, 0x01}));
            EXPECT_EQ(cmds[1].cdb, cdb({0x3B, 0x07, 0x01, static_cast<uint8_t>(mode)}));
            // R || C, then zeros: the plain block has its tail of zeros only
            // when it travelled in plain.
            const Bytes tail(cmds[1].dataOut.begin() + 64, cmds[1].dataOut.end());
            // The 512-byte answer holds R || C in bytes 0 to 63 and 448 zeros after them. Sent
            // plain, the tail is zeros. Under the key the ciphertext tail is not all zeros, yet
            // decrypting it gives the zeros back.
            EXPECT_EQ(tail == Bytes(448, 0), !crypt);
            const Bytes plain = crypt ? aes256(key1(), cmds[1].dataOut, false) : cmds[1].dataOut;
            EXPECT_EQ(Bytes(plain.begin() + 64, plain.end()), Bytes(448, 0));
            // A mode with no key: refused after the challenge read, no answer sent.
            d.clear();
            // Mode 2 has no key: the challenge is read first, and the refusal comes before any
            // answer is sent.
            EXPECT_EQ(dev->externalAuth(d.handle, nullptr, 2), COSRet::ARGUMENTBAD);
            EXPECT_EQ(d.commands().size(), 1u);  // the challenge read only
            // formatDevice and shuffle both end as Morvel command 0x55 with an empty payload, so
            // the disk counts two formats.
            ASSERT_EQ(dev->formatDevice(d.handle, nullptr, 0, nullptr, 0), 0u);
            ASSERT_EQ(dev->shuffle(d.handle, nullptr), 0u);
            EXPECT_EQ(d.disk.formats(), 2u);
            EXPECT_EQ(d.disk.lastCmd(), 0x55);
            EXPECT_TRUE(d.disk.lastPayload().empty());
        }
    }
}

TEST(FPDiskDevice, IsoAreaVectorsAndLimits) {
    EmulatedDisk d(key1());
    BaseAPIEx_TarnVX binding;
    // The ISO limits below are checked on the encrypting Type1 class over a disk holding key1.
    DevAPI_FPDiskType1 dev(&binding, true);
    // Two sectors of known content at 1 and 2.
    Bytes data(1024);
    // The pattern i * 7 + 1, cut to one byte, makes the two sectors differ, so a read from the
    // wrong sector would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(dev.writeISO(d.handle, nullptr, 512, data.data(), data.size()), 0u);
    EXPECT_EQ(d.disk.isoSector(1), Bytes(data.begin(), data.begin() + 512));
    EXPECT_EQ(d.disk.isoSector(2), Bytes(data.begin() + 512, data.end()));
    // At 1000 with 513: sector 1, two sectors, 513 bytes copied, *len kept.
    Bytes out(600, 0xEE);
    // A 513-byte read at offset 1000 copies exactly 513 bytes from offset 1000, which is 488 bytes
    // into sector 1. The byte after them keeps its 0xEE fill, and len is left as passed.
    size_t len = 513;
    ASSERT_EQ(dev.readISO(d.handle, nullptr, 1000, out.data(), &len), 0u);
    EXPECT_EQ(len, 513u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 513), Bytes(data.begin(), data.begin() + 513));
    EXPECT_EQ(out[513], 0xEE);
    // Refused with nothing sent.
    d.clear();
    const uint8_t one = 1;
    // Offset 100 is not a multiple of 512, so the write is refused. A null data pointer and a zero
    // length are refused as well.
    EXPECT_EQ(dev.writeISO(d.handle, nullptr, 100, &one, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.writeISO(d.handle, nullptr, 512, nullptr, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.writeISO(d.handle, nullptr, 512, &one, 0), COSRet::ARGUMENTBAD);
    len = 0;
    // A zero-length read and a null length pointer are both refused.
    EXPECT_EQ(dev.readISO(d.handle, nullptr, 0, out.data(), &len), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.readISO(d.handle, nullptr, 0, out.data(), nullptr), COSRet::ARGUMENTBAD);
    // 200 * 512 + 1 = 102401 bytes needs 201 sectors, which is refused even with a null output
    // buffer.
    len = 200 * 512 + 1;  // 201 sectors: more than the binding's receive buffer
    EXPECT_EQ(dev.readISO(d.handle, nullptr, 0, nullptr, &len), COSRet::ARGUMENTBAD);
    Bytes big(200 * 512, 1);
    // A 200-sector write gets BUFFER_TOO_SMALL, while a read of the same size passes below. Every
    // refusal here comes before any command.
    EXPECT_EQ(dev.writeISO(d.handle, nullptr, 0, big.data(), big.size()), COSRet::BUFFER_TOO_SMALL);
    EXPECT_TRUE(d.commands().empty());
    // The largest read goes through.
    len = 200 * 512;
    // A null output buffer is accepted for the largest read: one command still asks for the full
    // 102400 bytes.
    EXPECT_EQ(dev.readISO(d.handle, nullptr, 0, nullptr, &len), 0u);
    ASSERT_EQ(d.commands().size(), 1u);
    EXPECT_EQ(d.commands()[0].dataInLen, 200u * 512);
}

// initdevice per class: authentication accepted by the disk, channel, pause.
TEST(DiskDevice, InitdeviceOpensAndPauses) {
    // pauses lists the sleeps in milliseconds seen during initdevice. channel says whether the
    // third-party channel is opened, and authMode is the mode the disk records, -1 for none.
    struct Case {
        const char* name;
        int kind;  // 0 FP base plain, 1 Type1, 2 KPWE, 3 SafeDisk, 4 Tarn
        std::vector<int> pauses;
        bool channel;
        int authMode;
    };
    // Base and Type1 pause 1100 ms and KPWE 512 ms. SafeDisk authenticates with mode 1 and opens
    // no channel. The Tarn disk opens the channel and authenticates without recording a mode.
    const Case cases[] = {
        {"base", 0, {1100}, true, -1}, {"type1", 1, {1100}, true, -1}, {"kpwe", 2, {512}, true, -1},
        {"safe", 3, {}, false, 1},     {"tarn", 4, {}, true, -1},
    };
    for (const Case& c : cases) {
        // The plain base class gets a keyless disk, Tarn gets key2 and every other class key1.
        EmulatedDisk d(c.kind == 0 ? nullptr : c.kind == 4 ? key2() : key1());
        // All three bindings are built on each pass, but only the one matching the kind is handed
        // to the device.
        BaseAPIEx_TarnVX vx;
        BaseAPIEx_SafeDisk safe;
        BaseAPIEx_Tarn tarn;
        std::unique_ptr<DevAPI_DiskDevice> dev;
        switch (c.kind) {
            case 0: dev.reset(new DevAPI_FPDiskBase(&vx, false)); break;
            case 1: dev.reset(new DevAPI_FPDiskType1(&vx, true)); break;
            case 2: dev.reset(new DevAPI_FPDiskKPWE(&vx)); break;
            case 3: dev.reset(new DevAPI_SafeDisk(&safe)); break;
            default: dev.reset(new DevAPI_TarnDisk(&tarn)); break;
        }
        SleepRecorder sleeps;
        const uint8_t name[] = "/emulated/fpdisk0";
        // sizeof name counts the terminating NUL along with the path characters.
        ASSERT_EQ(dev->initdevice(d.handle, nullptr, name, sizeof name), 0u) << c.name;
        EXPECT_EQ(SleepRecorder::pauses(), c.pauses) << c.name;
        EXPECT_EQ(d.disk.channelOpen(), c.channel) << c.name;
        EXPECT_EQ(dev->m_thirdPartyConnected, c.channel ? 1 : 0) << c.name;
        EXPECT_EQ(d.disk.authMode(), c.authMode) << c.name;
        if (c.kind == 4) {
            EXPECT_TRUE(d.disk.authenticated());
        }

        // uninitdevice: 55 AA only where the channel was opened, then the
        // transport is closed.
        d.clear();
        ASSERT_EQ(dev->uninitdevice(d.handle, nullptr), 0u) << c.name;
        // uninitdevice closed the transport itself, so the handle is dropped here, and no
        // descriptor may remain open.
        d.handle = nullptr;
        EXPECT_EQ(d.disk.channelCloses(), c.channel ? 1u : 0u) << c.name;
        EXPECT_EQ(d.seam.openDescriptors(), 0u) << c.name;
        EXPECT_EQ(dev->m_thirdPartyConnected, 0);
    }
}

// The check condition set next makes the first command of initdevice fail. Neither the pause nor
// the channel flag follows, and a later uninitdevice sends no channel close but still succeeds.
TEST(DiskDevice, FailedOpenOnlyClosesTheTransport) {
    EmulatedDisk d(key1());
    BaseAPIEx_TarnVX vx;
    DevAPI_FPDiskType1 dev(&vx, true);
    SleepRecorder sleeps;
    d.target.checkConditionNext();
    EXPECT_NE(dev.initdevice(d.handle, nullptr, nullptr, 0), 0u);
    EXPECT_TRUE(SleepRecorder::pauses().empty());
    EXPECT_EQ(dev.m_thirdPartyConnected, 0);
    d.clear();
    ASSERT_EQ(dev.uninitdevice(d.handle, nullptr), 0u);
    d.handle = nullptr;
    EXPECT_TRUE(d.commands().empty());
    EXPECT_EQ(d.disk.channelCloses(), 0u);
}

TEST(DiskDevice, RefusedAuthentication) {
    // A secure disk under another key cannot check the answer: refused.
    {
        // A key filled with 'Q' differs from the key the device class encrypts with, so the disk
        // cannot verify the answer.
        uint8_t otherKey[32];
        std::memset(otherKey, 'Q', sizeof otherKey);
        EmulatedDisk d(otherKey);
        BaseAPIEx_SafeDisk safe;
        DevAPI_SafeDisk dev(&safe);
        EXPECT_NE(dev.initdevice(d.handle, nullptr, nullptr, 0), 0u);
        EXPECT_FALSE(d.disk.authenticated());
    }
    // A Tarn disk refusing the platform block: DEV_AUTH_FAIL, no channel.
    {
        EmulatedDisk d(key2());
        // The disk refuses the platform block, and initdevice reports DEV_AUTH_FAIL with the
        // channel left closed.
        d.disk.refusePlatformBlock(true);
        BaseAPIEx_Tarn tarn;
        DevAPI_TarnDisk dev(&tarn);
        EXPECT_EQ(dev.initdevice(d.handle, nullptr, nullptr, 0), COSRet::DEV_AUTH_FAIL);
        EXPECT_FALSE(d.disk.channelOpen());
        EXPECT_EQ(dev.m_thirdPartyConnected, 0);
        // Byte 1 of 0x03 is the channel subcommand of the connect CDB (3B 03 05), so none may
        // follow a refusal.
        for (const auto& c : d.commands()) EXPECT_NE(c.cdb[1], 0x03) << "no channel command after a refusal";
    }
    // generateAuthData: arguments and an answer the test checks itself.
    BaseAPIEx_TarnVX vx;
    DevAPI_FPDiskType1 dev(&vx, true);
    uint8_t challenge[32];
    for (int i = 0; i < 32; ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
    uint8_t out[64];
    size_t outLen = 64;
    // Mode 2 and a 31-byte challenge are refused as bad arguments, and a 63-byte output as too
    // small. The answer needs exactly 64 bytes.
    EXPECT_EQ(dev.generateAuthData(2, challenge, 32, out, &outLen), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.generateAuthData(0, challenge, 31, out, &outLen), COSRet::ARGUMENTBAD);
    outLen = 63;
    EXPECT_EQ(dev.generateAuthData(0, challenge, 32, out, &outLen), COSRet::BUFFER_TOO_SMALL);
    for (uint8_t mode : {0, 1}) {
        outLen = 64;
        ASSERT_EQ(dev.generateAuthData(mode, challenge, 32, out, &outLen), 0u);
        ASSERT_EQ(outLen, 64u);
        Bytes x(32);
        // The answer is R then C, where C is AES-256 under the mode's authKey over R XOR
        // challenge. Recovering R XOR challenge from the first half and encrypting it must
        // reproduce the second half.
        for (int i = 0; i < 32; ++i) x[i] = static_cast<uint8_t>(out[i] ^ challenge[i]);
        EXPECT_EQ(aes256(vendorDiskAuth().authKey[mode], x, true), Bytes(out + 32, out + 64));
    }
    // Two answers to one challenge differ in R.
    uint8_t again[64];
    // Calling again with the same challenge must give different first 32 bytes, so R is not fixed.
    outLen = 64;
    ASSERT_EQ(dev.generateAuthData(1, challenge, 32, again, &outLen), 0u);
    EXPECT_NE(0, std::memcmp(out, again, 32));
}

// The bits used here are 0x8 serial, 0x10 version, 0x8000 firmware text, 0x10000 disk serial and
// 0x80000 product name; 0x98018 is all five.
TEST(FPDiskDevice, DeviceInfoOrderAndPartialFill) {
    EmulatedDisk d(key1());
    BaseAPIEx_TarnVX vx;
    DevAPI_FPDiskType1 dev(&vx, true);
    // The serial page's first byte is the length. With 5, "ABCDE" is copied and NUL-terminated.
    d.disk.setSerialPage({5, 'A', 'B', 'C', 'D', 'E'});
    d.disk.setVersionAndName({9, 8, 7, 6}, "FINGERDISK-NAME-OF-24-CH");
    d.disk.setFirmwareText({'F', 'W', '1', 0});
    d.disk.setCosSerial({0x11, 0x22, 0x33});
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x98018, &info), 0u);
    // Order: serial page, one version/name read, Morvel 7F, Morvel 7E.
    const auto cmds = d.commands();
    std::vector<Bytes> heads;
    // Only the first three CDB bytes are compared. Each Morvel exchange is a 3B 02 05 send
    // followed by a 3C 01 05 read.
    for (const auto& c : cmds) heads.push_back(Bytes(c.cdb.begin(), c.cdb.begin() + 3));
    const std::vector<Bytes> expected = {{0x3C, 0x03, 0x00}, {0x3C, 0x05, 0x01}, {0x3B, 0x02, 0x05},
                                         {0x3C, 0x01, 0x05}, {0x3B, 0x02, 0x05}, {0x3C, 0x01, 0x05}};
    EXPECT_EQ(heads, expected);
    EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "ABCDE\0", 6));
    EXPECT_EQ(info.pbSerialNumber[31], 0);
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), (Bytes{9, 8, 7, 6}));
    EXPECT_STREQ(info.szProductName, "FINGERDISK-NAME-OF-24-CH");
    EXPECT_STREQ(info.szFirmwareVersion, "FW1");
    // The three disk-serial bytes are copied and followed by zero, and the 64-byte field ends in
    // zero too.
    EXPECT_EQ(Bytes(info.pbDiskSerialNumber, info.pbDiskSerialNumber + 4), (Bytes{0x11, 0x22, 0x33, 0}));
    EXPECT_EQ(info.pbDiskSerialNumber[63], 0);

    // A 128-character firmware text stops the fill: earlier fields stay,
    // the disk serial is not read.
    std::memset(&info, 0xEE, sizeof info);
    // 128 characters with no room for a terminator make getDeviceInfo fail at the 7F read with
    // RECEIVE_DATA_INVALID. Serial and version, filled earlier, remain, and the disk serial keeps
    // its 0xEE fill.
    d.disk.setFirmwareText(Bytes(128, 'x'));
    d.clear();
    EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x18018, &info), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(info.pbSerialNumber[0], 'A');
    EXPECT_EQ(info.pbCOSVersion[0], 9);
    EXPECT_EQ(info.pbDiskSerialNumber[0], 0xEE);
    EXPECT_EQ(d.disk.lastCmd(), 0x7F);
    // 127 characters pass.
    Bytes text(127, 'y');
    text.push_back(0);
    d.disk.setFirmwareText(text);
    // 127 characters plus the NUL fit the firmware field, read alone with mask 0x8000.
    ASSERT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x8000, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), std::string(127, 'y'));

    // Serial length byte: 0 gives zeros, 31 the most, 32 BUFFER_TOO_SMALL.
    d.disk.setSerialPage({0, 'Z'});
    // A length byte of 0 gives 32 zeros. 32 leaves no room for the terminator, so it is
    // BUFFER_TOO_SMALL, and 31 fills bytes 0 to 30 with byte 31 zero.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x8, &info), 0u);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), Bytes(32, 0));
    Bytes page(1 + 32, 'S');
    page[0] = 32;
    d.disk.setSerialPage(page);
    EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x8, &info), COSRet::BUFFER_TOO_SMALL);
    page[0] = 31;
    d.disk.setSerialPage(page);
    ASSERT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x8, &info), 0u);
    EXPECT_EQ(info.pbSerialNumber[30], 'S');
    EXPECT_EQ(info.pbSerialNumber[31], 0);
    // A COS serial over 32 bytes.
    d.disk.setCosSerial(Bytes(33, 1));
    // 33 bytes exceed the 32-byte COS serial limit, read alone with mask 0x10000.
    EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x10000, &info), COSRet::BUFFER_TOO_SMALL);

    // Masks: Type3 has no name, the secure disk only the serial; nothing sent.
    DevAPI_FPDiskType3 type3(&vx, true);
    // Type3 lacks the name bit 0x80000 and SafeDisk supports only bit 0x8. Asking for any other
    // bit, or passing a null info, is refused before a command is sent.
    BaseAPIEx_SafeDisk safeBinding;
    DevAPI_SafeDisk safe(&safeBinding);
    d.clear();
    EXPECT_EQ(type3.getDeviceInfo(d.handle, nullptr, 0x80000, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(safe.getDeviceInfo(d.handle, nullptr, 0x10, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x8, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d.commands().empty());
    uint32_t mask = 0;
    // getSupportedDevInfo must report the same masks that getDeviceInfo enforces for each class.
    const struct {
        DevAPI* dev;
        uint32_t mask;
    } masks[] = {{&dev, 0x98018}, {&type3, 0x18018}, {&safe, 0x8}};
    for (const auto& m : masks) {
        ASSERT_EQ(m.dev->getSupportedDevInfo(&mask), 0u);
        EXPECT_EQ(mask, m.mask);
    }
}

// The version comes from the firmware text after the first "-v": "1.23" gives 1, 0, 2, 3, and a
// later "-v9" is ignored. A text without "-v", or with one digit after the dot, is invalid.
TEST(TarnDiskDevice, VersionSerialAndInfoPage) {
    EmulatedDisk d(key2());
    BaseAPIEx_Tarn tarn;
    DevAPI_TarnDisk dev(&tarn);
    const struct {
        const char* text;
        uint32_t ret;
        Bytes version;
    } cases[] = {
        {"TARN-v1.23", 0, {1, 0, 2, 3}},
        {"X-v4.56-v9", 0, {4, 0, 5, 6}},
        {"TARN 1.23", COSRet::RECEIVE_DATA_INVALID, {}},
        {"TARN-v1.2", COSRet::RECEIVE_DATA_INVALID, {}},
    };
    for (const auto& c : cases) {
        d.disk.setFirmwareText(Bytes(c.text, c.text + std::strlen(c.text)));
        d.disk.setCosSerial({'T', 'S', 'N'});
        d.clear();
        _COSAPI_DevInfo info{};
        // Mask 0x18 asks for serial and version. On failure the last command is 7F, so the serial
        // read (7E) never follows a bad version.
        EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0x18, &info), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), c.version) << c.text;
            EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, "TSN", 4));
            EXPECT_EQ(d.disk.lastCmd(), 0x7E);
        } else {
            EXPECT_EQ(d.disk.lastCmd(), 0x7F) << "no serial read after " << c.text;
        }
    }
    // genRandom with no buffer still reads and reports 32.
    d.clear();
    size_t len = 0;
    // With a null buffer genRandom still reads from the disk and reports 32.
    ASSERT_EQ(dev.genRandom(d.handle, nullptr, nullptr, &len), 0u);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(d.commands().size(), 1u);
    EXPECT_EQ(d.commands()[0].cdb, cdb({0x3C, 0x06, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0}));
    uint8_t random[32];
    // 31 bytes are too small. A 32-byte buffer receives exactly the random value the disk last
    // produced.
    len = 31;
    EXPECT_EQ(dev.genRandom(d.handle, nullptr, random, &len), COSRet::BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(dev.genRandom(d.handle, nullptr, random, &len), 0u);
    EXPECT_EQ(Bytes(random, random + 32), d.disk.lastRandom());
    // devAuth: a key field over 128 bytes is refused, nothing sent.
    d.clear();
    // A 129-byte key field exceeds the 128-byte limit and is refused without a command.
    Bytes longKey(129, 1);
    EXPECT_EQ(dev.devAuth(d.handle, nullptr, longKey.data(), longKey.size()), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d.commands().empty());
    // The information page travels under the key.
    Bytes page(48, 0);
    // The page layout is 0x1234 little-endian at bytes 0 and 1, 2 at byte 2, and texts of 8, 16
    // and 20 bytes at offsets 4, 12 and 28. The string checks passing after the 0xEE fill show
    // that getDiskInfo terminates each text.
    page[0] = 0x34;
    page[1] = 0x12;
    page[2] = 0x02;
    std::memcpy(page.data() + 4, "INFO8888", 8);
    std::memcpy(page.data() + 12, "INFO16-SIXTEEN!!", 16);
    std::memcpy(page.data() + 28, "INFO20-TWENTY-CHARS!", 20);
    d.disk.setTarnInfoPage(page);
    _Tarn_DiskInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(dev.getDiskInfo(d.handle, nullptr, &info), 0u);
    EXPECT_EQ(info.usInfo0, 0x1234);
    EXPECT_EQ(info.usInfo1, 2);
    EXPECT_STREQ(info.szInfo8, "INFO8888");
    EXPECT_STREQ(info.szInfo16, "INFO16-SIXTEEN!!");
    EXPECT_STREQ(info.szInfo20, "INFO20-TWENTY-CHARS!");
    // formatDevice: Morvel 0x55 under the key; the Tarn disk has no ISO area.
    ASSERT_EQ(dev.formatDevice(d.handle, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(d.disk.formats(), 1u);
    uint8_t b = 0;
    // The Tarn class supports neither ISO writes nor the loader.
    EXPECT_EQ(dev.writeISO(d.handle, nullptr, 0, &b, 1), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(dev.clearCOS(d.handle, nullptr), COSRet::NOT_SUPPORTED);
}

// A record image: 8-byte heads with BE16 lengths at 6-7.
Bytes recordImage(const std::vector<Bytes>& bodies) {
    // Each record gets an 8-byte head: 0x10, its index, four zeros and the body length big-endian.
    // Bodies of 0, 5 and 100 bytes give 8 + 13 + 108 = 129 bytes.
    Bytes image;
    for (size_t i = 0; i < bodies.size(); ++i) {
        Bytes head = {0x10, static_cast<uint8_t>(i), 0, 0, 0, 0, static_cast<uint8_t>(bodies[i].size() >> 8),
                      static_cast<uint8_t>(bodies[i].size())};
        image.insert(image.end(), head.begin(), head.end());
        image.insert(image.end(), bodies[i].begin(), bodies[i].end());
    }
    return image;
}

// Progress callback: arg is the vector that collects each reported percentage.
void recordProgress(void* arg, size_t percent) { static_cast<std::vector<size_t>*>(arg)->push_back(percent); }

TEST(FPDiskKPWE, UpdateCosLoaderAndSerial) {
    BaseAPIEx_TarnVX vx;
    DevAPI_FPDiskKPWE dev(&vx);
    const std::vector<Bytes> bodies = {{}, Bytes(5, 0xA5), Bytes(100, 0x3C)};
    const Bytes image = recordImage(bodies);
    ASSERT_EQ(image.size(), 129u);
    std::vector<size_t> progress;
    {
    EmulatedDisk d(key1());
    // One busy answer from the disk must be waited out rather than fail the update.
    d.disk.setBusyAnswers(1);  // a busy disk is waited through
    ASSERT_EQ(dev.updateCOS(d.handle, nullptr, image.data(), image.size(), &recordProgress, &progress, 1), 0u);
    const auto got = d.disk.records();
    ASSERT_EQ(got.size(), 3u);
    // The disk must receive the image cut at the record boundaries 8 and 21, with each head kept
    // together with its body.
    EXPECT_EQ(got[0], Bytes(image.begin(), image.begin() + 8));
    EXPECT_EQ(got[1], Bytes(image.begin() + 8, image.begin() + 21));
    EXPECT_EQ(got[2], Bytes(image.begin() + 21, image.end()));
    // Before each record: 0, 8/129 and 21/129 of 100, truncated; then 100.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 6, 16, 100}));
    }

    // A refused record stops the update with its code.
    EmulatedDisk d2(key1());
    // Record 1 is refused with code 0x0B, which becomes IN_DATA_INVALID. Two records reached the
    // disk, and progress stops at 6 with no final 100.
    d2.disk.refuseRecord(1, 0x0B);
    progress.clear();
    EXPECT_EQ(dev.updateCOS(d2.handle, nullptr, image.data(), image.size(), &recordProgress, &progress, 1),
              COSRet::IN_DATA_INVALID);
    EXPECT_EQ(d2.disk.records().size(), 2u);
    EXPECT_EQ(progress, (std::vector<size_t>{0, 6}));

    // A head announcing more than remains; wrong selectors; nothing sent.
    d2.clear();
    // Dropping the last byte leaves the head announcing 10 bytes with 9 remaining, and the update
    // is refused.
    Bytes cut = recordImage({Bytes(10, 1)});
    cut.pop_back();
    EXPECT_EQ(dev.updateCOS(d2.handle, nullptr, cut.data(), cut.size(), nullptr, nullptr, 1), COSRet::ARGUMENTBAD);
    // Selector 2 and toLoader selector 3 are refused, and a null image returns BASEAPI_INVALID.
    // None of these sends a command.
    EXPECT_EQ(dev.updateCOS(d2.handle, nullptr, image.data(), image.size(), nullptr, nullptr, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.updateCOS(d2.handle, nullptr, nullptr, 0, nullptr, nullptr, 1), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.toLoader(d2.handle, nullptr, 0, 0, 3), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d2.commands().empty());

    // toLoader(1): the module loader block, then a 256 ms pause.
    SleepRecorder sleeps;
    // toLoader with selector 1 sends the 128-byte module loader block and then pauses 256 ms.
    ASSERT_EQ(dev.toLoader(d2.handle, nullptr, 0, 0, 1), 0u);
    EXPECT_TRUE(d2.disk.moduleLoader());
    EXPECT_EQ(SleepRecorder::pauses(), std::vector<int>{256});
    EXPECT_EQ(d2.disk.lastPayload(),
              Bytes(vendorDiskAuth().moduleLoaderBlock, vendorDiskAuth().moduleLoaderBlock + 128));

    // writeSN: [len][sn] .. F6 28 55 AA, plain; over 255 bytes refused.
    d2.clear();
    const uint8_t sn[] = {'K', 'P', 'W', 'E', '0', '1'};
    ASSERT_EQ(dev.writeSN(d2.handle, nullptr, sn, sizeof sn), 0u);
    EXPECT_EQ(d2.disk.serial(), Bytes(sn, sn + sizeof sn));
    // The serial block is the length byte, the serial, zero padding and the trailer F6 28 55 AA at
    // bytes 508 to 511. It is compared plain although the disk holds key1.
    Bytes expected = block({6, 'K', 'P', 'W', 'E', '0', '1'});
    expected[508] = 0xF6;
    expected[509] = 0x28;
    expected[510] = 0x55;
    expected[511] = 0xAA;
    ASSERT_EQ(d2.commands().size(), 1u);
    EXPECT_EQ(d2.commands()[0].cdb, cdb({0x3B, 0x04}));
    EXPECT_EQ(d2.commands()[0].dataOut, expected);
    Bytes longSn(256, 'L');
    // 256 bytes cannot fit the one-byte length and a null serial is refused. The count stays at
    // the one earlier command.
    EXPECT_EQ(dev.writeSN(d2.handle, nullptr, longSn.data(), longSn.size()), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.writeSN(d2.handle, nullptr, nullptr, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(d2.commands().size(), 1u);
    EXPECT_EQ(dev.shuffle(d2.handle, nullptr), COSRet::NOT_SUPPORTED);
}

TEST(SafeDiskDevice, PassThroughAndLimits) {
    // The pass-through travels in plain: a disk taking plain blocks answers.
    EmulatedDisk d(nullptr);
    BaseAPIEx_SafeDisk safe;
    DevAPI_SafeDisk dev(&safe);
    // The answer is four data bytes followed by status 90 00, six bytes in all.
    const uint8_t apdu[] = {0x80, 0xCA, 0x00, 0x00, 0x04};
    uint8_t out[16];
    size_t outLen = sizeof out;
    ASSERT_EQ(dev.sendCommandEx(d.handle, nullptr, COSAPI_CMDSET_DISK, apdu, sizeof apdu, out, &outLen), 0u);
    EXPECT_EQ(Bytes(out, out + outLen), (Bytes{1, 2, 3, 4, 0x90, 0x00}));
    // With room for 4 of the 6 bytes the call fails and outLen keeps the 4 passed in. A null
    // output buffer instead reports the 6 needed.
    outLen = 4;
    EXPECT_EQ(dev.sendCommandEx(d.handle, nullptr, COSAPI_CMDSET_DISK, apdu, sizeof apdu, out, &outLen),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 4u);
    outLen = 0;
    ASSERT_EQ(dev.sendCommandEx(d.handle, nullptr, COSAPI_CMDSET_DISK, apdu, sizeof apdu, nullptr, &outLen), 0u);
    EXPECT_EQ(outLen, 6u);
    d.clear();
    // Only COSAPI_CMDSET_DISK is passed through. A null APDU gives BASEAPI_INVALID, and
    // formatDevice is unsupported for this class.
    EXPECT_EQ(dev.sendCommandEx(d.handle, nullptr, COSAPI_CMDSET_RAWSTREAM, apdu, sizeof apdu, out, &outLen),
              COSRet::NOT_SUPPORTED);
    EXPECT_EQ(dev.sendCommandEx(d.handle, nullptr, COSAPI_CMDSET_DISK, nullptr, 0, out, &outLen),
              COSRet::BASEAPI_INVALID);
    EXPECT_EQ(dev.formatDevice(d.handle, nullptr, 0, nullptr, 0), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(d.commands().empty());
    // Null bindings.
    DevAPI_SafeDisk none(nullptr);
    // A null binding makes initdevice and clearCOS both return BASEAPI_INVALID.
    EXPECT_EQ(none.initdevice(d.handle, nullptr, nullptr, 0), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(none.clearCOS(d.handle, nullptr), COSRet::BASEAPI_INVALID);
}

TEST(SafeDiskDevice, LoaderUnderTheKey) {
    EmulatedDisk d(key1());
    BaseAPIEx_SafeDisk safe;
    DevAPI_SafeDisk dev(&safe);
    // The 'BOOTROM' loader block goes under key1 as one command, and the disk switches to its boot
    // ROM.
    ASSERT_EQ(dev.clearCOS(d.handle, nullptr), 0u);
    EXPECT_TRUE(d.disk.bootRom());
    const auto cmds = d.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].dataOut, aes256(key1(), block({'B', 'O', 'O', 'T', 'R', 'O', 'M'}), true));
}

}  // namespace

namespace {

// A disk that fails a command: a clear code, no field filled, and the next
// call works.
TEST(DiskDevice, FailedAnswers) {
    using namespace disktest;
    // Each failure is set up for the next command only, so every following call must succeed
    // again.
    EmulatedDisk d(key1());
    BaseAPIEx_TarnVX vx;
    DevAPI_FPDiskType1 dev(&vx, true);
    Bytes out(600, 0xEE);
    size_t len = 513;
    // The read fails on a check condition, and the output buffer keeps its 0xEE fill.
    d.target.checkConditionNext();
    EXPECT_NE(dev.readISO(d.handle, nullptr, 0, out.data(), &len), 0u);
    EXPECT_EQ(out[0], 0xEE);
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    d.target.checkConditionNext();
    EXPECT_NE(dev.getDeviceInfo(d.handle, nullptr, 0x8, &info), 0u);
    EXPECT_EQ(info.pbSerialNumber[0], 0xEE);
    uint8_t challenge[32];
    len = sizeof challenge;
    // A failing ioctl with EIO fails getChallenge as well.
    d.seam.failIoctlNext(EIO);
    EXPECT_NE(dev.getChallenge(d.handle, nullptr, challenge, &len), 0u);
    // A 480-byte challenge cannot be taken from a 512-byte page at 32.
    len = 481;
    // The challenge is taken from offset 32 of a 512-byte page, leaving 480 bytes: 481 is invalid
    // and 480 passes.
    Bytes big(481);
    EXPECT_EQ(dev.getChallenge(d.handle, nullptr, big.data(), &len), COSRet::RECEIVE_DATA_INVALID);
    len = 480;
    EXPECT_EQ(dev.getChallenge(d.handle, nullptr, big.data(), &len), 0u);
    // After all the failures a 513-byte read at offset 0 goes through, and its first byte comes
    // back as zero.
    len = 513;
    EXPECT_EQ(dev.readISO(d.handle, nullptr, 0, out.data(), &len), 0u);
    EXPECT_EQ(out[0], 0);
}

}  // namespace

// The disk bindings end to end: DeviceIo dispatch, the SCSI generic
// transport and its node seam, and the emulated disk speaking the block
// protocol under its communication key.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>

#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "COSCommon.h"
#include "DiskBlockPersonality.h"
#include "ScsiSgSeam.h"
#include "VendorConstants.h"

namespace {

using scsiemu::Bytes;
using scsiemu::DiskBlockPersonality;
using scsiemu::ScsiSgSeam;
using scsiemu::ScsiTargetEmulator;

// Expected CDB of every write exchange. The first header the seam records must equal it byte for
// byte.
const Bytes kWriteCdb = {0x3B, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};
// Expected CDB of every read exchange. readLengths counts a header only when its CDB equals this
// one, so a read sent with any other CDB is not counted.
const Bytes kReadCdb = {0x3C, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};
// The seam attaches the emulator at this path and the enumeration entry names the same path, so
// the dispatch opens exactly the node the emulator sits behind.
const char* const kPath = "/emulated/disk0";

// A clock that moves one second at every reading.
uint64_t g_fakeNow = 0;
// Returns the current reading and then adds 1000, so successive calls give 0, 1000, 2000 and so
// on. Callers reset g_fakeNow to 0 before using it.
uint64_t steppingClock() {
    const uint64_t now = g_fakeNow;
    g_fakeNow += 1000;
    return now;
}

enum class Family { SafeDisk, Tarn, TarnVX };

// Label for failure messages. Any value other than the first two falls to TarnVX.
const char* name(Family f) {
    switch (f) {
        case Family::SafeDisk: return "SafeDisk";
        case Family::Tarn: return "Tarn";
        default: return "TarnVX";
    }
}

// Builds a fresh binding and returns it through the common base, so the tests drive every family
// through BaseAPIEx_DiskBlock. As in name, the default branch covers TarnVX.
std::unique_ptr<BaseAPIEx_DiskBlock> make(Family f) {
    switch (f) {
        case Family::SafeDisk: return std::make_unique<BaseAPIEx_SafeDisk>();
        case Family::Tarn: return std::make_unique<BaseAPIEx_Tarn>();
        default: return std::make_unique<BaseAPIEx_TarnVX>();
    }
}

// The key a disk of the family holds (from the settings, as the library).
const uint8_t* diskKey(Family f) {
    // Only Tarn uses key2, while SafeDisk and TarnVX share key1. This is why a key1 disk answers
    // TarnVX and refuses Tarn in TarnVXCarriesTheSecureDiskKey.
    return f == Family::Tarn ? vendorDiskSettings().key2 : vendorDiskSettings().key1;
}

// One emulated disk behind the SCSI generic transport, opened through the
// dispatch as device type 16.
class EmulatedDisk {
public:
    // Members are built in declaration order, and target is built from disk, so disk must stay
    // declared above target. The seam is attached before connecting so the dispatch finds the
    // node. A failed connect is only recorded as a test failure, and handle keeps whatever the
    // call left in it.
    explicit EmulatedDisk(const uint8_t* key) : disk(key), target(disk) {
        seam.attach(kPath, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 16;
        // snprintf bounds the copy by the name field and terminates it, so a longer path is cut
        // short rather than overrunning the field.
        std::snprintf(e.name, sizeof e.name, "%s", kPath);
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    ~EmulatedDisk() {
        // Only a non-null handle is disconnected, so a connect that left handle null is skipped.
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    // Data lengths of the READ BUFFER commands that reached the disk.
    std::vector<unsigned> readLengths() const {
        // Collects, in order, the data length of each recorded read of kReadCdb.
        // ReadLengthPerFamily uses this to assert exactly one read and its length.
        std::vector<unsigned> v;
        for (const auto& h : seam.headers())
            if (h.cdb == kReadCdb) v.push_back(h.dxferLen);
        return v;
    }

    DiskBlockPersonality disk;
    ScsiTargetEmulator target;
    ScsiSgSeam seam;
    _deviceIoHandle* handle = nullptr;
};

const Family kFamilies[] = {Family::SafeDisk, Family::Tarn, Family::TarnVX};

// For each family, a Morvel command with a three-byte payload is echoed back. An APDU then goes
// through the same binding and handle.
TEST(DiskBinding, EachBindingExchangesAnEncryptedBlock) {
    for (Family f : kFamilies) {
        EmulatedDisk d(diskKey(f));
        auto binding = make(f);
        const uint8_t payload[3] = {0xDE, 0xAD, 0x01};
        CmdSet_Morvel cmd, answer;
        ASSERT_EQ(cmd.compose(0x51, payload, 3), 0u);
        ASSERT_EQ(answer.resetInData(), 0u);
        // Default record with no CDB or read length given, so the binding picks its own CDBs and
        // lengths; the header checks below confirm them.
        ProtocalParam_Tarn param;
        ASSERT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, nullptr, &param, &cmd, &answer), 0u)
            << name(f);
        EXPECT_EQ(d.disk.lastCmd(), 0x51) << name(f);
        EXPECT_EQ(d.disk.lastPayload(), Bytes(payload, payload + 3));
        EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), Bytes(payload, payload + 3));
        // As in DiskCodecTest, m_cmd takes the answer's state byte and m_result its type byte.
        // State 0 with type 0x51 therefore means the command was echoed.
        EXPECT_EQ(answer.m_cmd, 0x00);
        EXPECT_EQ(answer.m_result, 0x51);
        // What went over the wire: WRITE BUFFER with the block, READ BUFFER of 512.
        const auto h = d.seam.headers();
        // Exactly two transfers, one write and then one read. There is no retry because the disk
        // was not made busy.
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(h[0].cdb, kWriteCdb);
        EXPECT_EQ(h[0].direction, SG_DXFER_TO_DEV);
        EXPECT_EQ(h[0].dxferLen, 512u);
        EXPECT_EQ(h[1].cdb, kReadCdb);
        EXPECT_EQ(h[1].direction, SG_DXFER_FROM_DEV);
        EXPECT_EQ(h[1].dxferLen, 512u);
        // The block travelled encrypted: its plaintext trailer is not on the wire.
        const auto cmds = d.target.commands();
        ASSERT_EQ(cmds.size(), 2u);
        ASSERT_EQ(cmds[0].dataOut.size(), 512u);
        // A plain block ends in F6 28 55 AA (see expectedBlock in DiskCodecTest). Different bytes
        // there on the wire show the block was encrypted, while lastPlainRequest shows the disk
        // still recovered all 512 plaintext bytes.
        EXPECT_NE(Bytes(cmds[0].dataOut.begin() + 508, cmds[0].dataOut.end()), (Bytes{0xF6, 0x28, 0x55, 0xAA}));
        EXPECT_EQ(d.disk.lastPlainRequest().size(), 512u);

        // An APDU through the same binding.
        CmdSet_UKeyEx apdu, apduAnswer;
        // Case 2 APDU asking for 4 bytes. The same param is reused, which works because the
        // binding leaves the caller's record unchanged.
        ASSERT_EQ(apdu.compose(0x80, 0xCA, 0x00, 0x00, 4), 0u);
        ASSERT_EQ(apduAnswer.resetInData(), 0u);
        ASSERT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, nullptr, &param, &apdu, &apduAnswer), 0u);
        EXPECT_EQ(apduAnswer.m_sw, 0x9000);
        EXPECT_EQ(Bytes(apduAnswer.m_inData, apduAnswer.m_inData + apduAnswer.m_inLen), (Bytes{1, 2, 3, 4}));
    }
}

// Checks the key material each binding is built with, then shows that the key alone decides which
// binding a disk will talk to.
TEST(DiskBinding, TarnVXCarriesTheSecureDiskKey) {
    BaseAPIEx_SafeDisk safe;
    BaseAPIEx_Tarn tarn;
    BaseAPIEx_TarnVX vx;
    for (BaseAPIEx_DiskBlock* b : {static_cast<BaseAPIEx_DiskBlock*>(&safe), static_cast<BaseAPIEx_DiskBlock*>(&tarn),
                                   static_cast<BaseAPIEx_DiskBlock*>(&vx)}) {
        // Every binding uses a 32-byte AES-256 ECB key with no IV; only the key bytes differ.
        EXPECT_EQ(b->m_crypt.m_keyLen, 32u);
        EXPECT_EQ(b->m_crypt.m_ivLen, 0u);
        EXPECT_EQ(b->m_crypt.m_algId, CMDCRYPT_ALG_AES256);
        EXPECT_EQ(b->m_crypt.m_cryptMode, CMDCRYPT_MODE_ECB);
    }
    EXPECT_EQ(0, std::memcmp(vx.m_crypt.m_key, safe.m_crypt.m_key, sizeof vx.m_crypt.m_key));
    EXPECT_NE(0, std::memcmp(vx.m_crypt.m_key, tarn.m_crypt.m_key, 32));
    EXPECT_EQ(0, std::memcmp(safe.m_crypt.m_key, kDefaultDiskKey1, 32));
    EXPECT_EQ(0, std::memcmp(tarn.m_crypt.m_key, kDefaultDiskKey2, 32));

    // A disk under the first key talks to TarnVX and not to Tarn.
    EmulatedDisk d(vendorDiskSettings().key1);
    CmdSet_Morvel cmd, answer;
    ASSERT_EQ(cmd.compose(0x10, nullptr, 0), 0u);
    ASSERT_EQ(answer.resetInData(), 0u);
    ProtocalParam_Tarn param;
    // Command 0x10 with no payload. The identity string in the answer proves the block was
    // decrypted correctly at both ends.
    EXPECT_EQ(vx.sendCommand(d.handle, nullptr, &vx.m_crypt, nullptr, &param, &cmd, &answer), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.m_inData), answer.m_inLen), "VXDISK-EMU");
    // Tarn's key differs from the disk's, so the exchange ends as invalid received data rather
    // than as a transport error.
    EXPECT_EQ(tarn.sendCommand(d.handle, nullptr, &tarn.m_crypt, nullptr, &param, &cmd, &answer),
              COSRet::RECEIVE_DATA_INVALID);
}

// With three busy answers queued, the binding keeps issuing READ BUFFER without writing again: 1
// write, then 3 busy reads plus 1 good read, for 4 reads.
TEST(DiskBinding, BusyAnswersArePolledOnePerReadBuffer) {
    for (Family f : kFamilies) {
        EmulatedDisk d(diskKey(f));
        d.disk.setBusyAnswers(3);
        auto binding = make(f);
        CmdSet_Morvel cmd, answer;
        const uint8_t payload[1] = {0x42};
        ASSERT_EQ(cmd.compose(0x51, payload, 1), 0u);
        ASSERT_EQ(answer.resetInData(), 0u);
        ProtocalParam_Tarn param;
        ASSERT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, nullptr, &param, &cmd, &answer), 0u);
        EXPECT_EQ(d.disk.writeBuffers(), 1u) << name(f);
        EXPECT_EQ(d.disk.readBuffers(), 4u) << name(f);
        EXPECT_EQ(Bytes(answer.m_inData, answer.m_inData + answer.m_inLen), (Bytes{0x42}));

        // Reading once: the busy answer comes back to the caller.
        d.disk.setBusyAnswers(1);
        // With this control the binding reads once and does not poll. The busy answer surfaces as
        // DEV_RESPONSE_PENDING and the read count goes from 4 to 5.
        const CmdControlParam once(0);
        EXPECT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, &once, &param, &cmd, &answer),
                  COSRet::DEV_RESPONSE_PENDING);
        EXPECT_EQ(d.disk.readBuffers(), 5u);
        // To collect the pending answer, the caller supplies the read CDB and an explicit 512-byte
        // length. sendInput then issues one more read (count 6) with no new write.
        param.cdb = kReadCdb.data();
        param.hasReadLen = 1;
        param.readLen = 512;  // the secure disks read exactly the record's length
        EXPECT_EQ(binding->sendInput(d.handle, nullptr, &binding->m_crypt, &once, &param, &answer), 0u);
        EXPECT_EQ(d.disk.readBuffers(), 6u);
    }
}

// An always-busy disk and the stepping clock exercise the polling deadline: the bound is 15000 and
// each clock reading advances by 1000.
TEST(DiskBinding, PollingEndsAtItsBound) {
    for (Family f : kFamilies) {
        EmulatedDisk d(diskKey(f));
        d.disk.setAlwaysBusy(true);
        auto binding = make(f);
        ASSERT_EQ(binding->m_busyPollMs, 15000u);
        // g_fakeNow is shared by every iteration, so it must be reset for each family to start
        // that family's polling at 0.
        binding->m_clockMs = steppingClock;
        g_fakeNow = 0;
        CmdSet_Morvel cmd, answer;
        ASSERT_EQ(cmd.compose(0x51, nullptr, 0), 0u);
        ASSERT_EQ(answer.resetInData(), 0u);
        ProtocalParam_Tarn param;
        EXPECT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, nullptr, &param, &cmd, &answer),
                  COSRet::DEV_TIMEOUT)
            << name(f);
        // Start at 0, one second per read: the 16th read is past 15 s.
        EXPECT_EQ(d.disk.readBuffers(), 16u) << name(f);
    }
}

// Read length chosen per family. SafeDisk always reads 512 whatever is asked. Tarn and TarnVX
// honour a given length (1024, 528) and fall back to 512 when hasReadLen is 0.
TEST(DiskBinding, ReadLengthPerFamily) {
    const struct {
        Family family;
        uint8_t hasReadLen;
        uint64_t readLen;
        unsigned expected;
    } cases[] = {
        {Family::SafeDisk, 0, 100, 512}, {Family::SafeDisk, 1, 1024, 512}, {Family::Tarn, 0, 100, 512},
        {Family::Tarn, 1, 1024, 1024},   {Family::TarnVX, 1, 528, 528},    {Family::TarnVX, 0, 0, 512},
    };
    for (const auto& c : cases) {
        EmulatedDisk d(diskKey(c.family));
        auto binding = make(c.family);
        CmdSet_Morvel cmd, answer;
        ASSERT_EQ(cmd.compose(0x10, nullptr, 0), 0u);
        ASSERT_EQ(answer.resetInData(), 0u);
        ProtocalParam_Tarn param;
        param.hasReadLen = c.hasReadLen;
        param.readLen = c.readLen;
        ASSERT_EQ(binding->sendCommand(d.handle, nullptr, &binding->m_crypt, nullptr, &param, &cmd, &answer), 0u)
            << name(c.family) << " " << c.readLen;
        // Exactly one entry means a single read with no busy retry, and it must have the expected
        // length.
        EXPECT_EQ(d.readLengths(), std::vector<unsigned>{c.expected}) << name(c.family) << " " << c.readLen;
        // The caller's record is as it was.
        EXPECT_EQ(param.readLen, c.readLen);
        EXPECT_EQ(param.cdb, nullptr);
        EXPECT_EQ(param.direction, 0);
    }
}

// sendOutput and sendInput take the CDB from param and write the direction back into it: 1 after
// an output, 0 after an input.
TEST(DiskBinding, SendOutputAndSendInputSetTheDirection) {
    EmulatedDisk d(diskKey(Family::Tarn));
    BaseAPIEx_Tarn tarn;
    CmdSet_Morvel cmd, answer;
    ASSERT_EQ(cmd.compose(0x10, nullptr, 0), 0u);
    ASSERT_EQ(answer.resetInData(), 0u);
    ProtocalParam_Tarn param;
    param.cdb = kWriteCdb.data();
    param.direction = 0;
    // Writes command 0x10 only. The answer is fetched by the separate sendInput that follows.
    ASSERT_EQ(tarn.sendOutput(d.handle, nullptr, &tarn.m_crypt, nullptr, &param, &cmd), 0u);
    EXPECT_EQ(param.direction, 1);
    param.cdb = kReadCdb.data();
    ASSERT_EQ(tarn.sendInput(d.handle, nullptr, &tarn.m_crypt, nullptr, &param, &answer), 0u);
    EXPECT_EQ(param.direction, 0);
    // The identity string comes back, so the split write and read behave like one sendCommand.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.m_inData), answer.m_inLen), "VXDISK-EMU");

    // sendInputCore: the raw bytes, with the two-call length rule.
    size_t len = 0;
    // A null buffer is a size query that reports 512. A 100-byte buffer is then refused with
    // BUFFER_TOO_SMALL rather than truncated.
    ASSERT_EQ(tarn.sendInputCore(d.handle, nullptr, &tarn.m_crypt, nullptr, &param, &answer, nullptr, &len), 0u);
    EXPECT_EQ(len, 512u);
    Bytes small(100);
    len = small.size();
    EXPECT_EQ(tarn.sendInputCore(d.handle, nullptr, &tarn.m_crypt, nullptr, &param, &answer, small.data(), &len),
              COSRet::BUFFER_TOO_SMALL);
}

// Each failure returns an error and leaves the handle usable: an ioctl error, a SCSI check
// condition, null arguments, and an oversize read length.
TEST(DiskBinding, FailuresStopTheExchange) {
    EmulatedDisk d(diskKey(Family::SafeDisk));
    BaseAPIEx_SafeDisk safe;
    CmdSet_Morvel cmd, answer;
    ASSERT_EQ(cmd.compose(0x51, nullptr, 0), 0u);
    ASSERT_EQ(answer.resetInData(), 0u);
    ProtocalParam_Tarn param;
    // The next ioctl, which is the write, fails with EIO. The binding returns the converted
    // dispatch code and never issues the read.
    d.seam.failIoctlNext(EIO);
    EXPECT_EQ(safe.sendCommand(d.handle, nullptr, &safe.m_crypt, nullptr, &param, &cmd, &answer),
              COSCommon_DeviceIoRetConvert(0x80000003));
    EXPECT_EQ(d.disk.readBuffers(), 0u);  // no read after a failed write
    // A check condition on the next command yields the same converted code as an ioctl failure.
    d.target.checkConditionNext();
    EXPECT_EQ(safe.sendCommand(d.handle, nullptr, &safe.m_crypt, nullptr, &param, &cmd, &answer),
              COSCommon_DeviceIoRetConvert(0x80000003));
    // A null param, and on the next line a null command set, are refused as ARGUMENTBAD.
    EXPECT_EQ(safe.sendCommand(d.handle, nullptr, &safe.m_crypt, nullptr, nullptr, &cmd, &answer), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.sendOutput(d.handle, nullptr, &safe.m_crypt, nullptr, &param, nullptr), COSRet::ARGUMENTBAD);
    // A read length beyond the binding's buffer is refused, not overrun.
    BaseAPIEx_Tarn tarn;
    param.hasReadLen = 1;
    // 200000 exceeds the Tarn binding's buffer. sendInput answers DATA_LEN_ERROR even though no
    // crypt param is given.
    param.readLen = 200000;
    param.cdb = kReadCdb.data();
    EXPECT_EQ(tarn.sendInput(d.handle, nullptr, nullptr, nullptr, &param, &answer), COSRet::DATA_LEN_ERROR);
    // The next exchange works.
    ProtocalParam_Tarn fresh;
    // A fresh record is needed because param now carries a read CDB, a length and a direction.
    // Success shows none of the injected failures lingers.
    EXPECT_EQ(safe.sendCommand(d.handle, nullptr, &safe.m_crypt, nullptr, &fresh, &cmd, &answer), 0u);
}

}  // namespace

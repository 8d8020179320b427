// The fingerprint-disk fingerprint operations through the SCSI generic
// transport (its node seam) against an emulated disk that runs the Morvel
// fingerprint commands on the module emulator's finger model, its blocks
// under the stand-in disk key or in the clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "BaseAPIEx_TarnVX.h"
#include "DeviceIo.h"
#include "FPAPI_FPDisk.h"
#include "FpDiskFingerPersonality.h"
#include "KeyFpFlows.h"
#include "ScsiSgSeam.h"
#include "VendorConstants.h"

namespace {

using namespace keyfp;
using scsiemu::FpDiskFingerPersonality;

// The path the seam attaches the emulated target under; Disk writes the same text into the
// enumeration element, so DeviceIo_Connect_Ex reaches that target.
constexpr const char* kPath = "/emulated/fpdisk-fingers";

// One emulated disk on the seam, opened through the dispatch.
class Disk {
public:
    // Members are built in declaration order, so disk exists before target is made over it. The
    // seam must hold the path before the connect. A failed connect leaves handle null, which the
    // destructor checks. A null key makes the disk read its blocks in the clear.
    explicit Disk(const uint8_t* key) : disk(key), target(disk) {
        seam.attach(kPath, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 16;
        std::snprintf(e.name, sizeof e.name, "%s", kPath);
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    ~Disk() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    // The Morvel command bytes the disk ran, in order.
    std::vector<uint8_t> commands() const {
        std::vector<uint8_t> out;
        // history() pairs each command byte with its argument bytes; only the byte is kept, so
        // tests compare the order of commands without their payloads.
        for (const auto& c : disk.history()) out.push_back(c.first);
        return out;
    }
    // The control blocks the host wrote, as they travelled.
    std::vector<Bytes> blocksWritten() const {
        std::vector<Bytes> out;
        // Only CDBs with operation code 0x3B (SCSI WRITE BUFFER) carry a control block. dataOut is
        // kept as sent, so under a key these blocks are ciphertext.
        for (const auto& c : target.commands())
            if (!c.cdb.empty() && c.cdb[0] == 0x3B) out.push_back(c.dataOut);
        return out;
    }

    FpDiskFingerPersonality disk;
    scsiemu::ScsiTargetEmulator target;
    scsiemu::ScsiSgSeam seam;
    _deviceIoHandle* handle = nullptr;
};

// Encrypted classes are checked against key1, except the Tarn binding's class, which is checked
// against key2.
const uint8_t* key1() { return vendorDiskSettings().key1; }
const uint8_t* key2() { return vendorDiskSettings().key2; }

class FpDisk : public ::testing::Test {
protected:
    // The null key and the false flag agree, so the fixture's disk and class both work in the
    // clear. api keeps the address of binding, which is declared before it and so is built first.
    FpDisk() : disk(nullptr), api(&binding, false) {}
    void* h() { return disk.handle; }

    Disk disk;
    BaseAPIEx_TarnVX binding;
    FPAPI_FPDiskBase api;
    // Every call of the fixture passes this 2000 ms time-out.
    _cosDeviceContext ctx = timedContext(2000);
};

// ---------------------------------------------------------------------------
// Every class over its binding, with its blocks as its disk reads them.

struct ClassCase {
    const char* name;
    // Each maker uses one of the two bindings and ignores the other, so one signature serves both
    // the TarnVX classes and TarnDisk.
    std::function<std::unique_ptr<FPAPI>(BaseAPIEx_TarnVX*, BaseAPIEx_Tarn*)> make;
    bool tarnBinding;      // the class runs over BaseAPIEx_Tarn
    // Whether the class was built to encrypt its blocks; it decides which key the test's disk
    // gets.
    bool encrypted;
};

// The bool given to each FPDisk constructor is its encryption flag and matches the row's encrypted
// field; FPDiskType1 and FPDiskType3 are run only encrypted.
const ClassCase kClasses[] = {
    {"FPDiskBase, clear", [](BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn*) { return std::make_unique<FPAPI_FPDiskBase>(vx, false); },
     false, false},
    {"FPDiskBase, encrypted", [](BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn*) { return std::make_unique<FPAPI_FPDiskBase>(vx, true); },
     false, true},
    {"FPDiskType1", [](BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn*) { return std::make_unique<FPAPI_FPDiskType1>(vx, true); },
     false, true},
    {"FPDiskType2, clear", [](BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn*) { return std::make_unique<FPAPI_FPDiskType2>(vx, false); },
     false, false},
    {"FPDiskType3", [](BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn*) { return std::make_unique<FPAPI_FPDiskType3>(vx, true); },
     false, true},
    {"TarnDisk", [](BaseAPIEx_TarnVX*, BaseAPIEx_Tarn* t) { return std::make_unique<FPAPI_TarnDisk>(t); }, true, true},
};

TEST(FpDiskClasses, RunTheFlowWithBlocksEncryptedAsTheirFlagSays) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        // Worked choice: an encrypted Tarn row gets key2, any other encrypted row key1, and a
        // clear row a null key.
        const uint8_t* key = c.encrypted ? (c.tarnBinding ? key2() : key1()) : nullptr;
        // A fresh disk for each row, so its history and recorded blocks start empty.
        Disk d(key);
        BaseAPIEx_TarnVX vx;
        BaseAPIEx_Tarn tarn;
        std::unique_ptr<FPAPI> api = c.make(&vx, &tarn);
        _cosDeviceContext ctx = timedContext(2000);
        // slotFlow enrols, completes, verifies, lists, deletes and lists again. Traced: list read
        // 0x05, enrol 0x01, list read 0x05 by the completing poll, verify 0x02, list 0x05, delete
        // 0x03, list 0x05. State polls add nothing to history.
        slotFlow(*api, d.handle, &ctx, d.disk.finger(), true);
        // The disk read every block (a block it cannot read is answered 0xEC
        // and never reaches the finger commands).
        EXPECT_EQ(d.commands(), (std::vector<uint8_t>{0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x05}));
        for (const Bytes& block : d.blocksWritten()) {
            ASSERT_EQ(block.size(), 512u);
            // Each 512-byte block is decrypted with the disk key when there is one; its plain form
            // must carry 0x55 0xAA at offsets 2 and 3.
            const Bytes plain = key ? scsiemu::aes256EcbNoPad(key, block, false) : block;
            EXPECT_EQ(plain[2], 0x55);
            EXPECT_EQ(plain[3], 0xAA);
            // Under a key the raw block must not show that marker, so the bytes on the wire were
            // really encrypted.
            if (key) {
                EXPECT_FALSE(block[2] == 0x55 && block[3] == 0xAA);
            }
        }
    }
}

TEST(FpDiskClasses, KpweNamesTheSlotAndEncrypts) {
    // FPDiskKPWE takes only the binding and runs here against a key1 disk.
    Disk d(key1());
    BaseAPIEx_TarnVX vx;
    FPAPI_FPDiskKPWE api(&vx);
    _cosDeviceContext ctx = timedContext(2000);
    // Two good touches of finger 5, enough for the enrolment that the poll waits on to complete.
    d.disk.finger().model().queueGoodTouches(2, 5);
    _COSAPI_EnrollFPMessage m{};
    // The caller picks slot 9. The check of history[0] shows that this class sends the slot as the
    // enrol command's one argument byte, with no list read first.
    m.record = indexRecord(9);
    ASSERT_EQ(api.enrollFP(d.handle, &ctx, &m), 0u);
    _COSAPI_FPRecord r{};
    EXPECT_EQ(pollToEnd([&] { return api.getEnrollFPState(d.handle, &ctx, nullptr, &r); }), 0u);
    EXPECT_EQ(r.kind, uint32_t(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(r.value.index, 9u);
    EXPECT_EQ(d.disk.finger().model().fingerAt(9), std::optional<uint32_t>(5));
    ASSERT_FALSE(d.disk.history().empty());
    EXPECT_EQ(d.disk.history()[0], std::make_pair(uint8_t(0x01), hex("09")));  // no list first

    // A slot that one byte cannot carry, a message without an index record.
    d.disk.clearHistory();
    // The SCSI command count before the refusals. Each refused call must leave it unchanged, so
    // none of them reaches the disk.
    const size_t before = d.target.commands().size();
    // 300 does not fit in one byte, so it is refused rather than sent truncated.
    m.record = indexRecord(300);
    EXPECT_EQ(api.enrollFP(d.handle, &ctx, &m), COSRet::ARGUMENTBAD);
    // After COSAPI_InitFPRecord the record has no index, and it is refused like a null message.
    COSAPI_InitFPRecord(&m.record);
    EXPECT_EQ(api.enrollFP(d.handle, &ctx, &m), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.enrollFP(d.handle, &ctx, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(d.target.commands().size(), before);
}

// ---------------------------------------------------------------------------

TEST_F(FpDisk, BusyPollsAreWaiting) {
    // The disk answers its next poll as busy.
    disk.disk.busyPolls(1);
    ASSERT_EQ(api.enrollFP(h(), &ctx, nullptr), 0u);
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), COSRet::DEV_WAITING);
    disk.disk.busyPolls(1);
    // The cast picks the message overload; a null message is accepted.
    ASSERT_EQ(api.verifyFP(h(), &ctx, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), 0u);
    // A count pointer is given here, unlike the last call of PollResultsOfTheDisk, so this poll
    // reaches the disk.
    size_t n = 0;
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, nullptr, &n), COSRet::DEV_WAITING);
    // One READ BUFFER each: the poll does not wait for the disk.
    EXPECT_EQ(disk.disk.polls(), 2u);
}

TEST_F(FpDisk, PollResultsOfTheDisk) {
    // Each queued touch becomes the result of one poll: first no finger, then a bad image.
    disk.disk.finger().model().queueTouches({{fpemu::TouchKind::NoFinger, 1}, {fpemu::TouchKind::BadImage, 1}});
    ASSERT_EQ(api.enrollFP(h(), &ctx, nullptr), 0u);
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), COSRet::DEV_FP_NO_FINGER);
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), COSRet::DEV_FP_BAD_IMAGE);
    // After abortFP the pending enrolment poll reports cancellation. A verify poll with no count
    // pointer is refused outright.
    ASSERT_EQ(api.abortFP(h(), &ctx), 0u);
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), COSRet::DEV_OP_CANCEL);
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, nullptr, nullptr), COSRet::ARGUMENTBAD);
}

TEST_F(FpDisk, EnrolmentCompletions) {
    // before is the slot list the disk returns when enrollFP starts; after is the list the
    // completing poll reads. A slot in after but not in before counts as the new finger.
    struct Case {
        const char* name;
        Bytes before, after;
        uint32_t expect;
        size_t index;  // of the record after (77: untouched)
    };
    // Traced: 01 then 0104 gives slot 4. 01 then 010406 gives two new slots; the record gets the
    // first, 4, and the result is BUFFER_TOO_SMALL. No change gives DEV_DATA_NOT_FOUND and leaves
    // 77.
    const Case cases[] = {
        {"one new slot", hex("01"), hex("0104"), 0, 4},
        {"two new slots: the first in the record", hex("01"), hex("010406"), COSRet::BUFFER_TOO_SMALL, 4},
        {"no new slot", hex("0104"), hex("0104"), COSRet::DEV_DATA_NOT_FOUND, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted before enrollFP, which reads the list when it starts.
        disk.disk.scriptList(c.before);
        ASSERT_EQ(api.enrollFP(h(), &ctx, nullptr), 0u);
        disk.disk.finger().model().queueGoodTouches(2, 3);
        disk.disk.scriptList(c.after);  // read by the completing poll only
        // Preset to 77 so a completion that finds no new slot shows that the record was left
        // alone.
        _COSAPI_FPRecord r = indexRecord(77);
        const uint32_t rv = pollToEnd([&] { return api.getEnrollFPState(h(), &ctx, nullptr, &r); });
        EXPECT_EQ(rv, c.expect);
        EXPECT_EQ(r.value.index, c.index);
        // Empties the finger model, so each case enrols from the same state.
        disk.disk.finger().removeAll();
    }
}

TEST_F(FpDisk, ADiskListingMoreThan128SlotsIsNotStarted) {
    // 129 slots numbered 0 to 128, one more than 128.
    Bytes many(129);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    disk.disk.scriptList(many);
    // Refused after the list read alone: only 0x05 reaches the disk, with no enrol command.
    EXPECT_EQ(api.enrollFP(h(), &ctx, nullptr), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(disk.commands(), std::vector<uint8_t>{0x05});
}

TEST_F(FpDisk, DeleteRules) {
    // mixed holds slot 3 and then a data record. The records are handled in order, so slot 3 is
    // deleted before the data record stops the call.
    _COSAPI_FPRecord mixed[2] = {indexRecord(3), {}};
    const uint8_t bytes[1] = {7};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&mixed[1], bytes, 1), 0u);
    // 255 fits the slot byte as FF. 256 would wrap to 0, so it is refused with nothing sent.
    const _COSAPI_FPRecord s255 = indexRecord(255), s256 = indexRecord(256);
    struct Case {
        const char* name;
        const _COSAPI_FPRecord* list;
        size_t count;
        uint32_t expect;
        std::vector<std::pair<uint8_t, Bytes>> sent;
    };
    // A null list deletes everything with one command and no argument bytes, whatever count is
    // given. A count of 0 sends nothing.
    const Case cases[] = {
        {"null list: one delete-all whatever the count", nullptr, 5, 0, {{0x03, {}}}},
        {"no records: nothing", mixed, 0, 0, {}},
        {"slot 3, then a data record", mixed, 2, COSRet::ARGUMENTBAD, {{0x03, hex("03")}}},
        {"slot 255", &s255, 1, 0, {{0x03, hex("FF")}}},
        {"slot 256 would be slot 0", &s256, 1, COSRet::ARGUMENTBAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk.disk.clearHistory();
        EXPECT_EQ(api.deleteFP(h(), &ctx, c.list, c.count), c.expect);
        EXPECT_EQ(disk.disk.history(), c.sent);
    }
    COSAPI_FreeFPRecord(&mixed[1]);
}

TEST_F(FpDisk, NamesAreWrittenAtTheirEntryAndReadBack) {
    const _COSAPI_FPRecord two = indexRecord(2);
    ASSERT_EQ(api.writeFPName(h(), &ctx, &two, "thumb"), 0u);
    // The name command carries the four head bytes, then the entry: the length byte 5, the five
    // name bytes, and zeros up to 33 entry bytes.
    Bytes expect = hex("0042 0021 05");
    const char* name = "thumb";
    expect.insert(expect.end(), name, name + 5);
    expect.resize(4 + 33, 0);
    EXPECT_EQ(disk.disk.history().back(), std::make_pair(uint8_t(0x57), expect));

    char out[40];
    // len starts as the size of the buffer.
    size_t len = sizeof out;
    ASSERT_EQ(api.readFPName(h(), &ctx, &two, out, &len), 0u);
    // 6 counts the terminating zero after the five name bytes.
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(out, "thumb");
    EXPECT_EQ(disk.disk.history().back(), std::make_pair(uint8_t(0x56), hex("0042 0021")));
    // One byte short of the 6 needed: the read is refused and len stays 5 rather than becoming the
    // size needed.
    len = 5;
    EXPECT_EQ(api.readFPName(h(), &ctx, &two, out, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);

    // A name of the full 32 bytes gets its terminating zero on the host.
    const std::string full(32, 'n');
    const _COSAPI_FPRecord s199 = indexRecord(199);
    // 32 name bytes fill the entry and leave no room for a zero on the disk, so the read still
    // needs a 33-byte buffer.
    ASSERT_EQ(api.writeFPName(h(), &ctx, &s199, full.c_str()), 0u);
    len = 33;
    ASSERT_EQ(api.readFPName(h(), &ctx, &s199, out, &len), 0u);
    EXPECT_EQ(len, 33u);
    EXPECT_EQ(std::string(out), full);
}

TEST_F(FpDisk, NameRefusals) {
    const _COSAPI_FPRecord two = indexRecord(2), s200 = indexRecord(200);
    _COSAPI_FPRecord empty{};
    // 33 bytes, one more than the 32 name bytes an entry holds.
    const std::string longName(33, 'x');
    char out[64];
    size_t len = sizeof out;
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t expect;
    };
    // The length byte says 5 but only three name bytes follow. The refusal cases below never read
    // it, since they send nothing.
    disk.disk.scriptName(hex("05 414243"));       // shorter than an entry
    Bytes bad(33, 0x41);
    bad[0] = 33;                                   // a length byte past the entry
    // No case reaches the disk, as the empty history checks. Slot 200 is refused for both write
    // and read, while slot 199 is accepted in the test above.
    const Case cases[] = {
        {"a name over 32 bytes", [&] { return api.writeFPName(h(), &ctx, &two, longName.c_str()); }, COSRet::ARGUMENTBAD},
        {"slot 200", [&] { return api.writeFPName(h(), &ctx, &s200, "a"); }, COSRet::ARGUMENTBAD},
        {"no index record", [&] { return api.writeFPName(h(), &ctx, &empty, "a"); }, COSRet::ARGUMENTBAD},
        {"read of slot 200", [&] { return api.readFPName(h(), &ctx, &s200, out, &len); }, COSRet::ARGUMENTBAD},
        {"read without a length", [&] { return api.readFPName(h(), &ctx, &two, out, nullptr); }, COSRet::ARGUMENTBAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk.disk.clearHistory();
        EXPECT_EQ(c.call(), c.expect);
        EXPECT_TRUE(disk.disk.history().empty());
    }
    // Both malformed entries, the short one and the one with a length byte past the entry, come
    // back as invalid data from the disk.
    EXPECT_EQ(api.readFPName(h(), &ctx, &two, out, &len), COSRet::RECEIVE_DATA_INVALID);
    disk.disk.scriptName(bad);
    EXPECT_EQ(api.readFPName(h(), &ctx, &two, out, &len), COSRet::RECEIVE_DATA_INVALID);
}

TEST_F(FpDisk, VerifyStateOfASlot) {
    // Marks slot 5 as verified on the disk.
    disk.disk.setVerified(5, true);
    const _COSAPI_FPRecord five = indexRecord(5), six = indexRecord(6), s16 = indexRecord(16);
    // Starts at 9 so the checks see the call write both 1 and 0.
    uint8_t verified = 9;
    ASSERT_EQ(api.getFPVerifyState(h(), &ctx, &five, &verified), 0u);
    EXPECT_EQ(verified, 1);
    // Worked: slot 5 travels in the high four bits of the one argument byte, 5 × 16 = 0x50. Slot
    // 16 would give 0x100 and wrap to 0.
    EXPECT_EQ(disk.disk.history().back(), std::make_pair(uint8_t(0x51), hex("50")));
    ASSERT_EQ(api.getFPVerifyState(h(), &ctx, &six, &verified), 0u);
    EXPECT_EQ(verified, 0);
    // Slot 16 would travel as slot 0; a data record has no slot.
    disk.disk.clearHistory();
    _COSAPI_FPRecord data{};
    const uint8_t b[1] = {5};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&data, b, 1), 0u);
    EXPECT_EQ(api.getFPVerifyState(h(), &ctx, &s16, &verified), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.getFPVerifyState(h(), &ctx, &data, &verified), COSRet::ARGUMENTBAD);
    // A null output pointer is refused as well. None of the three refused calls adds to history.
    EXPECT_EQ(api.getFPVerifyState(h(), &ctx, &five, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(disk.disk.history().empty());
    COSAPI_FreeFPRecord(&data);
}

TEST_F(FpDisk, CalibrateAndAbort) {
    // Calibrate and abort each send one command, 0x07 and then 0x04.
    EXPECT_EQ(api.calibrateFP(h(), &ctx), 0u);
    EXPECT_EQ(api.abortFP(h(), &ctx), 0u);
    EXPECT_EQ(disk.commands(), (std::vector<uint8_t>{0x07, 0x04}));
    // A class built over a null binding still constructs; its calibrate returns BASEAPI_INVALID.
    FPAPI_FPDiskBase unbound(nullptr, true);
    EXPECT_EQ(unbound.calibrateFP(h(), &ctx), COSRet::BASEAPI_INVALID);
}

}  // namespace

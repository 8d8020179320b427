// Partitions, locks and blocks of the fingerprint, secure and Tarn disks, and
// the fingerprint disk's test COS, over the disk bindings and the SCSI generic
// transport, checked at the emulated disk.
#include <cstring>
#include <memory>
#include <string>

#include "COSFactory.h"
#include "COSInstance.h"
#include "DiskAPI_Disk.h"
#include "DiskTestUtil.h"

namespace {

using namespace disktest;
using scsiemu::DataDir;

// Drives the disk API classes against an emulated disk that records every command, then checks
// return codes, the exact command blocks and bytes sent, the disk's resulting state and any
// recorded pauses. DiskUnderTest builds one class over its binding and hands over the key the
// emulated disk is created with, so encrypted control and table blocks can be compared with aes256
// of the expected plain block. Lock tests run a table of class, area state and call; partition
// tests build pages with le24Page or tarnPage; block tests trace the sector each secure-disk class
// reaches. The last tests cover the test COS and objects built by COSFactory.
const Bytes kLocked = {0xAA, 0x55};
// lockDisk refuses only an area holding exactly kLocked, so an area reading 00 00 still gets
// locked in the table below, while getLockStatus reports locked for anything but kUnlocked.
const Bytes kUnlocked = {0x55, 0xAA};

// Expected status read for one area: the area number sits in byte 6 and every other byte is fixed,
// so each read in a row is compared with lockStatusCdb(area) byte for byte.
Bytes lockStatusCdb(uint8_t area) { return cdb({0x3C, 0x04, 0x05, 0, 0, 0, area, 0, 0x01, 0, 0, 0, 0, 0, 0x4F}); }
// Every lock and unlock write goes through this one fixed CDB; the operation travels in the
// 512-byte data block, not in the CDB.
const Bytes kControlCdb = cdb({0x3B, 0x09, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F});

// Plain 512-byte control block with the operation in byte 1 and, when trailer is set, four fixed
// bytes at 508 to 511; the Tarn disk is set trailerless, so its block ends in zeros. Keyed classes
// are checked against aes256 of this block.
Bytes controlBlock(uint8_t op, bool trailer) {
    Bytes b(512, 0);
    b[0] = 0xFE;
    b[1] = op;
    if (trailer) {
        b[508] = 0xF6;
        b[509] = 0x28;
        b[510] = 0x55;
        b[511] = 0xAA;
    }
    return b;
}

enum class Cls { Base, Type1, Type3, KPWE, Tarn };
// Unlock1 and Unlock2 pass 1 or 2 as the unlock argument; which area that reads depends on the
// class, as the rows show.
enum class Call { Lock, Unlock1, Unlock2 };

// The binding and API object of one class, with the key its disk uses.
struct DiskUnderTest {
    // The binding members are constructed before this body runs, so their addresses are valid
    // here; api is declared last and so is destroyed first, before the bindings it points at.
    explicit DiskUnderTest(Cls c) : cls(c) {
        switch (c) {
            case Cls::Base: api.reset(new DiskAPI_FPDiskBase(&tarnVX, false)); break;
            case Cls::Type1: api.reset(new DiskAPI_FPDiskType1(&tarnVX, true)); break;
            case Cls::Type3: api.reset(new DiskAPI_FPDiskType3(&tarnVX, true)); break;
            case Cls::KPWE: api.reset(new DiskAPI_FPDiskKPWE(&tarnVX)); break;
            case Cls::Tarn: api.reset(new DiskAPI_TarnDisk(&tarn)); break;
        }
    }
    // Base is built with its second argument false and its disk gets no key, so its blocks stay
    // plain; Tarn uses key2 and every other class key1.
    const uint8_t* key() const { return cls == Cls::Base ? nullptr : cls == Cls::Tarn ? key2() : key1(); }
    Cls cls;
    BaseAPIEx_TarnVX tarnVX;
    BaseAPIEx_Tarn tarn;
    std::unique_ptr<DiskAPI_DiskPartition> api;
};

// --- Locks: (class, area states, call) -> (areas read, write op or the
// refusal); the pause follows only a control write.
TEST(DiskLocks, TableOfClassesAreasAndCalls) {
    // One case: areas preloaded into the disk, the areas the call must read in order, the op byte
    // of the single control write, and the return code.
    struct Row {
        Cls cls;
        std::vector<std::pair<uint8_t, Bytes>> areas;
        Call call;
        std::vector<uint8_t> reads;
        int writeOp;  // -1: no write
        uint32_t result;
    };
    // Base reads area 1 to lock and area 2 for Unlock1 and refuses Unlock2 without reading; Type3
    // reads area 2 or 3 for the two unlocks; KPWE reads area 2 only when area 1 is already locked,
    // and refuses when area 2 then reads 00 00; Tarn reads area 1 for every call.
    const Row rows[] = {
        {Cls::Base, {{1, kLocked}}, Call::Lock, {1}, -1, COSRet::DEV_ALREADY_LOCKED},
        {Cls::Base, {{1, kUnlocked}}, Call::Lock, {1}, 0x02, 0},
        {Cls::Base, {{1, {0x00, 0x00}}}, Call::Lock, {1}, 0x02, 0},
        {Cls::Type1, {{1, kLocked}}, Call::Lock, {1}, -1, COSRet::DEV_ALREADY_LOCKED},
        {Cls::Type1, {{1, kUnlocked}}, Call::Lock, {1}, 0x02, 0},
        {Cls::Base, {{2, kLocked}}, Call::Unlock1, {2}, 0x01, 0},
        {Cls::Base, {{2, kUnlocked}}, Call::Unlock1, {2}, -1, COSRet::DEV_ALREADY_UNLOCKED},
        {Cls::Base, {}, Call::Unlock2, {}, -1, COSRet::ARGUMENTBAD},
        {Cls::Type3, {{2, kLocked}}, Call::Unlock1, {2}, 0x00, 0},
        {Cls::Type3, {{3, kLocked}}, Call::Unlock2, {3}, 0x01, 0},
        {Cls::Type3, {{3, kUnlocked}}, Call::Unlock2, {3}, -1, COSRet::DEV_ALREADY_UNLOCKED},
        {Cls::KPWE, {{1, kLocked}, {2, kUnlocked}}, Call::Lock, {1, 2}, 0x02, 0},
        {Cls::KPWE, {{1, kUnlocked}}, Call::Lock, {1}, 0x02, 0},
        {Cls::KPWE, {{1, kLocked}, {2, {0x00, 0x00}}}, Call::Lock, {1, 2}, -1, COSRet::DEV_ALREADY_LOCKED},
        {Cls::KPWE, {{1, kLocked}}, Call::Unlock1, {1}, 0x00, 0},
        {Cls::KPWE, {{2, kLocked}}, Call::Unlock2, {2}, 0x01, 0},
        {Cls::Tarn, {{1, kUnlocked}}, Call::Lock, {1}, 0x02, 0},
        {Cls::Tarn, {{1, kLocked}}, Call::Lock, {1}, -1, COSRet::DEV_ALREADY_LOCKED},
        {Cls::Tarn, {{1, kLocked}}, Call::Unlock2, {1}, 0x01, 0},
        {Cls::Tarn, {{1, kUnlocked}}, Call::Unlock1, {1}, -1, COSRet::DEV_ALREADY_UNLOCKED},
    };
    int i = 0;
    for (const Row& r : rows) {
        // Each row gets its own class, disk and recorder, and the trace names the failing row.
        SCOPED_TRACE("row " + std::to_string(i++));
        DiskUnderTest u(r.cls);
        EmulatedDisk d(u.key());
        // Only the Tarn disk takes control blocks without the trailer, matching the trailer flag
        // given to controlBlock below.
        d.disk.setTrailerlessControl(r.cls == Cls::Tarn);
        for (const auto& a : r.areas) d.disk.setArea(a.first, a.second[0], a.second[1]);
        // The recorder exists before the call so every pause the call makes is captured; the
        // static pauses() is read afterwards.
        SleepRecorder sleeps;
        uint32_t ret = 0;
        switch (r.call) {
            case Call::Lock: ret = u.api->lockDisk(d.handle, nullptr, 7); break;
            case Call::Unlock1: ret = u.api->unlockDisk(d.handle, nullptr, 1); break;
            case Call::Unlock2: ret = u.api->unlockDisk(d.handle, nullptr, 2); break;
        }
        EXPECT_EQ(ret, r.result);
        const auto cmds = d.commands();
        const size_t writes = r.writeOp < 0 ? 0 : 1;
        // Status reads come first, then at most one control write; an extra read, or a write after
        // a refusal, fails here before the loops index into cmds.
        ASSERT_EQ(cmds.size(), r.reads.size() + writes);
        for (size_t k = 0; k < r.reads.size(); ++k) {
            EXPECT_EQ(cmds[k].cdb, lockStatusCdb(r.reads[k]));
            EXPECT_EQ(cmds[k].dir, DataDir::FromDevice);
            EXPECT_EQ(cmds[k].dataInLen, 512u);
        }
        if (writes == 1) {
            const auto& w = cmds.back();
            EXPECT_EQ(w.cdb, kControlCdb);
            const Bytes plain = controlBlock(static_cast<uint8_t>(r.writeOp), r.cls != Cls::Tarn);
            // A keyed class must write aes256 of the plain block under its key, Base the plain
            // block itself; controlOps confirms the disk decoded that same op.
            EXPECT_EQ(w.dataOut, u.key() ? aes256(u.key(), plain, true) : plain);
            EXPECT_EQ(d.disk.controlOps(), std::vector<uint8_t>{static_cast<uint8_t>(r.writeOp)});
        }
        // A non-Tarn control write is followed by one pause of 512; refusals and Tarn writes
        // record none.
        const std::vector<int> pause = (writes == 1 && r.cls != Cls::Tarn) ? std::vector<int>{512} : std::vector<int>{};
        EXPECT_EQ(SleepRecorder::pauses(), pause);
    }
}

TEST(DiskLocks, RefusedControlWriteReturnsItsCodeWithoutPause) {
    DiskUnderTest u(Cls::Type1);
    EmulatedDisk d(u.key());
    // The disk rejects the control write, so lockDisk returns its nonzero code after two commands,
    // one status read and the write, and skips the pause that follows an accepted write.
    d.disk.refuseControl(true);
    SleepRecorder sleeps;
    EXPECT_NE(u.api->lockDisk(d.handle, nullptr, 1), 0u);
    EXPECT_EQ(d.commands().size(), 2u);
    EXPECT_TRUE(SleepRecorder::pauses().empty());
}

TEST(DiskLocks, LockStateReadsBackWhatLockAndUnlockDid) {
    // Round trip per class on a fresh disk: area 1 reads 0, then 1 after a lock, then 0 after an
    // unlock, and repeating either call returns the matching already code. state starts at 9 so an
    // untouched output is caught.
    for (Cls c : {Cls::Base, Cls::Type1, Cls::KPWE}) {
        DiskUnderTest u(c);
        EmulatedDisk d(u.key());
        SleepRecorder sleeps;
        uint8_t state = 9;
        ASSERT_EQ(u.api->getLockStatus(d.handle, nullptr, 1, &state), 0u);
        EXPECT_EQ(state, 0);
        ASSERT_EQ(u.api->lockDisk(d.handle, nullptr, 0), 0u);
        ASSERT_EQ(u.api->getLockStatus(d.handle, nullptr, 1, &state), 0u);
        EXPECT_EQ(state, 1);
        EXPECT_EQ(u.api->lockDisk(d.handle, nullptr, 0), COSRet::DEV_ALREADY_LOCKED);
        ASSERT_EQ(u.api->unlockDisk(d.handle, nullptr, 1), 0u);
        ASSERT_EQ(u.api->getLockStatus(d.handle, nullptr, 1, &state), 0u);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(u.api->unlockDisk(d.handle, nullptr, 1), COSRet::DEV_ALREADY_UNLOCKED);
    }
}

TEST(DiskLocks, LockStatusAreasAndRefusals) {
    {
        DiskUnderTest u(Cls::Type1);
        EmulatedDisk d(u.key());
        d.disk.setArea(2, 0x12, 0x34);  // anything but 55 AA reads as locked
        uint8_t state = 0;
        ASSERT_EQ(u.api->getLockStatus(d.handle, nullptr, 1, &state), 0u);
        EXPECT_EQ(state, 1);
        // For Type1, lock-status area 1 is read from disk area 2.
        EXPECT_EQ(d.commands().back().cdb, lockStatusCdb(2));
        // After clear, area 2 and a null state pointer must both be refused before any command is
        // sent.
        d.clear();
        EXPECT_EQ(u.api->getLockStatus(d.handle, nullptr, 2, &state), COSRet::ARGUMENTBAD);
        EXPECT_EQ(u.api->getLockStatus(d.handle, nullptr, 1, nullptr), COSRet::ARGUMENTBAD);
        EXPECT_TRUE(d.commands().empty());
    }
    {
        DiskUnderTest u(Cls::KPWE);
        EmulatedDisk d(u.key());
        d.disk.setArea(2, 0xAA, 0x55);
        uint8_t state = 0;
        // KPWE accepts area 2 and reads disk area 2 directly; area 3 is out of its range.
        ASSERT_EQ(u.api->getLockStatus(d.handle, nullptr, 2, &state), 0u);
        EXPECT_EQ(state, 1);
        EXPECT_EQ(d.commands().back().cdb, lockStatusCdb(2));
        EXPECT_EQ(u.api->getLockStatus(d.handle, nullptr, 3, &state), COSRet::ARGUMENTBAD);
    }
    {
        BaseAPIEx_Tarn b;
        DiskAPI_TarnDisk t(&b);
        BaseAPIEx_SafeDisk s;
        DiskAPI_SafeDisk sd(&s);
        uint8_t state = 0;
        // The Tarn class answers NOT_SUPPORTED for lock status and SafeDisk for lock and unlock,
        // even with null handles.
        EXPECT_EQ(t.getLockStatus(nullptr, nullptr, 1, &state), COSRet::NOT_SUPPORTED);
        EXPECT_EQ(sd.lockDisk(nullptr, nullptr, 1), COSRet::NOT_SUPPORTED);
        EXPECT_EQ(sd.unlockDisk(nullptr, nullptr, 1), COSRet::NOT_SUPPORTED);
        DiskAPI_FPDiskBase none(nullptr, false);
        // A class built without a binding answers BASEAPI_INVALID.
        EXPECT_EQ(none.lockDisk(nullptr, nullptr, 1), COSRet::BASEAPI_INVALID);
    }
}

// --- Partition tables -------------------------------------------------------------

void putLe(Bytes& b, size_t at, uint64_t v, size_t n) {
    // Writes the low n bytes of v least significant first from offset at; callers keep at + n
    // within b.
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBe32(Bytes& b, size_t at, uint32_t v) {
    // Most significant byte first, so 0x01020304 is stored as 01 02 03 04.
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A page of n 24-byte entries: A = 0x100 + i, B = i + 1, C = 0x1122334455 * (i + 1), D = 0xAB00 + i.
Bytes le24Page(size_t n) {
    Bytes p(512, 0);
    // Byte 7 holds the entry count and entries start at byte 8, 24 bytes each. The loop stops at
    // the last entry that fits, 21 since 8 + 24 * 21 = 512, but byte 7 still says n, so a larger n
    // claims entries the page does not hold.
    p[7] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n && 8 + 24 * (i + 1) <= 512; ++i) {
        putLe(p, 8 + 24 * i, 0x100 + i, 4);
        putLe(p, 12 + 24 * i, i + 1, 4);
        putLe(p, 16 + 24 * i, 0x1122334455ull * (i + 1), 8);
        putLe(p, 24 + 24 * i, 0xAB00 + i, 8);
    }
    return p;
}

TEST(DiskPartitions, Le24TableSizeQueryCapacityAndEntries) {
    for (Cls c : {Cls::Base, Cls::Type1, Cls::KPWE}) {
        DiskUnderTest u(c);
        EmulatedDisk d(u.key());
        d.disk.setPartitionPage(le24Page(3));
        size_t count = 0;
        // A null buffer asks only for the count, yet the page is still read, one command.
        ASSERT_EQ(u.api->getPartitionInfo(d.handle, nullptr, static_cast<_COSAPI_LunInfo*>(nullptr), &count), 0u);
        EXPECT_EQ(count, 3u);
        ASSERT_EQ(d.commands().size(), 1u);  // the size query still reads the disk
        EXPECT_EQ(d.commands()[0].cdb, cdb({0x3C, 0x04, 0x02}));
        _COSAPI_LunInfo e[4]{};
        count = 2;
        // Capacity 2 is short for 3 entries: BUFFER_TOO_SMALL, with count set to the 3 needed.
        EXPECT_EQ(u.api->getPartitionInfo(d.handle, nullptr, e, &count), COSRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 3u);
        count = 4;
        ASSERT_EQ(u.api->getPartitionInfo(d.handle, nullptr, e, &count), 0u);
        ASSERT_EQ(count, 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            // All five fields are marked valid, and the sector size is filled in as 512 although
            // the page does not carry it.
            EXPECT_EQ(e[i].ulValidMask, 0x1Fu);
            EXPECT_EQ(e[i].ulValue0, 0x100 + i);
            EXPECT_EQ(e[i].ulType, i + 1);
            EXPECT_EQ(e[i].ullValue1, 0x1122334455ull * (i + 1));
            EXPECT_EQ(e[i].ullValue2, 0xAB00u + i);
            EXPECT_EQ(e[i].ullSectorSize, 512u);
        }
        // A null count pointer is refused.
        EXPECT_EQ(u.api->getPartitionInfo(d.handle, nullptr, e, nullptr), COSRet::ARGUMENTBAD);
    }
}

TEST(DiskPartitions, MoreEntriesThanThePageHoldsAreRefused) {
    DiskUnderTest u(Cls::Type1);
    EmulatedDisk d(u.key());
    // 21 entries fill the page exactly, 8 + 504 = 512 bytes; raising byte 7 to 22 claims 536
    // bytes, which the class refuses as RECEIVE_DATA_INVALID, leaving count at 0.
    Bytes page = le24Page(21);
    size_t count = 0;
    d.disk.setPartitionPage(page);
    EXPECT_EQ(u.api->getPartitionInfo(d.handle, nullptr, static_cast<_COSAPI_LunInfo*>(nullptr), &count), 0u);
    EXPECT_EQ(count, 21u);
    page[7] = 22;
    d.disk.setPartitionPage(page);
    count = 0;
    EXPECT_EQ(u.api->getPartitionInfo(d.handle, nullptr, static_cast<_COSAPI_LunInfo*>(nullptr), &count),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(count, 0u);
}

// Tarn entries: value1, value2, flags, 16 extra bytes, big-endian.
Bytes tarnPage(const std::vector<uint32_t>& flags) {
    Bytes p(512, 0);
    p[7] = static_cast<uint8_t>(flags.size());
    // Same header as le24Page but 28-byte big-endian entries, so 18 fit (8 + 504 = 512) and a
    // nineteenth is counted in byte 7 but not written. Entry i has value1 0x01020304 + i, value2
    // 0xA0B0C0D0 + i and extra bytes from 0x40 + 16 * i.
    for (size_t i = 0; i < flags.size() && 8 + 28 * (i + 1) <= 512; ++i) {
        putBe32(p, 8 + 28 * i, 0x01020304 + static_cast<uint32_t>(i));
        putBe32(p, 12 + 28 * i, 0xA0B0C0D0 + static_cast<uint32_t>(i));
        putBe32(p, 16 + 28 * i, flags[i]);
        for (size_t k = 0; k < 16; ++k) p[20 + 28 * i + k] = static_cast<uint8_t>(0x40 + i * 16 + k);
    }
    return p;
}

TEST(DiskPartitions, TarnEntriesNativeAndMapped) {
    DiskUnderTest u(Cls::Tarn);
    auto* tarn = static_cast<DiskAPI_TarnDisk*>(u.api.get());
    EmulatedDisk d(u.key());
    d.disk.setPartitionPage(tarnPage({0x13, 0x04, 0x101, 0x08}));
    // The Tarn page read differs from the fingerprint-disk one only in its trailing CDB bytes.
    const Bytes tarnCdb = cdb({0x3C, 0x04, 0x02, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F});

    size_t count = 0;
    ASSERT_EQ(tarn->getPartitionInfo(d.handle, nullptr, static_cast<_COSAPI_LunInfo*>(nullptr), &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(d.commands().back().cdb, tarnCdb);

    _TarnUSBDevLunInfoAll all{};
    // The native form keeps raw flags and extra bytes: entry 1 has flags 0x04 and extras 0x50
    // through 0x5F.
    ASSERT_EQ(tarn->getAllPartitionInfo(d.handle, nullptr, &all), 0u);
    ASSERT_EQ(all.ullCount, 4u);
    EXPECT_EQ(all.aLunInfo[1].ulValue1, 0x01020305u);
    EXPECT_EQ(all.aLunInfo[1].ulValue2, 0xA0B0C0D1u);
    EXPECT_EQ(all.aLunInfo[1].ulTypeFlags, 0x04u);
    EXPECT_EQ(all.aLunInfo[1].abExtra[0], 0x50);
    EXPECT_EQ(all.aLunInfo[1].abExtra[15], 0x5F);

    _COSAPI_LunInfo e[4]{};
    count = 4;
    ASSERT_EQ(tarn->getPartitionInfo(d.handle, nullptr, e, &count), 0u);
    ASSERT_EQ(count, 4u);
    const uint32_t types[4] = {0, 4, 1, 8};  // 0x13 & 0x0F is 3: no type
    for (size_t i = 0; i < 4; ++i) {
        // Mapped entries carry no value0, so the mask is 0x1E rather than 0x1F; the type comes
        // from the flags' low four bits, 0x101 giving 1 while the low 3 of 0x13 gives 0.
        EXPECT_EQ(e[i].ulValidMask, 0x1Eu);
        EXPECT_EQ(e[i].ulType, types[i]) << i;
        EXPECT_EQ(e[i].ullValue1, 0x01020304u + i);
        EXPECT_EQ(e[i].ullValue2, 0xA0B0C0D0u + i);
        EXPECT_EQ(e[i].ullSectorSize, 512u);
    }
    count = 3;
    EXPECT_EQ(tarn->getPartitionInfo(d.handle, nullptr, e, &count), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);

    d.clear();
    // Null outputs are refused before any read reaches the disk.
    EXPECT_EQ(tarn->getPartitionInfo(d.handle, nullptr, e, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(tarn->getAllPartitionInfo(d.handle, nullptr, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d.commands().empty());

    // Five entries do not fit the four of the whole-table form, whatever the capacity.
    d.disk.setPartitionPage(tarnPage({1, 2, 4, 8, 1}));
    _COSAPI_LunInfo many[10]{};
    count = 10;
    EXPECT_EQ(tarn->getPartitionInfo(d.handle, nullptr, many, &count), COSRet::BUFFER_TOO_SMALL);
    // Nineteen 28-byte entries overrun the page.
    d.disk.setPartitionPage(tarnPage(std::vector<uint32_t>(19, 1)));
    count = 0;
    EXPECT_EQ(tarn->getPartitionInfo(d.handle, nullptr, static_cast<_COSAPI_LunInfo*>(nullptr), &count),
              COSRet::RECEIVE_DATA_INVALID);
}

TEST(DiskPartitions, Type2SetsTwentyEntriesAndReadsThemBack) {
    BaseAPIEx_TarnVX b;
    DiskAPI_FPDiskType2 api(&b, true);
    EmulatedDisk d(key1());
    _COSAPI_LunInfo in[21]{};
    // 21 entries would need 8 + 24 * 21 = 512 bytes and overlap the trailer at 508, and the call
    // refuses them as IN_DATA_INVALID; 20 need 488.
    for (uint32_t i = 0; i < 21; ++i) in[i] = {0x1F, 0x200 + i, i % 3, 0x5566778899ull + i, 0xFF00ull * i, 512};
    EXPECT_EQ(api.setPartitionInfo(d.handle, nullptr, in, 21), COSRet::IN_DATA_INVALID);
    EXPECT_EQ(api.setPartitionInfo(d.handle, nullptr, nullptr, 1), COSRet::ARGUMENTBAD);
    // A null table or zero count is refused too, and none of these three sends a command.
    EXPECT_EQ(api.setPartitionInfo(d.handle, nullptr, in, 0), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d.commands().empty());

    SleepRecorder sleeps;
    // Twenty entries go out in one table write with no pause, unlike a control write.
    ASSERT_EQ(api.setPartitionInfo(d.handle, nullptr, in, 20), 0u);
    EXPECT_TRUE(SleepRecorder::pauses().empty());
    ASSERT_EQ(d.commands().size(), 1u);
    const auto w = d.commands()[0];
    EXPECT_EQ(w.cdb, cdb({0x3B, 0x08}));
    // Decrypting with key1 must give the count in byte 7, entries at 8 + 24 * i in the page
    // layout, zeros, and the same trailer a control block carries.
    const Bytes plain = aes256(key1(), w.dataOut, false);
    Bytes expected(512, 0);
    expected[7] = 20;
    for (size_t i = 0; i < 20; ++i) {
        putLe(expected, 8 + 24 * i, in[i].ulValue0, 4);
        putLe(expected, 12 + 24 * i, in[i].ulType, 4);
        putLe(expected, 16 + 24 * i, in[i].ullValue1, 8);
        putLe(expected, 24 + 24 * i, in[i].ullValue2, 8);
    }
    expected[508] = 0xF6;
    expected[509] = 0x28;
    expected[510] = 0x55;
    expected[511] = 0xAA;
    EXPECT_EQ(plain, expected);  // 488 bytes of table, zeros to 507, trailer

    _COSAPI_LunInfo out[20]{};
    size_t count = 20;
    // The emulated disk serves the table just written, so reading back through the class returns
    // the same fields.
    ASSERT_EQ(api.getPartitionInfo(d.handle, nullptr, out, &count), 0u);
    ASSERT_EQ(count, 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(out[i].ulValue0, in[i].ulValue0);
        EXPECT_EQ(out[i].ulType, in[i].ulType);
        EXPECT_EQ(out[i].ullValue1, in[i].ullValue1);
        EXPECT_EQ(out[i].ullValue2, in[i].ullValue2);
    }
    // Only Type2 writes tables.
    DiskAPI_FPDiskType1 t1(&b, true);
    EXPECT_EQ(t1.setPartitionInfo(d.handle, nullptr, in, 1), COSRet::NOT_SUPPORTED);
}

// --- Blocks of the secure disks and sector sizes -------------------------------------

TEST(DiskBlocks, SafeDiskOffsetVectorAndRoundTrip) {
    BaseAPIEx_SafeDisk b;
    DiskAPI_SafeDisk safe(&b);
    DiskAPI_Safe2Disk safe2(&b);
    EmulatedDisk d(key1());
    uint8_t buf[1024];
    // Block 0 goes out as address 0x00080000, least significant byte first in CDB bytes 3 to 6,
    // with the block count in byte 7: SafeDisk adds 0x80000 to the block number.
    ASSERT_EQ(safe.readBlockData(d.handle, nullptr, 0, buf, 1), 0u);
    ASSERT_EQ(d.commands().size(), 1u);
    EXPECT_EQ(d.commands()[0].cdb, cdb({0x3C, 0x02, 0x05, 0x00, 0x00, 0x08, 0x00, 0x01}));
    EXPECT_EQ(d.commands()[0].dataInLen, 512u);

    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    d.clear();
    // Two blocks from block 5: address 0x00080005, count 2, data sent unencrypted, so the second
    // 512 bytes land in sector 0x80006.
    ASSERT_EQ(safe.writeBlockData(d.handle, nullptr, 5, data.data(), 2), 0u);
    ASSERT_EQ(d.commands().size(), 1u);
    EXPECT_EQ(d.commands()[0].cdb, cdb({0x3B, 0x05, 0x05, 0x05, 0x00, 0x08, 0x00, 0x02}));
    EXPECT_EQ(d.commands()[0].dataOut, data);  // plain
    EXPECT_EQ(d.disk.blockSector(0x80006), Bytes(data.begin() + 512, data.end()));
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(safe.readBlockData(d.handle, nullptr, 5, buf, 2), 0u);
    EXPECT_EQ(Bytes(buf, buf + 1024), data);

    // The second kind has no offset.
    ASSERT_EQ(safe2.writeBlockData(d.handle, nullptr, 5, data.data(), 1), 0u);
    EXPECT_EQ(d.disk.blockSector(5), Bytes(data.begin(), data.begin() + 512));
    ASSERT_EQ(safe2.readBlockData(d.handle, nullptr, 5, nullptr, 1), 0u);  // read, nothing copied
}

TEST(DiskBlocks, RefusedRequestsSendNothing) {
    BaseAPIEx_SafeDisk b;
    DiskAPI_SafeDisk safe(&b);
    DiskAPI_Safe2Disk safe2(&b);
    EmulatedDisk d(key1());
    std::vector<uint8_t> big(201 * 512);
    // Safe2Disk reads take 1 to 200 blocks, so 201 and 0 are refused, as are a null or zero-count
    // write; none of these reaches the disk.
    EXPECT_EQ(safe2.readBlockData(d.handle, nullptr, 0, big.data(), 201), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe2.readBlockData(d.handle, nullptr, 0, big.data(), 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe2.writeBlockData(d.handle, nullptr, 0, big.data(), 200), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(safe2.writeBlockData(d.handle, nullptr, 0, nullptr, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe2.writeBlockData(d.handle, nullptr, 0, big.data(), 0), COSRet::ARGUMENTBAD);
    // Addresses past 32 bits (with the offset) would reach other sectors.
    EXPECT_EQ(safe.readBlockData(d.handle, nullptr, 0xFFF80000u, big.data(), 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe.writeBlockData(d.handle, nullptr, 0xFFF80000u, big.data(), 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(safe2.readBlockData(d.handle, nullptr, static_cast<size_t>(1) << 32, big.data(), 1), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(d.commands().empty());
    // The last SafeDisk block accepted: 0xFFF7FFFF + 0x80000 = 0xFFFFFFFF, sent as FF FF FF FF,
    // while 0xFFF80000 would need 33 bits.
    ASSERT_EQ(safe.readBlockData(d.handle, nullptr, 0xFFF7FFFFu, big.data(), 1), 0u);
    EXPECT_EQ(d.commands()[0].cdb, cdb({0x3C, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(DiskBlocks, SectorSizeAndUnofferedOperations) {
    BaseAPIEx_TarnVX vx;
    BaseAPIEx_Tarn tarn;
    BaseAPIEx_SafeDisk safe;
    size_t size = 0;
    std::unique_ptr<DiskAPI> fp[] = {std::unique_ptr<DiskAPI>(new DiskAPI_FPDiskBase(&vx, false)),
                                     std::unique_ptr<DiskAPI>(new DiskAPI_FPDiskType3(&vx, true)),
                                     std::unique_ptr<DiskAPI>(new DiskAPI_FPDiskKPWE(&vx))};
    for (auto& a : fp) {
        size = 0;
        // The fingerprint classes report 512 with null handles, so no transfer is involved, and
        // they do not offer block reads or writes.
        EXPECT_EQ(a->getSectorSize(nullptr, nullptr, &size), 0u);
        EXPECT_EQ(size, 512u);
        EXPECT_EQ(a->getSectorSize(nullptr, nullptr, nullptr), COSRet::ARGUMENTBAD);
        uint8_t b[512];
        EXPECT_EQ(a->readBlockData(nullptr, nullptr, 0, b, 1), COSRet::NOT_SUPPORTED);
        EXPECT_EQ(a->writeBlockData(nullptr, nullptr, 0, b, 1), COSRet::NOT_SUPPORTED);
    }
    std::unique_ptr<DiskAPI> other[] = {std::unique_ptr<DiskAPI>(new DiskAPI_Safe2Disk(&safe)),
                                        std::unique_ptr<DiskAPI>(new DiskAPI_SafeDisk(&safe)),
                                        std::unique_ptr<DiskAPI>(new DiskAPI_TarnDisk(&tarn))};
    // The secure and Tarn classes answer getSectorSize with NOT_SUPPORTED.
    for (auto& a : other) EXPECT_EQ(a->getSectorSize(nullptr, nullptr, &size), COSRet::NOT_SUPPORTED);
}

// --- The test COS ------------------------------------------------------------------

TEST(FPDiskTestCOS, ClearCOSRebootsThroughTheControllerBlock) {
    EmulatedDisk d(nullptr);
    BaseAPIEx_TarnVX b;
    DevAPI_FPDiskTestCOS dev(&b);
    uint32_t mask = 7;
    // The supported device-info mask is reported as 0, overwriting the 7 placed there.
    EXPECT_EQ(dev.getSupportedDevInfo(&mask), 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(dev.getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev.getDeviceInfo(d.handle, nullptr, 0, &info), COSRet::NOT_SUPPORTED);
    const uint8_t name[] = "/emulated/fpdisk0";
    EXPECT_EQ(dev.initdevice(d.handle, nullptr, name, sizeof name), 0u);
    EXPECT_TRUE(d.commands().empty());  // initdevice sends nothing

    // clearCOS sends one fixed CDB with no data, and the emulated disk counts it as one reboot.
    ASSERT_EQ(dev.clearCOS(d.handle, nullptr), 0u);
    ASSERT_EQ(d.commands().size(), 1u);
    EXPECT_EQ(d.commands()[0].cdb, cdb({0xFC, 0xC1, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(d.commands()[0].dataOut.empty());
    EXPECT_EQ(d.disk.reboots(), 1u);

    // The operations the test COS does not offer keep the defaults.
    EXPECT_EQ(dev.formatDevice(d.handle, nullptr, 0, nullptr, 0), COSRet::NOT_SUPPORTED);
    size_t len = 32;
    uint8_t buf[32];
    EXPECT_EQ(dev.getChallenge(d.handle, nullptr, buf, &len), COSRet::NOT_SUPPORTED);
    DevAPI_FPDiskTestCOS none(nullptr);
    // Without a binding, initdevice answers BASEAPI_INVALID.
    EXPECT_EQ(none.initdevice(nullptr, nullptr, name, sizeof name), COSRet::BASEAPI_INVALID);
}

TEST(FPDiskTestCOS, RefusedRebootIsReported) {
    EmulatedDisk d(nullptr);
    BaseAPIEx_TarnVX b;
    DevAPI_FPDiskTestCOS dev(&b);
    // The next command ends in a check condition, so clearCOS returns nonzero and the disk records
    // no reboot.
    d.target.checkConditionNext();
    EXPECT_NE(dev.clearCOS(d.handle, nullptr), 0u);
    EXPECT_EQ(d.disk.reboots(), 0u);
}

// --- The registry's secure-disk and test-COS connections over the disk --------------

TEST(DiskCores, ObjectsOfTheBuiltRowsServeTheDisk) {
    {
        EmulatedDisk d(key1());
        COSInstance* inst = nullptr;
        // The number passed to getCOSInstance selects a row of the factory's registry; each
        // instance is released once its checks end.
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 175, &inst), 0u);
        const uint8_t name[] = "/emulated/fpdisk0";
        // initdevice on this object sets the disk's auth mode to 1, the disk's own PIN then
        // verifies through m_authAPI, and block 3 is written to sector 3 with no offset.
        ASSERT_EQ(inst->m_devAPI->initdevice(d.handle, nullptr, name, sizeof name), 0u);
        EXPECT_EQ(d.disk.authMode(), 1);
        const Bytes pin = d.disk.pin();
        EXPECT_EQ(inst->m_authAPI->verifyPIN(d.handle, nullptr, 1, pin.data(), pin.size()), 0u);
        const Bytes data(512, 0xC3);
        ASSERT_EQ(inst->m_diskAPI->writeBlockData(d.handle, nullptr, 3, data.data(), 1), 0u);
        EXPECT_EQ(d.disk.blockSector(3), data);
        COSFactory::releaseCOSInstance(inst);
    }
    {
        EmulatedDisk d(key1());
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 19, &inst), 0u);
        // This object has no auth API, and its block 3 lands at sector 0x80003, the SafeDisk
        // offset.
        EXPECT_EQ(inst->m_authAPI, nullptr);
        const Bytes data(512, 0x3C);
        ASSERT_EQ(inst->m_diskAPI->writeBlockData(d.handle, nullptr, 3, data.data(), 1), 0u);
        EXPECT_EQ(d.disk.blockSector(0x80003), data);
        COSFactory::releaseCOSInstance(inst);
    }
    {
        EmulatedDisk d(nullptr);
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 26, &inst), 0u);
        // clearCOS through this object's device API reboots the emulated disk once.
        ASSERT_EQ(inst->m_devAPI->clearCOS(d.handle, nullptr), 0u);
        EXPECT_EQ(d.disk.reboots(), 1u);
        COSFactory::releaseCOSInstance(inst);
    }
}

}  // namespace

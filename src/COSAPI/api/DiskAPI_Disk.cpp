/*
 * Implements DiskAPI_DiskPartition, the one class behind every disk family. Each public operation
 * checks the row's ops bit, then that the binding and parser exist, then builds a 16-byte CDB and
 * runs one raw read or write through DiskExchange. The rows and lock plans defined here choose the
 * key of each transfer, which areas a lock or unlock reads, the partition entry form and the block
 * offset. Lock, unlock and status read an area page before any control write. Partition reads
 * validate the page's count byte against its size before decoding entries.
 */
#include "DiskAPI_Disk.h"

#include <cstring>

#include "CommUtil.h"
#include "DiskExchange.h"
#include "WipedBuffer.h"

using namespace DiskExchange;

namespace {

// Partition page layout in a 512-byte block: entry count at byte 7, entries from byte 8 at 24 or
// 28 bytes each, and a 4-byte trailer at 508. Entry i of the Le24 form starts at 8 + 24i, so 20
// entries end at byte 487, before the trailer.
constexpr size_t kCountAt = 7;
constexpr size_t kEntriesAt = 8;
constexpr size_t kLe24 = 24;
constexpr size_t kBe28 = 28;
constexpr size_t kTrailerAt = 508;
const uint8_t kTrailer[4] = {0xF6, 0x28, 0x55, 0xAA};
constexpr uint8_t kLockMark = 0xFE;
constexpr uint8_t kOpLock = 0x02;
// Bits 0-4 mark all five Le24 fields. 0x1E leaves out bit 0 because Tarn entries never fill
// ulValue0.
constexpr uint32_t kLe24Mask = 0x1F;
constexpr uint32_t kTarnMask = 0x1E;

// The values match getLockStatus, which reports 0 only for kUnlocked.
enum AreaState { kUnlocked = 0, kLocked = 1, kOther = 2 };

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// The low 32-bit word comes first.
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// Writes the n low-order bytes of v, least significant first. For example, v = 0x0102 with n = 4
// gives 02 01 00 00.
void putLe(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t entrySize(LunEntryForm f) { return f == LunEntryForm::Le24 ? kLe24 : kBe28; }

// Tarn type flags name a partition type when their low nibble is one of the
// four single-bit types.
uint32_t tarnType(uint32_t flags) {
    // For example, flags 0x34 gives 4, while 0x03 gives 0 because 3 is not a single bit.
    const uint32_t t = flags & 0x0F;
    return (t == 1 || t == 2 || t == 4 || t == 8) ? t : 0;
}

// Fingerprint disks: lock reads area 1; unlock 1 is area 2 op 01.
const DiskLockPlan kFPBaseLock = {{1, 0}, LockWhen::NotLocked, {{2, 0x01}, {0, 0}}, false, {2, 0}, true, 512,
                                  DiskCryptSource::Flag};
// Locks like the base plan, but unlock 1 is area 2 op 00 and unlock 2 is area 3 op 01. Lock
// control transfers use the binding's key, not the Flag key.
const DiskLockPlan kFPType3Lock = {{1, 0}, LockWhen::NotLocked, {{2, 0x00}, {3, 0x01}}, false, {2, 0}, true, 512,
                                   DiskCryptSource::Binding};
// Lock reads area 1, then area 2, and writes only at the first area that reads 55 AA. Unlock 1 is
// area 1 op 00, unlock 2 is area 2 op 01, and status reads areas 1 and 2.
const DiskLockPlan kKPWELock = {{1, 2}, LockWhen::Unlocked, {{1, 0x00}, {2, 0x01}}, false, {1, 2}, true, 512,
                                DiskCryptSource::Binding};
// Because anyPartition is set, unlock always uses area 1 op 01 whatever partition is given. There
// are no status areas, no trailer and no pause.
const DiskLockPlan kTarnLock = {{1, 0}, LockWhen::NotLocked, {{1, 0x01}, {1, 0x01}}, true, {0, 0}, false, 0,
                                DiskCryptSource::Binding};

// The fingerprint rows have no block access. The secure rows have only blocks and partition reads.
constexpr uint32_t kFPOps = DISKPART_SECTORSIZE | DISKPART_LOCK | DISKPART_LOCKSTATUS | DISKPART_PARTITIONS;
constexpr uint32_t kSecureOps = DISKPART_BLOCKS | DISKPART_PARTITIONS;

}  // namespace

// Rows with the Flag source get a key only when constructed with useCrypt. Type2 differs from the
// base only by setPartitionInfo.
const DiskPartRow DiskAPI_FPDiskBase::ROW = {"FPDiskBase", kFPOps, DiskCryptSource::Flag, &kFPBaseLock,
                                             LunEntryForm::Le24, 0};
const DiskPartRow DiskAPI_FPDiskType2::ROW = {"FPDiskType2", kFPOps | DISKPART_SETPARTITIONS, DiskCryptSource::Flag,
                                              &kFPBaseLock, LunEntryForm::Le24, 0};
const DiskPartRow DiskAPI_FPDiskType3::ROW = {"FPDiskType3", kFPOps, DiskCryptSource::Flag, &kFPType3Lock,
                                              LunEntryForm::Le24, 0};
const DiskPartRow DiskAPI_FPDiskKPWE::ROW = {"FPDiskKPWE", kFPOps, DiskCryptSource::Binding, &kKPWELock,
                                             LunEntryForm::Le24, 0};
const DiskPartRow DiskAPI_Safe2Disk::ROW = {"Safe2Disk", kSecureOps, DiskCryptSource::Binding, nullptr,
                                            LunEntryForm::Le24, 0};
// Every block address is shifted by 0x80000, so caller lba 0 is disk sector 0x80000.
const DiskPartRow DiskAPI_SafeDisk::ROW = {"SafeDisk", kSecureOps, DiskCryptSource::Binding, nullptr,
                                           LunEntryForm::Le24, 0x80000};
const DiskPartRow DiskAPI_TarnDisk::ROW = {"TarnDisk", DISKPART_LOCK | DISKPART_PARTITIONS, DiskCryptSource::Binding,
                                           &kTarnLock, LunEntryForm::TarnBe28, 0};

// The parser is always created. The Flag key is null when useCrypt is false or the binding is
// null.
DiskAPI_DiskPartition::DiskAPI_DiskPartition(BaseAPIEx_DiskBlock* binding, const DiskPartRow& row, bool useCrypt)
    : m_baseAPI(binding),
      m_parser(new RecvParser_Morvel()),
      m_cryptParam(useCrypt && binding != nullptr ? &binding->m_crypt : nullptr),
      m_sectorSize(SECTOR_SIZE),
      m_lbaOffset(row.lbaOffset),
      m_row(row) {}

DiskAPI_DiskPartition::~DiskAPI_DiskPartition() = default;

// The binding is checked before the parser, so a missing binding reports BASEAPI_INVALID first.
uint32_t DiskAPI_DiskPartition::ready() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_parser) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// The Binding source yields the binding's key whenever a binding exists, regardless of useCrypt.
// The Flag source follows the constructor's choice.
const CmdCryptParam* DiskAPI_DiskPartition::keyOf(DiskCryptSource source) const {
    if (source == DiskCryptSource::Flag) return m_cryptParam;
    return m_baseAPI == nullptr ? nullptr : &m_baseAPI->m_crypt;
}

// --- Sector size and blocks ----------------------------------------------------

uint32_t DiskAPI_DiskPartition::getSectorSize(void*, _cosDeviceContext*, size_t* size) {
    if (!offers(DISKPART_SECTORSIZE)) return COSRet::NOT_SUPPORTED;
    if (size == nullptr) return COSRet::ARGUMENTBAD;
    *size = static_cast<size_t>(m_sectorSize);
    return COSRet::OK;
}

// The disk takes 32-bit addresses and counts: an address that does not fit
// would write other sectors, so it is refused.
uint32_t DiskAPI_DiskPartition::blockAddress(size_t lba, size_t count, uint32_t* sector) const {
    // The 64-bit sum catches any wrap, and the upper bound catches sectors past 32 bits. For
    // example, offset 0x80000 with lba 0xFFFFFFFF gives 0x10007FFFF, which is refused.
    if (count == 0 || count > UINT32_MAX) return COSRet::ARGUMENTBAD;
    const uint64_t first = static_cast<uint64_t>(lba) + m_lbaOffset;
    if (first < m_lbaOffset || first > UINT32_MAX) return COSRet::ARGUMENTBAD;
    *sector = static_cast<uint32_t>(first);
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::readBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, uint8_t* buf,
                                              size_t count) {
    if (!offers(DISKPART_BLOCKS)) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    uint32_t sector = 0;
    ret = blockAddress(lba, count, &sector);
    if (ret != COSRet::OK) return ret;
    // For example, 200 sectors asks for 102400 bytes, the most one read takes.
    if (count > MAX_READ_SECTORS) return COSRet::ARGUMENTBAD;
    const size_t want = count * static_cast<size_t>(m_sectorSize);
    uint8_t cdb[CDB_LEN];
    blockCdb(false, sector, static_cast<uint32_t>(count), cdb);
    WipedBuffer sectors;
    ret = rawRead(m_baseAPI, handle, ctx, cdb, want, nullptr, sectors);
    if (ret != COSRet::OK) return ret;
    // With a null buf the read still runs, its data is dropped and OK is returned.
    if (buf != nullptr) {
        if (sectors.size() < want) return COSRet::RECEIVE_DATA_INVALID;
        std::memcpy(buf, sectors.data(), want);
    }
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::writeBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, const uint8_t* data,
                                               size_t count) {
    if (!offers(DISKPART_BLOCKS)) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (data == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t sector = 0;
    ret = blockAddress(lba, count, &sector);
    if (ret != COSRet::OK) return ret;
    // More than the binding's frame holds: its own answer, without building it.
    if (count > MAX_WRITE_SECTORS) return COSRet::BUFFER_TOO_SMALL;
    uint8_t cdb[CDB_LEN];
    blockCdb(true, sector, static_cast<uint32_t>(count), cdb);
    return rawWrite(m_baseAPI, handle, ctx, cdb, data, count * static_cast<size_t>(m_sectorSize), nullptr);
}

// --- Locks ----------------------------------------------------------------------

uint32_t DiskAPI_DiskPartition::readArea(void* handle, _cosDeviceContext* ctx, uint8_t area,
                                         const CmdCryptParam* key, int* state) {
    uint8_t cdb[CDB_LEN];
    lockStatusCdb(area, cdb);
    WipedBuffer page;
    // Reads one block with the given key. Only its first two bytes decide the state.
    const uint32_t ret = rawRead(m_baseAPI, handle, ctx, cdb, BLOCK, key, page);
    if (ret != COSRet::OK) return ret;
    if (page.size() < 2) return COSRet::RECEIVE_DATA_INVALID;
    if (page[0] == 0x55 && page[1] == 0xAA)
        *state = kUnlocked;
    else if (page[0] == 0xAA && page[1] == 0x55)
        *state = kLocked;
    else
        *state = kOther;
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::writeControl(void* handle, _cosDeviceContext* ctx, uint8_t op) {
    // Callers reach this only after checking that m_row.lock is non-null.
    const DiskLockPlan& plan = *m_row.lock;
    // The rest of the block is zero-filled: FE, then op, then zeros up to the optional trailer.
    uint8_t block[BLOCK] = {kLockMark, op};
    if (plan.trailer) std::memcpy(block + kTrailerAt, kTrailer, sizeof kTrailer);
    const uint32_t ret = rawWrite(m_baseAPI, handle, ctx, kLockControlCdb, block, sizeof block, keyOf(plan.crypt));
    // The pause follows only a successful write. A failed write returns at once.
    if (ret == COSRet::OK && plan.pauseMs > 0) CommUtil_Sleep(static_cast<int>(plan.pauseMs));
    return ret;
}

uint32_t DiskAPI_DiskPartition::lockDisk(void* handle, _cosDeviceContext* ctx, size_t) {
    if (!offers(DISKPART_LOCK) || m_row.lock == nullptr) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    const DiskLockPlan& plan = *m_row.lock;
    // For NotLocked plans, any area not reading AA 55, including unreadable patterns, triggers the
    // write. For Unlocked plans, only 55 AA does. The lock op is the same whichever area matched.
    for (const uint8_t area : plan.lockAreas) {
        if (area == 0) break;
        int state = kOther;
        ret = readArea(handle, ctx, area, keyOf(plan.crypt), &state);
        if (ret != COSRet::OK) return ret;
        const bool write = plan.lockWhen == LockWhen::NotLocked ? state != kLocked : state == kUnlocked;
        if (write) return writeControl(handle, ctx, kOpLock);
    }
    return COSRet::DEV_ALREADY_LOCKED;
}

uint32_t DiskAPI_DiskPartition::unlockDisk(void* handle, _cosDeviceContext* ctx, size_t partition) {
    if (!offers(DISKPART_LOCK) || m_row.lock == nullptr) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    const DiskLockPlan& plan = *m_row.lock;
    // With anyPartition the argument is ignored. Otherwise partition 1 or 2 indexes unlock[]. For
    // example, a base fingerprint disk with partition 2 hits area 0 and is refused.
    DiskLockStep step = plan.unlock[0];
    if (!plan.anyPartition) {
        if (partition != 1 && partition != 2) return COSRet::ARGUMENTBAD;
        step = plan.unlock[partition - 1];
        if (step.area == 0) return COSRet::ARGUMENTBAD;
    }
    int state = kOther;
    ret = readArea(handle, ctx, step.area, keyOf(plan.crypt), &state);
    if (ret != COSRet::OK) return ret;
    // A locked area, or one reading any other pattern, still gets the unlock write.
    if (state == kUnlocked) return COSRet::DEV_ALREADY_UNLOCKED;
    return writeControl(handle, ctx, step.op);
}

uint32_t DiskAPI_DiskPartition::getLockStatus(void* handle, _cosDeviceContext* ctx, size_t partition,
                                              uint8_t* state) {
    if (!offers(DISKPART_LOCKSTATUS) || m_row.lock == nullptr) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    const DiskLockPlan& plan = *m_row.lock;
    if (state == nullptr || (partition != 1 && partition != 2) || plan.statusArea[partition - 1] == 0)
        return COSRet::ARGUMENTBAD;
    int s = kOther;
    // The status read uses the row's key, while lock and unlock use the plan's key. For a Type3
    // disk these are the Flag key and the binding's key respectively.
    ret = readArea(handle, ctx, plan.statusArea[partition - 1], keyOf(m_row.crypt), &s);
    if (ret != COSRet::OK) return ret;
    *state = s == kUnlocked ? 0 : 1;
    return COSRet::OK;
}

// --- Partition tables ---------------------------------------------------------

uint32_t DiskAPI_DiskPartition::readTable(void* handle, _cosDeviceContext* ctx, WipedBuffer& page,
                                          size_t* n) {
    // Tarn rows read the table with their own CDB, but the page layout checks below are shared.
    const bool tarn = m_row.form == LunEntryForm::TarnBe28;
    const uint32_t ret = rawRead(m_baseAPI, handle, ctx, tarn ? kTarnPartitionCdb : kPartitionCdb, BLOCK,
                                 keyOf(m_row.crypt), page);
    if (ret != COSRet::OK) return ret;
    if (page.size() < kEntriesAt) return COSRet::RECEIVE_DATA_INVALID;
    *n = page[kCountAt];
    // More entries than the page holds cannot be read from it.
    if (*n * entrySize(m_row.form) > page.size() - kEntriesAt) return COSRet::RECEIVE_DATA_INVALID;
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::getPartitionInfo(void* handle, _cosDeviceContext* ctx, _COSAPI_LunInfo* entries,
                                                 size_t* count) {
    if (!offers(DISKPART_PARTITIONS)) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    if (m_row.form == LunEntryForm::TarnBe28) {
        // A null entries pointer is a count query, answered by the Tarn overload without decoding.
        if (entries == nullptr) return getPartitionInfo(handle, ctx, static_cast<_TarnUSBDevLunInfo*>(nullptr), count);
        _TarnUSBDevLunInfoAll all{};
        // This path holds at most 4 entries. If the disk reports more, BUFFER_TOO_SMALL is
        // returned here without updating the caller's count.
        ret = getAllPartitionInfo(handle, ctx, &all);
        if (ret != COSRet::OK) return ret;
        const size_t n = static_cast<size_t>(all.ullCount);
        if (*count < n) {
            *count = n;
            return COSRet::BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < n; ++i) {
            const _TarnUSBDevLunInfo& t = all.aLunInfo[i];
            _COSAPI_LunInfo& e = entries[i];
            e.ulValidMask = kTarnMask;
            // ulValue0 is left untouched, matching the mask that excludes it.
            e.ulType = tarnType(t.ulTypeFlags);
            e.ullValue1 = t.ulValue1;
            e.ullValue2 = t.ulValue2;
            e.ullSectorSize = SECTOR_SIZE;
        }
        *count = n;
        return COSRet::OK;
    }
    WipedBuffer page;
    size_t n = 0;
    ret = readTable(handle, ctx, page, &n);
    if (ret != COSRet::OK) return ret;
    // With null entries, only the count is returned.
    if (entries == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    // The needed count comes back with BUFFER_TOO_SMALL, so the caller can retry with room.
    if (*count < n) {
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = page.data() + kEntriesAt + kLe24 * i;
        _COSAPI_LunInfo& e = entries[i];
        e.ulValidMask = kLe24Mask;
        e.ulValue0 = le32(p);
        e.ulType = le32(p + 4);
        e.ullValue1 = le64(p + 8);
        e.ullValue2 = le64(p + 16);
        e.ullSectorSize = SECTOR_SIZE;
    }
    *count = n;
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::getPartitionInfo(void* handle, _cosDeviceContext* ctx, _TarnUSBDevLunInfo* entries,
                                                 size_t* count) {
    // Only TarnBe28 rows answer. Other rows get NOT_SUPPORTED even if they offer partitions.
    if (!offers(DISKPART_PARTITIONS) || m_row.form != LunEntryForm::TarnBe28) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer page;
    size_t n = 0;
    ret = readTable(handle, ctx, page, &n);
    if (ret != COSRet::OK) return ret;
    if (entries == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    if (*count < n) {
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = page.data() + kEntriesAt + kBe28 * i;
        _TarnUSBDevLunInfo& e = entries[i];
        e.ulValue1 = be32(p);
        e.ulValue2 = be32(p + 4);
        e.ulTypeFlags = be32(p + 8);
        // The 16 trailing bytes are copied as sent, without byte-order conversion.
        std::memcpy(e.abExtra, p + 12, sizeof e.abExtra);
    }
    *count = n;
    return COSRet::OK;
}

uint32_t DiskAPI_DiskPartition::getAllPartitionInfo(void* handle, _cosDeviceContext* ctx, _TarnUSBDevLunInfoAll* all) {
    if (all == nullptr) return COSRet::ARGUMENTBAD;
    // The capacity is set first. It stays at 4 if the read fails with anything other than OK or
    // BUFFER_TOO_SMALL.
    all->ullCount = TARN_ALL_ENTRIES;
    size_t count = TARN_ALL_ENTRIES;
    const uint32_t ret = getPartitionInfo(handle, ctx, all->aLunInfo, &count);
    if (ret == COSRet::OK || ret == COSRet::BUFFER_TOO_SMALL) all->ullCount = count;
    return ret;
}

uint32_t DiskAPI_DiskPartition::setPartitionInfo(void* handle, _cosDeviceContext* ctx, const _COSAPI_LunInfo* entries,
                                                 size_t count) {
    if (!offers(DISKPART_SETPARTITIONS)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (entries == nullptr || count == 0) return COSRet::ARGUMENTBAD;
    // The cap keeps the count within one byte and keeps the entries clear of the trailer at 508.
    if (count > MAX_SET_ENTRIES) return COSRet::IN_DATA_INVALID;
    // Unused entry slots and header bytes go out as zeros.
    uint8_t block[BLOCK] = {0};
    block[kCountAt] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = block + kEntriesAt + kLe24 * i;
        putLe(p, entries[i].ulValue0, 4);
        putLe(p + 4, entries[i].ulType, 4);
        putLe(p + 8, entries[i].ullValue1, 8);
        putLe(p + 16, entries[i].ullValue2, 8);
    }
    std::memcpy(block + kTrailerAt, kTrailer, sizeof kTrailer);
    // The table write always uses the binding's key, even on a Flag-source row such as Type2.
    return rawWrite(m_baseAPI, handle, ctx, kSetPartitionCdb, block, sizeof block, keyOf(DiskCryptSource::Binding));
}

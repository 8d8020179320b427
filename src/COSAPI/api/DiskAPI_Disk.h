// Partitions, locks and blocks of the fingerprint, secure and Tarn disks.
//
// One class, DiskAPI_DiskPartition, holds every operation; a row per named
// class says which it offers, where the key of its transfers comes from, how
// its disk locks and unlocks areas (a lock plan), the form of the partition
// entries and the sector offset of the block area. The named classes are
// thin: a typed constructor and their row.
//
// Every exchange is a raw write or raw read of the disk binding with a
// 16-byte vendor CDB and 512-byte blocks (DiskExchange):
//   lock state    3C 04 05 .. area .. 01 .. 4F   bytes 0-1: AA 55 locked, 55 AA unlocked
//   lock control  3B 09 03 .. 01 .. 4F           FE op 0.. [F6 28 55 AA at 508]
//   partitions    3C 04 02                       byte 7 n, from 8 n entries of 24 bytes (LE)
//   partitions    3C 04 02 .. 01 .. 4F (Tarn)    byte 7 n, from 8 n entries of 28 bytes (BE)
//   set table     3B 08                          the same page, F6 28 55 AA at 508
//   blocks        3C 02 05 / 3B 05 05 LE32 lba LE32 count, plain
// A lock is a read of the area followed by a write; nothing on the host holds
// the disk between the two (the disk decides).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "DevAPI_Disk.h"
#include "DiskAPI.h"
#include "RecvParser.h"
#include "WipedBuffer.h"

// A Tarn disk's own partition entry (28 bytes big-endian on the wire; the
// numbers in host order here, abExtra as sent).
struct _TarnUSBDevLunInfo {
    uint32_t ulValue1;
    uint32_t ulValue2;
    uint32_t ulTypeFlags;
    uint8_t abExtra[16];
};

struct _TarnUSBDevLunInfoAll {
    uint64_t ullCount;  // capacity on entry (set to 4 by getAllPartitionInfo), count on return
    _TarnUSBDevLunInfo aLunInfo[4];
};

enum class LunEntryForm : uint8_t {
    Le24,      // A(32) B(32) C(64) D(64), little-endian
    TarnBe28,  // value1(32) value2(32) type flags(32) extra(16 bytes), big-endian
};

// When a lock write goes to an area.
enum class LockWhen : uint8_t {
    NotLocked,  // the area does not read AA 55
    Unlocked,   // the area reads 55 AA
};

struct DiskLockStep {
    uint8_t area;  // 0: the partition is refused (ARGUMENTBAD)
    uint8_t op;
};

// How a disk locks and unlocks. Areas are read in order; the first one that
// matches `lockWhen` gets the lock write, none gives DEV_ALREADY_LOCKED.
struct DiskLockPlan {
    uint8_t lockAreas[2];        // 0 ends the list
    LockWhen lockWhen;
    DiskLockStep unlock[2];      // partition 1, 2
    bool anyPartition;           // the partition argument is not used: unlock[0]
    uint8_t statusArea[2];       // getLockStatus of partition 1, 2 (0: refused)
    bool trailer;                // F6 28 55 AA at 508 of the control block
    uint32_t pauseMs;            // after a successful control write
    DiskCryptSource crypt;       // key of the lock and unlock transfers
};

enum DiskPartOps : uint32_t {
    DISKPART_SECTORSIZE = 1u << 0,     // getSectorSize: 512
    DISKPART_BLOCKS = 1u << 1,         // readBlockData, writeBlockData
    DISKPART_LOCK = 1u << 2,           // lockDisk, unlockDisk
    DISKPART_LOCKSTATUS = 1u << 3,     // getLockStatus
    DISKPART_PARTITIONS = 1u << 4,     // getPartitionInfo
    DISKPART_SETPARTITIONS = 1u << 5,  // setPartitionInfo
};

struct DiskPartRow {
    const char* name;
    uint32_t ops;            // DiskPartOps
    DiskCryptSource crypt;   // key of the lock-state and partition-table transfers
    const DiskLockPlan* lock;
    LunEntryForm form;
    uint64_t lbaOffset;      // added to the caller's block address
};

class DiskAPI_DiskPartition : public DiskAPI {
public:
    static constexpr uint64_t SECTOR_SIZE = 512;
    static constexpr size_t MAX_READ_SECTORS = 200;   // the binding's receive buffer
    static constexpr size_t MAX_WRITE_SECTORS = 199;  // the binding's frame, CDB included
    static constexpr size_t MAX_SET_ENTRIES = 20;     // 8 + 20 x 24 bytes before the trailer
    static constexpr size_t TARN_ALL_ENTRIES = 4;

    ~DiskAPI_DiskPartition() override;

    const DiskPartRow& row() const { return m_row; }

    uint32_t readBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, uint8_t* buf, size_t count) override;
    uint32_t writeBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, const uint8_t* data,
                            size_t count) override;
    uint32_t getSectorSize(void* handle, _cosDeviceContext* ctx, size_t* size) override;
    uint32_t lockDisk(void* handle, _cosDeviceContext* ctx, size_t partition) override;
    uint32_t unlockDisk(void* handle, _cosDeviceContext* ctx, size_t partition) override;
    uint32_t getPartitionInfo(void* handle, _cosDeviceContext* ctx, _COSAPI_LunInfo* entries,
                              size_t* count) override;
    uint32_t setPartitionInfo(void* handle, _cosDeviceContext* ctx, const _COSAPI_LunInfo* entries,
                              size_t count) override;
    uint32_t getLockStatus(void* handle, _cosDeviceContext* ctx, size_t partition, uint8_t* state) override;

    // The Tarn disks' own entries (TarnBe28 rows only).
    uint32_t getPartitionInfo(void* handle, _cosDeviceContext* ctx, _TarnUSBDevLunInfo* entries, size_t* count);
    uint32_t getAllPartitionInfo(void* handle, _cosDeviceContext* ctx, _TarnUSBDevLunInfoAll* all);

    BaseAPIEx_DiskBlock* m_baseAPI;  // borrowed
    std::unique_ptr<RecvParser_Morvel> m_parser;
    const CmdCryptParam* m_cryptParam;  // the Flag rows' key: the binding's when useCrypt, else null
    const uint64_t m_sectorSize;
    const uint64_t m_lbaOffset;

protected:
    DiskAPI_DiskPartition(BaseAPIEx_DiskBlock* binding, const DiskPartRow& row, bool useCrypt);

private:
    bool offers(uint32_t op) const { return (m_row.ops & op) != 0; }
    uint32_t ready() const;
    const CmdCryptParam* keyOf(DiskCryptSource source) const;
    // 0 unlocked (55 AA), 1 locked (AA 55), 2 anything else.
    uint32_t readArea(void* handle, _cosDeviceContext* ctx, uint8_t area, const CmdCryptParam* key, int* state);
    uint32_t writeControl(void* handle, _cosDeviceContext* ctx, uint8_t op);
    // The partition page: its entry count and the page.
    uint32_t readTable(void* handle, _cosDeviceContext* ctx, WipedBuffer& page, size_t* n);
    uint32_t blockAddress(size_t lba, size_t count, uint32_t* sector) const;

    const DiskPartRow m_row;
};

class DiskAPI_FPDiskBase : public DiskAPI_DiskPartition {
public:
    static const DiskPartRow ROW;
    DiskAPI_FPDiskBase(BaseAPIEx_TarnVX* binding, bool useCrypt) : DiskAPI_DiskPartition(binding, ROW, useCrypt) {}

protected:
    DiskAPI_FPDiskBase(BaseAPIEx_TarnVX* binding, bool useCrypt, const DiskPartRow& row)
        : DiskAPI_DiskPartition(binding, row, useCrypt) {}
};

class DiskAPI_FPDiskType1 : public DiskAPI_FPDiskBase {
public:
    using DiskAPI_FPDiskBase::DiskAPI_FPDiskBase;
};

// Adds setPartitionInfo.
class DiskAPI_FPDiskType2 : public DiskAPI_FPDiskBase {
public:
    static const DiskPartRow ROW;
    DiskAPI_FPDiskType2(BaseAPIEx_TarnVX* binding, bool useCrypt) : DiskAPI_FPDiskBase(binding, useCrypt, ROW) {}
};

// Its own lock and unlock: unlock 1 is area 2 op 00, unlock 2 area 3 op 01.
class DiskAPI_FPDiskType3 : public DiskAPI_FPDiskBase {
public:
    static const DiskPartRow ROW;
    DiskAPI_FPDiskType3(BaseAPIEx_TarnVX* binding, bool useCrypt) : DiskAPI_FPDiskBase(binding, useCrypt, ROW) {}
};

class DiskAPI_FPDiskKPWE : public DiskAPI_DiskPartition {
public:
    static const DiskPartRow ROW;
    explicit DiskAPI_FPDiskKPWE(BaseAPIEx_Tarn* binding) : DiskAPI_DiskPartition(binding, ROW, true) {}
};

class DiskAPI_Safe2Disk : public DiskAPI_DiskPartition {
public:
    static const DiskPartRow ROW;
    explicit DiskAPI_Safe2Disk(BaseAPIEx_SafeDisk* binding) : DiskAPI_DiskPartition(binding, ROW, true) {}
};

// Blocks start 0x80000 sectors into the disk.
class DiskAPI_SafeDisk : public DiskAPI_DiskPartition {
public:
    static const DiskPartRow ROW;
    explicit DiskAPI_SafeDisk(BaseAPIEx_SafeDisk* binding) : DiskAPI_DiskPartition(binding, ROW, true) {}
};

class DiskAPI_TarnDisk : public DiskAPI_DiskPartition {
public:
    static const DiskPartRow ROW;
    explicit DiskAPI_TarnDisk(BaseAPIEx_Tarn* binding) : DiskAPI_DiskPartition(binding, ROW, true) {}
};

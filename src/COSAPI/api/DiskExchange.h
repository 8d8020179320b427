// The three kinds of exchange the disk API objects make through a disk
// binding (BaseAPIEx_SafeDisk, BaseAPIEx_Tarn, BaseAPIEx_TarnVX):
//
// - raw write: a 16-byte vendor CDB followed by whole 512-byte units, sent as
//   they are (AES-256-ECB under the key record when one is given);
// - raw read: a 16-byte vendor CDB answered by `len` bytes, returned whole
//   (decrypted when a key record is given);
// - Morvel command: a command byte and data framed into the disk's control
//   block, sent behind the binding's own buffer CDBs; the answer's state and
//   type bytes decide the result (RecvParser_Morvel).
//
// The CDBs of the vendor pages and channel commands live here as data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx_DiskBlock.h"
#include "CmdControlParam.h"
#include "CmdCryptParam.h"
#include "WipedBuffer.h"

namespace DiskExchange {

constexpr size_t BLOCK = 512;
constexpr size_t CDB_LEN = 16;
using Cdb = uint8_t[CDB_LEN];

// Fingerprint-disk and secure-disk CDBs.
extern const Cdb kChannelCdb;      // 3B 03 05 .. 01 4F 00: AA 55 open, 55 AA close
extern const Cdb kLoaderCdb;       // 3B 01: "BOOTROM"
extern const Cdb kWriteSnCdb;      // 3B 04 00
extern const Cdb kChallengeCdb;    // 3C 06 01
extern const Cdb kSerialCdb;       // 3C 03 00
extern const Cdb kVersionNameCdb;  // 3C 05 01
// Tarn CDBs (01 at byte 8, 4F at byte 14).
extern const Cdb kTarnRandomCdb;   // 3C 06 01
extern const Cdb kTarnAuthCdb;     // 3B 07 01
extern const Cdb kTarnInfoCdb;     // 3C 05 01

// Partition tables, lock areas and blocks.
extern const Cdb kLockControlCdb;     // 3B 09 03 .. 01 .. 4F: FE op
extern const Cdb kPartitionCdb;       // 3C 04 02: 24-byte entries
extern const Cdb kTarnPartitionCdb;   // 3C 04 02 .. 01 .. 4F: 28-byte entries
extern const Cdb kSetPartitionCdb;    // 3B 08

// 3B 07 01 mode: host authentication.
void authCdb(uint8_t mode, uint8_t* cdb);
// 3B 05 00 / 3C 02 00 with LE32 sector and LE32 count at bytes 3 and 7.
void isoCdb(bool write, uint32_t sector, uint32_t count, uint8_t* cdb);

// 3C 04 05 .. area .. 01 .. 4F: the lock state of a disk area.
void lockStatusCdb(uint8_t area, uint8_t* cdb);
// 3B 05 05 / 3C 02 05 with LE32 lba and LE32 count: the secure disks' blocks.
void blockCdb(bool write, uint32_t lba, uint32_t count, uint8_t* cdb);

// Blocks and answers travel in WipedBuffers: PINs, keys and the secure
// disks' sectors pass through them.
//
// Raw write of `len` bytes zero padded to whole 512-byte units.
uint32_t rawWrite(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, const uint8_t* cdb, const uint8_t* data,
                  size_t len, const CmdCryptParam* crypt);
// Raw read of `len` bytes into `out` (what the disk sent, at most `len`).
uint32_t rawRead(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, const uint8_t* cdb, size_t len,
                 const CmdCryptParam* crypt, WipedBuffer& out);
// Morvel command; the answer data goes to `answer` when given. `control`
// null: no control record (the binding still waits through a busy disk).
uint32_t morvel(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                const CmdCryptParam* crypt, const CmdControlParam* control, WipedBuffer* answer);

}  // namespace DiskExchange

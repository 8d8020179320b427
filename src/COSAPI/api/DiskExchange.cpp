/*
 * Builds the 16-byte vendor CDBs and runs the three disk exchanges through a BaseAPIEx_DiskBlock
 * binding. Every CDB builder zeroes all CDB_LEN bytes first and then sets its fixed bytes, so any
 * byte it does not set is zero. rawWrite pads the data to whole BLOCK units, wraps it with command
 * byte 0x00 and sends it behind the caller's CDB. rawRead asks for a given length and returns the
 * answer's data unchecked. morvel sends a framed command, waits for the answer and maps the
 * answer's state through RecvParser_Morvel. The calls share no state, so they may be made in any
 * order.
 */
#include "DiskExchange.h"

#include <cstring>

#include "COSCommon.h"
#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"
#include "WipedBuffer.h"

namespace DiskExchange {

// The fixed CDBs are defined here and declared extern in the header; each has CDB_LEN bytes, and
// any byte not listed is zero.
const Cdb kChannelCdb = {0x3B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};
const Cdb kLoaderCdb = {0x3B, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kWriteSnCdb = {0x3B, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kChallengeCdb = {0x3C, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kSerialCdb = {0x3C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kVersionNameCdb = {0x3C, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kTarnRandomCdb = {0x3C, 0x06, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0x00};
const Cdb kTarnAuthCdb = {0x3B, 0x07, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0x00};
const Cdb kTarnInfoCdb = {0x3C, 0x05, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0x00};
const Cdb kLockControlCdb = {0x3B, 0x09, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0x00};
const Cdb kPartitionCdb = {0x3C, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Cdb kTarnPartitionCdb = {0x3C, 0x04, 0x02, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0x00};
const Cdb kSetPartitionCdb = {0x3B, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

// Writes v least significant byte first into four bytes at p; for example 0x01020304 gives 04 03
// 02 01.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Marks the parameter as a raw exchange and fixes its CDB length at CDB_LEN; rawWrite and rawRead
// both depend on this.
void setRaw(ProtocalParam_Tarn& p, const uint8_t* cdb) {
    p.rawData = 1;
    p.cdb = cdb;
    p.cdbLen = CDB_LEN;
}

}  // namespace

// The caller must provide CDB_LEN writable bytes; the mode goes in byte 3.
void authCdb(uint8_t mode, uint8_t* cdb) {
    std::memset(cdb, 0, CDB_LEN);
    cdb[0] = 0x3B;
    cdb[1] = 0x07;
    cdb[2] = 0x01;
    cdb[3] = mode;
}

namespace {

// 3B 05 / 3C 02 with the buffer byte, LE32 sector and LE32 count.
void sectorCdb(bool write, uint8_t buffer, uint32_t sector, uint32_t count, uint8_t* cdb) {
    // The memset leaves bytes 11 to 15 zero. For sector 1 and count 2, bytes 3 to 6 are 01 00 00
    // 00 and bytes 7 to 10 are 02 00 00 00.
    std::memset(cdb, 0, CDB_LEN);
    cdb[0] = write ? 0x3B : 0x3C;
    cdb[1] = write ? 0x05 : 0x02;
    cdb[2] = buffer;
    putLe32(cdb + 3, sector);
    putLe32(cdb + 7, count);
}

}  // namespace

// Buffer byte 0x00.
void isoCdb(bool write, uint32_t sector, uint32_t count, uint8_t* cdb) { sectorCdb(write, 0x00, sector, count, cdb); }

// Same layout as isoCdb, but with buffer byte 0x05.
void blockCdb(bool write, uint32_t lba, uint32_t count, uint8_t* cdb) { sectorCdb(write, 0x05, lba, count, cdb); }

// Sets only the fixed bytes and the area byte (byte 6); every other byte stays zero.
void lockStatusCdb(uint8_t area, uint8_t* cdb) {
    std::memset(cdb, 0, CDB_LEN);
    cdb[0] = 0x3C;
    cdb[1] = 0x04;
    cdb[2] = 0x05;
    cdb[6] = area;
    cdb[8] = 0x01;
    cdb[14] = 0x4F;
}

// Takes a null binding as BASEAPI_INVALID before anything is allocated or sent.
uint32_t rawWrite(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, const uint8_t* cdb, const uint8_t* data,
                  size_t len, const CmdCryptParam* crypt) {
    if (b == nullptr) return COSRet::BASEAPI_INVALID;
    // Rounds up to whole units, and an empty write still sends one unit: len 0 gives 512 zero
    // bytes and len 513 gives 1024 bytes. The padding is the buffer's initial zeros.
    const size_t units = len == 0 ? 1 : (len + BLOCK - 1) / BLOCK;
    WipedBuffer block(units * BLOCK, 0);
    // data is read only when len is above zero, so a null data pointer is accepted with len 0.
    if (len > 0) std::memcpy(block.data(), data, len);
    CmdSet_Morvel cmd;
    // A failed compose returns before anything is sent.
    uint32_t ret = cmd.compose(0x00, block.data(), block.size());
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn p;
    setRaw(p, cdb);
    // Sent with no control record.
    return b->sendOutput(handle, ctx, crypt, nullptr, &p, &cmd);
}

uint32_t rawRead(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, const uint8_t* cdb, size_t len,
                 const CmdCryptParam* crypt, WipedBuffer& out) {
    // Unlike morvel, the answer's state bytes are not passed to RecvParser_Morvel; the caller
    // receives whatever data arrived.
    if (b == nullptr) return COSRet::BASEAPI_INVALID;
    CmdSet_Morvel answer;
    uint32_t ret = answer.resetInData();
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn p;
    setRaw(p, cdb);
    p.hasReadLen = 1;
    // Tells the binding how many bytes the CDB asks for.
    p.readLen = len;
    ret = b->sendInput(handle, ctx, crypt, nullptr, &p, &answer);
    if (ret != COSRet::OK) return ret;
    // out is replaced only on success; after a failure it keeps its earlier contents.
    out.assign(answer.m_inData, answer.m_inData + answer.m_inLen);
    return COSRet::OK;
}

// A transport failure from sendCommand is returned as it is. Otherwise the result is the answer's
// command and result bytes mapped to a COSRet.
uint32_t morvel(BaseAPIEx_DiskBlock* b, void* handle, void* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                const CmdCryptParam* crypt, const CmdControlParam* control, WipedBuffer* answerOut) {
    if (b == nullptr) return COSRet::BASEAPI_INVALID;
    CmdSet_Morvel request, answer;
    uint32_t ret = request.compose(cmd, data, len);
    if (ret != COSRet::OK) return ret;
    ret = answer.resetInData();
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn p;
    ret = b->sendCommand(handle, ctx, crypt, control, &p, &request, &answer);
    if (ret != COSRet::OK) return ret;
    ret = RecvParser_Morvel::receiveData2COSRet(answer.m_cmd, answer.m_result);
    // The answer data is copied only when the mapped result is OK; a null answerOut discards it.
    if (ret == COSRet::OK && answerOut != nullptr) answerOut->assign(answer.m_inData, answer.m_inData + answer.m_inLen);
    return ret;
}

}  // namespace DiskExchange

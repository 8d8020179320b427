/*
 * Runs commands to the disk families as a SCSI write of one wrapped block, followed by reads of
 * the answer, with a per-family rule for how much is read. sendCommand puts the fixed write and
 * read CDBs into a copy of the caller's record, then calls sendOutput and sendInput in turn.
 * sendInput calls sendInputCore and unwraps the result, repeating while the codec reports a
 * pending answer until m_busyPollMs, measured by m_clockMs, has passed. Transport codes are
 * converted with COSCommon_DeviceIoRetConvert.
 */
#include "BaseAPIEx_DiskBlock.h"

#include <chrono>
#include <cstring>

#include "COSCommon.h"
#include "CmdProtocal_DiskBlock.h"
#include "VendorConstants.h"
#include "WipedBuffer.h"

const uint8_t BaseAPIEx_DiskBlock::m_thirdPartyWrite[CDB_LEN] = {0x3B, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x4F, 0x00};
const uint8_t BaseAPIEx_DiskBlock::m_thirdPartyRead[CDB_LEN] = {0x3C, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x4F, 0x00};

namespace {

// Returns milliseconds of the monotonic clock; only the difference between two readings is ever
// used.
uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// The binding takes ownership of codec, and the poll bound comes from the vendor disk settings.
BaseAPIEx_DiskBlock::BaseAPIEx_DiskBlock(CmdProtocal* codec, const uint8_t* key, ReadRule rule)
    : m_busyPollMs(vendorDiskSettings().busyPollMs), m_clockMs(steadyMs), m_readRule(rule) {
    m_protocol.reset(codec);
    setDefaultKey(key);
}

BaseAPIEx_DiskBlock::~BaseAPIEx_DiskBlock() = default;

void BaseAPIEx_DiskBlock::setDefaultKey(const uint8_t* key) {
    // Zeroing the whole key field first ensures nothing of an earlier key is left past the
    // kDiskKeyLen bytes set below.
    std::memset(m_crypt.m_key, 0, sizeof m_crypt.m_key);
    m_crypt.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, key, kDiskKeyLen, nullptr, 0);
    m_crypt.m_ivLen = 0;
}

uint64_t BaseAPIEx_DiskBlock::readLength(const ProtocalParam_Tarn& param) const {
    // For example, a Tarn record with hasReadLen 0 and readLen 4096 reads 512 bytes, while a
    // secure-disk record reads 4096.
    if (m_readRule == ReadRule::ParamAlways || param.hasReadLen != 0) return param.readLen;
    return BLOCK_READ_LEN;
}

uint32_t BaseAPIEx_DiskBlock::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                         const CmdControlParam* /*control*/, ProtocalParam_Tarn* param,
                                         const CmdSet* command) {
    if (!m_protocol || param == nullptr || command == nullptr) return COSRet::ARGUMENTBAD;
    // The value 1 marks the write step for the codec; sendInputCore sets 0.
    param->direction = 1;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_WRITE;
    WipedBuffer frame(FRAME_CAPACITY);
    size_t len = frame.size();
    ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    WipedBuffer reply(FRAME_CAPACITY);
    size_t replyLen = reply.size();
    const uint32_t io =
        DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), len, reply.data(), &replyLen);
    // The disk's reply bytes are never looked at; only the transport code decides the result.
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BaseAPIEx_DiskBlock::sendInputCore(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                            const CmdControlParam* /*control*/, ProtocalParam_Tarn* param,
                                            CmdSet* answer, uint8_t* out, size_t* ioLen) {
    if (!m_protocol || param == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    param->direction = 0;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_READ;
    WipedBuffer frame(FRAME_CAPACITY);
    size_t frameLen = frame.size();
    // The read step's frame is wrapped from answer, with direction 0.
    ret = m_protocol->wrapCmd(crypt, param, answer, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    // The answer is read into a buffer of FRAME_CAPACITY bytes: a longer read
    // cannot be taken.
    const uint64_t want = readLength(*param);
    // For example, a readLen of 200000 is refused before anything is sent.
    if (want > FRAME_CAPACITY) return COSRet::DATA_LEN_ERROR;
    WipedBuffer buffer(FRAME_CAPACITY);
    size_t got = static_cast<size_t>(want);
    const uint32_t io =
        DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), frameLen, buffer.data(), &got);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    // got goes in as the requested length and may come back larger, so the clamp keeps the copy
    // within want.
    if (got > want) got = static_cast<size_t>(want);  // never more than was asked for
    // With out null, only the length is reported; a short *ioLen returns BUFFER_TOO_SMALL and
    // leaves *ioLen unchanged.
    if (out != nullptr) {
        if (*ioLen < got) return COSRet::BUFFER_TOO_SMALL;
        if (got > 0) std::memcpy(out, buffer.data(), got);
    }
    *ioLen = got;
    return COSRet::OK;
}

uint32_t BaseAPIEx_DiskBlock::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                        const CmdControlParam* control, ProtocalParam_Tarn* param, CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    // When no control record is passed, the read polls.
    const bool poll = control == nullptr || control->m_pollBusy != 0;
    WipedBuffer buffer(FRAME_CAPACITY);
    const uint64_t start = m_clockMs();
    for (;;) {
        size_t len = buffer.size();
        uint32_t ret = sendInputCore(device, cosCtx, crypt, control, param, answer, buffer.data(), &len);
        if (ret != COSRet::OK) return ret;
        ret = m_protocol->unwrapCmd(crypt, param, buffer.data(), len, answer);
        // Any other result, or a pending one when not polling, goes back to the caller as it is.
        if (ret != COSRet::DEV_RESPONSE_PENDING || !poll) return ret;
        // The bound is checked after each attempt, so at least one read happens, and the next read
        // follows with no pause. For example, with a bound of 3000 and a start of 1000, a pending
        // answer at 4001 gives 3001 > 3000 and DEV_TIMEOUT.
        if (m_clockMs() - start > m_busyPollMs) return COSRet::DEV_TIMEOUT;
    }
}

uint32_t BaseAPIEx_DiskBlock::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* control, ProtocalParam_Tarn* param,
                                          const CmdSet* command, CmdSet* answer) {
    if (param == nullptr) return COSRet::ARGUMENTBAD;
    // Only rawData and the read-length fields are carried over, so the caller's own cdb and
    // direction stay untouched.
    ProtocalParam_Tarn copy;
    copy.rawData = param->rawData;
    copy.hasReadLen = param->hasReadLen;
    copy.readLen = param->readLen;
    copy.cdb = m_thirdPartyWrite;
    copy.cdbLen = CDB_LEN;
    uint32_t ret = sendOutput(device, cosCtx, crypt, control, &copy, command);
    if (ret != COSRet::OK) return ret;
    copy.cdb = m_thirdPartyRead;
    copy.cdbLen = CDB_LEN;
    // Secure disks read one 512-byte block for the answer, whatever readLen the caller set.
    if (m_readRule == ReadRule::ParamAlways) copy.readLen = BLOCK_READ_LEN;
    return sendInput(device, cosCtx, crypt, control, &copy, answer);
}

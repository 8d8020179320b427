/*
 * Serial-line steps shared by the serial bindings. context turns the caller's COS context into a
 * transfer context in read or write mode. readSetup checks the arguments, builds a read context
 * and asks the codec how many sync bytes it needs, which must fit in the answer head. read
 * performs one raw read of n bytes. wrapAndWrite has the codec wrap a command into a frame, with
 * an optional two-byte FF wake-up prefix, writes it in one transfer and wipes the frame's bytes
 * afterwards.
 */
#include "SerialLine.h"

#include "BaseAPIEx.h"
#include "COSCommon.h"
#include "WipedBuffer.h"

namespace SerialLine {

uint32_t context(void* ctx, uint32_t mode, _deviceContext* dc)
{
    uint32_t ret = BaseAPIEx::init_devctx(static_cast<const _cosDeviceContext*>(ctx), dc);
    // A failure to build the context is returned as it is, and the mode is left unset.
    if (ret != COSRet::OK) return ret;
    dc->mode = mode;
    return COSRet::OK;
}

uint32_t readSetup(CmdProtocal* codec, void* ctx, const CmdSet* answer, size_t headLen, _deviceContext* dc,
                   size_t* syncLen)
{
    if (codec == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t ret = context(ctx, DEVCTX_MODE_READ, dc);
    if (ret != COSRet::OK) return ret;
    ret = codec->getSyncByteLen(syncLen);
    if (ret != COSRet::OK) return ret;
    // The sync bytes must fit in the head read: sync 2 with head 6 passes, sync 8 with head 6
    // gives ARGUMENTBAD. *syncLen is set either way.
    return *syncLen <= headLen ? COSRet::OK : COSRet::ARGUMENTBAD;
}

uint32_t read(void* dev, const _deviceContext& dc, uint8_t* out, size_t n)
{
    // A zero-length read returns at once, without touching the device.
    if (n == 0) return COSRet::OK;
    size_t len = n;
    uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(dev), &dc, nullptr, 0, out, &len);
    // A nonzero transport status becomes a COS code.
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t wrapAndWrite(CmdProtocal* codec, void* dev, void* ctx, const CmdCryptParam* crypt, ProtocalParam* param,
                      const CmdSet* command, bool wakeUp, WipedBuffer& frame)
{
    if (codec == nullptr || command == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = context(ctx, DEVCTX_MODE_WRITE, &dc);
    if (ret != COSRet::OK) return ret;
    // The frame's bytes are wiped when the write is done, and only those.
    WipeAtExit wipe{&frame};
    uint8_t* p = frame.room(FRAME_CAPACITY);
    const size_t prefix = wakeUp ? 2 : 0;
    // Both bytes are always set; without wake-up the codec writes its frame over them from p.
    p[0] = p[1] = 0xFF;
    // The wrap gets the room left after the prefix: FRAME_CAPACITY - 2 with wake-up.
    size_t len = FRAME_CAPACITY - prefix;
    ret = codec->wrapCmd(crypt, param, command, p + prefix, &len);
    // A wrap that failed may have left anything in the buffer.
    frame.written(ret == COSRet::OK ? prefix + len : 0, ret == COSRet::OK ? prefix + len : FRAME_CAPACITY);
    if (ret != COSRet::OK) return ret;
    // One transfer carries the prefix and the frame together, with no read.
    uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(dev), &dc, p, prefix + len, nullptr, nullptr);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t wrapAndWrite(CmdProtocal* codec, void* dev, void* ctx, const CmdCryptParam* crypt, ProtocalParam* param,
                      const CmdSet* command, bool wakeUp)
{
    // A frame of its own for callers that pass none; it ends with the call.
    WipedBuffer frame;
    return wrapAndWrite(codec, dev, ctx, crypt, param, command, wakeUp, frame);
}

}  // namespace SerialLine

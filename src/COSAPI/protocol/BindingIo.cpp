/*
 * Both halves turn the COS context into a device context with init_devctx, set its mode, and pass
 * wrapped bytes through DeviceIo_SendCmd_Ex in buffers of FRAME_CAPACITY bytes. write wraps the
 * command and sends it, and ignores whatever comes back in the answer buffer. read may first wrap
 * a request, then reads, trims the count and hands the bytes to the codec's unwrapCmd. A nonzero
 * transport code goes through COSCommon_DeviceIoRetConvert, while wrap and unwrap codes are
 * returned as the codec gives them.
 */
#include "BindingIo.h"

#include "BaseAPIEx.h"
#include "COSCommon.h"
#include "WipedBuffer.h"

uint32_t BindingIo::write(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt,
                          ProtocalParam* param, const CmdSet* command) {
    _deviceContext dc;
    uint32_t ret = BaseAPIEx::init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_WRITE;
    WipedBuffer frame(FRAME_CAPACITY);
    // len goes in as the room wrapCmd may fill and comes back as the frame's length, which is the
    // count then written.
    size_t len = frame.size();
    ret = codec->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    WipedBuffer unused(FRAME_CAPACITY);
    size_t unusedLen = unused.size();
    // The call takes an answer buffer, but neither its bytes nor unusedLen are looked at
    // afterwards.
    const uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), len,
                                            unused.data(), &unusedLen);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BindingIo::read(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt,
                         ProtocalParam* param, uint64_t readLen, CmdSet* answer, bool withRequest) {
    _deviceContext dc;
    uint32_t ret = BaseAPIEx::init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_READ;
    WipedBuffer frame(FRAME_CAPACITY);
    size_t frameLen = 0;
    if (withRequest) {
        frameLen = frame.size();
        ret = codec->wrapCmd(crypt, param, answer, frame.data(), &frameLen);
        if (ret != COSRet::OK) return ret;
    }
    // The answer is read into a buffer of FRAME_CAPACITY bytes.
    if (readLen > FRAME_CAPACITY) return COSRet::DATA_LEN_ERROR;
    WipedBuffer buffer(FRAME_CAPACITY);
    size_t got = static_cast<size_t>(readLen);
    const uint32_t io =
        DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, withRequest ? frame.data() : nullptr,
                            frameLen, buffer.data(), &got);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    // The transport may report more bytes than were asked for; only the first readLen reach
    // unwrapCmd, so readLen 64 with got 80 unwraps 64 bytes.
    if (got > readLen) got = static_cast<size_t>(readLen);
    return codec->unwrapCmd(crypt, param, buffer.data(), got, answer);
}

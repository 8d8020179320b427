/*
 * Implements the RUvod bindings, each of which supports only sendCommand. The card binding frames
 * the command with its protocol, sends it and receives the reply in a single transport call, then
 * unwraps the reply. The crypt-store binding makes the transport call with no buffers at all.
 * Device I/O errors become COSRet codes through COSCommon_DeviceIoRetConvert.
 */
#include "BaseAPIEx_RUvod.h"

#include "COSCommon.h"
#include "CmdProtocal_RUvod.h"
#include "WipedBuffer.h"

BaseAPIEx_RUvod::BaseAPIEx_RUvod() { m_protocol.reset(new CmdProtocal_RUvod()); }
BaseAPIEx_RUvod::~BaseAPIEx_RUvod() = default;

uint32_t BaseAPIEx_RUvod::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                      const CmdControlParam* /*control*/, ProtocalParam_RUvod* param,
                                      const CmdSet* command, CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    // The transfer context is built from the caller's COS context and its mode is left as built.
    // The SPI key binding, by contrast, sets a mode for each direction.
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    // Command and reply each get a FRAME_CAPACITY buffer. len and replyLen enter as that capacity
    // and come back as the bytes actually used.
    WipedBuffer frame(FRAME_CAPACITY);
    size_t len = frame.size();
    ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    WipedBuffer reply(FRAME_CAPACITY);
    size_t replyLen = reply.size();
    const uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), len,
                                            reply.data(), &replyLen);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    // A reported length above the buffer is cut to the buffer size, so unwrapCmd never reads past
    // it.
    if (replyLen > reply.size()) replyLen = reply.size();
    return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);
}

uint32_t BaseAPIEx_RUvod::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                     ProtocalParam_RUvod*, const CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_RUvod::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*, ProtocalParam_RUvod*,
                                    CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

BaseAPIEx_RUvodCryptStore::BaseAPIEx_RUvodCryptStore() { m_protocol.reset(new CmdProtocal_RUvodCryptStore()); }
BaseAPIEx_RUvodCryptStore::~BaseAPIEx_RUvodCryptStore() = default;

uint32_t BaseAPIEx_RUvodCryptStore::sendCommand(void* device, void* cosCtx, const CmdCryptParam*,
                                                const CmdControlParam*, ProtocalParam_RUvodCryptStore*,
                                                const CmdSet*, CmdSet*) {
    _deviceContext dc;
    const uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    // The crypt parameters, protocol record, command and answer are all ignored. Only the
    // context's contents reach the transport, with null data and length pointers.
    const uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, nullptr, 0, nullptr, nullptr);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BaseAPIEx_RUvodCryptStore::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                               ProtocalParam_RUvodCryptStore*, const CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_RUvodCryptStore::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                              ProtocalParam_RUvodCryptStore*, CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

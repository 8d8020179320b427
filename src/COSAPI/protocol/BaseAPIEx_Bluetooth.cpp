/*
 * Bluetooth binding. It wraps a command with CmdProtocal_Bluetooth, exchanges it in one
 * DeviceIo_SendCmd_Ex call and unwraps the reply into the answer with the same crypt and parameter
 * record. The transfer context is copied from the caller's. Frame and reply live in wiped buffers
 * of EXCHANGE_CAPACITY bytes, so neither can be longer than 102400 bytes. Only sendCommand is
 * offered.
 */
#include "BaseAPIEx_Bluetooth.h"

#include "BaseAPIEx_HIDBase.h"
#include "COSCommon.h"

// The codec is created here and owned through m_protocol; m_cryptInUse starts null.
BaseAPIEx_Bluetooth::BaseAPIEx_Bluetooth() : m_cryptInUse(nullptr) { m_protocol.reset(new CmdProtocal_Bluetooth()); }

BaseAPIEx_Bluetooth::~BaseAPIEx_Bluetooth() = default;

uint32_t BaseAPIEx_Bluetooth::sendCommand(void* device, void* context, const CmdCryptParam* crypt,
                                          const CmdControlParam*, ProtocalParam_Bluetooth* param,
                                          const CmdSet* command, CmdSet* answer)
{
    if (m_protocol == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(context), &dc);
    if (ret != COSRet::OK) return ret;
    // Both buffers are wiped when they go out of scope, on every return path.
    WipedBuffer frame(EXCHANGE_CAPACITY);
    WipedBuffer reply(EXCHANGE_CAPACITY);
    // frameLen goes in as the capacity and comes back as the frame's length; replyLen works the
    // same way for the transport.
    size_t frameLen = frame.size();
    ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    size_t replyLen = reply.size();
    ret = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), frameLen, reply.data(),
                              &replyLen);
    // ret holds a DEVIO code here, not a COSRet one.
    if (ret != DEVIO_OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);
}

uint32_t BaseAPIEx_Bluetooth::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                         ProtocalParam_Bluetooth*, const CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

uint32_t BaseAPIEx_Bluetooth::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                        ProtocalParam_Bluetooth*, CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

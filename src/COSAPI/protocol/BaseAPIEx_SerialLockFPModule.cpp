#include "BaseAPIEx_SerialLockFPModule.h"

#include <vector>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "SerialLine.h"

BaseAPIEx_SerialLockFPModule::BaseAPIEx_SerialLockFPModule() : m_cryptInUse(nullptr)
{
    m_protocol.reset(new CmdProtocal_SerialLockFPModule());
}

BaseAPIEx_SerialLockFPModule::~BaseAPIEx_SerialLockFPModule() = default;

uint32_t BaseAPIEx_SerialLockFPModule::sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                                  const CmdControlParam*, ProtocalParam_SerialLockFPModule* param,
                                                  const CmdSet* command)
{
    return SerialLine::wrapAndWrite(m_protocol.get(), devHandle, ctx, crypt, param, command, false);
}

uint32_t BaseAPIEx_SerialLockFPModule::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                                 const CmdControlParam*, ProtocalParam_SerialLockFPModule* param,
                                                 CmdSet* answer)
{
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = SerialLine::context(ctx, DEVCTX_MODE_READ, &dc);
    if (ret != COSRet::OK) return ret;
    size_t syncLen = 0;
    ret = m_protocol->getSyncByteLen(&syncLen);
    if (ret != COSRet::OK) return ret;
    constexpr size_t kHead = 9;  // EF 01, address, id, BE16 L
    if (syncLen > kHead) return COSRet::ARGUMENTBAD;

    std::vector<uint8_t> packet(SerialLine::FRAME_CAPACITY);
    ret = SerialLine::read(devHandle, dc, packet.data(), syncLen);
    if (ret != COSRet::OK) return ret;
    if (m_protocol->checkSyncBytes(packet.data(), syncLen) != COSRet::OK) return COSRet::RECEIVE_DATA_INVALID;
    ret = SerialLine::read(devHandle, dc, packet.data() + syncLen, kHead - syncLen);
    if (ret != COSRet::OK) return ret;
    const size_t l = BareFrame::be16(packet.data() + 7);  // always fits the buffer
    ret = SerialLine::read(devHandle, dc, packet.data() + kHead, l);
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, packet.data(), kHead + l, answer);
}

uint32_t BaseAPIEx_SerialLockFPModule::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                                   const CmdControlParam* control,
                                                   ProtocalParam_SerialLockFPModule* param, const CmdSet* command,
                                                   CmdSet* answer)
{
    return SerialLine::exchange(*this, devHandle, ctx, crypt, control, param, command, answer, SerialLine::PAUSE_MS);
}

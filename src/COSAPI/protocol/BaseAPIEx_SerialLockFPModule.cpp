/*
 * Reads one lock-module answer packet in three reads: the sync bytes, checked against the codec
 * before anything more is read; then the rest of the 9-byte head; then the payload length carried
 * at offset 7. The constructor passes the codec and the shared pause to the base class.
 */
#include "BaseAPIEx_SerialLockFPModule.h"

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "SerialLine.h"
#include "WipedBuffer.h"

BaseAPIEx_SerialLockFPModule::BaseAPIEx_SerialLockFPModule()
    : BaseAPIEx_SerialLine(new CmdProtocal_SerialLockFPModule(), SerialLine::PAUSE_MS), m_cryptInUse(nullptr)
{
}

BaseAPIEx_SerialLockFPModule::~BaseAPIEx_SerialLockFPModule() = default;

uint32_t BaseAPIEx_SerialLockFPModule::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                                 const CmdControlParam*, ProtocalParam_SerialLockFPModule* param,
                                                 CmdSet* answer)
{
    constexpr size_t kHead = 9;  // EF 01, address, id, BE16 L
    _deviceContext dc;
    size_t syncLen = 0;
    uint32_t ret = SerialLine::readSetup(m_protocol.get(), ctx, answer, kHead, &dc, &syncLen);
    if (ret != COSRet::OK) return ret;

    WipedBuffer packet(SerialLine::FRAME_CAPACITY);
    ret = SerialLine::read(devHandle, dc, packet.data(), syncLen);
    if (ret != COSRet::OK) return ret;
    // Two bytes other than the sync end the read here: no byte is skipped to look for a frame
    // further on.
    if (m_protocol->checkSyncBytes(packet.data(), syncLen) != COSRet::OK) return COSRet::RECEIVE_DATA_INVALID;
    ret = SerialLine::read(devHandle, dc, packet.data() + syncLen, kHead - syncLen);
    if (ret != COSRet::OK) return ret;
    // Example: head bytes 7 and 8 of 00 20 give l = 32, so 32 more bytes are read and the codec
    // unwraps 41.
    const size_t l = BareFrame::be16(packet.data() + 7);  // always fits the buffer
    ret = SerialLine::read(devHandle, dc, packet.data() + kHead, l);
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, packet.data(), kHead + l, answer);
}

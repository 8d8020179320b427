/*
 * Reads a simple-module answer in one transfer of exactly the answer set's m_inLen bytes and
 * unwraps those n bytes; the constructor sets no pause around the exchange.
 */
#include "BaseAPIEx_SerialSimple.h"

#include "COSCommon.h"
#include "SerialLine.h"
#include "WipedBuffer.h"

BaseAPIEx_SerialSimple::BaseAPIEx_SerialSimple()
    : BaseAPIEx_SerialLine(new CmdProtocal_SerialSimple(), 0), m_cryptInUse(nullptr)
{
}

BaseAPIEx_SerialSimple::~BaseAPIEx_SerialSimple() = default;

uint32_t BaseAPIEx_SerialSimple::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                           const CmdControlParam*, ProtocalParam_SerialSimple* param, CmdSet* answer)
{
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = SerialLine::context(ctx, DEVCTX_MODE_READ, &dc);
    if (ret != COSRet::OK) return ret;
    // The transport refuses an empty read and one above its 102400 bytes.
    const size_t n = answer->m_inLen;
    // A length above FRAME_CAPACITY gets an empty buffer while len still asks for n, so the
    // transport's refusal ends that read; n = 0 is refused the same way.
    WipedBuffer buffer(n <= SerialLine::FRAME_CAPACITY ? n : 0);
    size_t len = n;
    uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(devHandle), &dc, nullptr, 0, buffer.data(), &len);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    return m_protocol->unwrapCmd(crypt, param, buffer.data(), n, answer);
}

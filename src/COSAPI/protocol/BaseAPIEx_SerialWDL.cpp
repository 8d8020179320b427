/*
 * Reads one WDL answer line a byte at a time into a FRAME_CAPACITY buffer and unwraps it with its
 * line end; the constructor sets no pause.
 */
#include "BaseAPIEx_SerialWDL.h"

#include "COSCommon.h"
#include "SerialLine.h"
#include "WipedBuffer.h"

BaseAPIEx_SerialWDL::BaseAPIEx_SerialWDL() : BaseAPIEx_SerialLine(new CmdProtocal_SerialWDL(), 0) {}

BaseAPIEx_SerialWDL::~BaseAPIEx_SerialWDL() = default;

uint32_t BaseAPIEx_SerialWDL::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                        const CmdControlParam*, ProtocalParam_SerialWDL* param, CmdSet* answer)
{
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = SerialLine::context(ctx, DEVCTX_MODE_READ, &dc);
    if (ret != COSRet::OK) return ret;
    WipedBuffer line(SerialLine::FRAME_CAPACITY);
    for (size_t n = 0; n < line.size(); ++n) {
        ret = SerialLine::read(devHandle, dc, line.data() + n, 1);
        if (ret != COSRet::OK) return ret;
        // Example: a line end read as the third byte (n = 2) hands three bytes to unwrapCmd; a
        // failed read mid-line returns at once and drops the bytes so far.
        if (line[n] == CmdProtocal_SerialWDL::LINE_END)
            return m_protocol->unwrapCmd(crypt, param, line.data(), n + 1, answer);
    }
    return COSRet::RECEIVE_DATA_INVALID;
}

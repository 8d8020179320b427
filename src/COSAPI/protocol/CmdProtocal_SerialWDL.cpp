/*
 * Turns WDL command sets into single lines that start with 'U' and end with a line feed, and turns
 * answer lines back into data plus a status word. Both command sets share one answer path,
 * unwrapCmd_WDLLine, which finds the status word through statusWordOf because each answer class
 * keeps its own m_sw. The hex conversions call the CommUtil helpers twice: first with a null
 * output to learn the size, then to fill a WipedBuffer of that size.
 */
#include "CmdProtocal_SerialWDL.h"

#include <cstring>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "WipedBuffer.h"

namespace {

using P = CmdProtocal_SerialWDL;

const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_WDLTEXTCMD, P::wrapCmd_WDLTextCmd, P::unwrapCmd_WDLLine},
    {CMDSET_NAME_WDLBINCMD, P::wrapCmd_WDLBinCmd, P::unwrapCmd_WDLLine},
};

uint32_t line(const char* text, size_t len, uint8_t* out, size_t* ioLen)
{
    // len + 2 makes room for the start and end markers, so a 4-character text gives a 6-byte line.
    WipedBuffer l(len + 2);
    l[0] = P::LINE_START;
    if (len > 0) std::memcpy(l.data() + 1, text, len);
    l[len + 1] = P::LINE_END;
    return CmdSet_CopyOut(l.data(), l.size(), out, ioLen);
}

uint16_t* statusWordOf(CmdSet* s)
{
    // Each answer class is tried in turn. Any other set gives null, which the caller turns into
    // ARGUMENTBAD.
    if (auto* t = dynamic_cast<CmdSet_WDLTextCmd*>(s)) return &t->m_sw;
    if (auto* b = dynamic_cast<CmdSet_WDLBinCmd*>(s)) return &b->m_sw;
    return nullptr;
}

}  // namespace

CmdProtocal_SerialWDL::CmdProtocal_SerialWDL() : RoutedCodec("CmdProtocal_SerialWDL", kRoutes) {}
CmdProtocal_SerialWDL::~CmdProtocal_SerialWDL() = default;

uint32_t CmdProtocal_SerialWDL::wrapCmd_WDLTextCmd(const CmdCryptParam*, const CmdSet* command, uint8_t* out,
                                                   size_t* ioLen)
{
    const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
    if (s == nullptr || s->m_data == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    return line(reinterpret_cast<const char*>(s->m_data), s->m_dataLen, out, ioLen);
}

uint32_t CmdProtocal_SerialWDL::wrapCmd_WDLBinCmd(const CmdCryptParam*, const CmdSet* command, uint8_t* out,
                                                  size_t* ioLen)
{
    const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
    if (s == nullptr || s->m_data == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    size_t n = 0;
    uint32_t ret = CommUtil_Hex2String(s->m_data, s->m_dataLen, nullptr, &n, 1);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    WipedBuffer hex(n);
    char* text = reinterpret_cast<char*>(hex.data());
    ret = CommUtil_Hex2String(s->m_data, s->m_dataLen, text, &n, 1);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    // The line length is taken as two characters per source byte rather than n, so only the hex
    // digits go into the line.
    return line(text, 2 * s->m_dataLen, out, ioLen);
}

uint32_t CmdProtocal_SerialWDL::unwrapCmd_WDLLine(const CmdCryptParam*, const uint8_t* in, size_t inLen,
                                                  CmdSet* answer)
{
    uint16_t* sw = statusWordOf(answer);
    if (in == nullptr || sw == nullptr) return COSRet::ARGUMENTBAD;
    // Six bytes is the shortest valid line: 'U', four hex digits for the two-byte status word, and
    // the line feed.
    if (inLen < 6 || in[0] != LINE_START || in[inLen - 1] != LINE_END) return COSRet::ARGUMENTBAD;
    // A NUL would end the text early and hide the characters after it.
    if (std::memchr(in + 1, '\0', inLen - 2) != nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer textBytes(in + 1, in + inLen - 1);
    // String2Hex reads a NUL-terminated string, so the text between the markers is copied and
    // terminated.
    textBytes.push_back(0);
    const char* text = reinterpret_cast<const char*>(textBytes.data());
    size_t n = 0;
    uint32_t ret = CommUtil_String2Hex(text, nullptr, &n);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    WipedBuffer bytes(n);
    ret = CommUtil_String2Hex(text, bytes.data(), &n);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    if (n < 2) return COSRet::ARGUMENTBAD;
    // Example: the text 0102ABCD gives four bytes, so the data is 01 02 and the status word is
    // 0xABCD.
    const uint16_t status = BareFrame::be16(bytes.data() + n - 2);
    ret = answer->storeInData(bytes.data(), n - 2);
    // m_sw is written only after the data is stored, so a failed store leaves the previous status
    // word in place.
    if (ret == COSRet::OK) *sw = status;
    return ret;
}

#include "CmdProtocal_SerialSimple.h"

#include "BareFrameRules.h"

namespace {
const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, BareFrame::unwrapBinStream},
};
}  // namespace

CmdProtocal_SerialSimple::CmdProtocal_SerialSimple() { m_name = "CmdProtocal_SerialSimple"; }
CmdProtocal_SerialSimple::~CmdProtocal_SerialSimple() = default;

uint32_t CmdProtocal_SerialSimple::wrapCmd(const CmdCryptParam* crypt, ProtocalParam*, const CmdSet* command,
                                           uint8_t* out, size_t* ioLen)
{
    return BareFrame::wrap(kRoutes, crypt, command, out, ioLen);
}

uint32_t CmdProtocal_SerialSimple::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam*, const uint8_t* in,
                                             size_t inLen, CmdSet* answer)
{
    return BareFrame::unwrap(kRoutes, crypt, in, inLen, answer);
}

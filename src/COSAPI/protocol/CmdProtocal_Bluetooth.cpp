/*
 * Binds the Bluetooth codec to its route table, where each set name pairs a wrap function with an
 * unwrap function. The CRC-16 is taken from the WBFKey codec.
 */
#include "CmdProtocal_Bluetooth.h"

#include "COSCommon.h"
#include "CmdProtocal_WBFKey.h"

namespace {

const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, BareFrame::unwrapBinStream},
    {CMDSET_NAME_SMODULEBIN, BareFrame::wrapSModuleBin, BareFrame::unwrapSModuleBin},
    {CMDSET_NAME_SMODULE, BareFrame::wrapSModule, CmdProtocal_Bluetooth::unwrapCmd_SModule},
};

}  // namespace

CmdProtocal_Bluetooth::CmdProtocal_Bluetooth() : RoutedCodec("CmdProtocal_Bluetooth", kRoutes) {}
CmdProtocal_Bluetooth::~CmdProtocal_Bluetooth() = default;

uint16_t CmdProtocal_Bluetooth::crc16_calc(const uint8_t* data, size_t len)
{
    return CmdProtocal_WBFKey::crc16_calc(data, len);
}

uint32_t CmdProtocal_Bluetooth::unwrapCmd_SModule(const CmdCryptParam*, const uint8_t* in, size_t, CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // A non-null module answer is always refused, so SMODULE replies reach the caller as
    // RECEIVE_DATA_INVALID rather than as data.
    return COSRet::RECEIVE_DATA_INVALID;
}

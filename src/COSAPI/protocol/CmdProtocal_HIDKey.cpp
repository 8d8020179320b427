/*
 * Serves the HID keys. APDUs travel as serialised bytes with no envelope, reader commands in a
 * frame with a five-byte header, and module frames through BareFrame's shared helpers. The route
 * table chooses the pair by set name. Reader answers are parsed like APDU answers. The module
 * binary route passes through answers whose length field is 0.
 */
#include "CmdProtocal_HIDKey.h"

#include <cstring>

#include "COSCommon.h"
#include "CmdProtocal_WBFKey.h"

namespace {

using P = CmdProtocal_HIDKey;

const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_UKEY, P::wrapCmd_Apdu, P::unwrapCmd_Apdu},
    {CMDSET_NAME_UKEYEX, P::wrapCmd_Apdu, P::unwrapCmd_Apdu},
    {CMDSET_NAME_UKEYEX_LITTLEENDIAN, P::wrapCmd_Apdu, P::unwrapCmd_Apdu},
    {CMDSET_NAME_SMODULE, BareFrame::wrapSModule, BareFrame::unwrapSModule},
    {CMDSET_NAME_READER, P::wrapCmd_Reader, P::unwrapCmd_Apdu},
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, BareFrame::unwrapBinStream},
    {CMDSET_NAME_SMODULEBIN, BareFrame::wrapSModuleBin, P::unwrapCmd_SModuleBin},
    {CMDSET_NAME_LOCKMODULEBIN, BareFrame::wrapLockModuleBin, BareFrame::unwrapBinStream},
};

// An answer must be longer than this fixed overhead before its length field at bytes 6-7 is
// trusted.
constexpr size_t kModuleOverhead = 10;  // EF 01 FF FF 00 flag N(2) ... CRC(2)

}  // namespace

CmdProtocal_HIDKey::CmdProtocal_HIDKey() : RoutedCodec("CmdProtocal_HIDKey", kRoutes) {}
CmdProtocal_HIDKey::~CmdProtocal_HIDKey() = default;

uint16_t CmdProtocal_HIDKey::crc16_calc(const uint8_t* data, size_t len)
{
    return CmdProtocal_WBFKey::crc16_calc(data, len);
}

uint32_t CmdProtocal_HIDKey::wrapCmd_Apdu(const CmdCryptParam*, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(command);
    if (apdu == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer bytes;
    uint32_t ret = BareFrame::serialized(apdu, bytes);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(bytes.data(), bytes.size(), out, ioLen);
}

uint32_t CmdProtocal_HIDKey::wrapCmd_Reader(const CmdCryptParam*, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_Reader* r = dynamic_cast<const CmdSet_Reader*>(command);
    if (r == nullptr || ioLen == nullptr || (r->m_dataLen > 0 && r->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    WipedBuffer f(5 + r->m_dataLen);
    // Reader frame: 80, command, slot, parameter, then only the low byte of the data length,
    // followed by the data.
    f[0] = 0x80;
    f[1] = r->m_cmd;
    f[2] = r->m_slot;
    f[3] = r->m_param;
    f[4] = static_cast<uint8_t>(r->m_dataLen & 0xFF);
    if (r->m_dataLen > 0) std::memcpy(f.data() + 5, r->m_data, r->m_dataLen);
    return CmdSet_CopyOut(f.data(), f.size(), out, ioLen);
}

uint32_t CmdProtocal_HIDKey::unwrapCmd_Apdu(const CmdCryptParam*, const uint8_t* in, size_t inLen, CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // Fewer than two bytes cannot hold SW1 SW2.
    if (inLen < 2) return COSRet::RECEIVE_DATA_INVALID;
    // The status word is read high byte first from the last two bytes. It is set on an APDU or
    // reader answer before any data are stored; any other set is refused.
    const uint16_t sw = BareFrame::be16(in + inLen - 2);
    if (CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer))
        apdu->m_sw = sw;
    else if (CmdSet_Reader* reader = dynamic_cast<CmdSet_Reader*>(answer))
        reader->m_sw = sw;
    else
        return COSRet::ARGUMENTBAD;
    // The data are the reply without its status word, so a two-byte reply gives empty data.
    return answer->storeInData(in, inLen - 2);
}

uint32_t CmdProtocal_HIDKey::unwrapCmd_SModuleBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                                  CmdSet* answer)
{
    // An answer of 10 bytes or fewer is refused before its length field is read.
    if (in == nullptr || answer == nullptr || inLen <= kModuleOverhead) return COSRet::ARGUMENTBAD;
    // These devices answer some commands with a frame whose length field is
    // 0 and whose tail is not a CRC: such an answer is handed over whole.
    if (BareFrame::be16(in + 6) == 0) return answer->storeInData(in, inLen);
    return BareFrame::unwrapSModuleBin(crypt, in, inLen, answer);
}

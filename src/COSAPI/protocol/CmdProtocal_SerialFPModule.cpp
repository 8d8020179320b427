/*
 * Routes each command set to its wrap and unwrap functions through the kRoutes table handed to
 * RoutedCodec. The module, stream and module-bin kinds use the shared BareFrame functions. The two
 * APDU kinds serialise the set into a module body here, and take the answer back from the parsed
 * body. The sync hooks report and test the four m_sync bytes, so a binding can find where a frame
 * starts in a serial stream.
 */
#include "CmdProtocal_SerialFPModule.h"

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "CmdProtocal_WBFKey.h"

const uint8_t CmdProtocal_SerialFPModule::m_sync[4] = {0xEF, 0x01, 0xFF, 0xFF};

namespace {

using P = CmdProtocal_SerialFPModule;

// The order of the entries is the dispatch order.
const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_SMODULE, BareFrame::wrapSModule, BareFrame::unwrapSModule},
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, BareFrame::unwrapBinStream},
    {CMDSET_NAME_SMODULEBIN, BareFrame::wrapSModuleBin, BareFrame::unwrapSModuleBin},
    {CMDSET_NAME_UKEYEX, P::wrapCmd_UKeyEx, P::unwrapCmd_UKeyEx},
    {CMDSET_NAME_UKEYBIN, P::wrapCmd_UKeyBin, P::unwrapCmd_UKeyBin},
};

template <class S>
uint32_t wrapSerialized(const CmdCryptParam* crypt, const S* s, uint8_t* out, size_t* ioLen)
{
    // A null s covers both a null set and a set of the wrong type whose cast failed.
    if (s == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer body;
    uint32_t ret = BareFrame::serialized(s, body);
    if (ret != COSRet::OK) return ret;
    return BareFrame::wrapModuleBody(crypt, body.data(), body.size(), out, ioLen);
}

// The plaintext body of an APDU answer frame: at least SW1 SW2.
uint32_t apduAnswerBody(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, WipedBuffer& body)
{
    // Twelve bytes is the smallest frame that can carry SW1 SW2: an 8-byte header, a 2-byte body
    // and a 2-byte CRC.
    if (inLen <= 11) return COSRet::RECEIVE_DATA_INVALID;
    uint32_t ret = BareFrame::parseModuleFrame(crypt, in, inLen, body);
    if (ret != COSRet::OK) return ret;
    // The length is tested again on the parsed body, which is what must hold SW1 SW2.
    return body.size() < 2 ? COSRet::RECEIVE_DATA_INVALID : COSRet::OK;
}

}  // namespace

CmdProtocal_SerialFPModule::CmdProtocal_SerialFPModule() : RoutedCodec("CmdProtocal_SerialFPModule", kRoutes) {}
CmdProtocal_SerialFPModule::~CmdProtocal_SerialFPModule() = default;

uint16_t CmdProtocal_SerialFPModule::crc16_calc(const uint8_t* data, size_t len)
{
    return CmdProtocal_WBFKey::crc16_calc(data, len);
}

uint16_t CmdProtocal_SerialFPModule::crc16_ibm(const uint8_t* data, size_t len)
{
    uint16_t crc = 0;
    // Reflected shifts, least significant bit first. One byte 0x01 traces to 0xC0C1, and empty
    // input returns 0.
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint32_t CmdProtocal_SerialFPModule::getSyncByteLen(size_t* n)
{
    if (n == nullptr) return COSRet::ARGUMENTBAD;
    *n = sizeof(m_sync);
    return COSRet::OK;
}

uint32_t CmdProtocal_SerialFPModule::checkSyncBytes(const uint8_t* bytes, size_t len)
{
    if (bytes == nullptr) return COSRet::ARGUMENTBAD;
    // Only the first four bytes are compared, so longer buffers pass.
    if (len < sizeof(m_sync)) return COSRet::RECEIVE_DATA_INVALID;
    for (size_t i = 0; i < sizeof(m_sync); ++i)
        if (bytes[i] != m_sync[i]) return COSRet::RECEIVE_DATA_INVALID;
    return COSRet::OK;
}

uint32_t CmdProtocal_SerialFPModule::checkSyncByte(uint8_t b, size_t index)
{
    // An index past 3 always fails.
    return index < sizeof(m_sync) && b == m_sync[index] ? COSRet::OK : COSRet::RECEIVE_DATA_INVALID;
}

uint32_t CmdProtocal_SerialFPModule::wrapCmd_UKeyEx(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                                    size_t* ioLen)
{
    return wrapSerialized(crypt, CmdSet_APDU::asAPDU(command), out, ioLen);
}

uint32_t CmdProtocal_SerialFPModule::wrapCmd_UKeyBin(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                                     size_t* ioLen)
{
    return wrapSerialized(crypt, dynamic_cast<const CmdSet_UKeyBin*>(command), out, ioLen);
}

uint32_t CmdProtocal_SerialFPModule::unwrapCmd_UKeyEx(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                                      CmdSet* answer)
{
    CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer);
    if (in == nullptr || apdu == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer body;
    uint32_t ret = apduAnswerBody(crypt, in, inLen, body);
    if (ret != COSRet::OK) return ret;
    // SW is the body's last two bytes, high byte first. A body of just 6A 82 gives m_sw 0x6A82 and
    // no data.
    apdu->m_sw = BareFrame::be16(body.data() + body.size() - 2);
    return apdu->storeInData(body.data(), body.size() - 2);
}

uint32_t CmdProtocal_SerialFPModule::unwrapCmd_UKeyBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                                       CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer body;
    uint32_t ret = apduAnswerBody(crypt, in, inLen, body);
    if (ret != COSRet::OK) return ret;
    // The SW stays inside the stored data for this kind.
    return answer->storeInData(body.data(), body.size());
}

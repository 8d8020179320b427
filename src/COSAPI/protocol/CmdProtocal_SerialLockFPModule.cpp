/*
 * Encodes and decodes serial lock-module packets: a 9-byte head that starts EF 01 and holds a
 * big-endian length L at offset 7, where L counts every byte after the head. The constructor hands
 * kRoutes to RoutedCodec, which pairs each set name with its wrap and unwrap function. Lock
 * packets are delegated to a temporary CmdProtocal_WBFKey, and the module-command CRC also comes
 * from that codec. The other unwraps bound L through packetLength before they read the body.
 */
#include "CmdProtocal_SerialLockFPModule.h"

#include <cstring>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "CmdProtocal_WBFKey.h"

const uint8_t CmdProtocal_SerialLockFPModule::m_sync[2] = {0xEF, 0x01};

namespace {

using P = CmdProtocal_SerialLockFPModule;
using BareFrame::be16;
constexpr size_t kHead = 9;  // EF 01, address, id, BE16 L

// Wrapping BINSTREAM and LOCKMODULEBIN uses BareFrame's shared functions, while their unwrapping
// goes through this class's own checks.
const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_LOCKMODULE, P::wrapCmd_LockModule, P::unwrapCmd_LockModule},
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, P::unwrapCmd_BinStream},
    {CMDSET_NAME_LOCKMODULEBIN, BareFrame::wrapLockModuleBin, P::unwrapCmd_LockModuleBin},
    {CMDSET_NAME_SMODULE, P::wrapCmd_SModule, P::unwrapCmd_SModule},
};

// L of a packet that holds at least its head and the L bytes it announces.
bool packetLength(const uint8_t* in, size_t inLen, size_t* l)
{
    // Checked first so that inLen - kHead below cannot wrap around. Example: inLen 14 with L 5
    // passes (5 <= 5), while L 6 fails.
    if (inLen < kHead) return false;
    *l = be16(in + 7);
    return *l <= inLen - kHead;
}

}  // namespace

CmdProtocal_SerialLockFPModule::CmdProtocal_SerialLockFPModule() : RoutedCodec("CmdProtocal_SerialLockFPModule", kRoutes) {}
CmdProtocal_SerialLockFPModule::~CmdProtocal_SerialLockFPModule() = default;

uint16_t CmdProtocal_SerialLockFPModule::crc16_calc(const uint8_t* data, size_t len)
{
    return CmdProtocal_WBFKey::crc16_calc(data, len);
}

uint32_t CmdProtocal_SerialLockFPModule::getSyncByteLen(size_t* n)
{
    if (n == nullptr) return COSRet::ARGUMENTBAD;
    *n = sizeof(m_sync);
    return COSRet::OK;
}

uint32_t CmdProtocal_SerialLockFPModule::checkSyncBytes(const uint8_t* bytes, size_t len)
{
    if (bytes == nullptr || len < sizeof(m_sync) || std::memcmp(bytes, m_sync, sizeof(m_sync)) != 0)
        return COSRet::ARGUMENTBAD;
    return COSRet::OK;
}

uint32_t CmdProtocal_SerialLockFPModule::wrapCmd_LockModule(const CmdCryptParam*, const CmdSet* command, uint8_t* out,
                                                            size_t* ioLen)
{
    // The packet is the vendor-class codec's lock packet, which travels
    // without a header there too.
    CmdProtocal_WBFKey packet;
    return packet.wrapCmd_LockModule(command, out, ioLen);
}

uint32_t CmdProtocal_SerialLockFPModule::wrapCmd_SModule(const CmdCryptParam*, const CmdSet* command, uint8_t* out,
                                                         size_t* ioLen)
{
    const CmdSet_CmdData* s = dynamic_cast<const CmdSet_CmdData*>(command);
    if (s == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    const size_t dataLen = s->m_data != nullptr ? s->m_dataLen : 0;
    // One command byte, the data and a two-byte CRC: three data bytes give l 6 and a 15-byte
    // packet.
    const size_t l = 1 + dataLen + 2;
    if (l > 0xFFFF) return COSRet::DATA_LEN_ERROR;
    WipedBuffer p(kHead + l);
    const uint8_t head[7] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    std::memcpy(p.data(), head, sizeof head);
    BareFrame::putBe16(p.data() + 7, l);
    p[kHead] = s->m_cmd;
    if (dataLen > 0) std::memcpy(p.data() + kHead + 1, s->m_data, dataLen);
    // The CRC covers only the command byte and data, not the head or the length. With l 6 it
    // covers bytes 9..12 and is written at 13..14.
    BareFrame::putBe16(p.data() + kHead + l - 2, crc16_calc(p.data() + kHead, l - 2));
    return CmdSet_CopyOut(p.data(), p.size(), out, ioLen);
}

uint32_t CmdProtocal_SerialLockFPModule::unwrapCmd_LockModule(const CmdCryptParam*, const uint8_t* in, size_t inLen,
                                                              CmdSet* answer)
{
    // The vendor-class codec's lock-packet rules: sync, length within the
    // input, sum, packet id, and a confirmation byte for ids 01 and 07.
    CmdProtocal_WBFKey packet;
    return packet.unwrapCmd_LockModule(in, inLen, answer);
}

uint32_t CmdProtocal_SerialLockFPModule::unwrapCmd_BinStream(const CmdCryptParam*, const uint8_t* in, size_t inLen,
                                                             CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    size_t l = 0;
    if (!packetLength(in, inLen, &l)) return COSRet::RECEIVE_DATA_INVALID;
    // Keeps only the first 9 + L bytes, so anything after the announced packet is dropped; the
    // sync bytes are not checked here.
    return answer->storeInData(in, kHead + l);
}

uint32_t CmdProtocal_SerialLockFPModule::unwrapCmd_LockModuleBin(const CmdCryptParam*, const uint8_t* in,
                                                                 size_t inLen, CmdSet* answer)
{
    // 11 is the smallest packet: the 9-byte head plus a 2-byte sum with no content.
    if (in == nullptr || answer == nullptr || inLen < 11) return COSRet::ARGUMENTBAD;
    size_t l = 0;
    if (!packetLength(in, inLen, &l) || l < 2) return COSRet::RECEIVE_DATA_INVALID;
    // The sum spans the id, both length bytes and the L-2 content bytes (1 + L bytes from offset
    // 6), and it sits in the packet's last two bytes at offset 7 + L.
    if (be16(in + 7 + l) != CmdProtocal_WBFKey::sum16_calc(in + 6, 1 + l)) return COSRet::RECEIVE_DATA_INVALID;
    return answer->storeInData(in, 7 + l);  // the packet without its sum
}

uint32_t CmdProtocal_SerialLockFPModule::unwrapCmd_SModule(const CmdCryptParam*, const uint8_t* in, size_t inLen,
                                                           CmdSet* answer)
{
    CmdSet_SModule* s = dynamic_cast<CmdSet_SModule*>(answer);
    if (in == nullptr || s == nullptr) return COSRet::ARGUMENTBAD;
    size_t l = 0;
    // inLen above 10 and l of at least 3 leave room for the status byte and the two CRC bytes.
    if (inLen <= 10 || in[0] != m_sync[0] || in[1] != m_sync[1] || !packetLength(in, inLen, &l) || l < 3)
        return COSRet::RECEIVE_DATA_INVALID;
    if (be16(in + 7 + l) != crc16_calc(in + kHead, l - 2)) return COSRet::RECEIVE_DATA_INVALID;
    s->m_status = in[kHead];
    // l - 3 strips the status byte and the CRC, so an answer with l 3 carries a status and no
    // data.
    return s->storeInData(in + kHead + 1, l - 3);
}

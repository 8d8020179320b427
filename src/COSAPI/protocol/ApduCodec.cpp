/*
 * Helpers shared by the APDU and byte-stream codecs: they turn an APDU or stream set into bytes
 * and store a reply into an APDU answer set.
 */
#include "ApduCodec.h"

#include "COSCommon.h"

uint32_t ApduCodec::serialize(const CmdSet* command, WipedBuffer& out) {
    const CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(command);
    if (apdu == nullptr) return COSRet::ARGUMENTBAD;
    size_t n = 0;
    // The first call, with a null buffer, only asks for the length; the second writes the bytes
    // and may report a shorter length, which resize then keeps.
    uint32_t ret = apdu->serialize(nullptr, &n);
    if (ret != COSRet::OK) return ret;
    out.assign(n, 0);
    if (n == 0) return COSRet::OK;
    ret = apdu->serialize(out.data(), &n);
    if (ret != COSRet::OK) return ret;
    out.resize(n);
    return COSRet::OK;
}

uint32_t ApduCodec::streamBytes(const CmdSet* command, const uint8_t** data, size_t* len) {
    const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
    // An empty stream with null data is accepted and gives a null pointer with length 0.
    if (s == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    *data = s->m_data;
    *len = s->m_dataLen;
    return COSRet::OK;
}

uint32_t ApduCodec::storeReply(const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (inLen < 2) return COSRet::RECEIVE_DATA_INVALID;
    CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer);
    if (apdu == nullptr) return COSRet::ARGUMENTBAD;
    // The last two bytes are SW1 SW2: the reply 01 02 90 00 gives m_sw 0x9000 and data 01 02; m_sw
    // is already set even if storing the data fails.
    apdu->m_sw = static_cast<uint16_t>((in[inLen - 2] << 8) | in[inLen - 1]);
    return apdu->storeInData(in, inLen - 2);
}

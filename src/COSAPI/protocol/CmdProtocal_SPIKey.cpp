/*
 * CmdProtocal_SPIKey lets through only APDU and byte-stream sets with a ProtocalParam_SPIKey
 * record. It then leaves the framing in both directions to its CmdProtocal_WBFKey member.
 * CmdProtocal_USBMockSPI builds mock-SPI frames from a SIMPLEST set's command byte and mode, and
 * splits answers into a status byte and data.
 */
#include "CmdProtocal_SPIKey.h"

#include "COSCommon.h"
#include "WipedBuffer.h"

CmdProtocal_SPIKey::CmdProtocal_SPIKey() { m_name = "CmdProtocal_SPIKey"; }

// A null set gives ARGUMENTBAD, UKEYEX or BINSTREAM gives OK, and any other kind is unsupported.
// Both directions use this test, so wrap and unwrap accept the same kinds.
uint32_t CmdProtocal_SPIKey::accepts(const CmdSet* set) {
    if (set == nullptr) return COSRet::ARGUMENTBAD;
    if (set->isNamed(CMDSET_NAME_UKEYEX) || set->isNamed(CMDSET_NAME_BINSTREAM)) return COSRet::OK;
    return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

uint32_t CmdProtocal_SPIKey::wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command,
                                     uint8_t* out, size_t* ioLen) {
    const uint32_t ret = accepts(command);
    if (ret != COSRet::OK) return ret;
    // dynamic_cast of a null pointer yields null, so a missing record and a record of another
    // family both give ARGUMENTBAD. The set's kind is checked before the record.
    if (dynamic_cast<ProtocalParam_SPIKey*>(param) == nullptr) return COSRet::ARGUMENTBAD;
    // m_frames receives the same param record and takes its headers from it.
    return m_frames.wrapCmd(crypt, param, command, out, ioLen);
}

uint32_t CmdProtocal_SPIKey::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in,
                                       size_t inLen, CmdSet* answer) {
    const uint32_t ret = accepts(answer);
    if (ret != COSRet::OK) return ret;
    if (dynamic_cast<ProtocalParam_SPIKey*>(param) == nullptr) return COSRet::ARGUMENTBAD;
    return m_frames.unwrapCmd(crypt, param, in, inLen, answer);
}

CmdProtocal_USBMockSPI::CmdProtocal_USBMockSPI() { m_name = "CmdProtocal_USBMockSPI"; }

uint32_t CmdProtocal_USBMockSPI::wrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/,
                                         const CmdSet* command, uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    if (!command->isNamed(CMDSET_NAME_SIMPLEST)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    const CmdSet_Simplest* s = dynamic_cast<const CmdSet_Simplest*>(command);
    if (s == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // The frame starts with the command byte alone. Modes other than 1 and 2 send just this byte.
    WipedBuffer frame{s->m_cmd};
    if (s->m_mode == 1) {
        if (s->m_dataLen > 0 && s->m_data == nullptr) return COSRet::ARGUMENTBAD;
        if (s->m_dataLen > 0xFFFF) return COSRet::DATA_LEN_ERROR;  // the length field has 16 bits
        frame.push_back(static_cast<uint8_t>(s->m_dataLen >> 8));
        frame.push_back(static_cast<uint8_t>(s->m_dataLen & 0xFF));
        frame.append(s->m_data, s->m_dataLen);
    } else if (s->m_mode == 2) {
        // Mode 2 sends m_dataLen as a value with no data, and only its low 16 bits go out: 0x0102
        // gives 01 02.
        frame.push_back(static_cast<uint8_t>((s->m_dataLen >> 8) & 0xFF));
        frame.push_back(static_cast<uint8_t>(s->m_dataLen & 0xFF));
    }
    return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
}

uint32_t CmdProtocal_USBMockSPI::unwrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/,
                                           const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    if (!answer->isNamed(CMDSET_NAME_SIMPLEST)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    CmdSet_Simplest* s = dynamic_cast<CmdSet_Simplest*>(answer);
    if (in == nullptr || s == nullptr) return COSRet::ARGUMENTBAD;
    // An empty answer has no status byte to read.
    if (inLen == 0) return COSRet::RECEIVE_DATA_INVALID;
    s->m_status = in[0];
    // A status-only answer returns here without calling storeInData.
    if (inLen == 1) return COSRet::OK;
    return s->storeInData(in + 1, inLen - 1);
}

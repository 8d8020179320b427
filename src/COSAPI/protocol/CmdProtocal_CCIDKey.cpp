/*
 * Turns CCID key command sets into APDUs or raw bytes, and turns replies back into answer sets.
 * wrapCmd and unwrapCmd choose a helper by the set's name. The APDU helpers serialise through
 * ApduCodec into a WipedBuffer, copy out under the CmdSet_CopyOut rule, and store replies through
 * ApduCodec. UKEY shares the UKEYEX path in both directions.
 */
#include "CmdProtocal_CCIDKey.h"

#include "ApduCodec.h"
#include "COSCommon.h"

CmdProtocal_CCIDKey::CmdProtocal_CCIDKey() { m_name = "CmdProtocal_CCIDKey"; }

uint32_t CmdProtocal_CCIDKey::wrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* param, const CmdSet* command,
                                      uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    if (command->isNamed(CMDSET_NAME_BINSTREAM)) return wrapCmd_BinStream(command, out, ioLen);
    if (command->isNamed(CMDSET_NAME_UKEYEX)) return wrapCmd_UKeyEx(param, command, out, ioLen);
    if (command->isNamed(CMDSET_NAME_UKEY)) return wrapCmd_UKey(param, command, out, ioLen);
    return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

uint32_t CmdProtocal_CCIDKey::unwrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* param, const uint8_t* in,
                                        size_t inLen, CmdSet* answer) {
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    if (answer->isNamed(CMDSET_NAME_BINSTREAM)) return unwrapCmd_BinStream(in, inLen, answer);
    if (answer->isNamed(CMDSET_NAME_UKEYEX)) return unwrapCmd_UKeyEx(param, in, inLen, answer);
    if (answer->isNamed(CMDSET_NAME_UKEY)) return unwrapCmd_UKey(param, in, inLen, answer);
    return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

uint32_t CmdProtocal_CCIDKey::wrapCmd_BinStream(const CmdSet* command, uint8_t* out, size_t* ioLen) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // streamBytes gives back a pointer and a length, not a buffer of this method's own. Any error
    // it returns is passed up unchanged.
    uint32_t ret = ApduCodec::streamBytes(command, &data, &len);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(data, len, out, ioLen);
}

uint32_t CmdProtocal_CCIDKey::wrapCmd_UKeyEx(ProtocalParam* param, const CmdSet* command, uint8_t* out,
                                             size_t* ioLen) {
    // param is only checked for null; its content is never read on this path.
    if (param == nullptr || command == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer bytes;
    uint32_t ret = ApduCodec::serialize(command, bytes);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(bytes.data(), bytes.size(), out, ioLen);
}

uint32_t CmdProtocal_CCIDKey::wrapCmd_UKey(ProtocalParam* param, const CmdSet* command, uint8_t* out,
                                           size_t* ioLen) {
    return wrapCmd_UKeyEx(param, command, out, ioLen);  // the set's own serialize gives the short form
}

uint32_t CmdProtocal_CCIDKey::unwrapCmd_BinStream(const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // The whole reply becomes the answer's data; no status word is split off for a byte-stream
    // set.
    return answer->storeInData(in, inLen);
}

uint32_t CmdProtocal_CCIDKey::unwrapCmd_UKeyEx(ProtocalParam* param, const uint8_t* in, size_t inLen,
                                               CmdSet* answer) {
    if (in == nullptr || param == nullptr) return COSRet::ARGUMENTBAD;
    // The checks are ordered so that a null answer is only caught after the length test. A 1-byte
    // reply with a null answer gives RECEIVE_DATA_INVALID, not ARGUMENTBAD.
    if (inLen < 2) return COSRet::RECEIVE_DATA_INVALID;
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    // storeReply gets a reply that holds at least SW1 SW2.
    return ApduCodec::storeReply(in, inLen, answer);
}

uint32_t CmdProtocal_CCIDKey::unwrapCmd_UKey(ProtocalParam* param, const uint8_t* in, size_t inLen,
                                             CmdSet* answer) {
    return unwrapCmd_UKeyEx(param, in, inLen, answer);
}

/*
 * Passes RUvod commands through with no framing. A byte-stream set's bytes are copied out as they
 * are, and an APDU set is serialised by ApduCodec. On the way back, answers are stored whole or
 * split by ApduCodec::storeReply. CmdProtocal_RUvodCryptStore refuses every set, and reports
 * ARGUMENTBAD only for a null one.
 */
#include "CmdProtocal_RUvod.h"

#include "COSCommon.h"
#include "ApduCodec.h"

CmdProtocal_RUvod::CmdProtocal_RUvod() { m_name = "CmdProtocal_RUvod"; }

uint32_t CmdProtocal_RUvod::wrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/, const CmdSet* command,
                                    uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    // The kind is tested before ioLen, so an unsupported set is reported as such even when ioLen
    // is null.
    if (command->isNamed(CMDSET_NAME_BINSTREAM)) {
        const uint8_t* data = nullptr;
        size_t len = 0;
        if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
        const uint32_t ret = ApduCodec::streamBytes(command, &data, &len);
        if (ret != COSRet::OK) return ret;
        return CmdSet_CopyOut(data, len, out, ioLen);
    }
    if (command->isNamed(CMDSET_NAME_UKEYEX)) {
        if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
        WipedBuffer bytes;
        const uint32_t ret = ApduCodec::serialize(command, bytes);
        if (ret != COSRet::OK) return ret;
        return CmdSet_CopyOut(bytes.data(), bytes.size(), out, ioLen);
    }
    return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

uint32_t CmdProtocal_RUvod::unwrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/, const uint8_t* in,
                                      size_t inLen, CmdSet* answer) {
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    if (answer->isNamed(CMDSET_NAME_BINSTREAM)) {
        if (in == nullptr) return COSRet::ARGUMENTBAD;
        return answer->storeInData(in, inLen);
    }
    // For APDU answers, storeReply separates the data from SW1 SW2.
    if (answer->isNamed(CMDSET_NAME_UKEYEX)) {
        if (in == nullptr) return COSRet::ARGUMENTBAD;
        return ApduCodec::storeReply(in, inLen, answer);
    }
    return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

CmdProtocal_RUvodCryptStore::CmdProtocal_RUvodCryptStore() { m_name = "CmdProtocal_RUvodCryptStore"; }

uint32_t CmdProtocal_RUvodCryptStore::wrapCmd(const CmdCryptParam*, ProtocalParam*, const CmdSet* command, uint8_t*,
                                              size_t*) {
    // Any non-null set is refused, and nothing is written to out or ioLen.
    return command == nullptr ? COSRet::ARGUMENTBAD : COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

uint32_t CmdProtocal_RUvodCryptStore::unwrapCmd(const CmdCryptParam*, ProtocalParam*, const uint8_t*, size_t,
                                                CmdSet* answer) {
    return answer == nullptr ? COSRet::ARGUMENTBAD : COSRet::PROTOCOL_CMDSET_UNSUPPORT;
}

/*
 * Envelopes wallet APDUs and byte streams under the channel key when a key record is present, and
 * passes them plain otherwise. The route table maps each set name to its helper pair. The
 * little-endian APDU route reuses the HID key codec's helpers and so is never enveloped.
 * encryptData and decryptData are called twice: a first call with null out learns the size, and a
 * second call fills a buffer of that size.
 */
#include "CmdProtocal_HIDEWallet.h"

#include <cstring>

#include "COSCommon.h"
#include "CmdProtocal_HIDKey.h"
#include "AesEnvelope.h"

namespace {

using P = CmdProtocal_HIDEWallet;

const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_UKEY, P::wrapCmd_UKey, P::unwrapCmd_UKey},
    {CMDSET_NAME_UKEYEX, P::wrapCmd_UKey, P::unwrapCmd_UKey},
    {CMDSET_NAME_UKEYEX_LITTLEENDIAN, CmdProtocal_HIDKey::wrapCmd_Apdu, CmdProtocal_HIDKey::unwrapCmd_Apdu},
    {CMDSET_NAME_BINSTREAM, P::wrapCmd_BinStream, P::unwrapCmd_BinStream},
};

// The frame of `data`: enveloped under the record's key when one is given,
// else the bytes as they are.
uint32_t sealed(const CmdCryptParam* crypt, const uint8_t* data, size_t n, uint8_t* out, size_t* ioLen)
{
    // Without a key record, the bytes are copied out under the plain CmdSet_CopyOut rule.
    if (crypt == nullptr) return CmdSet_CopyOut(data, n, out, ioLen);
    size_t size = 0;
    // The query pass sizes frame exactly before the second pass seals into it.
    uint32_t ret = P::encryptData(crypt->m_key, crypt->m_iv, data, n, nullptr, &size);
    if (ret != COSRet::OK) return ret;
    WipedBuffer frame(size);
    ret = P::encryptData(crypt->m_key, crypt->m_iv, data, n, frame.data(), &size);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(frame.data(), size, out, ioLen);
}

}  // namespace

CmdProtocal_HIDEWallet::CmdProtocal_HIDEWallet() : RoutedCodec("CmdProtocal_HIDEWallet", kRoutes) {}
CmdProtocal_HIDEWallet::~CmdProtocal_HIDEWallet() = default;

uint32_t CmdProtocal_HIDEWallet::encryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n,
                                             uint8_t* out, size_t* outLen)
{
    // An n of 0 is refused, so an empty BINSTREAM cannot be enveloped when a key record is given.
    if (key == nullptr || iv == nullptr || in == nullptr || n == 0 || outLen == nullptr) return COSRet::ARGUMENTBAD;
    if (n > AesEnvelope::MAX_DATA) return COSRet::DATA_LEN_ERROR;
    // Example from the envelope layout: n = 5 gives 2+5 = 7 bytes plus a 9-byte pad, so 16 sealed
    // bytes.
    const size_t size = AesEnvelope::sealedSize(n);
    // A null out is a size query that returns OK; a short buffer gets the size with
    // BUFFER_TOO_SMALL. Nothing is sealed in either case.
    if (out == nullptr || *outLen < size) {
        const bool query = out == nullptr;
        *outLen = size;
        return query ? COSRet::OK : COSRet::BUFFER_TOO_SMALL;
    }
    uint32_t ret = AesEnvelope::seal(key, iv, in, n, out);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    *outLen = size;
    return COSRet::OK;
}

uint32_t CmdProtocal_HIDEWallet::decryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen,
                                             uint8_t* out, size_t* outLen)
{
    if (key == nullptr || iv == nullptr || in == nullptr || inLen == 0 || outLen == nullptr)
        return COSRet::ARGUMENTBAD;
    // The ciphertext length is the size asked for; the opened data are smaller, because the length
    // field and pad are removed.
    if (out == nullptr || *outLen < inLen) {
        const bool query = out == nullptr;
        *outLen = inLen;
        return query ? COSRet::OK : COSRet::BUFFER_TOO_SMALL;
    }
    WipedBuffer data;  // plaintext that must not outlive the call
    uint32_t cipherCode = 0;
    // Cipher errors are converted from the library's code. An envelope that fails its length or
    // pad checks becomes RECEIVE_DATA_INVALID.
    switch (AesEnvelope::open(key, iv, in, inLen, data, &cipherCode)) {
    case AesEnvelope::OpenResult::CipherError:
        return COSCommon_CommUtilRetConvert(cipherCode);
    case AesEnvelope::OpenResult::BadEnvelope:
        return COSRet::RECEIVE_DATA_INVALID;
    case AesEnvelope::OpenResult::Ok:
        break;
    }
    if (*outLen < data.size()) return COSRet::BUFFER_TOO_SMALL;
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    *outLen = data.size();
    return COSRet::OK;
}

uint32_t CmdProtocal_HIDEWallet::wrapCmd_UKey(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                              size_t* ioLen)
{
    const CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(command);
    if (apdu == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer bytes;
    uint32_t ret = BareFrame::serialized(apdu, bytes);
    if (ret != COSRet::OK) return ret;
    return sealed(crypt, bytes.data(), bytes.size(), out, ioLen);
}

uint32_t CmdProtocal_HIDEWallet::unwrapCmd_UKey(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                                CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // Without a key record, the reply is parsed as a plain APDU answer by the HID key codec.
    if (crypt == nullptr) return CmdProtocal_HIDKey::unwrapCmd_Apdu(crypt, in, inLen, answer);
    size_t size = 0;
    uint32_t ret = decryptData(crypt->m_key, crypt->m_iv, in, inLen, nullptr, &size);
    if (ret != COSRet::OK) return ret;
    WipedBuffer opened(size);  // plaintext that must not outlive the call
    // size enters as the query's bound and leaves as the opened length, which is what gets parsed.
    ret = decryptData(crypt->m_key, crypt->m_iv, in, inLen, opened.data(), &size);
    if (ret != COSRet::OK) return ret;
    return CmdProtocal_HIDKey::unwrapCmd_Apdu(crypt, opened.data(), size, answer);
}

uint32_t CmdProtocal_HIDEWallet::wrapCmd_BinStream(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                                   size_t* ioLen)
{
    const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
    // Empty streams pass this check; with a key record, encryptData then refuses them.
    if (s == nullptr || ioLen == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    return sealed(crypt, s->m_data, s->m_dataLen, out, ioLen);
}

uint32_t CmdProtocal_HIDEWallet::unwrapCmd_BinStream(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                                     CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    if (crypt == nullptr) return answer->storeInData(in, inLen);
    // An answer without a buffer is treated as a size query. It gets the ciphertext length, an
    // upper bound of the opened size, and nothing is decrypted.
    if (answer->m_inData == nullptr) {
        answer->m_inLen = inLen;
        return COSRet::OK;
    }
    // The answer's m_inLen is the capacity limit. If it is smaller than the input,
    // BUFFER_TOO_SMALL is returned and m_inLen is left unchanged.
    size_t len = answer->m_inLen;
    uint32_t ret = decryptData(crypt->m_key, crypt->m_iv, in, inLen, answer->m_inData, &len);
    // Decrypted in place: the set takes the length of what was written.
    if (ret == COSRet::OK) ret = answer->storeInData(answer->m_inData, len);
    return ret;
}

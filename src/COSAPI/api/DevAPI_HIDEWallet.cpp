/*
 * Runs the e-wallet's encrypted channel on top of the HID binding. setCommCryptKey either opens
 * the channel with a key or closes it. sendCommand seals frames only while the binding's
 * m_cryptInUse points at its cipher. closeDown ends an open channel when the connection goes.
 * Opening and closing both reach the wallet through KeyExchange APDUs, and this class keeps no
 * channel state of its own.
 */
#include "DevAPI_HIDEWallet.h"

#include <cstring>
#include <vector>

#include "KeyExchange.h"
#include "VendorConstants.h"
#include "WipedBuffer.h"
#include "ec/alg_ec.h"

namespace {

constexpr uint8_t kBlockFiller = 0xBB;

// Maps the CommUtil library's 0 to OK and converts any other code.
uint32_t commUtil(uint32_t rv) { return rv == 0 ? COSRet::OK : COSCommon_CommUtilRetConvert(rv); }

}  // namespace

uint32_t DevAPI_HIDEWallet::closeChannel(void* handle, _cosDeviceContext* ctx) {
    ProtocalParam_HIDEWallet param;
    CmdSet_UKey answer;
    // The channel is dropped only when 80 7B succeeds; if it fails, the key stays installed and
    // frames go on being sealed.
    uint32_t rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, 0x80, 0x7B, 0, answer);
    if (rv == COSRet::OK) dropChannel();
    return rv;
}

void DevAPI_HIDEWallet::dropChannel() {
    // Clearing the pointer first makes sendCommand send in clear; clearKey then removes the key
    // from the binding's cipher.
    m_baseAPI->m_cryptInUse = nullptr;
    m_baseAPI->m_crypt.clearKey();
}

uint32_t DevAPI_HIDEWallet::openChannel(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t len) {
    // The channel cipher is AES-256: exactly its key size.
    if (len != CHANNEL_KEY_LEN) return COSRet::ARGUMENTBAD;
    ProtocalParam_HIDEWallet param;
    // Reads one answer into out and refuses one longer than RSA_MAX, so the modulus and signature
    // fit the 256-byte buffers used later.
    auto readUpTo256 = [&](uint8_t ins, std::vector<uint8_t>& out) -> uint32_t {
        CmdSet_UKey answer;
        uint32_t rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, 0x80, ins, 0, answer);
        if (rv != COSRet::OK) return rv;
        if (answer.m_inLen > RSA_MAX) return COSRet::RECEIVE_DATA_INVALID;
        out.assign(answer.m_inData, answer.m_inData + answer.m_inLen);
        return COSRet::OK;
    };
    std::vector<uint8_t> modulus, signature;
    uint32_t rv = readUpTo256(0x4A, modulus);
    if (rv == COSRet::OK) rv = readUpTo256(0x4E, signature);
    if (rv != COSRet::OK) return rv;

    const VendorKeyDeviceSecrets secrets = vendorKeyDeviceSecrets();
    rv = commUtil(CommUtil_rsa_public_verify(secrets.ewalletRootModulus, sizeof secrets.ewalletRootModulus,
                                             modulus.data(), modulus.size(), signature.data(), signature.size()));
    if (rv != COSRet::OK) return rv;
    const size_t m = modulus.size();
    // The key needs 2 header bytes before it within the first m bytes, so with a 32-byte key, any
    // modulus shorter than 34 bytes is refused.
    if (2 + len > m) return COSRet::ARGUMENTBAD;

    WipedBuffer block(RSA_MAX);  // it holds the channel key
    block[0] = 0x00;
    block[1] = static_cast<uint8_t>(len);
    std::memcpy(block.data() + 2, key, len);
    // Filler covers the whole 256-byte block, but only its first m bytes are encrypted: 00 20, the
    // 32 key bytes, then m - 34 filler bytes.
    std::memset(block.data() + 2 + len, kBlockFiller, RSA_MAX - 2 - len);
    std::vector<uint8_t> wrapped(RSA_MAX);
    size_t wrappedLen = wrapped.size();
    rv = commUtil(CommUtil_rsa_public_encrypt(modulus.data(), m, block.data(), m, wrapped.data(), &wrappedLen));
    if (rv != COSRet::OK) return rv;

    CmdSet_UKey command, answer;
    rv = command.compose(0x80, 0x7A, 0x00, 0x00, wrapped.data(), wrappedLen);
    if (rv == COSRet::OK) rv = KeyExchange::apdu(m_baseAPI, handle, ctx, nullptr, &param, command, answer);
    if (rv != COSRet::OK) return rv;
    // An empty answer carries no channel byte, so the channel is not opened.
    if (answer.m_inLen == 0) return COSRet::RECEIVE_DATA_INVALID;

    // Agreed: the binding seals every later frame under the key.
    static const uint8_t kZeroIv[16] = {};
    CmdCryptParam& c = m_baseAPI->m_crypt;
    // m_cryptInUse is set only after the key and the channel byte are in place, so no frame is
    // sealed under a half-set channel.
    rv = c.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, key, len, kZeroIv, sizeof kZeroIv);
    if (rv != COSRet::OK) return rv;
    // For example, an answer byte of 0x41 gives the channel byte 0x01.
    c.m_channelId = static_cast<uint8_t>(answer.m_inData[0] - CHANNEL_BYTE_BASE);
    m_baseAPI->m_cryptInUse = &c;
    return COSRet::OK;
}

uint32_t DevAPI_HIDEWallet::setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    if (key == nullptr || len == 0) return closeChannel(handle, ctx);
    return openChannel(handle, ctx, key, len);
}

uint32_t DevAPI_HIDEWallet::getCommCryptState(void*, _cosDeviceContext*, uint8_t* active) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (active == nullptr) return COSRet::ARGUMENTBAD;
    *active = m_baseAPI->m_cryptInUse != nullptr ? 1 : 0;
    return COSRet::OK;
}

uint32_t DevAPI_HIDEWallet::closeDown(void* handle, _cosDeviceContext* ctx) {
    // With no channel open there is nothing to end, so no 80 7B is sent and OK is returned.
    if (m_baseAPI == nullptr || m_baseAPI->m_cryptInUse == nullptr) return COSRet::OK;
    ProtocalParam_HIDEWallet param;
    CmdSet_UKey answer;
    const uint32_t rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, 0x80, 0x7B, 0, answer);
    // The connection ends whatever the wallet answered: so does the channel.
    dropChannel();
    return rv;
}

uint32_t DevAPI_HIDEWallet::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                        uint8_t* out, size_t* outLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Sealed exactly while the channel is open.
    return rawPassThrough<ProtocalParam_HIDEWallet>(handle, ctx, m_baseAPI->m_cryptInUse, in, inLen, out, outLen);
}

// Template bodies of the SKF command skeleton: construction, the call steps,
// the argument checks, secure messaging and the raw pass-through. Included by
// the one source unit of each SKF class.
#pragma once

#include <cstring>
#include <new>

#include "crypto/CommUtil_Crypto.h"
#include "SKFAPI_Family.h"
#include "WipedBuffer.h"

namespace SkfBytes {

inline void putBE16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// The six bytes that open every request naming a session key: application
// id, container id, key id, each big-endian.
constexpr size_t KEY_PREFIX_LEN = 6;
inline void putKeyPrefix(uint8_t* p, uint16_t app, uint16_t container, uint16_t key) {
    putBE16(p, app);
    putBE16(p + 2, container);
    putBE16(p + 4, key);
}
inline uint16_t getBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t getBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A byte buffer wiped before it is freed (PINs, keys, secured blocks).
using Secret = WipedBuffer;

}  // namespace SkfBytes

// ---------------------------------------------------------------------------
// Construction.

template <class F>
SKFAPI_Family<F>::SKFAPI_Family(Binding* binding) : m_baseAPI(binding), m_recvParser(new RecvParser_SKF) {}

template <class F>
SKFAPI_Family<F>::~SKFAPI_Family() = default;

template <class F>
const CmdCryptParam* SKFAPI_Family<F>::channelKey() const {
    return F::apduCrypt ? m_baseAPI->m_cryptInUse : nullptr;
}

// ---------------------------------------------------------------------------
// The call steps.

template <class F>
uint32_t SkfCall<F>::ready() const {
    if (m_api.m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_api.m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

template <class F>
uint32_t SkfCall<F>::exchange(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, uint8_t p2,
                              const uint8_t* data, size_t len, size_t le) {
    const SkfOp::Row& r = SkfOp::row(op);
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // The extended APDU's fields: refused before anything is sent.
    if (r.data && data == nullptr && len != 0) return COSRet::ARGUMENTBAD;
    if ((r.data && len > SkfOp::MAX_DATA) || (r.le && le > SkfOp::MAX_LE)) return COSRet::DATA_LEN_ERROR;
    static const uint8_t kNone = 0;
    const uint8_t* field = data != nullptr ? data : &kNone;
    const size_t le16 = le & 0xFFFF;  // 65536 goes out as 00 00
    if (r.data && r.le)
        rv = m_request.compose(r.cla, r.ins, p1, p2, field, len, le16);
    else if (r.data)
        rv = m_request.compose(r.cla, r.ins, p1, p2, field, len);
    else if (r.le)
        rv = m_request.compose(r.cla, r.ins, p1, p2, le16);
    else
        rv = m_request.compose(r.cla, r.ins, p1, p2);
    if (rv != COSRet::OK) return rv;
    if (r.answer != SkfOp::Answer::None) {
        rv = m_response.resetInData();
        if (rv != COSRet::OK) return rv;
    }
    rv = m_api.m_baseAPI->sendCommand(h, ctx, m_api.channelKey(), nullptr, &m_param, &m_request, &m_response);
    if (rv != COSRet::OK) return rv;
    rv = RecvParser_SKF::receiveData2COSRet(m_response.m_sw);
    if (rv != COSRet::OK) return rv;
    if (r.answer == SkfOp::Answer::Exact && m_response.m_inLen != r.answerLen) return COSRet::RECEIVE_DATA_INVALID;
    if (r.answer == SkfOp::Answer::AtLeast && m_response.m_inLen < r.answerLen) return COSRet::RECEIVE_DATA_INVALID;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 1-6: argument checks.

namespace SkfAlg {
// Block length of an accepted identifier, 0 for any other value.
inline size_t blockLen(uint32_t alg) {
    switch (alg) {
        case 0x1:
        case 0x4: return 32;
        case 0x2: return 20;
        default: break;
    }
    const uint32_t family = alg & 0xFF00, mode = alg & 0xFF;
    const bool knownFamily = family == 0x100 || family == 0x200 || family == 0x400;
    const bool oneMode = mode == 0x01 || mode == 0x02 || mode == 0x04 || mode == 0x08 || mode == 0x10;
    return (alg >> 16) == 0 && knownFamily && oneMode ? 16 : 0;
}
}  // namespace SkfAlg

template <class F>
uint32_t SKFAPI_Family<F>::checkSignType(uint8_t type) {
    return type == 1 || type == 2 ? COSRet::OK : static_cast<uint32_t>(COSRet::ARGUMENTBAD);
}

template <class F>
uint32_t SKFAPI_Family<F>::checkPinType(uint8_t type) {
    return type == 0 || type == 1 ? COSRet::OK : static_cast<uint32_t>(COSRet::ARGUMENTBAD);
}

template <class F>
uint32_t SKFAPI_Family<F>::checkPaddingType(uint8_t type) {
    return checkPinType(type);
}

template <class F>
uint32_t SKFAPI_Family<F>::checkHashAlg(uint32_t alg) {
    return alg == 1 || alg == 2 || alg == 4 ? COSRet::OK : static_cast<uint32_t>(COSRet::ARGUMENTBAD);
}

template <class F>
uint32_t SKFAPI_Family<F>::getAlgBlockLen(uint32_t alg, size_t* len) {
    const size_t b = SkfAlg::blockLen(alg);
    if (len == nullptr || b == 0) return COSRet::ARGUMENTBAD;
    *len = b;
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::getAlgKeyLen(uint32_t alg, size_t* len) {
    if (len == nullptr || SkfAlg::blockLen(alg) != 16) return COSRet::ARGUMENTBAD;
    *len = 16;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 7-8: secure messaging.

template <class F>
uint32_t SKFAPI_Family<F>::encryptCmd(void*, _cosDeviceContext*, uint32_t alg, const uint8_t* key, size_t keyLen,
                                      const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, uint8_t* out,
                                      size_t* outLen, bool noPad) {
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return COSRet::ARGUMENTBAD;
    if (inLen > SkfOp::MAX_DATA) return COSRet::DATA_LEN_ERROR;  // the LE16 length would wrap
    size_t total = inLen;
    if (!noPad) {
        size_t b = 0;
        const uint32_t rv = getAlgBlockLen(alg, &b);
        if (rv != COSRet::OK) return rv;
        if (b == 0) return COSRet::ARGUMENTBAD;
        total = b * ((inLen + 2) / b + 1);
    }
    if (out == nullptr) {
        *outLen = total;
        return COSRet::OK;
    }
    if (*outLen < total) {
        *outLen = total;
        return COSRet::BUFFER_TOO_SMALL;
    }
    SkfBytes::Secret block(total);
    if (noPad) {
        if (inLen != 0) std::memcpy(block.data(), in, inLen);
    } else {
        block.data()[0] = static_cast<uint8_t>(inLen);
        block.data()[1] = static_cast<uint8_t>(inLen >> 8);
        if (inLen != 0) std::memcpy(block.data() + 2, in, inLen);
        block.data()[2 + inLen] = 0x80;
    }
    // The key and the IV are 16 bytes each; shorter ones are refused rather
    // than read past.
    if ((key != nullptr && keyLen < 16) || (iv != nullptr && ivLen < 16)) return COSRet::ARGUMENTBAD;
    size_t produced = total;
    uint32_t cu;
    switch (alg) {
        case 0x401: cu = CommUtil_sm4_ecb(key, block.data(), total, out, &produced, 0, 1); break;
        case 0x402: cu = CommUtil_sm4_cbc(key, iv, block.data(), total, out, &produced, 0, 1); break;
        case 0x404: cu = CommUtil_sm4_cfb(key, iv, block.data(), total, out, &produced, 0, 1); break;
        case 0x408: cu = CommUtil_sm4_ofb(key, iv, block.data(), total, out, &produced, 0, 1); break;
        default: return COSRet::NOT_SUPPORTED;
    }
    if (cu != 0) return COSCommon_CommUtilRetConvert(cu);
    *outLen = produced;
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::doCmdMAC(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* key, size_t keyLen,
                                    const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (outLen == nullptr) return COSRet::ARGUMENTBAD;
    size_t b = 0;
    rv = getAlgBlockLen(alg, &b);
    if (rv != COSRet::OK) return rv;
    if (b < 8) return COSRet::ARGUMENTBAD;  // the IV holds the 8 challenge bytes
    if (out == nullptr) {
        *outLen = 4;
        return COSRet::OK;
    }
    if (*outLen < 4) {
        *outLen = 4;
        return COSRet::BUFFER_TOO_SMALL;
    }
    // A serialised extended case-3 command: header, 00, Lc, Lc data bytes.
    if (in == nullptr || inLen < 7) return COSRet::ARGUMENTBAD;
    const size_t lc = SkfBytes::getBE16(in + 5);
    if (inLen < 7 + lc) return COSRet::ARGUMENTBAD;

    rv = call.exchange(h, ctx, SkfOp::GetChallenge, 0x00, 0x00, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    SkfBytes::Secret ivBuf(b);
    std::memcpy(ivBuf.data(), call.answer(), 8);
    const size_t m = b * (inLen / b + 1);
    SkfBytes::Secret macIn(m);
    uint8_t* p = macIn.data();
    p[0] = static_cast<uint8_t>(in[0] | 0x04);
    std::memcpy(p + 1, in + 1, 4);
    SkfBytes::putBE16(p + 5, lc + 4);
    if (lc != 0) std::memcpy(p + 7, in + 7, lc);
    p[7 + lc] = 0x80;
    if ((alg & 0x400) == 0) return COSRet::NOT_SUPPORTED;
    if (key != nullptr && keyLen < 16) return COSRet::ARGUMENTBAD;
    SkfBytes::Secret cipher(m + 16);
    size_t produced = cipher.size();
    const uint32_t cu = CommUtil_sm4_cbc(key, ivBuf.data(), macIn.data(), m, cipher.data(), &produced, 0, 1);
    if (cu != 0) return COSCommon_CommUtilRetConvert(cu);
    if (produced < b) return COSRet::CRYPTO_FAIL;
    std::memcpy(out, cipher.data() + produced - b, 4);
    *outLen = 4;
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::sendSecured(SkfCall<F>& call, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p2,
                                       const uint8_t* prefix, size_t prefixLen, uint32_t encAlg, uint32_t macAlg,
                                       const uint8_t* key, size_t keyLen, const uint8_t* plain, size_t plainLen,
                                       bool noPad) {
    size_t encLen = 0;
    uint32_t rv = encryptCmd(h, ctx, encAlg, key, keyLen, nullptr, 0, plain, plainLen, nullptr, &encLen, noPad);
    if (rv != COSRet::OK) return rv;
    if (prefixLen + encLen + 4 > SkfOp::MAX_DATA) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret field(prefixLen + encLen + 4);
    if (prefixLen != 0) std::memcpy(field.data(), prefix, prefixLen);
    size_t n = encLen;
    rv = encryptCmd(h, ctx, encAlg, key, keyLen, nullptr, 0, plain, plainLen, field.data() + prefixLen, &n, noPad);
    if (rv != COSRet::OK) return rv;
    // The command as it is MACed: 84 INS 00 P2 with the encrypted field.
    const SkfOp::Row& r = SkfOp::row(op);
    Apdu unsent;
    rv = unsent.compose(r.cla, r.ins, 0x00, p2, field.data(), prefixLen + encLen);
    size_t serLen = 0;
    if (rv == COSRet::OK) rv = unsent.serialize(nullptr, &serLen);
    if (rv != COSRet::OK) return rv;
    SkfBytes::Secret ser(serLen);
    rv = unsent.serialize(ser.data(), &serLen);
    if (rv != COSRet::OK) return rv;
    size_t macLen = 0;
    rv = doCmdMAC(h, ctx, macAlg, key, keyLen, ser.data(), serLen, nullptr, &macLen);
    if (rv != COSRet::OK) return rv;
    if (macLen != 4) return COSRet::CRYPTO_FAIL;
    rv = doCmdMAC(h, ctx, macAlg, key, keyLen, ser.data(), serLen, field.data() + prefixLen + encLen, &macLen);
    if (rv != COSRet::OK) return rv;
    return call.exchange(h, ctx, op, 0x00, p2, field.data(), field.size());
}

template <class F>
uint32_t SKFAPI_Family<F>::pinKey(const uint8_t* pin, size_t len, uint8_t key[16]) {
    SkfBytes::Secret padded(16);
    if (len != 0) std::memcpy(padded.data(), pin, len);
    SkfBytes::Secret digest(20);
    size_t n = digest.size();
    const uint32_t cu = CommUtil_sha1(padded.data(), padded.size(), digest.data(), &n);
    if (cu != 0) return COSCommon_CommUtilRetConvert(cu);
    std::memcpy(key, digest.data(), 16);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 82: raw pass-through.

template <class F>
uint32_t SKFAPI_Family<F>::sendCommand(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                                       size_t* outLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (in == nullptr || outLen == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_BinStream request, response;
    rv = request.compose(in, inLen);
    if (rv == COSRet::OK) rv = response.resetInData();
    if (rv == COSRet::OK)
        rv = m_baseAPI->sendCommand(h, ctx, channelKey(), nullptr, &call.param(), &request, &response);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(response.m_inData, response.m_inLen, out, outLen);
}

// Template bodies of the SKF cryptographic commands: symmetric ciphers,
// digests and MACs over session keys (slots 56-71). Included through
// SKFAPI_Crypto.inl; see there for how a slot is built.
//
// The cipher and MAC commands are built from two shapes:
//   Init data   key prefix, BE32 algorithm, BE16 IV length, the IV (absent
//               when the IV pointer is null), BE32 padding type (any nonzero
//               value goes out as 1), BE32 feedback bit length
//               (encryptInit A4, decryptInit AC, macInit BC);
//   data        key prefix, then the input (the encrypt / decrypt / MAC data
//               commands; a final command appends its input only when the
//               pointer is set and the length is not 0).
// The digests carry no key prefix: digestInit puts the algorithm in P2 and
// may carry the signer identity; the other three carry the input alone.
//
// The output of every data command is the device's answer, at the device's
// length, under the two-call rule: a null buffer asks for the length, a short
// one gives BUFFER_TOO_SMALL with the length left as it was. Both happen
// after the device has run the command (see the hazard noted in SKFAPI.h).
//
// Requests that do not fit the extended APDU (a data field over 65535 bytes)
// are refused with DATA_LEN_ERROR before anything is built or sent. The data
// fields of the cipher and MAC commands (plaintext, ciphertext) are wiped
// before they are freed; nothing of them is logged.
#pragma once

#include "SKFAPI_Skeleton.inl"

namespace SkfSym {

// Fixed part of the Init data: prefix, algorithm, IV length, padding, feedback.
constexpr size_t INIT_FIXED = SkfBytes::KEY_PREFIX_LEN + 4 + 2 + 4 + 4;

// Whether a data command must have its input (one-shot and update
// commands) or may go without (the final commands).
enum class Input : uint8_t { Required, Optional };

template <class F>
uint32_t initData(SKFAPI_Family<F>& api, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint16_t app,
                  uint16_t container, uint16_t key, uint32_t alg, const uint8_t* iv, size_t ivLen, uint32_t padding,
                  uint32_t feedbackBits) {
    SkfCall<F> call(api);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (iv == nullptr && ivLen != 0) return COSRet::ARGUMENTBAD;
    const size_t n = iv != nullptr ? ivLen : 0;
    if (n > SkfOp::MAX_DATA - INIT_FIXED) return COSRet::DATA_LEN_ERROR;
    WipedBuffer field(INIT_FIXED + n);
    uint8_t* p = field.data();
    SkfBytes::putKeyPrefix(p, app, container, key);
    p += SkfBytes::KEY_PREFIX_LEN;
    SkfBytes::putBE32(p, alg);
    SkfBytes::putBE16(p + 4, ivLen & 0xFFFF);
    p += 6;
    if (n != 0) std::memcpy(p, iv, n);
    p += n;
    SkfBytes::putBE32(p, padding != 0 ? 1 : 0);
    SkfBytes::putBE32(p + 4, feedbackBits);
    return call.exchange(h, ctx, op, 0x00, 0x00, field.data(), field.size());
}

// The answer of the last exchange into the caller's buffer (two-call rule).
template <class F>
uint32_t output(const SkfCall<F>& call, uint8_t* out, size_t* outLen) {
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, outLen);
}

// A data command on a session key: key prefix and input. A command whose
// row reads no answer (macUpdate) has no output and takes no length pointer.
template <class F>
uint32_t keyedData(SKFAPI_Family<F>& api, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint16_t app,
                   uint16_t container, uint16_t key, const uint8_t* in, size_t inLen, Input rule, uint8_t* out,
                   size_t* outLen) {
    SkfCall<F> call(api);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    const bool reads = SkfOp::row(op).answer != SkfOp::Answer::None;
    if ((reads && outLen == nullptr) || (rule == Input::Required && in == nullptr)) return COSRet::ARGUMENTBAD;
    const size_t m = in != nullptr ? inLen : 0;
    if (m > SkfOp::MAX_DATA - SkfBytes::KEY_PREFIX_LEN) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret field(SkfBytes::KEY_PREFIX_LEN + m);
    SkfBytes::putKeyPrefix(field.data(), app, container, key);
    if (m != 0) std::memcpy(field.data() + SkfBytes::KEY_PREFIX_LEN, in, m);
    rv = call.exchange(h, ctx, op, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK || !reads) return rv;
    return output(call, out, outLen);
}

// digest and digestFinal: the hash identifier goes through checkHashAlg and
// getAlgBlockLen (a failure of either is returned; the length itself is not
// used, the output is the answer at its own length), P2 is 00 and the device
// hashes with the algorithm of its digestInit.
template <class F>
uint32_t digestOut(SKFAPI_Family<F>& api, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint32_t alg,
                   const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    SkfCall<F> call(api);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    // digest needs its input; digestFinal's is optional, but a length
    // without data is refused rather than read through a null pointer.
    if (outLen == nullptr || (in == nullptr && (op == SkfOp::Digest || inLen != 0))) return COSRet::ARGUMENTBAD;
    rv = api.checkHashAlg(alg);
    if (rv != COSRet::OK) return rv;
    size_t block = 0;
    rv = api.getAlgBlockLen(alg, &block);
    if (rv != COSRet::OK) return rv;
    rv = call.exchange(h, ctx, op, 0x00, 0x00, in, in != nullptr ? inLen : 0);
    if (rv != COSRet::OK) return rv;
    return output(call, out, outLen);
}

// P2 of digestInit: 1 SM3 -> 01, 2 SHA-1 -> 02, 4 SHA-256 -> 03.
inline uint8_t digestP2(uint32_t alg) { return alg == 4 ? 0x03 : static_cast<uint8_t>(alg); }

}  // namespace SkfSym

// ---------------------------------------------------------------------------
// 56-63: symmetric encryption and decryption.

template <class F>
uint32_t SKFAPI_Family<F>::encryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                       uint32_t alg, const uint8_t* iv, size_t ivLen, uint32_t padding,
                                       uint32_t feedbackBits) {
    return SkfSym::initData(*this, h, ctx, SkfOp::EncryptInit, app, container, key, alg, iv, ivLen, padding,
                            feedbackBits);
}

template <class F>
uint32_t SKFAPI_Family<F>::encrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                   const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::Encrypt, app, container, key, in, inLen,
                             SkfSym::Input::Required, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::encryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint16_t key, const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::EncryptUpdate, app, container, key, in, inLen,
                             SkfSym::Input::Required, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::encryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                        uint16_t key, const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::EncryptFinal, app, container, key, in, inLen,
                             SkfSym::Input::Optional, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                       uint32_t alg, const uint8_t* iv, size_t ivLen, uint32_t padding,
                                       uint32_t feedbackBits) {
    return SkfSym::initData(*this, h, ctx, SkfOp::DecryptInit, app, container, key, alg, iv, ivLen, padding,
                            feedbackBits);
}

template <class F>
uint32_t SKFAPI_Family<F>::decrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                   const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::Decrypt, app, container, key, in, inLen,
                             SkfSym::Input::Required, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint16_t key, const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::DecryptUpdate, app, container, key, in, inLen,
                             SkfSym::Input::Required, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                        uint16_t key, const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::DecryptFinal, app, container, key, in, inLen,
                             SkfSym::Input::Optional, out, len);
}

// ---------------------------------------------------------------------------
// 64-67: digests.

template <class F>
uint32_t SKFAPI_Family<F>::digestInit(void* h, _cosDeviceContext* ctx, uint32_t alg, uint32_t bits,
                                      const uint8_t* pubKey, size_t pubKeyLen, const uint8_t* id, size_t idLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    rv = checkHashAlg(alg);
    if (rv != COSRet::OK) return rv;
    // The signer identity goes out only when both the key and the id are
    // given: BE32 bits, the key bytes, BE32 id length, the id.
    WipedBuffer field;
    if (pubKey != nullptr && id != nullptr) {
        if (pubKeyLen > SkfOp::MAX_DATA - 8 || idLen > SkfOp::MAX_DATA - 8 - pubKeyLen)
            return COSRet::DATA_LEN_ERROR;
        field.resize(8 + pubKeyLen + idLen);
        uint8_t* p = field.data();
        SkfBytes::putBE32(p, bits);
        if (pubKeyLen != 0) std::memcpy(p + 4, pubKey, pubKeyLen);
        p += 4 + pubKeyLen;
        SkfBytes::putBE32(p, static_cast<uint32_t>(idLen));
        if (idLen != 0) std::memcpy(p + 4, id, idLen);
    }
    return call.exchange(h, ctx, SkfOp::DigestInit, 0x00, SkfSym::digestP2(alg), field.data(), field.size());
}

template <class F>
uint32_t SKFAPI_Family<F>::digest(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t inLen,
                                  uint8_t* out, size_t* len) {
    return SkfSym::digestOut(*this, h, ctx, SkfOp::Digest, alg, in, inLen, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::digestUpdate(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (in == nullptr) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::DigestUpdate, 0x00, 0x00, in, inLen);
}

template <class F>
uint32_t SKFAPI_Family<F>::digestFinal(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t inLen,
                                       uint8_t* out, size_t* len) {
    return SkfSym::digestOut(*this, h, ctx, SkfOp::DigestFinal, alg, in, inLen, out, len);
}

// ---------------------------------------------------------------------------
// 68-71: MACs, on the cipher commands' two shapes.

template <class F>
uint32_t SKFAPI_Family<F>::macInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                   uint32_t alg, const uint8_t* iv, size_t ivLen, uint32_t padding,
                                   uint32_t feedbackBits) {
    return SkfSym::initData(*this, h, ctx, SkfOp::MacInit, app, container, key, alg, iv, ivLen, padding,
                            feedbackBits);
}

template <class F>
uint32_t SKFAPI_Family<F>::mac(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                               const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::Mac, app, container, key, in, inLen, SkfSym::Input::Required, out,
                             len);
}

template <class F>
uint32_t SKFAPI_Family<F>::macUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                     const uint8_t* in, size_t inLen) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::MacUpdate, app, container, key, in, inLen,
                             SkfSym::Input::Required, nullptr, nullptr);
}

template <class F>
uint32_t SKFAPI_Family<F>::macFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                    const uint8_t* in, size_t inLen, uint8_t* out, size_t* len) {
    return SkfSym::keyedData(*this, h, ctx, SkfOp::MacFinal, app, container, key, in, inLen,
                             SkfSym::Input::Optional, out, len);
}

// Template bodies of the SKF cryptographic commands: ECC key pairs,
// signatures, session-key export, external ECC operations, key agreement,
// and the session keys themselves (import, set, destroy).
// Included through SKFAPI_Crypto.inl; see there for how a slot is built.
//
// The ECC layouts come from SKFAPI_EccLayout.h. Requests are built in an
// SkfEcc::Field: one that would exceed the extended APDU gives DATA_LEN_ERROR
// before anything is sent, and every request is wiped before it is freed
// (the external operations carry private keys, setSymmKey and importSymmKey
// session keys in plain). Nothing of a request or an answer is logged.
//
// A null output buffer asks for the size after the command has run on the
// device: a size query of a key generation, a signature, a session-key
// export or an agreement step creates device state (a key pair, a session
// key, a temporary key), and the call that fetches the data runs it again.
// Bit lengths, key kinds, key ids and handles that an answer carries are
// written before the buffer is looked at, so a size query and
// BUFFER_TOO_SMALL return them too.
#pragma once

#include "SKFAPI_EccLayout.h"
#include "SKFAPI_Skeleton.inl"

namespace SkfEcc {

// Sends a built field (DATA_LEN_ERROR when it outgrew the APDU).
template <class F>
uint32_t send(SkfCall<F>& call, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, const Field& f) {
    if (f.tooLong()) return COSRet::DATA_LEN_ERROR;
    return call.exchange(h, ctx, op, p1, 0x00, f.data(), f.size());
}

// The answer of the session-key exports: the ECC cipher wire form, then the
// new key id when `withKeyId`.
template <class F>
uint32_t exportedKey(SkfCall<F>& call, bool withKeyId, uint32_t* bits, uint8_t* out, size_t* len,
                     uint16_t* keyId) {
    Cipher c;
    if (!readCipher(call.answer(), call.answerLen(), c)) return COSRet::RECEIVE_DATA_INVALID;
    if (withKeyId && call.answerLen() - c.end < 2) return COSRet::RECEIVE_DATA_INVALID;
    *bits = c.bits;
    if (withKeyId) *keyId = SkfBytes::getBE16(call.answer() + c.end);
    return putPacked(c, out, len);
}

// The answer of the first two agreement steps: bits, X‖Y, then the handle or
// the key id field.
template <class F>
uint32_t agreementAnswer(SkfCall<F>& call, uint32_t* bits, uint8_t* out, size_t* len, uint32_t* word) {
    PointAndWord k;
    if (!readPointAndWord(call.answer(), call.answerLen(), k)) return COSRet::RECEIVE_DATA_INVALID;
    *bits = k.bits;
    *word = k.word;
    return CmdSet_CopyOut(k.point, pointLen(k.bits), out, len);
}

// importSymmKey / setSymmKey: app, container, algorithm, [BE32 length], key.
template <class F>
uint32_t plainKey(SkfCall<F>& call, void* h, _cosDeviceContext* ctx, SkfOp::Id op, bool withLen, uint16_t app,
                  uint16_t container, uint32_t alg, const uint8_t* key, size_t keyLen, uint16_t* keyId) {
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || keyId == nullptr) return COSRet::ARGUMENTBAD;
    Field f;
    f.u16(app).u16(container).u32(alg);
    if (withLen) f.len32(keyLen);
    f.bytes(key, keyLen);
    rv = send(call, h, ctx, op, 0x00, f);
    if (rv != COSRet::OK) return rv;
    *keyId = SkfBytes::getBE16(call.answer());
    return COSRet::OK;
}

}  // namespace SkfEcc

// ---------------------------------------------------------------------------
// 40-41, 52: key pairs and public keys.

template <class F>
uint32_t SKFAPI_Family<F>::genECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint32_t bits, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(bits);
    rv = SkfEcc::send(call, h, ctx, SkfOp::GenECCKeyPair, 0x00, f);
    if (rv != COSRet::OK) return rv;
    if (call.answerLen() != SkfEcc::pointLen(bits)) return COSRet::RECEIVE_DATA_INVALID;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::importECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                            uint32_t version, uint32_t symAlg, uint32_t bits, const uint8_t* wrapped,
                                            size_t wrappedLen, uint32_t pubBits, const uint8_t* pub, size_t pubLen,
                                            const uint8_t* encPriv, size_t encPrivLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (wrapped == nullptr || pub == nullptr || encPriv == nullptr) return COSRet::ARGUMENTBAD;
    if (!SkfEcc::packedFits(bits, wrappedLen)) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(version).u32(symAlg).u32(bits);
    SkfEcc::putCipherBody(f, bits, wrapped, wrappedLen);
    SkfEcc::putPublicKey(f, pubBits, pub, pubLen);
    f.len32(encPrivLen).bytes(encPriv, encPrivLen);
    return SkfEcc::send(call, h, ctx, SkfOp::ImportECCKeyPair, 0x00, f);
}

template <class F>
uint32_t SKFAPI_Family<F>::exportPublicKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                           uint8_t signFlag, uint8_t* kind, uint32_t* bits, uint8_t* out,
                                           size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (kind == nullptr || bits == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container);
    rv = SkfEcc::send(call, h, ctx, SkfOp::ExportPublicKey, signFlag, f);
    if (rv != COSRet::OK) return rv;
    const uint32_t b = SkfBytes::getBE32(call.answer());
    *bits = b;
    const uint64_t keyLen = call.answerLen() - 4;
    // The ECC size first: the two coincide for bit lengths 28 to 35.
    if (keyLen == SkfEcc::pointLen(b))
        *kind = 1;
    else if (keyLen == static_cast<uint64_t>(b) / 8 + 4)
        *kind = 0;
    else
        return COSRet::RECEIVE_DATA_INVALID;
    return CmdSet_CopyOut(call.answer() + 4, keyLen, out, len);
}

// ---------------------------------------------------------------------------
// 42-43: signatures.

template <class F>
uint32_t SKFAPI_Family<F>::eccSignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                       uint8_t signType, const uint8_t* id, size_t idLen, const uint8_t* data,
                                       size_t dataLen, uint32_t* bits, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (data == nullptr || bits == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    rv = checkSignType(signType);
    if (rv != COSRet::OK) return rv;
    const bool withId = signType == 1;  // type 2: the data alone, the id ignored
    if (withId && id == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container);
    if (withId) f.len32(idLen).bytes(id, idLen);
    f.bytes(data, dataLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::EccSignData, signType, f);
    if (rv != COSRet::OK) return rv;
    *bits = SkfBytes::getBE32(call.answer());
    const uint64_t sigLen = SkfEcc::pointLen(*bits);
    if (call.answerLen() - 4 < sigLen) return COSRet::RECEIVE_DATA_INVALID;
    return CmdSet_CopyOut(call.answer() + 4, sigLen, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::eccVerify(void* h, _cosDeviceContext* ctx, uint32_t bits, const uint8_t* key,
                                     size_t keyLen, const uint8_t* data, size_t dataLen, const uint8_t* sig,
                                     size_t sigLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || data == nullptr || sig == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    SkfEcc::putPublicKey(f, bits, key, keyLen);
    f.len32(dataLen).bytes(data, dataLen).bytes(sig, sigLen);
    return SkfEcc::send(call, h, ctx, SkfOp::EccVerify, 0x00, f);
}

// ---------------------------------------------------------------------------
// 44-45: session-key export under a caller's public key.

template <class F>
uint32_t SKFAPI_Family<F>::eccExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                               uint32_t keyBits, const uint8_t* key, size_t keyLen, uint32_t alg,
                                               uint32_t* bits, uint8_t* out, size_t* len, uint16_t* keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || bits == nullptr || len == nullptr || keyId == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container);
    SkfEcc::putPublicKey(f, keyBits, key, keyLen).u32(alg);
    rv = SkfEcc::send(call, h, ctx, SkfOp::EccExportSessionKey, 0x00, f);
    if (rv != COSRet::OK) return rv;
    return SkfEcc::exportedKey(call, true, bits, out, len, keyId);
}

template <class F>
uint32_t SKFAPI_Family<F>::eccExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                                 uint16_t keyId, uint32_t keyBits, const uint8_t* key, size_t keyLen,
                                                 uint32_t* bits, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || bits == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u16(keyId);
    SkfEcc::putPublicKey(f, keyBits, key, keyLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::EccExportSessionKeyEx, 0x00, f);
    if (rv != COSRet::OK) return rv;
    return SkfEcc::exportedKey(call, false, bits, out, len, nullptr);
}

// ---------------------------------------------------------------------------
// 46-48: external keys.

template <class F>
uint32_t SKFAPI_Family<F>::extECCEncrypt(void* h, _cosDeviceContext* ctx, uint32_t keyBits, const uint8_t* key,
                                         size_t keyLen, const uint8_t* plain, size_t plainLen, uint32_t* bits,
                                         uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || plain == nullptr || bits == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    SkfEcc::putPublicKey(f, keyBits, key, keyLen).len32(plainLen).bytes(plain, plainLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::ExtECCEncrypt, 0x00, f);
    if (rv != COSRet::OK) return rv;
    SkfEcc::Cipher c;
    if (!SkfEcc::readCipher(call.answer(), call.answerLen(), c)) return COSRet::RECEIVE_DATA_INVALID;
    *bits = c.bits;
    return SkfEcc::putPacked(c, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::extECCDecrypt(void* h, _cosDeviceContext* ctx, uint32_t bits, const uint8_t* priv,
                                         size_t privLen, const uint8_t* cipher, size_t cipherLen, uint8_t* out,
                                         size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (priv == nullptr || cipher == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    if (!SkfEcc::packedFits(bits, cipherLen)) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u32(bits).bytes(priv, privLen);
    SkfEcc::putCipherBody(f, bits, cipher, cipherLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::ExtECCDecrypt, 0x00, f);
    if (rv != COSRet::OK) return rv;
    const uint64_t n = SkfBytes::getBE32(call.answer());
    // The plaintext answer is wiped with the call.
    return call.answerLen() - 4 < n ? COSRet::RECEIVE_DATA_INVALID : CmdSet_CopyOut(call.answer() + 4, n, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::extECCSign(void* h, _cosDeviceContext* ctx, uint32_t bits, const uint8_t* priv,
                                      size_t privLen, const uint8_t* data, size_t dataLen, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (priv == nullptr || data == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u32(bits).bytes(priv, privLen).len32(dataLen).bytes(data, dataLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::ExtECCSign, 0x00, f);
    if (rv != COSRet::OK) return rv;
    // r‖s alone: the caller's bit length gives its size.
    const uint64_t sigLen = SkfEcc::pointLen(bits);
    if (call.answerLen() < sigLen) return COSRet::RECEIVE_DATA_INVALID;
    return CmdSet_CopyOut(call.answer(), sigLen, out, len);
}

// ---------------------------------------------------------------------------
// 49-51: key agreement.

template <class F>
uint32_t SKFAPI_Family<F>::generateAgreementDataWithECC(void* h, _cosDeviceContext* ctx, uint16_t app,
                                                        uint16_t container, uint32_t alg, const uint8_t* id,
                                                        size_t idLen, uint32_t* bits, uint8_t* out, size_t* len,
                                                        uint32_t* handle) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (id == nullptr || bits == nullptr || len == nullptr || handle == nullptr) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(alg).len32(idLen).bytes(id, idLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::GenerateAgreementDataWithECC, 0x00, f);
    if (rv != COSRet::OK) return rv;
    return SkfEcc::agreementAnswer(call, bits, out, len, handle);
}

template <class F>
uint32_t SKFAPI_Family<F>::generateAgreementDataAndKeyWithECC(
    void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg, uint32_t sponsorBits,
    const uint8_t* sponsorKey, size_t sponsorKeyLen, uint32_t sponsorTempBits, const uint8_t* sponsorTemp,
    size_t sponsorTempLen, const uint8_t* ownId, size_t ownIdLen, const uint8_t* sponsorId, size_t sponsorIdLen,
    uint32_t* bits, uint8_t* out, size_t* len, uint16_t* keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (sponsorKey == nullptr || sponsorTemp == nullptr || ownId == nullptr || sponsorId == nullptr ||
        bits == nullptr || len == nullptr || keyId == nullptr)
        return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(alg);
    SkfEcc::putPublicKey(f, sponsorBits, sponsorKey, sponsorKeyLen);
    SkfEcc::putPublicKey(f, sponsorTempBits, sponsorTemp, sponsorTempLen);
    f.len32(ownIdLen).bytes(ownId, ownIdLen).len32(sponsorIdLen).bytes(sponsorId, sponsorIdLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::GenerateAgreementDataAndKeyWithECC, 0x00, f);
    if (rv != COSRet::OK) return rv;
    uint32_t keyField = 0;
    rv = SkfEcc::agreementAnswer(call, bits, out, len, &keyField);
    if (rv != COSRet::RECEIVE_DATA_INVALID) *keyId = static_cast<uint16_t>(keyField);  // the low 16 bits
    return rv;
}

template <class F>
uint32_t SKFAPI_Family<F>::generateKeyWithECC(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                              uint32_t handle, uint32_t respBits, const uint8_t* respKey,
                                              size_t respKeyLen, uint32_t respTempBits, const uint8_t* respTemp,
                                              size_t respTempLen, const uint8_t* respId, size_t respIdLen,
                                              uint16_t* keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (respKey == nullptr || respTemp == nullptr || respId == nullptr || keyId == nullptr)
        return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(handle);
    SkfEcc::putPublicKey(f, respBits, respKey, respKeyLen);
    SkfEcc::putPublicKey(f, respTempBits, respTemp, respTempLen);
    f.len32(respIdLen).bytes(respId, respIdLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::GenerateKeyWithECC, 0x00, f);
    if (rv != COSRet::OK) return rv;
    *keyId = SkfBytes::getBE16(call.answer() + 2);  // the low 16 bits of the field
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 53-55, 72: session keys.

template <class F>
uint32_t SKFAPI_Family<F>::importSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                            uint32_t alg, uint8_t eccFlag, uint32_t bits, const uint8_t* wrapped,
                                            size_t wrappedLen, uint16_t* keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (wrapped == nullptr || keyId == nullptr) return COSRet::ARGUMENTBAD;
    // Any nonzero flag: a packed ECC cipher, sent in the ECC cipher wire form
    // behind a blob length. Flag 0: the caller's bytes behind their length.
    if (eccFlag != 0 && !SkfEcc::packedFits(bits, wrappedLen)) return COSRet::ARGUMENTBAD;
    SkfEcc::Field f;
    f.u16(app).u16(container).u32(alg);
    if (eccFlag != 0)
        SkfEcc::putCipherBody(f.len32(static_cast<uint64_t>(wrappedLen) + 8).u32(bits), bits, wrapped, wrappedLen);
    else
        f.len32(wrappedLen).bytes(wrapped, wrappedLen);
    rv = SkfEcc::send(call, h, ctx, SkfOp::ImportSessionKey, 0x00, f);
    if (rv != COSRet::OK) return rv;
    *keyId = SkfBytes::getBE16(call.answer());
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::importSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint32_t alg, const uint8_t* key, size_t keyLen, uint16_t* keyId) {
    SkfCall<F> call(*this);
    return SkfEcc::plainKey(call, h, ctx, SkfOp::ImportSymmKey, true, app, container, alg, key, keyLen, keyId);
}

template <class F>
uint32_t SKFAPI_Family<F>::setSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg,
                                      const uint8_t* key, size_t keyLen, uint16_t* keyId) {
    SkfCall<F> call(*this);
    return SkfEcc::plainKey(call, h, ctx, SkfOp::SetSymmKey, false, app, container, alg, key, keyLen, keyId);
}

template <class F>
uint32_t SKFAPI_Family<F>::destroySessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                             uint16_t keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t prefix[SkfBytes::KEY_PREFIX_LEN];
    SkfBytes::putKeyPrefix(prefix, app, container, keyId);
    return call.exchange(h, ctx, SkfOp::DestroySessionKey, 0x00, 0x00, prefix, sizeof prefix);
}

// Template bodies of the SKF cryptographic commands: RSA key generation and
// import, signatures, session-key export and external RSA operations.
// Included through SKFAPI_Crypto.inl; see there for how a slot is built.
//
// The host does no RSA arithmetic: it carries the caller's keys and data to
// the device and hands the device's answers back. Two layouts are shared by
// every RSA command (SkfRsa below):
//   - the public-key field: BE32 bit length, then the caller's key bytes as
//     given (their encoding is the device's);
//   - the private-key values of a key of b bits in the device's order:
//     Modulus (b/8), PublicExponent (4), PrivateExponent (b/8), Prime1,
//     Prime2, Prime1Exponent, Prime2Exponent, Coefficient (b/16 each). The
//     answer of genExtRSAKey carries them, _COSAPI_SKF_RSAPRIVATEKEYBLOB holds
//     them from the start of each field, extRSAPriKeyOperation sends them back
//     behind a BE32 bit length.
//
// Key lengths over 2048 bits do not fit the record's fields: genExtRSAKey and
// extRSAPriKeyOperation refuse them (ARGUMENTBAD) before sending.
//
// Size queries run on the device (see SKFAPI_Family.h): a null output of
// genRSAKeyPair generates a key pair, of RSASignData signs, of
// RSAExportSessionKey leaves a fresh session key on the device whose id is
// written back.
//
// Private keys, session keys and plaintext are never logged. Requests that
// carry key material and the answers of genExtRSAKey and
// extRSAPriKeyOperation are wiped before they are freed.
#pragma once

#include <cstddef>

#include "SKFAPI_Skeleton.inl"

namespace SkfRsa {

using Blob = _COSAPI_SKF_RSAPRIVATEKEYBLOB;

constexpr uint32_t ALG_RSA = 0x00010000;
constexpr uint64_t MAX_BITS = 2048;  // what the record's fields hold

// The value widths of a key: L = bits/8 (modulus, private exponent), H =
// bits/16 (the five CRT values); the public exponent is always 4 bytes.
struct Widths {
    size_t L, H;
    explicit Widths(uint64_t bits) : L(static_cast<size_t>(bits / 8)), H(static_cast<size_t>(bits / 16)) {}
    size_t values() const { return 2 * L + 4 + 5 * H; }
};

// The record's value fields in the device's order.
enum class Width : uint8_t { Full, Four, Half };
struct Field {
    size_t offset;
    Width width;
};
constexpr Field kFields[] = {
    {offsetof(Blob, Modulus), Width::Full},         {offsetof(Blob, PublicExponent), Width::Four},
    {offsetof(Blob, PrivateExponent), Width::Full}, {offsetof(Blob, Prime1), Width::Half},
    {offsetof(Blob, Prime2), Width::Half},          {offsetof(Blob, Prime1Exponent), Width::Half},
    {offsetof(Blob, Prime2Exponent), Width::Half},  {offsetof(Blob, Coefficient), Width::Half},
};

inline size_t width(Width w, const Widths& k) { return w == Width::Full ? k.L : w == Width::Four ? 4 : k.H; }

// The values from `in` (Widths::values() bytes) into the record's fields.
inline void readValues(const uint8_t* in, const Widths& k, Blob* rec) {
    uint8_t* base = reinterpret_cast<uint8_t*>(rec);
    for (const Field& f : kFields) {
        const size_t n = width(f.width, k);
        std::memcpy(base + f.offset, in, n);
        in += n;
    }
}

// The record's values into `out` (Widths::values() bytes); returns the end.
inline uint8_t* writeValues(const Blob& rec, const Widths& k, uint8_t* out) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&rec);
    for (const Field& f : kFields) {
        const size_t n = width(f.width, k);
        std::memcpy(out, base + f.offset, n);
        out += n;
    }
    return out;
}

// The public-key field: BE32 bits, then the k key bytes. Returns the end.
inline uint8_t* putPublicKey(uint8_t* p, uint32_t bits, const uint8_t* key, size_t k) {
    SkfBytes::putBE32(p, bits);
    if (k != 0) std::memcpy(p + 4, key, k);
    return p + 4 + k;
}

// A BE32 length and the bytes behind it. Returns the end.
inline uint8_t* putBlock(uint8_t* p, const uint8_t* data, size_t n) {
    SkfBytes::putBE32(p, static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(p + 4, data, n);
    return p + 4 + n;
}

// P1 of the signature commands: 1 for mode flag 0, else 2.
inline uint8_t modeP1(uint8_t flag) { return flag == 0 ? 1 : 2; }

// P2 of the signature commands: SM3 01, SHA-1 02, SHA-256 03; any other
// identifier is refused.
inline bool hashP2(uint32_t alg, uint8_t* p2) {
    switch (alg) {
        case 1: *p2 = 0x01; return true;
        case 2: *p2 = 0x02; return true;
        case 4: *p2 = 0x03; return true;
        default: return false;
    }
}

// Each of the caller's lengths must fit the data field on its own, so that
// their sum cannot wrap; the whole field is checked by the exchange.
inline bool fits(size_t n) { return n <= SkfOp::MAX_DATA; }

}  // namespace SkfRsa

// ---------------------------------------------------------------------------
// 73-75: key pairs.

template <class F>
uint32_t SKFAPI_Family<F>::genExtRSAKey(void* h, _cosDeviceContext* ctx, uint16_t bits,
                                        _COSAPI_SKF_RSAPRIVATEKEYBLOB* out) {
    SkfCall<F> call(*this);  // its answer (the private key) is wiped with it
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (out == nullptr || bits == 0 || bits > SkfRsa::MAX_BITS) return COSRet::ARGUMENTBAD;
    const SkfRsa::Widths k(bits);
    uint8_t field[2];
    SkfBytes::putBE16(field, bits);
    rv = call.exchange(h, ctx, SkfOp::GenExtRSAKey, 0x00, 0x00, field, sizeof field, 9 * k.L + 4);
    if (rv != COSRet::OK) return rv;
    if (call.answerLen() < k.values()) return COSRet::RECEIVE_DATA_INVALID;
    SkfRsa::readValues(call.answer(), k, out);
    out->AlgID = SkfRsa::ALG_RSA;
    out->BitLen = bits;
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::genRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint16_t bits, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (bits == 0 || len == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t field[6];
    SkfBytes::putBE16(field, app);
    SkfBytes::putBE16(field + 2, container);
    SkfBytes::putBE16(field + 4, bits);
    rv = call.exchange(h, ctx, SkfOp::GenRSAKeyPair, 0x00, 0x00, field, sizeof field);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::importRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                            uint32_t alg, const uint8_t* wrapped, uint32_t wrappedLen, uint32_t bits,
                                            const uint8_t* enc, uint32_t encLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (wrappedLen == 0 || encLen == 0 || bits == 0 || wrapped == nullptr || enc == nullptr)
        return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(wrappedLen) || !SkfRsa::fits(encLen)) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret field(20 + size_t(wrappedLen) + encLen);
    uint8_t* p = field.data();
    SkfBytes::putBE16(p, app);
    SkfBytes::putBE16(p + 2, container);
    SkfBytes::putBE32(p + 4, alg);
    p = SkfRsa::putBlock(p + 8, wrapped, wrappedLen);
    SkfBytes::putBE32(p, bits);
    SkfRsa::putBlock(p + 4, enc, encLen);
    return call.exchange(h, ctx, SkfOp::ImportRSAKeyPair, 0x00, 0x00, field.data(), field.size());
}

// ---------------------------------------------------------------------------
// 76-77: signatures.

template <class F>
uint32_t SKFAPI_Family<F>::RSASignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                       uint8_t mode, uint32_t hashAlg, const uint8_t* data, size_t dataLen,
                                       uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr || data == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t p2 = 0;
    if (!SkfRsa::hashP2(hashAlg, &p2)) return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(dataLen)) return COSRet::DATA_LEN_ERROR;
    WipedBuffer field(4 + dataLen);
    SkfBytes::putBE16(field.data(), app);
    SkfBytes::putBE16(field.data() + 2, container);
    if (dataLen != 0) std::memcpy(field.data() + 4, data, dataLen);
    rv = call.exchange(h, ctx, SkfOp::RSASignData, SkfRsa::modeP1(mode), p2, field.data(), field.size());
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::RSAVerify(void* h, _cosDeviceContext* ctx, uint8_t mode, uint32_t hashAlg, uint32_t bits,
                                     const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen,
                                     const uint8_t* sig, size_t sigLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (data == nullptr || key == nullptr || sig == nullptr) return COSRet::ARGUMENTBAD;
    const size_t s = bits / 8;
    if (sigLen != s) return COSRet::ARGUMENTBAD;
    uint8_t p2 = 0;
    if (!SkfRsa::hashP2(hashAlg, &p2)) return COSRet::ARGUMENTBAD;
    // The BE16 signature length cannot carry more than 65535 either.
    if (!SkfRsa::fits(keyLen) || !SkfRsa::fits(dataLen) || !SkfRsa::fits(s)) return COSRet::DATA_LEN_ERROR;
    WipedBuffer field(10 + keyLen + dataLen + s);
    uint8_t* p = SkfRsa::putPublicKey(field.data(), bits, key, keyLen);
    p = SkfRsa::putBlock(p, data, dataLen);
    SkfBytes::putBE16(p, s);
    if (s != 0) std::memcpy(p + 2, sig, s);
    return call.exchange(h, ctx, SkfOp::RSAVerify, SkfRsa::modeP1(mode), p2, field.data(), field.size());
}

// ---------------------------------------------------------------------------
// 78-79: session keys wrapped under a caller's public key.

template <class F>
uint32_t SKFAPI_Family<F>::RSAExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                               uint32_t alg, uint32_t bits, const uint8_t* key, size_t keyLen,
                                               uint8_t* out, size_t* len, uint16_t* keyId) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || len == nullptr || keyId == nullptr) return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(keyLen)) return COSRet::DATA_LEN_ERROR;
    WipedBuffer field(12 + keyLen);
    SkfBytes::putBE16(field.data(), app);
    SkfBytes::putBE16(field.data() + 2, container);
    SkfBytes::putBE32(field.data() + 4, alg);
    SkfRsa::putPublicKey(field.data() + 8, bits, key, keyLen);
    rv = call.exchange(h, ctx, SkfOp::RSAExportSessionKey, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK) return rv;  // an answer under 2 bytes included
    *keyId = SkfBytes::getBE16(call.answer());
    return CmdSet_CopyOut(call.answer() + 2, call.answerLen() - 2, out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::RSAExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                                 uint16_t keyId, uint32_t bits, const uint8_t* key, size_t keyLen,
                                                 uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr || key == nullptr) return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(keyLen)) return COSRet::DATA_LEN_ERROR;
    WipedBuffer field(SkfBytes::KEY_PREFIX_LEN + 4 + keyLen);
    SkfBytes::putKeyPrefix(field.data(), app, container, keyId);
    SkfRsa::putPublicKey(field.data() + SkfBytes::KEY_PREFIX_LEN, bits, key, keyLen);
    rv = call.exchange(h, ctx, SkfOp::RSAExportSessionKeyEx, 0x00, 0x00, field.data(), field.size(), bits / 8);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

// ---------------------------------------------------------------------------
// 80-81: external keys.

template <class F>
uint32_t SKFAPI_Family<F>::extRSAPubKeyOperation(void* h, _cosDeviceContext* ctx, uint32_t bits, const uint8_t* key,
                                                 size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out,
                                                 size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr || data == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(keyLen) || !SkfRsa::fits(dataLen)) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret field(8 + keyLen + dataLen);  // the data may be plaintext
    SkfRsa::putBlock(SkfRsa::putPublicKey(field.data(), bits, key, keyLen), data, dataLen);
    rv = call.exchange(h, ctx, SkfOp::ExtRSAPubKeyOperation, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::extRSAPriKeyOperation(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_RSAPRIVATEKEYBLOB* rec,
                                                 const uint8_t* data, size_t dataLen, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);  // its answer (maybe plaintext) is wiped with it
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (rec == nullptr || data == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    if (rec->BitLen > SkfRsa::MAX_BITS) return COSRet::ARGUMENTBAD;
    if (!SkfRsa::fits(dataLen)) return COSRet::DATA_LEN_ERROR;
    const SkfRsa::Widths k(rec->BitLen);
    SkfBytes::Secret field(8 + k.values() + dataLen);  // the whole private key
    SkfBytes::putBE32(field.data(), rec->BitLen);
    SkfRsa::putBlock(SkfRsa::writeValues(*rec, k, field.data() + 4), data, dataLen);
    rv = call.exchange(h, ctx, SkfOp::ExtRSAPriKeyOperation, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(call.answer(), call.answerLen(), out, len);
}

// The ECC byte layouts of the SKF cryptographic commands, written once for
// every command that carries them, and the request field they are laid into.
//
//   public key wire form   bits (BE32), then X‖Y as the caller gives them
//   ECC cipher wire form   bits (BE32), X‖Y (bits/4), hash (32), BE32 n, n cipher bytes
//   packed ECC cipher      the caller's form: X‖Y, hash, cipher bytes in one
//                          buffer (n = its length - bits/4 - 32), bits apart
//   signature wire form    bits (BE32), then r‖s (bits/4) in an answer;
//                          r‖s as given in a request
//
// bits/4 and every bound built on it are 64-bit: a device that answers a bit
// length of 0xFFFFFFFF cannot wrap a length check.
#pragma once

#include <cstdint>
#include <cstring>

#include "SKFAPI_Family.h"
#include "WipedBuffer.h"

namespace SkfEcc {

constexpr uint64_t HASH_LEN = 32;

// X‖Y (or r‖s) of a key of `bits` bits.
inline uint64_t pointLen(uint32_t bits) { return static_cast<uint64_t>(bits) >> 2; }

inline uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A request data field built piece by piece. It never grows past the
// extended APDU's 65535 bytes: a piece that would take it further marks the
// field too long (the command then answers DATA_LEN_ERROR and sends
// nothing), so no sum of caller lengths is ever formed. The room is taken
// once, so the bytes never move, and they are wiped before they are freed:
// private keys, session keys and plaintext travel in some of these fields.
class Field {
public:
    Field() { m_b.reserve(SkfOp::MAX_DATA); }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    Field& u16(uint16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return bytes(b, 2);
    }
    Field& u32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return bytes(b, 4);
    }
    // A caller's length goes out as its low 32 bits.
    Field& len32(uint64_t n) { return u32(static_cast<uint32_t>(n)); }
    Field& bytes(const uint8_t* p, uint64_t n) {
        if (m_tooLong || n > SkfOp::MAX_DATA - m_b.size()) {
            m_tooLong = true;
            return *this;
        }
        m_b.append(p, static_cast<size_t>(n));
        return *this;
    }
    bool tooLong() const { return m_tooLong; }
    const uint8_t* data() const { return m_b.data(); }
    size_t size() const { return m_b.size(); }

private:
    WipedBuffer m_b;
    bool m_tooLong = false;
};

// The public key wire form.
inline Field& putPublicKey(Field& f, uint32_t bits, const uint8_t* key, uint64_t len) {
    return f.u32(bits).bytes(key, len);
}

// Whether a packed cipher of `len` bytes holds X‖Y and the hash.
inline bool packedFits(uint32_t bits, uint64_t len) { return len >= pointLen(bits) + HASH_LEN; }

// The ECC cipher wire form less its leading bit length, from a packed cipher
// (packedFits checked by the caller): X‖Y, hash, the cipher length that the
// packed form leaves out, the cipher bytes.
inline Field& putCipherBody(Field& f, uint32_t bits, const uint8_t* packed, uint64_t len) {
    const uint64_t head = pointLen(bits) + HASH_LEN;
    return f.bytes(packed, head).len32(len - head).bytes(packed + head, len - head);
}

// An ECC cipher in wire form at the start of an answer.
struct Cipher {
    uint32_t bits = 0;
    const uint8_t* head = nullptr;  // X‖Y then the hash
    const uint8_t* text = nullptr;  // the cipher bytes
    uint64_t textLen = 0;
    uint64_t end = 0;  // answer offset after the cipher bytes

    uint64_t headLen() const { return pointLen(bits) + HASH_LEN; }
    uint64_t packedLen() const { return headLen() + textLen; }
};

// Reads the wire form from an answer of `n` bytes; false when the answer
// ends before the last field.
inline bool readCipher(const uint8_t* a, uint64_t n, Cipher& c) {
    if (n < 4) return false;
    c.bits = be32(a);
    const uint64_t lenAt = 4 + c.headLen();
    if (n < lenAt + 4) return false;
    c.textLen = be32(a + lenAt);
    if (n - (lenAt + 4) < c.textLen) return false;
    c.head = a + 4;
    c.text = a + lenAt + 4;
    c.end = lenAt + 4 + c.textLen;
    return true;
}

// Two-call output of a packed cipher: a null buffer asks for the length, a
// short one gives BUFFER_TOO_SMALL with the length unchanged.
inline uint32_t putPacked(const Cipher& c, uint8_t* out, size_t* len) {
    const uint64_t n = c.packedLen();
    if (out == nullptr) {
        *len = n;
        return COSRet::OK;
    }
    if (*len < n) return COSRet::BUFFER_TOO_SMALL;
    std::memcpy(out, c.head, c.headLen());
    if (c.textLen != 0) std::memcpy(out + c.headLen(), c.text, c.textLen);
    *len = n;
    return COSRet::OK;
}

// An answer of bits (BE32), X‖Y (bits/4) and one more BE32 word (the
// agreement handle or the key id field).
struct PointAndWord {
    uint32_t bits = 0;
    const uint8_t* point = nullptr;
    uint32_t word = 0;
};

inline bool readPointAndWord(const uint8_t* a, uint64_t n, PointAndWord& k) {
    if (n < 4) return false;
    const uint32_t bits = be32(a);
    if (n - 4 < pointLen(bits) + 4) return false;
    k.bits = bits;
    k.point = a + 4;
    k.word = be32(a + 4 + pointLen(bits));
    return true;
}

}  // namespace SkfEcc

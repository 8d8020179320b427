/*
 * Builds and checks the byte formats the emulator exchanges with the host: module frames with a
 * CRC-16 trailer over the body, tag frames with a big-endian length, the chunked tag form, and
 * SM4-CBC encryption of a body. The builders append fields with putBe16 and crc16.
 * parseModuleFrame recomputes the same CRC, so a frame from buildModuleFrame parses back unless
 * corruptCrc was set.
 */
#include "FpModuleFrame.h"

#include <openssl/evp.h>

#include <algorithm>

#include <memory>

namespace fpemu {

uint16_t crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // The CRC is reflected: bits leave at the low end, so the register shifts right and 0x8408
        // (0x1021 bit-reversed) is applied when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

namespace {
std::optional<Bytes> sm4Cbc(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv, const Bytes& in,
                            bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Padding stays on in both directions, so decryption fails in EVP_CipherFinal_ex when the last
    // block's padding is invalid.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    // Encryption adds 1 to 16 padding bytes, so 32 spare bytes always suffice; the resize below
    // keeps only what the cipher wrote.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}
}  // namespace

std::optional<Bytes> sm4CbcEncrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                   const Bytes& plain) {
    return sm4Cbc(key, iv, plain, true);
}

std::optional<Bytes> sm4CbcDecrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                   const Bytes& cipher) {
    // Ciphertext must be whole 16-byte blocks; empty or ragged input is refused before the cipher
    // is set up.
    if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
    return sm4Cbc(key, iv, cipher, false);
}

// Only the low 16 bits of v are written, high byte first, so callers must keep lengths at or under
// kMaxBody.
void putBe16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

Bytes buildModuleFrame(uint8_t flag, const Bytes& body, bool corruptCrc) {
    Bytes f = {0xEF, 0x01, 0xFF, 0xFF, 0x00, flag};
    putBe16(f, body.size());
    f.insert(f.end(), body.begin(), body.end());
    uint16_t crc = crc16(body);
    // XOR with 0x00FF inverts every bit of the low byte, so the trailer never matches and
    // parseModuleFrame reports BadCrc.
    if (corruptCrc) crc ^= 0x00FF;
    putBe16(f, crc);
    return f;
}

FrameError parseModuleFrame(const uint8_t* data, size_t len, ModuleFrame* out) {
    static const uint8_t kSync[5] = {0xEF, 0x01, 0xFF, 0xFF, 0x00};
    if (len < kModuleHeadLen + 2) return FrameError::TooShort;
    for (size_t i = 0; i < 5; ++i)
        if (data[i] != kSync[i]) return FrameError::BadSync;
    size_t n = (static_cast<size_t>(data[6]) << 8) | data[7];
    if (n == 0) return FrameError::EmptyBody;
    // The frame must fill len exactly: a 3-byte body needs 8 + 3 + 2 = 13 bytes, and extra or
    // missing bytes give LengthMismatch.
    if (kModuleHeadLen + n + 2 != len) return FrameError::LengthMismatch;
    uint16_t got = static_cast<uint16_t>((data[8 + n] << 8) | data[9 + n]);
    if (got != crc16(data + 8, n)) return FrameError::BadCrc;
    // out may be null to validate a frame without copying its body.
    if (out) {
        out->flag = data[5];
        out->body.assign(data + 8, data + 8 + n);
    }
    return FrameError::None;
}

Bytes buildTagFrame(const Bytes& header, const Bytes& payload) {
    Bytes f(header);
    putBe16(f, payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<Bytes> buildChunks(const Bytes& payload, size_t chunkSize) {
    std::vector<Bytes> chunks;
    if (chunkSize == 0) chunkSize = kCascadeChunkSize;
    size_t off = 0;
    // The do/while runs once even for an empty payload, which yields a single empty C0 piece.
    do {
        // With chunkSize 53, a 120-byte payload gives pieces of 53 (C1), 53 (C1) and 14 (C0); a
        // 106-byte payload ends with a 53-byte C0 piece because off + n reaches the size.
        size_t n = std::min(chunkSize, payload.size() - off);
        bool last = off + n >= payload.size();
        Bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(off),
                    payload.begin() + static_cast<std::ptrdiff_t>(off + n));
        chunks.push_back(buildTagFrame(last ? kTagHeader : kChunkHeader, piece));
        off += n;
    } while (off < payload.size());
    return chunks;
}

}  // namespace fpemu

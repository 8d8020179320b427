// Frame layer of the fingerprint-module emulator (device side).
//
// Knows the byte formats only: the tag frame the host puts around every
// command on vendor-class USB ("VXRD" C0, BE16 length, payload), the chunked
// form of it (C1 ... C1, C0), the module frame inside it (EF 01 FF FF 00,
// encryption flag, BE16 body length, body, CRC-16 high byte first) and the
// optional SM4-CBC/PKCS#7 encryption of the body. Command handling lives in
// FpModuleEmulator; nothing here knows what a command means.
//
// Deliberately independent of the library's own codec: the CRC is computed
// bit by bit and the cipher is called through raw libcrypto, so the emulator
// checks the host's implementation instead of mirroring it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fpemu {

using Bytes = std::vector<uint8_t>;

// "VXRD" followed by C0 (last or only piece) or C1 (a piece with more to come).
inline const Bytes kTagHeader = {0x56, 0x58, 0x52, 0x44, 0xC0};
inline const Bytes kChunkHeader = {0x56, 0x58, 0x52, 0x44, 0xC1};
constexpr size_t kCascadeChunkSize = 53;
constexpr size_t kModuleHeadLen = 8;  // EF 01 FF FF 00 flag N(2)
constexpr size_t kMaxBody = 0xFFFF;

// CRC-16/KERMIT (reflected 0x1021, init 0, no final XOR), bit by bit.
uint16_t crc16(const uint8_t* data, size_t len);
inline uint16_t crc16(const Bytes& b) { return crc16(b.data(), b.size()); }

// SM4-CBC with PKCS#7 padding. Empty optional on any cipher failure
// (a bad padding after decryption included).
std::optional<Bytes> sm4CbcEncrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                   const Bytes& plain);
std::optional<Bytes> sm4CbcDecrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                   const Bytes& cipher);

// A module frame as it travels: flag byte and the body as sent.
struct ModuleFrame {
    uint8_t flag = 0;  // bit 0: body is SM4-CBC ciphertext
    Bytes body;        // as sent (ciphertext when encrypted)
};

// Module frame bytes: EF 01 FF FF 00 flag BE16(N) body CRC(hi, lo).
// `corruptCrc` flips the CRC's low byte (fault injection).
Bytes buildModuleFrame(uint8_t flag, const Bytes& body, bool corruptCrc = false);

enum class FrameError {
    None,
    TooShort,       // fewer bytes than the fixed head or the length field says
    BadSync,        // does not start EF 01 FF FF 00
    EmptyBody,      // N == 0
    LengthMismatch, // length field and bytes present disagree
    BadCrc,
};

// Parses exactly one module frame occupying all of `data`.
FrameError parseModuleFrame(const uint8_t* data, size_t len, ModuleFrame* out);

// Tag frame: header, BE16 payload length, payload. The payload must fit the
// 16-bit length field.
Bytes buildTagFrame(const Bytes& header, const Bytes& payload);

// Cuts a payload into the chunked form: each piece at most `chunkSize`
// bytes, headed "VXRD" C1 except the last, which is headed "VXRD" C0; an empty
// payload gives one empty C0 piece. Each returned element is one transfer.
std::vector<Bytes> buildChunks(const Bytes& payload, size_t chunkSize = kCascadeChunkSize);

void putBe16(Bytes& out, size_t v);

}  // namespace fpemu

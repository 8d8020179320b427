// The AES-256-CBC envelope of the e-wallet channels (HID e-wallet codec and
// the Bluetooth frame helpers):
//
//   BE16 n | n bytes | p bytes of value p, p = (16 - (n + 2) mod 16) mod 16
//
// encrypted with cipher padding off. Opening accepts any pad whose bytes all
// equal the pad count (mod 256), 16 bytes or more included. Callers turn the
// results into their own codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WipedBuffer.h"

namespace AesEnvelope {

constexpr size_t KEY_LEN = 32;
constexpr size_t IV_LEN = 16;
constexpr size_t MAX_DATA = 0xFFFF;  // n travels as BE16

// Size of the envelope of n bytes.
size_t sealedSize(size_t n);

// Seals n bytes (1..MAX_DATA, checked by the caller) into out, which holds
// sealedSize(n) bytes. Returns 0 or the cipher's CommUtil code.
uint32_t seal(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out);

enum class OpenResult { Ok, CipherError, BadEnvelope };

// Decrypts and checks an envelope; on Ok, data holds the n bytes. The
// working copy of the decrypted envelope is wiped before returning.
// *cipherCode gets the CommUtil code of a cipher failure.
OpenResult open(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen, WipedBuffer& data,
                uint32_t* cipherCode);

}  // namespace AesEnvelope

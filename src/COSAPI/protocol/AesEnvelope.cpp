/*
 * Builds and opens the length-prefixed AES-256-CBC envelope. seal writes the two-byte length, the
 * data and the pad into a wiped buffer and encrypts it whole. open decrypts into a wiped buffer,
 * then checks the length field and every pad byte before copying the data out.
 */
#include "AesEnvelope.h"

#include <cstring>

#include "crypto/CommUtil_Crypto.h"

namespace AesEnvelope {

namespace {

constexpr size_t kBlock = 16;

}  // namespace

// Adds the two length bytes to n and rounds up to a whole block: n = 14 gives 16, n = 15 gives 32,
// n = 0 gives 16.
size_t sealedSize(size_t n) { return (n + 2 + kBlock - 1) / kBlock * kBlock; }

uint32_t seal(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out)
{
    const size_t size = sealedSize(n);
    WipedBuffer plain(size);  // plaintext that must not outlive the call
    plain[0] = static_cast<uint8_t>(n >> 8);
    plain[1] = static_cast<uint8_t>(n);
    std::memcpy(plain.data() + 2, in, n);
    // For n = 15, size 32 gives pad 15, that is fifteen bytes of 0x0F; for n = 14 the pad is 0 and
    // memset writes nothing.
    const uint8_t pad = static_cast<uint8_t>(size - n - 2);
    std::memset(plain.data() + 2 + n, pad, pad);
    size_t len = size;
    return CommUtil_aes256_cbc(key, iv, plain.data(), size, out, &len, 0, 1);
}

OpenResult open(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen, WipedBuffer& data,
                uint32_t* cipherCode)
{
    WipedBuffer plain(inLen);
    size_t len = inLen;
    const uint32_t ret = CommUtil_aes256_cbc(key, iv, in, inLen, plain.data(), &len, 0, 0);
    if (ret != 0) {
        if (cipherCode != nullptr) *cipherCode = ret;
        return OpenResult::CipherError;
    }
    if (len < 2 || len > inLen) return OpenResult::BadEnvelope;
    const size_t n = (static_cast<size_t>(plain[0]) << 8) | plain[1];
    // Rejects a length field larger than the decrypted bytes before any pad check or copy reads
    // past them.
    if (n + 2 > len) return OpenResult::BadEnvelope;
    // With len 32 and n 15, every byte from 17 to 31 must equal 15.
    const uint8_t pad = static_cast<uint8_t>((len - n - 2) & 0xFF);
    for (size_t i = n + 2; i < len; ++i)
        if (plain[i] != pad) return OpenResult::BadEnvelope;
    data.assign(plain.data() + 2, plain.data() + 2 + n);
    return OpenResult::Ok;
}

}  // namespace AesEnvelope

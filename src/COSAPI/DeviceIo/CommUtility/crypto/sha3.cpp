// Keccak sponge with the padding of the original Keccak submission (0x01 ...
// 0x80); CommUtil_sha3 is therefore Keccak-256, not FIPS 202 SHA3-256.
#include <cstring>

#include "COSCommon.h"
#include "CommUtil_Crypto.h"

namespace {

// The Keccak-f state is 25 lanes of 64 bits. The rate is the part of them that the capacity leaves
// free.
constexpr unsigned kSpongeWords = 25;
constexpr unsigned kRounds = 24;

constexpr uint64_t kRoundConstants[kRounds] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets and lane order of the combined rho-pi step.
constexpr unsigned kRotation[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                                    27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must lie in 1..63, since a shift by 64 is undefined. Every rotation used here, the 1 in theta
// and all entries of kRotation, lies in that range.
inline uint64_t rotl(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

void initContext(void *priv, unsigned bits) {
    sha3_context *ctx = static_cast<sha3_context *>(priv);
    std::memset(ctx, 0, sizeof *ctx);
    // Capacity is twice the digest size. For example, 256 bits gives 8 lanes and a rate of 17
    // lanes (136 bytes), 384 gives 12 and 13, and 512 gives 16 and 9.
    ctx->capacityWords = 2 * bits / (8 * sizeof(uint64_t));
}

// Reads 8 bytes as a little-endian lane, whatever the host byte order is.
inline uint64_t loadLane(const uint8_t *p) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

extern "C" {

void keccakf(uint64_t s[25]) {
    uint64_t bc[5];
    for (unsigned round = 0; round < kRounds; ++round) {
        // theta
        for (unsigned i = 0; i < 5; ++i) bc[i] = s[i] ^ s[i + 5] ^ s[i + 10] ^ s[i + 15] ^ s[i + 20];
        for (unsigned i = 0; i < 5; ++i) {
            // Each column is XORed with the parity of column i-1 and the parity of column i+1
            // rotated by one.
            const uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
            for (unsigned j = 0; j < 25; j += 5) s[j + i] ^= t;
        }
        // rho and pi
        uint64_t t = s[1];
        // Starting with lane 1, each step puts the carried lane, rotated by kRotation[i], into
        // position kPi[i] and carries on the lane it displaced.
        for (unsigned i = 0; i < 24; ++i) {
            const unsigned j = kPi[i];
            const uint64_t next = s[j];
            s[j] = rotl(t, kRotation[i]);
            t = next;
        }
        // chi
        for (unsigned j = 0; j < 25; j += 5) {
            // The row is copied first because chi must read the original values of lanes it has
            // already changed.
            for (unsigned i = 0; i < 5; ++i) bc[i] = s[j + i];
            for (unsigned i = 0; i < 5; ++i) s[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        // iota
        s[0] ^= kRoundConstants[round];
    }
}

void sha3_Init256(void *priv) { initContext(priv, 256); }
void sha3_Init384(void *priv) { initContext(priv, 384); }
void sha3_Init512(void *priv) { initContext(priv, 512); }

void sha3_Update(void *priv, const void *bufIn, size_t len) {
    sha3_context *ctx = static_cast<sha3_context *>(priv);
    const uint8_t *buf = static_cast<const uint8_t *>(bufIn);
    // State carries across calls in the context: wordIndex is the next lane to absorb into, and
    // byteIndex and saved hold a partly filled lane.
    const unsigned rateWords = kSpongeWords - ctx->capacityWords;

    auto absorb = [&](uint64_t lane) {
        ctx->u.s[ctx->wordIndex] ^= lane;
        // A full rate block triggers one permutation; at 256 bits that happens after every 17th
        // lane.
        if (++ctx->wordIndex == rateWords) {
            keccakf(ctx->u.s);
            ctx->wordIndex = 0;
        }
    };

    // Complete a pending lane first.
    while (len > 0 && ctx->byteIndex != 0) {
        // Example: 3 bytes left pending by an earlier call are completed by the first 5 bytes of
        // this one, and the 8 bytes are then absorbed as one lane.
        ctx->saved |= static_cast<uint64_t>(*buf++) << (8 * ctx->byteIndex);
        --len;
        if (++ctx->byteIndex == 8) {
            absorb(ctx->saved);
            ctx->saved = 0;
            ctx->byteIndex = 0;
        }
    }
    // Whole lanes.
    for (; len >= 8; len -= 8, buf += 8) absorb(loadLane(buf));
    // Tail bytes wait in saved.
    while (len > 0) {
        // Fewer than 8 bytes remain here. They wait in saved until the next Update or Finalize.
        ctx->saved |= static_cast<uint64_t>(*buf++) << (8 * ctx->byteIndex++);
        --len;
    }
}

const void *sha3_Finalize(void *priv) {
    sha3_context *ctx = static_cast<sha3_context *>(priv);
    // The 0x01 pad byte goes right after the last message byte, inside the pending lane. wordIndex
    // is always below the rate at this point, because absorb resets it on reaching the rate.
    ctx->u.s[ctx->wordIndex] ^= ctx->saved ^ (static_cast<uint64_t>(0x01) << (8 * ctx->byteIndex));
    // 0x80 goes into the top byte of the last rate lane. When that is the same byte as the 0x01
    // (pending lane is the last one, byteIndex 7), the two combine into 0x81.
    ctx->u.s[kSpongeWords - ctx->capacityWords - 1] ^= 0x8000000000000000ULL;
    keccakf(ctx->u.s);
    // Lanes are stored little-endian.
    for (unsigned i = 0; i < kSpongeWords; ++i) {
        const uint64_t v = ctx->u.s[i];
        for (unsigned b = 0; b < 8; ++b) ctx->u.sb[i * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    // The returned pointer points into ctx, so it stays valid only as long as ctx does.
    return ctx->u.sb;
}

uint32_t CommUtil_sha3(const uint8_t *in, size_t inLen, uint8_t *out, size_t *outLen) {
    // An empty input is refused, so this function cannot give the digest of an empty message.
    if (in == nullptr || inLen == 0 || outLen == nullptr) return COMMUTIL_ARGUMENTBAD;
    if (out == nullptr) {
        *outLen = 32;
        return COMMUTIL_OK;
    }
    if (*outLen < 32) return COMMUTIL_BUFFER_TOO_SMALL;
    sha3_context ctx;
    sha3_Init256(&ctx);
    sha3_Update(&ctx, in, inLen);
    // The digest is the first 32 bytes of the squeezed state. One permutation is enough, since the
    // 136-byte rate exceeds 32.
    std::memcpy(out, sha3_Finalize(&ctx), 32);
    *outLen = 32;
    return COMMUTIL_OK;
}

}  // extern "C"

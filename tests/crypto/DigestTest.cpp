// Digests, HMAC, Keccak and PBKDF2: published vectors and the size contract.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "COSCommon.h"
#include "CryptoTestUtil.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

using DigestFn = uint32_t (*)(const uint8_t *, size_t, uint8_t *, size_t *);
using HmacFn = CommUtil_PRF;

// Hashes into a 64-byte buffer, the size of the largest digest here (SHA-512), then trims to the
// length the function reports.
Bytes Digest(DigestFn fn, const Bytes &in) {
    Bytes out(64);
    size_t outLen = out.size();
    EXPECT_EQ(fn(in.data(), in.size(), out.data(), &outLen), COMMUTIL_OK);
    out.resize(outLen);
    return out;
}

struct DigestCase {
    const char *name;
    DigestFn fn;
    // The digest size that the size query must report and that the short-buffer check subtracts
    // one from.
    size_t length;
    std::string input;
    const char *expected;
};

// A 56-byte message whose padding spills into a second 64-byte block for SHA-1 and SHA-256, since
// 56 + 1 + 8 exceeds 64.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const DigestCase kDigestCases[] = {
    // FIPS 180 examples.
    {"sha1", CommUtil_sha1, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", CommUtil_sha1, 20, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha256", CommUtil_sha256, 32, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", CommUtil_sha256, 32, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", CommUtil_sha256, 32, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha512", CommUtil_sha512, 64, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
    // RIPEMD-160 reference vector.
    {"ripemd160", CommUtil_ripemd160, 20, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    // GB/T 32905 example 1.
    {"sm3", CommUtil_sm3, 32, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
};

// Each case hashes its input taken as text and compares the lowercase hex of the result.
TEST(Digests, KnownAnswers) {
    for (const DigestCase &c : kDigestCases) {
        SCOPED_TRACE(std::string(c.name) + " of '" + c.input + "'");
        EXPECT_EQ(ToHex(Digest(c.fn, FromText(c.input))), c.expected);
    }
}

// Checks the size contract shared by every digest: a null output asks for the length, a short
// capacity is refused with the count left as given, and the input pointer may be null only with a
// zero length.
TEST(Digests, SizeQueryShortBufferAndArguments) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    for (const DigestCase &c : kDigestCases) {
        SCOPED_TRACE(c.name);
        size_t len = 0;
        EXPECT_EQ(c.fn(abc, 3, nullptr, &len), COMMUTIL_OK);
        EXPECT_EQ(len, c.length);
        Bytes out(c.length);
        // One byte short (for example 19 for SHA-1) must be refused without the true size being
        // written back, unlike the SM2 helpers, which report the size they need.
        len = c.length - 1;
        EXPECT_EQ(c.fn(abc, 3, out.data(), &len), COMMUTIL_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.length - 1);  // unchanged
        EXPECT_EQ(c.fn(abc, 3, out.data(), nullptr), COMMUTIL_ARGUMENTBAD);
        len = c.length;
        EXPECT_EQ(c.fn(nullptr, 3, out.data(), &len), COMMUTIL_ARGUMENTBAD);
        // With a zero length, the null input is accepted as the empty message.
        EXPECT_EQ(c.fn(nullptr, 0, out.data(), &len), COMMUTIL_OK);  // the empty message
    }
}

// ---------------------------------------------------------------------------
// HMAC: RFC 2202 (SHA-1) and RFC 4231 (SHA-256, SHA-512) test cases 1, 2 and 6.
struct HmacCase {
    const char *name;
    HmacFn fn;
    size_t length;
    // Keys are kept as bytes because several cases use binary keys, for example 20 bytes of 0x0b.
    Bytes key;
    std::string data;
    const char *expected;
};

// Data for the long-key cases, whose keys (80 bytes for SHA-1, 131 for the SHA-2 pair) are longer
// than the hash block of 64 or 128 bytes and so are hashed before use.
const std::string kLongKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";

const HmacCase kHmacCases[] = {
    {"sha1", CommUtil_hmac_sha1, 20, Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"sha1", CommUtil_hmac_sha1, 20, FromText("Jefe"), "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"sha1", CommUtil_hmac_sha1, 20, Bytes(80, 0xaa), kLongKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"sha256", CommUtil_hmac_sha256, 32, Bytes(20, 0x0b), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"sha256", CommUtil_hmac_sha256, 32, FromText("Jefe"), "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"sha256", CommUtil_hmac_sha256, 32, Bytes(131, 0xaa), kLongKeyData,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"sha512", CommUtil_hmac_sha512, 64, Bytes(20, 0x0b), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
     "2e696c203a126854"},
    {"sha512", CommUtil_hmac_sha512, 64, FromText("Jefe"), "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b"
     "636e070a38bce737"},
    {"sha512", CommUtil_hmac_sha512, 64, Bytes(131, 0xaa), kLongKeyData,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
     "8b915a985d786598"},
};

TEST(Hmac, KnownAnswers) {
    for (const HmacCase &c : kHmacCases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.data);
        Bytes out(c.length);
        size_t len = out.size();
        // The key length parameter is an int, hence the cast; the Rules test shows that a negative
        // length is refused.
        ASSERT_EQ(c.fn(c.key.data(), static_cast<int>(c.key.size()), reinterpret_cast<const uint8_t *>(c.data.data()),
                       c.data.size(), out.data(), &len),
                  COMMUTIL_OK);
        EXPECT_EQ(len, c.length);
        EXPECT_EQ(ToHex(out), c.expected);
    }
}

// HMAC with a null key of length 0 must give the same bytes as libcrypto's HMAC-SHA256 with an
// empty key.
TEST(Hmac, EmptyKeyMatchesLibcrypto) {
    const uint8_t msg[] = {'m', 's', 'g'};
    uint8_t out[32], ref[32];
    size_t len = sizeof out, refLen = 0;
    ASSERT_EQ(CommUtil_hmac_sha256(nullptr, 0, msg, 3, out, &len), COMMUTIL_OK);
    // A one-byte array gives EVP_Q_mac a non-null key pointer, while the length of 0 keeps the key
    // empty.
    static const uint8_t empty[1] = {0};
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, empty, 0, msg, 3, ref, sizeof ref, &refLen),
              nullptr);
    // Both sides are compared at the lengths they reported, so a length mismatch fails as well.
    EXPECT_EQ(ToHex(out, len), ToHex(ref, refLen));
}

// Unlike the plain digests, HMAC refuses an empty message even with a valid pointer, and refuses a
// null key whose length is non-zero.
TEST(Hmac, Rules) {
    const uint8_t key[4] = {1, 2, 3, 4}, msg[3] = {5, 6, 7};
    for (const HmacCase &c : kHmacCases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.length);
        size_t len = 0;
        // A null output with the count asks for the MAC size, as with the digests.
        EXPECT_EQ(c.fn(key, 4, msg, 3, nullptr, &len), COMMUTIL_OK);
        EXPECT_EQ(len, c.length);
        len = c.length - 1;
        EXPECT_EQ(c.fn(key, 4, msg, 3, out.data(), &len), COMMUTIL_BUFFER_TOO_SMALL);
        // On a short capacity the count is left as given.
        EXPECT_EQ(len, c.length - 1);
        len = c.length;
        EXPECT_EQ(c.fn(key, 4, msg, 0, out.data(), &len), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.fn(key, 4, nullptr, 3, out.data(), &len), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.fn(key, 4, msg, 3, out.data(), nullptr), COMMUTIL_ARGUMENTBAD);
        EXPECT_EQ(c.fn(nullptr, 4, msg, 3, out.data(), &len), COMMUTIL_ARGUMENTBAD);
        // A negative key length is refused.
        EXPECT_EQ(c.fn(key, -1, msg, 3, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    }
}

// ---------------------------------------------------------------------------
// Keccak.
TEST(Keccak, Keccak256OfAbcIsNotSha3) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t out[32];
    size_t len = 0;
    // CommUtil_sha3 keeps the digests' size contract: a null query reports 32, and a capacity of
    // 31 is refused.
    ASSERT_EQ(CommUtil_sha3(abc, 3, nullptr, &len), COMMUTIL_OK);
    EXPECT_EQ(len, 32u);
    len = 31;
    EXPECT_EQ(CommUtil_sha3(abc, 3, out, &len), COMMUTIL_BUFFER_TOO_SMALL);
    len = 32;
    ASSERT_EQ(CommUtil_sha3(abc, 3, out, &len), COMMUTIL_OK);
    // The whole 32-byte result is compared with a fixed answer; the test below checks FIPS 202
    // SHA-3 by padding by hand instead of calling sha3_Finalize.
    EXPECT_EQ(ToHex(out, 32), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // Unlike the digests, a zero-length message is refused here even with a valid pointer.
    EXPECT_EQ(CommUtil_sha3(abc, 0, out, &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sha3(nullptr, 3, out, &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_sha3(abc, 3, out, nullptr), COMMUTIL_ARGUMENTBAD);
}

// Empty-input outputs of the low-level sponge: init, then finalize with no update. The pointer
// sha3_Finalize returns is read for the variant's length.
TEST(Keccak, EmptyMessageVectors) {
    struct Case {
        void (*init)(void *);
        size_t length;
        const char *expected;
    };
    const Case cases[] = {
        {sha3_Init256, 32, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {sha3_Init384, 48,
         "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b515911957ff"},
        {sha3_Init512, 64,
         "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb"
         "160cdab33d3670680e"},
    };
    for (const Case &c : cases) {
        sha3_context ctx;
        c.init(&ctx);
        EXPECT_EQ(ToHex(static_cast<const uint8_t *>(sha3_Finalize(&ctx)), c.length), c.expected);
    }
}

// The sponge and permutation checked against libcrypto's SHA-3: absorb with the
// library's sponge in uneven pieces, then pad the FIPS 202 way (0x06) by hand.
TEST(Keccak, SpongeMatchesLibcryptoSha3UnderFips202Padding) {
    struct Variant {
        void (*init)(void *);
        const char *name;
        size_t length;
    };
    const Variant variants[] = {{sha3_Init256, "SHA3-256", 32}, {sha3_Init384, "SHA3-384", 48},
                                {sha3_Init512, "SHA3-512", 64}};
    Bytes msg(400);
    // Byte i is i * 31 + 7 mod 256, so a byte absorbed at the wrong offset changes the result.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    for (const Variant &v : variants) {
        // Lengths sit at and around the 8-byte lane and the rates of 72, 104 and 136 bytes
        // (SHA3-512, -384 and -256), plus 272 = 2 * 136, so the padding lands at many positions.
        for (size_t len : {0, 1, 7, 8, 9, 71, 72, 103, 104, 135, 136, 137, 271, 272, 399}) {
            SCOPED_TRACE(std::string(v.name) + " len " + std::to_string(len));
            sha3_context ctx;
            v.init(&ctx);
            // Piece sizes run 1, 3, 5, ..., 13, then 2, 4, ..., 14, then 3, ... (piece % 13 + 2),
            // so updates cross lane and rate boundaries at varied offsets; the last piece is
            // clipped to what is left.
            for (size_t off = 0, piece = 1; off < len; off += piece, piece = piece % 13 + 2)
                sha3_Update(&ctx, msg.data() + off, std::min(piece, len - off));
            // Bytes of an unfinished lane wait in saved. Folding them into the current lane along
            // with 0x06 at the next byte position ends the message with the SHA-3 domain bits; for
            // len 9, lane 1 gets message byte 8 and the pad at byte position 1.
            ctx.u.s[ctx.wordIndex] ^= ctx.saved ^ (uint64_t{0x06} << (8 * ctx.byteIndex));
            // The closing pad bit is the top bit of the last lane of the rate: 25 - capacityWords
            // - 1 is lane 16 for SHA3-256, whose 136-byte rate spans 17 lanes.
            ctx.u.s[25 - ctx.capacityWords - 1] ^= 0x8000000000000000ULL;
            // One permutation is enough, since both pad bytes land in the block that holds the
            // message tail.
            keccakf(ctx.u.s);
            uint8_t mine[64];
            // Lanes are read little-endian, with byte i taken from lane i / 8 at bit 8 * (i % 8).
            for (size_t i = 0; i < v.length; ++i) mine[i] = static_cast<uint8_t>(ctx.u.s[i / 8] >> (8 * (i % 8)));

            uint8_t ref[64];
            size_t refLen = 0;
            // EVP_Q_digest returns 1 on success and sets refLen to the digest size.
            ASSERT_EQ(EVP_Q_digest(nullptr, v.name, nullptr, msg.data(), len, ref, &refLen), 1);
            EXPECT_EQ(ToHex(mine, v.length), ToHex(ref, refLen));
        }
    }
}

// ---------------------------------------------------------------------------
// PBKDF2.
struct Pbkdf2Case {
    HmacFn prf;
    size_t hLen;
    std::string password, salt;
    // keyBits is the derived length in bits; callers round it up to bytes.
    size_t iterations, keyBits;
    const char *expected;
};

const Pbkdf2Case kPbkdf2Cases[] = {
    // RFC 7914 section 11: two blocks, the second from a fresh accumulator.
    {CommUtil_hmac_sha256, 32, "passwd", "salt", 1, 512,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd5"
     "09112041d3a19783"},
    // RFC 6070.
    {CommUtil_hmac_sha1, 20, "password", "salt", 1, 160, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {CommUtil_hmac_sha1, 20, "password", "salt", 2, 160, "ea600e44311f192490414fa62d3027f05da0c066"},
    {CommUtil_hmac_sha1, 20, "password", "salt", 4096, 160, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {CommUtil_hmac_sha1, 20, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 200,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
};

TEST(Pbkdf2, KnownAnswers) {
    for (const Pbkdf2Case &c : kPbkdf2Cases) {
        SCOPED_TRACE(c.expected);
        // Rounds bits up to bytes: 200 bits gives 25, 160 gives 20 and 512 gives 64.
        const size_t dkLen = (c.keyBits + 7) / 8;
        // Room for whole blocks: a block is cut only at the capacity.
        Bytes out((dkLen + c.hLen - 1) / c.hLen * c.hLen, 0xee);
        // The capacity is exactly the key length. For the 25-byte case with 20-byte blocks, the
        // second block is cut after 5 bytes of a 40-byte buffer.
        size_t len = dkLen;
        ASSERT_EQ(CommUtil_pbkdf2(c.prf, c.hLen, reinterpret_cast<const uint8_t *>(c.password.data()),
                                  c.password.size(), reinterpret_cast<const uint8_t *>(c.salt.data()), c.salt.size(),
                                  c.iterations, c.keyBits, out.data(), &len),
                  COMMUTIL_OK);
        EXPECT_EQ(len, dkLen);  // left as it was
        // Only the first dkLen bytes are compared; the rest of the buffer is slack.
        EXPECT_EQ(ToHex(out.data(), dkLen), c.expected);
    }
}

TEST(Pbkdf2, CapacityRules) {
    const uint8_t pw[] = {'p', 'w'}, salt[] = {'s'};
    // 256 key bits with a 64-byte buffer: one block, bytes 32.. untouched, *outLen kept.
    Bytes out(64, 0xee);
    size_t len = 64;
    // Arguments are the prf, its output size, the password, the salt, 3 iterations, 256 key bits,
    // the output and the capacity.
    ASSERT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, salt, 1, 3, 256, out.data(), &len), COMMUTIL_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(32, 0xee));
    uint8_t ref[32];
    // libcrypto's PKCS5_PBKDF2_HMAC is the reference; it takes the key length in bytes.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, salt, 1, 3, EVP_sha256(), 32, ref), 1);
    EXPECT_EQ(ToHex(out.data(), 32), ToHex(ref, 32));

    // A capacity below the key length asks for the key length.
    len = 31;
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, salt, 1, 3, 256, out.data(), &len),
              COMMUTIL_BUFFER_TOO_SMALL);
    // A capacity of 31 is refused, and the count is raised to the 32 bytes that 256 bits need.
    EXPECT_EQ(len, 32u);

    // 36 bytes requested of 32-byte blocks, capacity exactly 36: the second block is cut.
    Bytes cut(40, 0xee);
    len = 36;
    // A salt length of 0 with a non-null salt is accepted (only a null salt is refused below). 288
    // bits is 36 bytes: one full 32-byte block plus 4 bytes of the second.
    ASSERT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, salt, 0, 2, 288, cut.data(), &len), COMMUTIL_OK);
    uint8_t ref2[36];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, salt, 0, 2, EVP_sha256(), 36, ref2), 1);
    EXPECT_EQ(ToHex(cut.data(), 36), ToHex(ref2, 36));
    // Bytes 36..39 keep 0xee, so nothing past the capacity is written.
    EXPECT_EQ(Bytes(cut.begin() + 36, cut.end()), Bytes(4, 0xee));

    len = 64;
    // Each of these lines breaks one argument: a null prf, hLen 0, password length 0, 0
    // iterations, 0 key bits, and a null salt with a non-zero salt length.
    EXPECT_EQ(CommUtil_pbkdf2(nullptr, 32, pw, 2, salt, 1, 1, 256, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 0, pw, 2, salt, 1, 1, 256, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 0, salt, 1, 1, 256, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, salt, 1, 0, 256, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, salt, 1, 1, 0, out.data(), &len), COMMUTIL_ARGUMENTBAD);
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 32, pw, 2, nullptr, 1, 1, 256, out.data(), &len),
              COMMUTIL_ARGUMENTBAD);
    // A prf whose output is larger than hLen reports its short buffer.
    EXPECT_EQ(CommUtil_pbkdf2(CommUtil_hmac_sha256, 20, pw, 2, salt, 1, 1, 160, out.data(), &len),
              COMMUTIL_BUFFER_TOO_SMALL);
}

}  // namespace

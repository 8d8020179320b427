// The RSA commands of the SKF classes against a scripted card: request bytes,
// the placement of the private-key values in the record and back on the
// wire, the answer rules, and the limits refused before anything is sent.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "SkfScript.h"

namespace {

using namespace skftest;
using Blob = _COSAPI_SKF_RSAPRIVATEKEYBLOB;

class RsaScripted : public ::testing::Test, protected ScriptedCard {};

// Builds n bytes where byte i is first + 7·i, truncated to 8 bits; seq(3, 1) gives 01 08 0F.
// Because 7 is odd, no value repeats within 256 bytes, so a slice copied from the wrong offset
// shows up as a mismatch.
Bytes seq(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i * 7);
    return b;
}
// Big-endian four bytes, as the request fields are laid out; be32(0x400) is 00 00 04 00.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Copies n bytes starting at index at; the caller keeps at + n within b.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }
// Reads n bytes from a record field, so the result can be compared with a slice of the answer.
Bytes field(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// A record with every byte 0xEE: what a command does not write stays so.
Blob untouched() {
    Blob b;
    // Fills the whole record, padding included, so memcmp against a copy can show whether any byte
    // changed.
    std::memset(&b, 0xEE, sizeof b);
    return b;
}

// ---------------------------------------------------------------------------
// genExtRSAKey and the record.

struct KeyCase {
    uint16_t bits;
    // The expected request as hex: header, a three-byte Lc, the two-byte bit length, then a
    // two-byte Le.
    const char* request;
    // The length of the eight values, 2L + 4 + 5H: for 1024 bits, L = 128 and H = 64, so 256 + 4 +
    // 320 = 580; for 2048 bits, 512 + 4 + 640 = 1156.
    size_t answerLen;
    size_t offsets[8];  // of the eight values in the answer
};
// Le is 9L + 4: 0x0484 = 1156 for 1024 bits and 0x0904 = 2308 for 2048. The offsets run as modulus
// 0, exponent L, private exponent L + 4, then five H-byte values from 2L + 4; for 1024 bits these
// are 260, 324, 388, 452 and 516.
const KeyCase kKeyCases[] = {
    {1024, "80520000 000002 0400 0484", 580, {0, 128, 132, 260, 324, 388, 452, 516}},
    {2048, "80520000 000002 0800 0904", 1156, {0, 256, 260, 516, 644, 772, 900, 1028}},
};

TEST_F(RsaScripted, GenExtRSAKeyPlacesEachValueAtTheStartOfItsField) {
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.bits);
        // Clears the log so that sent[0] is this case's request and not the previous case's.
        card.sent.clear();
        const Bytes ans = seq(c.answerLen + 3, 1);  // bytes beyond the values are ignored
        answer(ans);
        Blob rec = untouched();
        ASSERT_EQ(skf.genExtRSAKey(h, ctx, c.bits, &rec), 0u);
        ASSERT_EQ(card.sent.size(), 1u);
        EXPECT_EQ(card.sent[0], hex(c.request));
        // The command fills AlgID and BitLen itself, so neither keeps the 0xEE fill.
        EXPECT_EQ(rec.AlgID, 0x00010000u);
        EXPECT_EQ(rec.BitLen, c.bits);
        const size_t L = c.bits / 8, H = c.bits / 16;
        // cap is the field's size in the record and n is the value's length. The second check
        // shows each value is placed left-aligned, with the cap − n bytes after it still 0xEE; for
        // 1024 bits, 128 bytes of Modulus stay untouched.
        struct {
            const uint8_t* at;
            size_t cap, n;
        } fields[] = {{rec.Modulus, 256, L},      {rec.PublicExponent, 4, 4}, {rec.PrivateExponent, 256, L},
                      {rec.Prime1, 128, H},       {rec.Prime2, 128, H},       {rec.Prime1Exponent, 128, H},
                      {rec.Prime2Exponent, 128, H}, {rec.Coefficient, 128, H}};
        for (size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(field(fields[i].at, fields[i].n), slice(ans, c.offsets[i], fields[i].n));
            EXPECT_EQ(field(fields[i].at + fields[i].n, fields[i].cap - fields[i].n),
                      Bytes(fields[i].cap - fields[i].n, 0xEE));
        }
    }
}

// The record is compared byte for byte after each failure, so any partial copy before an error
// would show.
TEST_F(RsaScripted, GenExtRSAKeyLeavesTheRecordOnAShortAnswerOrAnError) {
    const Blob before = untouched();
    Blob rec = before;
    // One byte under the 580 that 1024 bits need.
    answer(seq(579));
    EXPECT_EQ(skf.genExtRSAKey(h, ctx, 1024, &rec), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    // The data is long enough here, but the status word 6A80 alone turns the call into
    // IN_DATA_INVALID.
    answer(seq(580), 0x6A80);
    EXPECT_EQ(skf.genExtRSAKey(h, ctx, 1024, &rec), COSRet::IN_DATA_INVALID);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    // The third value is a transport result. It is passed back as the error even though the data
    // and the 9000 status are good.
    card.replies.push_back(Reply{seq(580), 0x9000, COSRet::DEV_TIMEOUT});
    EXPECT_EQ(skf.genExtRSAKey(h, ctx, 1024, &rec), COSRet::DEV_TIMEOUT);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    // An odd bit length: L = 127, H = 63, 2L + 4 + 5H = 573 bytes read, Le 9L + 4 = 1147.
    card.sent.clear();
    answer(seq(573, 3));
    ASSERT_EQ(skf.genExtRSAKey(h, ctx, 1016, &rec), 0u);
    EXPECT_EQ(card.sent[0], hex("80520000 000002 03F8 047B"));
    // Only 127 modulus bytes are copied, so index 126 holds the last value byte and index 127
    // keeps the fill.
    EXPECT_EQ(rec.Modulus[126], seq(573, 3)[126]);
    EXPECT_EQ(rec.Modulus[127], 0xEE);
}

TEST_F(RsaScripted, KeyLengthsTheRecordCannotHoldAreRefusedUnsent) {
    Blob rec = untouched();
    const Blob before = rec;
    // 2049 is refused even though 2049 / 8 = 256 would fit the 256-byte modulus field. The limit
    // is on the bit count, and 0 is refused as well.
    for (uint16_t bits : {uint16_t(0), uint16_t(2049), uint16_t(2056), uint16_t(4096), uint16_t(0xFFFF)}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(skf.genExtRSAKey(h, ctx, bits, &rec), COSRet::ARGUMENTBAD);
    }
    EXPECT_EQ(skf.genExtRSAKey(h, ctx, 1024, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    // The private-key operation reads no further than the fields either.
    Blob big{};
    const Bytes data(256, 1);
    Bytes out(512);
    size_t n = out.size();
    for (uint32_t bits : {2049u, 4096u, 0xFFFFFFFFu}) {
        big.BitLen = bits;
        EXPECT_EQ(skf.extRSAPriKeyOperation(h, ctx, &big, data.data(), data.size(), out.data(), &n),
                  COSRet::ARGUMENTBAD);
    }
    // Nothing from either command reached the card.
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(RsaScripted, ARecordFromGenExtRSAKeyGoesBackByteForByte) {
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.bits);
        // Nine bytes past the values are in the answer, and the expected request shows they are
        // never sent back.
        const Bytes ans = seq(c.answerLen + 9, 5);
        answer(ans);
        Blob rec = untouched();
        ASSERT_EQ(skf.genExtRSAKey(h, ctx, c.bits, &rec), 0u);
        rec.AlgID = 0x12345678;  // not sent
        const Bytes data = seq(c.bits / 8, 0x40);
        const Bytes result = seq(c.bits / 8, 0x90);
        card.sent.clear();
        answer(result);
        Bytes out(result.size());
        size_t n = out.size();
        ASSERT_EQ(skf.extRSAPriKeyOperation(h, ctx, &rec, data.data(), data.size(), out.data(), &n), 0u);
        EXPECT_EQ(out, result);
        EXPECT_EQ(n, result.size());
        // Lc is 4 for the bit length, plus the values, plus 4 for the data length, plus the data.
        // For 1024 bits that is 8 + 580 + 128 = 716 = 0x2CC, which matches the header checked
        // below.
        const size_t lc = 8 + c.answerLen + data.size();
        // CLA 80, INS 62, P1 and P2 zero, then a three-byte extended Lc. The request ends with the
        // data and carries no Le.
        Bytes want = {0x80, 0x62, 0x00, 0x00, 0x00, uint8_t(lc >> 8), uint8_t(lc)};
        want = cat(cat(cat(cat(want, be32(c.bits)), slice(ans, 0, c.answerLen)), be32(uint32_t(data.size()))), data);
        ASSERT_EQ(card.sent.size(), 1u);
        EXPECT_EQ(card.sent[0], want);
        // The data length at 584 (1024 bits) or 1160 (2048 bits) of the data field.
        const size_t at = c.bits == 1024 ? 584 : 1160;
        // The 7 skips the header, so at is an offset into the data field.
        EXPECT_EQ(slice(card.sent[0], 7 + at, 4), be32(uint32_t(data.size())));
        if (c.bits == 1024) {
            EXPECT_EQ(slice(card.sent[0], 0, 7), hex("80620000 0002CC"));
        }
    }
}

TEST_F(RsaScripted, ExtRSAPriKeyOperationSendsOnlyTheValueBytesOfEachField) {
    Blob rec{};
    rec.BitLen = 1024;
    // Each field is filled to its full size, so the request's length shows that only the first L
    // or H bytes are taken.
    std::memset(rec.Modulus, 0x11, sizeof rec.Modulus);
    std::memcpy(rec.PublicExponent, "\x00\x01\x00\x01", 4);
    std::memset(rec.PrivateExponent, 0x22, sizeof rec.PrivateExponent);
    std::memset(rec.Prime1, 0x33, sizeof rec.Prime1);
    std::memset(rec.Prime2, 0x44, sizeof rec.Prime2);
    std::memset(rec.Prime1Exponent, 0x55, sizeof rec.Prime1Exponent);
    std::memset(rec.Prime2Exponent, 0x66, sizeof rec.Prime2Exponent);
    std::memset(rec.Coefficient, 0x77, sizeof rec.Coefficient);
    // A null output with n = 0 is a size query; n is set to the answer length of 3.
    answer(seq(3));
    size_t n = 0;
    const Bytes data = hex("AABB");
    ASSERT_EQ(skf.extRSAPriKeyOperation(h, ctx, &rec, data.data(), data.size(), nullptr, &n), 0u);
    EXPECT_EQ(n, 3u);
    // Lc 0x24E = 590 = 4 + 128 + 4 + 128 + 5·64 + 4 + 2. The public exponent is always four bytes,
    // and the private exponent is L = 128 bytes.
    Bytes want = cat(cat(hex("80620000 00024E 00000400"), Bytes(128, 0x11)), hex("00010001"));
    for (uint8_t v : {0x22}) want = cat(want, Bytes(128, v));
    for (uint8_t v : {0x33, 0x44, 0x55, 0x66, 0x77}) want = cat(want, Bytes(64, v));
    want = cat(want, hex("00000002 AABB"));
    EXPECT_EQ(card.sent.back(), want);
    // Bit length 0: the length, the exponent, the data length and the data.
    rec.BitLen = 0;
    answer({});
    n = 0;
    ASSERT_EQ(skf.extRSAPriKeyOperation(h, ctx, &rec, data.data(), data.size(), nullptr, &n), 0u);
    // Lc 0x0E = 14 = 4 + 4 + 4 + 2. With L = H = 0, every value field shrinks to nothing except
    // the four-byte public exponent.
    EXPECT_EQ(card.sent.back(), hex("80620000 00000E 00000000 00010001 00000002 AABB"));
    EXPECT_EQ(n, 0u);
}

// ---------------------------------------------------------------------------
// genRSAKeyPair, importRSAKeyPair.

TEST_F(RsaScripted, GenRSAKeyPairSizeQueryRunsOnTheDevice) {
    const Bytes pub = seq(260, 9);
    // The fallback answers every request with the same bytes, so each repeated call gets a full
    // answer.
    card.fallback = [&pub](const Bytes&) { return Reply{pub, 0x9000, 0}; };
    size_t n = 0;
    ASSERT_EQ(skf.genRSAKeyPair(h, ctx, 1, 2, 2048, nullptr, &n), 0u);
    EXPECT_EQ(n, pub.size());
    ASSERT_EQ(card.sent.size(), 1u);
    // Six data bytes: the two ids from the arguments and 0800 for 2048 bits. The trailing 0000 is
    // the extended Le, which by ISO 7816 asks for up to 65536 bytes.
    EXPECT_EQ(card.sent[0], hex("80540000 000006 0001 0002 0800 0000"));
    Bytes out(pub.size());
    n = out.size() - 1;
    // A short buffer still costs a request. n keeps the caller's value instead of being set to the
    // needed size.
    EXPECT_EQ(skf.genRSAKeyPair(h, ctx, 1, 2, 2048, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, pub.size() - 1);
    n = out.size();
    ASSERT_EQ(skf.genRSAKeyPair(h, ctx, 1, 2, 2048, out.data(), &n), 0u);
    EXPECT_EQ(out, pub);
    EXPECT_EQ(card.sent.size(), 3u);  // the query and the short buffer each generated a pair
    // Bit length 0 and a null length pointer are refused before sending; the count stays at 3.
    EXPECT_EQ(skf.genRSAKeyPair(h, ctx, 1, 2, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.genRSAKeyPair(h, ctx, 1, 2, 1024, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), 3u);
}

TEST_F(RsaScripted, ImportRSAKeyPairBytesAndRefusals) {
    const Bytes wrapped = seq(128, 3), enc = seq(640, 100);
    answer(seq(5));  // data with the status word are dropped
    ASSERT_EQ(skf.importRSAKeyPair(h, ctx, 1, 2, 0x401, wrapped.data(), 128, 1024, enc.data(), 640), 0u);
    // Lc 0x314 = 788 = 20 + 128 + 640. The 20 bytes are the two 2-byte ids, the 4-byte 0x401, the
    // 4-byte wrapped length 0x80, then the 4-byte 1024 and the 4-byte length 0x280 placed before
    // the second block.
    Bytes want = cat(hex("80560000 000314 0001 0002 00000401 00000080"), wrapped);
    want = cat(cat(want, hex("00000400 00000280")), enc);
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0], want);
    EXPECT_EQ(card.sent[0].size(), 7u + 20 + 128 + 640);  // no Le
    // Each row zeroes or nulls exactly one input; all five are refused before anything is sent.
    struct {
        const uint8_t* w;
        uint32_t wl, bits;
        const uint8_t* e;
        uint32_t el;
    } bad[] = {{wrapped.data(), 0, 1024, enc.data(), 640},   {wrapped.data(), 128, 1024, enc.data(), 0},
               {wrapped.data(), 128, 0, enc.data(), 640},    {nullptr, 128, 1024, enc.data(), 640},
               {wrapped.data(), 128, 1024, nullptr, 640}};
    for (auto& b : bad)
        EXPECT_EQ(skf.importRSAKeyPair(h, ctx, 1, 2, 0x401, b.w, b.wl, b.bits, b.e, b.el), COSRet::ARGUMENTBAD);
    // 20 + 128 + 65389 = 65537, one byte more than the 65536 the data field allows.
    const Bytes big(65536 - 20 - 128 + 1, 0);
    EXPECT_EQ(skf.importRSAKeyPair(h, ctx, 1, 2, 0x401, wrapped.data(), 128, 1024, big.data(), uint32_t(big.size())),
              COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), 1u);
    // Status 6A95 maps to CONT_KEYPAIR_NOT_FOUND, as it does for signing below.
    answer({}, 0x6A95);
    EXPECT_EQ(skf.importRSAKeyPair(h, ctx, 1, 2, 0x401, wrapped.data(), 128, 1024, enc.data(), 640),
              COSRet::CONT_KEYPAIR_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Signatures.

TEST_F(RsaScripted, SignatureModeAndHashSelectors) {
    const Bytes data = seq(32);
    const Bytes sig = seq(256, 0x31);
    answer(sig);
    Bytes out(256);
    size_t n = out.size();
    ASSERT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 1, data.data(), data.size(), out.data(), &n), 0u);
    // Mode 0 with hash 1 gives P1 01 and P2 01. Lc 0x24 = 36 = 2 + 2 + 32, and no Le follows.
    EXPECT_EQ(card.sent.back(), cat(hex("80580101 000024 0001 0002"), data));
    EXPECT_EQ(out, sig);
    EXPECT_EQ(n, 256u);
    const struct {
        uint8_t mode;
        uint32_t hash;
        uint8_t p1, p2;
    } sel[] = {{0, 1, 1, 1}, {1, 2, 2, 2}, {0xFF, 4, 2, 3}, {2, 4, 2, 3}};
    for (auto s : sel) {
        answer(sig);
        n = out.size();
        ASSERT_EQ(skf.RSASignData(h, ctx, 1, 2, s.mode, s.hash, data.data(), data.size(), out.data(), &n), 0u);
        EXPECT_EQ(card.sent.back()[2], s.p1);
        EXPECT_EQ(card.sent.back()[3], s.p2);
        const Bytes key = seq(260);
        ASSERT_EQ(skf.RSAVerify(h, ctx, s.mode, s.hash, 2048, key.data(), key.size(), data.data(), data.size(),
                                sig.data(), sig.size()),
                  0u);
        EXPECT_EQ(card.sent.back()[2], s.p1);
        EXPECT_EQ(card.sent.back()[3], s.p2);
    }
    const size_t sent = card.sent.size();
    // 0x104 and 0x10001 carry an accepted value in their low bits, yet both are refused, so the
    // whole 32-bit value is compared. Sign and verify refuse them unsent.
    for (uint32_t hash : {0u, 3u, 0x104u, 0x10001u}) {
        n = out.size();
        EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, hash, data.data(), data.size(), out.data(), &n),
                  COSRet::ARGUMENTBAD);
        EXPECT_EQ(skf.RSAVerify(h, ctx, 0, hash, 2048, data.data(), 0, data.data(), data.size(), sig.data(), 256),
                  COSRet::ARGUMENTBAD);
    }
    EXPECT_EQ(card.sent.size(), sent);
}

TEST_F(RsaScripted, RSASignDataAnswerRules) {
    const Bytes sig = seq(128, 0x51);
    card.fallback = [&sig](const Bytes&) { return Reply{sig, 0x9000, 0}; };
    const Bytes data = seq(4);
    size_t n = 0;
    // Data of length 0 with a non-null pointer is accepted; the request then holds only the two
    // ids (Lc 4), and P2 02 is hash 2.
    ASSERT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, data.data(), 0, nullptr, &n), 0u);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(card.sent.back(), hex("80580102 000004 0001 0002"));
    Bytes out(128);
    n = 127;
    // On a short buffer, n stays at the caller's 127 and is not raised to 128.
    EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, data.data(), 4, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 127u);
    n = 128;
    ASSERT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, data.data(), 4, out.data(), &n), 0u);
    EXPECT_EQ(out, sig);
    EXPECT_EQ(card.sent.size(), 3u);  // every call signed on the device
    // A null data pointer is refused even with length 0, unlike the non-null, zero-length call
    // above.
    EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, data.data(), 4, out.data(), nullptr), COSRet::ARGUMENTBAD);
    // 4 + 65532 bytes do not fit the data field.
    const Bytes big(65532, 1);
    EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, big.data(), big.size(), out.data(), &n), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), 3u);
    // From here on, every request gets status 6A95 with no data.
    card.fallback = [](const Bytes&) { return Reply{{}, 0x6A95, 0}; };
    n = 128;
    EXPECT_EQ(skf.RSASignData(h, ctx, 1, 2, 0, 2, data.data(), 4, out.data(), &n), COSRet::CONT_KEYPAIR_NOT_FOUND);
    // An error status leaves n as the caller set it.
    EXPECT_EQ(n, 128u);
}

TEST_F(RsaScripted, RSAVerifyBytesAndSignatureLength) {
    const Bytes key = seq(256, 2), data = seq(32, 3), sig = seq(256, 4);
    answer(seq(7));  // dropped: status word only
    ASSERT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, key.data(), key.size(), data.data(), data.size(), sig.data(),
                            sig.size()),
              0u);
    // Lc 0x22A = 554 = 4 + 256 + 4 + 32 + 2 + 256: bit length, key bytes (no length field of their
    // own), data length, data, a two-byte signature length 0100, then the signature. P1 02 and P2
    // 03 are mode 1 and hash 4.
    Bytes want = cat(cat(cat(cat(hex("805E0203 00022A 00000800"), key), hex("00000020")), data), hex("0100"));
    EXPECT_EQ(card.sent.back(), cat(want, sig));
    // The signature must be bits / 8 bytes: 255 and 257 are refused unsent.
    const Bytes longSig(257, 1);
    EXPECT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, key.data(), key.size(), data.data(), data.size(), longSig.data(), 255),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, key.data(), key.size(), data.data(), data.size(), longSig.data(), 257),
              COSRet::ARGUMENTBAD);
    // Null key, data or signature pointers are refused even where the matching length is 0.
    EXPECT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, nullptr, 0, data.data(), data.size(), sig.data(), 256),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, key.data(), 0, nullptr, 0, sig.data(), 256), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAVerify(h, ctx, 1, 4, 2048, key.data(), 0, data.data(), 0, nullptr, 256), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), 1u);
    // 1028 bits: a 128-byte signature, the full bit length in the key field;
    // key length 0: the bit length then the data length.
    answer({});
    ASSERT_EQ(skf.RSAVerify(h, ctx, 0, 1, 1028, key.data(), 0, data.data(), 0, sig.data(), 128), 0u);
    // 00000404 is 1028 bits, 00000000 the data length, and 0080 = 1028 / 8 rounded down. Lc 0x8A =
    // 138 = 4 + 4 + 2 + 128.
    EXPECT_EQ(slice(card.sent.back(), 0, 17), hex("805E0101 00008A 00000404 00000000 0080"));
    EXPECT_EQ(card.sent.back().size(), 17u + 128);
    // Status 6A98 maps to ASYM_VERIFY_ERROR.
    answer({}, 0x6A98);
    EXPECT_EQ(skf.RSAVerify(h, ctx, 0, 1, 1024, key.data(), 0, data.data(), 0, sig.data(), 128),
              COSRet::ASYM_VERIFY_ERROR);
    // A bit length whose signature length needs more than 16 bits.
    const Bytes huge(65536, 0);
    // 524288 / 8 = 65536, which the two-byte signature-length field cannot hold.
    EXPECT_EQ(skf.RSAVerify(h, ctx, 0, 1, 524288, key.data(), 0, data.data(), 0, huge.data(), huge.size()),
              COSRet::DATA_LEN_ERROR);
    // Only the first verify, the 1028-bit one and the 6A98 one were sent.
    EXPECT_EQ(card.sent.size(), 3u);
}

// ---------------------------------------------------------------------------
// Session-key export.

TEST_F(RsaScripted, RSAExportSessionKeyBytesAndKeyId) {
    const Bytes key = seq(256, 6);
    const Bytes wrapped = seq(256, 0x70);
    // The answer is a two-byte key id followed by the wrapped key; the id goes to the caller, and
    // only the rest goes to the buffer.
    answer(cat(hex("0021"), wrapped));
    Bytes out(256);
    size_t n = out.size();
    uint16_t id = 0;
    ASSERT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), key.size(), out.data(), &n, &id), 0u);
    // Lc 0x10C = 268 = 2 + 2 + 4 + 4 + 256: ids, four-byte algorithm 0x401, bit length 0x800, then
    // the key, with no Le.
    EXPECT_EQ(card.sent.back(), cat(hex("805A0000 00010C 0001 0002 00000401 00000800"), key));
    EXPECT_EQ(id, 0x0021);
    EXPECT_EQ(out, wrapped);
    EXPECT_EQ(n, 256u);
    // A size query stores the key id of the key the device made.
    answer(cat(hex("0022"), wrapped));
    n = 0;
    id = 0;
    ASSERT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 0, nullptr, &n, &id), 0u);
    // With key length 0, only the 12 fixed bytes are sent.
    EXPECT_EQ(card.sent.back(), hex("805A0000 00000C 0001 0002 00000401 00000800"));
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(id, 0x0022);
    // One byte short: the key id is written, the length is not.
    answer(cat(hex("0023"), wrapped));
    n = 255;
    EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, out.data(), &n, &id),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(id, 0x0023);
    EXPECT_EQ(n, 255u);
    // Exactly the key id: no wrapped bytes.
    answer(hex("0024"));
    n = 256;
    ASSERT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, out.data(), &n, &id), 0u);
    EXPECT_EQ(id, 0x0024);
    // n becomes 0, since nothing follows the id.
    EXPECT_EQ(n, 0u);
    // Under two bytes, or an error status: nothing written.
    for (const Bytes& a : {Bytes{}, hex("00")}) {
        answer(a);
        n = 256;
        id = 0x7777;
        EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, out.data(), &n, &id),
                  COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(id, 0x7777);
        EXPECT_EQ(n, 256u);
    }
    // Under an error status the id in the answer is not written; id keeps the 0x7777 left from the
    // loop.
    answer(cat(hex("0025"), wrapped), 0x6A99);
    EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, out.data(), &n, &id),
              COSRet::SESSKEY_ALG_INVALID);
    EXPECT_EQ(id, 0x7777);
    const size_t sent = card.sent.size();
    // A null id pointer is refused on its own, as are a null key with length 0 and a null length
    // pointer.
    EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, nullptr, &n, nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, nullptr, 0, out.data(), &n, &id),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 2048, key.data(), 256, out.data(), nullptr, &id),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

TEST_F(RsaScripted, RSAExportSessionKeyExLeIsTheModulusLength) {
    const Bytes key = seq(256, 8);
    const Bytes wrapped = seq(100, 1);  // any length that fits the caller's buffer
    answer(wrapped);
    Bytes out(256);
    size_t n = out.size();
    ASSERT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 2048, key.data(), key.size(), out.data(), &n), 0u);
    // Lc 0x10A = 266 = 2 + 2 + 2 + 4 + 256. The algorithm takes two bytes here (0010) instead of
    // four, and the trailing 0100 is the Le, 2048 / 8 = 256.
    EXPECT_EQ(card.sent.back(), cat(cat(hex("805C0000 00010A 0001 0002 0010 00000800"), key), hex("0100")));
    EXPECT_EQ(n, 100u);
    answer(wrapped);
    n = 0;
    ASSERT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 1024, key.data(), 0, nullptr, &n), 0u);
    // For 1024 bits the Le is 0080, yet n takes the 100 bytes actually answered, not the Le.
    EXPECT_EQ(card.sent.back(), hex("805C0000 00000A 0001 0002 0010 00000400 0080"));
    EXPECT_EQ(n, 100u);
    answer(wrapped);
    n = 99;
    EXPECT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 1024, key.data(), 0, out.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 99u);
    answer({}, 0x6A88);
    // Only a nonzero result is required for status 6A88; n stays at 99 either way.
    EXPECT_NE(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 1024, key.data(), 0, out.data(), &n), 0u);
    EXPECT_EQ(n, 99u);
    // An Le over 65536 does not fit the APDU: refused unsent.
    const size_t sent = card.sent.size();
    // (65536·8 + 8) / 8 = 65537, one more than an extended Le can ask for.
    EXPECT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 65536 * 8 + 8, key.data(), 0, out.data(), &n),
              COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 1024, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x10, 1024, key.data(), 0, out.data(), nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// External public key.

TEST_F(RsaScripted, ExtRSAPubKeyOperationBytes) {
    const Bytes key = seq(256, 10), data = seq(256, 11), result = seq(256, 12);
    answer(result);
    Bytes out(256);
    size_t n = out.size();
    ASSERT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), key.size(), data.data(), data.size(), out.data(), &n),
              0u);
    // Lc 0x208 = 520 = 4 + 256 + 4 + 256: bit length, key bytes, data length 0x100, data, with no
    // Le.
    EXPECT_EQ(card.sent.back(), cat(cat(cat(hex("80600000 000208 00000800"), key), hex("00000100")), data));
    EXPECT_EQ(out, result);
    answer(result);
    n = 0;
    ASSERT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, data.data(), 0, nullptr, &n), 0u);
    // With zero-length key and data, the data field is just the bit length and a zero data length.
    EXPECT_EQ(card.sent.back(), hex("80600000 000008 00000800 00000000"));
    EXPECT_EQ(n, 256u);
    answer(result);
    n = 255;
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, data.data(), 0, out.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 255u);
    // Status 6A9A maps to ASYM_ENC_ERROR.
    answer({}, 0x6A9A);
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, data.data(), 0, out.data(), &n),
              COSRet::ASYM_ENC_ERROR);
    const size_t sent = card.sent.size();
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, nullptr, 0, data.data(), 0, out.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, nullptr, 0, out.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, data.data(), 0, out.data(), nullptr),
              COSRet::ARGUMENTBAD);
    // 8 + 65528 = 65536 bytes, refused just as 65536 is for signing.
    const Bytes big(65528, 0);
    EXPECT_EQ(skf.extRSAPubKeyOperation(h, ctx, 2048, key.data(), 0, big.data(), big.size(), out.data(), &n),
              COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// Object checks: no binding, no parser.

TEST(SkfRsaObject, NoBindingAndNoParserSendNothing) {
    ScriptBinding card;
    // none has no binding at all; noParser has a binding whose parser is removed.
    ScriptedSkf none(nullptr), noParser(&card);
    noParser.dropParserForTest();
    for (ScriptedSkf* s : {&none, &noParser}) {
        // A missing binding reports BASEAPI_INVALID, and a present binding with no parser reports
        // RECVPARSER_INVALID.
        const uint32_t want = s == &none ? COSRet::BASEAPI_INVALID : COSRet::RECVPARSER_INVALID;
        // All arguments are null or zero, yet ARGUMENTBAD never comes back, so the object check
        // runs before any argument check.
        EXPECT_EQ(s->genExtRSAKey(nullptr, nullptr, 0, nullptr), want);
        EXPECT_EQ(s->genRSAKeyPair(nullptr, nullptr, 0, 0, 0, nullptr, nullptr), want);
        EXPECT_EQ(s->importRSAKeyPair(nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr, 0), want);
        EXPECT_EQ(s->RSASignData(nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr), want);
        EXPECT_EQ(s->RSAVerify(nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0), want);
        EXPECT_EQ(s->RSAExportSessionKey(nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), want);
        EXPECT_EQ(s->RSAExportSessionKeyEx(nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr), want);
        EXPECT_EQ(s->extRSAPubKeyOperation(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), want);
        EXPECT_EQ(s->extRSAPriKeyOperation(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), want);
    }
    // Neither object sent anything to the binding's card.
    EXPECT_TRUE(card.sent.empty());
}

}  // namespace

// The ECC and session-key commands against a scripted card: request bytes,
// answer bounds (with bit lengths a device could use to wrap a 32-bit sum),
// the outputs written beside the buffer, packed ciphers shorter than their
// point and hash, short key-id answers, and fields too long for one APDU.
#include <gtest/gtest.h>

#include <functional>

#include "SkfScript.h"

namespace {

using namespace skftest;

// Fixture shared by every test: a test queues the card's replies with answer() and inspects the
// request bytes the card recorded with last(). h and ctx stay null and are passed through
// unchanged; the tests judge each command only by the bytes it sends and by how it reads the
// scripted reply.
class EccScripted : public ::testing::Test {
protected:
    ScriptBinding card;
    // skf is built with card's address, so card must stay declared above skf; members are
    // initialized in declaration order.
    ScriptedSkf skf{&card};
    void* h = nullptr;
    _cosDeviceContext* ctx = nullptr;
    // Queues one reply with the given data and status word; the default 0x9000 is the status the
    // tests treat as success. Each test queues a reply just before the call that is meant to
    // consume it.
    void answer(const Bytes& data, uint16_t sw = 0x9000) { card.replies.push_back(Reply{data, sw, 0}); }
    // The most recent request in full: four header bytes, a three-byte length (00 then two length
    // bytes), the data, and for most commands a two-byte Le. Only valid once at least one request
    // has been sent.
    const Bytes& last() const { return card.sent.back(); }
};

// Counting bytes that wrap through the uint8_t cast, e.g. seq(3, 0xFE) gives FE FF 00; used as
// recognizable filler for keys, data and answers.
Bytes seq(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}
// Big-endian, as every bit length and length field on the wire: be32(256) gives 00 00 01 00.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// An ECC cipher in wire form: bits, X‖Y, hash, the cipher length, the cipher.
Bytes wireCipher(uint32_t bits, const Bytes& point, const Bytes& hash, const Bytes& text) {
    // With kPoint, kHash and kText this is 4 + 64 + 32 + 4 + 16 = 120 bytes, 8 more than kPacked,
    // which lacks both four-byte fields.
    return cat(cat(cat(cat(be32(bits), point), hash), be32(uint32_t(text.size()))), text);
}

// For 256 bits the point X‖Y is 256/4 = 64 bytes and the hash 32, so a packed cipher's text length
// is whatever follows them: 112 - 64 - 32 = 16 for kPacked.
const Bytes kPoint = seq(64, 0x10), kHash = seq(32, 0xA0), kText = seq(16, 0xD0);
const Bytes kPacked = cat(cat(kPoint, kHash), kText);  // 112 bytes

// ---------------------------------------------------------------------------
// Key pairs and public keys.

TEST_F(EccScripted, GenEccKeyPairTakesExactlyBitsOverFourBytes) {
    // The request data is 8 bytes (0001, 0002, be32(256)) followed by Le 0000; the answer must be
    // exactly 256/4 = 64 bytes.
    answer(seq(64, 1));
    Bytes out(64);
    size_t n = out.size();
    ASSERT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 256, out.data(), &n), 0u);
    EXPECT_EQ(last(), hex("80700000 000008 0001 0002 00000100 0000"));
    EXPECT_EQ(out, seq(64, 1));
    EXPECT_EQ(n, 64u);
    // 63, 65 and 0 bytes all differ from 64, so each is refused and n keeps its input value of 64.
    for (size_t len : {63, 65, 0}) {
        answer(Bytes(len, 7));
        n = 64;
        EXPECT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 256, out.data(), &n), COSRet::RECEIVE_DATA_INVALID) << len;
        EXPECT_EQ(n, 64u);
    }
    // A size query generates on the device all the same.
    answer(seq(64));
    // With a null buffer the command is still sent and its reply consumed; n then receives the key
    // length 64.
    n = 0;
    EXPECT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 256, nullptr, &n), 0u);
    EXPECT_EQ(n, 64u);
    answer(seq(64));
    // One byte short: BUFFER_TOO_SMALL, and n stays at 63 rather than being raised to the needed
    // 64.
    n = 63;
    EXPECT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 256, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 63u);
    // A bit length whose quarter does not fit 32 bits is still compared whole.
    answer(seq(64));
    n = 64;
    EXPECT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 0xFFFFFFFF, out.data(), &n), COSRet::RECEIVE_DATA_INVALID);
    const size_t sent = card.sent.size();
    // A null length pointer is refused before any request goes out, which the unchanged sent count
    // proves.
    EXPECT_EQ(skf.genECCKeyPair(h, ctx, 1, 2, 256, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

TEST_F(EccScripted, ImportEccKeyPairSendsTheWrappedKeyInWireForm) {
    // pub is 64 bytes (X‖Y for 256 bits), priv 32.
    const Bytes pub = seq(64, 0x40), priv = seq(32, 0x80);
    ASSERT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), kPacked.size(), 256, pub.data(),
                                   pub.size(), priv.data(), priv.size()),
              0u);
    // Expected data: 12 fixed bytes (0001, 0002, 00000001, 00000401), the packed key rebuilt into
    // wire form with cipher length 112 - 96 = 16, then be32(256) and pub, then be32(32) and priv;
    // no Le follows.
    const Bytes data = cat(cat(cat(cat(cat(hex("0001 0002 00000001 00000401"), wireCipher(256, kPoint, kHash, kText)),
                                       be32(256)),
                                   pub),
                               be32(32)),
                           priv);
    // 12 + 120 + 4 + 64 + 4 + 32 = 236 data bytes, so the length bytes read 00 00 EC.
    EXPECT_EQ(last(), cat(cat(hex("80720000 00"), Bytes{uint8_t(data.size() >> 8), uint8_t(data.size())}), data));
    // An empty public key: its bit length, then straight the private key's length.
    ASSERT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), kPacked.size(), 256, pub.data(), 0,
                                   priv.data(), priv.size()),
              0u);
    // The last 40 bytes are 4 + 4 + 32: the public bit length, the private length 32 and priv,
    // with no public-key bytes between.
    EXPECT_EQ(Bytes(last().end() - 40, last().end()), cat(cat(be32(256), be32(32)), priv));
    // A status word other than success comes back mapped.
    answer({}, 0x6A95);
    EXPECT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), kPacked.size(), 256, pub.data(),
                                   pub.size(), priv.data(), priv.size()),
              COSRet::CONT_KEYPAIR_NOT_FOUND);

    // Refused before sending: a wrapped key without room for X‖Y and the
    // hash (also for a bit length whose quarter exceeds 32 bits), null
    // pointers.
    const size_t sent = card.sent.size();
    const struct {
        uint32_t bits;
        size_t len;
    } shortKeys[] = {{256, 95}, {256, 0}, {0xFFFFFFFF, kPacked.size()}, {1024, 287}};
    for (auto c : shortKeys)
        EXPECT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, c.bits, kPacked.data(), c.len, 256, pub.data(),
                                       pub.size(), priv.data(), priv.size()),
                  COSRet::ARGUMENTBAD)
            << c.bits << " " << c.len;
    EXPECT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, nullptr, 0, 256, pub.data(), pub.size(), priv.data(),
                                   priv.size()),
              COSRet::ARGUMENTBAD);
    // The public-key pointer is required even though an earlier call showed a zero public length
    // is accepted with a non-null pointer.
    EXPECT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), kPacked.size(), 256, nullptr, 0,
                                   priv.data(), priv.size()),
              COSRet::ARGUMENTBAD);
    // The private-key pointer is likewise required when its length is 0.
    EXPECT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), kPacked.size(), 256, pub.data(),
                                   pub.size(), nullptr, 0),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
    // Exactly the point and the hash: a cipher length of 0.
    ASSERT_EQ(skf.importECCKeyPair(h, ctx, 1, 2, 1, 0x401, 256, kPacked.data(), 96, 256, pub.data(), 0, priv.data(),
                                   0),
              0u);
    // 7 header bytes, then 16 = the 12 fixed bytes plus the 4-byte bit length, then 96 bytes of
    // point and hash put the cipher length field at this offset.
    EXPECT_EQ(Bytes(last().begin() + 7 + 16 + 96, last().begin() + 7 + 16 + 100), be32(0));
}

TEST_F(EccScripted, ExportPublicKeyTellsTheKeyKindByItsLength) {
    // The answer is a four-byte bit length followed by the key bytes.
    answer(cat(be32(256), seq(64)));
    uint8_t kind = 9;
    uint32_t bits = 0;
    Bytes out(300);
    size_t n = out.size();
    ASSERT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 1, &kind, &bits, out.data(), &n), 0u);
    // P1 carries the sixth argument (1); the data is the two 2-byte values, then Le 0000.
    EXPECT_EQ(last(), hex("80880100 000004 0001 0002 0000"));
    // Kind 1 because the 64 key bytes equal 256/4.
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(n)), seq(64));

    // Kind 1 when the key length equals bits/4; kind 0 when it equals bits/8 + 4 (1024/8 + 4 =
    // 132, 2048/8 + 4 = 260); any other length is refused and kind keeps its sentinel 9.
    const struct {
        uint32_t bits;
        size_t keyLen;
        uint32_t rv;
        uint8_t kind;
    } cases[] = {
        {256, 64, 0, 1},      {1024, 132, 0, 0},     {2048, 260, 0, 0},
        {32, 8, 0, 1},        // both sizes are 8: the ECC size wins
        {256, 60, COSRet::RECEIVE_DATA_INVALID, 9}, {256, 65, COSRet::RECEIVE_DATA_INVALID, 9},
        {0xFFFFFFFF, 64, COSRet::RECEIVE_DATA_INVALID, 9}, {0xFFFFFFFF, 0, COSRet::RECEIVE_DATA_INVALID, 9},
    };
    for (auto c : cases) {
        answer(cat(be32(c.bits), seq(c.keyLen)));
        kind = 9;
        n = out.size();
        EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, &kind, &bits, out.data(), &n), c.rv) << c.bits;
        EXPECT_EQ(kind, c.kind) << c.bits;
        // n is checked only on success; the failing rows leave its value to the checks on kind.
        if (c.rv == 0) {
            EXPECT_EQ(n, c.keyLen);
        }
    }
    // Three bytes cannot hold the four-byte bit length, so the answer is refused before any size
    // test.
    answer(hex("000001"));
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, &kind, &bits, out.data(), &n), COSRet::RECEIVE_DATA_INVALID);

    // Bits and kind come back with a size query and with BUFFER_TOO_SMALL.
    answer(cat(be32(256), seq(64)));
    kind = 9;
    bits = 0;
    n = 0;
    // The size query with a null buffer still writes kind and bits along with n = 64.
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0xFF, &kind, &bits, nullptr, &n), 0u);
    EXPECT_EQ(last()[2], 0xFF);  // P1 as given
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(bits, 256u);
    answer(cat(be32(256), seq(64)));
    kind = 9;
    bits = 0;
    // One short: kind and bits are filled in from the answer even though the key is not copied and
    // n stays at 63.
    n = 63;
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, &kind, &bits, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(bits, 256u);
    const size_t sent = card.sent.size();
    // Null kind, bits or length pointers are each refused with nothing sent.
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, nullptr, &bits, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, &kind, nullptr, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.exportPublicKey(h, ctx, 1, 2, 0, &kind, &bits, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// Signatures.

TEST_F(EccScripted, EccSignDataRequestsAndSignatureAnswers) {
    const Bytes data = seq(32, 0x30), id = seq(16, 0x61);
    uint32_t bits = 0;
    Bytes sig(64);
    size_t n = sig.size();
    answer(cat(be32(256), seq(64, 5)));
    ASSERT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), data.size(), &bits, sig.data(), &n), 0u);
    // P1 carries the type (2); type 2 sends no id, so the data is 2 + 2 + 32 = 36 = 0x24 bytes,
    // then Le 0000.
    EXPECT_EQ(last(), cat(cat(hex("80740200 000024 0001 0002"), data), hex("0000")));
    EXPECT_EQ(bits, 256u);
    // The signature is the 64 bytes after the answer's bit length.
    EXPECT_EQ(sig, seq(64, 5));
    answer(cat(be32(256), seq(64)));
    n = 64;
    ASSERT_EQ(skf.eccSignData(h, ctx, 1, 2, 1, id.data(), id.size(), data.data(), data.size(), &bits, sig.data(), &n),
              0u);
    // Type 1 puts be32(16) and the id before the data: 4 + 4 + 16 + 32 = 56 = 0x38.
    EXPECT_EQ(last(), cat(cat(cat(hex("80740100 000038 0001 0002 00000010"), id), data), hex("0000")));
    // An empty signer id goes as its length 0.
    answer(cat(be32(256), seq(64)));
    // With id length 0 and 4 data bytes the data is 4 + 4 + 4 = 12 = 0x0C bytes.
    ASSERT_EQ(skf.eccSignData(h, ctx, 1, 2, 1, id.data(), 0, data.data(), 4, &bits, sig.data(), &n), 0u);
    EXPECT_EQ(last(), cat(cat(hex("80740100 00000C 0001 0002 00000000"), Bytes(data.begin(), data.begin() + 4)),
                          hex("0000")));

    // Answers: header + 64 gives 64; more gives the first 64; fewer, or a
    // bit length too large for the answer, is refused.
    const struct {
        Bytes answer;
        uint32_t rv;
    } answers[] = {
        {cat(be32(256), seq(70)), 0},
        {cat(be32(256), seq(60)), COSRet::RECEIVE_DATA_INVALID},
        {hex("000001"), COSRet::RECEIVE_DATA_INVALID},
        {cat(be32(0xFFFFFFFF), seq(64)), COSRet::RECEIVE_DATA_INVALID},
        {cat(be32(0xFFFFFFF0), seq(200)), COSRet::RECEIVE_DATA_INVALID},
    };
    // sig is zeroed each round, so only the successful row's copy is compared. The last two rows
    // need signatures of 0x3FFFFFFF and 0x3FFFFFFC bytes (a quarter of the bit length), far beyond
    // the 64 and 200 bytes that follow.
    for (const auto& c : answers) {
        answer(c.answer);
        n = 64;
        sig.assign(64, 0);
        EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), data.size(), &bits, sig.data(), &n), c.rv);
        if (c.rv == 0) {
            EXPECT_EQ(sig, seq(64));
        }
    }
    // The size query signs on the device and gives bits and 64.
    answer(cat(be32(256), seq(64)));
    bits = 0;
    n = 0;
    // A null signature buffer still sends the command; bits and n = 64 come back.
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), data.size(), &bits, nullptr, &n), 0u);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(bits, 256u);
    answer(cat(be32(256), seq(64)));
    bits = 0;
    n = 63;
    // Too small: bits is written, n keeps 63, nothing is copied.
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), data.size(), &bits, sig.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(bits, 256u);

    // Refused before sending.
    const size_t sent = card.sent.size();
    // Only types 1 and 2 pass; 0, 3 and 0xFF are refused before sending.
    for (uint8_t type : {0, 3, 0xFF})
        EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, type, id.data(), id.size(), data.data(), 32, &bits, sig.data(), &n),
                  COSRet::ARGUMENTBAD);
    // Type 1 requires an id pointer, unlike type 2, which accepted null above.
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 1, nullptr, 0, data.data(), 32, &bits, sig.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, nullptr, 0, &bits, sig.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), 32, nullptr, sig.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccSignData(h, ctx, 1, 2, 2, nullptr, 0, data.data(), 32, &bits, sig.data(), nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

TEST_F(EccScripted, EccVerifySendsKeyDataAndSignatureWithoutLe) {
    const Bytes key = seq(64, 0x11), data = hex("0102030405"), sig = seq(64, 0x99);
    ASSERT_EQ(skf.eccVerify(h, ctx, 256, key.data(), key.size(), data.data(), data.size(), sig.data(), sig.size()), 0u);
    // The length 0x8D = 141 = 4 + 64 + 4 + 5 + 64, and no Le follows the signature.
    EXPECT_EQ(last(), cat(cat(cat(cat(hex("80760000 00008D 00000100"), key), hex("00000005")), data), sig));
    EXPECT_EQ(last().size(), 7u + 141u);
    ASSERT_EQ(skf.eccVerify(h, ctx, 256, key.data(), key.size(), data.data(), 0, sig.data(), sig.size()), 0u);
    // Offset 75 = 7 header bytes + 4 bit-length bytes + 64 key bytes, where the data length field
    // sits.
    EXPECT_EQ(Bytes(last().begin() + 75, last().begin() + 79), be32(0));
    // Answer data with 9000 are dropped; a refusal comes back mapped.
    answer(seq(10));
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, key.data(), key.size(), data.data(), 5, sig.data(), sig.size()), 0u);
    answer({}, 0x6A98);
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, key.data(), key.size(), data.data(), 5, sig.data(), sig.size()),
              COSRet::ASYM_VERIFY_ERROR);
    const size_t sent = card.sent.size();
    // Each of key, data and signature must be non-null; all three are refused unsent.
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, nullptr, 0, data.data(), 5, sig.data(), 64), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, key.data(), 64, nullptr, 0, sig.data(), 64), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, key.data(), 64, data.data(), 5, nullptr, 0), COSRet::ARGUMENTBAD);
    // More than one APDU carries: refused, nothing sent.
    const Bytes big(65400, 1);  // 136 + 65400 bytes: one too many
    EXPECT_EQ(skf.eccVerify(h, ctx, 256, key.data(), 64, big.data(), big.size(), sig.data(), 64),
              COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), sent);
    // 136 = 4 + 64 + 4 + 64 fixed bytes; with 65399 data bytes the total is 65535, the most the
    // two length bytes can hold, shown as 00FFFF.
    ASSERT_EQ(skf.eccVerify(h, ctx, 256, key.data(), 64, big.data(), big.size() - 1, sig.data(), 64), 0u);
    EXPECT_EQ(Bytes(last().begin() + 4, last().begin() + 7), hex("00FFFF"));
}

// ---------------------------------------------------------------------------
// Session-key export.

TEST_F(EccScripted, EccExportSessionKeyAnswersThePackedCipherAndTheKeyId) {
    const Bytes key = seq(64, 0x20);
    // The 120-byte wire cipher followed by the two key-id bytes 0007.
    const Bytes answer122 = cat(wireCipher(256, kPoint, kHash, kText), hex("0007"));
    ASSERT_EQ(answer122.size(), 122u);
    answer(answer122);
    uint32_t bits = 0;
    uint16_t keyId = 0;
    Bytes out(200);
    size_t n = out.size();
    ASSERT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), key.size(), 0x401, &bits, out.data(), &n, &keyId),
              0u);
    // The data is 0001, 0002, be32(256), the 64-byte key and 00000401: 2 + 2 + 4 + 64 + 4 = 76 =
    // 0x4C, then Le 0000.
    EXPECT_EQ(last(), cat(cat(hex("80780000 00004C 0001 0002 00000100"), key), hex("00000401 0000")));
    EXPECT_EQ(bits, 256u);
    // The key id is read from the answer's last two bytes.
    EXPECT_EQ(keyId, 7);
    // 122 minus the bit length, the cipher length and the key id (4 + 4 + 2) leaves 112 packed
    // bytes.
    EXPECT_EQ(n, 112u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 112), kPacked);  // the cipher length field never reaches it

    // Size query and a buffer one short: bits and key id all the same.
    answer(answer122);
    bits = 0;
    keyId = 0;
    n = 0;
    // The size query still fills bits and the key id along with n.
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, &bits, nullptr, &n, &keyId), 0u);
    EXPECT_EQ(n, 112u);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(keyId, 7);
    answer(answer122);
    bits = 0;
    keyId = 0;
    n = 111;
    // One short: bits and the key id are written, n stays at 111, nothing is copied.
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, &bits, out.data(), &n, &keyId),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 111u);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(keyId, 7);

    // The Ex form: key id in the request, none in the 120-byte answer.
    answer(wireCipher(256, kPoint, kHash, kText));
    n = out.size();
    bits = 0;
    ASSERT_EQ(skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, 256, key.data(), key.size(), &bits, out.data(), &n), 0u);
    // The fifth argument 5 goes as two bytes before the bit length: 2 + 2 + 2 + 4 + 64 = 74 =
    // 0x4A.
    EXPECT_EQ(last(), cat(cat(hex("80800000 00004A 0001 0002 0005 00000100"), key), hex("0000")));
    EXPECT_EQ(n, 112u);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 112), kPacked);

    // Answers that end before their last field, also with lengths that would
    // wrap a 32-bit sum; no output is written.
    const Bytes declares16 = cat(cat(cat(be32(256), kPoint), kHash), be32(16));
    // In order: 10 of 16 cipher bytes; a 120-byte answer with no key id; one key-id byte only; a
    // cipher length of 0xFFFFFFFF, where 104 + 0xFFFFFFFF wraps to 103 in 32-bit arithmetic and
    // would pass a 32-bit sum check; bit lengths whose quarter (the point size) dwarfs 200 bytes;
    // three bytes short of a bit length.
    const Bytes answers[] = {
        cat(declares16, seq(10)),
        wireCipher(256, kPoint, kHash, kText),  // no key id
        cat(wireCipher(256, kPoint, kHash, kText), hex("00")),
        cat(cat(cat(be32(256), kPoint), kHash), be32(0xFFFFFFFF)),
        cat(be32(0xFFFFFFFF), seq(200)),
        cat(be32(0xFFFFFF00), seq(200)),
        hex("000001"),
    };
    // bits, keyId and n are reset before each call and must come back unchanged, proving no output
    // is written on a refused answer.
    for (const Bytes& a : answers) {
        answer(a);
        bits = 0;
        keyId = 0;
        n = out.size();
        EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, &bits, out.data(), &n, &keyId),
                  COSRet::RECEIVE_DATA_INVALID)
            << a.size();
        EXPECT_EQ(bits, 0u);
        EXPECT_EQ(keyId, 0);
        EXPECT_EQ(n, out.size());
    }
    // The Ex form applies the same end-of-answer check; 104 + 10 bytes hold fewer than the 16
    // declared.
    answer(cat(declares16, seq(10)));
    EXPECT_EQ(skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, 256, key.data(), 64, &bits, out.data(), &n),
              COSRet::RECEIVE_DATA_INVALID);

    const size_t sent = card.sent.size();
    // Null key, bits, length or key-id pointers are refused for both forms with nothing sent.
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, nullptr, 0, 0x401, &bits, out.data(), &n, &keyId),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, nullptr, out.data(), &n, &keyId),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, &bits, out.data(), nullptr, &keyId),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKey(h, ctx, 1, 2, 256, key.data(), 64, 0x401, &bits, out.data(), &n, nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, 256, nullptr, 0, &bits, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, 256, key.data(), 64, nullptr, out.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, 256, key.data(), 64, &bits, out.data(), nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// External keys.

TEST_F(EccScripted, ExtEccEncryptAndDecryptCarryTheCipherBetweenForms) {
    const Bytes key = seq(64, 0x20), plain = hex("48454C4C4F");
    const Bytes encAnswer = wireCipher(256, kPoint, kHash, kText);
    answer(encAnswer);
    uint32_t bits = 0;
    size_t n = 0;
    // Size query: n receives the packed length 112 and bits the answer's bit length.
    ASSERT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), key.size(), plain.data(), plain.size(), &bits, nullptr, &n),
              0u);
    // 0x4D = 77 = 4 + 64 + 4 + 5 (bit length, key, plaintext length, plaintext), then Le 0000.
    EXPECT_EQ(last(), cat(cat(cat(hex("807A0000 00004D 00000100"), key), hex("00000005")), cat(plain, hex("0000"))));
    EXPECT_EQ(n, 112u);
    EXPECT_EQ(bits, 256u);
    answer(encAnswer);
    bits = 0;
    Bytes packed(112);
    n = 111;
    // One short: bits is written, n stays at 111.
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 5, &bits, packed.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 111u);
    EXPECT_EQ(bits, 256u);
    answer(encAnswer);
    n = 112;
    // Success copies the answer without its bit-length and cipher-length fields, giving exactly
    // kPacked.
    ASSERT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 5, &bits, packed.data(), &n), 0u);
    EXPECT_EQ(packed, kPacked);
    // An empty plaintext sends four zero bytes.
    answer(encAnswer);
    ASSERT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 0, &bits, packed.data(), &n), 0u);
    // Data length 4 + 64 + 4 = 72 = 0x48.
    EXPECT_EQ(last(), cat(cat(hex("807A0000 000048 00000100"), key), hex("00000000 0000")));

    // The packed cipher back into extECCDecrypt: from offset 4 + p the
    // request is the encryption answer from its offset 4.
    const Bytes priv = seq(32, 0xE0);
    // The plaintext answer: a four-byte length, then the bytes.
    answer(cat(be32(5), plain));
    Bytes out(16);
    n = out.size();
    // bits is the 256 returned by the encryption just above.
    ASSERT_EQ(skf.extECCDecrypt(h, ctx, bits, priv.data(), priv.size(), packed.data(), packed.size(), out.data(), &n),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(n)), plain);
    // Strips the 7 header bytes and the two-byte Le to leave only the request data.
    const Bytes req(last().begin() + 7, last().end() - 2);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 4), be32(256));
    EXPECT_EQ(Bytes(req.begin() + 4, req.begin() + 36), priv);
    // Decrypt inserts the cipher length 112 - 96 = 16 between the hash and the text, so this part
    // matches the encryption answer byte for byte.
    EXPECT_EQ(Bytes(req.begin() + 4 + 32, req.end()), Bytes(encAnswer.begin() + 4, encAnswer.end()));
    EXPECT_EQ(Bytes(last().end() - 2, last().end()), hex("0000"));

    // 96 bytes: cipher length 0; bit length 0: all after the first 32 bytes
    // are cipher bytes.
    answer(be32(0));
    // 96 packed bytes hold no text, so the cipher length field, just before Le, reads 0.
    ASSERT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, packed.data(), 96, nullptr, &n), 0u);
    EXPECT_EQ(Bytes(last().end() - 6, last().end() - 2), be32(0));
    answer(be32(0));
    // With bit length 0 the point takes 0 bytes and the hash 32, leaving 112 - 32 = 80 cipher
    // bytes; the length sits after 7 header bytes, 36 bytes of bit length and key, and the 32-byte
    // hash.
    ASSERT_EQ(skf.extECCDecrypt(h, ctx, 0, priv.data(), 32, packed.data(), packed.size(), nullptr, &n), 0u);
    // The answer declares length 0, so n becomes 0 even with a null output buffer.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Bytes(last().begin() + 7 + 36 + 32, last().begin() + 7 + 36 + 36), be32(80));

    // Plaintext answers: the declared length must lie within the answer.
    const struct {
        Bytes answer;
        uint32_t rv;
        size_t n;
    } answers[] = {
        {cat(be32(5), plain), 0, 5},
        {cat(cat(be32(5), plain), hex("FFFF")), 0, 5},
        {cat(be32(6), plain), COSRet::RECEIVE_DATA_INVALID, 16},
        {cat(be32(0xFFFFFFFF), plain), COSRet::RECEIVE_DATA_INVALID, 16},
        {hex("000000"), COSRet::RECEIVE_DATA_INVALID, 16},
    };
    // n is reset to 16 each round; refused answers leave it at 16. Trailing bytes after the
    // declared length (FFFF) are ignored, while a length of 6 over 5 bytes, 0xFFFFFFFF, or three
    // bytes are refused.
    for (const auto& c : answers) {
        answer(c.answer);
        n = out.size();
        EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, packed.data(), packed.size(), out.data(), &n), c.rv);
        EXPECT_EQ(n, c.n);
    }
    answer(cat(be32(5), plain));
    // 4 is one less than the 5 plaintext bytes; n keeps 4.
    n = 4;
    EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, packed.data(), packed.size(), out.data(), &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);

    // Refused before sending.
    const size_t sent = card.sent.size();
    // 95 is one short of the 96 bytes of point and hash; 0 is shorter still.
    for (size_t len : {95, 0})
        EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, packed.data(), len, out.data(), &n),
                  COSRet::ARGUMENTBAD);
    // A bit length of 0xFFFFFFFF needs a point far longer than 112 bytes.
    EXPECT_EQ(skf.extECCDecrypt(h, ctx, 0xFFFFFFFF, priv.data(), 32, packed.data(), packed.size(), out.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, nullptr, 0, packed.data(), 112, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCDecrypt(h, ctx, 256, priv.data(), 32, packed.data(), 112, out.data(), nullptr),
              COSRet::ARGUMENTBAD);
    // extECCEncrypt refuses null plaintext, key, bits and length pointers before sending.
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, nullptr, 0, &bits, packed.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, nullptr, 0, plain.data(), 5, &bits, packed.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 5, nullptr, packed.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 5, &bits, packed.data(), nullptr),
              COSRet::ARGUMENTBAD);
    // 72 fixed bytes plus 65464 data bytes make 65536, one past what the length bytes hold.
    const Bytes big(65536 - 72, 1);
    EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, big.data(), big.size(), &bits, packed.data(), &n),
              COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), sent);

    // Encryption answers that end early.
    for (const Bytes& a : {cat(cat(cat(be32(256), kPoint), kHash), cat(be32(17), kText)), Bytes(hex("000001")),
                           cat(be32(0xFFFFFFFF), kPacked)}) {
        answer(a);
        bits = 0;
        EXPECT_EQ(skf.extECCEncrypt(h, ctx, 256, key.data(), 64, plain.data(), 5, &bits, nullptr, &n),
                  COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(bits, 0u);
    }
}

TEST_F(EccScripted, ExtEccSignTakesBitsOverFourFromTheAnswer) {
    const Bytes priv = seq(32, 0xE0), data = seq(32);
    // This answer carries no bit-length header; the signature is its first 256/4 = 64 bytes.
    answer(seq(70));
    size_t n = 0;
    ASSERT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), priv.size(), data.data(), data.size(), nullptr, &n), 0u);
    EXPECT_EQ(n, 64u);
    // 0x48 = 72 = 4 + 32 + 4 + 32 (bit length, private key, data length, data), then Le 0000.
    EXPECT_EQ(last(), cat(cat(cat(cat(hex("807E0000 000048 00000100"), priv), hex("00000020")), data), hex("0000")));
    answer(seq(70));
    Bytes sig(64);
    ASSERT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), 32, data.data(), 32, sig.data(), &n), 0u);
    EXPECT_EQ(sig, seq(64));
    // 63 bytes are fewer than 64, so the answer is refused and n stays 0.
    answer(seq(63));
    n = 0;
    EXPECT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), 32, data.data(), 32, nullptr, &n),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(n, 0u);
    answer(seq(64));
    // A full 64-byte answer into a 63-byte buffer: BUFFER_TOO_SMALL with n left at 63.
    n = 63;
    EXPECT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), 32, data.data(), 32, sig.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 63u);
    answer(seq(5));
    n = 64;
    // Bit length 0 means a zero-length signature, so a 5-byte answer succeeds with n = 0.
    EXPECT_EQ(skf.extECCSign(h, ctx, 0, priv.data(), 32, data.data(), 32, sig.data(), &n), 0u);
    EXPECT_EQ(n, 0u);
    answer(seq(200));
    // A quarter of 0xFFFFFFFF is 0x3FFFFFFF, far more than the 200 answer bytes.
    EXPECT_EQ(skf.extECCSign(h, ctx, 0xFFFFFFFF, priv.data(), 32, data.data(), 32, sig.data(), &n),
              COSRet::RECEIVE_DATA_INVALID);
    const size_t sent = card.sent.size();
    // Null private key, data or length pointers are refused unsent.
    EXPECT_EQ(skf.extECCSign(h, ctx, 256, nullptr, 0, data.data(), 32, sig.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), 32, nullptr, 0, sig.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.extECCSign(h, ctx, 256, priv.data(), 32, data.data(), 32, sig.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// Key agreement.

TEST_F(EccScripted, AgreementRequestsAndAnswers) {
    const Bytes own = hex("414243");
    // Answer: bit length, 64-byte temporary key, then the four-byte value returned as the handle,
    // 72 bytes in all.
    const Bytes tempAnswer = cat(cat(be32(256), seq(64, 0x70)), hex("00000009"));
    answer(tempAnswer);
    uint32_t bits = 0, handle = 0;
    size_t n = 0;
    ASSERT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, own.data(), own.size(), &bits, nullptr, &n, &handle),
              0u);
    // 0x0F = 15 = 2 + 2 + 4 + 4 + 3 data bytes, then Le 0000.
    EXPECT_EQ(last(), hex("80820000 00000F 0001 0002 00000401 00000003 414243 0000"));
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(handle, 9u);
    answer(tempAnswer);
    bits = handle = 0;
    // One short: bits and handle are still written while n stays 63.
    n = 63;
    Bytes temp(64);
    EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, own.data(), 0, &bits, temp.data(), &n, &handle),
              COSRet::BUFFER_TOO_SMALL);
    // An own id of length 0 leaves 12 = 0x0C data bytes with just its length field.
    EXPECT_EQ(last(), hex("80820000 00000C 0001 0002 00000401 00000000 0000"));
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(handle, 9u);

    // The responder: the sponsor's keys in wire form, both ids behind their lengths.
    const Bytes spKey = seq(64, 0x01), spTemp = seq(64, 0x81), spId = hex("5151");
    answer(cat(cat(be32(256), seq(64, 0x70)), hex("ABCD1234")));
    uint16_t keyId = 0;
    n = 64;
    ASSERT_EQ(skf.generateAgreementDataAndKeyWithECC(h, ctx, 0x0102, 0x0304, 0x401, 256, spKey.data(), 64, 256,
                                                     spTemp.data(), 64, own.data(), own.size(), spId.data(),
                                                     spId.size(), &bits, temp.data(), &n, &keyId),
              0u);
    // 2 + 2 + 4 + 4 + 64 + 4 + 64 + 4 + 3 + 4 + 2 = 157 bytes, small enough that the length's high
    // byte is 0.
    const Bytes body = cat(cat(cat(cat(hex("0102 0304 00000401 00000100"), spKey), be32(256)), spTemp),
                           hex("00000003 414243 00000002 5151"));
    EXPECT_EQ(last(), cat(cat(cat(hex("80840000 00 00"), Bytes{uint8_t(body.size())}), body), hex("0000")));
    EXPECT_EQ(keyId, 0x1234);  // answer bytes 70 and 71
    EXPECT_EQ(temp, seq(64, 0x70));
    answer(cat(cat(be32(256), seq(64, 0x70)), hex("00000077")));
    keyId = 0;
    bits = 0;
    n = 10;
    // Too small: n stays at 10, while the key id (0x77 from the answer's last two bytes) and bits
    // are written.
    EXPECT_EQ(skf.generateAgreementDataAndKeyWithECC(h, ctx, 1, 2, 0x401, 256, spKey.data(), 64, 256, spTemp.data(),
                                                     64, own.data(), 3, spId.data(), 2, &bits, temp.data(), &n,
                                                     &keyId),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(keyId, 0x77);
    EXPECT_EQ(bits, 256u);

    // The sponsor's last step: Le 4, the key id from bytes 2 and 3.
    for (const Bytes& a : {hex("00001234"), hex("ABCD1234"), hex("ABCD1234 FFFF")}) {
        answer(a);
        keyId = 0;
        // Four, four and six bytes; each yields 0x1234 from bytes 2 and 3 and ignores anything
        // past them.
        ASSERT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, spKey.data(), 64, 256, spTemp.data(), 64, spId.data(), 2,
                                         &keyId),
                  0u);
        EXPECT_EQ(keyId, 0x1234);
    }
    // 0x96 = 150 = 2 + 2 + 4 + 4 + 64 + 4 + 64 + 4 + 2, followed by Le 0004.
    EXPECT_EQ(last(), cat(cat(cat(cat(hex("80860000 000096 0001 0002 00000009 00000100"), spKey), be32(256)), spTemp),
                          hex("00000002 5151 0004")));

    // Short answers write nothing.
    const struct {
        Bytes answer;
    } shortOnes[] = {{hex("000001")}, {cat(be32(256), seq(67))}, {cat(be32(0xFFFFFFFF), seq(100))}};
    // Both commands read the same answer layout, so each short answer is given to both and neither
    // writes any output.
    for (const auto& c : shortOnes) {
        answer(c.answer);
        bits = handle = 0;
        n = 64;
        EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, own.data(), 3, &bits, temp.data(), &n, &handle),
                  COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(bits, 0u);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(n, 64u);
        answer(c.answer);
        keyId = 0;
        EXPECT_EQ(skf.generateAgreementDataAndKeyWithECC(h, ctx, 1, 2, 0x401, 256, spKey.data(), 64, 256,
                                                         spTemp.data(), 64, own.data(), 3, spId.data(), 2, &bits,
                                                         temp.data(), &n, &keyId),
                  COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(keyId, 0);
    }
    // Byte 3 of the key id is missing in a three-byte answer.
    answer(hex("123456"));
    keyId = 0;
    EXPECT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, spKey.data(), 64, 256, spTemp.data(), 64, spId.data(), 2,
                                     &keyId),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(keyId, 0);

    // Required pointers, refused even with a zero length.
    const size_t sent = card.sent.size();
    const uint8_t* k = spKey.data();
    const uint8_t* t = spTemp.data();
    const uint8_t* o = own.data();
    const uint8_t* s = spId.data();
    // A null own id is refused even with length 0.
    EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, nullptr, 0, &bits, nullptr, &n, &handle),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, o, 3, nullptr, nullptr, &n, &handle),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, o, 3, &bits, nullptr, nullptr, &handle),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, o, 3, &bits, nullptr, &n, nullptr),
              COSRet::ARGUMENTBAD);
    using AndKey = std::function<uint32_t(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*,
                                          size_t*, uint16_t*)>;
    // Every length is 0 and the output buffer null, so each call below differs only in the one
    // pointer given as null.
    const AndKey andKey = [&](const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, uint32_t* e,
                              size_t* f, uint16_t* g) {
        return skf.generateAgreementDataAndKeyWithECC(h, ctx, 1, 2, 0x401, 256, a, 0, 256, b, 0, c, 0, d, 0, e, nullptr,
                                                      f, g);
    };
    EXPECT_EQ(andKey(nullptr, t, o, s, &bits, &n, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, nullptr, o, s, &bits, &n, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, t, nullptr, s, &bits, &n, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, t, o, nullptr, &bits, &n, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, t, o, s, nullptr, &n, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, t, o, s, &bits, nullptr, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(andKey(k, t, o, s, &bits, &n, nullptr), COSRet::ARGUMENTBAD);
    // generateKeyWithECC requires the key, temporary key, id and key-id pointers even at length 0.
    EXPECT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, nullptr, 0, 256, t, 0, s, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, k, 0, 256, nullptr, 0, s, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, k, 0, 256, t, 0, nullptr, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.generateKeyWithECC(h, ctx, 1, 2, 9, 256, k, 0, 256, t, 0, s, 0, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
}

// ---------------------------------------------------------------------------
// Session keys.

TEST_F(EccScripted, ImportSessionKeyLayouts) {
    const Bytes text24 = seq(24, 0xC0);
    const Bytes packed120 = cat(cat(kPoint, kHash), text24);
    answer(hex("0010"));
    uint16_t keyId = 0;
    // Flag 1 selects the ECC layout: the 120 packed bytes are rebuilt into wire form.
    ASSERT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, packed120.data(), packed120.size(), &keyId), 0u);
    // 0x80 = 128 is the wire cipher's length (4 + 64 + 32 + 4 + 24), and the data is 12 + 128 =
    // 140 = 0x8C bytes.
    const Bytes ecc120 = cat(hex("80A00000 00008C 0001 0002 00000401 00000080"), wireCipher(256, kPoint, kHash, text24));
    EXPECT_EQ(last(), ecc120);  // no Le
    EXPECT_EQ(keyId, 0x0010);
    // Any nonzero flag is the ECC layout.
    answer(hex("0011"));
    ASSERT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 0x80, 256, packed120.data(), packed120.size(), &keyId), 0u);
    EXPECT_EQ(last(), ecc120);
    // Point and hash only: cipher length 0, blob length 104.
    answer(hex("0012"));
    ASSERT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, packed120.data(), 96, &keyId), 0u);
    // 12 + 104 = 116 = 0x74 data bytes.
    EXPECT_EQ(last(), cat(hex("80A00000 000074 0001 0002 00000401 00000068"), wireCipher(256, kPoint, kHash, {})));
    // Flag 0: the length and the bytes, no bit length.
    const Bytes wrapped = seq(256, 3);
    answer(hex("1234"));
    // Flag 0: bit length 999 is not sent; 0x100 = 256 is the key length and 12 + 256 = 268 =
    // 0x10C.
    ASSERT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 0, 999, wrapped.data(), wrapped.size(), &keyId), 0u);
    EXPECT_EQ(last(), cat(hex("80A00000 00010C 0001 0002 00000401 00000100"), wrapped));
    EXPECT_EQ(keyId, 0x1234);

    // Refused before sending: no room for X‖Y and the hash in the ECC layout
    // (the plain layout takes any length), null pointers.
    const size_t sent = card.sent.size();
    // 95 is one short of 96 in the ECC layout; 0xFFFFFFFF bits need far more than 120.
    EXPECT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, packed120.data(), 95, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 0xFFFFFFFF, packed120.data(), 120, &keyId),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, nullptr, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, packed120.data(), 120, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), sent);
    answer(hex("0013"));
    // The plain layout accepts length 0: only the 12 fixed bytes go out, still with no Le.
    EXPECT_EQ(skf.importSessionKey(h, ctx, 1, 2, 0x401, 0, 256, packed120.data(), 0, &keyId), 0u);
    EXPECT_EQ(last(), hex("80A00000 00000C 0001 0002 00000401 00000000"));
}

TEST_F(EccScripted, SymmetricKeysGoInPlainWithLeTwo) {
    const Bytes key = seq(16, 0x50);
    answer(hex("0021"));
    uint16_t keyId = 0;
    ASSERT_EQ(skf.setSymmKey(h, ctx, 1, 2, 0x401, key.data(), key.size(), &keyId), 0u);
    // setSymmKey sends no length field: 8 + 16 = 24 = 0x18 data bytes, then Le 0002.
    EXPECT_EQ(last(), cat(cat(hex("808C0000 000018 0001 0002 00000401"), key), hex("0002")));
    EXPECT_EQ(keyId, 0x21);
    answer(hex("0022"));
    ASSERT_EQ(skf.importSymmKey(h, ctx, 1, 2, 0x401, key.data(), key.size(), &keyId), 0u);
    // importSymmKey puts the key length before the key: 12 + 16 = 28 = 0x1C.
    EXPECT_EQ(last(), cat(cat(hex("80A20000 00001C 0001 0002 00000401 00000010"), key), hex("0002")));
    EXPECT_EQ(keyId, 0x22);
    // Length 0 with a key pointer: the eight bytes (and the zero length).
    answer(hex("0023"));
    ASSERT_EQ(skf.setSymmKey(h, ctx, 1, 2, 0x401, key.data(), 0, &keyId), 0u);
    EXPECT_EQ(last(), hex("808C0000 000008 0001 0002 00000401 0002"));
    answer(hex("0024"));
    ASSERT_EQ(skf.importSymmKey(h, ctx, 1, 2, 0x401, key.data(), 0, &keyId), 0u);
    EXPECT_EQ(last(), hex("80A20000 00000C 0001 0002 00000401 00000000 0002"));

    const size_t sent = card.sent.size();
    // Null key or key-id pointers are refused for both even with length 0.
    EXPECT_EQ(skf.setSymmKey(h, ctx, 1, 2, 0x401, nullptr, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.importSymmKey(h, ctx, 1, 2, 0x401, nullptr, 0, &keyId), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.setSymmKey(h, ctx, 1, 2, 0x401, key.data(), 16, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.importSymmKey(h, ctx, 1, 2, 0x401, key.data(), 16, nullptr), COSRet::ARGUMENTBAD);
    // 12 + 65524 = 65536 bytes, one past the largest length.
    const Bytes big(65536 - 12, 1);
    EXPECT_EQ(skf.importSymmKey(h, ctx, 1, 2, 0x401, big.data(), big.size(), &keyId), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), sent);
}

// The three importing commands read the key id only from an answer that
// holds it, and write it only on success.
TEST_F(EccScripted, ImportingCommandsNeedTwoKeyIdBytes) {
    const Bytes key = seq(16), packed = cat(cat(kPoint, kHash), kText);
    using Import = std::function<uint32_t(uint16_t*)>;
    // One lambda per importing command, each taking only the key-id output, so the same answer
    // checks run over all three.
    const Import imports[] = {
        [&](uint16_t* id) { return skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, 256, packed.data(), packed.size(), id); },
        [&](uint16_t* id) { return skf.importSymmKey(h, ctx, 1, 2, 0x401, key.data(), key.size(), id); },
        [&](uint16_t* id) { return skf.setSymmKey(h, ctx, 1, 2, 0x401, key.data(), key.size(), id); },
    };
    for (const Import& op : imports) {
        // 0xEEEE is a sentinel that every failing call must leave untouched.
        uint16_t keyId = 0xEEEE;
        // An empty answer and a one-byte answer both lack the two key-id bytes.
        for (const Bytes& shortAnswer : {Bytes(), hex("12")}) {
            answer(shortAnswer);
            EXPECT_EQ(op(&keyId), COSRet::RECEIVE_DATA_INVALID);
            EXPECT_EQ(keyId, 0xEEEE);
        }
        // Status 0x6A88 comes back as DEV_DATA_NOT_FOUND without writing the key id.
        answer({}, 0x6A88);
        EXPECT_EQ(op(&keyId), COSRet::DEV_DATA_NOT_FOUND);
        EXPECT_EQ(keyId, 0xEEEE);
        // A three-byte answer is enough; its first two bytes become the key id.
        answer(hex("123456"));
        EXPECT_EQ(op(&keyId), 0u);
        EXPECT_EQ(keyId, 0x1234);
    }
}

TEST_F(EccScripted, DestroySessionKeySendsTheKeyPrefix) {
    // Data length 6: the two 2-byte values and the key argument 0x10 as two bytes, then two zero
    // bytes.
    ASSERT_EQ(skf.destroySessionKey(h, ctx, 1, 2, 0x10), 0u);
    EXPECT_EQ(last(), hex("80C40000 000006 0001 0002 0010 0000"));
    // A key value of 0 is still sent as 0000.
    ASSERT_EQ(skf.destroySessionKey(h, ctx, 0x0102, 0x0304, 0), 0u);
    EXPECT_EQ(last(), hex("80C40000 000006 0102 0304 0000 0000"));
    answer(seq(30));  // data besides 9000 are dropped
    EXPECT_EQ(skf.destroySessionKey(h, ctx, 1, 2, 0x10), 0u);
    answer({}, 0x6A88);
    // The same 0x6A88 mapping as for the importing commands.
    EXPECT_EQ(skf.destroySessionKey(h, ctx, 1, 2, 0x10), COSRet::DEV_DATA_NOT_FOUND);
}

}  // namespace

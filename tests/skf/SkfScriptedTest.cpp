// The SKF command skeleton against a scripted card: the request bytes of the
// key-management commands, the answer rules, the limits refused before
// sending, the checks and the secure messaging against bytes computed here
// with OpenSSL (through the soft token's helpers, not the library's).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>
#include <string>

#include "SkfScript.h"
#include "SkfSoftToken.h"

namespace {

using namespace skftest;

// Each test gets a fresh ScriptedCard: an empty reply queue, the default fallback and a null
// handle and context, which the binding's sendCommand ignores.
class Scripted : public ::testing::Test, protected ScriptedCard {};

// ---------------------------------------------------------------------------
// Checks.

TEST(SkfChecks, TypeBytesAndAlgorithmTables) {
    ScriptedSkf skf(nullptr);  // the checks need no binding
    for (int v = 0; v < 256; ++v) {
        const uint8_t b = uint8_t(v);
        // Every byte value is tried: the sign type accepts only 1 and 2, the PIN type only 0 and
        // 1, and anything else is ARGUMENTBAD.
        EXPECT_EQ(skf.checkSignType(b), (v == 1 || v == 2) ? 0u : COSRet::ARGUMENTBAD) << v;
        EXPECT_EQ(skf.checkPinType(b), v <= 1 ? 0u : COSRet::ARGUMENTBAD) << v;
        // Padding types follow the PIN-type rule value for value, so both checks accept exactly 0
        // and 1.
        EXPECT_EQ(skf.checkPaddingType(b), skf.checkPinType(b)) << v;
    }
    // Three family bits (0x100, 0x200, 0x400), each combined with one of five mode bits (0x01 to
    // 0x10), make the fifteen identifiers expected to have a 16-byte block and a 16-byte key.
    const uint32_t ciphers[] = {0x101, 0x102, 0x104, 0x108, 0x110, 0x201, 0x202, 0x204,
                                0x208, 0x210, 0x401, 0x402, 0x404, 0x408, 0x410};
    for (uint32_t id : ciphers) {
        size_t n = 0;
        EXPECT_EQ(skf.getAlgBlockLen(id, &n), 0u);
        EXPECT_EQ(n, 16u);
        n = 0;
        EXPECT_EQ(skf.getAlgKeyLen(id, &n), 0u);
        EXPECT_EQ(n, 16u);
        // Setting bit 0x10000 on a valid identifier makes it unknown, and a null length pointer is
        // refused rather than written.
        EXPECT_EQ(skf.getAlgBlockLen(id | 0x10000, &n), COSRet::ARGUMENTBAD);
        EXPECT_EQ(skf.getAlgBlockLen(id, nullptr), COSRet::ARGUMENTBAD);
        // A cipher identifier is never accepted as a digest.
        EXPECT_EQ(skf.checkHashAlg(id), COSRet::ARGUMENTBAD);
    }
    // Digest identifiers 1, 2 and 4 have block lengths 32, 20 and 32 and no key length; the
    // refused key-length query leaves the output at its prior 7.
    const struct {
        uint32_t id;
        size_t block;
    } digests[] = {{1, 32}, {2, 20}, {4, 32}};
    for (auto d : digests) {
        size_t n = 0;
        EXPECT_EQ(skf.getAlgBlockLen(d.id, &n), 0u);
        EXPECT_EQ(n, d.block);
        n = 7;
        EXPECT_EQ(skf.getAlgKeyLen(d.id, &n), COSRet::ARGUMENTBAD);
        EXPECT_EQ(n, 7u);
        EXPECT_EQ(skf.checkHashAlg(d.id), 0u);
    }
    // A bare family bit with no mode (0x100), mode bits with no family (3), the unknown family
    // 0x800, two modes at once (0x103), the high bit, and a mode past 0x10 (0x420) are all
    // refused, and the output keeps its prior 99.
    const uint32_t rejected[] = {0, 3, 0x100, 0x200, 0x400, 0x103, 0x800, 0x401 | 0x10000, 0x420};
    for (uint32_t id : rejected) {
        size_t n = 99;
        EXPECT_EQ(skf.getAlgBlockLen(id, &n), COSRet::ARGUMENTBAD) << id;
        EXPECT_EQ(skf.getAlgKeyLen(id, &n), COSRet::ARGUMENTBAD) << id;
        EXPECT_EQ(n, 99u);
    }
    // 3 combines digest bits 1 and 2 and is not a digest.
    EXPECT_EQ(skf.checkHashAlg(3), COSRet::ARGUMENTBAD);
}

// ---------------------------------------------------------------------------
// Secure messaging against OpenSSL.

TEST(SkfSecureMessaging, EncryptCmdBlocks) {
    // A null binding is enough, because encryptCmd works locally and sends nothing.
    ScriptedSkf skf(nullptr);
    const Bytes key = seq(16, 0xA0);
    const Bytes data = hex("0102030405060708");
    // A null output only sizes: 2 length bytes + 8 data + the 0x80 pad = 11, rounded up to one
    // 16-byte block.
    size_t n = 0;
    ASSERT_EQ(skf.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, data.data(), 8, nullptr, &n, false),
              0u);
    EXPECT_EQ(n, 16u);
    Bytes out(n);
    ASSERT_EQ(skf.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, data.data(), 8, out.data(), &n,
                             false),
              0u);
    // Expected input to the cipher: the data length as a little-endian 16-bit value (0800), the 8
    // data bytes, 0x80 and zero fill to 16, encrypted by the soft token's helper under the same
    // key.
    EXPECT_EQ(out, fpemu::skfSm4(key, hex("0800 0102030405060708 80 0000000000"), true));

    // Padding lengths: n = 13 -> 16, 14 -> 32, 16 -> 32; a short buffer gives the size.
    const struct {
        // Total = 2 + n + 1 rounded up to 16: n = 0 gives 3 -> 16, n = 13 gives 16 -> 16, n = 14
        // gives 17 -> 32.
        size_t n, total;
    } sizes[] = {{8, 16}, {13, 16}, {14, 32}, {16, 32}, {0, 16}};
    for (auto c : sizes) {
        Bytes in(c.n, 0x55);
        size_t len = 0;
        // Mode 0x402 is passed the key as its IV, so the call is accepted.
        EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x402, key.data(), 16, key.data(), 16, in.data(), in.size(), nullptr,
                                 &len, false),
                  0u);
        EXPECT_EQ(len, c.total);
        // One byte short gives BUFFER_TOO_SMALL, and the length is rewritten with the needed total
        // so the caller can retry.
        len = c.total - 1;
        Bytes small(c.total);
        EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x402, key.data(), 16, key.data(), 16, in.data(), in.size(),
                                 small.data(), &len, false),
                  COSRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.total);
    }
    // No padding: the data as they are; CBC without an IV is refused.
    const Bytes sixteen = seq(16, 1);
    // With the last argument true the 16 input bytes are encrypted as they are, so the output has
    // the input's length.
    n = 16;
    out.assign(16, 0);
    ASSERT_EQ(skf.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, sixteen.data(), 16, out.data(), &n,
                             true),
              0u);
    EXPECT_EQ(out, fpemu::skfSm4(key, sixteen, true));
    n = 16;
    EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x402, key.data(), 16, nullptr, 0, sixteen.data(), 16, out.data(), &n,
                             true),
              COSRet::ARGUMENTBAD);
    // SM4 MAC: the size is known, the mode is not.
    n = 0;
    EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x410, key.data(), 16, nullptr, 0, sixteen.data(), 16, nullptr, &n,
                             false),
              0u);
    // 32 = 2 + 16 + 1 = 19 rounded up to two blocks; the real call below then returns
    // NOT_SUPPORTED.
    EXPECT_EQ(n, 32u);
    out.assign(32, 0);
    EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x410, key.data(), 16, nullptr, 0, sixteen.data(), 16, out.data(), &n,
                             false),
              COSRet::NOT_SUPPORTED);
    // The LE16 length cannot carry more than 65535 bytes.
    Bytes huge(65536, 1);
    n = 0;
    // 65536 bytes is one more than the 16-bit length prefix can hold, so even the sizing call is
    // refused.
    EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, huge.data(), huge.size(), nullptr,
                             &n, false),
              COSRet::DATA_LEN_ERROR);
    // A null data pointer with a non-zero length is refused.
    EXPECT_EQ(skf.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, nullptr, 4, nullptr, &n, false),
              COSRet::ARGUMENTBAD);
}

// doCmdMAC computes a 4-byte MAC for a command with a four-byte header and a three-byte extended
// Lc, fetching an 8-byte challenge from the card first; the command itself is never sent by it.
TEST_F(Scripted, DoCmdMacOverAChallenge) {
    const Bytes key = seq(16, 0x10);
    const Bytes chal = hex("1122334455667788");
    // 7 + 18 bytes: m = 32, Lc 22 in the MAC input.
    const Bytes cmd = cat(hex("84160001 000012"), seq(18, 0x40));
    // Sizing with a null output reports the 4-byte MAC length.
    size_t n = 0;
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size(), nullptr, &n), 0u);
    EXPECT_EQ(n, 4u);
    n = 3;
    uint8_t mac[4] = {};
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size(), mac, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
    // Neither the sizing call nor the short-buffer call reached the card.
    EXPECT_TRUE(card.sent.empty());

    answer(cat(chal, hex("AAAAAAAAAAAAAAAA")));  // 16 bytes: the first 8 count
    n = 4;
    // Only the challenge request goes out on success.
    ASSERT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size(), mac, &n), 0u);
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0], hex("80500000000008"));
    fpemu::Apdu sentForm;  // the command as the device gets it, MAC appended
    // Expected MAC input: Lc raised from 0x12 (18) to 0x16 (22 = 18 data + 4 MAC bytes), the same
    // data, then four zero bytes; skfCommandMac computes the MAC over that form with the key and
    // challenge.
    ASSERT_TRUE(fpemu::parseApdu(cat(cat(hex("84160001 000016"), seq(18, 0x40)), hex("00000000")), &sentForm));
    EXPECT_EQ(Bytes(mac, mac + 4), fpemu::skfCommandMac(key, chal, sentForm));

    // A 7-byte challenge; 0x101 fetches one and then refuses.
    answer(hex("01020304050607"));
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size(), mac, &n),
              COSRet::RECEIVE_DATA_INVALID);
    answer(chal);
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x101, key.data(), 16, cmd.data(), cmd.size(), mac, &n), COSRet::NOT_SUPPORTED);
    // Three requests so far: the good challenge, the 7-byte one, and the one fetched before 0x101
    // was refused.
    EXPECT_EQ(card.sent.size(), 3u);
    // Commands shorter than their header or their Lc are refused before the challenge.
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), 6, mac, &n), COSRet::ARGUMENTBAD);
    // The Lc claims 18 data bytes but only 17 follow the header.
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size() - 1, mac, &n), COSRet::ARGUMENTBAD);
    // A null command and a null length pointer are refused like the short forms, and the unchanged
    // count shows no challenge was fetched for any of them.
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, nullptr, 0, mac, &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.doCmdMAC(h, ctx, 0x402, key.data(), 16, cmd.data(), cmd.size(), mac, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), 3u);
}

// verifyPin fetches a challenge, derives a key from the PIN, encrypts the padded challenge under
// it and sends the result; no MAC is added.
TEST_F(Scripted, VerifyPinWithAFixedChallenge) {
    const Bytes chal = hex("0102030405060708");
    answer(chal);
    const Bytes pin = {'1', '2', '3', '4', '5', '6'};
    ASSERT_EQ(skf.verifyPin(h, ctx, 1, 0x0001, pin.data(), pin.size()), 0u);
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[0], hex("80500000000008"));
    // PIN key: SHA-1 of the PIN padded to 16 bytes with zeros, first 16 bytes.
    Bytes padded = pin;
    // Zero fill to 16; the same buffer is later passed as a PIN that already carries its padding.
    padded.resize(16, 0);
    uint8_t d[20];
    SHA1(padded.data(), 16, d);
    const Bytes key(d, d + 16);
    // The challenge is framed like encryptCmd's input: its little-endian length 0x0008 first, then
    // 0x80 and zeros to 16 bytes.
    const Bytes block = fpemu::skfSm4(key, cat(cat(hex("0800"), chal), hex("80 0000000000")), true);
    // Header 80180001 carries type 1 in P2; Lc 0x12 = 18 covers the 2-byte application id 0001 and
    // the 16-byte block.
    EXPECT_EQ(card.sent[1], cat(hex("80180001 000012 0001"), block));
    // The same PIN followed by zeros derives the same key.
    answer(chal);
    ASSERT_EQ(skf.verifyPin(h, ctx, 1, 0x0001, padded.data(), 16), 0u);
    // sent[2] is the second challenge request and sent[3] the verify command; it matches byte for
    // byte since zero padding leaves the key input unchanged.
    EXPECT_EQ(card.sent[3], card.sent[1]);
    // Type 2 and a 17-byte PIN send nothing, not even the challenge.
    const Bytes longPin(17, '1');
    // Type 2 fails the PIN-type check, which accepts only 0 and 1.
    EXPECT_EQ(skf.verifyPin(h, ctx, 2, 1, pin.data(), pin.size()), COSRet::ARGUMENTBAD);
    // 16 bytes is the longest PIN accepted at 310; 17 bytes is DATA_LEN_ERROR.
    EXPECT_EQ(skf.verifyPin(h, ctx, 1, 1, longPin.data(), longPin.size()), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf.verifyPin(h, ctx, 1, 1, nullptr, 0), COSRet::ARGUMENTBAD);
    // Still four: none of the three refused calls fetched a challenge.
    EXPECT_EQ(card.sent.size(), 4u);
    // A short challenge: the VERIFY is not sent. A wrong PIN: the mapped status.
    answer(hex("01020304"));
    EXPECT_EQ(skf.verifyPin(h, ctx, 1, 1, pin.data(), pin.size()), COSRet::RECEIVE_DATA_INVALID);
    // Only the challenge request went out, making five.
    EXPECT_EQ(card.sent.size(), 5u);
    answer(chal);
    // A status 0x63C2 with no data answers the verify command and is mapped to
    // DEV_PIN_VERIFY_FAIL.
    answer({}, 0x63C2);
    EXPECT_EQ(skf.verifyPin(h, ctx, 1, 1, pin.data(), pin.size()), COSRet::DEV_PIN_VERIFY_FAIL);
}

// changePin and unlockPin both send a challenge request and then a MAC-protected command carrying
// the new PIN encrypted under a key derived from the first PIN argument.
TEST_F(Scripted, ChangePinAndUnlockPinAreSecuredCommands) {
    const Bytes chal = hex("A1A2A3A4A5A6A7A8");
    const Bytes oldPin = {'o', 'l', 'd'}, newPin = {'n', 'e', 'w', 'p', 'i', 'n'};
    // Each case names the call, its PIN type and the expected four-byte header; unlockPin takes no
    // type and gives P2 0.
    const struct {
        bool unlock;
        uint8_t type;
        Bytes header;
    } cases[] = {{false, 1, hex("84160001")}, {false, 0, hex("84160000")}, {true, 0, hex("841A0000")}};
    for (const auto& c : cases) {
        // Cleared per case so indices 0 and 1 refer to this case's challenge and command.
        card.sent.clear();
        answer(chal);
        const uint32_t rv = c.unlock ? skf.unlockPin(h, ctx, 0x0102, oldPin.data(), 3, newPin.data(), 6)
                                     : skf.changePin(h, ctx, c.type, 0x0102, oldPin.data(), 3, newPin.data(), 6);
        ASSERT_EQ(rv, 0u);
        ASSERT_EQ(card.sent.size(), 2u);
        EXPECT_EQ(card.sent[0], hex("80500000000008"));
        // skfPinKey turns the first PIN into the key used both to encrypt and to compute the MAC.
        const Bytes key = fpemu::skfPinKey(oldPin);
        Bytes block = newPin;
        block.resize(16, 0);
        // The 16-byte new-PIN block follows its little-endian length 0x0010, then 0x80 and 13
        // zeros: 2 + 16 + 1 + 13 = 32 bytes, two cipher blocks.
        const Bytes enc = fpemu::skfSm4(key, cat(cat(hex("1000"), block), hex("80 00000000000000000000000000")), true);
        ASSERT_EQ(enc.size(), 32u);
        // Lc 0x26 = 38: the 2-byte application id 0102, 32 encrypted bytes and the 4-byte MAC.
        const Bytes body = cat(cat(cat(c.header, hex("000026")), hex("0102")), enc);
        // The MAC is the last four bytes; everything before them must equal the body.
        ASSERT_EQ(card.sent[1].size(), body.size() + 4);
        EXPECT_EQ(Bytes(card.sent[1].begin(), card.sent[1].end() - 4), body);
        fpemu::Apdu a;
        ASSERT_TRUE(fpemu::parseApdu(card.sent[1], &a));
        // The MAC is recomputed over the parsed sent command with the derived key and the
        // challenge.
        EXPECT_EQ(Bytes(card.sent[1].end() - 4, card.sent[1].end()), fpemu::skfCommandMac(key, chal, a));
    }
    EXPECT_EQ(skf.changePin(h, ctx, 2, 1, oldPin.data(), 3, newPin.data(), 6), COSRet::ARGUMENTBAD);
    const Bytes longPin(17, 'x');
    // Both PINs are limited to 16 bytes: 17 in either position is DATA_LEN_ERROR.
    EXPECT_EQ(skf.changePin(h, ctx, 1, 1, oldPin.data(), 3, longPin.data(), 17), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf.unlockPin(h, ctx, 1, longPin.data(), 17, newPin.data(), 6), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf.unlockPin(h, ctx, 1, nullptr, 0, newPin.data(), 6), COSRet::ARGUMENTBAD);
    // Still the two of the last case: no refused call fetched a challenge.
    EXPECT_EQ(card.sent.size(), 2u);
}

// changeDevAuthKey encrypts the new 16-byte key under the current one without padding and sends it
// MAC-protected after a challenge; devAuth sends its 16 bytes in one command without a challenge.
TEST_F(Scripted, ChangeDevAuthKeyWithAFixedChallenge) {
    const Bytes chal = hex("0F0E0D0C0B0A0908");
    const Bytes cur = seq(16, 0x31), next = seq(16, 0x61);
    answer(chal);
    ASSERT_EQ(skf.changeDevAuthKey(h, ctx, 0x401, cur.data(), 16, next.data(), 16), 0u);
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[0], hex("80500000000008"));
    // Lc 0x14 = 20: the 16 encrypted bytes plus the 4-byte MAC, with no application id.
    const Bytes body = cat(hex("84120000 000014"), fpemu::skfSm4(cur, next, true));
    EXPECT_EQ(Bytes(card.sent[1].begin(), card.sent[1].end() - 4), body);
    fpemu::Apdu a;
    ASSERT_TRUE(fpemu::parseApdu(card.sent[1], &a));
    // The MAC uses the current key, not the new one.
    EXPECT_EQ(Bytes(card.sent[1].end() - 4, card.sent[1].end()), fpemu::skfCommandMac(cur, chal, a));
    // No IV for CBC, no family bit: refused before anything goes out.
    EXPECT_EQ(skf.changeDevAuthKey(h, ctx, 0x402, cur.data(), 16, next.data(), 16), COSRet::ARGUMENTBAD);
    // 0x800 lies outside the three known families.
    EXPECT_EQ(skf.changeDevAuthKey(h, ctx, 0x800, cur.data(), 16, next.data(), 16), COSRet::ARGUMENTBAD);
    // 0x101 passes the argument checks but is NOT_SUPPORTED, still before any challenge is
    // fetched.
    EXPECT_EQ(skf.changeDevAuthKey(h, ctx, 0x101, cur.data(), 16, next.data(), 16), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(card.sent.size(), 2u);
    // devAuth's P2 from the family bits.
    const struct {
        uint32_t alg;
        uint32_t rv;
        uint8_t p2;
    } auth[] = {{0x501, 0, 2}, {0x600, 0, 0}, {0x201, 0, 1}, {0x800, COSRet::ARGUMENTBAD, 0}};
    for (auto c : auth) {
        card.sent.clear();
        EXPECT_EQ(skf.devAuth(h, ctx, c.alg, cur.data(), 16), c.rv);
        // A refused algorithm must leave nothing sent.
        if (c.rv != 0) {
            EXPECT_TRUE(card.sent.empty());
            continue;
        }
        ASSERT_EQ(card.sent.size(), 1u);
        // Header 80 10 00 P2, extended Lc 0x10, then the 16 bytes exactly as passed.
        EXPECT_EQ(card.sent[0], cat(Bytes{0x80, 0x10, 0x00, c.p2, 0x00, 0x00, 0x10}, cur));
    }
}

// ---------------------------------------------------------------------------
// Request bytes and answer rules.

TEST_F(Scripted, RequestBytes) {
    // Calls with no queued answer get the binding's default reply, empty data with 9000, which
    // each command here accepts.
    const Bytes ab = {0x41, 0x42};
    EXPECT_EQ(skf.clearSecureState(h, ctx, 0x1234), 0u);
    EXPECT_EQ(skf.closeApplication(h, ctx, 0x0102), 0u);
    uint16_t id = 0;
    // Only createContainer and exportCertificate read data back, so only they get queued answers;
    // the two bytes 0007 become id 7.
    answer(hex("0007"));
    EXPECT_EQ(skf.createContainer(h, ctx, 0x0102, ab.data(), 2, &id), 0u);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(skf.closeContainer(h, ctx, 0x0102, 7), 0u);
    EXPECT_EQ(skf.deleteContainer(h, ctx, 0x0102, ab.data(), 2), 0u);
    const Bytes cert = hex("300100");
    // The certificate follows its type byte and a 4-byte big-endian length, giving Lc 12 = 2 + 2 +
    // 1 + 4 + 3.
    EXPECT_EQ(skf.importCertificate(h, ctx, 0x0102, 7, 1, cert.data(), cert.size()), 0u);
    // The export answer uses the same layout, a 4-byte length then the bytes; only the 3
    // certificate bytes reach out and n becomes 3.
    answer(hex("00000003 300100"));
    Bytes out(8);
    size_t n = out.size();
    EXPECT_EQ(skf.exportCertificate(h, ctx, 0x0102, 7, 1, out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), cert);
    EXPECT_EQ(skf.deleteFile(h, ctx, 1, ab.data(), 2), 0u);
    const Bytes label(32, 'L');
    // Length 0 sends an empty body although 32 bytes are available.
    EXPECT_EQ(skf.setLabel(h, ctx, label.data(), 0), 0u);
    const std::vector<Bytes> want = {
        hex("801C0000 000002 1234"),
        hex("80280000 000002 0102"),
        hex("80400000 000004 0102 4142 0002"),
        hex("80440000 000004 0102 0007"),
        hex("80480000 000004 0102 4142"),
        hex("804C0000 00000C 0102 0007 01 00000003 300100"),
        hex("804E0100 000004 0102 0007 0000"),
        hex("80320001 000002 4142"),
        hex("80020000 000000"),
    };
    // Two bytes past the Lc body give the expected answer length: 0002 for the container id, 0000
    // for the certificate export, whose type moves into P1.
    EXPECT_EQ(card.sent, want);
    // Limits refused before sending.
    card.sent.clear();
    // The label holds at most 32 bytes.
    EXPECT_EQ(skf.setLabel(h, ctx, Bytes(33, 'L').data(), 33), COSRet::DATA_LEN_ERROR);
    // Container names must be 1 to 64 bytes; 65 and 0 are ARGUMENTBAD rather than DATA_LEN_ERROR.
    EXPECT_EQ(skf.createContainer(h, ctx, 1, Bytes(65, 'c').data(), 65, &id), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.createContainer(h, ctx, 1, ab.data(), 0, &id), COSRet::ARGUMENTBAD);
    const Bytes bigName(65536, 'n');
    // An application name of 65536 bytes cannot fit a 16-bit Lc.
    EXPECT_EQ(skf.deleteApplication(h, ctx, bigName.data(), bigName.size()), COSRet::DATA_LEN_ERROR);
    uint8_t rnd[4];
    // 65537 random bytes is more than one request may ask for.
    EXPECT_EQ(skf.genRandom(h, ctx, rnd, 65537), COSRet::DATA_LEN_ERROR);
    // openApplication needs both a name and an output record.
    EXPECT_EQ(skf.openApplication(h, ctx, ab.data(), 2, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.openApplication(h, ctx, nullptr, 2, nullptr), COSRet::ARGUMENTBAD);
    const Bytes bigCert(65527, 0x30);
    // 65527 certificate bytes make Lc 2 + 2 + 1 + 4 + 65527 = 65536, one over the limit.
    EXPECT_EQ(skf.importCertificate(h, ctx, 1, 1, 0, bigCert.data(), bigCert.size()), COSRet::DATA_LEN_ERROR);
    EXPECT_TRUE(card.sent.empty());
    // 64-byte name and a 65526-byte certificate go out.
    EXPECT_EQ(skf.deleteContainer(h, ctx, 1, Bytes(64, 'c').data(), 64), 0u);
    // 65526 bytes reach Lc 65535 exactly, so the request is 7 header bytes plus 65535.
    EXPECT_EQ(skf.importCertificate(h, ctx, 1, 1, 0, bigCert.data(), 65526), 0u);
    EXPECT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[1].size(), 7u + 65535u);
}

// openApplication expects exactly 10 answer bytes and fills the record big-endian: a 4-byte value,
// two single bytes and two 2-byte words.
TEST_F(Scripted, OpenApplicationDecodesItsTenBytes) {
    const Bytes abc = hex("414243");
    answer(hex("000001FF08100040 0001"));
    _COSAPI_SKF_AppOpenInfo info{};
    ASSERT_EQ(skf.openApplication(h, ctx, abc.data(), 3, &info), 0u);
    // Lc 3 for the name, then 000A asks for the 10 bytes.
    EXPECT_EQ(card.sent[0], hex("80260000 000003 414243 000A"));
    EXPECT_EQ(info.OpenValue, 0x1FFu);
    EXPECT_EQ(info.OpenByte1, 8);
    EXPECT_EQ(info.OpenByte2, 0x10);
    EXPECT_EQ(info.OpenWord1, 0x40);
    EXPECT_EQ(info.OpenWord2, 1);
    // 9 and 11 bytes are both refused and the record stays zeroed, so nothing is copied before the
    // length check.
    for (size_t len : {9u, 11u}) {
        answer(Bytes(len, 0xEE));
        _COSAPI_SKF_AppOpenInfo keep{};
        EXPECT_EQ(skf.openApplication(h, ctx, abc.data(), 3, &keep), COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(keep.OpenValue, 0u);
    }
    answer({}, 0x6A8B);  // the status word comes first
    // 0x6A8B maps to APP_NOT_FOUND although the empty answer would also fail the 10-byte rule.
    EXPECT_EQ(skf.openApplication(h, ctx, abc.data(), 3, &info), COSRet::APP_NOT_FOUND);
    answer(Bytes(10, 0));
    // An empty name is allowed and sent with Lc 0.
    EXPECT_EQ(skf.openApplication(h, ctx, abc.data(), 0, &info), 0u);
    EXPECT_EQ(card.sent.back(), hex("80260000 000000 000A"));
}

// Each reader checks the answer length against its own rule, exact or a minimum, and refuses
// others with RECEIVE_DATA_INVALID before writing its output.
TEST_F(Scripted, AnswerLengthsAreBounded) {
    // Device information: 234 bytes copied raw; a shorter answer is refused.
    Bytes rec = seq(234, 1);
    // 234 bytes counting up from 1 make each field's source position visible.
    answer(rec);
    _COSAPI_SKF_DevInfo info{};
    ASSERT_EQ(skf.getDevInfo(h, ctx, &info), 0u);
    EXPECT_EQ(card.sent[0], hex("80040000000000"));
    // The record is filled byte for byte with no reordering, so its layout must match these 234
    // bytes.
    EXPECT_EQ(0, std::memcmp(&info, rec.data(), 234));
    // Label starts at byte offset 132 of the record.
    EXPECT_EQ(info.Label[0], rec[132]);
    answer(seq(233));
    _COSAPI_SKF_DevInfo keep{};
    EXPECT_EQ(skf.getDevInfo(h, ctx, &keep), COSRet::RECEIVE_DATA_INVALID);
    // 233 bytes are refused and the record is left untouched.
    EXPECT_EQ(keep.LeadWord1, 0u);
    // genRandom: at least the length asked; 0 sends Le 0.
    uint8_t r8[8] = {};
    // 16 bytes answer an 8-byte request; only the first 8 are used.
    answer(seq(16, 0x70));
    EXPECT_EQ(skf.genRandom(h, ctx, r8, 8), 0u);
    EXPECT_EQ(Bytes(r8, r8 + 8), seq(8, 0x70));
    answer(seq(4));
    uint8_t untouched[8] = {};
    EXPECT_EQ(skf.genRandom(h, ctx, untouched, 8), COSRet::RECEIVE_DATA_INVALID);
    // A 4-byte answer is refused and the buffer stays zero.
    EXPECT_EQ(Bytes(untouched, untouched + 8), Bytes(8, 0));
    EXPECT_EQ(skf.genRandom(h, ctx, r8, 0), 0u);
    EXPECT_EQ(card.sent.back(), hex("80500000000000"));
    // PIN information: exactly 3 bytes, copied as received.
    answer(hex("050301"));
    _COSAPI_SKF_PinInfo pi{};
    // The request carries type 1 in P2, application id 0001 and the answer length 0003.
    ASSERT_EQ(skf.getPinInfo(h, ctx, 1, 0x0001, &pi), 0u);
    EXPECT_EQ(card.sent.back(), hex("80140001 000002 0001 0003"));
    // PinInfoWord holds the first two bytes in wire order, not converted to a host integer.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&pi.PinInfoWord), reinterpret_cast<uint8_t*>(&pi.PinInfoWord) + 2),
              hex("0503"));
    EXPECT_EQ(pi.PinInfoByte, 1);
    // A fourth byte is refused: the rule is exactly 3.
    answer(hex("05030100"));
    EXPECT_EQ(skf.getPinInfo(h, ctx, 1, 1, &pi), COSRet::RECEIVE_DATA_INVALID);
    // File information: exactly 12.
    const Bytes ab = {0x41, 0x42};
    answer(hex("00001000 000000FF 00000001"));
    _COSAPI_SKF_FileInfo fi{};
    ASSERT_EQ(skf.getFileInfo(h, ctx, 1, ab.data(), 2, &fi), 0u);
    EXPECT_EQ(card.sent.back(), hex("80360001 000002 4142 000C"));
    // The three 4-byte fields decode big-endian: 00001000 is 4096, 000000FF is 255, 00000001 is 1.
    EXPECT_EQ(fi.FileSize, 4096u);
    EXPECT_EQ(fi.ReadRights, 0xFFu);
    EXPECT_EQ(fi.WriteRights, 1u);
    // 11 and 13 bytes are both refused.
    for (size_t len : {11u, 13u}) {
        answer(Bytes(len, 0));
        EXPECT_EQ(skf.getFileInfo(h, ctx, 1, ab.data(), 2, &fi), COSRet::RECEIVE_DATA_INVALID);
    }
    // Container information: at least 11, byte-packed.
    answer(hex("01 00000100 00000080 01 00 FF"));
    _COSAPI_SKF_ContainerInfo ci{};
    ASSERT_EQ(skf.getContainerInfo(h, ctx, 0x0102, ab.data(), 2, &ci), 0u);
    EXPECT_EQ(card.sent.back(), hex("804A0000 000004 0102 4142 000B"));
    EXPECT_EQ(ci.firstByte, 1);
    // EXPECT_EQ binds references, and a reference to a member of a packed struct may be
    // misaligned, so the values are copied first.
    const uint32_t firstWord = ci.firstWord, secondWord = ci.secondWord;  // packed: read by value
    // 00000100 is 256 and 00000080 is 128, both big-endian, with single bytes between and after
    // them.
    EXPECT_EQ(firstWord, 256u);
    EXPECT_EQ(secondWord, 128u);
    EXPECT_EQ(ci.secondByte, 1);
    EXPECT_EQ(ci.thirdByte, 0);
    // 10 bytes fall under the minimum of 11.
    answer(Bytes(10, 0));
    EXPECT_EQ(skf.getContainerInfo(h, ctx, 1, ab.data(), 2, &ci), COSRet::RECEIVE_DATA_INVALID);
    // Container id: at least 2 bytes; 3 use the first two.
    uint16_t id = 0x5555;
    // A single byte is refused and id keeps 0x5555.
    answer(hex("01"));
    EXPECT_EQ(skf.openContainer(h, ctx, 1, ab.data(), 2, &id), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(id, 0x5555);
    // 000809: the first two bytes give 8 and the third is ignored.
    answer(hex("000809"));
    EXPECT_EQ(skf.openContainer(h, ctx, 1, ab.data(), 2, &id), 0u);
    EXPECT_EQ(id, 8);
    // Certificates: the announced length must lie within the answer.
    Bytes out(16);
    size_t n = out.size();
    // Too short to hold the 4-byte length, a length of 4 with only 3 bytes after it, and
    // 0xFFFFFFFF with 1 byte: all refused, n staying 16 each time.
    for (const Bytes& bad : {hex("000000"), hex("00000004 300100"), hex("FFFFFFFF 30")}) {
        answer(bad);
        EXPECT_EQ(skf.exportCertificate(h, ctx, 1, 7, 0, out.data(), &n), COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(n, 16u);
    }
    answer(hex("00000003 300100"));
    n = 0;
    // A null output only reports the 3-byte size.
    EXPECT_EQ(skf.exportCertificate(h, ctx, 1, 7, 0, nullptr, &n), 0u);
    EXPECT_EQ(n, 3u);
    answer(hex("00000003 300100"));
    n = 2;
    // BUFFER_TOO_SMALL leaves the caller's 2 in n rather than the needed 3, unlike encryptCmd,
    // which reports the total.
    EXPECT_EQ(skf.exportCertificate(h, ctx, 1, 7, 0, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    // 0x6A96 is mapped to CERT_NOT_FOUND.
    answer({}, 0x6A96);
    EXPECT_EQ(skf.exportCertificate(h, ctx, 1, 7, 0, out.data(), &n), COSRet::CERT_NOT_FOUND);
}

// The three listing commands share the buffer rules but differ on an empty answer: applications
// and files report a one-byte list holding a single 0, containers refuse it.
TEST_F(Scripted, ListsAndTheirEmptyAnswers) {
    // name labels failures through SCOPED_TRACE, call binds the fixture's skf, h and ctx, and
    // emptyIsZeroByte picks the empty-answer branch.
    struct Lister {
        const char* name;
        std::function<uint32_t(uint8_t*, size_t*)> call;
        bool emptyIsZeroByte;
    };
    const Lister listers[] = {
        {"applications", [this](uint8_t* o, size_t* n) { return skf.enumApplication(h, ctx, o, n); }, true},
        {"files", [this](uint8_t* o, size_t* n) { return skf.enumFiles(h, ctx, 0x0001, o, n); }, true},
        {"containers", [this](uint8_t* o, size_t* n) { return skf.enumContainer(h, ctx, 0x0102, o, n); }, false},
    };
    for (const Lister& l : listers) {
        SCOPED_TRACE(l.name);
        // Cleared each pass, so after the loop only the containers' requests remain.
        card.sent.clear();
        size_t n = 0;
        answer({});
        if (l.emptyIsZeroByte) {
            // Sizing an empty list gives 1, the single 0 byte.
            EXPECT_EQ(l.call(nullptr, &n), 0u);
            EXPECT_EQ(n, 1u);
            uint8_t b = 0xEE;
            n = 1;
            answer({});
            EXPECT_EQ(l.call(&b, &n), 0u);
            EXPECT_EQ(b, 0);
            EXPECT_EQ(n, 1u);
            n = 0;
            answer({});
            // A zero-length buffer cannot hold even that byte; n stays 0.
            EXPECT_EQ(l.call(&b, &n), COSRet::BUFFER_TOO_SMALL);
            EXPECT_EQ(n, 0u);
        } else {
            // Containers refuse an empty answer even when only sizing.
            EXPECT_EQ(l.call(nullptr, &n), COSRet::RECEIVE_DATA_INVALID);
            uint8_t b = 0xEE;
            n = 1;
            answer({});
            EXPECT_EQ(l.call(&b, &n), COSRet::RECEIVE_DATA_INVALID);
            // The byte is untouched on refusal.
            EXPECT_EQ(b, 0xEE);
        }
        // Seven bytes: two zero-terminated names and a closing zero.
        const Bytes list = hex("41420043440000");
        Bytes out(list.size());
        // One byte short of the list.
        n = out.size() - 1;
        answer(list);
        EXPECT_EQ(l.call(out.data(), &n), COSRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(n, list.size() - 1);  // the length is left as it was
        n = out.size();
        answer(list);
        EXPECT_EQ(l.call(out.data(), &n), 0u);
        EXPECT_EQ(out, list);
        // 0x6A82 maps to FILE_NOT_FOUND and n is left at 99.
        answer({}, 0x6A82);
        n = 99;
        EXPECT_EQ(l.call(nullptr, &n), COSRet::FILE_NOT_FOUND);
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(l.call(nullptr, nullptr), COSRet::ARGUMENTBAD);
    }
    EXPECT_EQ(card.sent.front(), hex("80460000 000002 0102"));  // no Le, yet the answer is read
    card.sent.clear();
    size_t n = 0;
    answer(hex("4100"));
    EXPECT_EQ(skf.enumApplication(h, ctx, nullptr, &n), 0u);
    answer(hex("4100"));
    EXPECT_EQ(skf.enumFiles(h, ctx, 0x0001, nullptr, &n), 0u);
    // Applications and files end their requests with three zero bytes after the header, files
    // carrying 0x0001 in P1P2; each answer 4100 is one name and the closing zero.
    EXPECT_EQ(card.sent, (std::vector<Bytes>{hex("80220000000000"), hex("80340001000000")}));
}

// ---------------------------------------------------------------------------
// Files in chunks.

TEST_F(Scripted, ReadFileChunks) {
    // readFile splits a read into requests of at most 4096 bytes, each carrying the application
    // id, the chunk's offset and length, the name and the total size.
    const Bytes ab = {0x41, 0x42};
    // The fallback answers each read with exactly the asked length, filled with offset + i, so
    // each output byte equals its own position only if every chunk lands in place.
    card.fallback = [](const Bytes& w) {
        // Offset sits at bytes 9-10 and length at 11-12: after 4 header bytes, 3 Lc bytes and the
        // 2-byte application id.
        const size_t len = (size_t(w[11]) << 8) | w[12];
        const size_t off = (size_t(w[9]) << 8) | w[10];
        Bytes d(len);
        for (size_t i = 0; i < len; ++i) d[i] = uint8_t(off + i);
        return Reply{d, 0x9000, 0};
    };
    Bytes out(5000);
    size_t n = out.size();
    ASSERT_EQ(skf.readFile(h, ctx, 1, 0, 5000, ab.data(), 2, out.data(), &n), 0u);
    EXPECT_EQ(n, 5000u);  // the caller's value stays
    ASSERT_EQ(card.sent.size(), 2u);
    // First chunk: offset 0000, length 1000 (4096), name length 0002 and name 4142, then the total
    // 1388 (5000); Lc 0x0A = 5 fields of 2 bytes.
    EXPECT_EQ(card.sent[0], hex("80380000 00000A 0001 0000 1000 0002 4142 1388"));
    // Second chunk: offset 0x1000 and length 0x388 = 904, the rest of 5000.
    EXPECT_EQ(card.sent[1], hex("80380000 00000A 0001 1000 0388 0002 4142 1388"));
    // ASSERT stops at the first misplaced byte instead of reporting thousands.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], uint8_t(i)) << i;

    // 4095 and 4096 fit one request, 8193 needs two full ones and a single byte; all start at
    // offset 0x20.
    const struct {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {{4095, {4095}}, {4096, {4096}}, {8193, {4096, 4096, 1}}, {1, {1}}};
    for (const auto& c : cases) {
        card.sent.clear();
        // Ten spare bytes set to 0xEE detect any write beyond the requested size.
        Bytes buf(c.size + 10, 0xEE);
        n = buf.size();
        ASSERT_EQ(skf.readFile(h, ctx, 1, 0x20, c.size, ab.data(), 2, buf.data(), &n), 0u);
        EXPECT_EQ(n, c.size + 10);
        ASSERT_EQ(card.sent.size(), c.chunks.size());
        size_t pos = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            Bytes want = hex("80380000 00000A 0001");
            // Each chunk's offset is 0x20 plus the bytes already requested.
            want.push_back(uint8_t((0x20 + pos) >> 8));
            want.push_back(uint8_t(0x20 + pos));
            want.push_back(uint8_t(c.chunks[k] >> 8));
            want.push_back(uint8_t(c.chunks[k]));
            want = cat(want, hex("0002 4142"));
            // The last two bytes carry the whole read size, the same in every chunk.
            want.push_back(uint8_t(c.size >> 8));
            want.push_back(uint8_t(c.size));
            EXPECT_EQ(card.sent[k], want) << k;
            pos += c.chunks[k];
        }
        EXPECT_EQ(buf[c.size], 0xEE);  // nothing past the size
    }
    // Size checks before anything goes out.
    card.sent.clear();
    n = 10;
    // A null output with n = 10 and a size of 11 is too small: n unchanged and nothing sent.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 11, ab.data(), 2, nullptr, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 10u);
    n = 100;
    // A null output with a big enough n succeeds and sets n to the size, 50.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 50, ab.data(), 2, nullptr, &n), 0u);
    EXPECT_EQ(n, 50u);
    // Size 0 reads nothing and succeeds.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 0, ab.data(), 2, out.data(), &n), 0u);
    n = 8192;
    // 0xF000 + 8192 = 0x11000 goes past the 16-bit offset space, which ends at 0x10000.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0xF000, 8192, ab.data(), 2, out.data(), &n), COSRet::FILE_OFFSET_OVERFLOW);
    n = 0x10000;
    Bytes whole(0x10000);
    // Exactly 0x10000 from offset 0 is allowed: 16 chunks of 4096, with the two-byte total-size
    // field wrapping to 0000.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 0x10000, ab.data(), 2, whole.data(), &n), 0u);  // Le 00 00
    EXPECT_EQ(card.sent.size(), 16u);
    EXPECT_EQ(Bytes(card.sent[0].end() - 2, card.sent[0].end()), hex("0000"));
    card.sent.clear();
    // A zero-length name and a null length pointer are refused before sending.
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 10, ab.data(), 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 10, ab.data(), 2, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(card.sent.empty());
}

// A chunk answer must be exactly the chunk length; 4000, 4097 and 5000 against a first chunk of
// 4096 are each refused.
TEST_F(Scripted, ReadFileChunkAnswersOfAnotherLengthAreRefused) {
    const Bytes ab = {0x41, 0x42};
    for (size_t got : {4000u, 4097u, 5000u}) {
        // Leftover replies are cleared so this pass's answer is the first one read.
        card.replies.clear();
        answer(Bytes(got, 0x11));
        Bytes out(5000, 0xEE);
        size_t n = out.size();
        EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 5000, ab.data(), 2, out.data(), &n), COSRet::RECEIVE_DATA_INVALID);
        EXPECT_EQ(out[4096], 0xEE);  // never past the chunk's place
    }
    // A failing second chunk: its code.
    card.replies.clear();
    // A full 4096-byte first chunk, then 0x6B00 for the second, which is mapped to
    // FILE_OFFSET_OVERFLOW.
    answer(Bytes(4096, 1));
    answer({}, 0x6B00);
    Bytes out(5000);
    size_t n = out.size();
    EXPECT_EQ(skf.readFile(h, ctx, 1, 0, 5000, ab.data(), 2, out.data(), &n), COSRet::FILE_OFFSET_OVERFLOW);
}

// writeFile keeps each chunk's Lc at or under 4094: 8 fixed bytes (application id, offset, name
// length, data length), the name, then data, so a chunk holds 4094 - 8 - name length data bytes.
TEST_F(Scripted, WriteFileChunks) {
    const Bytes ab = {0x41, 0x42};
    const Bytes data = seq(5000);
    // With a 2-byte name: 4094 - 8 - 2 = 4084 bytes in the first chunk, 916 in the second.
    ASSERT_EQ(skf.writeFile(h, ctx, 1, 0x20, ab.data(), 2, data.data(), data.size()), 0u);
    ASSERT_EQ(card.sent.size(), 2u);
    // Lc 0FFE = 4094, application id 0001, offset 0x20, name length 2, the name, data length 0FF4
    // = 4084.
    EXPECT_EQ(card.sent[0],
              cat(hex("803A0000 000FFE 0001 0020 0002 4142 0FF4"), Bytes(data.begin(), data.begin() + 4084)));
    // Offset 0x20 + 4084 = 0x1014, data length 0x394 = 916, Lc 0x39E = 926 = 8 + 2 + 916.
    EXPECT_EQ(card.sent[1],
              cat(hex("803A0000 00039E 0001 1014 0002 4142 0394"), Bytes(data.begin() + 4084, data.end())));

    const Bytes six = hex("414243444546");
    // With a 6-byte name the chunk is 4094 - 8 - 6 = 4080; 4081 spills one byte, 8160 is two full
    // chunks.
    const struct {
        size_t len;
        std::vector<size_t> chunks;
    } cases[] = {{4080, {4080}}, {4081, {4080, 1}}, {8160, {4080, 4080}}};
    for (const auto& c : cases) {
        card.sent.clear();
        const Bytes d = seq(c.len, 3);
        ASSERT_EQ(skf.writeFile(h, ctx, 0x0203, 0, six.data(), 6, d.data(), d.size()), 0u);
        ASSERT_EQ(card.sent.size(), c.chunks.size());
        size_t pos = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            const Bytes& w = card.sent[k];
            // Lc = 8 + 6 + chunk length.
            EXPECT_EQ(((size_t(w[5]) << 8) | w[6]), 8 + 6 + c.chunks[k]);
            // Bytes 7-14: application id 0203, offset, name length 6 and the name's first two
            // bytes.
            EXPECT_EQ(Bytes(w.begin() + 7, w.begin() + 15),
                      cat(hex("0203"), Bytes{uint8_t(pos >> 8), uint8_t(pos), 0x00, 0x06, 0x41, 0x42}));
            // The name fills bytes 13-18, so the data length is at 19-20 and the data starts at
            // 21.
            EXPECT_EQ(((size_t(w[19]) << 8) | w[20]), c.chunks[k]);
            EXPECT_EQ(Bytes(w.begin() + 21, w.end()), Bytes(d.begin() + pos, d.begin() + pos + c.chunks[k]));
            pos += c.chunks[k];
        }
    }
    card.sent.clear();
    const Bytes bigName(4086, 'n');
    // A 4086-byte name leaves 4094 - 8 - 4086 = 0 bytes for data.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0, bigName.data(), 4086, data.data(), 10), COSRet::ARGUMENTBAD);
    // A name length of 0x10000 is refused as well.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0, bigName.data(), 0x10000, data.data(), 10), COSRet::ARGUMENTBAD);
    // Writing 0 bytes is ARGUMENTBAD.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0, ab.data(), 2, data.data(), 0), COSRet::ARGUMENTBAD);
    // 0xFFF0 + 17 = 0x10001 passes the end of the 16-bit offset space; 16 bytes would end exactly
    // at 0x10000.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0xFFF0, ab.data(), 2, data.data(), 17), COSRet::FILE_OFFSET_OVERFLOW);
    EXPECT_TRUE(card.sent.empty());
    // 4094 - 8 - 4085 = 1, so 2 bytes take 2 requests.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0, bigName.data(), 4085, data.data(), 2), 0u);  // one file byte per chunk
    EXPECT_EQ(card.sent.size(), 2u);
    // A failing second chunk: its code; the first was sent.
    card.sent.clear();
    // An empty 9000 answer accepts the first chunk.
    answer({});
    answer({}, 0x6A84);
    // 0x6A84 on the second chunk maps to DEV_STORAGE_FULL.
    EXPECT_EQ(skf.writeFile(h, ctx, 1, 0, ab.data(), 2, data.data(), data.size()), COSRet::DEV_STORAGE_FULL);
    EXPECT_EQ(card.sent.size(), 2u);
}

// Both create commands send fixed-size records with multi-byte fields in big-endian order and text
// fields zero-filled.
TEST_F(Scripted, CreateRecordsGoBigEndian) {
    Struct_cosAPPLICATIONINFO app{};
    std::memcpy(app.AppName, "APP", 3);
    std::memcpy(app.AdminPin, "admin", 5);
    app.AdminPinRetryCount = 10;
    std::memcpy(app.UserPin, "user", 4);
    app.UserPinRetryCount = 6;
    app.CreateFileRights = 0x11223344;
    app.ExtraByte1 = 0xE1;
    app.ExtraByte2 = 0xE2;
    app.ExtraWord = 0xABCD;
    ASSERT_EQ(skf.createApplication(h, ctx, &app), 0u);
    // 80-byte record: name 0-31, AdminPin from 32 with its retry count at 51, UserPin from 52 with
    // its retry count at 71, rights 72-75, the extra bytes 76-77 and the extra word 78-79.
    Bytes block(80, 0);
    std::memcpy(block.data(), "APP", 3);
    std::memcpy(block.data() + 32, "admin", 5);
    block[51] = 10;
    std::memcpy(block.data() + 52, "user", 4);
    block[71] = 6;
    // 0x11223344 is written most significant byte first.
    block[72] = 0x11, block[73] = 0x22, block[74] = 0x33, block[75] = 0x44;
    block[76] = 0xE1, block[77] = 0xE2, block[78] = 0xAB, block[79] = 0xCD;
    // Header 80200000, Lc 0x50 = 80.
    EXPECT_EQ(card.sent[0], cat(hex("80200000 000050"), block));
    _COSAPI_SKF_FileAttr attr{};
    std::memcpy(attr.FileName, "F1", 2);
    attr.FileSize = 0x1000;
    attr.ReadRights = 0xFF;
    attr.WriteRights = 0x10;
    ASSERT_EQ(skf.createFile(h, ctx, 0x1234, &attr), 0u);
    // 44-byte record: name 0-31, then size, read rights and write rights as big-endian 4-byte
    // fields at 32, 36 and 40.
    Bytes fblock(44, 0);
    fblock[0] = 'F', fblock[1] = '1';
    // 0x1000 puts 0x10 at offset 34.
    fblock[34] = 0x10;
    fblock[39] = 0xFF;
    fblock[43] = 0x10;
    // The application id 0x1234 goes into P1P2; Lc 0x2C = 44.
    EXPECT_EQ(card.sent[1], cat(hex("80301234 00002C"), fblock));
    // Null records are refused.
    EXPECT_EQ(skf.createApplication(h, ctx, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.createFile(h, ctx, 1, nullptr), COSRet::ARGUMENTBAD);
}

// ---------------------------------------------------------------------------
// The raw pass-through and the object checks.

TEST_F(Scripted, RawPassThroughReturnsTheStatusWordAsData) {
    // sendCommand passes the raw bytes through and returns the card's data followed by the two
    // status bytes, succeeding whatever the status.
    const Bytes cmd = hex("00A4000002 3F00");
    answer({}, 0x6A82);
    size_t n = 0;
    // A status-only answer still needs 2 bytes.
    ASSERT_EQ(skf.sendCommand(h, ctx, cmd.data(), cmd.size(), nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);
    answer(hex("AABB"), 0x9000);
    Bytes out(3);
    n = 3;
    // AABB plus 9000 is 4 bytes; 3 is too small and n keeps 3.
    EXPECT_EQ(skf.sendCommand(h, ctx, cmd.data(), cmd.size(), out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    answer({}, 0x6A82);
    n = 3;
    // 0x6A82 is returned as data with result 0, not mapped to an error.
    ASSERT_EQ(skf.sendCommand(h, ctx, cmd.data(), cmd.size(), out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("6A82"));
    // The command goes out exactly as given each time.
    EXPECT_EQ(card.sent, std::vector<Bytes>(3, cmd));
    EXPECT_EQ(skf.sendCommand(h, ctx, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(skf.sendCommand(h, ctx, cmd.data(), cmd.size(), out.data(), nullptr), COSRet::ARGUMENTBAD);
    // A binding failure code comes back unchanged.
    card.replies.push_back(Reply{{}, 0, COSRet::DEV_TIMEOUT});
    EXPECT_EQ(skf.sendCommand(h, ctx, cmd.data(), cmd.size(), out.data(), &n), COSRet::DEV_TIMEOUT);
}

// Every operation 10-82 and doCmdMAC, with null and junk arguments.
std::vector<std::pair<const char*, std::function<uint32_t(SKFAPI&)>>> everyCommand() {
    // The null handle and context are captured by value in every entry.
    void* h = nullptr;
    _cosDeviceContext* c = nullptr;
    using Op = std::function<uint32_t(SKFAPI&)>;
    // Each entry pairs a name with a call using null pointers, zero lengths or out-of-range values
    // such as type 9, length 99 or 1 << 20.
    std::vector<std::pair<const char*, Op>> ops = {
        {"doCmdMAC", [=](SKFAPI& s) { return s.doCmdMAC(h, c, 0x402, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
        {"setLabel", [=](SKFAPI& s) { return s.setLabel(h, c, nullptr, 99); }},
        {"getDevInfo", [=](SKFAPI& s) { return s.getDevInfo(h, c, nullptr); }},
        {"devAuth", [=](SKFAPI& s) { return s.devAuth(h, c, 0, nullptr, 0); }},
        {"changeDevAuthKey", [=](SKFAPI& s) { return s.changeDevAuthKey(h, c, 0, nullptr, 0, nullptr, 0); }},
        {"changeDevAuthKey_Plain", [=](SKFAPI& s) { return s.changeDevAuthKey_Plain(h, c, nullptr, 0); }},
        {"genRandom", [=](SKFAPI& s) { return s.genRandom(h, c, nullptr, 1u << 20); }},
        {"verifyPin", [=](SKFAPI& s) { return s.verifyPin(h, c, 9, 0, nullptr, 99); }},
        {"changePin", [=](SKFAPI& s) { return s.changePin(h, c, 9, 0, nullptr, 0, nullptr, 0); }},
        {"unlockPin", [=](SKFAPI& s) { return s.unlockPin(h, c, 0, nullptr, 0, nullptr, 0); }},
        {"getPinInfo", [=](SKFAPI& s) { return s.getPinInfo(h, c, 9, 0, nullptr); }},
        {"clearSecureState", [=](SKFAPI& s) { return s.clearSecureState(h, c, 0); }},
        {"createApplication", [=](SKFAPI& s) { return s.createApplication(h, c, nullptr); }},
        {"enumApplication", [=](SKFAPI& s) { return s.enumApplication(h, c, nullptr, nullptr); }},
        {"deleteApplication", [=](SKFAPI& s) { return s.deleteApplication(h, c, nullptr, 0); }},
        {"openApplication", [=](SKFAPI& s) { return s.openApplication(h, c, nullptr, 5, nullptr); }},
        {"closeApplication", [=](SKFAPI& s) { return s.closeApplication(h, c, 0xFFFF); }},
        {"createFile", [=](SKFAPI& s) { return s.createFile(h, c, 0, nullptr); }},
        {"deleteFile", [=](SKFAPI& s) { return s.deleteFile(h, c, 0, nullptr, 0); }},
        {"enumFiles", [=](SKFAPI& s) { return s.enumFiles(h, c, 0, nullptr, nullptr); }},
        {"getFileInfo", [=](SKFAPI& s) { return s.getFileInfo(h, c, 0, nullptr, 0, nullptr); }},
        {"readFile", [=](SKFAPI& s) { return s.readFile(h, c, 0, 1u << 20, 1u << 20, nullptr, 0, nullptr, nullptr); }},
        {"writeFile", [=](SKFAPI& s) { return s.writeFile(h, c, 0, 1u << 20, nullptr, 0, nullptr, 0); }},
        {"createContainer", [=](SKFAPI& s) { return s.createContainer(h, c, 0, nullptr, 0, nullptr); }},
        {"openContainer", [=](SKFAPI& s) { return s.openContainer(h, c, 0, nullptr, 0, nullptr); }},
        {"closeContainer", [=](SKFAPI& s) { return s.closeContainer(h, c, 0, 0); }},
        {"enumContainer", [=](SKFAPI& s) { return s.enumContainer(h, c, 0, nullptr, nullptr); }},
        {"deleteContainer", [=](SKFAPI& s) { return s.deleteContainer(h, c, 0, nullptr, 0); }},
        {"getContainerInfo", [=](SKFAPI& s) { return s.getContainerInfo(h, c, 0, nullptr, 0, nullptr); }},
        {"importCertificate", [=](SKFAPI& s) { return s.importCertificate(h, c, 0, 0, 0, nullptr, 0); }},
        {"exportCertificate", [=](SKFAPI& s) { return s.exportCertificate(h, c, 0, 0, 0, nullptr, nullptr); }},
        {"genECCKeyPair", [=](SKFAPI& s) { return s.genECCKeyPair(h, c, 0, 0, 0, nullptr, nullptr); }},
        {"importECCKeyPair",
         [=](SKFAPI& s) {
             return s.importECCKeyPair(h, c, 0, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0);
         }},
        {"eccSignData",
         [=](SKFAPI& s) { return s.eccSignData(h, c, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"eccVerify", [=](SKFAPI& s) { return s.eccVerify(h, c, 0, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"eccExportSessionKey",
         [=](SKFAPI& s) {
             return s.eccExportSessionKey(h, c, 0, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"eccExportSessionKeyEx",
         [=](SKFAPI& s) { return s.eccExportSessionKeyEx(h, c, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"extECCEncrypt",
         [=](SKFAPI& s) { return s.extECCEncrypt(h, c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"extECCDecrypt",
         [=](SKFAPI& s) { return s.extECCDecrypt(h, c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
        {"extECCSign", [=](SKFAPI& s) { return s.extECCSign(h, c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
        {"generateAgreementDataWithECC",
         [=](SKFAPI& s) {
             return s.generateAgreementDataWithECC(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"generateAgreementDataAndKeyWithECC",
         [=](SKFAPI& s) {
             return s.generateAgreementDataAndKeyWithECC(h, c, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0,
                                                         nullptr, 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"generateKeyWithECC",
         [=](SKFAPI& s) {
             return s.generateKeyWithECC(h, c, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr);
         }},
        {"exportPublicKey",
         [=](SKFAPI& s) { return s.exportPublicKey(h, c, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); }},
        {"importSessionKey",
         [=](SKFAPI& s) { return s.importSessionKey(h, c, 0, 0, 0, 0, 0, nullptr, 0, nullptr); }},
        {"importSymmKey", [=](SKFAPI& s) { return s.importSymmKey(h, c, 0, 0, 0, nullptr, 0, nullptr); }},
        {"setSymmKey", [=](SKFAPI& s) { return s.setSymmKey(h, c, 0, 0, 0, nullptr, 0, nullptr); }},
        {"encryptInit", [=](SKFAPI& s) { return s.encryptInit(h, c, 0, 0, 0, 0, nullptr, 0, 0, 0); }},
        {"encrypt", [=](SKFAPI& s) { return s.encrypt(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"encryptUpdate", [=](SKFAPI& s) { return s.encryptUpdate(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"encryptFinal", [=](SKFAPI& s) { return s.encryptFinal(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"decryptInit", [=](SKFAPI& s) { return s.decryptInit(h, c, 0, 0, 0, 0, nullptr, 0, 0, 0); }},
        {"decrypt", [=](SKFAPI& s) { return s.decrypt(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"decryptUpdate", [=](SKFAPI& s) { return s.decryptUpdate(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"decryptFinal", [=](SKFAPI& s) { return s.decryptFinal(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"digestInit", [=](SKFAPI& s) { return s.digestInit(h, c, 0, 0, nullptr, 0, nullptr, 0); }},
        {"digest", [=](SKFAPI& s) { return s.digest(h, c, 0, nullptr, 0, nullptr, nullptr); }},
        {"digestUpdate", [=](SKFAPI& s) { return s.digestUpdate(h, c, nullptr, 0); }},
        {"digestFinal", [=](SKFAPI& s) { return s.digestFinal(h, c, 0, nullptr, 0, nullptr, nullptr); }},
        {"macInit", [=](SKFAPI& s) { return s.macInit(h, c, 0, 0, 0, 0, nullptr, 0, 0, 0); }},
        {"mac", [=](SKFAPI& s) { return s.mac(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"macUpdate", [=](SKFAPI& s) { return s.macUpdate(h, c, 0, 0, 0, nullptr, 0); }},
        {"macFinal", [=](SKFAPI& s) { return s.macFinal(h, c, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"destroySessionKey", [=](SKFAPI& s) { return s.destroySessionKey(h, c, 0, 0, 0); }},
        {"genExtRSAKey", [=](SKFAPI& s) { return s.genExtRSAKey(h, c, 0, nullptr); }},
        {"genRSAKeyPair", [=](SKFAPI& s) { return s.genRSAKeyPair(h, c, 0, 0, 0, nullptr, nullptr); }},
        {"importRSAKeyPair", [=](SKFAPI& s) { return s.importRSAKeyPair(h, c, 0, 0, 0, nullptr, 0, 0, nullptr, 0); }},
        {"RSASignData", [=](SKFAPI& s) { return s.RSASignData(h, c, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"RSAVerify", [=](SKFAPI& s) { return s.RSAVerify(h, c, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0); }},
        {"RSAExportSessionKey",
         [=](SKFAPI& s) { return s.RSAExportSessionKey(h, c, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"RSAExportSessionKeyEx",
         [=](SKFAPI& s) { return s.RSAExportSessionKeyEx(h, c, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"extRSAPubKeyOperation",
         [=](SKFAPI& s) { return s.extRSAPubKeyOperation(h, c, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
        {"extRSAPriKeyOperation",
         [=](SKFAPI& s) { return s.extRSAPriKeyOperation(h, c, nullptr, nullptr, 0, nullptr, nullptr); }},
        {"sendCommand", [=](SKFAPI& s) { return s.sendCommand(h, c, nullptr, 0, nullptr, nullptr); }},
    };
    return ops;
}

TEST(SkfObjectChecks, NullBindingAnswersEveryCommandAndSendsNothing) {
    const auto ops = everyCommand();
    EXPECT_EQ(ops.size(), 74u);  // doCmdMAC and orders 10-82
    ScriptedSkf orphan(nullptr);
    // With no binding each entry returns BASEAPI_INVALID whatever its arguments, so that check
    // comes before any argument check.
    for (const auto& op : ops) EXPECT_EQ(op.second(orphan), COSRet::BASEAPI_INVALID) << op.first;
    // The checks and encryptCmd do not need the binding.
    EXPECT_EQ(orphan.checkPinType(1), 0u);
    // getAlgBlockLen and encryptCmd still work on the object without a binding, both sizing and
    // producing 16 bytes.
    size_t n = 0;
    EXPECT_EQ(orphan.getAlgBlockLen(0x401, &n), 0u);
    const Bytes key(16, 1), data(8, 2);
    EXPECT_EQ(orphan.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, data.data(), 8, nullptr, &n,
                                false),
              0u);
    EXPECT_EQ(n, 16u);
    Bytes out(16);
    EXPECT_EQ(orphan.encryptCmd(nullptr, nullptr, 0x401, key.data(), 16, nullptr, 0, data.data(), 8, out.data(), &n,
                                false),
              0u);
}

TEST(SkfObjectChecks, WithoutItsParserEveryCommandSaysSoAndEveryCryptoSlotChecksItsArguments) {
    ScriptBinding card;
    ScriptedSkf skf(&card);
    const auto ops = everyCommand();
    // With a binding, every cryptographic slot (ECC, session keys, RSA; the
    // symmetric ones are SkfSymScriptedTest's) is built: it refuses the null
    // and zero arguments of the table with ARGUMENTBAD and sends nothing.
    // destroySessionKey takes no pointer: its row is a whole command
    // (SkfEccScriptedTest has its bytes).
    size_t crypto = 0;
    // inCrypto spans genECCKeyPair up to sendCommand; inSym spans encryptInit up to
    // destroySessionKey and is cleared on that name before the skip test, so destroySessionKey is
    // counted.
    bool inCrypto = false, inSym = false;
    for (const auto& op : ops) {
        if (std::string(op.first) == "genECCKeyPair") inCrypto = true;
        if (std::string(op.first) == "sendCommand") inCrypto = false;
        if (std::string(op.first) == "encryptInit") inSym = true;
        if (std::string(op.first) == "destroySessionKey") inSym = false;
        if (!inCrypto || inSym) continue;
        ++crypto;
        // destroySessionKey is counted but not called.
        if (std::string(op.first) == "destroySessionKey") continue;
        EXPECT_EQ(op.second(skf), COSRet::ARGUMENTBAD) << op.first;
    }
    // 16 entries before encryptInit, destroySessionKey and the 9 RSA entries: 26.
    EXPECT_EQ(crypto, 26u);
    EXPECT_TRUE(card.sent.empty());
    skf.dropParserForTest();
    // With the parser dropped every entry, junk arguments or not, returns RECVPARSER_INVALID and
    // sends nothing, so this check also precedes the argument checks.
    for (const auto& op : ops) EXPECT_EQ(op.second(skf), COSRet::RECVPARSER_INVALID) << op.first;
    EXPECT_TRUE(card.sent.empty());
}

}  // namespace

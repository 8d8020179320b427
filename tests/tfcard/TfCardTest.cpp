// The secure TF card's PIN, key, cipher, certificate and identity operations
// and the TF block disk, over the RUvod bindings and test transports under
// user device types 40 and 41; and a card command over the SCSI generic
// transport (device type 38), which takes no write-then-read transfer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "DiskBlockPersonality.h"
#include "RUvodTFAPI.h"
#include "ScsiSgSeam.h"
#include "TfCardEmulator.h"

namespace {

using tfemu::Bytes;
using tfemu::TfCardEmulator;

// Checks the RUvod TF-card APIs against TfCardEmulator and TfBlockStore, reached through the
// io.card and io.blocks handles; each test compares return codes with the card's state and the
// exact APDUs it recorded. This helper builds the expected extended-length command: header, a 00
// byte, the data length as two big-endian bytes, then the data, so six bytes after 80 20 00 00
// give 80 20 00 00 00 00 06 and the data. verify() presents the PIN 123456 and clears the record.
// sm4ctr computes the expected cipher text independently with OpenSSL, and the last test expects a
// SCSI generic handle to refuse card commands.
Bytes apdu(std::initializer_list<uint8_t> head, const Bytes& data) {
    Bytes a(head);
    a.push_back(0x00);
    a.push_back(static_cast<uint8_t>(data.size() >> 8));
    a.push_back(static_cast<uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    return a;
}

Bytes seq(size_t n, uint8_t seed) {
    Bytes b(n);
    // Byte i is seed + 13i + i/256, cut to 8 bits; the i>>8 term shifts each 256-byte run so long
    // pieces differ. seq(3, 0x31) is 31 3E 4B.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

// SM4 in counter mode from a zero counter, the test's own call.
Bytes sm4ctr(const Bytes& key, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {0};
    // CTR adds no padding, so n + m equals in.size(); the extra 16 bytes are only room for the
    // final call.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ctr(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

class TfCard : public testing::Test {
protected:
    // Members are built in declaration order, so card and store exist before io's constructor
    // receives them, and binding and blockBinding before the API objects take their addresses.
    TfCard() : io(card, store), auth(&binding), rtqm(&binding), disk(&blockBinding) {}

    void verify() {
        const Bytes pin = {'1', '2', '3', '4', '5', '6'};
        ASSERT_EQ(auth.verifyPIN(io.card, nullptr, 1, pin.data(), pin.size()), 0u);
        // Clearing after the PIN check lets later checks index card.apdus() from the operation
        // under test.
        card.clear();
    }

    TfCardEmulator card;
    tfemu::TfBlockStore store;
    tfemu::TfCardTransports io;
    BaseAPIEx_RUvod binding;
    BaseAPIEx_RUvodCryptStore blockBinding;
    AuthAPI_RUvodTF auth;
    RTQMAPI_RUvodTF rtqm;
    DiskAPI_RUvodBlockDisk disk;
};

TEST_F(TfCard, PinLengthsAndTheWire) {
    ASSERT_NE(io.card, nullptr);
    const Bytes pin32 = seq(32, 0x31), pin33 = seq(33, 0x31);
    card.setPin(pin32, 3);
    // Lengths above 32, a null PIN and length 0 are refused by the parser and nothing reaches the
    // card; 32 bytes is accepted.
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, pin33.data(), pin33.size()), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, nullptr, 4), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, pin32.data(), 0), COSRet::RECVPARSER_INVALID);
    EXPECT_TRUE(card.apdus().empty());
    ASSERT_EQ(auth.verifyPIN(io.card, nullptr, 1, pin32.data(), pin32.size()), 0u);
    ASSERT_EQ(card.apdus().size(), 1u);
    EXPECT_EQ(card.apdus()[0], apdu({0x80, 0x20, 0x00, 0x00}, pin32));
}

TEST_F(TfCard, WrongPinsCountDownToBlocked) {
    const Bytes wrong = {'0', '0', '0', '0'};
    size_t tries = 0;
    ASSERT_EQ(auth.getRetryCount(io.card, nullptr, 1, &tries), 0u);
    EXPECT_EQ(tries, 3u);
    // Reading the count sends the verify header with no data.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x20, 0x00, 0x00}, {}));
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, wrong.data(), wrong.size()), COSRet::DEV_PIN_VERIFY_FAIL);
    ASSERT_EQ(auth.getRetryCount(io.card, nullptr, 1, &tries), 0u);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, wrong.data(), wrong.size()), COSRet::DEV_PIN_VERIFY_FAIL);
    // The third wrong PIN uses the last try, so it already reports DEV_PIN_LOCKED, and the right
    // PIN is refused after it.
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, wrong.data(), wrong.size()), COSRet::DEV_PIN_LOCKED);
    const Bytes right = {'1', '2', '3', '4', '5', '6'};
    EXPECT_EQ(auth.verifyPIN(io.card, nullptr, 1, right.data(), right.size()), COSRet::DEV_PIN_LOCKED);
    EXPECT_EQ(card.triesLeft(), 0u);
    EXPECT_EQ(auth.getRetryCount(io.card, nullptr, 1, nullptr), COSRet::ARGUMENTBAD);
    card.answerNext(0x20, TfCardEmulator::sw(0x9000, {1, 2}));
    // A 90 00 reply that brings two data bytes is rejected as IN_DATA_INVALID.
    EXPECT_EQ(auth.getRetryCount(io.card, nullptr, 1, &tries), COSRet::IN_DATA_INVALID);
}

TEST_F(TfCard, ChangeInitAndStateOfThePin) {
    const Bytes oldPin = {'1', '2', '3', '4'}, newPin = {'9', '8', '7', '6'};
    card.setPin(oldPin, 3);
    ASSERT_EQ(auth.changePIN(io.card, nullptr, 1, oldPin.data(), 4, newPin.data(), 4), 0u);
    EXPECT_EQ(card.apdus().back(),
              apdu({0x80, 0x8A, 0x01, 0x00}, {0x04, '1', '2', '3', '4', 0x0A, 0x04, '9', '8', '7', '6'}));
    EXPECT_EQ(card.pin(), newPin);
    // A null new PIN or an old length of 33 is refused before sending, with the same code
    // verifyPIN gives.
    EXPECT_EQ(auth.changePIN(io.card, nullptr, 1, oldPin.data(), 4, nullptr, 4), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(auth.changePIN(io.card, nullptr, 1, oldPin.data(), 33, newPin.data(), 4), COSRet::RECVPARSER_INVALID);

    const Bytes setPin = {'5', '5', '5'};
    ASSERT_EQ(auth.initPIN(io.card, nullptr, 1, setPin.data(), setPin.size()), 0u);
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x8A, 0x00, 0x00}, {0x0A, 0x03, '5', '5', '5'}));
    EXPECT_EQ(card.pin(), setPin);

    uint8_t state = 9;
    ASSERT_EQ(auth.getPINInitState(io.card, nullptr, 1, &state), 0u);
    // The card reports 1 after the PIN was just set; starting from 9 shows the value was written.
    EXPECT_EQ(state, 1);
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x8C, 0x00, 0x00}, {}));
    EXPECT_EQ(auth.clearPINState(io.card, nullptr, 1), 0u);
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x8E, 0x00, 0x00}, {}));
    EXPECT_EQ(auth.reloadPIN(io.card, nullptr, 1, nullptr, 0, 1, nullptr, 0), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(auth.getPINVerifyState(io.card, nullptr, 1, &state), COSRet::NOT_SUPPORTED);

    AuthAPI_RUvodTF none(nullptr);
    // An API built on a null binding refuses verifyPIN with BASEAPI_INVALID.
    EXPECT_EQ(none.verifyPIN(io.card, nullptr, 1, setPin.data(), 3), COSRet::BASEAPI_INVALID);
}

TEST_F(TfCard, KeyPairsAndPublicKeys) {
    verify();
    // Key 4, type 2, 1000 bits and type 1 with 2048 bits are all refused before any command; the
    // two calls below are accepted.
    EXPECT_EQ(rtqm.genKeyPair(io.card, nullptr, 1, 1, 2048), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.genKeyPair(io.card, nullptr, 4, 0, 1024), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.genKeyPair(io.card, nullptr, 1, 2, 256), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.genKeyPair(io.card, nullptr, 1, 0, 1000), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(card.apdus().empty());

    ASSERT_EQ(rtqm.genKeyPair(io.card, nullptr, 2, 0, 1152), 0u);
    // Type 0 with 1152 bits goes out as P1 01, P2 01 with key 2 as data; type 1 with 256 bits as
    // P1 02, P2 00.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x48, 0x01, 0x01}, {0x02}));
    ASSERT_EQ(rtqm.genKeyPair(io.card, nullptr, 3, 1, 256), 0u);
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x48, 0x02, 0x00}, {0x03}));

    uint8_t loaded[2] = {0, 0};
    ASSERT_EQ(rtqm.keyLoaded(io.card, nullptr, 2, loaded), 0u);
    EXPECT_EQ(loaded[0], 1);
    EXPECT_EQ(loaded[1], 1);
    uint8_t out[300];
    uint32_t len = sizeof out;
    ASSERT_EQ(rtqm.exportPubKey(io.card, nullptr, 2, out, &len), 0u);
    // Key 2's public key is 144 bytes and key 3's 64; a null buffer asks for the size, and 63
    // bytes fail with the length left as it was.
    ASSERT_EQ(len, 144u);
    EXPECT_EQ(Bytes(out, out + 144), card.publicKey(2));
    len = 0;
    ASSERT_EQ(rtqm.exportPubKey(io.card, nullptr, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    len = 63;
    EXPECT_EQ(rtqm.exportPubKey(io.card, nullptr, 3, out, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 63u);

    Bytes kind2(65, 0x22);
    kind2[0] = 2;
    // A reply led by 2 with 64 further bytes yields those 64; led by 1 with 129 bytes, or empty,
    // it is rejected.
    card.answerNext(0x4A, TfCardEmulator::sw(0x9000, kind2));
    len = sizeof out;
    ASSERT_EQ(rtqm.exportPubKey(io.card, nullptr, 1, out, &len), 0u);
    EXPECT_EQ(len, 64u);
    Bytes kind1(130, 0x11);
    kind1[0] = 1;
    card.answerNext(0x4A, TfCardEmulator::sw(0x9000, kind1));
    EXPECT_EQ(rtqm.exportPubKey(io.card, nullptr, 1, out, &len), COSRet::IN_DATA_INVALID);
    card.answerNext(0x4A, TfCardEmulator::sw(0x9000));
    EXPECT_EQ(rtqm.exportPubKey(io.card, nullptr, 1, out, &len), COSRet::IN_DATA_INVALID);
    card.answerNext(0x46, TfCardEmulator::sw(0x9000, {1}));
    // keyLoaded expects two bytes from the card; one is rejected.
    EXPECT_EQ(rtqm.keyLoaded(io.card, nullptr, 1, loaded), COSRet::IN_DATA_INVALID);

    len = sizeof out;
    ASSERT_EQ(rtqm.getKeyID(io.card, nullptr, 3, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{'K', 'I', 'D', '3'}));
    // getKeyID sends the key number in P1 and returns the card's bytes as they come; key 0 is
    // refused.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x42, 0x03, 0x00}, {}));
    EXPECT_EQ(rtqm.getKeyID(io.card, nullptr, 0, out, &len), COSRet::ARGUMENTBAD);
}

TEST_F(TfCard, WorkKeyCipherInChunks) {
    verify();
    const Bytes id = seq(13, 0x70), mainKey = seq(16, 0x10), work = seq(16, 0x90);
    ASSERT_EQ(rtqm.importMainKey(io.card, nullptr, id.data(), mainKey.data(), 16, 16, 1), 0u);
    Bytes mainData = id;
    mainData.push_back(0x10);
    mainData.insert(mainData.end(), mainKey.begin(), mainKey.end());
    // importMainKey data: 13-byte id, key length 0x10, then the key; the last argument becomes P2.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x4C, 0x00, 0x01}, mainData));
    // Changing the fourth argument from 16 to 15 is refused without a command.
    EXPECT_EQ(rtqm.importMainKey(io.card, nullptr, id.data(), mainKey.data(), 16, 15, 1), COSRet::ARGUMENTBAD);
    ASSERT_EQ(rtqm.importWorkKey(io.card, nullptr, id.data(), work.data(), 16, 16, 2, 0xA1, 0xB2), 0u);
    Bytes workData = id;
    workData.insert(workData.end(), work.begin(), work.end());
    workData.push_back(0xA1);
    workData.push_back(0xB2);
    // importWorkKey data: id, key, then the two trailing arguments; its P2 is the 2 passed.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x4E, 0x00, 0x02}, workData));
    EXPECT_EQ(card.workKey(id), work);

    struct Case {
        size_t len;
        std::vector<std::pair<uint8_t, size_t>> chunks;  // P1, bytes
    };
    // Plain text goes in pieces of at most 4000 bytes; P1 2 marks the last piece and 1 every
    // other, so 9000 bytes give 4000, 4000 and 1000.
    const Case cases[] = {
        {1, {{2, 1}}},
        {4000, {{2, 4000}}},
        {4001, {{1, 4000}, {2, 1}}},
        {9000, {{1, 4000}, {1, 4000}, {2, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes plain = seq(c.len, 0x05);
        card.clear();
        std::vector<uint8_t> enc(c.len);
        uint32_t encLen = static_cast<uint32_t>(enc.size());
        ASSERT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), static_cast<uint32_t>(c.len), id.data(),
                                          enc.data(), &encLen),
                  0u);
        ASSERT_EQ(encLen, c.len);
        EXPECT_EQ(enc, sm4ctr(work, plain));
        const auto sent = card.apdus();
        ASSERT_EQ(sent.size(), 1 + c.chunks.size());
        Bytes start = id;
        // The start command carries the id and the total as two big-endian bytes, 9000 giving 23
        // 28.
        start.push_back(static_cast<uint8_t>(c.len >> 8));
        start.push_back(static_cast<uint8_t>(c.len));
        EXPECT_EQ(sent[0], apdu({0x80, 0x50, 0x00, 0x00}, start));
        size_t at = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            const Bytes piece(plain.begin() + at, plain.begin() + at + c.chunks[k].second);
            EXPECT_EQ(sent[1 + k], apdu({0x80, 0x50, c.chunks[k].first, 0x00}, piece)) << k;
            at += c.chunks[k].second;
        }
        std::vector<uint8_t> dec(c.len);
        uint32_t decLen = static_cast<uint32_t>(dec.size());
        // Decryption runs the same way and must give the plain text back.
        ASSERT_EQ(rtqm.decryptWithWorkKey(io.card, nullptr, enc.data(), encLen, id.data(), dec.data(), &decLen), 0u);
        EXPECT_EQ(dec, plain);
    }
    // The size alone: the whole run is made, only the length comes back.
    const Bytes plain = seq(100, 1);
    uint32_t n = 0;
    card.clear();
    ASSERT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), 100, id.data(), nullptr, &n), 0u);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(card.apdus().size(), 2u);
    // One byte short fails with BUFFER_TOO_SMALL and leaves n at 99.
    n = 99;
    uint8_t small[99];
    EXPECT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), 100, id.data(), small, &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 99u);

    // Totals the start command cannot carry, and missing arguments: nothing sent.
    card.clear();
    const Bytes big(65536, 0);
    n = 70000;
    std::vector<uint8_t> bigOut(70000);
    // 65536 does not fit the two-byte total of the start command.
    EXPECT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, big.data(), 65536, id.data(), bigOut.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), 100, nullptr, bigOut.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), 0, id.data(), bigOut.data(), &n),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.decryptWithWorkKey(io.card, nullptr, plain.data(), 100, id.data(), bigOut.data(), nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_TRUE(card.apdus().empty());

    // A refused chunk ends the run with its status.
    const Bytes unknown = seq(13, 0x01);
    // The card refuses an unknown id with 6A88, mapped through receiveData2COSRet.
    EXPECT_EQ(rtqm.encryptWithWorkKey(io.card, nullptr, plain.data(), 100, unknown.data(), bigOut.data(), &n),
              RecvParser_SKF::receiveData2COSRet(0x6A88));
}

TEST_F(TfCard, CertificatesRoundTrip) {
    verify();
    const Bytes cert = seq(9000, 0x42);
    const uint32_t id = 0x01020304;
    ASSERT_EQ(rtqm.writeCert(io.card, nullptr, id, cert.data(), static_cast<uint32_t>(cert.size())), 0u);
    const auto sent = card.apdus();
    ASSERT_EQ(sent.size(), 4u);
    // Start data is the total, 9000 as 23 28, then the id as four big-endian bytes; chunks follow
    // with P1 01, and P1 02 on the last 1000 bytes.
    EXPECT_EQ(sent[0], apdu({0x80, 0x82, 0x00, 0x04}, {0x23, 0x28, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(sent[1], apdu({0x80, 0x82, 0x01, 0x00}, Bytes(cert.begin(), cert.begin() + 4000)));
    EXPECT_EQ(sent[3], apdu({0x80, 0x82, 0x02, 0x00}, Bytes(cert.begin() + 8000, cert.end())));
    EXPECT_EQ(card.cert(id), cert);

    card.clear();
    std::vector<uint8_t> out(9000);
    uint32_t len = 9000;
    ASSERT_EQ(rtqm.readCert(io.card, nullptr, id, out.data(), &len), 0u);
    EXPECT_EQ(len, 9000u);
    EXPECT_EQ(out, cert);
    const auto reads = card.apdus();
    ASSERT_EQ(reads.size(), 4u);
    // Reading sends the id, then asks for each piece by size: 0x0FA0 = 4000 twice, then 0x03E8 =
    // 1000.
    EXPECT_EQ(reads[0], apdu({0x80, 0x84, 0x00, 0x00}, {0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(reads[1], apdu({0x80, 0x84, 0x01, 0x00}, {0x0F, 0xA0}));
    EXPECT_EQ(reads[3], apdu({0x80, 0x84, 0x02, 0x00}, {0x03, 0xE8}));

    // An empty certificate: no chunk request, length 0.
    card.setCert(7, {});
    card.clear();
    len = 10;
    ASSERT_EQ(rtqm.readCert(io.card, nullptr, 7, out.data(), &len), 0u);
    EXPECT_EQ(len, 0u);
    // An empty certificate needs only the start command.
    EXPECT_EQ(card.apdus().size(), 1u);
    card.answerNext(0x84, TfCardEmulator::sw(0x9000, {0x00}));
    // A one-byte answer to the read start is rejected.
    EXPECT_EQ(rtqm.readCert(io.card, nullptr, id, out.data(), &len), COSRet::IN_DATA_INVALID);

    ASSERT_EQ(rtqm.deleteCert(io.card, nullptr, id), 0u);
    // Deleting one certificate uses P1 01 with the id; deleting all uses P1 00 with no data.
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x86, 0x01, 0x00}, {0x01, 0x02, 0x03, 0x04}));
    EXPECT_FALSE(card.hasCert(id));
    EXPECT_NE(rtqm.readCert(io.card, nullptr, id, out.data(), &len), 0u);
    ASSERT_EQ(rtqm.deleteAllCerts(io.card, nullptr), 0u);
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x86, 0x00, 0x00}, {}));
    EXPECT_FALSE(card.hasCert(7));

    card.clear();
    // Zero length, null data and 65536 bytes, beyond the two-byte total, are refused before
    // sending, as is a null length on read.
    EXPECT_EQ(rtqm.writeCert(io.card, nullptr, id, cert.data(), 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.writeCert(io.card, nullptr, id, nullptr, 10), COSRet::ARGUMENTBAD);
    const Bytes big(65536, 1);
    EXPECT_EQ(rtqm.writeCert(io.card, nullptr, id, big.data(), 65536), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rtqm.readCert(io.card, nullptr, id, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(card.apdus().empty());
}

TEST_F(TfCard, FreeSpaceIdentityAndFlashId) {
    uint32_t size = 0;
    ASSERT_EQ(rtqm.getFreeSpaceSize(io.card, nullptr, &size), 0u);
    EXPECT_EQ(size, 65536u);  // the card answers 01 00 00
    EXPECT_EQ(card.apdus().back(), apdu({0x80, 0x88, 0x00, 0x00}, {}));
    // A null output is refused by the parser rather than with ARGUMENTBAD; a two-byte answer is
    // rejected since three are expected.
    EXPECT_EQ(rtqm.getFreeSpaceSize(io.card, nullptr, nullptr), COSRet::RECVPARSER_INVALID);
    card.answerNext(0x88, TfCardEmulator::sw(0x9000, {1, 0}));
    EXPECT_EQ(rtqm.getFreeSpaceSize(io.card, nullptr, &size), COSRet::IN_DATA_INVALID);

    uint8_t out[64];
    uint32_t len = sizeof out;
    ASSERT_EQ(rtqm.whoAmI(io.card, nullptr, out, &len), 0u);
    // whoAmI returns 16 bytes; a 12-byte answer is rejected.
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "TFSE-EMU-2026QRS");
    card.answerNext(0x56, TfCardEmulator::sw(0x9000, Bytes(12, 0)));
    EXPECT_EQ(rtqm.whoAmI(io.card, nullptr, out, &len), COSRet::IN_DATA_INVALID);
    len = sizeof out;
    ASSERT_EQ(rtqm.getFlashID(io.card, nullptr, out, &len), 0u);
    // The flash id arrives as eight bytes, copied unchanged.
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0xEF, 0x40, 0x18, 0x00, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(rtqm.getFlashID(io.card, nullptr, out, nullptr), COSRet::ARGUMENTBAD);
}

TEST_F(TfCard, DestroySendsAllFourAndReportsTheFirstFailure) {
    verify();
    ASSERT_EQ(rtqm.destroySEKey(io.card, nullptr), 0u);
    // Destroy sends 80 54 with P1 0 through 3.
    EXPECT_EQ(card.destroyed(), (std::vector<uint8_t>{0, 1, 2, 3}));
    card.failDestroy(1, 0x6A88);
    card.failDestroy(2, 0x6982);
    card.clear();
    // Keys 1 and 2 fail, yet all four commands go out and the first failure, 6A88 for key 1, is
    // the result.
    EXPECT_EQ(rtqm.destroySEKey(io.card, nullptr), RecvParser_SKF::receiveData2COSRet(0x6A88));
    ASSERT_EQ(card.apdus().size(), 4u);
    for (uint8_t k = 0; k < 4; ++k) EXPECT_EQ(card.apdus()[k], apdu({0x80, 0x54, k, 0x00}, {}));
}

TEST_F(TfCard, BlockDiskHandsTheOperationAndItsRecord) {
    ASSERT_NE(io.blocks, nullptr);
    const Bytes d = seq(1024, 9);
    ASSERT_EQ(disk.writeBlockData(io.blocks, nullptr, 0, d.data(), 2), 0u);
    ASSERT_EQ(store.seen().size(), 1u);
    // Two 512-byte sectors reach the store as one operation 3 of 1024 bytes at block 0; the second
    // half lands in sector 1.
    EXPECT_EQ(store.seen()[0].op, 3u);
    EXPECT_EQ(store.seen()[0].block, 0u);
    EXPECT_EQ(store.seen()[0].len, 1024u);
    EXPECT_EQ(store.sector(1), Bytes(d.begin() + 512, d.end()));
    Bytes back(1024, 0);
    ASSERT_EQ(disk.readBlockData(io.blocks, nullptr, 0, back.data(), 2), 0u);
    // Reading is operation 4 and the sector size query operation 2.
    EXPECT_EQ(store.seen()[1].op, 4u);
    EXPECT_EQ(store.seen()[1].len, 1024u);
    EXPECT_EQ(back, d);
    size_t size = 0;
    ASSERT_EQ(disk.getSectorSize(io.blocks, nullptr, &size), 0u);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(store.seen()[2].op, 2u);
    // The caller's context is copied: its own special operation stays as it was.
    _cosDeviceContext ctx{};
    ctx.specialOp = 9;
    ASSERT_EQ(disk.readBlockData(io.blocks, &ctx, 1, back.data(), 1), 0u);
    EXPECT_EQ(ctx.specialOp, 9u);
    // These unsupported calls and the argument errors below never reach the store: four operations
    // in all.
    EXPECT_EQ(disk.lockDisk(io.blocks, nullptr, 1), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(disk.unlockDisk(io.blocks, nullptr, 1), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(disk.getPartitionInfo(io.blocks, nullptr, nullptr, &size), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(disk.readBlockData(io.blocks, nullptr, 0, nullptr, 1), COSRet::ARGUMENTBAD);
    EXPECT_EQ(disk.writeBlockData(io.blocks, nullptr, 0, d.data(), 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(disk.getSectorSize(io.blocks, nullptr, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(store.seen().size(), 4u);
}

// Device type 38 is the SCSI generic transport: it takes writes and reads,
// not the card binding's write-then-read transfer.
TEST(TfCardOverScsi, CardCommandIsNotSupported) {
    scsiemu::DiskBlockPersonality personality(nullptr, "VXRD");
    scsiemu::ScsiTargetEmulator target(personality);
    scsiemu::ScsiSgSeam seam;
    seam.attach("/emulated/tfcard-sg", target);
    _COSAPI_ENUM_ELEMENT e{};
    e.type = 38;
    std::strcpy(e.name, "/emulated/tfcard-sg");
    _deviceIoHandle* h = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
    BaseAPIEx_RUvod binding;
    AuthAPI_RUvodTF auth(&binding);
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    EXPECT_EQ(auth.verifyPIN(h, nullptr, 1, pin, 4), COSRet::NOT_SUPPORTED);
    // The refusal comes before any SCSI command is issued.
    EXPECT_TRUE(target.commands().empty());
    DeviceIo_DisConnect_Ex(h, nullptr);
}

}  // namespace

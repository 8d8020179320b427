// The module secure channel against the emulated module behind the DeviceIo
// test seam: the key exchange (B5) as it goes over the wire, encryption of
// every later frame both ways, the checks before anything is sent, failures
// that leave the channel as it was, and plaintext answers refused.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "CmdCryptParam.h"
#include "RecvParser.h"
#include "securechannel/SecureChannelBench.h"

using namespace securechannel;

namespace {

constexpr uint32_t kSerialFlag = COSAPI_DEVINFO_SERIALNUMBER;

TEST(SecureChannel, AfterTheKeyExchangeEveryFrameIsEncryptedBothWays) {
    ChannelBench b;
    const auto key = sessionKey(0x21);
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::OK);
    EXPECT_EQ(b.state(), 1);

    // B5 went in plaintext with C1 (64) | C3 (32) | C2 (16), and the module
    // got the same key out of it with its own private key.
    auto w = b.written();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_TRUE(w[0].wellFormed);
    EXPECT_EQ(w[0].flag, 0);
    ASSERT_EQ(w[0].body.size(), 1u + 112u);
    EXPECT_EQ(w[0].body[0], fpemu::kCmdSessionKey);
    const auto ch = b.channel->snapshot();
    ASSERT_TRUE(ch.lastKey.has_value());
    EXPECT_EQ(*ch.lastKey, key);
    auto r = b.read();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flag, 0);

    // The next commands and their answers: flag 1, whole SM4 blocks that
    // decrypt (with the test's own cipher calls) to the commands sent.
    b.seam.clearTransfers();
    _COSAPI_DevInfo info;
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag | COSAPI_DEVINFO_FIRMWAREVERSION, &info), COSRet::OK);
    EXPECT_EQ(std::string(info.szFirmwareVersion), b.emu.snapshot().info.versionText);
    ASSERT_EQ(b.dev.formatDevice(b.handle, nullptr, 0, nullptr, 0), COSRet::OK);
    w = b.written();
    r = b.read();
    ASSERT_EQ(w.size(), 3u);
    ASSERT_EQ(r.size(), 3u);
    const uint8_t commands[] = {0xA1, 0xA9, 0xB2};
    for (size_t i = 0; i < w.size(); ++i) {
        for (const WireFrame* f : {&w[i], &r[i]}) {
            ASSERT_TRUE(f->wellFormed) << i;
            EXPECT_EQ(f->flag, 1) << i;
            EXPECT_EQ(f->body.size() % 16, 0u) << i;
        }
        auto plain = fpemu::sm4CbcDecrypt(key, b.iv, w[i].body);
        ASSERT_TRUE(plain.has_value()) << i;
        EXPECT_EQ((*plain)[0], commands[i]) << i;
        auto answer = fpemu::sm4CbcDecrypt(key, b.iv, r[i].body);
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ((*answer)[0], 0x00) << i;  // status byte
    }
    const auto history = b.emu.snapshot().history;
    ASSERT_EQ(history.size(), 4u);
    EXPECT_FALSE(history[0].encrypted);  // B5
    for (size_t i = 1; i < history.size(); ++i) EXPECT_TRUE(history[i].encrypted) << i;

    // An empty key goes back to plaintext without a word to the module.
    b.seam.clearTransfers();
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, nullptr, 0), COSRet::OK);
    EXPECT_TRUE(b.seam.transfers().empty());
    EXPECT_EQ(b.state(), 0);
    b.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey.reset(); });
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);
    EXPECT_EQ(b.written().back().flag, 0);
}

TEST(SecureChannel, ModuleWithoutTheFeatureTakesTheKeyWithNothingSent) {
    ChannelBench b(/*secureFeature=*/false);
    const auto key = sessionKey(0x22);
    EXPECT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::OK);
    EXPECT_TRUE(b.seam.transfers().empty());
    EXPECT_EQ(b.state(), 0);  // the query tells what the result cannot
    _COSAPI_DevInfo info;
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);
    EXPECT_EQ(b.written().back().flag, 0);
}

TEST(SecureChannel, KeyOfAnotherLengthIsRefusedBeforeAnythingIsSent) {
    for (bool secure : {true, false}) {
        ChannelBench b(secure);
        uint8_t key[200];
        std::memset(key, 0x5A, sizeof(key));
        for (size_t len : {1u, 15u, 17u, 32u, 129u, 200u}) {
            EXPECT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key, len), COSRet::ARGUMENTBAD) << len;
        }
        EXPECT_TRUE(b.seam.transfers().empty());
        EXPECT_EQ(b.state(), 0);
    }
}

TEST(SecureChannel, NoChannelBeforeA16ByteIvIsKnown) {
    for (size_t ivLen : {0u, 8u, 15u}) {
        ChannelBench b;
        // The module's B1 answered with a short IV at start-up.
        b.script(fpemu::kCmdChannelIv, fpemu::kStatusOk, Bytes(ivLen, 0x3C));
        static const uint8_t path[] = "emu:devmgmt";
        DevAPI_WBFMOCFPModule fresh(&b.binding, 172);
        b.binding.m_crypt = CmdCryptParam();
        ASSERT_EQ(fresh.initdevice(b.handle, nullptr, path, sizeof(path)), COSRet::OK);
        b.seam.clearTransfers();
        const auto key = sessionKey(0x23);
        EXPECT_EQ(fresh.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::DEV_STATE_INVALID) << ivLen;
        EXPECT_TRUE(b.seam.transfers().empty()) << ivLen;
        EXPECT_FALSE(fresh.channelActive());
    }
}

// A failing B5 leaves the channel as it was: plaintext, or the previous key.
TEST(SecureChannel, FailingKeyExchangeLeavesTheChannelAsItWas) {
    ChannelBench b;
    const auto first = sessionKey(0x24);
    const auto second = sessionKey(0x25);
    _COSAPI_DevInfo info;

    b.script(fpemu::kCmdSessionKey, fpemu::kStatusKeyRejected);
    EXPECT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, first.data(), first.size()),
              RecvParser_SModule::receiveData2COSRet(fpemu::kStatusKeyRejected));
    EXPECT_EQ(b.state(), 0);
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);
    EXPECT_EQ(b.written().back().flag, 0);

    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, first.data(), first.size()), COSRet::OK);
    b.script(fpemu::kCmdSessionKey, fpemu::kStatusKeyRejected);
    EXPECT_NE(b.dev.setCommCryptKey(b.handle, nullptr, second.data(), second.size()), COSRet::OK);
    EXPECT_EQ(b.state(), 1);
    b.seam.clearTransfers();
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);  // still under the first key
    auto plain = fpemu::sm4CbcDecrypt(first, b.iv, b.written().back().body);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)[0], 0xA1);

    // A broken line during B5 (every read fails, the resends and the drain
    // reads between them included): the same.
    for (int i = 0; i < 8; ++i) b.seam.failReads({0x80000003, 0x80000003, 0x80000003, 0x80000003});
    EXPECT_NE(b.dev.setCommCryptKey(b.handle, nullptr, second.data(), second.size()), COSRet::OK);
    EXPECT_EQ(b.state(), 1);
    EXPECT_EQ(std::memcmp(b.binding.m_crypt.m_key, first.data(), first.size()), 0);
}

// The host holds another module key than the module's private key answers
// to: the module cannot read B5 and refuses it; the channel stays off.
TEST(SecureChannel, WrongModuleKeyFailsCleanly) {
    ChannelBench b;
    fpemu::Sm2TestKeyPair other;
    ASSERT_TRUE(other.valid());
    useModuleKey(other.publicKey());
    const auto key = sessionKey(0x26);
    EXPECT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()),
              RecvParser_SModule::receiveData2COSRet(fpemu::kStatusKeyRejected));
    EXPECT_EQ(b.channel->snapshot().sessionKeysRejected, 1u);
    EXPECT_EQ(b.state(), 0);
    _COSAPI_DevInfo info;
    EXPECT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);

    // The built-in placeholder is no key at all: refused before anything is sent.
    vendorInternal_SetModuleKeys(nullptr);
    b.seam.clearTransfers();
    EXPECT_NE(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::OK);
    EXPECT_TRUE(b.seam.transfers().empty());
    EXPECT_EQ(b.state(), 0);
}

// On an encrypted channel an answer must be encrypted too; and a module that
// holds another session key than the host cannot be talked to, cleanly.
TEST(SecureChannel, PlaintextAnswerAndMismatchedKeyAreRefused) {
    ChannelBench b;
    const auto key = sessionKey(0x27);
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::OK);
    _COSAPI_DevInfo info;
    b.emu.withState([](fpemu::ModuleState& s) { s.wire.answerCrypt = fpemu::AnswerCrypt::Never; });
    EXPECT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::RECEIVE_DATA_INVALID);
    b.emu.withState([](fpemu::ModuleState& s) {
        s.wire.answerCrypt = fpemu::AnswerCrypt::Mirror;
        s.channel.sessionKey = sessionKey(0x77);
        s.wire.badFramePolicy = fpemu::BadFramePolicy::AnswerStatus;
    });
    EXPECT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(b.emu.snapshot().counters.badFrames, 1u);
}

TEST(SecureChannel, KeyImportGoesInPlaintext) {
    ChannelBench b;
    const auto key = sessionKey(0x28);
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, key.data(), key.size()), COSRet::OK);
    b.seam.clearTransfers();
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(b.dev.importCommCryptKey(b.handle, nullptr, blob, sizeof(blob)), COSRet::OK);
    // B0 without data goes out; this module refuses an empty blob.
    EXPECT_EQ(b.dev.importCommCryptKey(b.handle, nullptr, nullptr, 0),
              RecvParser_SModule::receiveData2COSRet(fpemu::kStatusRefused));
    auto w = b.written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].flag, 0);
    EXPECT_EQ(w[0].body, (Bytes{0xB0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(w[1].body, (Bytes{0xB0}));
    EXPECT_EQ(b.dev.importCommCryptKey(b.handle, nullptr, nullptr, 5), COSRet::ARGUMENTBAD);
    EXPECT_EQ(b.dev.importCommCryptKey(b.handle, nullptr, blob, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(b.written().size(), 2u);
    EXPECT_EQ(std::memcmp(b.binding.m_crypt.m_key, key.data(), key.size()), 0);  // host key untouched
    EXPECT_EQ(b.state(), 1);
}

// The key record is wiped when it goes (with its binding at disconnect).
TEST(SecureChannel, KeyRecordIsWipedOnDestruction) {
    alignas(CmdCryptParam) unsigned char storage[sizeof(CmdCryptParam)];
    auto* p = new (storage) CmdCryptParam();
    const auto key = sessionKey(0x29);
    ASSERT_EQ(p->setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), key.data(), key.size()), 0u);
    const size_t keyOff = static_cast<size_t>(reinterpret_cast<unsigned char*>(p->m_key) - storage);
    const size_t ivOff = static_cast<size_t>(reinterpret_cast<unsigned char*>(p->m_iv) - storage);
    p->~CmdCryptParam();
    for (size_t i = 0; i < CmdCryptParam::KEY_CAPACITY; ++i) EXPECT_EQ(storage[keyOff + i], 0) << i;
    for (size_t i = 0; i < CmdCryptParam::IV_CAPACITY; ++i) EXPECT_EQ(storage[ivOff + i], 0) << i;
}

TEST(SecureChannel, ChecksBindingAndParserFirst) {
    DevAPI_WBFMOCFPModule unbound(nullptr, 172);
    const auto key = sessionKey(0x2A);
    uint8_t active = 0;
    EXPECT_EQ(unbound.setCommCryptKey(nullptr, nullptr, key.data(), key.size()), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.importCommCryptKey(nullptr, nullptr, nullptr, 0), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.getCommCryptState(nullptr, nullptr, &active), COSRet::BASEAPI_INVALID);
    ChannelBench b;
    EXPECT_EQ(b.dev.getCommCryptState(b.handle, nullptr, nullptr), COSRet::ARGUMENTBAD);
}

}  // namespace

namespace {

// A new key replaces the old one: B5 goes in plaintext even on an encrypted
// channel, and the frames after it are under the new key.
TEST(SecureChannel, NewKeyReplacesTheOld) {
    ChannelBench b;
    const auto first = sessionKey(0x2B);
    const auto second = sessionKey(0x2C);
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, first.data(), first.size()), COSRet::OK);
    b.seam.clearTransfers();
    ASSERT_EQ(b.dev.setCommCryptKey(b.handle, nullptr, second.data(), second.size()), COSRet::OK);
    _COSAPI_DevInfo info;
    ASSERT_EQ(b.dev.getDeviceInfo(b.handle, nullptr, kSerialFlag, &info), COSRet::OK);
    const auto w = b.written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].flag, 0);
    EXPECT_EQ(w[0].body[0], fpemu::kCmdSessionKey);
    EXPECT_EQ(w[1].flag, 1);
    auto plain = fpemu::sm4CbcDecrypt(second, b.iv, w[1].body);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)[0], 0xA1);
    EXPECT_EQ(b.channel->snapshot().sessionKeysTaken, 2u);
}

}  // namespace

// No secret survives in freed memory: PINs, session keys, private keys and
// plaintext go through the SKF classes of the six key families (each over its
// real binding and transport), the disks' PIN commands and the TF card's,
// while every block the library frees is searched for them (FreedMemoryScan.h).
// The secrets are fresh random bytes for each run, kept by the test on the
// stack only.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "AuthAPI_Disk.h"
#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_TarnVX.h"
#include "CmdProtocal_WBFKey.h"
#include "CmdSet.h"
#include "COSAPI_Records.h"
#include "DevAPI_HIDEWallet.h"
#include "FpDeviceMgmtCommands.h"
#include "FpModuleDeviceIoAdapter.h"
#include "FpSecureChannelCommands.h"
#include "KeyReportPeers.h"
#include "FreedMemoryScan.h"
#include "RUvodTFAPI.h"
#include "SKFAPI_Records.h"
#include "SecretMarkers.h"
#include "Sm2Secrets.h"
#include "SkfTokenEcc.h"
#include "TfCardEmulator.h"
#include "WipedBuffer.h"
#include "disks/DiskTestUtil.h"
#include "securechannel/SecureChannelBench.h"
#include "skf/SkfTokenRigs.h"
#include "VendorConstants.h"

namespace {

using freedscan::Marker;
using freedscan::PeerScope;
using freedscan::Watch;

using namespace secretstest;

// ---------------------------------------------------------------------------
// SKF: the six families

// An RSA key of the test's own, laid out as the SKF private-key record.
bool rsaRecord(uint16_t bits, _COSAPI_SKF_RSAPRIVATEKEYBLOB* rec) {
    PeerScope test;  // the test's key material, not the library's
    EVP_PKEY* key = EVP_RSA_gen(bits);
    if (key == nullptr) return false;
    std::memset(rec, 0, sizeof *rec);
    rec->AlgID = 0x00010000;
    rec->BitLen = bits;
    const size_t L = bits / 8, H = bits / 16;
    struct Part {
        const char* name;
        uint8_t* out;
        size_t len;
    };
    const Part parts[] = {{OSSL_PKEY_PARAM_RSA_N, rec->Modulus, L},
                          {OSSL_PKEY_PARAM_RSA_E, rec->PublicExponent, 4},
                          {OSSL_PKEY_PARAM_RSA_D, rec->PrivateExponent, L},
                          {OSSL_PKEY_PARAM_RSA_FACTOR1, rec->Prime1, H},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, rec->Prime2, H},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT1, rec->Prime1Exponent, H},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, rec->Prime2Exponent, H},
                          {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rec->Coefficient, H}};
    bool ok = true;
    for (const Part& p : parts) {
        BIGNUM* v = nullptr;
        ok = ok && EVP_PKEY_get_bn_param(key, p.name, &v) == 1 &&
             BN_bn2binpad(v, p.out, static_cast<int>(p.len)) == static_cast<int>(p.len);
        BN_clear_free(v);
    }
    EVP_PKEY_free(key);
    return ok;
}

class FreedSecrets : public skftoken::TokenRigs {
protected:
    void SetUp() override {
        TokenRigs::SetUp();
        freedscan::scanThisThread();
    }
};

TEST_F(FreedSecrets, SkfPinsSessionKeysPrivateKeysAndPlaintext) {
    using namespace skftoken;
    for (Family f : kFamilies) {
        const auto adminPin = freshPin<16>(), userPin = freshPin<16>(), changedPin = freshPin<16>(),
                   unlockedPin = freshPin<16>();
        const auto sessionKey = fresh<16>(), importedKey = fresh<16>();
        const auto plain = fresh<32>(), eccPlain = fresh<32>();
        Secret<32> eccPrivate{};
        Secret<64> eccPublic{};
        {
            PeerScope test;
            const fpemu::SkfEccPair pair = fpemu::skfsm2::generate();
            std::memcpy(eccPrivate.data(), pair.d.data(), 32);
            std::memcpy(eccPublic.data(), pair.xy.data(), 64);
        }
        _COSAPI_SKF_RSAPRIVATEKEYBLOB rsa;
        ASSERT_TRUE(rsaRecord(1024, &rsa));
        Secret<64> rsaD{}, rsaP{};
        std::memcpy(rsaD.data(), rsa.PrivateExponent, 64);
        std::memcpy(rsaP.data(), rsa.Prime1, 64);

        Watch watch{marker("administrator PIN", adminPin), marker("user PIN", userPin),
                    marker("changed PIN", changedPin),     marker("unlocked PIN", unlockedPin),
                    marker("session key", sessionKey),     marker("imported key", importedKey),
                    marker("plaintext", plain),            marker("ECC plaintext", eccPlain),
                    marker("ECC private key", eccPrivate), marker("RSA private exponent", rsaD),
                    marker("RSA prime", rsaP)};
        {
            SkfRig r = make(f);
            KeyRig& k = *r.rig;
            SCOPED_TRACE(k.name);
            ASSERT_NE(k.handle, nullptr);
            SKFAPI& s = *r.skf;
            // Keys answered by a test transport on this thread.
            std::optional<freedscan::PeerScopedHandle> sameThreadPeer;
            if (auto* q = dynamic_cast<skftoken::Q9D4Rig*>(r.rig.get())) sameThreadPeer.emplace(&q->h);
            if (auto* spi = dynamic_cast<keytest::SpiRig*>(r.rig.get())) sameThreadPeer.emplace(&spi->h);

            ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);
            // PINs: in the clear in createApplication, under PIN keys in the others.
            Struct_cosAPPLICATIONINFO info{};
            std::memcpy(info.AppName, "WIPE", 4);
            std::memcpy(info.AdminPin, adminPin.data(), 16);
            std::memcpy(info.UserPin, userPin.data(), 16);
            info.AdminPinRetryCount = info.UserPinRetryCount = 5;
            info.CreateFileRights = 0xFF;
            ASSERT_EQ(s.createApplication(k.handle, k.ctx, &info), 0u);
            _COSAPI_SKF_AppOpenInfo open{};
            ASSERT_EQ(s.openApplication(k.handle, k.ctx, info.AppName, 4, &open), 0u);
            const uint16_t app = open.OpenWord2;
            ASSERT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, userPin.data(), 16), 0u);
            ASSERT_EQ(s.changePin(k.handle, k.ctx, 1, app, userPin.data(), 16, changedPin.data(), 16), 0u);
            ASSERT_EQ(s.unlockPin(k.handle, k.ctx, app, adminPin.data(), 16, unlockedPin.data(), 16), 0u);
            ASSERT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, unlockedPin.data(), 16), 0u);
            uint16_t cont = 0;
            ASSERT_EQ(s.createContainer(k.handle, k.ctx, app, reinterpret_cast<const uint8_t*>("C"), 1, &cont), 0u);

            // Session keys in the clear, and plaintext in a decrypt answer.
            uint16_t key = 0, imported = 0;
            ASSERT_EQ(s.setSymmKey(k.handle, k.ctx, app, cont, 0x401, sessionKey.data(), 16, &key), 0u);
            ASSERT_EQ(s.importSymmKey(k.handle, k.ctx, app, cont, 0x401, importedKey.data(), 16, &imported), 0u);
            std::array<uint8_t, 64> cipher{}, back{};
            size_t n = cipher.size();
            ASSERT_EQ(s.encryptInit(k.handle, k.ctx, app, cont, key, 0x401, nullptr, 0, 0, 0), 0u);
            ASSERT_EQ(s.encrypt(k.handle, k.ctx, app, cont, key, plain.data(), plain.size(), cipher.data(), &n), 0u);
            ASSERT_EQ(n, 32u);
            size_t m = back.size();
            ASSERT_EQ(s.decryptInit(k.handle, k.ctx, app, cont, key, 0x401, nullptr, 0, 0, 0), 0u);
            ASSERT_EQ(s.decrypt(k.handle, k.ctx, app, cont, key, cipher.data(), n, back.data(), &m), 0u);
            ASSERT_EQ(m, 32u);
            EXPECT_EQ(std::memcmp(back.data(), plain.data(), 32), 0);
            back.fill(0);

            // External private keys in the clear: ECC decrypt and sign, RSA.
            std::array<uint8_t, 160> packed{};
            uint32_t bits = 0;
            n = packed.size();
            ASSERT_EQ(s.extECCEncrypt(k.handle, k.ctx, 256, eccPublic.data(), 64, eccPlain.data(), 32, &bits,
                                      packed.data(), &n),
                      0u);
            m = back.size();
            ASSERT_EQ(s.extECCDecrypt(k.handle, k.ctx, bits, eccPrivate.data(), 32, packed.data(), n, back.data(), &m),
                      0u);
            ASSERT_EQ(m, 32u);
            EXPECT_EQ(std::memcmp(back.data(), eccPlain.data(), 32), 0);
            back.fill(0);
            std::array<uint8_t, 32> digest{};
            digest[0] = 1;
            std::array<uint8_t, 64> sig{};
            n = sig.size();
            ASSERT_EQ(s.extECCSign(k.handle, k.ctx, 256, eccPrivate.data(), 32, digest.data(), 32, sig.data(), &n), 0u);
            std::array<uint8_t, 128> rsaIn{}, rsaOut{};
            rsaIn[1] = 0x42;
            n = rsaOut.size();
            ASSERT_EQ(s.extRSAPriKeyOperation(k.handle, k.ctx, &rsa, rsaIn.data(), rsaIn.size(), rsaOut.data(), &n),
                      0u);

            // The last answer before the connection closes holds plaintext:
            // nothing on the way (the transports' receive buffers included)
            // keeps it.
            m = back.size();
            ASSERT_EQ(s.decryptInit(k.handle, k.ctx, app, cont, key, 0x401, nullptr, 0, 0, 0), 0u);
            ASSERT_EQ(s.decrypt(k.handle, k.ctx, app, cont, key, cipher.data(), 32, back.data(), &m), 0u);
            back.fill(0);

            // The binding, the API object and the connection go while the
            // search is on: what they kept is freed too.
            sameThreadPeer.reset();
            if (f == Hid || f == UKey || f == UartUKey) disconnect(static_cast<_deviceIoHandle*>(k.handle));
        }
        SCOPED_TRACE(static_cast<int>(f));
        expectNoHits(watch);
    }
}

// A key record's cipher session keeps its own copy of the key.
TEST_F(FreedSecrets, KeyRecordSessionKey) {
    const auto key = fresh<16>(), iv = fresh<16>();
    const auto body = fresh<24>();
    Watch watch{marker("session key", key), marker("frame body", body)};
    {
        CmdCryptParam record;
        ASSERT_EQ(record.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), 16, iv.data(), 16), 0u);
        std::vector<uint8_t> frame, opened;
        ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(&record, body.data(), body.size(), frame), 0u);
        ASSERT_EQ(CmdProtocal_WBFKey::parseModuleFrame(&record, frame.data(), frame.size(), opened), 0u);
        ASSERT_EQ(opened.size(), body.size());
        EXPECT_EQ(std::memcmp(opened.data(), body.data(), body.size()), 0);
        explicit_bzero(opened.data(), opened.size());  // the test's own copy of the body
    }
    expectNoHits(watch);
}

// The buffer type itself: a block left behind by growth is wiped before it is
// freed; shrinking and clearing wipe what they drop and keep the capacity.
TEST_F(FreedSecrets, WipedBufferGrowthShrinkAndReuse) {
    const auto secret = fresh<32>();
    Watch watch{marker("buffer contents", secret)};
    {
        WipedBuffer b(secret.data(), secret.data() + secret.size());
        const uint8_t* first = b.data();
        std::array<uint8_t, 1000> more{};
        b.append(more.data(), more.size());  // a new block: the first one is freed
        EXPECT_NE(b.data(), first);
        ASSERT_EQ(b.size(), 1032u);
        EXPECT_EQ(std::memcmp(b.data(), secret.data(), 32), 0);

        const size_t capacity = b.capacity();
        const uint8_t* block = b.data();
        b.resize(8);  // drops most of the secret
        for (size_t i = 8; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
        b.clear();
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), capacity);
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
        b.assign(secret.data(), secret.data() + secret.size());  // reused without a new block
        EXPECT_EQ(b.data(), block);

        WipedBuffer moved(std::move(b));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(moved.data(), block);
    }
    expectNoHits(watch);
}

// A writer that learns its length only once it has written (a transport's
// read, a frame built in place): what it wrote past the bytes it keeps is
// wiped at once, what it keeps when the buffer is cleared or freed.
TEST_F(FreedSecrets, WipedBufferRoomForAWriter) {
    const auto secret = fresh<32>();
    Watch watch{marker("written by a writer", secret)};
    {
        WipedBuffer b(secret.data(), secret.data() + secret.size());
        uint8_t* p = b.room(4096);  // what it held is wiped first
        ASSERT_GE(b.capacity(), 4096u);
        EXPECT_TRUE(b.empty());
        for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
        std::memcpy(p, secret.data(), secret.size());
        std::memcpy(p + 100, secret.data(), secret.size());
        b.written(32, 200);  // keeps the first copy, had touched up to 200
        EXPECT_EQ(b.size(), 32u);
        EXPECT_EQ(std::memcmp(b.data(), secret.data(), 32), 0);
        for (size_t i = 32; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
        const uint8_t* block = b.data();
        b.clear();
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
        std::memcpy(b.room(16), secret.data(), 16);
        EXPECT_EQ(b.data(), block);  // the same block again
        b.written(16, 16);
    }
    expectNoHits(watch);
}

// The answer blocks a thread keeps for its next answer sets: a set's answer
// is wiped before its block is kept, the next set of the thread gets the
// block with nothing of it, and the blocks are freed wiped when the thread
// ends.
TEST_F(FreedSecrets, AnswerBlocksKeptBetweenSets) {
    const auto secret = fresh<32>();
    Watch watch{marker("answer", secret)};
    std::thread t([&] {
        freedscan::scanThisThread();
        const uint8_t* first = nullptr;
        {
            CmdSet_SModule a;
            ASSERT_EQ(a.resetInData(), 0u);
            ASSERT_EQ(a.storeInData(secret.data(), secret.size()), 0u);
            first = a.m_inData;
        }
        CmdSet_SModule b;
        ASSERT_EQ(b.resetInData(), 0u);
        EXPECT_EQ(b.m_inData, first);
        for (size_t i = 0; i < CmdSet::IN_DATA_CAPACITY; ++i) ASSERT_EQ(b.m_inData[i], 0) << i;
        ASSERT_EQ(b.storeInData(secret.data(), secret.size()), 0u);
    });
    t.join();
    expectNoHits(watch);
}

// ---------------------------------------------------------------------------
// Key records and data records.

// A record given a shorter key keeps nothing of the longer one before it; a
// record whose key is cleared keeps none, in itself or in its cipher
// contexts.
TEST_F(FreedSecrets, KeyRecordReplacedAndClearedKeys) {
    const auto longKey = fresh<32>();
    const auto shortKey = fresh<16>(), iv = fresh<16>();
    const Secret<16> longTail = window<16>(longKey, 16);
    const auto body = fresh<24>();
    Watch watch{marker("tail of the replaced key", longTail), marker("whole replaced key", longKey),
                marker("session key", shortKey)};
    {
        std::unique_ptr<CmdCryptParam> record(new CmdCryptParam);  // a library block
        ASSERT_EQ(record->setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, longKey.data(), 32, iv.data(), 16), 0u);
        ASSERT_EQ(record->setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, shortKey.data(), 16, nullptr, 0), 0u);
        EXPECT_EQ(record->m_keyLen, 16u);
        EXPECT_EQ(std::memcmp(record->m_key, shortKey.data(), 16), 0);
        for (size_t i = 16; i < CmdCryptParam::KEY_CAPACITY; ++i) ASSERT_EQ(record->m_key[i], 0) << i;
        {
            const auto hits = watch.liveHits();
            ASSERT_EQ(hits.size(), 1u) << freedscan::describe(hits);
            EXPECT_EQ(hits[0].marker, "session key");
        }

        // The record ciphers (its contexts keep the key), then is cleared.
        std::vector<uint8_t> frame, opened;
        ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(record.get(), body.data(), body.size(), frame), 0u);
        ASSERT_EQ(CmdProtocal_WBFKey::parseModuleFrame(record.get(), frame.data(), frame.size(), opened), 0u);
        explicit_bzero(opened.data(), opened.size());
        record->clearKey();
        EXPECT_EQ(record->m_keyLen, 0u);
        EXPECT_EQ(record->m_ivLen, 16u);  // the IV stays for the next key
        EXPECT_EQ(std::memcmp(record->m_iv, iv.data(), 16), 0);
        std::vector<uint8_t> none;
        EXPECT_EQ(CmdProtocal_WBFKey::buildModuleFrame(record.get(), body.data(), body.size(), none),
                  COSRet::ARGUMENTBAD);  // no key to cipher with
        expectNothingLive(watch);

        // A new key after the clear ciphers as before.
        ASSERT_EQ(record->setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, shortKey.data(), 16, nullptr, 0), 0u);
        std::vector<uint8_t> again;
        ASSERT_EQ(CmdProtocal_WBFKey::buildModuleFrame(record.get(), body.data(), body.size(), again), 0u);
        EXPECT_EQ(again, frame);
    }
    expectNoHits(watch);
}

// The template bytes of a data record and the contents of a blob are wiped
// before their arrays go, by every helper that releases them.
TEST_F(FreedSecrets, RecordDataAndBlobs) {
    const auto data = fresh<48>(), other = fresh<48>();
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"released",
         [&] {
             _COSAPI_FPRecord r;
             COSAPI_InitFPRecord(&r);
             ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, data.data(), data.size()), 0u);
             EXPECT_EQ(COSAPI_FreeFPRecord(&r), 0u);
         }},
        {"given other data, then an index",
         [&] {
             _COSAPI_FPRecord r;
             COSAPI_InitFPRecord(&r);
             ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, data.data(), data.size()), 0u);
             ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, other.data(), other.size()), 0u);
             ASSERT_EQ(COSAPI_InitFPRecord_Index(&r, 3), 0u);
         }},
        {"copied over, and the arrays deleted",
         [&] {
             _COSAPI_FPRecord* list = nullptr;
             ASSERT_EQ(COSAPI_NewFPRecord(2, &list), 0u);
             ASSERT_EQ(COSAPI_InitFPRecord_Data(&list[0], data.data(), data.size()), 0u);
             ASSERT_EQ(COSAPI_CopyFPRecord(&list[1], &list[0]), 0u);
             ASSERT_EQ(COSAPI_CopyFPRecord(&list[0], &list[1]), 0u);
             COSAPI_DeleteFPRecord(list, 2);
             _COSAPI_VerifyFPResult* results = nullptr;
             ASSERT_EQ(COSAPI_NewVerifyFPResult(1, &results), 0u);
             ASSERT_EQ(COSAPI_InitFPRecord_Data(&results[0].record, data.data(), data.size()), 0u);
             COSAPI_DeleteVerifyFPResult(results, 1);
         }},
        {"a blob set twice and freed",
         [&] {
             _COSAPI_DATA_BLOB* blob = nullptr;
             ASSERT_EQ(COSAPI_DataBlob_New(&blob), 0u);
             ASSERT_EQ(COSAPI_DataBlob_Set(blob, data.data(), data.size()), 0u);
             ASSERT_EQ(COSAPI_DataBlob_Set(blob, other.data(), other.size()), 0u);
             EXPECT_EQ(COSAPI_DataBlob_Free(&blob), 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch{marker("template data", data), marker("other template data", other)};
        c.run();
        expectNoHits(watch);
    }
}

// ---------------------------------------------------------------------------
// Channels switched off: the module secure channel and the e-wallet's.

// A module with the secure channel behind the DeviceIo test seam (the
// module's side made, and answering, in a peer scope) and the
// device-management object over its binding.
struct ModuleChannelRig {
    static constexpr uint32_t kDeviceType = 100;

    ModuleChannelRig() {
        {
            PeerScope module;
            emu.reset(new fpemu::FpModuleEmulator);
            mgmt = fpemu::installDeviceMgmtCommands(*emu);
            keys = std::make_shared<fpemu::Sm2TestKeyPair>();
            channel = fpemu::installSecureChannel(*emu, keys);
            seam.reset(new fpemu::DeviceIoSeam(kDeviceType, "emu:secrets", *emu));
            EXPECT_EQ(seam->registrationResult(), 0u);
            seam->setDefaultReadTimeoutMs(300);
            _COSAPI_ENUM_ELEMENT e = seam->element();
            EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
        }
        if (handle == nullptr) return;
        peer.emplace(handle);
        securechannel::useModuleKey(keys->publicKey());
        binding.set_default_timeout(300);
        static const uint8_t path[] = "emu:secrets";
        EXPECT_EQ(dev.initdevice(handle, nullptr, path, sizeof(path)), COSRet::OK);
        EXPECT_EQ(dev.feature()->secureChannel, 1);
    }
    ~ModuleChannelRig() {
        vendorInternal_SetModuleKeys(nullptr);
        peer.reset();
        PeerScope module;
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
        seam.reset();
        channel.reset();
        keys.reset();
        mgmt.reset();
        emu.reset();
    }
    // The session key the module took last (empty when none).
    std::vector<uint8_t> moduleKey() {
        PeerScope module;
        const auto s = channel->snapshot();
        return s.lastKey ? std::vector<uint8_t>(s.lastKey->begin(), s.lastKey->end()) : std::vector<uint8_t>();
    }

    std::unique_ptr<fpemu::FpModuleEmulator> emu;
    std::shared_ptr<fpemu::DeviceMgmtModule> mgmt;
    std::shared_ptr<fpemu::Sm2TestKeyPair> keys;
    std::shared_ptr<fpemu::SecureChannelModule> channel;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    _deviceIoHandle* handle = nullptr;
    std::optional<freedscan::PeerScopedHandle> peer;
    BaseAPIEx_WBFKey binding;
    DevAPI_WBFMOCFPModule dev{&binding, 172};
};

template <size_t N>
bool holds(const void* object, size_t size, const Secret<N>& s) {
    return memmem(object, size, s.data(), N) != nullptr;
}

// The session key goes to the module under its SM2 key (libcrypto's
// encryption of it included) and ciphers the frames; once the channel is
// switched off it is in no block of the library, freed or alive, nor in the
// binding.
TEST_F(FreedSecrets, ModuleSessionKeyGoneOnceTheChannelIsOff) {
    const auto key = fresh<16>();
    Watch watch{marker("session key", key)};
    {
        ModuleChannelRig r;
        ASSERT_NE(r.handle, nullptr);
        ASSERT_EQ(r.dev.setCommCryptKey(r.handle, nullptr, key.data(), key.size()), COSRet::OK);
        const std::vector<uint8_t> taken = r.moduleKey();
        EXPECT_TRUE(taken.size() == 16 && std::memcmp(taken.data(), key.data(), 16) == 0)
            << "the module did not get the session key";
        _COSAPI_DevInfo info;
        ASSERT_EQ(r.dev.getDeviceInfo(r.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::OK);
        EXPECT_TRUE(r.dev.channelActive());
        EXPECT_GT(watch.libcryptoBlocksSearched(), 0u) << "the key exchange freed nothing of libcrypto's";

        ASSERT_EQ(r.dev.setCommCryptKey(r.handle, nullptr, nullptr, 0), COSRet::OK);
        EXPECT_FALSE(r.dev.channelActive());
        EXPECT_FALSE(holds(&r.binding, sizeof r.binding, key)) << "the binding kept the session key";
        expectNothingLive(watch);
        expectNoHits(watch);
        // Plaintext again, and a new key switches the channel on again.
        {
            PeerScope module;
            r.emu->withState([](fpemu::ModuleState& s) { s.channel.sessionKey.reset(); });
        }
        ASSERT_EQ(r.dev.getDeviceInfo(r.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::OK);
        ASSERT_EQ(r.dev.setCommCryptKey(r.handle, nullptr, key.data(), key.size()), COSRet::OK);
        ASSERT_EQ(r.dev.getDeviceInfo(r.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::OK);
    }
    expectNoHits(watch);
}

// The B5 ciphertext C1 | C3 | C2 travels in the open and C2 = key xor
// KDF(x2|y2): the shared point x2|y2 = [d]C1 and the key stream must be in
// no block the library freed while it handed the key over. Both are known
// only from what the module got, so the freed blocks are kept back and
// searched afterwards, for them and for the key.
TEST_F(FreedSecrets, ModuleSessionKeyCannotBeRebuiltFromTheExchange) {
    const auto key = fresh<16>();
    ModuleChannelRig r;
    ASSERT_NE(r.handle, nullptr);
    Secret<32> d{};
    std::vector<uint8_t> sent;
    {
        PeerScope module;
        ASSERT_TRUE(r.keys->privateKey(d.data()));
    }
    std::vector<freedscan::Hit> hits;
    size_t fromLibcrypto = 0;
    bool overflowed = false;
    {
        freedscan::Quarantine quarantine;
        ASSERT_EQ(r.dev.setCommCryptKey(r.handle, nullptr, key.data(), key.size()), COSRet::OK);
        {
            PeerScope test;
            sent = r.channel->snapshot().lastCiphertext;
        }
        ASSERT_EQ(sent.size(), 96u + key.size());
        ASSERT_NO_FATAL_FAILURE(searchSm2Secrets(quarantine, d, sent.data(), key, &hits));
        fromLibcrypto = quarantine.libcryptoBlocks();
        overflowed = quarantine.overflowed();
    }
    d.fill(0);
    EXPECT_GT(fromLibcrypto, 0u) << "no block freed by libcrypto was kept: the search proves nothing";
    EXPECT_FALSE(overflowed) << "more blocks were freed than kept";
    EXPECT_TRUE(hits.empty()) << hits.size() << " secret(s) found in freed memory:\n" << freedscan::describe(hits);
    EXPECT_TRUE(r.dev.channelActive());
    ASSERT_EQ(r.dev.setCommCryptKey(r.handle, nullptr, nullptr, 0), COSRet::OK);
}

// The e-wallet's channel key, once the channel is closed by the caller or
// the connection ends with it open.
TEST_F(FreedSecrets, WalletChannelKeyGoneOnceTheChannelIsClosed) {
    for (const bool byUninit : {false, true}) {
        SCOPED_TRACE(byUninit ? "connection ended with the channel open" : "channel closed");
        const auto key = fresh<32>();
        const auto apdu = fresh<16>();
        Watch watch{marker("channel key", key), marker("sealed command", apdu)};
        {
            std::unique_ptr<fpemu::SmartKeyEmulator> wallet;
            std::unique_ptr<fpemu::WalletPeer> walletPeer;
            std::unique_ptr<fpemu::HidReportEmulator> reports;
            std::unique_ptr<fpemu::HidReportUsbPeer> usbPeer;
            std::string path;
            {
                PeerScope test;
                wallet.reset(new fpemu::SmartKeyEmulator);
                walletPeer.reset(new fpemu::WalletPeer(*wallet));
                const std::vector<uint8_t> root = fpemu::makeWalletKeys(*wallet);
                ASSERT_EQ(root.size(), 128u);
                VendorKeyDeviceSecrets s = vendorKeyDeviceSecrets();
                std::memcpy(s.ewalletRootModulus, root.data(), 128);
                vendorInternal_SetKeyDeviceSecrets(&s);
                reports.reset(new fpemu::HidReportEmulator(fpemu::HidReportFormat(), nullptr));
                reports->setIdInner([&](uint8_t id, const fpemu::HidBytes& f) { return walletPeer->answer(id, f); });
                usbPeer.reset(new fpemu::HidReportUsbPeer(*reports));
                path = emu.add(fpemu::hidClassDevice(usbwbftest::M, keytest::kHidPid), usbPeer.get()).path(0);
            }
            _deviceIoHandle* h = connect(path, keytest::kHidType);
            ASSERT_NE(h, nullptr);
            _cosDeviceContext c{};
            c.timeout.hasTimeout = 1;
            c.timeout.timeoutMs = 2000;
            BaseAPIEx_HIDEWallet binding;
            DevAPI_HIDEWallet dev(&binding);
            ASSERT_EQ(dev.setCommCryptKey(h, &c, key.data(), key.size()), 0u);
            std::array<uint8_t, 64> out{};
            size_t n = out.size();
            std::array<uint8_t, 21> command{0x80, 0xCA, 0x00, 0x00, 0x10};
            std::memcpy(command.data() + 5, apdu.data(), apdu.size());
            ASSERT_EQ(dev.sendCommand(h, &c, command.data(), command.size(), out.data(), &n), 0u);
            EXPECT_EQ(walletPeer->sealedFrames(), 1u);
            if (byUninit) {
                EXPECT_EQ(dev.uninitdevice(h, &c), 0u);
                handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
            } else {
                ASSERT_EQ(dev.setCommCryptKey(h, &c, key.data(), 0), 0u);
            }
            uint8_t on = 0xFF;
            EXPECT_EQ(dev.getCommCryptState(h, &c, &on), 0u);
            EXPECT_EQ(on, 0);
            EXPECT_FALSE(holds(&binding, sizeof binding, key)) << "the binding kept the channel key";
            expectNothingLive(watch);
            if (!byUninit) disconnect(h);
        }
        vendorInternal_SetKeyDeviceSecrets(nullptr);
        expectNoHits(watch);
    }
}

// ---------------------------------------------------------------------------
// Disks: the PIN commands of every disk class, in plain and under the key.

enum class DiskKind { BasePlain, Type1, KPWE, Safe2, Tarn };

TEST_F(FreedSecrets, DiskPins) {
    const struct {
        const char* name;
        DiskKind kind;
    } kinds[] = {{"base-plain", DiskKind::BasePlain},
                 {"type1", DiskKind::Type1},
                 {"kpwe", DiskKind::KPWE},
                 {"safe2", DiskKind::Safe2},
                 {"tarn", DiskKind::Tarn}};
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.name);
        const auto pin = freshPin<16>(), changed = freshPin<16>(), reloaded = freshPin<16>();
        Watch watch{marker("disk PIN", pin), marker("changed disk PIN", changed),
                    marker("reloaded disk PIN", reloaded)};
        {
            const uint8_t* key = c.kind == DiskKind::BasePlain ? nullptr
                                 : c.kind == DiskKind::Tarn    ? disktest::key2()
                                                               : disktest::key1();
            disktest::EmulatedDisk disk(key);  // behind the SCSI generic seam, answering on this thread
            ASSERT_NE(disk.handle, nullptr);
            void* h = disk.handle;
            {
                PeerScope test;
                disk.disk.setPinTypePrefix(c.kind == DiskKind::KPWE);
                disk.disk.setPin(scsiemu::Bytes(pin.begin(), pin.end()), 3);
            }
            freedscan::PeerScopedNodeOps sameThreadPeer;
            BaseAPIEx_TarnVX vx;
            BaseAPIEx_SafeDisk safe;
            BaseAPIEx_Tarn tarn;
            std::unique_ptr<AuthAPI_Disk> api;
            switch (c.kind) {
                case DiskKind::BasePlain: api.reset(new AuthAPI_FPDiskBase(&vx, false)); break;
                case DiskKind::Type1: api.reset(new AuthAPI_FPDiskType1(&vx, true)); break;
                case DiskKind::KPWE: api.reset(new AuthAPI_FPDiskKPWE(&vx)); break;
                case DiskKind::Safe2: api.reset(new AuthAPI_Safe2Disk(&safe)); break;
                case DiskKind::Tarn: api.reset(new AuthAPI_TarnDisk(&tarn)); break;
            }
            ASSERT_EQ(api->verifyPIN(h, nullptr, 1, pin.data(), 16), 0u);
            ASSERT_EQ(api->changePIN(h, nullptr, 1, pin.data(), 16, changed.data(), 16), 0u);
            ASSERT_EQ(api->verifyPIN(h, nullptr, 1, changed.data(), 16), 0u);
            if (c.kind == DiskKind::KPWE) {
                ASSERT_EQ(api->reloadPIN(h, nullptr, 1, changed.data(), 16, 2, reloaded.data(), 16), 0u);
            }
        }  // the API object, the bindings, then the connection go
        expectNoHits(watch);
    }
}

// ---------------------------------------------------------------------------
// The TF card's PIN commands.

TEST_F(FreedSecrets, TfCardPins) {
    const auto pin = freshPin<32>(), changed = freshPin<32>(), set = freshPin<32>();
    Watch watch{marker("TF card PIN", pin), marker("changed TF card PIN", changed), marker("set TF card PIN", set)};
    {
        tfemu::TfCardEmulator card;
        tfemu::TfBlockStore store;
        {
            PeerScope test;
            card.setPin(tfemu::Bytes(pin.begin(), pin.end()), 3);
        }
        tfemu::TfCardTransports io(card, store);
        ASSERT_NE(io.card, nullptr);
        {
            freedscan::PeerScopedHandle sameThreadPeer(io.card);
            BaseAPIEx_RUvod binding;
            AuthAPI_RUvodTF auth(&binding);
            ASSERT_EQ(auth.verifyPIN(io.card, nullptr, 1, pin.data(), 32), 0u);
            ASSERT_EQ(auth.changePIN(io.card, nullptr, 1, pin.data(), 32, changed.data(), 32), 0u);
            ASSERT_EQ(auth.initPIN(io.card, nullptr, 1, set.data(), 32), 0u);
            ASSERT_EQ(auth.verifyPIN(io.card, nullptr, 1, set.data(), 32), 0u);
        }
    }
    expectNoHits(watch);
}

}  // namespace

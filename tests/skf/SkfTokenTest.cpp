// The six SKF classes against the soft token, each behind its family's real
// binding and transport (SkfFamilyRigs.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "SkfFamilyRigs.h"

namespace {

using keytest::Bytes;
using keytest::hex;
using keytest::KeyRig;
using namespace skftest;

// Adds nothing to SkfFamilyTest; each test builds a fresh rig per family with make, so no state
// carries from one family to the next.
class SkfToken : public SkfFamilyTest {};

// Bytes of a C string without its terminating zero, so names and PINs reach the token at their
// bare length, e.g. "APP1" is 4 bytes.
Bytes str(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Value-initialised so that the unused tail of every name and PIN field is zero; the tests below
// rely on these PINs (user1234 with 3 tries, admin123 with 5).
Struct_cosAPPLICATIONINFO appInfo(const char* name) {
    Struct_cosAPPLICATIONINFO info{};
    std::memcpy(info.AppName, name, std::strlen(name));
    std::memcpy(info.AdminPin, "admin123", 8);
    info.AdminPinRetryCount = 5;
    std::memcpy(info.UserPin, "user1234", 8);
    info.UserPinRetryCount = 3;
    info.CreateFileRights = 0xFF;
    return info;
}

// Device authentication as a caller does it: a challenge from the key,
// encrypted here with the device key.
uint32_t authenticate(SkfRig& r, const Bytes& devKey) {
    KeyRig& k = *r.rig;
    uint8_t chal[8] = {};
    // The 8-byte challenge comes from the key itself, so a wrong device key can only be caught by
    // the token's own check in devAuth.
    uint32_t rv = r.skf->genRandom(k.handle, k.ctx, chal, 8);
    if (rv != 0) return rv;
    Bytes block(chal, chal + 8);
    // Zero-padded to one 16-byte SM4 block before encryption; e.g. challenge bytes c0..c7 become
    // c0..c7 followed by eight zeros.
    block.resize(16, 0);
    const Bytes enc = fpemu::skfSm4(devKey, block, true);
    // Returns the first failing status, so a genRandom error is never masked as a devAuth error.
    return r.skf->devAuth(k.handle, k.ctx, 0x401, enc.data(), enc.size());
}

Bytes tokenDevKey(SkfRig& r) {
    Bytes key;
    // The token's device key is copied inside withState, like every other access to the token's
    // state in these tests.
    r.rig->key.withState([&](fpemu::SmartKeyState&) { key.assign(r.token->devKey.begin(), r.token->devKey.end()); });
    return key;
}

// The APDUs with what depends on the challenge masked.
std::vector<Bytes> masked(const std::vector<Bytes>& apdus) {
    std::vector<Bytes> out;
    for (Bytes a : apdus) {
        // Commands with instruction byte 0x10 keep only their first 7 bytes and those with 0x18
        // their first 9; the rest is zeroed because it changes with each random challenge. For
        // example, a 23-byte 0x10 APDU keeps bytes 0..6 and has 16 bytes zeroed. Every other APDU
        // is kept whole.
        const size_t keep = a.size() >= 2 && a[1] == 0x10 ? 7 : (a[1] == 0x18 ? 9 : a.size());
        for (size_t i = keep; i < a.size(); ++i) a[i] = 0;
        out.push_back(a);
    }
    return out;
}

TEST_F(SkfToken, OneFlowThroughEveryFamilySendsTheSameApdus) {
    std::vector<Bytes> first;
    // The first family's masked APDU list becomes the reference that every later family must match
    // byte for byte.
    for (Family f : kFamilies) {
        SkfRig r = make(f);
        KeyRig& k = *r.rig;
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.handle, nullptr);
        SKFAPI& s = *r.skf;
        // Authentication comes first because createApplication is refused with DEV_NEED_PIN
        // without it, as DeviceKeyChangeAndDeviceRecord shows.
        ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);

        const Struct_cosAPPLICATIONINFO info = appInfo("APP1");
        ASSERT_EQ(s.createApplication(k.handle, k.ctx, &info), 0u);
        const Bytes appName = str("APP1");
        _COSAPI_SKF_AppOpenInfo open{};
        ASSERT_EQ(s.openApplication(k.handle, k.ctx, appName.data(), appName.size(), &open), 0u);
        const uint16_t app = open.OpenWord2;
        // A fresh token hands out 0x0101 for its first application, the same id SkfSymTokenTest
        // sets directly.
        EXPECT_EQ(app, 0x0101);
        EXPECT_EQ(open.OpenValue, 0xFFu);
        const Bytes userPin = str("user1234");
        // The user PIN is verified before any file work because createFile is refused with
        // DEV_NEED_PIN once that state is cleared.
        ASSERT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, userPin.data(), userPin.size()), 0u);

        _COSAPI_SKF_FileAttr attr{};
        std::memcpy(attr.FileName, "FILE1", 5);
        attr.FileSize = 8192;
        attr.ReadRights = 0xFF;
        attr.WriteRights = 0x10;
        ASSERT_EQ(s.createFile(k.handle, k.ctx, app, &attr), 0u);
        const Bytes fileName = str("FILE1");
        // 5000 bytes written and read back whole; the file is sized 8192, so the read length
        // passed to readFile (5000) rather than the file size decides how much comes back.
        Bytes data(5000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
        ASSERT_EQ(s.writeFile(k.handle, k.ctx, app, 0x20, fileName.data(), fileName.size(), data.data(), data.size()),
                  0u);
        Bytes back(5000);
        size_t n = back.size();
        ASSERT_EQ(s.readFile(k.handle, k.ctx, app, 0x20, 5000, fileName.data(), fileName.size(), back.data(), &n), 0u);
        EXPECT_EQ(back, data);
        _COSAPI_SKF_FileInfo fi{};
        ASSERT_EQ(s.getFileInfo(k.handle, k.ctx, app, fileName.data(), fileName.size(), &fi), 0u);
        EXPECT_EQ(fi.FileSize, 8192u);
        EXPECT_EQ(fi.WriteRights, 0x10u);

        const Bytes contName = str("CONT1");
        uint16_t cont = 0;
        ASSERT_EQ(s.createContainer(k.handle, k.ctx, app, contName.data(), contName.size(), &cont), 0u);
        EXPECT_EQ(cont, 0x0011);
        Bytes cert(600);
        for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(0x30 + i);
        ASSERT_EQ(s.importCertificate(k.handle, k.ctx, app, cont, 1, cert.data(), cert.size()), 0u);
        n = 0;
        // A null buffer is a size query: n comes back as the stored length, 600, and the second
        // call fetches the bytes into a buffer of exactly that size.
        ASSERT_EQ(s.exportCertificate(k.handle, k.ctx, app, cont, 1, nullptr, &n), 0u);
        EXPECT_EQ(n, cert.size());
        Bytes got(n);
        ASSERT_EQ(s.exportCertificate(k.handle, k.ctx, app, cont, 1, got.data(), &n), 0u);
        EXPECT_EQ(got, cert);
        // Only type 1 was imported, so type 0 is reported as CERT_NOT_FOUND.
        EXPECT_EQ(s.exportCertificate(k.handle, k.ctx, app, cont, 0, got.data(), &n), COSRet::CERT_NOT_FOUND);
        _COSAPI_SKF_ContainerInfo ci{};
        ASSERT_EQ(s.getContainerInfo(k.handle, k.ctx, app, contName.data(), contName.size(), &ci), 0u);
        EXPECT_EQ(ci.secondByte, 1);

        // Lists in the token's form: each name and a zero byte.
        Bytes list(64);
        n = list.size();
        ASSERT_EQ(s.enumApplication(k.handle, k.ctx, list.data(), &n), 0u);
        EXPECT_EQ(Bytes(list.begin(), list.begin() + n), hex("41505031 00"));
        n = list.size();
        ASSERT_EQ(s.enumContainer(k.handle, k.ctx, app, list.data(), &n), 0u);
        EXPECT_EQ(Bytes(list.begin(), list.begin() + n), hex("434F4E5431 00"));

        // The masked list is compared rather than the raw one, so different challenges across
        // families do not cause a mismatch.
        const std::vector<Bytes> sent = masked(k.key.apdus());
        if (first.empty())
            first = sent;
        else
            EXPECT_EQ(sent, first);
    }
}

TEST_F(SkfToken, WrongPinsCountDownToTheLockAndTheAdministratorUnlocks) {
    for (Family f : kFamilies) {
        SkfRig r = make(f);
        KeyRig& k = *r.rig;
        SCOPED_TRACE(k.name);
        SKFAPI& s = *r.skf;
        ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);
        const Struct_cosAPPLICATIONINFO info = appInfo("PINS");
        ASSERT_EQ(s.createApplication(k.handle, k.ctx, &info), 0u);
        const Bytes appName = str("PINS");
        _COSAPI_SKF_AppOpenInfo open{};
        ASSERT_EQ(s.openApplication(k.handle, k.ctx, appName.data(), appName.size(), &open), 0u);
        const uint16_t app = open.OpenWord2;
        const Bytes wrong = str("wrong"), user = str("user1234"), admin = str("admin123"), fresh = str("fresh-pin");
        _COSAPI_SKF_PinInfo pi{};
        // Tries: 3, 2 left after one wrong PIN, then 1, then locked.
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, wrong.data(), wrong.size()), COSRet::DEV_PIN_VERIFY_FAIL);
        ASSERT_EQ(s.getPinInfo(k.handle, k.ctx, 1, app, &pi), 0u);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&pi.PinInfoWord);
        // The first byte of PinInfoWord, as it lies in memory, is the maximum try count (3) and
        // the second is the tries left (2).
        EXPECT_EQ(b[0], 3);
        EXPECT_EQ(b[1], 2);
        EXPECT_EQ(pi.PinInfoByte, 1);
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, wrong.data(), wrong.size()), COSRet::DEV_PIN_VERIFY_FAIL);
        // The third wrong PIN uses up the last try, so the answer changes from VERIFY_FAIL to
        // LOCKED.
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, wrong.data(), wrong.size()), COSRet::DEV_PIN_LOCKED);
        // Once the PIN is locked, even the correct PIN is refused.
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, user.data(), user.size()), COSRet::DEV_PIN_LOCKED);
        // A wrong administrator PIN does not unlock and costs a try of its own.
        EXPECT_EQ(s.unlockPin(k.handle, k.ctx, app, wrong.data(), wrong.size(), fresh.data(), fresh.size()),
                  COSRet::DEV_PIN_VERIFY_FAIL);
        // The unlock sets the user PIN to fresh, so the old user PIN fails next.
        ASSERT_EQ(s.unlockPin(k.handle, k.ctx, app, admin.data(), admin.size(), fresh.data(), fresh.size()), 0u);
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, user.data(), user.size()), COSRet::DEV_PIN_VERIFY_FAIL);
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, fresh.data(), fresh.size()), 0u);
        // changePin, then the new PIN works and the old one does not.
        const Bytes next = str("next");
        ASSERT_EQ(s.changePin(k.handle, k.ctx, 1, app, fresh.data(), fresh.size(), next.data(), next.size()), 0u);
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, next.data(), next.size()), 0u);
        EXPECT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, fresh.data(), fresh.size()), COSRet::DEV_PIN_VERIFY_FAIL);
        ASSERT_EQ(s.getPinInfo(k.handle, k.ctx, 1, app, &pi), 0u);
        EXPECT_EQ(pi.PinInfoByte, 0);  // no longer the PIN the application was made with
        // clearSecureState drops the verified state: file writes need the PIN again.
        ASSERT_EQ(s.verifyPin(k.handle, k.ctx, 1, app, next.data(), next.size()), 0u);
        ASSERT_EQ(s.clearSecureState(k.handle, k.ctx, app), 0u);
        _COSAPI_SKF_FileAttr attr{};
        std::memcpy(attr.FileName, "F", 1);
        attr.FileSize = 16;
        // After clearSecureState, createFile asks for the PIN again even though next was verified
        // just before.
        EXPECT_EQ(s.createFile(k.handle, k.ctx, app, &attr), COSRet::DEV_NEED_PIN);
        // Only the wrong administrator PIN counts here: the token saw one MAC that did not check,
        // while wrong user PINs do not add to this counter.
        EXPECT_EQ(r.token->macFailures, 1u);  // the wrong administrator PIN's MAC
    }
}

TEST_F(SkfToken, DeviceKeyChangeAndDeviceRecord) {
    for (Family f : kFamilies) {
        SkfRig r = make(f);
        KeyRig& k = *r.rig;
        SCOPED_TRACE(k.name);
        SKFAPI& s = *r.skf;
        const Bytes cur = tokenDevKey(r);
        Bytes wrongKey = cur;
        // Flipping the low bit of one byte is enough to make devAuth fail.
        wrongKey[0] ^= 1;
        EXPECT_EQ(authenticate(r, wrongKey), COSRet::DEV_PIN_VERIFY_FAIL);
        const Struct_cosAPPLICATIONINFO info = appInfo("X");
        // A failed authentication leaves the device unauthenticated, so creating an application is
        // refused.
        EXPECT_EQ(s.createApplication(k.handle, k.ctx, &info), COSRet::DEV_NEED_PIN);
        ASSERT_EQ(authenticate(r, cur), 0u);
        Bytes next(16);
        for (size_t i = 0; i < 16; ++i) next[i] = uint8_t(0xC0 + i);
        ASSERT_EQ(s.changeDevAuthKey(k.handle, k.ctx, 0x401, cur.data(), 16, next.data(), 16), 0u);
        EXPECT_EQ(tokenDevKey(r), next);
        EXPECT_EQ(authenticate(r, cur), COSRet::DEV_PIN_VERIFY_FAIL);
        ASSERT_EQ(authenticate(r, next), 0u);
        // The plain variant restores the original key while the session is authenticated with
        // next, and the token's stored key follows it back.
        ASSERT_EQ(s.changeDevAuthKey_Plain(k.handle, k.ctx, cur.data(), 16), 0u);
        EXPECT_EQ(tokenDevKey(r), cur);

        const Bytes label = str("VX SKF LABEL");
        ASSERT_EQ(s.setLabel(k.handle, k.ctx, label.data(), label.size()), 0u);
        _COSAPI_SKF_DevInfo dev{};
        ASSERT_EQ(s.getDevInfo(k.handle, k.ctx, &dev), 0u);
        EXPECT_EQ(Bytes(dev.Label, dev.Label + label.size()), label);
        EXPECT_EQ(Bytes(dev.Manufacturer, dev.Manufacturer + 5), str("VXEMU"));
        EXPECT_EQ(dev.SerialNumber[0], 'A');
        // With recordLen forced to 200, the device record in the reply no longer parses and
        // getDevInfo reports RECEIVE_DATA_INVALID.
        r.rig->key.withState([](fpemu::SmartKeyState& st) { st.recordLen = 200; });
        EXPECT_EQ(s.getDevInfo(k.handle, k.ctx, &dev), COSRet::RECEIVE_DATA_INVALID);
    }
}

TEST_F(SkfToken, RawPassThroughHandsBackTheStatusWord) {
    for (Family f : kFamilies) {
        SkfRig r = make(f);
        KeyRig& k = *r.rig;
        SCOPED_TRACE(k.name);
        const Bytes apdu = hex("8026000000000358595A000A");  // open an application that is not there
        // The serial family takes module frames, while the other families take their rig's own raw
        // wrapping; the expected answer, status 6A8B, is wrapped the same way.
        const Bytes req = f == Serial ? fpemu::buildModuleFrame(0, apdu) : k.rawRequest(apdu);
        const Bytes want = f == Serial ? fpemu::buildModuleFrame(0, hex("6A8B")) : k.rawAnswer(hex("6A8B"));
        Bytes out(64);
        size_t n = out.size();
        ASSERT_EQ(r.skf->sendCommand(k.handle, k.ctx, req.data(), req.size(), out.data(), &n), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
        // The token received the bare APDU, so the wrapping was removed on the way in and added
        // again around the answer.
        EXPECT_EQ(k.key.apdus().back(), apdu);
    }
}

TEST_F(SkfToken, SerialKeyEncryptsOnceItsBindingHasAChannelKey) {
    SkfRig r = make(Serial);
    auto* s = static_cast<keytest::SerialRig*>(r.rig.get());
    std::array<uint8_t, 16> key{}, iv{};
    for (size_t i = 0; i < 16; ++i) {
        key[i] = uint8_t(0x20 + i);
        iv[i] = uint8_t(0x90 + i);
    }
    // The line and the binding are given the same SM4-CBC key and IV, so the token side can
    // decrypt what the host encrypts.
    s->line.setChannel(key, iv);
    ASSERT_EQ(s->binding->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), 16, iv.data(), 16), 0u);
    uint8_t rnd[8];
    ASSERT_EQ(r.skf->genRandom(s->handle, s->ctx, rnd, 8), 0u);
    // Setting the key alone does not turn encryption on: until m_cryptInUse points at it, frames
    // go out in the clear.
    EXPECT_EQ(s->line.encryptedFrames(), 0u);
    s->binding->m_cryptInUse = &s->binding->m_crypt;
    ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);  // challenge and devAuth
    // Authentication is two commands, genRandom and devAuth, so exactly two encrypted frames are
    // counted and none is rejected.
    EXPECT_EQ(s->line.encryptedFrames(), 2u);
    EXPECT_EQ(s->line.badFrames(), 0u);
}

TEST_F(SkfToken, Q9D4DrawsOneTagPerCall) {
    SkfRig r = make(Q9D4);
    auto* q = static_cast<Q9D4Rig*>(r.rig.get());
    SKFAPI& s = *r.skf;
    ASSERT_EQ(authenticate(r, tokenDevKey(r)), 0u);
    const Struct_cosAPPLICATIONINFO info = appInfo("Q");
    ASSERT_EQ(s.createApplication(q->handle, q->ctx, &info), 0u);
    const Bytes appName = str("Q");
    _COSAPI_SKF_AppOpenInfo open{};
    ASSERT_EQ(s.openApplication(q->handle, q->ctx, appName.data(), 1, &open), 0u);
    const Bytes pin = str("user1234");
    ASSERT_EQ(s.verifyPin(q->handle, q->ctx, 1, open.OpenWord2, pin.data(), pin.size()), 0u);
    _COSAPI_SKF_FileAttr attr{};
    std::memcpy(attr.FileName, "F", 1);
    attr.FileSize = 9000;
    ASSERT_EQ(s.createFile(q->handle, q->ctx, open.OpenWord2, &attr), 0u);
    const size_t before = q->peer.tags().size();
    Bytes out(8193);
    size_t n = out.size();
    const Bytes fname = str("F");
    // Reading 8193 bytes takes three exchanges with the peer, and each one carries the same tag.
    ASSERT_EQ(s.readFile(q->handle, q->ctx, open.OpenWord2, 0, 8193, fname.data(), 1, out.data(), &n), 0u);
    const std::vector<uint16_t> tags = q->peer.tags();
    ASSERT_EQ(tags.size(), before + 3);
    EXPECT_EQ(tags[before], tags[before + 1]);
    EXPECT_EQ(tags[before], tags[before + 2]);
    // Separate calls draw their own tags (16 calls cannot all collide).
    std::set<uint16_t> distinct(tags.begin(), tags.begin() + before);
    EXPECT_GT(distinct.size(), 1u);
}

}  // namespace

// The SKF cipher, digest and MAC commands against the soft token behind five
// families' real transports (HID key over umockdev, SPI bridge, serial key on
// a pseudo-terminal, vendor-class UKey and its UART cascade). Every result is
// checked against OpenSSL called here: the token's ciphertext equals raw SM4
// of the plaintext, its digests equal raw SM3 / SHA-1 / SHA-256 (with the
// signer value Z worked out here from the SM2 curve constants), its MAC equals
// an SM4 CBC-MAC computed here, whole or in Update/Final parts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "SKFAPI_Family.h"
#include "SkfSoftToken.h"
#include "keys/KeyRigs.h"

namespace {

using keytest::Bytes;
using keytest::hex;
using keytest::KeyRig;

// ---------------------------------------------------------------------------
// The test's own OpenSSL.

Bytes rawCipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    const bool ok = EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) == 1 &&
                    EVP_CIPHER_CTX_set_padding(x, pad) == 1 &&
                    EVP_CipherUpdate(x, out.data(), &n1, in.data(), int(in.size())) == 1 &&
                    EVP_CipherFinal_ex(x, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(x);
    EXPECT_TRUE(ok);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return out;
}

Bytes rawDigest(const EVP_MD* md, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

// SM4 CBC-MAC, ISO/IEC 9797-1 padding method 2 when `pad`.
Bytes rawCbcMac(const Bytes& key, const Bytes& iv, Bytes in, bool pad) {
    if (pad) {
        in.push_back(0x80);
        while (in.size() % 16 != 0) in.push_back(0);
    }
    const Bytes c = rawCipher(EVP_sm4_cbc(), key, iv, in, true, false);
    return c.size() < 16 ? Bytes() : Bytes(c.end() - 16, c.end());
}

// Z = SM3(ENTL || id || a || b || xG || yG || xA || yA) of GM/T 0009.
Bytes signerZ(const Bytes& xy, const Bytes& id) {
    Bytes in = {uint8_t((id.size() * 8) >> 8), uint8_t(id.size() * 8)};
    in.insert(in.end(), id.begin(), id.end());
    for (const char* v : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        const Bytes b = hex(v);
        in.insert(in.end(), b.begin(), b.end());
    }
    in.insert(in.end(), xy.begin(), xy.end());
    return rawDigest(EVP_sm3(), in);
}

Bytes pattern(size_t n, uint8_t mul, uint8_t add) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * mul + add);
    return b;
}

Bytes part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// ---------------------------------------------------------------------------
// One token per family, with an open application, a container and session
// keys put into its store directly.

struct Token {
    std::unique_ptr<KeyRig> rig;
    std::unique_ptr<SKFAPI> skf;
    std::shared_ptr<fpemu::SkfTokenState> state;
    uint16_t app = 0x0101, container = 0x0011;

    uint16_t addKey(uint32_t alg, const Bytes& key) {
        uint16_t id = 0;
        rig->key.withState([&](fpemu::SmartKeyState&) {
            id = state->addSessionKey(state->apps["APP"].containers["CONT"], alg, key);
        });
        return id;
    }
};

using Connect = std::function<_deviceIoHandle*(const std::string&, uint32_t)>;
struct FamilyRow {
    const char* name;
    std::function<void(Token&, usbemu::UsbEmulation&, const Connect&)> make;
};

template <class Api, class Rig>
void attach(Token& t, Rig* rig) {
    t.skf.reset(new Api(rig->binding.get()));
    t.rig.reset(rig);
}

const FamilyRow kFamilies[] = {
    {"HID", [](Token& t, usbemu::UsbEmulation& e,
               const Connect& c) { attach<SKFAPI_SKFKey>(t, new keytest::HidRig(e, c)); }},
    {"SPI", [](Token& t, usbemu::UsbEmulation&, const Connect&) { attach<SKFAPI_SKFSPIKey>(t, new keytest::SpiRig()); }},
    {"serial",
     [](Token& t, usbemu::UsbEmulation&, const Connect&) { attach<SKFAPI_SKFSerial>(t, new keytest::SerialRig()); }},
    {"UKey", [](Token& t, usbemu::UsbEmulation& e,
                const Connect& c) { attach<SKFAPI_SKFUKey>(t, new keytest::UsbKeyRig(e, c, false)); }},
    {"UART UKey", [](Token& t, usbemu::UsbEmulation& e,
                     const Connect& c) { attach<SKFAPI_SKFUartUKey>(t, new keytest::UsbKeyRig(e, c, true)); }},
};

class SkfSymToken : public usbwbftest::UsbWbfTest {
protected:
    // Runs `body` once per family on a fresh token.
    void eachFamily(const std::function<void(Token&, SKFAPI&, KeyRig&)>& body) {
        const Connect conn = [this](const std::string& path, uint32_t type) { return connect(path, type); };
        for (const FamilyRow& f : kFamilies) {
            SCOPED_TRACE(f.name);
            Token t;
            f.make(t, emu, conn);
            ASSERT_NE(t.rig->handle, nullptr);
            t.state = fpemu::installSkfToken(t.rig->key);
            t.rig->key.withState([&](fpemu::SmartKeyState&) {
                fpemu::SkfApp& app = t.state->apps["APP"];
                app.id = t.app;
                app.open = true;
                app.containers["CONT"].id = t.container;
            });
            body(t, *t.skf, *t.rig);
            // Everything the host wrote has reached the key (the serial line's
            // thread may not have read the last write yet): a command a call
            // should not have sent shows in the list.
            ASSERT_TRUE(t.rig->drained());
            apdus.push_back(t.rig->key.apdus());
        }
    }
    // Every family sent the same APDUs.
    void expectSameApdus() {
        for (size_t i = 1; i < apdus.size(); ++i) EXPECT_EQ(apdus[i], apdus[0]) << kFamilies[i].name;
    }
    std::vector<std::vector<Bytes>> apdus;
};

const Bytes kKey = hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = hex("000102030405060708090A0B0C0D0E0F");

// The output of one data command, with a buffer that holds it.
using DataOp = uint32_t (SKFAPI::*)(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                    uint8_t*, size_t*);
Bytes run(Token& t, DataOp op, uint16_t key, const Bytes& in, uint32_t* rv = nullptr) {
    Bytes out(in.size() + 64);
    size_t n = out.size();
    const uint32_t r = (t.skf.get()->*op)(t.rig->handle, t.rig->ctx, t.app, t.container, key,
                                          in.empty() ? nullptr : in.data(), in.size(), out.data(), &n);
    if (rv != nullptr)
        *rv = r;
    else
        EXPECT_EQ(r, 0u);
    out.resize(r == 0 ? n : 0);
    return out;
}

struct Mode {
    const char* name;
    uint32_t alg;
    const EVP_CIPHER* (*cipher)();
    uint32_t padding;
    size_t len;  // plaintext length
};
const Mode kModes[] = {
    {"SM4-CBC padded", 0x402, EVP_sm4_cbc, 1, 100},
    {"SM4-CBC whole blocks", 0x402, EVP_sm4_cbc, 0, 64},
    {"SM4-ECB padded", 0x401, EVP_sm4_ecb, 1, 45},
    {"SM4-ECB whole blocks", 0x401, EVP_sm4_ecb, 0, 48},
    {"SM4-CFB", 0x404, EVP_sm4_cfb128, 0, 37},
    {"SM4-OFB", 0x408, EVP_sm4_ofb, 1, 37},
};

TEST_F(SkfSymToken, CiphersEqualRawSm4InOneCallAndInParts) {
    eachFamily([](Token& t, SKFAPI& s, KeyRig& k) {
        for (const Mode& m : kModes) {
            SCOPED_TRACE(m.name);
            const uint16_t key = t.addKey(m.alg, kKey);
            const Bytes iv = m.alg == 0x401 ? Bytes() : kIv;
            const Bytes plain = pattern(m.len, 13, 7);
            const Bytes want = rawCipher(m.cipher(), kKey, iv, plain, true, m.padding != 0 && m.alg <= 0x402);
            ASSERT_FALSE(want.empty());
            // One call each way.
            ASSERT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, key, m.alg, iv.data(), iv.size(), m.padding,
                                    0),
                      0u);
            EXPECT_EQ(run(t, &SKFAPI::encrypt, key, plain), want);
            ASSERT_EQ(s.decryptInit(k.handle, k.ctx, t.app, t.container, key, m.alg, iv.data(), iv.size(), m.padding,
                                    0),
                      0u);
            EXPECT_EQ(run(t, &SKFAPI::decrypt, key, want), plain);
            // In parts: updates of uneven sizes, the last part with the final.
            ASSERT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, key, m.alg, iv.data(), iv.size(), m.padding,
                                    0),
                      0u);
            Bytes got = run(t, &SKFAPI::encryptUpdate, key, part(plain, 0, 5));
            const Bytes b = run(t, &SKFAPI::encryptUpdate, key, part(plain, 5, 33));
            const Bytes c = run(t, &SKFAPI::encryptFinal, key, part(plain, 33, plain.size()));
            got.insert(got.end(), b.begin(), b.end());
            got.insert(got.end(), c.begin(), c.end());
            EXPECT_EQ(got, want);
            ASSERT_EQ(s.decryptInit(k.handle, k.ctx, t.app, t.container, key, m.alg, iv.data(), iv.size(), m.padding,
                                    0),
                      0u);
            got = run(t, &SKFAPI::decryptUpdate, key, part(want, 0, 17));
            const Bytes d = run(t, &SKFAPI::decryptUpdate, key, part(want, 17, want.size()));
            const Bytes e = run(t, &SKFAPI::decryptFinal, key, {});  // no last part
            got.insert(got.end(), d.begin(), d.end());
            got.insert(got.end(), e.begin(), e.end());
            EXPECT_EQ(got, plain);
        }
    });
    expectSameApdus();
}

TEST_F(SkfSymToken, DigestsEqualRawHashesWholeAndInParts) {
    eachFamily([](Token&, SKFAPI& s, KeyRig& k) {
        const Bytes abc = {'a', 'b', 'c'};
        Bytes out(32);
        size_t n = out.size();
        ASSERT_EQ(s.digestInit(k.handle, k.ctx, 1, 0, nullptr, 0, nullptr, 0), 0u);
        ASSERT_EQ(s.digest(k.handle, k.ctx, 1, abc.data(), abc.size(), out.data(), &n), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
                  hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
        // SM3 of "abc" fed in parts, the last with the final.
        ASSERT_EQ(s.digestInit(k.handle, k.ctx, 1, 0, nullptr, 0, nullptr, 0), 0u);
        ASSERT_EQ(s.digestUpdate(k.handle, k.ctx, abc.data(), 1), 0u);
        ASSERT_EQ(s.digestUpdate(k.handle, k.ctx, abc.data() + 1, 1), 0u);
        n = out.size();
        ASSERT_EQ(s.digestFinal(k.handle, k.ctx, 1, abc.data() + 2, 1, out.data(), &n), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), rawDigest(EVP_sm3(), abc));

        const Bytes msg = pattern(1000, 31, 3);
        const struct {
            uint32_t alg;
            const EVP_MD* (*md)();
        } hashes[] = {{1, EVP_sm3}, {2, EVP_sha1}, {4, EVP_sha256}};
        for (auto hsh : hashes) {
            SCOPED_TRACE(hsh.alg);
            const Bytes want = rawDigest(hsh.md(), msg);
            ASSERT_EQ(s.digestInit(k.handle, k.ctx, hsh.alg, 0, nullptr, 0, nullptr, 0), 0u);
            n = out.size();
            ASSERT_EQ(s.digest(k.handle, k.ctx, hsh.alg, msg.data(), msg.size(), out.data(), &n), 0u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
            ASSERT_EQ(s.digestInit(k.handle, k.ctx, hsh.alg, 0, nullptr, 0, nullptr, 0), 0u);
            ASSERT_EQ(s.digestUpdate(k.handle, k.ctx, msg.data(), 400), 0u);
            ASSERT_EQ(s.digestUpdate(k.handle, k.ctx, msg.data() + 400, 600), 0u);
            n = out.size();
            ASSERT_EQ(s.digestFinal(k.handle, k.ctx, hsh.alg, nullptr, 0, out.data(), &n), 0u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
        }

        // SM3 with a signer identity: the token starts the hash with Z.
        const Bytes xy = pattern(64, 7, 0x21), id = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                     '1', '2', '3', '4', '5', '6', '7', '8'};
        Bytes zm = signerZ(xy, id);
        zm.insert(zm.end(), msg.begin(), msg.end());
        ASSERT_EQ(s.digestInit(k.handle, k.ctx, 1, 256, xy.data(), xy.size(), id.data(), id.size()), 0u);
        n = out.size();
        ASSERT_EQ(s.digest(k.handle, k.ctx, 1, msg.data(), msg.size(), out.data(), &n), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), rawDigest(EVP_sm3(), zm));
        // With SHA-256 the identity is carried but the token does not use it.
        ASSERT_EQ(s.digestInit(k.handle, k.ctx, 4, 256, xy.data(), xy.size(), id.data(), id.size()), 0u);
        n = out.size();
        ASSERT_EQ(s.digest(k.handle, k.ctx, 4, msg.data(), msg.size(), out.data(), &n), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), rawDigest(EVP_sha256(), msg));
    });
    expectSameApdus();
}

TEST_F(SkfSymToken, MacsEqualAnSm4CbcMacWholeAndInParts) {
    eachFamily([](Token& t, SKFAPI& s, KeyRig& k) {
        const uint16_t key = t.addKey(0x410, kKey);
        const Bytes data = pattern(40, 5, 9);
        const Bytes want = rawCbcMac(kKey, kIv, data, true);
        ASSERT_EQ(s.macInit(k.handle, k.ctx, t.app, t.container, key, 0x410, kIv.data(), 16, 1, 0), 0u);
        EXPECT_EQ(run(t, &SKFAPI::mac, key, data), want);
        ASSERT_EQ(s.macInit(k.handle, k.ctx, t.app, t.container, key, 0x410, kIv.data(), 16, 1, 0), 0u);
        ASSERT_EQ(s.macUpdate(k.handle, k.ctx, t.app, t.container, key, data.data(), 17), 0u);
        ASSERT_EQ(s.macUpdate(k.handle, k.ctx, t.app, t.container, key, data.data() + 17, 20), 0u);
        EXPECT_EQ(run(t, &SKFAPI::macFinal, key, part(data, 37, 40)), want);
        // No padding, zero IV (none given): whole blocks only.
        const Bytes blocks = pattern(32, 3, 1);
        ASSERT_EQ(s.macInit(k.handle, k.ctx, t.app, t.container, key, 0x410, nullptr, 0, 0, 0), 0u);
        ASSERT_EQ(s.macUpdate(k.handle, k.ctx, t.app, t.container, key, blocks.data(), blocks.size()), 0u);
        EXPECT_EQ(run(t, &SKFAPI::macFinal, key, {}), rawCbcMac(kKey, Bytes(16, 0), blocks, false));
        ASSERT_EQ(s.macInit(k.handle, k.ctx, t.app, t.container, key, 0x410, nullptr, 0, 0, 0), 0u);
        uint32_t rv = 0;
        run(t, &SKFAPI::mac, key, part(blocks, 0, 31), &rv);
        EXPECT_EQ(rv, COSRet::DATA_LEN_ERROR);  // 6700: a partial block without padding
    });
    expectSameApdus();
}

TEST_F(SkfSymToken, DeviceRefusalsComeBackMapped) {
    eachFamily([](Token& t, SKFAPI& s, KeyRig& k) {
        const uint16_t key = t.addKey(0x402, kKey);
        const Bytes plain = pattern(32, 1, 0);
        uint32_t rv = 0;
        // No Init, or an Init of the other direction: 6985.
        run(t, &SKFAPI::encrypt, key, plain, &rv);
        EXPECT_EQ(rv, COSRet::DEV_STATE_INVALID);
        ASSERT_EQ(s.decryptInit(k.handle, k.ctx, t.app, t.container, key, 0x402, kIv.data(), 16, 1, 0), 0u);
        run(t, &SKFAPI::encryptUpdate, key, plain, &rv);
        EXPECT_EQ(rv, COSRet::DEV_STATE_INVALID);
        // A wrong padding on decryption: 6A80, and the context is gone.
        const Bytes noise = pattern(32, 9, 4);
        run(t, &SKFAPI::decrypt, key, noise, &rv);
        EXPECT_EQ(rv, COSRet::IN_DATA_INVALID);
        run(t, &SKFAPI::decryptFinal, key, {}, &rv);
        EXPECT_EQ(rv, COSRet::DEV_STATE_INVALID);
        // A key id the token does not hold: 6A88; SM1 is not supported: 6A81.
        EXPECT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, uint16_t(key + 100), 0x402, kIv.data(), 16, 1, 0),
                  COSRet::DEV_DATA_NOT_FOUND);
        EXPECT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, key, 0x102, kIv.data(), 16, 1, 0),
                  COSRet::NOT_SUPPORTED);
        EXPECT_EQ(s.macInit(k.handle, k.ctx, t.app, t.container, key, 0x210, kIv.data(), 16, 1, 0),
                  COSRet::NOT_SUPPORTED);
        // A digest without its Init.
        EXPECT_EQ(s.digestUpdate(k.handle, k.ctx, plain.data(), 4), COSRet::DEV_STATE_INVALID);
    });
    expectSameApdus();
}

// A size query runs the command on the device (kept as the interface states
// it): for an update it feeds the input twice, for a final it ends the
// operation.
TEST_F(SkfSymToken, SizeQueriesRunOnTheDevice) {
    eachFamily([](Token& t, SKFAPI& s, KeyRig& k) {
        const uint16_t key = t.addKey(0x402, kKey);
        const Bytes plain = pattern(32, 3, 3);
        ASSERT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, key, 0x402, kIv.data(), 16, 0, 0), 0u);
        size_t n = 0;
        ASSERT_EQ(s.encryptUpdate(k.handle, k.ctx, t.app, t.container, key, plain.data(), plain.size(), nullptr, &n),
                  0u);
        EXPECT_EQ(n, 32u);
        // The call with a buffer gets the continuation of a stream that has
        // seen the input once already.
        Bytes twice = plain;
        twice.insert(twice.end(), plain.begin(), plain.end());
        const Bytes stream = rawCipher(EVP_sm4_cbc(), kKey, kIv, twice, true, false);
        EXPECT_EQ(run(t, &SKFAPI::encryptUpdate, key, plain), part(stream, 32, 64));
        // The final ends the stream (whole blocks, nothing left over); a
        // size query of digestFinal ends the hash, so the call with a buffer
        // finds none.
        Bytes out(31);
        n = out.size();
        EXPECT_EQ(s.encryptFinal(k.handle, k.ctx, t.app, t.container, key, nullptr, 0, out.data(), &n), 0u);
        EXPECT_EQ(n, 0u);
        const Bytes abc = {'a', 'b', 'c'};
        ASSERT_EQ(s.digestInit(k.handle, k.ctx, 1, 0, nullptr, 0, nullptr, 0), 0u);
        n = 0;
        ASSERT_EQ(s.digestFinal(k.handle, k.ctx, 1, abc.data(), abc.size(), nullptr, &n), 0u);
        EXPECT_EQ(n, 32u);
        out.assign(32, 0);
        EXPECT_EQ(s.digestFinal(k.handle, k.ctx, 1, nullptr, 0, out.data(), &n), COSRet::DEV_STATE_INVALID);
        ASSERT_EQ(s.encryptInit(k.handle, k.ctx, t.app, t.container, key, 0x402, kIv.data(), 16, 1, 0), 0u);
        // A buffer one byte short: BUFFER_TOO_SMALL, and the device has run
        // the command all the same (the one-shot has ended the context).
        out.assign(31, 0);
        n = out.size();
        EXPECT_EQ(s.encrypt(k.handle, k.ctx, t.app, t.container, key, plain.data(), plain.size(), out.data(), &n),
                  COSRet::BUFFER_TOO_SMALL);  // 48 bytes with padding
        EXPECT_EQ(n, 31u);
        uint32_t rv = 0;
        run(t, &SKFAPI::encryptFinal, key, {}, &rv);
        EXPECT_EQ(rv, COSRet::DEV_STATE_INVALID);
    });
    expectSameApdus();
}

}  // namespace

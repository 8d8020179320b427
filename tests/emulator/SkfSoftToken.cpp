/*
 * Builds a software security token on top of the smart-key APDU emulator. installSkfToken creates
 * one SkfTokenState shared by every command handler it registers, including those added by the
 * symmetric, ECC and RSA installers. Handlers cover device commands, PINs, applications, files,
 * and containers with certificates. Most protected commands consume the challenge set by 80 50,
 * the get-random command: it is taken once and cleared, so each such command needs a fresh one.
 * Device authentication, PIN verification and an application's open flag gate later commands.
 * Q9D4KeyPeer carries APDUs to a SmartKeyEmulator inside checksummed frames.
 */
#include "SkfSoftToken.h"
#include "SkfTokenSym.h"
#include "SkfTokenRsa.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "SkfTokenEcc.h"

namespace fpemu {

namespace {

using namespace skfwire;

// A name up to its first zero byte.
std::string cName(const uint8_t* p, size_t n) {
    // Stops at n bytes even when no zero byte is found.
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}
// A start at or past the end gives an empty name.
std::string wholeName(const Bytes& b, size_t from) {
    return from <= b.size() ? std::string(b.begin() + from, b.end()) : std::string();
}

// Concatenates the keys in the map's iteration order, each followed by one zero byte. An empty map
// gives no bytes.
template <class Map>
Bytes nameList(const Map& m) {
    Bytes out;
    for (const auto& kv : m) {
        out.insert(out.end(), kv.first.begin(), kv.first.end());
        out.push_back(0);
    }
    return out;
}

// Padding is off, so the input must be whole 16-byte blocks or the final step fails. Any failure,
// including a key that is not 16 bytes, returns an empty result. An empty IV passes null, as ECB
// needs.
Bytes sm4(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx && key.size() == 16 &&
              EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(size_t(n1 + n2));
    return out;
}

// One try of a PIN: the answer and the tries left.
ApduReply pinTry(SkfPin& p, bool& verified, bool right) {
    // A blocked PIN answers 6983 without touching `verified`. A right PIN restores all tries. A
    // wrong one costs one try and reports the tries left in the low nibble, capped at 15: 3 left
    // gives 63C3, 20 left gives 63CF.
    if (p.triesLeft == 0) return sw(0x6983);
    if (right) {
        p.triesLeft = p.maxTries;
        verified = true;
        return okData();
    }
    verified = false;
    --p.triesLeft;
    if (p.triesLeft == 0) return sw(0x6983);
    return sw(uint16_t(0x63C0 | std::min<uint32_t>(p.triesLeft, 15)));
}

// The challenge of this command, used once.
bool takeChallenge(SkfTokenState& t, Bytes& chal) {
    // The first 8 bytes are taken and the challenge is cleared, so any later command that needs
    // one fails until a new get-random.
    if (t.challenge.size() < 8) return false;
    chal.assign(t.challenge.begin(), t.challenge.begin() + 8);
    t.challenge.clear();
    return true;
}

// The MAC is the last 4 data bytes. Every mismatch, including data shorter than 4 bytes, is
// counted in macFailures.
bool macMatches(SkfTokenState& t, const Bytes& key, const Bytes& chal, const Apdu& a) {
    const Bytes mac = skfCommandMac(key, chal, a);
    const bool ok = !mac.empty() && a.data.size() >= 4 && std::equal(mac.begin(), mac.end(), a.data.end() - 4);
    if (!ok) ++t.macFailures;
    return ok;
}

}  // namespace

// The default device key has byte i equal to 0x31 + i, so device authentication works without
// setup.
SkfTokenState::SkfTokenState() {
    for (size_t i = 0; i < devKey.size(); ++i) devKey[i] = uint8_t(0x31 + i);
}

namespace skfwire {

// An unknown id and a closed application give different errors. err is only written on failure.
SkfApp* openApp(SkfTokenState& t, uint16_t id, ApduReply& err) {
    SkfApp* app = t.appById(id);
    if (app == nullptr) {
        err = sw(0x6A8B);
        return nullptr;
    }
    if (!app->open) {
        err = sw(0x698A);
        return nullptr;
    }
    return app;
}

SkfContainer* containerById(SkfApp& app, uint16_t id) {
    for (auto& kv : app.containers)
        if (kv.second.id == id) return &kv.second;
    return nullptr;
}

// Reads a BE16 application id followed by a BE16 container id. Errors from openApp pass through,
// and an unknown container gives 6A91.
SkfContainer* containerOf(SkfTokenState& t, const uint8_t* appAndContainer, ApduReply& err) {
    SkfApp* app = openApp(t, be16(appAndContainer), err);
    if (app == nullptr) return nullptr;
    SkfContainer* c = containerById(*app, be16(appAndContainer + 2));
    if (c == nullptr) err = sw(0x6A91);
    return c;
}

// The six-byte prefix is application id, container id, then the session key id at offset 4.
SkfSessionKey* sessionKeyOf(SkfTokenState& t, const uint8_t* prefix, ApduReply& err) {
    SkfContainer* c = containerOf(t, prefix, err);
    if (c == nullptr) return nullptr;
    auto it = c->sessionKeys.find(be16(prefix + 4));
    if (it == c->sessionKeys.end()) {
        err = sw(0x6A88);
        return nullptr;
    }
    return &it->second;
}

}  // namespace skfwire

// Key ids come from one token-wide counter, not one per container.
uint16_t SkfTokenState::addSessionKey(SkfContainer& c, uint32_t alg, Bytes key) {
    const uint16_t id = nextKeyId++;
    SkfSessionKey& k = c.sessionKeys[id];
    k.alg = alg;
    k.key = std::move(key);
    return id;
}

SkfApp* SkfTokenState::appById(uint16_t id) {
    for (auto& kv : apps)
        if (kv.second.id == id) return &kv.second;
    return nullptr;
}

// The PIN is zero-padded or cut to 16 bytes and hashed with SHA-1. The first 16 of the 20 digest
// bytes become the SM4 key.
Bytes skfPinKey(const Bytes& pin) {
    uint8_t padded[16] = {};
    std::memcpy(padded, pin.data(), std::min<size_t>(pin.size(), 16));
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(padded, sizeof padded, d);
    return Bytes(d, d + 16);
}

Bytes skfSm4(const Bytes& key, const Bytes& in, bool encrypt) { return sm4(EVP_sm4_ecb(), key, {}, in, encrypt); }

// Encrypts the header CLA INS P1 P2 00, a two-byte length of all data, and the data minus its 4
// MAC bytes. This is followed by 80 and zero fill to a 16-byte multiple. The cipher is SM4-CBC
// with the 8 challenge bytes plus 8 zeros as IV. The MAC is the first 4 bytes of the last cipher
// block. For 16 body bytes, 23 bytes plus 80 fill to 32.
Bytes skfCommandMac(const Bytes& key, const Bytes& challenge, const Apdu& a) {
    if (a.data.size() < 4 || challenge.size() < 8) return {};
    const size_t body = a.data.size() - 4;
    Bytes in = {a.cla, a.ins, a.p1, a.p2, 0x00};
    put16(in, uint32_t(a.data.size()));
    in.insert(in.end(), a.data.begin(), a.data.begin() + body);
    in.push_back(0x80);
    in.resize(16 * ((7 + body) / 16 + 1), 0);
    Bytes iv(challenge.begin(), challenge.begin() + 8);
    iv.resize(16, 0);
    const Bytes c = sm4(EVP_sm4_cbc(), key, iv, in, true);
    if (c.size() < 16) return {};
    return Bytes(c.end() - 16, c.end() - 12);
}

// Returns the shared state so tests can preset or inspect it after commands run.
std::shared_ptr<SkfTokenState> installSkfToken(SmartKeyEmulator& key) {
    auto t = std::make_shared<SkfTokenState>();
    using S = SmartKeyState;

    // Device.
    key.setCommand(0x80, 0x50, [t](S&, const Apdu& a) {
        // Returns Le random bytes. Fewer than 8 clears the stored challenge instead of keeping a
        // short one.
        Bytes r(a.le);
        if (!r.empty()) RAND_bytes(r.data(), int(r.size()));
        t->challenge = r.size() >= 8 ? r : Bytes();
        return okData(r);
    });
    key.setCommand(0x80, 0x02, [t](S&, const Apdu& a) {
        if (a.data.size() > 32) return sw(0x6700);
        t->label.assign(a.data.begin(), a.data.end());
        return okData();
    });
    key.setCommand(0x80, 0x04, [t](S& s, const Apdu&) {
        // Fixed-offset info record of recordLen bytes. put clips at the end, so a short record
        // just loses the later fields.
        Bytes r(s.recordLen, 0);
        auto put = [&r](size_t at, const void* p, size_t n) {
            for (size_t i = 0; i < n && at + i < r.size(); ++i) r[at + i] = static_cast<const uint8_t*>(p)[i];
        };
        put(4, "VXEMU", 5);
        put(68, "VXEMU SOFT TOKEN", 16);
        put(132, t->label.data(), t->label.size());
        put(164, s.serial.data(), s.serial.size());
        put(198, s.version.data(), 2);
        const uint8_t alg[4] = {0x00, 0x00, 0x04, 0x01};
        put(212, alg, 4);
        return okData(r);
    });
    key.setCommand(0x80, 0x10, [t](S&, const Apdu& a) {
        // The challenge, zero-padded to 16 bytes, must come back SM4-encrypted under the device
        // key. A mismatch also clears an earlier authentication.
        if (a.p2 != 0) return sw(0x6A86);  // SM4 only
        if (a.data.size() != 16) return sw(0x6700);
        Bytes chal;
        if (!takeChallenge(*t, chal)) return sw(0x6985);
        chal.resize(16, 0);
        const Bytes want = skfSm4(Bytes(t->devKey.begin(), t->devKey.end()), chal, true);
        t->authenticated = want == a.data;
        return t->authenticated ? okData() : sw(0x6300);
    });
    // The challenge is consumed before the authentication check, so a refused call still uses it.
    // The data is the new key encrypted under the current one (16 bytes), then a 4-byte MAC under
    // the current key.
    key.setCommand(0x84, 0x12, [t](S&, const Apdu& a) {
        Bytes chal;
        if (!takeChallenge(*t, chal)) return sw(0x6985);
        if (!t->authenticated) return sw(0x6982);
        if (a.data.size() != 20) return sw(0x6700);
        const Bytes cur(t->devKey.begin(), t->devKey.end());
        if (!macMatches(*t, cur, chal, a)) return sw(0x6988);
        const Bytes next = skfSm4(cur, Bytes(a.data.begin(), a.data.begin() + 16), false);
        if (next.size() != 16) return sw(0x6A80);
        std::copy(next.begin(), next.end(), t->devKey.begin());
        return okData();
    });
    // Sets the device key in the clear, needing only authentication and no challenge.
    key.setCommand(0x80, 0x12, [t](S&, const Apdu& a) {
        if (!t->authenticated) return sw(0x6982);
        if (a.data.size() != 16) return sw(0x6700);
        std::copy(a.data.begin(), a.data.end(), t->devKey.begin());
        return okData();
    });

    // PINs.
    key.setCommand(0x80, 0x18, [t](S&, const Apdu& a) {
        // Data: BE16 application id, then 16 bytes. The expected bytes are 08 00, the challenge,
        // 80 and zeros, encrypted under the PIN key. A blocked PIN is refused before the challenge
        // is taken, so the challenge survives.
        if (a.p2 > 1) return sw(0x6A86);
        if (a.data.size() != 18) return sw(0x6700);
        ApduReply err;
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app == nullptr) return err;
        SkfPin& pin = app->pins[a.p2];
        if (pin.triesLeft == 0) return sw(0x6983);
        Bytes chal;
        if (!takeChallenge(*t, chal)) return sw(0x6985);
        Bytes block(16, 0);
        block[0] = 0x08;
        std::copy(chal.begin(), chal.end(), block.begin() + 2);
        block[10] = 0x80;
        const Bytes want = skfSm4(skfPinKey(Bytes(pin.pin.begin(), pin.pin.end())), block, true);
        return pinTry(pin, app->verified[a.p2], want == Bytes(a.data.begin() + 2, a.data.end()));
    });
    // 84 16 (change, P2 the PIN type) and 84 1A (unblock the user PIN with the
    // administrator PIN): the new PIN encrypted under the key of the PIN that
    // authorises the change.
    auto changePin = [t](const Apdu& a, uint8_t authType, uint8_t targetType) {
        if (a.data.size() != 38) return sw(0x6700);
        ApduReply err;
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app == nullptr) return err;
        SkfPin& auth = app->pins[authType];
        if (auth.triesLeft == 0) return sw(0x6983);
        Bytes chal;
        if (!takeChallenge(*t, chal)) return sw(0x6985);
        const Bytes k = skfPinKey(Bytes(auth.pin.begin(), auth.pin.end()));
        if (!macMatches(*t, k, chal, a)) return pinTry(auth, app->verified[authType], false);
        const Bytes block = skfSm4(k, Bytes(a.data.begin() + 2, a.data.begin() + 34), false);
        if (block.size() != 32 || block[0] != 16 || block[1] != 0 || block[18] != 0x80) return sw(0x6A80);
        // Success also verifies the authorising PIN and restores its tries, before the target PIN
        // is replaced and its tries are reset.
        ApduReply r = pinTry(auth, app->verified[authType], true);
        SkfPin& target = app->pins[targetType];
        std::copy(block.begin() + 2, block.begin() + 18, target.pin.begin());
        target.triesLeft = target.maxTries;
        target.isDefault = false;
        return r;
    };
    key.setCommand(0x84, 0x16, [changePin](S&, const Apdu& a) {
        if (a.p2 > 1) return sw(0x6A86);
        return changePin(a, a.p2, a.p2);
    });
    // Here PIN index 0 authorises a new value for index 1.
    key.setCommand(0x84, 0x1A, [changePin](S&, const Apdu& a) { return changePin(a, 0, 1); });
    key.setCommand(0x80, 0x14, [t](S&, const Apdu& a) {
        if (a.p2 > 1) return sw(0x6A86);
        if (a.data.size() != 2) return sw(0x6700);
        ApduReply err;
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app == nullptr) return err;
        const SkfPin& p = app->pins[a.p2];
        // Each count is cut to one byte.
        return okData({uint8_t(p.maxTries), uint8_t(p.triesLeft), uint8_t(p.isDefault ? 1 : 0)});
    });
    key.setCommand(0x80, 0x1C, [t](S&, const Apdu& a) {
        if (a.data.size() != 2) return sw(0x6700);
        ApduReply err;
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app == nullptr) return err;
        app->verified = {false, false};
        return okData();
    });

    // Applications.
    key.setCommand(0x80, 0x20, [t](S&, const Apdu& a) {
        // Layout: name (32), PIN 0 (16) and its tries (BE32 at 48), PIN 1 (16 at 52) and its tries
        // (at 68), create rights (at 72), two single bytes, then a 16-bit word at 78. Needs device
        // authentication, and ids are never reused after a delete.
        if (a.data.size() != 80) return sw(0x6700);
        if (!t->authenticated) return sw(0x6982);
        const uint8_t* b = a.data.data();
        const std::string name = cName(b, 32);
        if (name.empty()) return sw(0x6A80);
        if (t->apps.count(name)) return sw(0x6A89);
        SkfApp app;
        app.id = t->nextAppId++;
        std::copy(b + 32, b + 48, app.pins[0].pin.begin());
        app.pins[0].maxTries = app.pins[0].triesLeft = be32(b + 48);
        std::copy(b + 52, b + 68, app.pins[1].pin.begin());
        app.pins[1].maxTries = app.pins[1].triesLeft = be32(b + 68);
        app.createRights = be32(b + 72);
        app.extra1 = b[76];
        app.extra2 = b[77];
        app.extraWord = be16(b + 78);
        t->apps[name] = app;
        return okData();
    });
    key.setCommand(0x80, 0x22, [t](S&, const Apdu&) { return okData(nameList(t->apps)); });
    key.setCommand(0x80, 0x24, [t](S&, const Apdu& a) {
        if (!t->authenticated) return sw(0x6982);
        // The name runs up to its first zero byte. The application need not be open or closed.
        return t->apps.erase(cName(a.data.data(), a.data.size())) ? okData() : sw(0x6A8B);
    });
    // Opens by name and answers: create rights (4), the two single bytes, the word (2), the
    // application id (2).
    key.setCommand(0x80, 0x26, [t](S&, const Apdu& a) {
        auto it = t->apps.find(cName(a.data.data(), a.data.size()));
        if (it == t->apps.end()) return sw(0x6A8B);
        SkfApp& app = it->second;
        app.open = true;
        Bytes r;
        put32(r, app.createRights);
        r.push_back(app.extra1);
        r.push_back(app.extra2);
        put16(r, app.extraWord);
        put16(r, app.id);
        return okData(r);
    });
    key.setCommand(0x80, 0x28, [t](S&, const Apdu& a) {
        if (a.data.size() != 2) return sw(0x6700);
        ApduReply err;
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app == nullptr) return err;
        app->open = false;
        app->verified = {false, false};
        return okData();
    });

    // Files: P1 P2 name the application of the single commands; the chunks
    // carry it in their data.
    auto fileApp = [t](uint16_t id, bool write, ApduReply& err) -> SkfApp* {
        SkfApp* app = openApp(*t, id, err);
        if (app != nullptr && write && !app->verified[1]) {
            err = sw(0x6982);
            return nullptr;
        }
        return app;
    };
    key.setCommand(0x80, 0x30, [fileApp](S&, const Apdu& a) {
        if (a.data.size() != 44) return sw(0x6700);
        ApduReply err;
        // The application id is P1 high, P2 low: P1 00, P2 03 gives 3.
        SkfApp* app = fileApp(uint16_t((a.p1 << 8) | a.p2), true, err);
        if (app == nullptr) return err;
        const std::string name = cName(a.data.data(), 32);
        if (name.empty()) return sw(0x6A80);
        if (app->files.count(name)) return sw(0x6A92);
        SkfFile f;
        // Data: name (32), size (BE32 at 32), read and write rights. The file starts as that many
        // zero bytes.
        f.data.assign(be32(a.data.data() + 32), 0);
        f.readRights = be32(a.data.data() + 36);
        f.writeRights = be32(a.data.data() + 40);
        app->files[name] = f;
        return okData();
    });
    key.setCommand(0x80, 0x32, [fileApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = fileApp(uint16_t((a.p1 << 8) | a.p2), true, err);
        if (app == nullptr) return err;
        // Here the whole data is the name, with no zero terminator.
        return app->files.erase(wholeName(a.data, 0)) ? okData() : sw(0x6A82);
    });
    key.setCommand(0x80, 0x34, [fileApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = fileApp(uint16_t((a.p1 << 8) | a.p2), false, err);
        return app == nullptr ? err : okData(nameList(app->files));
    });
    key.setCommand(0x80, 0x36, [fileApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = fileApp(uint16_t((a.p1 << 8) | a.p2), false, err);
        if (app == nullptr) return err;
        auto it = app->files.find(wholeName(a.data, 0));
        if (it == app->files.end()) return sw(0x6A82);
        Bytes r;
        put32(r, uint32_t(it->second.data.size()));
        put32(r, it->second.readRights);
        put32(r, it->second.writeRights);
        return okData(r);
    });
    key.setCommand(0x80, 0x38, [fileApp](S&, const Apdu& a) {
        const Bytes& d = a.data;
        // Data: application id, offset, length, name length, then the name. A name of 5 bytes
        // makes 13 bytes.
        if (d.size() < 8 || d.size() != size_t(8) + be16(d.data() + 6)) return sw(0x6700);
        ApduReply err;
        SkfApp* app = fileApp(be16(d.data()), false, err);
        if (app == nullptr) return err;
        auto it = app->files.find(wholeName(d, 8));
        if (it == app->files.end()) return sw(0x6A82);
        const size_t off = be16(d.data() + 2), len = be16(d.data() + 4);
        const Bytes& f = it->second.data;
        // Reads past the end of the file give 6B00.
        if (off + len > f.size()) return sw(0x6B00);
        return okData(Bytes(f.begin() + off, f.begin() + off + len));
    });
    key.setCommand(0x80, 0x3A, [fileApp](S&, const Apdu& a) {
        const Bytes& d = a.data;
        if (d.size() < 8) return sw(0x6700);
        const size_t n = be16(d.data() + 4);
        // Layout: application id, offset, name length n at 4, the name at 6, then a BE16 data
        // length at 6 + n and the data from 8 + n. The total must be 8 + n + that length.
        if (d.size() < 8 + n || d.size() != 8 + n + size_t(be16(d.data() + 6 + n))) return sw(0x6700);
        ApduReply err;
        SkfApp* app = fileApp(be16(d.data()), true, err);
        if (app == nullptr) return err;
        auto it = app->files.find(std::string(d.begin() + 6, d.begin() + 6 + n));
        if (it == app->files.end()) return sw(0x6A82);
        const size_t off = be16(d.data() + 2), len = d.size() - 8 - n;
        Bytes& f = it->second.data;
        if (off + len > f.size()) return sw(0x6B00);
        std::copy(d.begin() + 8 + n, d.end(), f.begin() + off);
        return okData();
    });

    // Containers and certificates: the application id opens the data.
    auto contApp = [t](const Apdu& a, bool write, ApduReply& err) -> SkfApp* {
        if (a.data.size() < 2) {
            err = sw(0x6700);
            return nullptr;
        }
        SkfApp* app = openApp(*t, be16(a.data.data()), err);
        if (app != nullptr && write && !app->verified[1]) {
            err = sw(0x6982);
            return nullptr;
        }
        return app;
    };
    key.setCommand(0x80, 0x40, [t, contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, true, err);
        if (app == nullptr) return err;
        const std::string name = wholeName(a.data, 2);
        // The name is all data after the application id, 1 to 64 bytes. Container ids come from a
        // token-wide counter.
        if (name.empty() || name.size() > 64) return sw(0x6700);
        if (app->containers.count(name)) return sw(0x6E02);
        SkfContainer c;
        c.id = t->nextContainerId++;
        app->containers[name] = c;
        Bytes r;
        put16(r, c.id);
        return okData(r);
    });
    key.setCommand(0x80, 0x42, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, false, err);
        if (app == nullptr) return err;
        auto it = app->containers.find(wholeName(a.data, 2));
        if (it == app->containers.end()) return sw(0x6A91);
        Bytes r;
        put16(r, it->second.id);
        return okData(r);
    });
    key.setCommand(0x80, 0x44, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, false, err);
        if (app == nullptr) return err;
        if (a.data.size() != 4) return sw(0x6700);
        // Data: application id, then container id.
        return containerById(*app, be16(a.data.data() + 2)) ? okData() : sw(0x6A91);
    });
    key.setCommand(0x80, 0x46, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, false, err);
        return app == nullptr ? err : okData(nameList(app->containers));
    });
    key.setCommand(0x80, 0x48, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, true, err);
        if (app == nullptr) return err;
        // Erasing by name also drops the container's session keys and certificates.
        return app->containers.erase(wholeName(a.data, 2)) ? okData() : sw(0x6A91);
    });
    key.setCommand(0x80, 0x4A, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, false, err);
        if (app == nullptr) return err;
        auto it = app->containers.find(wholeName(a.data, 2));
        if (it == app->containers.end()) return sw(0x6A91);
        // Answers 00, two zero 32-bit words, then whether slot 1 and then slot 0 hold a
        // certificate.
        Bytes r = {0x00};
        put32(r, 0);
        put32(r, 0);
        r.push_back(it->second.certs[1].empty() ? 0 : 1);
        r.push_back(it->second.certs[0].empty() ? 0 : 1);
        return okData(r);
    });
    key.setCommand(0x80, 0x4C, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, true, err);
        if (app == nullptr) return err;
        const Bytes& d = a.data;
        // Data: application id, container id, a slot flag (nonzero means slot 1), a BE32 length at
        // 5, then that many certificate bytes. An import replaces the old certificate.
        if (d.size() < 9 || d.size() != size_t(9) + be32(d.data() + 5)) return sw(0x6700);
        SkfContainer* c = containerById(*app, be16(d.data() + 2));
        if (c == nullptr) return sw(0x6A91);
        c->certs[d[4] ? 1 : 0].assign(d.begin() + 9, d.end());
        return okData();
    });
    key.setCommand(0x80, 0x4E, [contApp](S&, const Apdu& a) {
        ApduReply err;
        SkfApp* app = contApp(a, false, err);
        if (app == nullptr) return err;
        if (a.data.size() != 4) return sw(0x6700);
        SkfContainer* c = containerById(*app, be16(a.data.data() + 2));
        if (c == nullptr) return sw(0x6A91);
        // P1 picks the slot as in import. The answer is a 4-byte length followed by the
        // certificate.
        const Bytes& cert = c->certs[a.p1 ? 1 : 0];
        if (cert.empty()) return sw(0x6A96);
        Bytes r;
        put32(r, uint32_t(cert.size()));
        r.insert(r.end(), cert.begin(), cert.end());
        return okData(r);
    });
    // The symmetric, ECC and RSA handlers share the same state, so session keys and containers
    // pass between them.
    installSkfTokenSym(key, t);
    installSkfTokenEcc(key, t);
    installSkfTokenRsa(key, t);
    return t;
}

// ---------------------------------------------------------------------------

namespace {
// Answer frames use their own four-byte mark, then tag, status, data length, a zeroed checksum
// field and the data. The checksum is the complement of the byte sum taken with that field zero,
// stored high byte first at offsets 10 and 11.
Bytes q9d4Frame(uint16_t tag, uint16_t status, const Bytes& data) {
    Bytes f = {'E', 'F', 'A', 'S'};
    put16(f, tag);
    put16(f, status);
    put16(f, uint32_t(data.size()));
    put16(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    const uint16_t cks = uint16_t(~sum);
    f[10] = uint8_t(cks >> 8);
    f[11] = uint8_t(cks);
    return f;
}
}  // namespace

// Accepts a frame of at least 12 bytes that starts with "SAFE" and holds the BE16 length at 8. The
// checksum must be the complement of the sum of every byte except offsets 10 and 11, extra
// trailing bytes included. A rejected frame queues nothing and returns false.
bool Q9D4KeyPeer::write(const Bytes& frame) {
    if (frame.size() < 12 || !std::equal(frame.begin(), frame.begin() + 4, "SAFE")) return false;
    const size_t n = be16(frame.data() + 8);
    if (12 + n > frame.size()) return false;
    unsigned sum = 0;
    for (size_t i = 0; i < frame.size(); ++i)
        if (i != 10 && i != 11) sum += frame[i];
    if (uint16_t(~sum) != be16(frame.data() + 10)) return false;
    const uint16_t tag = be16(frame.data() + 4);
    // The APDU runs before the lock is taken, so the key emulator is not called under this peer's
    // mutex.
    const Bytes answer = m_key.apdu(Bytes(frame.begin() + 12, frame.begin() + 12 + n));
    std::lock_guard<std::mutex> l(m_mutex);
    m_tags.push_back(tag);
    m_lastTag = tag;
    m_out.push_back(q9d4Frame(tag, 0, answer));
    return true;
}

Bytes Q9D4KeyPeer::read() {
    std::lock_guard<std::mutex> l(m_mutex);
    // With nothing queued, read still returns a frame: status 4, the last tag and no data.
    if (m_out.empty()) return q9d4Frame(m_lastTag, 4, {});
    Bytes f = m_out.front();
    m_out.pop_front();
    return f;
}

std::vector<uint16_t> Q9D4KeyPeer::tags() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_tags;
}

}  // namespace fpemu

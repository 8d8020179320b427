/*
 * Carries out the token's symmetric group: SM4 ciphers and CBC-MACs under stored session keys,
 * plus one running digest. Init commands parse their field with parseInit, build an OpenSSL
 * context and keep it in SymState under the six-byte session-key prefix, so later data commands
 * must send the same prefix. Each one-shot or final command erases its context, and so does an
 * OpenSSL failure partway through. Ciphers and MACs are kept per key, but there is a single
 * digest, so a new digest init discards one in progress.
 */
#include "SkfTokenSym.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <map>

namespace fpemu {

namespace {

using namespace skfwire;

// Deleters free a context whenever its map entry is erased or replaced.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr size_t kBlock = 16;

// A running cipher of one session key.
struct Cipher {
    CipherCtx ctx;
    // Data commands refuse a context that was opened for the other direction.
    bool encrypt = true;
    bool padding = false;
};

// A running CBC-MAC of one session key.
struct Mac {
    CipherCtx ctx;
    Bytes last;  // the last cipher block so far
    // Bytes fed so far, padding included, used to tell whether the input ended on a block
    // boundary.
    size_t total = 0;
    bool padding = false;
};

struct SymState {
    std::map<uint64_t, Cipher> ciphers;
    std::map<uint64_t, Mac> macs;
    // A single digest context for the whole token, with no key prefix.
    MdCtx digest;
};

// The context map key of a six-byte key prefix.
uint64_t slot(const uint8_t* prefix) {
    // Packs the three BE16 fields into 48 bits, so different prefixes never share a slot.
    return (uint64_t(be16(prefix)) << 32) | (uint64_t(be16(prefix + 2)) << 16) | be16(prefix + 4);
}

// The parameters of an Init data field (A4, AC, BC).
struct InitData {
    uint32_t alg = 0;
    Bytes iv;
    bool padding = false;
};

bool parseInit(const Bytes& d, InitData& out) {
    // Layout: six-byte key prefix, BE32 algorithm, BE16 IV length n, n IV bytes, then the BE32
    // padding flag. The total must be exactly 20 + n, for example 36 with a 16-byte IV.
    if (d.size() < 20) return false;
    const size_t n = be16(d.data() + 10);
    if (d.size() != 20 + n) return false;
    out.alg = be32(d.data() + 6);
    out.iv.assign(d.begin() + 12, d.begin() + 12 + n);
    // Any nonzero flag asks for padding.
    out.padding = be32(d.data() + 12 + n) != 0;
    return true;
}

// SM4 in the mode of `alg`; nullptr and the status word otherwise.
const EVP_CIPHER* sm4Mode(uint32_t alg, uint16_t& status) {
    switch (alg) {
        case 0x401: return EVP_sm4_ecb();
        case 0x402: return EVP_sm4_cbc();
        case 0x404: return EVP_sm4_cfb128();
        case 0x408: return EVP_sm4_ofb();
        default: break;
    }
    // For an unknown algorithm, the value with its low byte masked is the family. Families 0x100,
    // 0x200 and 0x400 answer 6A81 and others 6A80, so 0x410 gives 6A81 and 0x1001 gives 6A80.
    const uint32_t family = alg & 0xFFFFFF00;
    status = family == 0x100 || family == 0x200 || family == 0x400 ? 0x6A81 : 0x6A80;
    return nullptr;
}

// A session key usable with SM4 (16 bytes), or the answer why not.
SkfSessionKey* sm4Key(SkfTokenState& t, const Apdu& a, ApduReply& err) {
    if (a.data.size() < 6) {
        err = sw(0x6700);
        return nullptr;
    }
    SkfSessionKey* k = sessionKeyOf(t, a.data.data(), err);
    // SM4 needs exactly 16 key bytes, so keys of other lengths in the store are refused with 6A80.
    if (k != nullptr && k->key.size() != kBlock) {
        err = sw(0x6A80);
        return nullptr;
    }
    return k;
}

ApduReply cipherInit(SkfTokenState& t, SymState& s, const Apdu& a, bool encrypt) {
    ApduReply err;
    SkfSessionKey* k = sm4Key(t, a, err);
    if (k == nullptr) return err;
    InitData init;
    if (!parseInit(a.data, init)) return sw(0x6700);
    uint16_t status = 0;
    const EVP_CIPHER* c = sm4Mode(init.alg, status);
    if (c == nullptr) return sw(status);
    // Only ECB (0x401) goes without an IV. The other three modes need exactly 16 IV bytes.
    const bool needsIv = init.alg != 0x401;
    if (needsIv && init.iv.size() != kBlock) return sw(0x6A80);
    Cipher ci;
    ci.ctx.reset(EVP_CIPHER_CTX_new());
    ci.encrypt = encrypt;
    // Padding applies only to ECB and CBC. The flag is dropped for CFB and OFB.
    ci.padding = init.padding && (init.alg == 0x401 || init.alg == 0x402);
    if (!ci.ctx ||
        EVP_CipherInit_ex(ci.ctx.get(), c, nullptr, k->key.data(), needsIv ? init.iv.data() : nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ci.ctx.get(), ci.padding ? 1 : 0) != 1)
        return sw(0x6F00);
    // Replaces any cipher already running for this key, whichever its direction.
    s.ciphers[slot(a.data.data())] = std::move(ci);
    return okData();
}

// encrypt / decrypt (one-shot), the update and the final commands.
enum class Step { Update, Final, OneShot };

ApduReply cipherData(SkfTokenState& t, SymState& s, const Apdu& a, bool encrypt, Step step) {
    ApduReply err;
    if (sm4Key(t, a, err) == nullptr) return err;
    auto it = s.ciphers.find(slot(a.data.data()));
    // 6985 when no init came first, or when the init was for the other direction.
    if (it == s.ciphers.end() || it->second.encrypt != encrypt) return sw(0x6985);
    Cipher& c = it->second;
    // The data follow the six-byte prefix, which sm4Key has ensured, so n may be zero.
    const size_t n = a.data.size() - 6;
    // Leaves room for the update output plus a final padding block.
    Bytes out(n + 2 * kBlock);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(c.ctx.get(), out.data(), &n1, a.data.data() + 6, int(n)) != 1) {
        s.ciphers.erase(it);
        return sw(0x6F00);
    }
    // Update answers what OpenSSL releases. ECB and CBC hold back partial blocks, and the last
    // block when decrypting with padding, until later calls.
    if (step == Step::Update) {
        out.resize(size_t(n1));
        return okData(out);
    }
    // Copied before the erase, because c goes away with the map entry.
    const bool padding = c.padding;
    const bool ok = EVP_CipherFinal_ex(c.ctx.get(), out.data() + n1, &n2) == 1;
    s.ciphers.erase(it);
    // Bad padding on decryption answers 6A80. Otherwise a failed Final, such as 20 bytes into CBC
    // without padding, answers 6700.
    if (!ok) return sw(!encrypt && padding ? 0x6A80 : 0x6700);
    out.resize(size_t(n1 + n2));
    return okData(out);
}

ApduReply macInit(SkfTokenState& t, SymState& s, const Apdu& a) {
    ApduReply err;
    SkfSessionKey* k = sm4Key(t, a, err);
    if (k == nullptr) return err;
    InitData init;
    if (!parseInit(a.data, init)) return sw(0x6700);
    // Only the SM4 family is checked here; the MAC always uses CBC, whatever mode alg names.
    if ((init.alg & 0xFFFFFF00) != 0x400) return sw(0x6A81);
    if (!init.iv.empty() && init.iv.size() != kBlock) return sw(0x6A80);
    // An empty IV means sixteen zero bytes.
    Bytes iv = init.iv.empty() ? Bytes(kBlock, 0) : init.iv;
    Mac m;
    m.ctx.reset(EVP_CIPHER_CTX_new());
    m.padding = init.padding;
    // last starts at the IV and is answered only after at least one whole block was fed.
    m.last = iv;
    if (!m.ctx || EVP_EncryptInit_ex(m.ctx.get(), EVP_sm4_cbc(), nullptr, k->key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(m.ctx.get(), 0) != 1)
        return sw(0x6F00);
    s.macs[slot(a.data.data())] = std::move(m);
    return okData();
}

bool macFeed(Mac& m, const uint8_t* p, size_t n) {
    Bytes out(n + kBlock);
    int got = 0;
    if (EVP_EncryptUpdate(m.ctx.get(), out.data(), &got, p, int(n)) != 1) return false;
    // The newest whole cipher block is the running MAC. A partial input block stays in the context
    // until a later feed completes it.
    if (got >= int(kBlock)) m.last.assign(out.begin() + got - kBlock, out.begin() + got);
    m.total += n;
    return true;
}

ApduReply macData(SkfTokenState& t, SymState& s, const Apdu& a, Step step) {
    ApduReply err;
    if (sm4Key(t, a, err) == nullptr) return err;
    auto it = s.macs.find(slot(a.data.data()));
    if (it == s.macs.end()) return sw(0x6985);
    Mac& m = it->second;
    if (!macFeed(m, a.data.data() + 6, a.data.size() - 6)) {
        s.macs.erase(it);
        return sw(0x6F00);
    }
    if (step == Step::Update) return okData();
    bool ok = true;
    if (m.padding) {
        // Pads with 0x80 and zeros up to the next boundary, or a whole block when already aligned:
        // 20 bytes fed get 12 more, and 32 get 16.
        Bytes pad(kBlock - m.total % kBlock, 0);
        pad[0] = 0x80;
        ok = macFeed(m, pad.data(), pad.size());
    }
    // Without padding the input must be a nonzero multiple of 16 bytes. Otherwise the answer is
    // 6700, and the MAC is discarded either way.
    const bool whole = m.total != 0 && m.total % kBlock == 0;
    const Bytes mac = m.last;
    s.macs.erase(it);
    if (!ok) return sw(0x6F00);
    if (!whole) return sw(0x6700);
    return okData(mac);
}

// Z of GM/T 0009 for an SM2 public key X || Y and a signer id, from the
// curve parameters OpenSSL holds for SM2.
bool signerZ(const uint8_t* xy, const Bytes& id, Bytes& z) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    Bytes in;
    // Keeping id under 8192 bytes keeps its bit length within BE16: 8191 bytes is 65528 bits. p is
    // fetched but not hashed.
    bool ok = g != nullptr && p && a && b && gx && gy && id.size() < 8192 &&
              EC_GROUP_get_curve(g, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr) == 1;
    if (ok) {
        put16(in, uint32_t(id.size() * 8));
        in.insert(in.end(), id.begin(), id.end());
        for (BIGNUM* v : {a, b, gx, gy}) {
            uint8_t buf[32];
            // Each curve value must fill exactly 32 bytes. Once one fails, ok stays false and Z is
            // not computed.
            ok = ok && BN_bn2binpad(v, buf, 32) == 32;
            in.insert(in.end(), buf, buf + 32);
        }
        in.insert(in.end(), xy, xy + 64);
    }
    z.assign(32, 0);
    unsigned zl = 0;
    ok = ok && EVP_Digest(in.data(), in.size(), z.data(), &zl, EVP_sm3(), nullptr) == 1 && zl == 32;
    for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
    EC_GROUP_free(g);
    return ok;
}

ApduReply digestInit(SymState& s, const Apdu& a) {
    // P2 01 selects SM3, 02 SHA-1 and 03 SHA-256; any other answers 6A86.
    const EVP_MD* md = a.p2 == 1 ? EVP_sm3() : a.p2 == 2 ? EVP_sha1() : a.p2 == 3 ? EVP_sha256() : nullptr;
    if (md == nullptr) return sw(0x6A86);
    Bytes z;
    const Bytes& d = a.data;
    // An empty field starts a plain digest. A key field with SM3 feeds Z first, so the final
    // result is SM3(Z ‖ data).
    if (!d.empty()) {
        // BE32 bits, X || Y, BE32 id length, id.
        if (d.size() < 4 + 64 + 4) return sw(0x6700);
        if (be32(d.data()) != 256) return sw(0x6A80);
        const size_t idLen = be32(d.data() + 68);
        if (d.size() != 72 + idLen) return sw(0x6700);
        // With SHA-1 or SHA-256 the key field is checked but takes no part.
        if (a.p2 == 1 && !signerZ(d.data() + 4, Bytes(d.begin() + 72, d.end()), z)) return sw(0x6F00);
    }
    // Replaces any digest in progress.
    s.digest.reset(EVP_MD_CTX_new());
    if (!s.digest || EVP_DigestInit_ex(s.digest.get(), md, nullptr) != 1 ||
        (!z.empty() && EVP_DigestUpdate(s.digest.get(), z.data(), z.size()) != 1)) {
        s.digest.reset();
        return sw(0x6F00);
    }
    return okData();
}

ApduReply digestData(SymState& s, const Apdu& a, Step step) {
    // 6985 without an init. Each one-shot or final ends the digest, so the next one needs a new
    // init.
    if (!s.digest) return sw(0x6985);
    // Empty data is accepted and adds nothing.
    if (!a.data.empty() && EVP_DigestUpdate(s.digest.get(), a.data.data(), a.data.size()) != 1) {
        s.digest.reset();
        return sw(0x6F00);
    }
    if (step == Step::Update) return okData();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    const bool ok = EVP_DigestFinal_ex(s.digest.get(), out.data(), &n) == 1;
    s.digest.reset();
    if (!ok) return sw(0x6F00);
    out.resize(n);
    return okData(out);
}

}  // namespace

void installSkfTokenSym(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& state) {
    auto s = std::make_shared<SymState>();
    const std::shared_ptr<SkfTokenState> t = state;
    using S = SmartKeyState;

    // Ciphers: A4 .. AA encrypt, AC .. B2 decrypt.
    for (const bool enc : {true, false}) {
        const uint8_t base = enc ? 0xA4 : 0xAC;
        // base, base+2, base+4 and base+6 are init, one-shot, update and final: A4 A6 A8 AA
        // encrypt, AC AE B0 B2 decrypt.
        key.setCommand(0x80, base, [t, s, enc](S&, const Apdu& a) { return cipherInit(*t, *s, a, enc); });
        key.setCommand(0x80, uint8_t(base + 2),
                       [t, s, enc](S&, const Apdu& a) { return cipherData(*t, *s, a, enc, Step::OneShot); });
        key.setCommand(0x80, uint8_t(base + 4),
                       [t, s, enc](S&, const Apdu& a) { return cipherData(*t, *s, a, enc, Step::Update); });
        key.setCommand(0x80, uint8_t(base + 6),
                       [t, s, enc](S&, const Apdu& a) { return cipherData(*t, *s, a, enc, Step::Final); });
    }

    // Digests.
    key.setCommand(0x80, 0xB4, [s](S&, const Apdu& a) { return digestInit(*s, a); });
    // One-shot and final take the same path here: both feed the data, then finish and erase.
    key.setCommand(0x80, 0xB6, [s](S&, const Apdu& a) { return digestData(*s, a, Step::OneShot); });
    key.setCommand(0x80, 0xB8, [s](S&, const Apdu& a) { return digestData(*s, a, Step::Update); });
    key.setCommand(0x80, 0xBA, [s](S&, const Apdu& a) { return digestData(*s, a, Step::Final); });

    // MACs.
    key.setCommand(0x80, 0xBC, [t, s](S&, const Apdu& a) { return macInit(*t, *s, a); });
    key.setCommand(0x80, 0xBE, [t, s](S&, const Apdu& a) { return macData(*t, *s, a, Step::OneShot); });
    key.setCommand(0x80, 0xC0, [t, s](S&, const Apdu& a) { return macData(*t, *s, a, Step::Update); });
    key.setCommand(0x80, 0xC2, [t, s](S&, const Apdu& a) { return macData(*t, *s, a, Step::Final); });
}

}  // namespace fpemu

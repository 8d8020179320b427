/*
 * Installs the token's RSA commands on the emulator. Each handler checks its data field's lengths
 * with the wire helpers, runs one OpenSSL operation through pkeyOp, and answers data or a status
 * word. Key material moves as fixed-width big-endian values listed in kValues. keyValues writes
 * them out and keyFrom rebuilds an EVP_PKEY from them, so both walk the table in the same order.
 * Container key pairs live in an RsaState shared by the handlers and keyed by container id.
 * Session keys go into the token's own store through addSessionKey and sessionKeyOf.
 */
#include "SkfTokenRsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace fpemu {

namespace {

using namespace skfwire;
using PKey = std::shared_ptr<EVP_PKEY>;

// Gives the raw key a deleter so the last shared owner frees it. A null pointer becomes an empty
// PKey, which callers test with !k.
PKey own(EVP_PKEY* p) { return p != nullptr ? PKey(p, EVP_PKEY_free) : PKey(); }

bool okBits(uint32_t bits) { return bits == 1024 || bits == 2048; }

// A key of `bits` from the process-wide pool: two keys per length, handed
// out in turn, each generated on first use. Never freed (reachable).
PKey pooledKey(uint32_t bits) {
    // These statics are heap-allocated and never deleted, so no static destructor runs at exit
    // while a peer thread may still hold the lock.
    static std::mutex* m = new std::mutex;
    static auto* pool = new std::map<uint32_t, std::vector<PKey>>;
    static auto* turn = new std::map<uint32_t, size_t>;
    std::lock_guard<std::mutex> l(*m);
    std::vector<PKey>& v = (*pool)[bits];
    // The per-length counter picks the slot. Calls for 2048 bits get slots 0, 1, 0, 1, and so on,
    // so the third request returns the same key as the first.
    const size_t i = (*turn)[bits]++ % 2;
    if (i >= v.size()) {
        // Generation runs under the lock, so concurrent callers wait rather than touching the
        // vector at the same time.
        PKey k = own(EVP_RSA_gen(bits));
        if (!k) return k;
        v.push_back(k);
    }
    return v[i];
}

// Key values: widths L = bits/8 (n, d), 4 (e), L/2 (the CRT values).
struct ValueSpec {
    const char* name;
    // Selects the width through widthOf.
    int kind;  // 0: L, 1: 4, 2: L/2
};
const ValueSpec kValues[] = {
    {OSSL_PKEY_PARAM_RSA_N, 0},         {OSSL_PKEY_PARAM_RSA_E, 1},         {OSSL_PKEY_PARAM_RSA_D, 0},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, 2},   {OSSL_PKEY_PARAM_RSA_FACTOR2, 2},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, 2},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, 2}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 2},
};
// For 1024 bits, n and d take 128 bytes each, e takes 4, and each CRT value takes 64.
size_t widthOf(int kind, uint32_t bits) { return kind == 0 ? bits / 8 : kind == 1 ? 4 : bits / 16; }
size_t valuesLen(uint32_t bits) {
    size_t n = 0;
    // Sums all eight widths: 128+4+128+5·64 = 580 bytes for 1024 bits, and 256+4+256+5·128 = 1156
    // for 2048.
    for (const ValueSpec& v : kValues) n += widthOf(v.kind, bits);
    return n;
}

// The first `count` values of the key, each at its width.
Bytes keyValues(EVP_PKEY* k, uint32_t bits, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        BIGNUM* bn = nullptr;
        // A value the key lacks, such as d of a public-only key, makes the whole answer empty.
        // Callers turn that into 6F00.
        if (EVP_PKEY_get_bn_param(k, kValues[i].name, &bn) != 1) return {};
        const size_t w = widthOf(kValues[i].kind, bits);
        Bytes b(w);
        // Left-pads with zeros to exactly w bytes, so e = 3 becomes 00 00 00 03. A value wider
        // than w returns negative and empties the answer.
        const int r = BN_bn2binpad(bn, b.data(), int(w));
        // Cleared before it is freed, because d and the factors pass through here.
        BN_clear_free(bn);
        if (r < 0) return {};
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
// The public encoding is n then e: 132 bytes for 1024 bits and 260 for 2048.
Bytes publicEncoding(EVP_PKEY* k, uint32_t bits) { return keyValues(k, bits, 2); }
Bytes privateValues(EVP_PKEY* k, uint32_t bits) { return keyValues(k, bits, 8); }

// A key from the first `count` values at `p` (2: public, 8: key pair).
PKey keyFrom(const uint8_t* p, uint32_t bits, size_t count) {
    // Reads the widths of widthOf from p with no bound of its own, so callers must already have
    // checked that enough bytes follow.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    bool ok = bld != nullptr;
    for (size_t i = 0; ok && i < count; ++i) {
        const size_t w = widthOf(kValues[i].kind, bits);
        // Leading zero bytes are dropped, so values padded by keyValues come back as the same
        // numbers.
        BIGNUM* bn = BN_bin2bn(p, int(w), nullptr);
        p += w;
        ok = bn != nullptr && OSSL_PARAM_BLD_push_BN(bld, kValues[i].name, bn) == 1;
        // Every BIGNUM made is kept and freed only after the params are built, including when a
        // push fails.
        if (bn) bns.push_back(bn);
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* k = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &k, count > 2 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns) BN_clear_free(bn);
    return own(k);
}

// The public-key field at `p`: BE32 bits, then modulus and exponent. `avail`
// bytes are there; `used` receives the field's length.
PKey publicKeyField(const uint8_t* p, size_t avail, uint32_t* bitsOut, size_t* used) {
    // The bit length is read only after four bytes are known to be there. A length other than 1024
    // or 2048, or too few bytes for modulus and exponent, gives an empty key.
    if (avail < 4) return {};
    const uint32_t bits = be32(p);
    if (!okBits(bits) || avail < 4 + bits / 8 + 4) return {};
    *bitsOut = bits;
    *used = 4 + bits / 8 + 4;
    return keyFrom(p + 4, bits, 2);
}

// One EVP_PKEY operation with a padding (signatures over a DigestInfo the
// token builds itself).
enum class Op { Encrypt, Decrypt, Sign, Verify };
// The init step and the padding step share one flag. Verify answers with EVP_PKEY_verify's result;
// the other operations size out to the key's maximum and trim it to what OpenSSL wrote.
bool pkeyOp(EVP_PKEY* k, Op op, int padding, const Bytes& in, Bytes* out, const Bytes* sig = nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    int ok = ctx != nullptr;
    if (ok) {
        switch (op) {
            case Op::Encrypt: ok = EVP_PKEY_encrypt_init(ctx); break;
            case Op::Decrypt: ok = EVP_PKEY_decrypt_init(ctx); break;
            case Op::Sign: ok = EVP_PKEY_sign_init(ctx); break;
            case Op::Verify: ok = EVP_PKEY_verify_init(ctx); break;
        }
    }
    // The flag is true only when init returned exactly 1. A context that could not be made skips
    // every later step.
    ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    if (ok && op == Op::Verify) {
        // For Verify, sig must be given, and out is left untouched.
        ok = EVP_PKEY_verify(ctx, sig->data(), sig->size(), in.data(), in.size()) == 1;
    } else if (ok) {
        // For RSA the output bound is the modulus length, for example 128 bytes for 1024 bits.
        size_t n = size_t(EVP_PKEY_get_size(k));
        out->assign(n, 0);
        switch (op) {
            case Op::Encrypt: ok = EVP_PKEY_encrypt(ctx, out->data(), &n, in.data(), in.size()) == 1; break;
            case Op::Decrypt: ok = EVP_PKEY_decrypt(ctx, out->data(), &n, in.data(), in.size()) == 1; break;
            // Sign signs `in` exactly as given, so the DigestInfo must already be built.
            default: ok = EVP_PKEY_sign(ctx, out->data(), &n, in.data(), in.size()) == 1; break;
        }
        if (ok) out->resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The hash of P2 and the DER prefix of its DigestInfo.
struct Hash {
    const EVP_MD* md;
    const char* prefix;
};
// P2 selects the hash and a hex-text prefix that digestInfoFor turns into bytes. An unknown P2
// gives false.
bool hashOf(uint8_t p2, Hash* h) {
    switch (p2) {
        case 0x01: *h = {EVP_sm3(), "3030300c06082a811ccf5501831105000420"}; return true;
        case 0x02: *h = {EVP_sha1(), "3021300906052b0e03021a05000414"}; return true;
        case 0x03: *h = {EVP_sha256(), "3031300d060960864801650304020105000420"}; return true;
        default: return false;
    }
}

// The DigestInfo the token signs: P1 01 hashes the data, P1 02 takes them as
// the digest. False with the status word to answer.
bool digestInfoFor(const Apdu& a, const uint8_t* data, size_t n, Bytes* info, ApduReply& err) {
    Hash h;
    if (!hashOf(a.p2, &h)) {
        err = sw(0x6A9D);
        return false;
    }
    // The chosen hash's digest length: 32 bytes for SM3 and SHA-256, 20 for SHA-1.
    const size_t dlen = size_t(EVP_MD_get_size(h.md));
    Bytes digest(dlen);
    // With P1 02 the data must be exactly one digest long. For example, SHA-1 with 32 bytes of
    // data answers 6700.
    if (a.p1 == 0x02) {
        if (n != dlen) {
            err = sw(0x6700);
            return false;
        }
        digest.assign(data, data + n);
    } else if (a.p1 != 0x01) {
        err = sw(0x6A86);
        return false;
    } else if (EVP_Digest(data, n, digest.data(), nullptr, h.md, nullptr) != 1) {
        err = sw(0x6F00);
        return false;
    }
    info->clear();
    // Turns the prefix into bytes two hex characters at a time, then appends the digest after it.
    for (const char* p = h.prefix; p[0] != 0 && p[1] != 0; p += 2) {
        const char pair[3] = {p[0], p[1], 0};
        info->push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    }
    info->insert(info->end(), digest.begin(), digest.end());
    return true;
}

// SM4-ECB with PKCS#7 padding removed.
bool sm4EcbDecrypt(const Bytes& key, const uint8_t* in, size_t n, Bytes* out) {
    // Leaves room for n plus one block, since decryption with padding may hold back the last block
    // until Final.
    out->assign(n + 16, 0);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL's default padding stays on, so Final fails on a wrong key or on input that is not
    // whole blocks. The result is then empty.
    const bool ok = ctx != nullptr && key.size() == 16 &&
                    EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx, out->data(), &n1, in, int(n)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // n1 + n2 is the plain length once the padding bytes are removed.
    out->resize(ok ? size_t(n1 + n2) : 0);
    return ok;
}

// The container of a request opening with application and container id,
// with the user PIN verified when `needPin`.
SkfContainer* containerFor(SkfTokenState& t, const Apdu& a, bool needPin, ApduReply& err) {
    // The first four bytes are the application id and the container id, BE16 each. Shorter data
    // answers 6700 before any lookup.
    if (a.data.size() < 4) {
        err = sw(0x6700);
        return nullptr;
    }
    SkfApp* app = openApp(t, be16(a.data.data()), err);
    if (app == nullptr) return nullptr;
    // Checked before the container lookup, so without the verified flag the answer is 6982 even
    // for an unknown container id.
    if (needPin && !app->verified[1]) {
        err = sw(0x6982);
        return nullptr;
    }
    SkfContainer* c = containerById(*app, be16(a.data.data() + 2));
    if (c == nullptr) err = sw(0x6A91);
    return c;
}

struct RsaState {
    // Because keys come from the pool, several containers may hold the same EVP_PKEY.
    std::map<uint16_t, PKey> pairs;  // container id -> its key pair
};

}  // namespace

// Registers nine commands under class 80. t and rsa are captured by value into the handlers, so
// the state lives as long as the emulator keeps those handlers.
void installSkfTokenRsa(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& state) {
    using S = SmartKeyState;
    auto t = state;
    auto rsa = std::make_shared<RsaState>();
    // The handlers run on the transports' peer threads, which may still be
    // winding down when a test ends: each handler releases the thread's
    // OpenSSL state (its random generators, made by key generation, blinding
    // and RAND_bytes) before it returns.
    auto setCommand = [&key](uint8_t ins, SmartKeyEmulator::Handler h) {
        // key is captured by reference, so setCommand is used only while installSkfTokenRsa is
        // running.
        key.setCommand(0x80, ins, [h](S& s, const Apdu& a) {
            ApduReply r = h(s, a);
            OPENSSL_thread_stop();
            return r;
        });
    };

    // 80 52: a key pair of no container, its private values answered.
    setCommand(0x52, [](S&, const Apdu& a) {
        // The data is only the BE16 bit length.
        if (a.data.size() != 2) return sw(0x6700);
        const uint32_t bits = be16(a.data.data());
        if (!okBits(bits)) return sw(0x6A80);
        PKey k = pooledKey(bits);
        if (!k) return sw(0x6F00);
        // Answers all eight values: 580 bytes for 1024 bits, 1156 for 2048.
        Bytes r = privateValues(k.get(), bits);
        if (r.empty()) return sw(0x6F00);
        // A nonzero Le smaller than the answer gives 6700 rather than a cut reply. Le 0, or no Le,
        // accepts any length.
        if (a.hasLe && a.le != 0 && r.size() > a.le) return sw(0x6700);
        return okData(r);
    });
    // 80 54: a key pair in a container, its public key answered.
    setCommand(0x54, [t, rsa](S&, const Apdu& a) {
        ApduReply err;
        SkfContainer* c = containerFor(*t, a, true, err);
        if (c == nullptr) return err;
        // containerFor accepts four bytes, so requests of 4 or 5 bytes get past it and stop here.
        // The BE16 bit length follows the two ids.
        if (a.data.size() != 6) return sw(0x6700);
        const uint32_t bits = be16(a.data.data() + 4);
        if (!okBits(bits)) return sw(0x6A80);
        PKey k = pooledKey(bits);
        if (!k) return sw(0x6F00);
        // Replaces the container's pair with a pooled key that other containers may also hold.
        rsa->pairs[c->id] = k;
        return okData(publicEncoding(k.get(), bits));
    });
    // 80 56: a key pair imported under the container's current pair.
    setCommand(0x56, [t, rsa](S&, const Apdu& a) {
        const Bytes& d = a.data;
        // Layout: two BE16 ids, BE32 algorithm, BE32 wrapped length w, w bytes, BE32 bits, BE32
        // encrypted length e, e bytes. With w = 128 the data must reach 148 bytes before bits and
        // e are read.
        if (d.size() < 12) return sw(0x6700);
        const size_t w = be32(d.data() + 8);
        if (d.size() < 20 + w) return sw(0x6700);
        const uint32_t bits = be32(d.data() + 12 + w);
        const size_t e = be32(d.data() + 16 + w);
        // e must end the field exactly, making the total 20 + w + e.
        if (d.size() != 20 + w + e) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerFor(*t, a, true, err);
        if (c == nullptr) return err;
        // Only algorithm 0x401 is accepted, and it is checked after the PIN and the container.
        if (be32(d.data() + 4) != 0x401) return sw(0x6A99);
        auto cur = rsa->pairs.find(c->id);
        // Unwrapping needs the container's present pair, so an import into a container without one
        // answers 6A95.
        if (cur == rsa->pairs.end()) return sw(0x6A95);
        Bytes sessionKey;
        // The unwrapped key must be exactly 16 bytes to serve as the SM4 key.
        if (!pkeyOp(cur->second.get(), Op::Decrypt, RSA_PKCS1_PADDING, Bytes(d.begin() + 12, d.begin() + 12 + w),
                    &sessionKey) ||
            sessionKey.size() != 16)
            return sw(0x6A9B);
        Bytes values;
        // Bits are checked only after unwrapping. The plain values must be exactly valuesLen long,
        // so for 1024 bits the 580 bytes arrive as 592 encrypted bytes.
        if (!okBits(bits) || !sm4EcbDecrypt(sessionKey, d.data() + 20 + w, e, &values) ||
            values.size() != valuesLen(bits))
            return sw(0x6A80);
        PKey k = keyFrom(values.data(), bits, 8);
        // A pairwise check must pass before the new pair replaces the container's entry. On any
        // failure the old pair stays.
        EVP_PKEY_CTX* check = k ? EVP_PKEY_CTX_new(k.get(), nullptr) : nullptr;
        const bool sound = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
        EVP_PKEY_CTX_free(check);
        if (!sound) return sw(0x6A80);
        rsa->pairs[c->id] = k;
        return okData();
    });
    // 80 58: a signature with the container's pair.
    setCommand(0x58, [t, rsa](S&, const Apdu& a) {
        ApduReply err;
        SkfContainer* c = containerFor(*t, a, true, err);
        if (c == nullptr) return err;
        auto pair = rsa->pairs.find(c->id);
        if (pair == rsa->pairs.end()) return sw(0x6A95);
        Bytes info, sig;
        // Everything after the two ids is message or digest. containerFor guaranteed four bytes,
        // so that length may be zero.
        if (!digestInfoFor(a, a.data.data() + 4, a.data.size() - 4, &info, err)) return err;
        // The signature is bits/8 bytes long.
        if (!pkeyOp(pair->second.get(), Op::Sign, RSA_PKCS1_PADDING, info, &sig)) return sw(0x6A9C);
        return okData(sig);
    });
    // 80 5E: a signature checked with the caller's public key.
    setCommand(0x5E, [](S&, const Apdu& a) {
        const Bytes& d = a.data;
        uint32_t bits = 0;
        size_t used = 0;
        // Layout: public-key field, BE32 data length n, n bytes, BE16 signature length s, s bytes.
        PKey pub = publicKeyField(d.data(), d.size(), &bits, &used);
        if (!pub) return sw(0x6A80);
        if (d.size() < used + 4) return sw(0x6700);
        const size_t n = be32(d.data() + used);
        if (d.size() < used + 6 + n) return sw(0x6700);
        const size_t s = be16(d.data() + used + 4 + n);
        // s must equal the modulus length. For 1024 bits with a 20-byte digest, used is 136 and
        // the field is 136 + 6 + 20 + 128 = 290 bytes.
        if (s != bits / 8 || d.size() != used + 6 + n + s) return sw(0x6700);
        Bytes info;
        ApduReply err;
        if (!digestInfoFor(a, d.data() + used + 4, n, &info, err)) return err;
        // The exact-length check above makes the last s bytes the ones after the BE16.
        const Bytes sig(d.end() - long(s), d.end());
        return pkeyOp(pub.get(), Op::Verify, RSA_PKCS1_PADDING, info, nullptr, &sig) ? okData() : sw(0x6A98);
    });
    // 80 5A: a fresh session key, kept, wrapped under the caller's key.
    setCommand(0x5A, [t](S&, const Apdu& a) {
        const Bytes& d = a.data;
        // Layout: two BE16 ids, BE32 algorithm, then the public-key field. Unlike the key-pair
        // commands, no PIN is needed.
        if (d.size() < 12) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerFor(*t, a, false, err);
        if (c == nullptr) return err;
        const uint32_t alg = be32(d.data() + 4);
        if (alg != 0x401 && alg != 0x402) return sw(0x6A99);
        uint32_t bits = 0;
        size_t used = 0;
        PKey pub = publicKeyField(d.data() + 8, d.size() - 8, &bits, &used);
        // The public-key field must end the data exactly.
        if (!pub || d.size() != 8 + used) return sw(0x6A80);
        Bytes fresh(16), wrapped;
        if (RAND_bytes(fresh.data(), int(fresh.size())) != 1) return sw(0x6F00);
        if (!pkeyOp(pub.get(), Op::Encrypt, RSA_PKCS1_PADDING, fresh, &wrapped)) return sw(0x6A9A);
        Bytes r;
        // The key is stored only after the wrap succeeded, so a failed encryption stores nothing.
        // The answer is the BE16 id, then the wrap: 2 + 128 bytes for a 1024-bit key.
        put16(r, t->addSessionKey(*c, alg, fresh));
        r.insert(r.end(), wrapped.begin(), wrapped.end());
        return okData(r);
    });
    // 80 5C: a session key the token holds, wrapped under the caller's key.
    setCommand(0x5C, [t](S&, const Apdu& a) {
        const Bytes& d = a.data;
        if (d.size() < 6) return sw(0x6700);
        ApduReply err;
        // The first six bytes name the session key, and sessionKeyOf sets the answer when there is
        // none.
        SkfSessionKey* sk = sessionKeyOf(*t, d.data(), err);
        if (sk == nullptr) return err;
        uint32_t bits = 0;
        size_t used = 0;
        PKey pub = publicKeyField(d.data() + 6, d.size() - 6, &bits, &used);
        if (!pub || d.size() != 6 + used) return sw(0x6A80);
        Bytes wrapped;
        // The stored key is wrapped as it is, whatever its length.
        if (!pkeyOp(pub.get(), Op::Encrypt, RSA_PKCS1_PADDING, sk->key, &wrapped)) return sw(0x6A9A);
        if (a.hasLe && a.le != 0 && wrapped.size() > a.le) return sw(0x6700);
        return okData(wrapped);
    });
    // 80 60 / 80 62: raw RSA with the caller's public or private key.
    setCommand(0x60, [](S&, const Apdu& a) {
        const Bytes& d = a.data;
        uint32_t bits = 0;
        size_t used = 0;
        PKey pub = publicKeyField(d.data(), d.size(), &bits, &used);
        // Layout: public-key field, BE32 n, then n bytes.
        if (!pub || d.size() < used + 4) return sw(0x6A80);
        const size_t n = be32(d.data() + used);
        if (d.size() != used + 4 + n) return sw(0x6700);
        // Raw RSA needs a block of the modulus length, for example 128 bytes for 1024 bits. A
        // block not below the modulus makes OpenSSL fail, answered 6A9A.
        if (n != bits / 8) return sw(0x6A80);
        Bytes out;
        if (!pkeyOp(pub.get(), Op::Encrypt, RSA_NO_PADDING, Bytes(d.begin() + long(used + 4), d.end()), &out))
            return sw(0x6A9A);
        return okData(out);
    });
    setCommand(0x62, [](S&, const Apdu& a) {
        const Bytes& d = a.data;
        if (d.size() < 4) return sw(0x6700);
        // Layout: BE32 bits, the eight private values, BE32 n, n bytes. For 1024 bits that is 4 +
        // 580 + 4 + 128 = 716 bytes.
        const uint32_t bits = be32(d.data());
        if (!okBits(bits)) return sw(0x6A80);
        const size_t v = valuesLen(bits);
        if (d.size() < 8 + v) return sw(0x6700);
        const size_t n = be32(d.data() + 4 + v);
        if (d.size() != 8 + v + n) return sw(0x6700);
        if (n != bits / 8) return sw(0x6A80);
        // Values OpenSSL cannot build into a key answer the same 6A9B as a failed decryption.
        PKey k = keyFrom(d.data() + 4, bits, 8);
        Bytes out;
        if (!k || !pkeyOp(k.get(), Op::Decrypt, RSA_NO_PADDING, Bytes(d.begin() + long(8 + v), d.end()), &out))
            return sw(0x6A9B);
        return okData(out);
    });
}

}  // namespace fpemu

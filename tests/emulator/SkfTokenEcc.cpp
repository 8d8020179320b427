/*
 * Carries out the token's SM2 commands as CLA 80 rows of the emulator's command table: key pairs
 * per container, signatures, encryption to outside keys, session-key import and export, and
 * two-step key agreement. The skfsm2 functions wrap OpenSSL's SM2 provider and convert between its
 * DER forms and the token's fixed-width wire forms: X‖Y points, r‖s signatures, and
 * X‖Y‖hash‖cipher ciphertexts. Each row parses its data with a Reader. It looks up the application
 * and container in the shared SkfTokenState, and keeps key pairs and pending agreements in the
 * returned SkfEccState. Session keys made here go into the container through addSessionKey, where
 * the token's other command groups find them by id.
 */
#include "SkfTokenEcc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>

namespace fpemu {

namespace {

using namespace skfwire;

// kBits is the only key length the rows accept, and it is written as the BE32 prefix of every
// public key and signature they answer.
constexpr uint32_t kBits = 256;
// kCoord is one coordinate or scalar, kPoint is X‖Y, and kHash is the SM3 hash field of a
// ciphertext.
constexpr size_t kCoord = 32, kPoint = 64, kHash = 32;

// ---------------------------------------------------------------------------
// SM2 through OpenSSL.

struct Group {
    // A fresh SM2 group and BN_CTX for each call; either may be null, and users test gr.g before
    // relying on it.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bn = BN_CTX_new();
    ~Group() {
        EC_GROUP_free(g);
        BN_CTX_free(bn);
    }
};

// 04 ‖ X ‖ Y of a point, empty when it is not one.
Bytes uncompressed(const Group& gr, const EC_POINT* p) {
    // The 65-byte buffer also rejects the point at infinity: it encodes as a single byte, so the
    // size test fails.
    Bytes out(1 + kPoint);
    if (EC_POINT_point2oct(gr.g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), gr.bn) != out.size())
        return {};
    return out;
}

// Accepts only a 64-byte X‖Y. oct2point rejects points off the curve, and the caller frees the
// returned point.
EC_POINT* pointOf(const Group& gr, const Bytes& xy) {
    if (xy.size() != kPoint) return nullptr;
    Bytes oct = {0x04};
    oct.insert(oct.end(), xy.begin(), xy.end());
    EC_POINT* p = EC_POINT_new(gr.g);
    if (p != nullptr && EC_POINT_oct2point(gr.g, p, oct.data(), oct.size(), gr.bn) != 1) {
        EC_POINT_free(p);
        return nullptr;
    }
    return p;
}

// d × P (P null: the generator), as 04 ‖ X ‖ Y.
Bytes multiply(const Bytes& d, const Bytes* xy) {
    Group gr;
    if (gr.g == nullptr || d.size() != kCoord) return {};
    BIGNUM* k = BN_bin2bn(d.data(), int(d.size()), nullptr);
    EC_POINT* r = EC_POINT_new(gr.g);
    // A null p with xy given means the point was invalid, and the ok test below then fails.
    EC_POINT* p = xy != nullptr ? pointOf(gr, *xy) : nullptr;
    Bytes out;
    const bool ok = k != nullptr && r != nullptr && !BN_is_zero(k) && BN_cmp(k, EC_GROUP_get0_order(gr.g)) < 0 &&
                    (xy == nullptr || p != nullptr) &&
                    (xy == nullptr ? EC_POINT_mul(gr.g, r, k, nullptr, nullptr, gr.bn)
                                   : EC_POINT_mul(gr.g, r, nullptr, p, k, gr.bn)) == 1;
    if (ok) out = uncompressed(gr, r);
    BN_free(k);
    EC_POINT_free(r);
    EC_POINT_free(p);
    return out;
}

// An EVP key of the pair (d may be empty: public only).
EVP_PKEY* evpKey(const Bytes& xy, const Bytes& d) {
    // The public key goes in as 04‖X‖Y; with d empty the key is built as public only. k stays null
    // unless fromdata sets it, so callers test the result.
    if (xy.size() != kPoint) return nullptr;
    Bytes pub = {0x04};
    pub.insert(pub.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* priv = d.empty() ? nullptr : BN_bin2bn(d.data(), int(d.size()), nullptr);
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    if (b != nullptr && c != nullptr && OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) &&
        (priv == nullptr || OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, priv)) &&
        (params = OSSL_PARAM_BLD_to_param(b)) != nullptr && EVP_PKEY_fromdata_init(c) == 1)
        EVP_PKEY_fromdata(c, &k, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    // BN_clear_free wipes the private scalar before freeing it.
    BN_clear_free(priv);
    EVP_PKEY_CTX_free(c);
    return k;
}

Bytes sm3(const Bytes& in) {
    // SM3 output is 32 bytes; the result is empty if the digest call fails.
    Bytes out(32);
    unsigned n = 0;
    if (EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr) != 1) return {};
    return out;
}

// DER: tag, length, content.
void der(Bytes& out, uint8_t tag, const Bytes& content) {
    // Lengths below 0x80 take one byte, up to 0xFF take 81 nn, and larger ones take 82 hi lo. For
    // example, 0x123 bytes of content give 82 01 23, and 200 bytes give 81 C8.
    out.push_back(tag);
    const size_t n = content.size();
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(uint8_t(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(uint8_t(n));
    out.insert(out.end(), content.begin(), content.end());
}

// The content of the next element with `tag` at `at`; false when there is none.
bool derNext(const Bytes& b, size_t& at, uint8_t tag, Bytes& content) {
    // Reads only the forms der writes: a short length, or 81 and 82 long forms. Any other long
    // form is refused.
    if (at + 2 > b.size() || b[at] != tag) return false;
    size_t n = b[at + 1], hdr = 2;
    if (n == 0x81 || n == 0x82) {
        const size_t w = n - 0x80;
        if (at + 2 + w > b.size()) return false;
        n = 0;
        for (size_t i = 0; i < w; ++i) n = (n << 8) | b[at + 2 + i];
        hdr += w;
    } else if (n >= 0x80) {
        return false;
    }
    // The content must lie wholly inside b. On success, at moves past the element, so successive
    // calls walk a SEQUENCE's members.
    if (at + hdr + n > b.size()) return false;
    content.assign(b.begin() + at + hdr, b.begin() + at + hdr + n);
    at += hdr + n;
    return true;
}

// A non-negative INTEGER's content as exactly 32 bytes.
bool fixed32(const Bytes& v, Bytes& out) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0 && v.size() - i > kCoord) ++i;
    if (v.size() - i > kCoord) return false;
    out.assign(kCoord - (v.size() - i), 0);
    out.insert(out.end(), v.begin() + i, v.end());
    return true;
}
// Encodes n big-endian bytes as a DER INTEGER. Leading zeros are dropped, but one byte is kept. A
// 00 is prepended when the top bit is set, so the value stays non-negative: 00 00 85 … becomes 00
// 85 ….
Bytes derInteger(const uint8_t* p, size_t n) {
    Bytes v;
    size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    if (p[i] & 0x80) v.push_back(0);
    v.insert(v.end(), p + i, p + n);
    Bytes out;
    der(out, 0x02, v);
    return out;
}

// The pkey operation of `init` / `op` over `in`.
template <class Init, class Op>
bool pkeyRun(EVP_PKEY* k, Init init, Op op, const Bytes& in, Bytes& out) {
    // The first op call with a null output asks for the size, and the second does the work. out is
    // then cut to the length actually written, since SM2 DER output varies in length. On any
    // failure out is left empty.
    EVP_PKEY_CTX* c = k != nullptr ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    size_t n = 0;
    bool ok = c != nullptr && init(c) == 1 && op(c, nullptr, &n, in.data(), in.size()) == 1;
    if (ok) {
        out.assign(n, 0);
        ok = op(c, out.data(), &n, in.data(), in.size()) == 1;
        out.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

// ---------------------------------------------------------------------------
// Request fields.

struct Reader {
    const Bytes& b;
    size_t at = 0;
    bool ok = true;

    // The failure is sticky: after one short read, every later read returns zero or empty, and
    // done() is false. Testing at against the size first keeps the subtraction from wrapping.
    bool has(size_t n) {
        ok = ok && at <= b.size() && b.size() - at >= n;
        return ok;
    }
    uint16_t u16() { return has(2) ? (at += 2, be16(b.data() + at - 2)) : 0; }
    uint32_t u32() { return has(4) ? (at += 4, be32(b.data() + at - 4)) : 0; }
    Bytes take(size_t n) { return has(n) ? (at += n, Bytes(b.begin() + at - n, b.begin() + at)) : Bytes(); }
    Bytes rest() { return take(b.size() - at); }
    // A BE32 length and that many bytes.
    Bytes counted() { return take(u32()); }
    // The public key wire form of a 256-bit key.
    Bytes publicKey(bool& bitsOk) {
        // The 64 bytes are consumed even when the bit length is wrong. bitsOk is ANDed, so one bad
        // key in a request is enough to fail it.
        bitsOk = u32() == kBits && bitsOk;
        return take(kPoint);
    }
    // Trailing bytes also fail, so the rows answer 6700 for them.
    bool done() const { return ok && at == b.size(); }
};

// Rewrites packed X‖Y‖hash‖C as BE32 256, X‖Y‖hash, BE32 len(C), C. A 16-byte key, packed into 112
// bytes, becomes 4+96+4+16 = 120 bytes.
Bytes wireCipher(const Bytes& packed) {
    Bytes r;
    put32(r, kBits);
    r.insert(r.end(), packed.begin(), packed.begin() + kPoint + kHash);
    put32(r, uint32_t(packed.size() - kPoint - kHash));
    r.insert(r.end(), packed.begin() + kPoint + kHash, packed.end());
    return r;
}

Bytes randomKey() {
    Bytes k(16);
    RAND_bytes(k.data(), int(k.size()));
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace skfsm2 {

// Draws 32 random bytes until multiply accepts them as a scalar in [1, n-1]. The loop ends once
// the pair has been filled from that draw.
SkfEccPair generate() {
    SkfEccPair p;
    Bytes d(kCoord);
    while (p.empty()) {
        RAND_bytes(d.data(), int(d.size()));
        const Bytes pub = multiply(d, nullptr);  // refuses 0 and d >= n
        if (pub.size() == 1 + kPoint) {
            p.d = d;
            p.xy.assign(pub.begin() + 1, pub.end());
        }
    }
    return p;
}

// X‖Y of d×G without the 04 prefix; empty for an invalid scalar.
Bytes publicOf(const Bytes& d) {
    const Bytes pub = multiply(d, nullptr);
    return pub.empty() ? Bytes() : Bytes(pub.begin() + 1, pub.end());
}

// Only the X coordinate of d×P is kept; it is the input to the key agreement's hash.
Bytes sharedX(const Bytes& d, const Bytes& xy) {
    const Bytes r = multiply(d, &xy);
    return r.empty() ? Bytes() : Bytes(r.begin() + 1, r.begin() + 1 + kCoord);
}

bool encrypt(const Bytes& xy, const Bytes& plain, Bytes& packed) {
    EVP_PKEY* k = evpKey(xy, {});
    Bytes d;
    // Empty plaintext is refused before OpenSSL is called.
    const bool ok = !plain.empty() && pkeyRun(k, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plain, d);
    EVP_PKEY_free(k);
    if (!ok) return false;
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }
    Bytes seq, x, y, hash, text, fx, fy;
    size_t at = 0, in = 0;
    if (!derNext(d, at, 0x30, seq) || !derNext(seq, in, 0x02, x) || !derNext(seq, in, 0x02, y) ||
        !derNext(seq, in, 0x04, hash) || !derNext(seq, in, 0x04, text) || !fixed32(x, fx) || !fixed32(y, fy) ||
        hash.size() != kHash)
        return false;
    // packed is X‖Y‖hash‖cipher at fixed widths. x and y are padded by fixed32, so short DER
    // integers still take 32 bytes each.
    packed = fx;
    packed.insert(packed.end(), fy.begin(), fy.end());
    packed.insert(packed.end(), hash.begin(), hash.end());
    packed.insert(packed.end(), text.begin(), text.end());
    return true;
}

bool decrypt(const Bytes& d, const Bytes& packed, Bytes& plain) {
    // At least one cipher byte must follow X‖Y‖hash.
    if (packed.size() <= kPoint + kHash) return false;
    // Rebuilds the DER SEQUENCE that OpenSSL's SM2 decryption reads from the fixed-width fields.
    Bytes seq = derInteger(packed.data(), kCoord);
    const Bytes y = derInteger(packed.data() + kCoord, kCoord);
    seq.insert(seq.end(), y.begin(), y.end());
    der(seq, 0x04, Bytes(packed.begin() + kPoint, packed.begin() + kPoint + kHash));
    der(seq, 0x04, Bytes(packed.begin() + kPoint + kHash, packed.end()));
    Bytes whole;
    der(whole, 0x30, seq);
    // The public half is recomputed from d, so an invalid d gives a null key and a false result.
    EVP_PKEY* k = evpKey(publicOf(d), d);
    const bool ok = pkeyRun(k, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, whole, plain);
    EVP_PKEY_free(k);
    return ok;
}

Bytes signDigest(const Bytes& d, const Bytes& e) {
    EVP_PKEY* k = evpKey(publicOf(d), d);
    Bytes sig;
    // e is signed as given, with no identity hash. Callers that need one pass the output of
    // idDigest.
    const bool ok = pkeyRun(k, EVP_PKEY_sign_init, EVP_PKEY_sign, e, sig);
    EVP_PKEY_free(k);
    // The DER r and s become a fixed 64-byte r‖s.
    Bytes seq, r, s, fr, fs;
    size_t at = 0, in = 0;
    if (!ok || !derNext(sig, at, 0x30, seq) || !derNext(seq, in, 0x02, r) || !derNext(seq, in, 0x02, s) ||
        !fixed32(r, fr) || !fixed32(s, fs))
        return {};
    fr.insert(fr.end(), fs.begin(), fs.end());
    return fr;
}

bool verifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs) {
    // A signature of any length other than 64 is refused before any key is built.
    if (rs.size() != kPoint) return false;
    Bytes seq = derInteger(rs.data(), kCoord);
    const Bytes s = derInteger(rs.data() + kCoord, kCoord);
    seq.insert(seq.end(), s.begin(), s.end());
    Bytes sig;
    der(sig, 0x30, seq);
    EVP_PKEY* k = evpKey(xy, {});
    EVP_PKEY_CTX* c = k != nullptr ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    const bool ok = c != nullptr && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, sig.data(), sig.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
}

Bytes idDigest(const Bytes& xy, const Bytes& id, const Bytes& msg) {
    Group gr;
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    Bytes z;
    // ENTL is the identity's length in bits, as BE16. A 16-byte id gives 00 80.
    put16(z, uint32_t(id.size() * 8));
    z.insert(z.end(), id.begin(), id.end());
    Bytes ab(2 * kCoord);
    // Only a and b of the curve go into the hash; p is fetched and discarded.
    const bool ok = gr.g != nullptr && p && a && b && EC_GROUP_get_curve(gr.g, p, a, b, gr.bn) == 1 &&
                    BN_bn2binpad(a, ab.data(), kCoord) == int(kCoord) &&
                    BN_bn2binpad(b, ab.data() + kCoord, kCoord) == int(kCoord);
    const Bytes g = ok ? uncompressed(gr, EC_GROUP_get0_generator(gr.g)) : Bytes();
    BN_free(p);
    BN_free(a);
    BN_free(b);
    if (g.empty() || xy.size() != kPoint) return {};
    z.insert(z.end(), ab.begin(), ab.end());
    z.insert(z.end(), g.begin() + 1, g.end());
    z.insert(z.end(), xy.begin(), xy.end());
    // The first SM3 gives Z over ENTL‖id‖a‖b‖Gx‖Gy‖Px‖Py. The second hashes Z‖msg into the digest
    // that signDigest takes.
    Bytes m = sm3(z);
    m.insert(m.end(), msg.begin(), msg.end());
    return sm3(m);
}

}  // namespace skfsm2

// ---------------------------------------------------------------------------

std::shared_ptr<SkfEccState> installSkfTokenEcc(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& t) {
    // Key pairs and agreement handles live in e, which each row shares by capture and which is
    // also returned.
    auto e = std::make_shared<SkfEccState>();
    using S = SmartKeyState;
    // Each row drops the OpenSSL state of the thread it ran on once it has
    // answered: the emulator's threads can outlive OpenSSL's clean-up at exit,
    // which would leave their random generators unreachable.
    auto set = [&key](uint8_t ins, SmartKeyEmulator::Handler h) {
        key.setCommand(0x80, ins, [h](S& s, const Apdu& a) {
            ApduReply r = h(s, a);
            OPENSSL_thread_stop();
            return r;
        });
    };

    // The container of a request that needs the user PIN.
    auto signer = [t](const uint8_t* appAndContainer, ApduReply& err) -> SkfContainer* {
        // The first four data bytes are the BE16 application id and BE16 container id. The open
        // application is checked first, then the user PIN (6982), then the container (6A91).
        SkfApp* app = openApp(*t, be16(appAndContainer), err);
        if (app == nullptr) return nullptr;
        if (!app->verified[1]) {
            err = sw(0x6982);
            return nullptr;
        }
        SkfContainer* c = containerById(*app, be16(appAndContainer + 2));
        if (c == nullptr) err = sw(0x6A91);
        return c;
    };

    // Key pairs and public keys.
    set(0x70, [e, signer](S&, const Apdu& a) {
        // Data is exactly the app id, container id and BE32 bit length. Any earlier signing pair
        // of the container is replaced.
        if (a.data.size() != 8) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = signer(a.data.data(), err);
        if (c == nullptr) return err;
        if (be32(a.data.data() + 4) != kBits) return sw(0x6A80);
        // Indexing creates the container's entry on first use.
        SkfEccPair& p = e->keys[c->id].sign;
        p = skfsm2::generate();
        // The answer is the bare 64-byte X‖Y, without the bit-length prefix that 0x88 adds.
        return okData(p.xy);
    });
    set(0x72, [e, signer](S&, const Apdu& a) {
        Reader r{a.data};
        // Layout: app and container ids, version, algorithm, the wrapped key (bits, X‖Y, hash,
        // counted cipher), the encryption public key, and the counted encrypted private key.
        r.take(4);
        r.u32();  // version
        const uint32_t symAlg = r.u32();
        bool bitsOk = true;
        Bytes wrapped = r.publicKey(bitsOk);  // X‖Y of the wrapped key
        const Bytes hash = r.take(kHash);
        const Bytes text = r.counted();
        const Bytes pub = r.publicKey(bitsOk);
        const Bytes encPriv = r.counted();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = signer(a.data.data(), err);
        if (c == nullptr) return err;
        if (!bitsOk) return sw(0x6A80);
        // 0x401 is the only symmetric algorithm this row takes.
        if (symAlg != 0x401) return sw(0x6A99);
        SkfEccKeys& k = e->keys[c->id];
        // The wrapped key is decrypted with the container's signing private key, so a signing pair
        // must exist first.
        if (k.sign.empty()) return sw(0x6A95);
        wrapped.insert(wrapped.end(), hash.begin(), hash.end());
        wrapped.insert(wrapped.end(), text.begin(), text.end());
        Bytes sm4Key;
        // The unwrapped key must be 16 bytes to serve as the SM4 key for the private-key field.
        if (!skfsm2::decrypt(k.sign.d, wrapped, sm4Key) || sm4Key.size() != 16) return sw(0x6A9B);
        if (encPriv.size() != kCoord && encPriv.size() != 2 * kCoord) return sw(0x6700);
        const Bytes field = skfSm4(sm4Key, encPriv, false);
        // The private scalar is the last 32 bytes of the decrypted field. For a 64-byte field it
        // is bytes 32..63.
        const Bytes d(field.end() - kCoord, field.end());
        // The pair is stored only when d really yields the public key the request carries.
        if (skfsm2::publicOf(d) != pub) return sw(0x6A80);
        k.enc.d = d;
        k.enc.xy = pub;
        return okData();
    });
    set(0x88, [t, e](S&, const Apdu& a) {
        if (a.data.size() != 4) return sw(0x6700);
        ApduReply err;
        // containerOf does not ask for the user PIN, so public keys can be read without it.
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        const SkfEccKeys& k = e->keys[c->id];
        // Nonzero p1 selects the signing pair; zero selects the encryption pair.
        const SkfEccPair& p = a.p1 != 0 ? k.sign : k.enc;
        if (p.empty()) return sw(0x6A95);
        Bytes r;
        put32(r, kBits);
        r.insert(r.end(), p.xy.begin(), p.xy.end());
        return okData(r);
    });

    // Signatures.
    set(0x74, [e, signer](S&, const Apdu& a) {
        // With p1 = 1 the data is hashed with the signer's public key and a counted id; with p1 =
        // 2 it is signed as the digest it already is.
        if (a.p1 != 1 && a.p1 != 2) return sw(0x6A86);
        Reader r{a.data};
        r.take(4);
        const Bytes id = a.p1 == 1 ? r.counted() : Bytes();
        // rest() takes everything left, so done() here only reflects the earlier reads.
        const Bytes data = r.rest();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = signer(a.data.data(), err);
        if (c == nullptr) return err;
        const SkfEccPair& p = e->keys[c->id].sign;
        if (p.empty()) return sw(0x6A95);
        const Bytes rs = skfsm2::signDigest(p.d, a.p1 == 1 ? skfsm2::idDigest(p.xy, id, data) : data);
        if (rs.empty()) return sw(0x6A9C);
        Bytes out;
        put32(out, kBits);
        out.insert(out.end(), rs.begin(), rs.end());
        return okData(out);
    });
    set(0x76, [](S&, const Apdu& a) {
        // Needs no token state: the public key, counted digest and r‖s all come from the request.
        Reader r{a.data};
        bool bitsOk = true;
        const Bytes pub = r.publicKey(bitsOk);
        const Bytes data = r.counted();
        const Bytes sig = r.take(kPoint);
        if (!r.done()) return sw(0x6700);
        if (!bitsOk) return sw(0x6A80);
        return skfsm2::verifyDigest(pub, data, sig) ? okData() : sw(0x6A98);
    });

    // Session-key export under a caller's public key.
    set(0x78, [t](S&, const Apdu& a) {
        Reader r{a.data};
        r.take(4);
        bool bitsOk = true;
        const Bytes pub = r.publicKey(bitsOk);
        const uint32_t alg = r.u32();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        if (!bitsOk) return sw(0x6A80);
        // The random 16-byte key is stored in the container only after encryption to the caller's
        // key succeeds. The answer is the wire ciphertext followed by the BE16 key id.
        Bytes k = randomKey(), packed;
        if (!skfsm2::encrypt(pub, k, packed)) return sw(0x6A9A);
        Bytes out = wireCipher(packed);
        put16(out, t->addSessionKey(*c, alg, std::move(k)));
        return okData(out);
    });
    set(0x80, [t](S&, const Apdu& a) {
        Reader r{a.data};
        // The first six bytes name the session key through sessionKeyOf. The caller's public key
        // follows them.
        r.take(6);
        bool bitsOk = true;
        const Bytes pub = r.publicKey(bitsOk);
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfSessionKey* k = sessionKeyOf(*t, a.data.data(), err);
        if (k == nullptr) return err;
        if (!bitsOk) return sw(0x6A80);
        Bytes packed;
        if (!skfsm2::encrypt(pub, k->key, packed)) return sw(0x6A9A);
        return okData(wireCipher(packed));
    });

    // External keys.
    set(0x7A, [](S&, const Apdu& a) {
        // Encrypts the caller's own counted data to the caller's key; no container or PIN is
        // involved.
        Reader r{a.data};
        bool bitsOk = true;
        const Bytes pub = r.publicKey(bitsOk);
        const Bytes plain = r.counted();
        if (!r.done()) return sw(0x6700);
        if (!bitsOk) return sw(0x6A80);
        Bytes packed;
        if (!skfsm2::encrypt(pub, plain, packed)) return sw(0x6A9A);
        return okData(wireCipher(packed));
    });
    set(0x7C, [](S&, const Apdu& a) {
        Reader r{a.data};
        // The caller supplies the private scalar with the ciphertext; the answer is BE32 length ‖
        // plaintext.
        const bool bitsOk = r.u32() == kBits;
        const Bytes d = r.take(kCoord);
        Bytes packed = r.take(kPoint + kHash);
        const Bytes text = r.counted();
        if (!r.done()) return sw(0x6700);
        if (!bitsOk) return sw(0x6A80);
        packed.insert(packed.end(), text.begin(), text.end());
        Bytes plain;
        if (!skfsm2::decrypt(d, packed, plain)) return sw(0x6A9B);
        Bytes out;
        put32(out, uint32_t(plain.size()));
        out.insert(out.end(), plain.begin(), plain.end());
        return okData(out);
    });
    set(0x7E, [](S&, const Apdu& a) {
        Reader r{a.data};
        // The data is signed as a digest with the supplied scalar. The answer is a bare r‖s,
        // without a bit-length prefix.
        const bool bitsOk = r.u32() == kBits;
        const Bytes d = r.take(kCoord);
        const Bytes data = r.counted();
        if (!r.done()) return sw(0x6700);
        if (!bitsOk) return sw(0x6A80);
        const Bytes rs = skfsm2::signDigest(d, data);
        return rs.empty() ? sw(0x6A9C) : okData(rs);
    });

    // Key agreement.
    auto agreedKey = [](const Bytes& d, const Bytes& otherTemp, const Bytes& sponsorId, const Bytes& responderId) {
        // Both sides reach the same key. The responder computes x(dB·TA) and the sponsor x(dA·TB),
        // both the X of dA·dB·G. Both hash it with the sponsor id first, then the responder id,
        // and keep the first 16 SM3 bytes.
        Bytes in = skfsm2::sharedX(d, otherTemp);
        if (in.empty()) return in;
        in.insert(in.end(), sponsorId.begin(), sponsorId.end());
        in.insert(in.end(), responderId.begin(), responderId.end());
        const Bytes h = sm3(in);
        return Bytes(h.begin(), h.begin() + 16);
    };
    set(0x82, [t, e](S&, const Apdu& a) {
        Reader r{a.data};
        r.take(4);
        const uint32_t alg = r.u32();
        const Bytes id = r.counted();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        // Handles count up per SkfEccState and name the agreement that 0x86 finishes.
        const uint32_t handle = e->nextHandle++;
        SkfAgreement& g = e->agreements[handle];
        g.container = c->id;
        g.alg = alg;
        // Only the temporary pair enters the key; no static key is read by this row.
        g.temp = skfsm2::generate();
        g.sponsorId = id;
        Bytes out;
        put32(out, kBits);
        out.insert(out.end(), g.temp.xy.begin(), g.temp.xy.end());
        // The answer is bits ‖ temporary X‖Y ‖ BE32 handle.
        put32(out, handle);
        return okData(out);
    });
    set(0x84, [t, agreedKey](S&, const Apdu& a) {
        Reader r{a.data};
        r.take(4);
        const uint32_t alg = r.u32();
        bool bitsOk = true;
        // The sponsor's static public key is read for the layout and its bit check, then
        // discarded.
        r.publicKey(bitsOk);
        const Bytes sponsorTemp = r.publicKey(bitsOk);
        const Bytes ownId = r.counted();
        const Bytes sponsorId = r.counted();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        if (!bitsOk) return sw(0x6A80);
        const SkfEccPair temp = skfsm2::generate();
        // The ids go to agreedKey in sponsor-then-responder order, the same order 0x86 uses.
        Bytes k = agreedKey(temp.d, sponsorTemp, sponsorId, ownId);
        if (k.empty()) return sw(0x6A80);
        Bytes out;
        put32(out, kBits);
        out.insert(out.end(), temp.xy.begin(), temp.xy.end());
        // The key id is answered here as BE32, after bits and the responder's temporary X‖Y.
        put32(out, t->addSessionKey(*c, alg, std::move(k)));
        return okData(out);
    });
    set(0x86, [t, e, agreedKey](S&, const Apdu& a) {
        Reader r{a.data};
        r.take(4);
        const uint32_t handle = r.u32();
        bool bitsOk = true;
        r.publicKey(bitsOk);
        const Bytes responderTemp = r.publicKey(bitsOk);
        const Bytes responderId = r.counted();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        if (!bitsOk) return sw(0x6A80);
        auto it = e->agreements.find(handle);
        // A handle from another container answers the same as an unknown handle.
        if (it == e->agreements.end() || it->second.container != c->id) return sw(0x6A88);
        // The agreement is copied and erased before derivation, so each handle is used once, even
        // when derivation then fails.
        const SkfAgreement g = it->second;
        e->agreements.erase(it);
        Bytes k = agreedKey(g.temp.d, responderTemp, g.sponsorId, responderId);
        if (k.empty()) return sw(0x6A80);
        Bytes out;
        put32(out, t->addSessionKey(*c, g.alg, std::move(k)));
        return okData(out);
    });

    // Session keys.
    set(0xA0, [t, e](S&, const Apdu& a) {
        Reader r{a.data};
        r.take(4);
        const uint32_t alg = r.u32();
        const Bytes blob = r.counted();
        if (!r.done()) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        // The ECC layout: bits, X‖Y, hash, a cipher length that ends the blob.
        Reader w{blob};
        const bool bitsOk = w.u32() == kBits;
        Bytes packed = w.take(kPoint + kHash);
        const Bytes text = w.counted();
        if (!w.done() || !bitsOk) return sw(0x6A80);
        const SkfEccPair& p = e->keys[c->id].enc;
        if (p.empty()) return sw(0x6A95);
        packed.insert(packed.end(), text.begin(), text.end());
        Bytes k;
        // The session key is unwrapped with the container's encryption private key, which 0x72
        // installs.
        if (!skfsm2::decrypt(p.d, packed, k)) return sw(0x6A9B);
        Bytes out;
        put16(out, t->addSessionKey(*c, alg, std::move(k)));
        return okData(out);
    });
    // Takes a plain key of 1 to 32 bytes. With counted it is a BE32 length and the key; otherwise
    // it is everything after the algorithm.
    auto plainKey = [t](const Apdu& a, bool counted) {
        Reader r{a.data};
        r.take(4);
        const uint32_t alg = r.u32();
        Bytes k = counted ? r.counted() : r.rest();
        if (!r.done() || k.empty() || k.size() > 32) return sw(0x6700);
        ApduReply err;
        SkfContainer* c = containerOf(*t, a.data.data(), err);
        if (c == nullptr) return err;
        Bytes out;
        put16(out, t->addSessionKey(*c, alg, std::move(k)));
        return okData(out);
    };
    set(0xA2, [plainKey](S&, const Apdu& a) { return plainKey(a, true); });
    set(0x8C, [plainKey](S&, const Apdu& a) { return plainKey(a, false); });
    set(0xC4, [t](S&, const Apdu& a) {
        // The data is the six-byte session-key prefix; its last two bytes are the key id.
        if (a.data.size() != 6) return sw(0x6700);
        ApduReply err;
        if (sessionKeyOf(*t, a.data.data(), err) == nullptr) return err;
        // The key is looked up first, so an unknown id answers the lookup's error and nothing is
        // erased.
        containerOf(*t, a.data.data(), err)->sessionKeys.erase(be16(a.data.data() + 4));
        return okData();
    });
    return e;
}

}  // namespace fpemu

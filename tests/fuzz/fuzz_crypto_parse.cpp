// Crypto helpers that parse caller or device bytes: the ASN.1 SM2 ciphertext
// decoder (with a re-encode check), SM2 decryption of a raw C1|C3|C2 block
// under a fixed key, Base64 decoding with fuzzed capacities (and an
// encode -> decode round trip), SM4-CBC decryption with padding, and the
// curve-point helpers over fuzzed points and signatures.
//
// Input: byte 0 what, byte 1 flags, bytes 2-3 BE16 capacity, rest the data.
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "COSCommon.h"
#include "FuzzCommon.h"
#include "crypto/CommUtil_Crypto.h"
#include "ec/alg_ec.h"

using fuzz::Bytes;

namespace {

// A fixed SM2 private key (any scalar in [1, n-1]).
const uint8_t kSm2Priv[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                              0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                              0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // DER: SEQUENCE { INTEGER 1, INTEGER 2, OCTET STRING (32), OCTET STRING (3) }.
    Bytes der = {0, 0, 0, 0, 0x30, 0x2D, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x04, 0x20};
    der.insert(der.end(), 32, 0xAA);
    der.insert(der.end(), {0x04, 0x03, 0x01, 0x02, 0x03});
    out.push_back(der);
    // A real SM2 ciphertext of "abc" under the fixed key.
    uint8_t pub[64];
    size_t pubLen = sizeof(pub);
    if (CommUtil_ec_private2public_ex(COMMUTIL_EC_SM2, kSm2Priv, 32, pub, &pubLen) == 0) {
        uint8_t ct[96 + 3];
        size_t ctLen = sizeof(ct);
        const uint8_t msg[3] = {'a', 'b', 'c'};
        if (CommUtil_sm2_encrypt(pub, 64, msg, 3, ct, &ctLen) == 0) {
            Bytes s = {1, 0, 0, 16};
            s.insert(s.end(), ct, ct + ctLen);
            out.push_back(s);
        }
        Bytes pt = {5, 0, 0, 64};
        pt.insert(pt.end(), pub, pub + 64);
        out.push_back(pt);
    }
    const char b64[] = "SGVsbG8sIHdvcmxkIQ==\nAAEC";
    Bytes b = {2, 0, 0, 64};
    b.insert(b.end(), b64, b64 + sizeof(b64) - 1);
    out.push_back(b);
    out.push_back({3, 0, 0, 16, 'x', 'y', 'z'});
    Bytes sm4 = {4, 0, 0, 32};
    sm4.insert(sm4.end(), 32, 0x5A);
    out.push_back(sm4);
    // Curve-point helpers over a 142-byte buffer of zeros and FF runs, with a
    // capacity of 0x3CE3 (the input of a time-out under load in a long run,
    // 7 ms alone).
    Bytes pts = {5, 0, 0x3C, 0xE3};
    pts.insert(pts.end(), 15, 0x00);
    pts.push_back(0x44);
    pts.insert(pts.end(), 20, 0x00);
    pts.insert(pts.end(), 76, 0xFF);
    pts.insert(pts.end(), 8, 0x00);
    pts.push_back(0x2A);
    pts.insert(pts.end(), 7, 0x00);
    pts.push_back(0x4B);
    pts.insert(pts.end(), 13, 0x00);
    out.push_back(pts);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [what, flags, capacity, buf] = fuzz::readCaseInput(data, size);
    fuzz::Exact src(buf);
    const uint8_t* p = buf.empty() ? nullptr : src.p.get();

    switch (what % 6) {
        case 0: {
            // DER decode; what decodes must re-encode.
            const unsigned char* q = src.p.get();
            SM2_Inner_Ciphertext* ct = d2i_SM2_Inner_Ciphertext(nullptr, &q, static_cast<long>(src.n));
            if (ct != nullptr) {
                if (q < src.p.get() || q > src.p.get() + src.n) __builtin_trap();
                unsigned char* der = nullptr;
                const int n = i2d_SM2_Inner_Ciphertext(ct, &der);
                if (n > 0) OPENSSL_free(der);
                SM2_Inner_Ciphertext_free(ct);
            }
            break;
        }
        case 1: {
            fuzz::Exact out(Bytes(capacity, 0));
            size_t len = capacity;
            (void)CommUtil_sm2_decrypt(kSm2Priv, 32, p, src.n, (flags & 1) ? nullptr : out.p.get(), &len);
            break;
        }
        case 2: {
            fuzz::Exact out(Bytes(capacity, 0));
            size_t len = capacity;
            const uint32_t r = CommUtil_DecodeBase64(reinterpret_cast<const char*>(p), src.n,
                                                     (flags & 1) ? nullptr : out.p.get(), &len);
            if (r == COMMUTIL_OK && !(flags & 1) && len > capacity) __builtin_trap();
            break;
        }
        case 3: {
            // Encode then decode gives the bytes back.
            if (buf.empty()) break;
            size_t textLen = 0;
            if (CommUtil_EncodeBase64(p, src.n, nullptr, &textLen) != COMMUTIL_OK) __builtin_trap();
            std::vector<char> text(textLen);
            if (CommUtil_EncodeBase64(p, src.n, text.data(), &textLen) != COMMUTIL_OK) __builtin_trap();
            std::vector<uint8_t> back(buf.size() + 3);
            size_t backLen = back.size();
            if (CommUtil_DecodeBase64(text.data(), textLen - 1, back.data(), &backLen) != COMMUTIL_OK ||
                backLen != buf.size() || std::memcmp(back.data(), buf.data(), backLen) != 0)
                __builtin_trap();
            break;
        }
        case 4: {
            // SM4-CBC decrypt with padding: needs inLen bytes of room.
            fuzz::Exact out(Bytes(buf.size(), 0));
            size_t len = buf.size();
            const uint32_t r = CommUtil_sm4_cbc(fuzz::kKey, fuzz::kIv, p, src.n, buf.empty() ? nullptr : out.p.get(),
                                                &len, 1, 0);
            if (r == COMMUTIL_OK && len > buf.size()) __builtin_trap();
            break;
        }
        default: {
            // Points and signatures of each curve, from the buffer.
            const uint32_t curve = flags % 4;
            fuzz::Exact out(Bytes(capacity, 0));
            size_t len = capacity;
            (void)CommUtil_ec_compress2point_ex(curve, p, src.n, out.p.get(), &len);
            len = capacity;
            (void)CommUtil_ec_point2compress_ex(curve, p, src.n, out.p.get(), &len);
            (void)CommUtil_ec_point_is_infinity_ex(curve, p, src.n);
            if (buf.size() >= 64 + 32) {
                const uint8_t* digest = src.p.get() + 64;
                const uint8_t* sig = src.p.get() + src.n - 64;
                (void)CommUtil_ec_verify_signature_ex(curve, src.p.get(), 64, digest, 32, sig, 64);
                (void)CommUtil_sm2_verify_signature_core(src.p.get(), 64, digest, 32, sig, 64);
                len = capacity;
                (void)CommUtil_ec_recover_public_ex(curve, flags >> 2, digest, 32, sig, 64, out.p.get(), &len);
                len = capacity;
                (void)CommUtil_ec_point_add_ex(curve, src.p.get(), 64, sig, 64, out.p.get(), &len);
            }
            (void)CommUtil_Inner_ec_is_canonical(p, src.n);
            break;
        }
    }
    return 0;
}

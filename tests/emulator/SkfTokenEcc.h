// SKF soft token, ECC commands and session keys: SM2 key pairs per container,
// signatures, session-key export and import, the external-key operations and
// the key agreement, carried out with the token's own OpenSSL calls, and the
// session-key store commands (import, set, destroy).
//
// What the token chooses where the host only carries bytes:
//   - SM2 only: bit length 256 (other values 6A80), X‖Y 64 bytes, a private
//     key 32 bytes, r‖s 64 bytes. Ciphers are OpenSSL's SM2 (SM3) with
//     C1 = X‖Y, C3 = the hash, C2 = the cipher bytes.
//   - Each container has a signing and an encryption key pair.
//     genECCKeyPair (80 70) makes the signing pair and answers its X‖Y.
//     importECCKeyPair (80 72) loads the encryption pair: the wrapped key is
//     an SM2 cipher of a 16-byte SM4 key under the container's signing
//     public key; the encrypted private key is SM4-ECB (algorithm 0x401, no
//     padding) of the 32-byte private key, or of a 64-byte field holding it
//     in its last 32 bytes; the public key must be the private key's (6A80).
//     Both need the user PIN (6982).
//   - exportPublicKey (80 88): P1 nonzero the signing key, 0 the encryption
//     key; 6A95 while that pair is missing.
//   - eccSignData (80 74), user PIN needed: P1 2 signs the data as the digest
//     e; P1 1 signs e = SM3(Z ‖ data), Z = SM3(ENTL ‖ id ‖ a ‖ b ‖ xG ‖ yG ‖
//     X ‖ Y) of the signer id and the signing public key (the id-based
//     digest of SM2 signatures), computed here by hand.
//   - eccVerify (80 76) and extECCSign (80 7E) take the data as the digest e.
//     A signature that does not verify: 6A98.
//   - eccExportSessionKey (80 78): 16 fresh random bytes, kept as a session
//     key of the given algorithm in the container, answered as an SM2 cipher
//     under the given public key followed by the key id.
//     eccExportSessionKeyEx (80 80) wraps the session key of that id.
//   - importSessionKey (80 A0): the ECC layout (bits 256 and a cipher length
//     that ends the field) is unwrapped with the container's encryption
//     private key (6A95 none, 6A9B it does not decrypt); the plain layout is
//     an RSA-wrapped key, which this token cannot unwrap (6A80).
//     importSymmKey (80 A2) and setSymmKey (80 8C) keep the key as given
//     (1 to 32 bytes, else 6700); all three answer the key id (BE16).
//     destroySessionKey (80 C4) releases one (6A88 none of that id).
//   - Key agreement, from the two temporary keys alone (the containers' own
//     keys take no part): generateAgreementDataWithECC (80 82) makes the
//     sponsor's temporary pair and answers it with a handle (1, 2, ... per
//     token); generateAgreementDataAndKeyWithECC (80 84) makes the
//     responder's temporary pair and agrees at once; generateKeyWithECC
//     (80 86) finishes the sponsor's side with the handle (6A88 unknown, or
//     of another container; used once). Both sides keep
//     key = SM3(x ‖ sponsor id ‖ responder id)[0..16), x the X coordinate of
//     the own temporary private key times the other side's temporary public
//     key, as a session key of the first step's algorithm; the key id field
//     is answered as BE32 with its upper half 0.
//   - 6700 for a data field whose lengths do not add up, 6A9A/6A9B/6A9C when
//     an encryption, a decryption or a signature fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "SkfSoftToken.h"

namespace fpemu {

// An SM2 key pair as bytes: private key d (32) and public X‖Y (64).
struct SkfEccPair {
    Bytes d, xy;
    bool empty() const { return xy.empty(); }
};

struct SkfEccKeys {
    SkfEccPair sign, enc;
};

struct SkfAgreement {
    uint16_t container = 0;
    uint32_t alg = 0;
    SkfEccPair temp;
    Bytes sponsorId;
};

struct SkfEccState {
    std::map<uint16_t, SkfEccKeys> keys;  // by container id (unique per token)
    std::map<uint32_t, SkfAgreement> agreements;
    uint32_t nextHandle = 1;
};

// Installs the ECC and session-key rows beside the token's others.
std::shared_ptr<SkfEccState> installSkfTokenEcc(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& t);

// The token's SM2, for tests that check its answers from outside. Packed
// ciphers are X‖Y ‖ hash ‖ cipher bytes.
namespace skfsm2 {
SkfEccPair generate();
Bytes publicOf(const Bytes& d);  // empty for an invalid private key
bool encrypt(const Bytes& xy, const Bytes& plain, Bytes& packed);
bool decrypt(const Bytes& d, const Bytes& packed, Bytes& plain);
Bytes signDigest(const Bytes& d, const Bytes& e);  // r‖s, empty on failure
bool verifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs);
// e = SM3(Z ‖ msg) of the id and the public key.
Bytes idDigest(const Bytes& xy, const Bytes& id, const Bytes& msg);
// X of d × (the point X‖Y); empty on failure.
Bytes sharedX(const Bytes& d, const Bytes& xy);
}  // namespace skfsm2

}  // namespace fpemu

// SKF soft token, RSA group: key pairs per container, signatures, session
// keys wrapped under a caller's public key and the external-key operations,
// carried out with the token's own OpenSSL calls.
//
// What the token chooses where the host only carries bytes:
//   - Key lengths 1024 and 2048 bits (others 6A80). Generated keys come from
//     a small process-wide pool per length (two keys, handed out in turn), so
//     a test binary generates each key once.
//   - Public-key encoding (genRSAKeyPair's answer and the k key bytes of every
//     public-key field): modulus (bits/8 bytes) then the public exponent
//     (4 bytes), big-endian; anything else 6A80.
//   - Private-key values (genExtRSAKey's answer, extRSAPriKeyOperation's
//     request, the plaintext of importRSAKeyPair): n (L), e (4), d (L), p, q,
//     d mod (p-1), d mod (q-1), q^-1 mod p (L/2 each), big-endian, L = bits/8.
//   - One key pair per container: genRSAKeyPair and importRSAKeyPair replace
//     it, RSASignData signs with it (6A95 none). Both need the user PIN
//     verified (6982).
//   - importRSAKeyPair: the wrapped key is a 16-byte SM4 key encrypted
//     (PKCS#1 v1.5) under the container's current pair; the private key is
//     the values above, PKCS#7-padded, SM4-ECB under that key (algorithm
//     0x401, else 6A99). A wrong wrap 6A9B, values that do not make a key
//     6A80.
//   - Signatures: PKCS#1 v1.5 with the DigestInfo of the hash in P2 (01 SM3,
//     02 SHA-1, 03 SHA-256, else 6A9D). P1 01: the data are the message, the
//     token hashes them; P1 02: the data are the digest (its length, else
//     6700). RSAVerify answers 9000 or 6A98.
//   - Session-key export: a fresh 16-byte key (algorithm 0x401 or 0x402, else
//     6A99) kept in the container's session-key store; wrapped (and re-wrapped
//     by the Ex form) with PKCS#1 v1.5 encryption under the caller's key.
//   - External operations: raw RSA (no padding) on data of exactly bits/8
//     bytes; a failure 6A9A (public) or 6A9B (private).
#pragma once

#include <memory>

#include "SkfSoftToken.h"

namespace fpemu {

void installSkfTokenRsa(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& state);

}  // namespace fpemu

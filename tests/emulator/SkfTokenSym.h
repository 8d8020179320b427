// SKF soft token, symmetric group: the cipher, digest and MAC commands of an
// SKF smart key as rows of the smart-key emulator's command table, carried
// out with the token's own OpenSSL calls over the session keys of the
// token's store (SkfContainer::sessionKeys).
//
// What the token chooses where the host only carries bytes:
//   - Ciphers (Init A4 encrypt / AC decrypt): SM4 in ECB 0x401, CBC 0x402,
//     CFB 0x404 (128-bit feedback; the feedback bit length is not looked at)
//     and OFB 0x408, with the session key's 16 bytes. CBC, CFB and OFB need a
//     16-byte IV; ECB ignores the IV. Padding type 1 is PKCS#7 in ECB and CBC
//     (CFB and OFB need none). SM1 and SSF33 identifiers answer 6A81 (not
//     supported), any other value 6A80.
//   - One cipher context per session key: an Init replaces it, encrypt /
//     decrypt and the final commands end it, a data command of the other
//     direction or without an Init answers 6985. A final or one-shot that
//     leaves a partial block without padding answers 6700; a wrong padding on
//     decryption 6A80. Both end the context.
//   - MAC (Init BC, then BE one-shot or C0 updates and C2): SM4 CBC-MAC under
//     the session key, IV the 16 bytes given or zeros when none is given;
//     padding type 1 is ISO/IEC 9797-1 method 2 (80 then zeros up to the next
//     block, always added), 0 none (the data must fill whole blocks, else
//     6700). The MAC is the last cipher block, 16 bytes. Only SM4 identifiers
//     (0x4xx) are accepted (6A81 others). The MAC context is per session key
//     and separate from the cipher context.
//   - Digests (B4 Init with P2 01 SM3, 02 SHA-1, 03 SHA-256, else 6A86; then
//     B6 one-shot or B8 updates and BA): one hash context per token. With
//     SM3 and a signer identity (BE32 bits 256, X and Y of 32 bytes each,
//     BE32 id length, the id) the token computes the SM2 signer value
//     Z = SM3(ENTL || id || a || b || xG || yG || xA || yA) itself and starts
//     the hash with it; with SHA-1 or SHA-256 the identity is ignored. An
//     identity of another layout answers 6700 (6A80 for bits other than 256).
//     Digest commands without an Init answer 6985.
//   - Status words: 6A88 no session key of that id, 6700 a data field too
//     short for its layout, 6A80 a key that is not 16 bytes or an IV of the
//     wrong length.
#pragma once

#include <memory>

#include "SkfSoftToken.h"

namespace fpemu {

// Installs the symmetric group's command rows on `key` over `state` (the
// token made by installSkfToken).
void installSkfTokenSym(SmartKeyEmulator& key, const std::shared_ptr<SkfTokenState>& state);

}  // namespace fpemu

// Frame codec of the HID e-wallets (BaseAPIEx_HIDEWallet). Once a channel
// key is agreed, APDUs and byte streams travel in an AES-256-CBC envelope:
//
//   BE16 n | n bytes | p bytes of value p, p = (16 - (n + 2) mod 16) mod 16
//
// encrypted with cipher padding off under the key record's m_key[0..31] and
// m_iv[0..15]. Opening checks the length field against what was decrypted
// and every pad byte against the pad count (mod 256); pads of 16 bytes or
// more are accepted.
//
// Accepted sets, in dispatch order:
//   UKEY, UKEYEX          serialised APDU, enveloped with a key record; answer = data, SW1 SW2
//   UKEYEX_LITTLEENDIAN   serialised APDU, never enveloped
//   BINSTREAM             the bytes, enveloped with a key record; answer = the (opened) bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "BareFrameRules.h"

class CmdProtocal_HIDEWallet : public BareFrame::RoutedCodec {
public:
    static constexpr size_t KEY_LEN = 32;
    static constexpr size_t IV_LEN = 16;

    CmdProtocal_HIDEWallet();
    ~CmdProtocal_HIDEWallet() override;

    // Null out asks for the size; a short *outLen gets the size and
    // BUFFER_TOO_SMALL. An empty input: ARGUMENTBAD; above 65535 bytes:
    // DATA_LEN_ERROR.
    static uint32_t encryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out,
                                size_t* outLen);
    // Null out asks for a size (the input's); a capacity below the input's
    // size gets it and BUFFER_TOO_SMALL. A bad envelope: RECEIVE_DATA_INVALID.
    static uint32_t decryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t inLen,
                                uint8_t* out, size_t* outLen);

    static uint32_t wrapCmd_UKey(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    static uint32_t unwrapCmd_UKey(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
    static uint32_t wrapCmd_BinStream(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                      size_t* ioLen);
    static uint32_t unwrapCmd_BinStream(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                        CmdSet* answer);
};

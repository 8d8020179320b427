// Frame codec of the vendor-class USB binding (BaseAPIEx_WBFKey).
//
// Three wire formats live here, and the CRC-16 every module codec shares:
//   tag frame          H | BE16 P | payload            (H = "VXRD" C0 by default)
//   module frame       EF 01 FF FF 00 | flag | BE16 N | body | CRC-16 (high byte first)
//                      flag 01: body is SM4-CBC/PKCS#7 ciphertext under the key record
//   lock-module packet EF 01 | address(4) | id | BE16 M | content | BE16 sum
// CRC-16 is CRC-16/KERMIT (reflected 0x1021, init 0, no final XOR) over the
// body as sent; the sum adds bytes 6 .. end of content modulo 65536.
//
// Accepted sets, in dispatch order: UKEYEX, BINSTREAM, SMODULEBIN, SMODULE,
// PUREBINSTREAM, UKEYEX2, UARTUKEYEX, LOCKMODULE, LOCKMODULEBIN.
//
// Every length field of an answer is checked against the bytes received
// before anything is copied; a frame whose lengths do not fit the 16-bit
// fields is refused (DATA_LEN_ERROR), never truncated. Serialised commands,
// frames and bodies are built in WipedBuffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CmdProtocal.h"
#include "WipedBuffer.h"

class CmdSet_APDU;

class CmdProtocal_WBFKey : public CmdProtocal {
public:
    CmdProtocal_WBFKey();
    ~CmdProtocal_WBFKey() override;

    // `param` must be a record with send and receive headers
    // (ProtocalParam_WBFKey; the SPI-bridge codec passes its own).
    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

    // Per-kind operations (UKeyEx also serves UKeyEx2).
    uint32_t wrapCmd_UKeyEx(const ProtocalParam_Headers* param, const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_BinStream(const ProtocalParam_Headers* param, const CmdSet* command, uint8_t* out,
                               size_t* ioLen);
    uint32_t wrapCmd_SModuleBin(const ProtocalParam_Headers* param, const CmdSet* command, uint8_t* out,
                                size_t* ioLen);
    uint32_t wrapCmd_SModule(const CmdCryptParam* crypt, const ProtocalParam_Headers* param, const CmdSet* command,
                             uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_PureBinStream(const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_UartUKeyEx(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_LockModule(const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t wrapCmd_LockModuleBin(const CmdSet* command, uint8_t* out, size_t* ioLen);

    uint32_t unwrapCmd_UKeyEx(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_BinStream(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen,
                                 CmdSet* answer);
    uint32_t unwrapCmd_SModuleBin(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen,
                                  CmdSet* answer);
    uint32_t unwrapCmd_SModule(const CmdCryptParam* crypt, const ProtocalParam_Headers* param, const uint8_t* in,
                               size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_PureBinStream(const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_UartUKeyEx(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                  const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_LockModule(const uint8_t* in, size_t inLen, CmdSet* answer);
    uint32_t unwrapCmd_LockModuleBin(const uint8_t* in, size_t inLen, CmdSet* answer);

    // CRC-16 of the module frame (KERMIT table, init 0).
    static uint16_t crc16_calc(const uint8_t* data, size_t len);
    // 16-bit sum of a lock-module packet's bytes.
    static uint16_t sum16_calc(const uint8_t* data, size_t len);

    // Module frame around `body` (encrypted with SM4-CBC when `crypt` is
    // given). DATA_LEN_ERROR when the body does not fit the length field.
    // `Bytes` is WipedBuffer (the library's own frames) or
    // std::vector<uint8_t> (a caller's copy).
    template <class Bytes>
    static uint32_t buildModuleFrame(const CmdCryptParam* crypt, const uint8_t* body, size_t bodyLen,
                                     Bytes& frame);
    // Checks one module frame of `len` bytes (sync, N against len, non-empty
    // body, CRC) and returns its plaintext body (decrypted when flagged).
    // With a key record a plaintext frame is refused (RECEIVE_DATA_INVALID).
    template <class Bytes>
    static uint32_t parseModuleFrame(const CmdCryptParam* crypt, const uint8_t* frame, size_t len, Bytes& body);

    // The pieces of the two above, for codecs that build or read a frame in
    // place: the body length as sent for `bodyLen` bytes of plaintext
    // (ARGUMENTBAD for a key record that cannot be used, DATA_LEN_ERROR
    // beyond the length field); the module frame around the plaintext that
    // lies at `frame` + 8 already (encrypted where it lies; `n` bytes of body
    // as sent, room for them and the CRC); the checks of an answer frame,
    // giving its body as sent and whether it is encrypted; the decryption of
    // such a body into `out` (room for n + 16 bytes).
    static uint32_t moduleBodyLen(const CmdCryptParam* crypt, size_t bodyLen, size_t* n);
    static uint32_t writeModuleFrame(const CmdCryptParam* crypt, size_t bodyLen, size_t n, uint8_t* frame);
    static uint32_t checkModuleFrame(const CmdCryptParam* crypt, const uint8_t* frame, size_t len,
                                     const uint8_t** body, size_t* n, bool* encrypted);
    static uint32_t decryptModuleBody(const CmdCryptParam* crypt, const uint8_t* body, size_t n, uint8_t* out,
                                      size_t* outLen);
    // Module commands and answers (CmdSet_SModule) built and read in place,
    // with no buffer of their own: the module frame of `cmd` + `data` at
    // `frame` (n from moduleBodyLen for 1 + dataLen bytes); the status byte
    // and data of a checked answer body into `answer` (decrypted first when
    // `encrypted`; the plaintext passes through the stack for short answers
    // and is wiped there).
    static uint32_t writeModuleCommand(const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t dataLen,
                                       size_t n, uint8_t* frame);
    static uint32_t storeModuleAnswer(const CmdCryptParam* crypt, const uint8_t* body, size_t n, bool encrypted,
                                      CmdSet_SModule* answer);
    // The set as a module command (command byte and data) or a module
    // answer, or null; a set of the module kind's own class is taken as one
    // without a run-time type check.
    static const CmdSet_CmdData* asModuleCommand(const CmdSet* s);
    static CmdSet_SModule* asModuleAnswer(CmdSet* s);

private:
    // The serialized APDU of `command`, checked for a tag frame under `param`
    // (ARGUMENTBAD when an argument is missing or the command is no APDU).
    static uint32_t apduPayload(const ProtocalParam_Headers* param, const CmdSet* command, const size_t* ioLen,
                                WipedBuffer& bytes);
    // The tag head of a payload of `p` bytes (DATA_LEN_ERROR beyond the
    // length field): with no `out` only the frame's length in *ioLen; else
    // BUFFER_TOO_SMALL when the frame does not fit, or the head written and
    // the frame's length in *total.
    static uint32_t tagHeadOut(const ProtocalParam_Headers* param, size_t p, uint8_t* out, size_t* ioLen,
                               size_t* total);
    static uint32_t tagFrameOut(const ProtocalParam_Headers* param, const uint8_t* payload, size_t payloadLen,
                                const uint8_t* trailer, size_t trailerLen, uint8_t* out, size_t* ioLen);
    // Checks the receive header and the payload length field; gives the
    // payload and its length (never past inLen).
    static uint32_t tagFrameIn(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen, size_t minLen,
                               const uint8_t** payload, size_t* payloadLen);
};

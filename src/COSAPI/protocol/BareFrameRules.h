// Frame rules shared by the codecs that carry frames without the vendor-class
// tag header (serial lines, HID reports): the module frame with its CRC-16
// and optional SM4-CBC body, caller-built module frames and lock packets
// completed with their CRC or sum, and raw byte streams. Built on the
// vendor-class codec's frame, CRC and sum helpers (CmdProtocal_WBFKey), so
// each format has one implementation.
//
// Each family codec is a RoutedCodec: a table of FrameRoute rows (one per
// accepted set name, in the family's dispatch order) whose operations come
// from here or from the family's own variants.
//
// Every unwrap checks its length fields against the bytes received before
// reading or copying anything. Frames and bodies are built in WipedBuffers:
// they carry PINs, keys and plaintext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet.h"
#include "WipedBuffer.h"

namespace BareFrame {

// One accepted command set of a codec: its name and its two operations.
struct FrameRoute {
    const char* name;
    uint32_t (*wrap)(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    uint32_t (*unwrap)(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
};

// A codec made of a route table (given in the family's dispatch order, with
// static storage): name dispatch, where a null set gives ARGUMENTBAD and a
// name not in the table PROTOCOL_CMDSET_UNSUPPORT. The parameter record is
// not read.
class RoutedCodec : public CmdProtocal {
public:
    uint32_t wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command, uint8_t* out,
                     size_t* ioLen) override;
    uint32_t unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in, size_t inLen,
                       CmdSet* answer) override;

protected:
    template <size_t N>
    RoutedCodec(const char* name, const FrameRoute (&routes)[N]) : m_routes(routes), m_count(N)
    {
        static_assert(N <= MAX_ROUTES, "a route table longer than MAX_ROUTES");
        m_name = name;
        takeKinds();
    }

private:
    static constexpr size_t MAX_ROUTES = 16;
    const FrameRoute* find(const CmdSet* set) const;
    // The kind of each route's name, taken once when the codec is made.
    void takeKinds();
    const FrameRoute* m_routes;
    size_t m_count;
    CmdSetKind m_kinds[MAX_ROUTES] = {};
};

// --- wrapping (output rule of CmdSet_CopyOut)

// Module frame around `body` (SM4-CBC and flag 01 when `crypt` is given).
uint32_t wrapModuleBody(const CmdCryptParam* crypt, const uint8_t* body, size_t bodyLen, uint8_t* out,
                        size_t* ioLen);
// CmdSet_SModule: module frame whose body is m_cmd then m_data.
uint32_t wrapSModule(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
// Stream sets: m_data as given (an empty stream gives an empty frame; a
// length without data gives ARGUMENTBAD).
uint32_t wrapBinStream(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
// The caller's module frame (more than 8 bytes) + CRC-16 of its bytes from 8.
uint32_t wrapSModuleBin(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
// The caller's lock packet (more than 8 bytes) + 16-bit sum of its bytes from 6.
uint32_t wrapLockModuleBin(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);

// --- unwrapping

// Checks one module frame at the start of `in` (EF 01 FF FF 00, a non-empty
// body within the bytes received, CRC-16 at 8 + N) and gives its plaintext
// body (decrypted when flagged; a flagged frame without a key record gives
// ARGUMENTBAD). Bytes after the CRC are not looked at.
uint32_t parseModuleFrame(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, WipedBuffer& body);
// CmdSet_SModule answer: exactly one module frame; status byte, then data.
uint32_t unwrapSModule(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
// The whole input is the data.
uint32_t unwrapBinStream(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
// A module frame returned whole but for its CRC, which must match the body
// (also when N is 0). 10 bytes or fewer: ARGUMENTBAD.
uint32_t unwrapSModuleBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);

// A set's own serialisation (length query, then the bytes); its error is
// returned unchanged.
template <class S>
uint32_t serialized(const S* s, WipedBuffer& bytes)
{
    size_t n = 0;
    uint32_t ret = s->serialize(nullptr, &n);
    if (ret != COSRet::OK) return ret;
    bytes.assign(n, 0);
    if (n == 0) return COSRet::OK;
    ret = s->serialize(bytes.data(), &n);
    if (ret == COSRet::OK) bytes.resize(n);
    return ret;
}

// Big-endian 16-bit helpers.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void putBe16(uint8_t* p, size_t v)
{
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace BareFrame

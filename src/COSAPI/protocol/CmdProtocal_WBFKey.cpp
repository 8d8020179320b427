/*
 * Implements the codec that frames command sets for the WBF key and its module links. Three frame
 * shapes appear. A tag frame is the caller's send or receive header, a big-endian payload length
 * and the payload. A module frame is EF 01 FF FF, a flag byte, a length N, a body that is SM4-CBC
 * encrypted when a key record is given, and a CRC-16. A lock packet is protected by a 16-bit sum.
 * wrapCmd and unwrapCmd pick the operation for each kind from the set's kind tag through routeOf,
 * except module commands, which go straight to their operation; several kinds nest a module frame
 * inside a tag frame.
 */
#include "CmdProtocal_WBFKey.h"

#include <cstring>

#include "ApduCodec.h"
#include "COSCommon.h"
#include "CommUtil_CRC.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

// The tag frame's payload length and the module frame's N are both 16-bit fields, so no more than
// 65535 bytes can be announced.
constexpr size_t kMaxField16 = 0xFFFF;
constexpr size_t kModuleHead = 8;      // EF 01 FF FF 00 flag N(2)
constexpr size_t kModuleOverhead = 10; // head + CRC
// The cipher's block size. It is also the key and IV length that usableKey demands, and the most
// padding one body can gain.
constexpr size_t kSm4Block = 16;
// The first four bytes of every module frame; checkModuleFrame refuses any frame that does not
// start with them.
const uint8_t kModuleSync[4] = {0xEF, 0x01, 0xFF, 0xFF};

// Big-endian read of two bytes; every length, CRC, sum and status field in these frames uses this
// order.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void putBe16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// A key record the module cipher can use: 16 bytes of key and of IV.
bool usableKey(const CmdCryptParam* crypt) { return crypt->m_keyLen >= kSm4Block && crypt->m_ivLen >= kSm4Block; }

// Null for a set that is not a CmdSet_Stream and for a null set, so callers test only the result.
const CmdSet_Stream* asStream(const CmdSet* s) { return dynamic_cast<const CmdSet_Stream*>(s); }


// Tag headers are a few bytes (five for every family): copied and compared
// in place rather than through a library call each.
inline void copyHeader(uint8_t* out, const uint8_t* header, size_t l) {
    if (l > 8) {
        std::memcpy(out, header, l);
        return;
    }
    for (size_t i = 0; i < l; ++i) out[i] = header[i];
}
inline bool sameHeader(const uint8_t* in, const uint8_t* header, size_t l) {
    if (l > 8) return std::memcmp(in, header, l) == 0;
    // All l bytes are compared without stopping at the first difference; the result is true only
    // when every XOR is zero.
    uint8_t diff = 0;
    for (size_t i = 0; i < l; ++i) diff |= static_cast<uint8_t>(in[i] ^ header[i]);
    return diff == 0;
}

// Plaintext bodies of module answers up to this size are decrypted on the
// stack (and wiped there): a state poll or a short command allocates nothing.
constexpr size_t kStackBody = 512;

}  // namespace

CmdProtocal_WBFKey::CmdProtocal_WBFKey() = default;
CmdProtocal_WBFKey::~CmdProtocal_WBFKey() = default;

// CRC-16 with initial value 0 over the given bytes; used for module frames here and by the serial
// lock codec.
uint16_t CmdProtocal_WBFKey::crc16_calc(const uint8_t* data, size_t len) { return CommUtil_CRC16(data, len, 0); }

// A plain byte sum kept to 16 bits: 300 bytes of 0xFF add up to 76500, which is stored as 76500 -
// 65536 = 10964.
uint16_t CmdProtocal_WBFKey::sum16_calc(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum += data[i];
    return static_cast<uint16_t>(sum & 0xFFFF);
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// The arguments of one wrap or unwrap, as the per-kind operations take them.
struct WrapArgs {
    // hp is null whenever the dispatcher got no ProtocalParam; each operation that needs headers
    // checks it.
    const CmdCryptParam* crypt;
    const ProtocalParam_Headers* hp;
    const CmdSet* command;
    uint8_t* out;
    size_t* ioLen;
};
struct UnwrapArgs {
    const CmdCryptParam* crypt;
    const ProtocalParam_Headers* hp;
    const uint8_t* in;
    size_t inLen;
    CmdSet* answer;
};

using P = CmdProtocal_WBFKey;

// Each operation takes the part of the arguments it needs: the key record and
// the headers, the headers only, or neither.
using WrapKeyed = uint32_t (P::*)(const CmdCryptParam*, const ProtocalParam_Headers*, const CmdSet*, uint8_t*,
                                  size_t*);
using WrapHeaders = uint32_t (P::*)(const ProtocalParam_Headers*, const CmdSet*, uint8_t*, size_t*);
using WrapBare = uint32_t (P::*)(const CmdSet*, uint8_t*, size_t*);
using UnwrapKeyed = uint32_t (P::*)(const CmdCryptParam*, const ProtocalParam_Headers*, const uint8_t*, size_t,
                                    CmdSet*);
using UnwrapHeaders = uint32_t (P::*)(const ProtocalParam_Headers*, const uint8_t*, size_t, CmdSet*);
using UnwrapBare = uint32_t (P::*)(const uint8_t*, size_t, CmdSet*);

// The overload is chosen by the member-pointer type, so a route can name an operation of any of
// the three shapes without the table knowing which shape it is.
uint32_t call(P& p, WrapKeyed f, const WrapArgs& a) { return (p.*f)(a.crypt, a.hp, a.command, a.out, a.ioLen); }
uint32_t call(P& p, WrapHeaders f, const WrapArgs& a) { return (p.*f)(a.hp, a.command, a.out, a.ioLen); }
uint32_t call(P& p, WrapBare f, const WrapArgs& a) { return (p.*f)(a.command, a.out, a.ioLen); }
uint32_t call(P& p, UnwrapKeyed f, const UnwrapArgs& a) { return (p.*f)(a.crypt, a.hp, a.in, a.inLen, a.answer); }
uint32_t call(P& p, UnwrapHeaders f, const UnwrapArgs& a) { return (p.*f)(a.hp, a.in, a.inLen, a.answer); }
uint32_t call(P& p, UnwrapBare f, const UnwrapArgs& a) { return (p.*f)(a.in, a.inLen, a.answer); }

// One accepted command set: its name and its two operations.
struct Route {
    const char* name;
    // Plain function pointers: the lambdas made by route capture nothing, so they convert to
    // these.
    uint32_t (*wrap)(P& p, const WrapArgs& a);
    uint32_t (*unwrap)(P& p, const UnwrapArgs& a);
};

// Wrap and Unwrap are compile-time member pointers, so each instantiation produces its own pair of
// forwarding functions with the call fixed inside.
template <auto Wrap, auto Unwrap>
constexpr Route route(const char* name) {
    return {name, [](P& p, const WrapArgs& a) { return call(p, Wrap, a); },
            [](P& p, const UnwrapArgs& a) { return call(p, Unwrap, a); }};
}

// In dispatch order (UKeyEx also serves UKeyEx2).
const Route kRoutes[] = {
    route<&P::wrapCmd_UKeyEx, &P::unwrapCmd_UKeyEx>(CMDSET_NAME_UKEYEX),
    route<&P::wrapCmd_BinStream, &P::unwrapCmd_BinStream>(CMDSET_NAME_BINSTREAM),
    route<&P::wrapCmd_SModuleBin, &P::unwrapCmd_SModuleBin>(CMDSET_NAME_SMODULEBIN),
    route<&P::wrapCmd_SModule, &P::unwrapCmd_SModule>(CMDSET_NAME_SMODULE),
    route<&P::wrapCmd_PureBinStream, &P::unwrapCmd_PureBinStream>(CMDSET_NAME_PUREBINSTREAM),
    route<&P::wrapCmd_UKeyEx, &P::unwrapCmd_UKeyEx>(CMDSET_NAME_UKEYEX2),
    route<&P::wrapCmd_UartUKeyEx, &P::unwrapCmd_UartUKeyEx>(CMDSET_NAME_UARTUKEYEX),
    route<&P::wrapCmd_LockModule, &P::unwrapCmd_LockModule>(CMDSET_NAME_LOCKMODULE),
    route<&P::wrapCmd_LockModuleBin, &P::unwrapCmd_LockModuleBin>(CMDSET_NAME_LOCKMODULEBIN),
};

// The route of a set's kind, read from its tag (no name comparison per
// exchange); null for a kind this codec does not take.
const Route* routeOf(const CmdSet* s) {
    // Each case index must match its entry's position in kRoutes; reordering the table without
    // this switch sends a kind to another kind's operations. Example: UKeyEx2 maps to index 5,
    // which uses the UKeyEx operations.
    switch (s->kind()) {
        case CmdSetKind::UKeyEx: return &kRoutes[0];
        case CmdSetKind::BinStream: return &kRoutes[1];
        case CmdSetKind::SModuleBin: return &kRoutes[2];
        case CmdSetKind::SModule: return &kRoutes[3];
        case CmdSetKind::PureBinStream: return &kRoutes[4];
        case CmdSetKind::UKeyEx2: return &kRoutes[5];
        case CmdSetKind::UartUKeyEx: return &kRoutes[6];
        case CmdSetKind::LockModule: return &kRoutes[7];
        case CmdSetKind::LockModuleBin: return &kRoutes[8];
        default: return nullptr;
    }
}

}  // namespace

uint32_t CmdProtocal_WBFKey::wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command,
                                     uint8_t* out, size_t* ioLen) {
    // Checked before kind() is read, since routeOf dereferences the set.
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    // A missing param yields a null header record, which the operations that use headers refuse
    // with ARGUMENTBAD.
    const ProtocalParam_Headers* hp = param != nullptr ? param->headers() : nullptr;
    // Module commands (every exchange of a fingerprint module) go straight
    // to their operation.
    if (command->kind() == CmdSetKind::SModule) return wrapCmd_SModule(crypt, hp, command, out, ioLen);
    const Route* route = routeOf(command);
    // Any kind without a case in routeOf is refused here.
    if (route == nullptr) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    // The route forwards to the operation on this codec object and passes only the arguments that
    // its shape takes.
    return route->wrap(*this, {crypt, hp, command, out, ioLen});
}

uint32_t CmdProtocal_WBFKey::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in,
                                       size_t inLen, CmdSet* answer) {
    // Same order as wrapCmd: null check first, module answers sent straight through, then the
    // route of the answer's kind.
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    const ProtocalParam_Headers* hp = param != nullptr ? param->headers() : nullptr;
    if (answer->kind() == CmdSetKind::SModule) return unwrapCmd_SModule(crypt, hp, in, inLen, answer);
    const Route* route = routeOf(answer);
    if (route == nullptr) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    return route->unwrap(*this, {crypt, hp, in, inLen, answer});
}

// ---------------------------------------------------------------------------
// Shared pieces

uint32_t CmdProtocal_WBFKey::apduPayload(const ProtocalParam_Headers* param, const CmdSet* command,
                                         const size_t* ioLen, WipedBuffer& bytes) {
    // sendHeader is checked here even though serialization does not use it, so an APDU kind
    // without headers fails before any bytes are built; ioLen is only checked for null.
    if (param == nullptr || param->sendHeader == nullptr || command == nullptr || ioLen == nullptr)
        return COSRet::ARGUMENTBAD;
    const CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(command);
    if (apdu == nullptr) return COSRet::ARGUMENTBAD;
    // The APDU's wire bytes land in the caller's WipedBuffer, which the caller then wraps in a tag
    // or module frame.
    return ApduCodec::serialize(apdu, bytes);
}

// Reads param's send header without checking param, because every caller has already checked param
// and sendHeader. Example: a 5-byte header and 20 payload bytes give total 27.
uint32_t CmdProtocal_WBFKey::tagHeadOut(const ProtocalParam_Headers* param, size_t p, uint8_t* out, size_t* ioLen,
                                        size_t* total) {
    if (p > kMaxField16) return COSRet::DATA_LEN_ERROR;
    const size_t l = param->sendHeaderLen;
    *total = l + 2 + p;
    // A null out asks only for the size: ioLen receives total and nothing is written.
    if (out == nullptr) {
        *ioLen = *total;
        return COSRet::OK;
    }
    if (*ioLen < *total) return COSRet::BUFFER_TOO_SMALL;
    copyHeader(out, param->sendHeader, l);
    putBe16(out + l, p);
    return COSRet::OK;
}

// The length field counts the payload and the trailer together, so a trailer such as a CRC sits
// inside the announced length.
uint32_t CmdProtocal_WBFKey::tagFrameOut(const ProtocalParam_Headers* param, const uint8_t* payload,
                                         size_t payloadLen, const uint8_t* trailer, size_t trailerLen, uint8_t* out,
                                         size_t* ioLen) {
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    size_t total = 0;
    const uint32_t ret = tagHeadOut(param, payloadLen + trailerLen, out, ioLen, &total);
    // Also returns when out is null, which leaves the size query's total in ioLen.
    if (ret != COSRet::OK || out == nullptr) return ret;
    uint8_t* at = out + param->sendHeaderLen + 2;
    if (payloadLen > 0) std::memcpy(at, payload, payloadLen);
    if (trailerLen > 0) std::memcpy(at + payloadLen, trailer, trailerLen);
    *ioLen = total;
    return COSRet::OK;
}

// minLen lets each kind demand its own least input length on top of the header and length field.
// Bytes past the announced payload are ignored.
uint32_t CmdProtocal_WBFKey::tagFrameIn(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen,
                                        size_t minLen, const uint8_t** payload, size_t* payloadLen) {
    const size_t l = param->recvHeaderLen;
    if (inLen < minLen || inLen < l + 2) return COSRet::RECEIVE_DATA_INVALID;
    if (!sameHeader(in, param->recvHeader, l)) return COSRet::RECEIVE_DATA_INVALID;
    const size_t p = be16(in + l);
    // The subtraction cannot wrap because inLen is at least l + 2 here.
    if (p > inLen - l - 2) return COSRet::RECEIVE_DATA_INVALID;  // announces more than arrived
    *payload = in + l + 2;
    *payloadLen = p;
    return COSRet::OK;
}

// Skips the dynamic_cast when the kind tag says SModule and ownClass() holds; in every other case
// dynamic_cast decides, and it may give null.
const CmdSet_CmdData* CmdProtocal_WBFKey::asModuleCommand(const CmdSet* s) {
    if (s != nullptr && s->kind() == CmdSetKind::SModule && s->ownClass()) return static_cast<const CmdSet_SModule*>(s);
    return dynamic_cast<const CmdSet_CmdData*>(s);
}

CmdSet_SModule* CmdProtocal_WBFKey::asModuleAnswer(CmdSet* s) {
    if (s != nullptr && s->kind() == CmdSetKind::SModule && s->ownClass()) return static_cast<CmdSet_SModule*>(s);
    return dynamic_cast<CmdSet_SModule*>(s);
}

// Example: with a key, a 5-byte body becomes 16 and a 16-byte body becomes 32; without a key, n
// equals bodyLen.
uint32_t CmdProtocal_WBFKey::moduleBodyLen(const CmdCryptParam* crypt, size_t bodyLen, size_t* n) {
    *n = bodyLen;
    if (crypt != nullptr) {
        if (!usableKey(crypt)) return COSRet::ARGUMENTBAD;
        *n = (bodyLen / kSm4Block + 1) * kSm4Block;  // PKCS#7 always adds 1..16 bytes
    }
    // Checked after padding, so a body just under the limit can still fail once it is padded.
    if (*n > kMaxField16) return COSRet::DATA_LEN_ERROR;
    return COSRet::OK;
}

// frame must hold kModuleHead + n + 2 bytes, with the plaintext body already at offset 8 and room
// for padding after it.
uint32_t CmdProtocal_WBFKey::writeModuleFrame(const CmdCryptParam* crypt, size_t bodyLen, size_t n, uint8_t* frame) {
    std::memcpy(frame, kModuleSync, sizeof(kModuleSync));
    frame[4] = 0x00;
    // Bit 0 of byte 5 marks an encrypted body; checkModuleFrame reads the same bit.
    frame[5] = crypt != nullptr ? 0x01 : 0x00;
    uint8_t* dst = frame + kModuleHead;
    if (crypt != nullptr) {
        // In place: the ciphertext replaces the plaintext.
        size_t outLen = n;
        const uint32_t c = crypt->sm4Cbc(dst, bodyLen, dst, &outLen, true);
        // Ciphertext of any length other than the padded n counts as a cipher failure, because N
        // and the CRC position were fixed from n.
        const uint32_t ret = c != 0 ? COSCommon_CommUtilRetConvert(c) : outLen != n ? COSRet::CRYPTO_FAIL : COSRet::OK;
        if (ret != COSRet::OK) {
            WipeBytes(dst, n);  // what is left of the plaintext
            return ret;
        }
    }
    // N and the CRC are written after encryption, and the CRC covers the ciphertext, so the
    // receiver can check it before decrypting.
    putBe16(frame + 6, n);
    putBe16(dst + n, crc16_calc(dst, n));
    return COSRet::OK;
}

// The module body is the command byte followed by its data, 1 + dataLen bytes; n must already
// include any padding.
uint32_t CmdProtocal_WBFKey::writeModuleCommand(const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data,
                                                size_t dataLen, size_t n, uint8_t* frame) {
    frame[kModuleHead] = cmd;
    if (dataLen > 0) std::memcpy(frame + kModuleHead + 1, data, dataLen);
    return writeModuleFrame(crypt, 1 + dataLen, n, frame);
}

template <class Bytes>
uint32_t CmdProtocal_WBFKey::buildModuleFrame(const CmdCryptParam* crypt, const uint8_t* body, size_t bodyLen,
                                              Bytes& frame) {
    // A null body is allowed only when it is empty.
    if (body == nullptr && bodyLen > 0) return COSRet::ARGUMENTBAD;
    size_t n = 0;
    uint32_t ret = moduleBodyLen(crypt, bodyLen, &n);
    if (ret != COSRet::OK) return ret;
    // Zero-filled to the full size, so the padding room after the body starts as zeros before
    // encryption.
    frame.assign(kModuleHead + n + 2, 0);
    if (bodyLen > 0) std::memcpy(frame.data() + kModuleHead, body, bodyLen);
    return writeModuleFrame(crypt, bodyLen, n, frame.data());
}

// Example: a 26-byte frame that announces N 16 passes the length check (16 <= 26 - 10), and its
// CRC is read from bytes 24..25.
uint32_t CmdProtocal_WBFKey::checkModuleFrame(const CmdCryptParam* crypt, const uint8_t* frame, size_t len,
                                              const uint8_t** body, size_t* n, bool* encrypted) {
    if (frame == nullptr || len < kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    if (std::memcmp(frame, kModuleSync, sizeof(kModuleSync)) != 0) return COSRet::RECEIVE_DATA_INVALID;
    *n = be16(frame + 6);
    // An N of zero is refused, so every accepted body holds at least the status byte that the
    // answer paths read.
    if (*n == 0) return COSRet::RECEIVE_DATA_INVALID;
    if (*n > len - kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    *body = frame + kModuleHead;
    if (be16(*body + *n) != crc16_calc(*body, *n)) return COSRet::RECEIVE_DATA_INVALID;
    *encrypted = (frame[5] & 0x01) != 0;
    // The command went encrypted: a plaintext answer did not come from the
    // module holding the session key.
    if (!*encrypted) return crypt != nullptr ? COSRet::RECEIVE_DATA_INVALID : COSRet::OK;
    // An encrypted answer needs a full-size key record before it can be decrypted.
    if (crypt == nullptr || !usableKey(crypt)) return COSRet::ARGUMENTBAD;
    return COSRet::OK;
}

// out must hold n + kSm4Block bytes; got starts at that capacity and comes back as the plaintext
// length.
uint32_t CmdProtocal_WBFKey::decryptModuleBody(const CmdCryptParam* crypt, const uint8_t* body, size_t n,
                                               uint8_t* out, size_t* outLen) {
    size_t got = n + kSm4Block;
    uint32_t ret = crypt->sm4Cbc(body, n, out, &got, false);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    // Removing padding can only shrink the data, so a longer result counts as a cipher failure.
    if (got > n) return COSRet::CRYPTO_FAIL;
    // An empty plaintext has no status byte, so it is refused as bad data.
    if (got == 0) return COSRet::RECEIVE_DATA_INVALID;
    *outLen = got;
    return COSRet::OK;
}

uint32_t CmdProtocal_WBFKey::storeModuleAnswer(const CmdCryptParam* crypt, const uint8_t* body, size_t n,
                                               bool encrypted, CmdSet_SModule* answer) {
    if (!encrypted) {
        // n is at least 1 here because checkModuleFrame refuses an N of zero.
        answer->m_status = body[0];
        return answer->storeInData(body + 1, n - 1);
    }
    // The plaintext goes from the stack (or, for a long answer, a buffer of
    // its own) straight into the answer set, and is wiped where it was.
    uint8_t local[kStackBody];
    WipedBuffer heap;
    uint8_t* plain = local;
    // Bodies longer than 496 bytes (496 + 16 > 512) use the heap buffer instead of the stack.
    if (n + kSm4Block > sizeof(local)) {
        heap.resize(n + kSm4Block);
        plain = heap.data();
    }
    size_t len = 0;
    uint32_t ret = decryptModuleBody(crypt, body, n, plain, &len);
    if (ret == COSRet::OK) {
        answer->m_status = plain[0];
        ret = answer->storeInData(plain + 1, len - 1);
    }
    // Only the stack copy is wiped here; the heap copy is left to the WipedBuffer that holds it.
    if (plain == local) WipeBytes(local, n + kSm4Block);
    return ret;
}

// Unlike storeModuleAnswer, it hands the whole plaintext body to the caller without splitting off
// any status.
template <class Bytes>
uint32_t CmdProtocal_WBFKey::parseModuleFrame(const CmdCryptParam* crypt, const uint8_t* frame, size_t len,
                                              Bytes& body) {
    const uint8_t* src = nullptr;
    size_t n = 0;
    bool encrypted = false;
    uint32_t ret = checkModuleFrame(crypt, frame, len, &src, &n, &encrypted);
    if (ret != COSRet::OK) return ret;
    if (!encrypted) {
        body.assign(src, src + n);
        return COSRet::OK;
    }
    body.assign(n + kSm4Block, 0);
    size_t outLen = 0;
    ret = decryptModuleBody(crypt, src, n, body.data(), &outLen);
    // On failure the buffer is cut to zero length, so the caller sees no partial plaintext.
    body.resize(ret == COSRet::OK ? outLen : 0);
    return ret;
}

// The templates are defined in this file, so only these two buffer types can be used from other
// files.
template uint32_t CmdProtocal_WBFKey::buildModuleFrame(const CmdCryptParam*, const uint8_t*, size_t,
                                                       WipedBuffer&);
template uint32_t CmdProtocal_WBFKey::buildModuleFrame(const CmdCryptParam*, const uint8_t*, size_t,
                                                       std::vector<uint8_t>&);
template uint32_t CmdProtocal_WBFKey::parseModuleFrame(const CmdCryptParam*, const uint8_t*, size_t, WipedBuffer&);
template uint32_t CmdProtocal_WBFKey::parseModuleFrame(const CmdCryptParam*, const uint8_t*, size_t,
                                                       std::vector<uint8_t>&);

// ---------------------------------------------------------------------------
// Wrapping

uint32_t CmdProtocal_WBFKey::wrapCmd_UKeyEx(const ProtocalParam_Headers* param, const CmdSet* command, uint8_t* out,
                                            size_t* ioLen) {
    // The APDU bytes become the whole tag payload, with no module frame around them.
    WipedBuffer bytes;
    uint32_t ret = apduPayload(param, command, ioLen, bytes);
    if (ret != COSRet::OK) return ret;
    return tagFrameOut(param, bytes.data(), bytes.size(), nullptr, 0, out, ioLen);
}

uint32_t CmdProtocal_WBFKey::wrapCmd_BinStream(const ProtocalParam_Headers* param, const CmdSet* command,
                                               uint8_t* out, size_t* ioLen) {
    const CmdSet_Stream* s = asStream(command);
    if (param == nullptr || param->sendHeader == nullptr || s == nullptr || s->m_data == nullptr || ioLen == nullptr)
        return COSRet::ARGUMENTBAD;
    // The stream's bytes are sent unchanged as the tag payload.
    return tagFrameOut(param, s->m_data, s->m_dataLen, nullptr, 0, out, ioLen);
}

uint32_t CmdProtocal_WBFKey::wrapCmd_SModuleBin(const ProtocalParam_Headers* param, const CmdSet* command,
                                                uint8_t* out, size_t* ioLen) {
    const CmdSet_Stream* s = asStream(command);
    // The stream must hold more than the 8-byte module head, because it carries a ready-made
    // module head and body.
    if (s == nullptr || s->m_dataLen <= kModuleHead || s->m_data == nullptr || ioLen == nullptr ||
        param == nullptr || param->sendHeader == nullptr)
        return COSRet::ARGUMENTBAD;
    uint8_t crc[2];
    // Only the CRC is added here: it covers the bytes after the module head and goes out as the
    // trailer. Example: 20 stream bytes give a CRC over 12 bytes and a 22-byte payload.
    putBe16(crc, crc16_calc(s->m_data + kModuleHead, s->m_dataLen - kModuleHead));
    return tagFrameOut(param, s->m_data, s->m_dataLen, crc, sizeof(crc), out, ioLen);
}

// Every module command passes here: its helpers are compiled into it (no
// call per step of the frame).
[[gnu::flatten]] uint32_t CmdProtocal_WBFKey::wrapCmd_SModule(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                             const CmdSet* command, uint8_t* out, size_t* ioLen) {
    const CmdSet_CmdData* s = asModuleCommand(command);
    if (param == nullptr || param->sendHeader == nullptr || s == nullptr || ioLen == nullptr ||
        (s->m_dataLen > 0 && s->m_data == nullptr))
        return COSRet::ARGUMENTBAD;
    // Built in place in `out`: tag head, module head, the body (encrypted
    // where it lies), CRC.
    const size_t bodyLen = 1 + s->m_dataLen;
    // n includes padding when a key is given: a command byte with 3 data bytes gives bodyLen 4 and
    // n 16.
    size_t n = 0;
    uint32_t ret = moduleBodyLen(crypt, bodyLen, &n);
    if (ret != COSRet::OK) return ret;
    size_t total = 0;
    // The tag payload is the module head, n body bytes and the CRC; with n 16 it is 26 bytes.
    ret = tagHeadOut(param, kModuleHead + n + 2, out, ioLen, &total);
    // A null out stops after the size query.
    if (ret != COSRet::OK || out == nullptr) return ret;
    // The module frame starts right after the tag header and its length field; the plaintext is
    // copied into out and encrypted there.
    ret = writeModuleCommand(crypt, s->m_cmd, s->m_data, s->m_dataLen, n, out + param->sendHeaderLen + 2);
    if (ret != COSRet::OK) return ret;
    *ioLen = total;
    return COSRet::OK;
}

uint32_t CmdProtocal_WBFKey::wrapCmd_PureBinStream(const CmdSet* command, uint8_t* out, size_t* ioLen) {
    const CmdSet_Stream* s = asStream(command);
    if (s == nullptr || s->m_data == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // No framing: the stream is copied out as it is.
    return CmdSet_CopyOut(s->m_data, s->m_dataLen, out, ioLen);
}

uint32_t CmdProtocal_WBFKey::wrapCmd_UartUKeyEx(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                                const CmdSet* command, uint8_t* out, size_t* ioLen) {
    WipedBuffer bytes;
    uint32_t ret = apduPayload(param, command, ioLen, bytes);
    if (ret != COSRet::OK) return ret;
    WipedBuffer frame;
    // The module frame, encrypted when a key is given, becomes the tag payload.
    ret = buildModuleFrame(crypt, bytes.data(), bytes.size(), frame);
    if (ret != COSRet::OK) return ret;
    return tagFrameOut(param, frame.data(), frame.size(), nullptr, 0, out, ioLen);
}

uint32_t CmdProtocal_WBFKey::wrapCmd_LockModule(const CmdSet* command, uint8_t* out, size_t* ioLen) {
    const CmdSet_LockModule* s = dynamic_cast<const CmdSet_LockModule*>(command);
    if (s == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t id = 0;
    bool withCmd = false;
    // The package type picks the id; command and acknowledgement packets also carry the command
    // byte ahead of the content.
    switch (s->m_packageType) {
        case CmdSet_LockModule::PACKAGE_CMD: id = 0x01; withCmd = true; break;
        case CmdSet_LockModule::PACKAGE_DATA: id = 0x02; break;
        case CmdSet_LockModule::PACKAGE_LAST: id = 0x08; break;
        case CmdSet_LockModule::PACKAGE_ACK: id = 0x07; withCmd = true; break;
        default: return COSRet::NOT_SUPPORTED;
    }
    const size_t content = (withCmd ? 1 : 0) + s->m_content.size();
    // The length field counts the content plus the 2 sum bytes.
    if (content + 2 > kMaxField16) return COSRet::DATA_LEN_ERROR;
    WipedBuffer p(9 + content + 2);
    p[0] = 0xEF;
    p[1] = 0x01;
    std::memcpy(p.data() + 2, s->m_address, 4);
    p[6] = id;
    putBe16(p.data() + 7, content + 2);
    size_t at = 9;
    if (withCmd) p[at++] = s->m_cmd;
    if (!s->m_content.empty()) std::memcpy(p.data() + at, s->m_content.data(), s->m_content.size());
    at += s->m_content.size();
    // The sum covers the id, the length field and the content, at - 6 bytes from offset 6.
    // Example: a command packet with 2 content bytes has L 5 and 14 bytes in all, with a sum over
    // bytes 6..11 placed at 12..13.
    putBe16(p.data() + at, sum16_calc(p.data() + 6, at - 6));
    return CmdSet_CopyOut(p.data(), p.size(), out, ioLen);
}

uint32_t CmdProtocal_WBFKey::wrapCmd_LockModuleBin(const CmdSet* command, uint8_t* out, size_t* ioLen) {
    const CmdSet_Stream* s = asStream(command);
    // The stream must already hold a lock packet without its sum, so at least the 9 head bytes.
    if (s == nullptr || s->m_dataLen <= 8 || s->m_data == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    const size_t total = s->m_dataLen + 2;
    if (out == nullptr) {
        *ioLen = total;
        return COSRet::OK;
    }
    if (*ioLen < total) return COSRet::BUFFER_TOO_SMALL;
    std::memcpy(out, s->m_data, s->m_dataLen);
    // The sum covers every byte from offset 6 to the end of the stream; the stream's own length
    // field is not checked against its size.
    putBe16(out + s->m_dataLen, sum16_calc(s->m_data + 6, s->m_dataLen - 6));
    *ioLen = total;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// Unwrapping

uint32_t CmdProtocal_WBFKey::unwrapCmd_UKeyEx(const ProtocalParam_Headers* param, const uint8_t* in, size_t inLen,
                                              CmdSet* answer) {
    if (param == nullptr || param->recvHeader == nullptr || in == nullptr || answer == nullptr)
        return COSRet::ARGUMENTBAD;
    CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer);
    if (apdu == nullptr) return COSRet::ARGUMENTBAD;
    const uint8_t* payload = nullptr;
    size_t p = 0;
    // recvHeaderLen + 4 requires the length field plus two more input bytes.
    uint32_t ret = tagFrameIn(param, in, inLen, param->recvHeaderLen + 4, &payload, &p);
    if (ret != COSRet::OK) return ret;
    // The payload must hold the status word; with p 2 the data is empty.
    if (p <= 1) return COSRet::RECEIVE_DATA_INVALID;
    apdu->m_sw = be16(payload + p - 2);
    // The status word is the payload's last two bytes, high byte first; the rest is the answer
    // data.
    return answer->storeInData(payload, p - 2);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_BinStream(const ProtocalParam_Headers* param, const uint8_t* in,
                                                 size_t inLen, CmdSet* answer) {
    if (param == nullptr || param->recvHeader == nullptr || in == nullptr || answer == nullptr)
        return COSRet::ARGUMENTBAD;
    const uint8_t* payload = nullptr;
    size_t p = 0;
    uint32_t ret = tagFrameIn(param, in, inLen, param->recvHeaderLen + 2, &payload, &p);
    if (ret != COSRet::OK) return ret;
    return answer->storeInData(payload, p);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_SModuleBin(const ProtocalParam_Headers* param, const uint8_t* in,
                                                  size_t inLen, CmdSet* answer) {
    if (param == nullptr || param->recvHeader == nullptr || in == nullptr) return COSRet::ARGUMENTBAD;
    // 13 bytes beyond the header are the length field, the 10-byte module overhead and at least
    // one body byte.
    if (inLen < param->recvHeaderLen + 13 || answer == nullptr) return COSRet::ARGUMENTBAD;
    const uint8_t* payload = nullptr;
    size_t p = 0;
    uint32_t ret = tagFrameIn(param, in, inLen, param->recvHeaderLen + 2, &payload, &p);
    if (ret != COSRet::OK) return ret;
    if (p < kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    const size_t n = be16(payload + 6);
    if (n == 0 || n > p - kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    // The CRC is taken from the payload's last two bytes and checked over N body bytes; the body
    // is not decrypted here.
    if (be16(payload + p - 2) != crc16_calc(payload + kModuleHead, n)) return COSRet::RECEIVE_DATA_INVALID;
    // Stores the module head and body without the CRC.
    return answer->storeInData(payload, p - 2);
}

// Every module answer passes here: its helpers are compiled into it.
[[gnu::flatten]] uint32_t CmdProtocal_WBFKey::unwrapCmd_SModule(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                               const uint8_t* in, size_t inLen, CmdSet* answer) {
    CmdSet_SModule* s = asModuleAnswer(answer);
    if (in == nullptr || s == nullptr || param == nullptr || param->recvHeader == nullptr) return COSRet::ARGUMENTBAD;
    const uint8_t* payload = nullptr;
    size_t p = 0;
    uint32_t ret = tagFrameIn(param, in, inLen, param->recvHeaderLen + 2, &payload, &p);
    if (ret != COSRet::OK) return ret;
    // More than 10 bytes means a module frame with at least one body byte.
    if (p <= kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    const uint8_t* body = nullptr;
    size_t n = 0;
    bool encrypted = false;
    ret = checkModuleFrame(crypt, payload, p, &body, &n, &encrypted);
    if (ret != COSRet::OK) return ret;
    // The status byte goes to m_status and the rest to the answer's data, decrypting first when
    // the frame is flagged encrypted.
    return storeModuleAnswer(crypt, body, n, encrypted, s);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_PureBinStream(const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // No framing: all inLen bytes are stored.
    return answer->storeInData(in, inLen);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_UartUKeyEx(const CmdCryptParam* crypt, const ProtocalParam_Headers* param,
                                                  const uint8_t* in, size_t inLen, CmdSet* answer) {
    CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer);
    if (in == nullptr || apdu == nullptr || param == nullptr || param->recvHeader == nullptr)
        return COSRet::ARGUMENTBAD;
    const uint8_t* payload = nullptr;
    size_t p = 0;
    uint32_t ret = tagFrameIn(param, in, inLen, param->recvHeaderLen + 2, &payload, &p);
    if (ret != COSRet::OK) return ret;
    WipedBuffer body;
    // Checks the module frame inside the tag payload and decrypts it when it is flagged encrypted.
    ret = parseModuleFrame(crypt, payload, p, body);
    if (ret != COSRet::OK) return ret;
    // The plaintext must end in a two-byte status word.
    if (body.size() < 2) return COSRet::RECEIVE_DATA_INVALID;
    apdu->m_sw = be16(body.data() + body.size() - 2);
    return answer->storeInData(body.data(), body.size() - 2);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_LockModule(const uint8_t* in, size_t inLen, CmdSet* answer) {
    CmdSet_LockModule* s = dynamic_cast<CmdSet_LockModule*>(answer);
    if (in == nullptr || s == nullptr) return COSRet::ARGUMENTBAD;
    // More than 10 bytes leaves room for the 9-byte head and the 2-byte sum.
    if (inLen <= 10 || in[0] != 0xEF || in[1] != 0x01) return COSRet::RECEIVE_DATA_INVALID;
    const size_t m = be16(in + 7);
    // L counts the content plus the sum, so it must be at least 2 and fit within what arrived
    // after the head.
    if (m < 2 || m > inLen - 9) return COSRet::RECEIVE_DATA_INVALID;
    const size_t contentLen = m - 2;
    const uint8_t* content = in + 9;
    // The sum covers 1 + L bytes from offset 6: the id, the length field and the content.
    if (be16(content + contentLen) != sum16_calc(in + 6, 3 + contentLen)) return COSRet::RECEIVE_DATA_INVALID;
    CmdSet_LockModule::_PackageType type;
    bool withCmd = false;
    // Only ids 01, 02, 07 and 08 are accepted; 01 and 07 carry a command byte as their first
    // content byte.
    switch (in[6]) {
        case 0x01: type = CmdSet_LockModule::PACKAGE_CMD; withCmd = true; break;
        case 0x07: type = CmdSet_LockModule::PACKAGE_ACK; withCmd = true; break;
        case 0x02: type = CmdSet_LockModule::PACKAGE_DATA; break;
        case 0x08: type = CmdSet_LockModule::PACKAGE_LAST; break;
        default: return COSRet::RECEIVE_DATA_INVALID;
    }
    if (withCmd && contentLen == 0) return COSRet::RECEIVE_DATA_INVALID;  // no confirmation byte
    uint8_t address[4];
    std::memcpy(address, in + 2, 4);
    const uint8_t cmd = withCmd ? content[0] : 0;
    const uint8_t* data = withCmd ? content + 1 : content;
    const size_t dataLen = withCmd ? contentLen - 1 : contentLen;
    // Empty data is passed as null; the address is copied from the packet without any check.
    return s->compose_package(type, address, cmd, dataLen > 0 ? data : nullptr, dataLen);
}

uint32_t CmdProtocal_WBFKey::unwrapCmd_LockModuleBin(const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (in == nullptr || answer == nullptr || inLen < 11) return COSRet::ARGUMENTBAD;
    const size_t m = be16(in + 7);
    // Same length and sum rule as the lock packet, but without reading the id.
    if (m < 2 || m > inLen - 9) return COSRet::RECEIVE_DATA_INVALID;
    if (be16(in + 7 + m) != sum16_calc(in + 6, 1 + m)) return COSRet::RECEIVE_DATA_INVALID;
    // Stores the whole input, the sum and any trailing bytes included.
    return answer->storeInData(in, inLen);
}

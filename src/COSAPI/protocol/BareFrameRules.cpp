/*
 * Implements the bare-frame operations and the RoutedCodec dispatch. wrapCmd and unwrapCmd find
 * the first table row whose kind, or name, matches the set and call that row's function. Each
 * function checks the set type and the length fields, then leaves the building, checking and
 * storing of module frames to CmdProtocal_WBFKey. Frames the caller built get their CRC or sum
 * appended in a wiped buffer before being copied out.
 */
#include "BareFrameRules.h"

#include <cstring>

#include "CmdProtocal_WBFKey.h"

namespace BareFrame {

namespace {
constexpr size_t kModuleHead = 8;       // EF 01 FF FF 00 flag N(2)
constexpr size_t kModuleOverhead = 10;  // head + CRC

// Returns null for a set that is not a stream set, and callers turn that into ARGUMENTBAD.
const CmdSet_Stream* asStream(const CmdSet* s) { return dynamic_cast<const CmdSet_Stream*>(s); }

// A caller-built frame or packet followed by its two check bytes.
uint32_t withTrailer(const uint8_t* data, size_t len, uint16_t check, uint8_t* out, size_t* ioLen)
{
    // The whole frame is built in a wiped buffer even for a length query, then handed to
    // CmdSet_CopyOut.
    WipedBuffer f(len + 2);
    std::memcpy(f.data(), data, len);
    putBe16(f.data() + len, check);
    return CmdSet_CopyOut(f.data(), f.size(), out, ioLen);
}
}  // namespace

// Rows are tried in table order and the first match wins, so when two rows would accept a set, the
// table's order decides which one takes it.
const FrameRoute* RoutedCodec::find(const CmdSet* set) const
{
    // The set's kind tag, read once per exchange; a route whose name has no
    // kind of its own is matched by name.
    for (size_t i = 0; i < m_count; ++i)
        if (m_kinds[i] == CmdSetKind::Other ? set->isNamed(m_routes[i].name) : set->kind() == m_kinds[i])
            return &m_routes[i];
    return nullptr;
}

void RoutedCodec::takeKinds()
{
    // The i < MAX_ROUTES bound keeps each write inside m_kinds.
    for (size_t i = 0; i < m_count && i < MAX_ROUTES; ++i) m_kinds[i] = CmdSet_KindOf(m_routes[i].name);
}

uint32_t RoutedCodec::wrapCmd(const CmdCryptParam* crypt, ProtocalParam*, const CmdSet* command, uint8_t* out,
                              size_t* ioLen)
{
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    const FrameRoute* r = find(command);
    if (r == nullptr) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    return r->wrap(crypt, command, out, ioLen);
}

uint32_t RoutedCodec::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam*, const uint8_t* in, size_t inLen,
                                CmdSet* answer)
{
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    const FrameRoute* r = find(answer);
    if (r == nullptr) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    return r->unwrap(crypt, in, inLen, answer);
}

uint32_t wrapModuleBody(const CmdCryptParam* crypt, const uint8_t* body, size_t bodyLen, uint8_t* out,
                        size_t* ioLen)
{
    // ioLen is checked before the frame is built, so no frame is built for a call that could not
    // report its length.
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer frame;
    uint32_t ret = CmdProtocal_WBFKey::buildModuleFrame(crypt, body, bodyLen, frame);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
}

uint32_t wrapSModule(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_CmdData* s = CmdProtocal_WBFKey::asModuleCommand(command);
    if (s == nullptr || ioLen == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    // Built in place in `out` (output rule of CmdSet_CopyOut).
    size_t n = 0;
    // The body is the command byte plus m_data; moduleBodyLen gives its framed length under crypt,
    // and the head and CRC add 10 more bytes.
    uint32_t ret = CmdProtocal_WBFKey::moduleBodyLen(crypt, 1 + s->m_dataLen, &n);
    if (ret != COSRet::OK) return ret;
    const size_t total = kModuleOverhead + n;
    // A null out is a length query, and only the total is reported.
    if (out == nullptr) {
        *ioLen = total;
        return COSRet::OK;
    }
    if (*ioLen < total) return COSRet::BUFFER_TOO_SMALL;
    ret = CmdProtocal_WBFKey::writeModuleCommand(crypt, s->m_cmd, s->m_data, s->m_dataLen, n, out);
    if (ret != COSRet::OK) return ret;
    *ioLen = total;
    return COSRet::OK;
}

uint32_t wrapBinStream(const CmdCryptParam*, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_Stream* s = asStream(command);
    if (s == nullptr || ioLen == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    return CmdSet_CopyOut(s->m_data, s->m_dataLen, out, ioLen);
}

uint32_t wrapSModuleBin(const CmdCryptParam*, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_Stream* s = asStream(command);
    if (s == nullptr || s->m_data == nullptr || s->m_dataLen <= kModuleHead || ioLen == nullptr)
        return COSRet::ARGUMENTBAD;
    // The CRC covers byte 8 to the end: a 12-byte frame gets the CRC of bytes 8 to 11 and goes out
    // as 14 bytes.
    return withTrailer(s->m_data, s->m_dataLen,
                       CmdProtocal_WBFKey::crc16_calc(s->m_data + kModuleHead, s->m_dataLen - kModuleHead), out,
                       ioLen);
}

uint32_t wrapLockModuleBin(const CmdCryptParam*, const CmdSet* command, uint8_t* out, size_t* ioLen)
{
    const CmdSet_Stream* s = asStream(command);
    if (s == nullptr || s->m_data == nullptr || s->m_dataLen <= 8 || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // The sum covers byte 6 to the end: a 10-byte packet sums bytes 6 to 9 and goes out as 12
    // bytes.
    return withTrailer(s->m_data, s->m_dataLen, CmdProtocal_WBFKey::sum16_calc(s->m_data + 6, s->m_dataLen - 6),
                       out, ioLen);
}

uint32_t parseModuleFrame(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, WipedBuffer& body)
{
    if (in == nullptr) return COSRet::ARGUMENTBAD;
    // Byte 4 is always 00: checking it keeps a run of line noise from ever
    // passing as a frame.
    if (inLen < kModuleOverhead || in[4] != 0x00) return COSRet::RECEIVE_DATA_INVALID;
    // CmdProtocal_WBFKey makes the remaining checks and gives the body.
    return CmdProtocal_WBFKey::parseModuleFrame(crypt, in, inLen, body);
}

uint32_t unwrapSModule(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer)
{
    CmdSet_SModule* s = CmdProtocal_WBFKey::asModuleAnswer(answer);
    if (in == nullptr || s == nullptr) return COSRet::ARGUMENTBAD;
    // The CRC is the last two bytes of the input: the frame fills it exactly.
    if (inLen <= kModuleOverhead || be16(in + 6) != inLen - kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    // Byte 4 is always 00 (see parseModuleFrame).
    if (in[4] != 0x00) return COSRet::RECEIVE_DATA_INVALID;
    // By this point N equals inLen - 10 and is at least 1, so N = 5 needs exactly 15 bytes.
    const uint8_t* body = nullptr;
    size_t n = 0;
    bool encrypted = false;
    // checkModuleFrame points body into in and reports whether it is encrypted; storeModuleAnswer
    // then fills the answer from that body.
    uint32_t ret = CmdProtocal_WBFKey::checkModuleFrame(crypt, in, inLen, &body, &n, &encrypted);
    if (ret != COSRet::OK) return ret;
    return CmdProtocal_WBFKey::storeModuleAnswer(crypt, body, n, encrypted, s);
}

uint32_t unwrapBinStream(const CmdCryptParam*, const uint8_t* in, size_t inLen, CmdSet* answer)
{
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // The bytes are stored as received, whatever their length.
    return answer->storeInData(in, inLen);
}

uint32_t unwrapSModuleBin(const CmdCryptParam*, const uint8_t* in, size_t inLen, CmdSet* answer)
{
    if (in == nullptr || answer == nullptr || inLen <= kModuleOverhead) return COSRet::ARGUMENTBAD;
    static const uint8_t kSync[5] = {0xEF, 0x01, 0xFF, 0xFF, 0x00};
    // Only the first five bytes are matched; the flag byte at offset 5 is not checked here.
    if (std::memcmp(in, kSync, sizeof kSync) != 0) return COSRet::RECEIVE_DATA_INVALID;
    const size_t n = be16(in + 6);
    // N may be shorter than the bytes received, yet the CRC is always read from the last two bytes
    // and everything before them is stored. For example, with inLen 16 and N 6, the CRC of bytes 8
    // to 13 is checked against bytes 14 and 15, then 14 bytes are stored.
    if (n > inLen - kModuleOverhead) return COSRet::RECEIVE_DATA_INVALID;
    if (be16(in + inLen - 2) != CmdProtocal_WBFKey::crc16_calc(in + kModuleHead, n))
        return COSRet::RECEIVE_DATA_INVALID;
    return answer->storeInData(in, inLen - 2);
}

}  // namespace BareFrame

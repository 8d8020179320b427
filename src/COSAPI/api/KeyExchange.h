// Exchanges shared by the key, wallet and reader API classes: one APDU with
// its status word mapped, and the raw pass-through with its output rule.
// Written once for every binding type B with its parameter record P.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSCommon.h"
#include "CmdSet.h"
#include "DevAPI.h"
#include "RecvParser.h"

namespace KeyExchange {

// getSupportedDevInfo of the key classes: `mask` for a non-null pointer,
// ARGUMENTBAD otherwise.
inline uint32_t storeMask(uint32_t* out, uint32_t mask) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    *out = mask;
    return COSRet::OK;
}

// One command and its answer: the answer set gets its buffer, the binding
// carries both, and the answer's status word (APDU and reader sets) becomes a
// COS code through the key status table. A binding failure is returned as it
// comes.
template <class B, class P, class C, class A>
uint32_t apdu(B* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, P* param, const C& command,
              A& answer) {
    uint32_t rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = binding->sendCommand(handle, ctx, crypt, nullptr, param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SKF::receiveData2COSRet(answer.m_sw);
}

// The checks in front of getDeviceInfo, after the binding and the parser: the
// record (ARGUMENTBAD when null), then the flags against the object's own
// mask (its failure returned; a flag outside it NOT_SUPPORTED).
inline uint32_t checkInfoFlags(DevAPI& dev, uint32_t flags, const _COSAPI_DevInfo* info) {
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t mask = 0;
    uint32_t rv = dev.getSupportedDevInfo(&mask);
    if (rv != COSRet::OK) return rv;
    return (flags & ~mask) != 0 ? static_cast<uint32_t>(COSRet::NOT_SUPPORTED) : COSRet::OK;
}

// Case-2 APDU CLA INS 00 00 with Le `le` in set kind S, answer in `answer`.
template <class S, class B, class P>
uint32_t readApdu(B* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, P* param, uint8_t cla,
                  uint8_t ins, size_t le, S& answer) {
    S command;
    uint32_t rv = command.compose(cla, ins, 0x00, 0x00, le);
    if (rv != COSRet::OK) return rv;
    return apdu(binding, handle, ctx, crypt, param, command, answer);
}

// Case-3 APDU CLA INS 00 00 carrying `data`; only the status word is kept.
template <class S, class B, class P>
uint32_t writeApdu(B* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, P* param,
                   uint8_t cla, uint8_t ins, const uint8_t* data, size_t len) {
    S command, answer;
    uint32_t rv = command.compose(cla, ins, 0x00, 0x00, data, len);
    if (rv != COSRet::OK) return rv;
    return apdu(binding, handle, ctx, crypt, param, command, answer);
}

// Raw pass-through: the caller's bytes as a set of kind S (a byte stream, or
// a pre-built APDU) inside the binding's framing; the answer is handed back
// uninterpreted. No binding, no command or no length pointer:
// BASEAPI_INVALID.
template <class S, class B, class P>
uint32_t passThrough(B* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, P* param,
                     const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioLen) {
    if (binding == nullptr || in == nullptr || ioLen == nullptr) return COSRet::BASEAPI_INVALID;
    S command, answer;
    uint32_t rv = command.compose(in, inLen);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = binding->sendCommand(handle, ctx, crypt, nullptr, param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    // The output rule of CmdSet_CopyOut: a null buffer asks for the length, a
    // short one gives BUFFER_TOO_SMALL with the length left unchanged.
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, ioLen);
}

}  // namespace KeyExchange

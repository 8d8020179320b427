// What the device classes of the serial, lock and loader families share about
// their bindings: which parameter record each binding takes, one plaintext
// module command with its status byte parsed, and the raw pass-through with
// the two-call rule for the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BaseAPIEx.h"
#include "CmdSet.h"
#include "DevAPI.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

class BaseAPIEx_SerialFPModule;
class BaseAPIEx_SerialLockFPModule;
class BaseAPIEx_SerialWDL;
class BaseAPIEx_WBFKey;
class BaseAPIEx_HIDKey;

// The parameter record a binding's exchanges take, default-made.
template <class B>
struct BindingParam;
template <>
struct BindingParam<BaseAPIEx_SerialFPModule> {
    using type = ProtocalParam_SerialFPModule;
};
template <>
struct BindingParam<BaseAPIEx_SerialLockFPModule> {
    using type = ProtocalParam_SerialLockFPModule;
};
template <>
struct BindingParam<BaseAPIEx_SerialWDL> {
    using type = ProtocalParam_SerialWDL;
};
template <>
struct BindingParam<BaseAPIEx_WBFKey> {
    using type = ProtocalParam_WBFKey;
};
template <>
struct BindingParam<BaseAPIEx_HIDKey> {
    using type = ProtocalParam_NR471;  // the lock module's HID framing: no acknowledgement report
};

// The caller's context copied, with a time-out of `ms` set.
inline void BindingTimedContext(const _cosDeviceContext* ctx, uint64_t ms, _cosDeviceContext* own) {
    BaseAPIEx::init_cosctx(ctx, own);
    own->timeout.hasTimeout = 1;
    own->timeout.timeoutMs = ms;
}

// One module command (command byte + data) in plaintext through the binding's
// plain exchange (one write, one read; no repeats), its status byte parsed.
// The answer data is kept when `answer` is given.
template <class B>
uint32_t Binding_ModuleCommand(B* binding, void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                               size_t len, std::vector<uint8_t>* answer) {
    CmdSet_SModule command;
    CmdSet_SModule reply;
    uint32_t rv = command.compose(cmd, len > 0 ? data : nullptr, len);
    if (rv != COSRet::OK) return rv;
    rv = reply.resetInData();
    if (rv != COSRet::OK) return rv;
    typename BindingParam<B>::type param;
    rv = binding->sendCommand(handle, ctx, nullptr, nullptr, &param, static_cast<const CmdSet*>(&command),
                              static_cast<CmdSet*>(&reply));
    if (rv != COSRet::OK) return rv;
    rv = RecvParser_SModule::receiveData2COSRet(reply.m_status);
    if (rv != COSRet::OK) return rv;
    if (answer != nullptr) answer->assign(reply.m_inData, reply.m_inData + reply.m_inLen);
    return COSRet::OK;
}

// The caller's bytes as one command of set S, exchanged in plaintext with the
// caller's context; the answer as the codec unwraps it, without a status
// parse, with the two-call rule (null out: length only; short: BUFFER_TOO_SMALL).
template <class S, class B>
uint32_t Binding_PassThroughAs(B* binding, void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                               uint8_t* out, size_t* ioOutLen) {
    S command;
    S answer;
    uint32_t rv = command.compose(in, inLen);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    typename BindingParam<B>::type param;
    rv = binding->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, ioOutLen);
}

// The command sets a pass-through slot can use.
enum class PassSet : uint8_t { None, ModuleBin, BinStream, LockModuleBin, UKeyBin };

// Pass-through with the set chosen by `set`; None is NOT_SUPPORTED. A missing
// binding, input or output-length pointer gives BASEAPI_INVALID first.
template <class B>
uint32_t Binding_PassThrough(B* binding, PassSet set, void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                             size_t inLen, uint8_t* out, size_t* ioOutLen) {
    if (binding == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
    switch (set) {
        case PassSet::ModuleBin:
            return Binding_PassThroughAs<CmdSet_SModuleBin>(binding, handle, ctx, in, inLen, out, ioOutLen);
        case PassSet::BinStream:
            return Binding_PassThroughAs<CmdSet_BinStream>(binding, handle, ctx, in, inLen, out, ioOutLen);
        case PassSet::LockModuleBin:
            return Binding_PassThroughAs<CmdSet_LockModuleBin>(binding, handle, ctx, in, inLen, out, ioOutLen);
        case PassSet::UKeyBin:
            return Binding_PassThroughAs<CmdSet_UKeyBin>(binding, handle, ctx, in, inLen, out, ioOutLen);
        case PassSet::None:
            break;
    }
    return COSRet::NOT_SUPPORTED;
}

// The set of sendCommandEx `type` in a family's table indexed by type (types
// past the table: None).
template <size_t N>
PassSet PassSetOfType(const PassSet (&table)[N], _COSAPI_CMDSET_TYPE type) {
    return static_cast<size_t>(type) < N ? table[type] : PassSet::None;
}

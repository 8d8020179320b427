/*
 * Implements the pass-through device classes as one template over a binding and a command set,
 * driven by a PassThroughRow. The info slots only check arguments and never talk to the device.
 * sendCommand and sendCommandEx both end in passThrough, which composes the caller's bytes as the
 * set, sends them with passSend and copies the raw answer out. Instantiations with NoPassSet stop
 * there with NOT_SUPPORTED.
 */
#include "DevAPI_PassThrough.h"

#include <type_traits>

#include "COSCommon.h"

// Columns: name, slot 4 mask 0, slot 5 empty-mask check, status-parser
// object, slot 8 names the binding's mutex, slot 23, slot 24.
using P = PassSlot;
const PassThroughRow kPassRowQ9D4Dravik = {"Q9D4Dravik", true, false, false, true, P::Common, P::Absent};
const PassThroughRow kPassRowNextNB = {"NextNB", true, false, false, true, P::Common, P::Common};
// The simple serial row alone reads fixed and expected lengths, and it stores no mask.
const PassThroughRow kPassRowSerialSimple = {"SerialSimple", false, false, false, true, P::FixedLength,
                                             P::ExpectedLength};
// USBMockSPI owns a parser object that nothing tests, and its initdevice returns 0 without using
// the binding.
const PassThroughRow kPassRowUSBMockSPI = {"USBMockSPI", false, false, true, false, P::Absent, P::Absent};
const PassThroughRow kPassRowBluetoothKeyboard = {"BluetoothKeyboard", true, false, false, true, P::Common, P::Absent};
const PassThroughRow kPassRowBluetoothPrinter = {"BluetoothPrinter", true, false, false, true, P::Common, P::Absent};
const PassThroughRow kPassRowCCIDCommon = {"CCIDCommon", true, false, false, true, P::Common, P::Absent};
const PassThroughRow kPassRowRUvodTF = {"RUvodTF", true, true, true, true, P::Common, P::Absent};
// The block disk runs the info check without a parser object, so its parser test is skipped.
const PassThroughRow kPassRowRUvodBlockDisk = {"RUvodBlockDisk", true, true, false, true, P::Absent, P::Absent};

namespace {

// One exchange with the binding's default transfer record, no crypt and no
// control record.
template <class B>
uint32_t passSend(B* binding, void* handle, _cosDeviceContext* ctx, const CmdSet* command, CmdSet* answer) {
    typename BindingParam<B>::type param;
    return binding->sendCommand(handle, ctx, nullptr, nullptr, &param, command, answer);
}

// The simple serial module's binding takes no transfer record.
uint32_t passSend(BaseAPIEx_SerialSimple* binding, void* handle, _cosDeviceContext* ctx, const CmdSet* command,
                  CmdSet* answer) {
    // Overload resolution prefers this non-template for the exact pointer type.
    return binding->sendCommand(handle, ctx, nullptr, nullptr, nullptr, command, answer);
}

}  // namespace

// The parser object is created only for rows whose parserObject is set, and getDeviceInfo tests it
// only on those rows.
template <class B, class Set>
DevAPI_PassThrough<B, Set>::DevAPI_PassThrough(B* binding, const PassThroughRow& row)
    : m_baseAPI(binding), m_recvParser(row.parserObject ? new StatusParser() : nullptr), m_row(row) {}

template <class B, class Set>
DevAPI_PassThrough<B, Set>::~DevAPI_PassThrough() = default;

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::getSupportedDevInfo(uint32_t* mask) {
    if (!m_row.maskZero) return COSRet::NOT_SUPPORTED;
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = 0;
    return COSRet::OK;
}

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::getDeviceInfo(void*, _cosDeviceContext*, uint32_t flags, _COSAPI_DevInfo* info) {
    if (!m_row.emptyMaskInfo) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_row.parserObject && !m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t mask = 0;
    // Goes through the virtual slot 4. Every row that runs this check has mask 0, so any set flag
    // gives NOT_SUPPORTED (e.g. flags 0x8), while flags 0 gives OK.
    const uint32_t rv = getSupportedDevInfo(&mask);
    if (rv != COSRet::OK) return rv;
    return (flags & ~mask) != 0 ? static_cast<uint32_t>(COSRet::NOT_SUPPORTED) : static_cast<uint32_t>(COSRet::OK);
}

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::initdevice(void*, _cosDeviceContext*, const uint8_t* name, size_t len) {
    // Rows that don't name the mutex return 0 without checking the binding.
    if (!m_row.namesMutex) return COSRet::OK;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    return m_baseAPI->initCommunicateMutex(name, len);
}

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                                 uint8_t* out, size_t* ioOutLen) {
    return passThrough(m_row.slot23, handle, ctx, in, inLen, out, ioOutLen);
}

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                                   const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // An absent slot 24 answers NOT_SUPPORTED before any null test; the type is checked after
    // them.
    if (m_row.slot24 == PassSlot::Absent) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
    if (type != COSAPI_CMDSET_RAWSTREAM) return COSRet::NOT_SUPPORTED;
    return passThrough(m_row.slot24, handle, ctx, in, inLen, out, ioOutLen);
}

template <class B, class Set>
uint32_t DevAPI_PassThrough<B, Set>::passThrough(PassSlot how, void* handle, _cosDeviceContext* ctx,
                                                 const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // if constexpr keeps Set's compose out of the NoPassSet instantiations, which answer
    // NOT_SUPPORTED before any argument test.
    if constexpr (std::is_same<Set, NoPassSet>::value) {
        return COSRet::NOT_SUPPORTED;
    } else {
        if (how == PassSlot::Absent) return COSRet::NOT_SUPPORTED;
        if (m_baseAPI == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
        // The expected answer length is the read's length: it must be a read
        // the response set can hold.
        const size_t expected = *ioOutLen;
        // Example: *ioOutLen of 0, or one above IN_DATA_CAPACITY, fails before anything is
        // composed or sent.
        if (how == PassSlot::ExpectedLength && (expected == 0 || expected > CmdSet::IN_DATA_CAPACITY))
            return COSRet::ARGUMENTBAD;
        Set command;
        Set answer;
        uint32_t rv = command.compose(in, inLen);
        if (rv != COSRet::OK) return rv;
        rv = answer.resetInData();
        if (rv != COSRet::OK) return rv;
        // Only ExpectedLength replaces the read length with the caller's count; FixedLength keeps
        // what resetInData left.
        if (how == PassSlot::ExpectedLength) answer.m_inLen = expected;
        rv = passSend(m_baseAPI, handle, ctx, &command, &answer);
        if (rv != COSRet::OK) return rv;
        // Two-call rule: a null out reports the length only, and a short buffer gives
        // BUFFER_TOO_SMALL.
        return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, ioOutLen);
    }
}

// One instantiation per binding and set used by the header's classes; the two with NoPassSet have
// no pass-through.
template class DevAPI_PassThrough<BaseAPIEx_Q9D4Dravik, CmdSet_BinStream>;
template class DevAPI_PassThrough<BaseAPIEx_WBFKey, CmdSet_PureBinStream>;
template class DevAPI_PassThrough<BaseAPIEx_SerialSimple, CmdSet_BinStream>;
template class DevAPI_PassThrough<BaseAPIEx_USBMockSPI, NoPassSet>;
template class DevAPI_PassThrough<BaseAPIEx_Bluetooth, CmdSet_BinStream>;
template class DevAPI_PassThrough<BaseAPIEx_CCIDKey, CmdSet_BinStream>;
template class DevAPI_PassThrough<BaseAPIEx_RUvod, CmdSet_BinStream>;
template class DevAPI_PassThrough<BaseAPIEx_RUvodCryptStore, NoPassSet>;

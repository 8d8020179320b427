/*
 * Implements the HLNVAPI operations for a fingerprint module over a link type chosen at compile
 * time. Each public operation first checks ready(), then validates its arguments, then calls
 * exchange(), which composes one command, sends it through Link::send with the object's receive
 * parser and maps the device status of the reply to a COSRet code. Per-finger setters send the
 * record's index byte followed by the data; per-finger getters send the index byte alone and copy
 * the reply data out.
 */
#include "HLNVAPI_FPModule.h"

#include <cstring>
#include <vector>

#include "CmdSet.h"

namespace {

bool isIndexRecord(const _COSAPI_FPRecord* r) { return r != nullptr && r->kind == COSAPI_FPDATA_INDEX; }
// Only the low byte of the index is sent: an index of 261 (0x105) goes out as 5.
uint8_t indexByte(const _COSAPI_FPRecord* r) { return static_cast<uint8_t>(r->value.index & 0xFF); }

}  // namespace

// The binding is stored unchecked; a null one makes every operation fail with BASEAPI_INVALID
// through ready().
template <class Link>
HLNVAPI_FPModule<Link>::HLNVAPI_FPModule(Binding* binding)
    : m_baseAPI(binding), m_recvParser(new RecvParser_SModule()) {}

template <class Link>
HLNVAPI_FPModule<Link>::~HLNVAPI_FPModule() = default;

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::ready() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// A transport failure is returned as it is; otherwise the reply's status is translated, so OK
// means the device accepted the command, and the reply data stays in `answer` for the caller.
template <class Link>
uint32_t HLNVAPI_FPModule<Link>::exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                                          size_t len, CmdSet_SModule& answer) {
    CmdSet_SModule command;
    uint32_t rv = command.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    // The answer's incoming data is reset before the send; a failure here returns before anything
    // is written to the device.
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = Link::send(m_baseAPI, handle, ctx, MocExchange{}, command, answer, m_recvParser.get());
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setPerFinger(void* handle, _cosDeviceContext* ctx, uint8_t cmd,
                                              const _COSAPI_FPRecord* record, const uint8_t* data, size_t len) {
    // The body is len + 1 bytes, the index byte first: a hash of HASH_LEN bytes goes out as
    // HASH_LEN + 1.
    WipedBuffer body;
    body.reserve(len + 1);
    body.push_back(indexByte(record));
    body.append(data, len);
    CmdSet_SModule answer;
    return exchange(handle, ctx, cmd, body.data(), body.size(), answer);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::getPerFinger(void* handle, _cosDeviceContext* ctx, uint8_t cmd,
                                              const _COSAPI_FPRecord* record, CmdSet_SModule& answer) {
    // A getter's command carries only the one index byte.
    const uint8_t index = indexByte(record);
    return exchange(handle, ctx, cmd, &index, 1, answer);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setSelfData(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (data == nullptr) return COSRet::ARGUMENTBAD;
    // Self data carries no record and must be exactly SELF_DATA_LEN bytes; any other length
    // returns before anything is sent.
    if (len != HLNVCmd::SELF_DATA_LEN) return COSRet::DATA_LEN_ERROR;
    CmdSet_SModule answer;
    return exchange(handle, ctx, HLNVCmd::SELF_DATA, data, len, answer);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                             const uint8_t* data, size_t len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // Template length is open, but empty data is refused.
    if (!isIndexRecord(record) || data == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    return setPerFinger(handle, ctx, HLNVCmd::SET_TEMPLATE, record, data, len);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::getTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                             uint8_t* out, size_t* len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!isIndexRecord(record) || len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = getPerFinger(handle, ctx, HLNVCmd::GET_TEMPLATE, record, answer);
    if (rv != COSRet::OK) return rv;
    // A reply with no data buffer counts as zero bytes, so CmdSet_CopyOut is never given a null
    // pointer with a nonzero length.
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, len);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                         const uint8_t* hash, size_t len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!isIndexRecord(record) || hash == nullptr) return COSRet::ARGUMENTBAD;
    if (len != HLNVCmd::HASH_LEN) return COSRet::DATA_LEN_ERROR;
    return setPerFinger(handle, ctx, HLNVCmd::SET_HASH, record, hash, len);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::getHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                         uint8_t* out, size_t* len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!isIndexRecord(record) || len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = getPerFinger(handle, ctx, HLNVCmd::GET_HASH, record, answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, len);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                               const char* name) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!isIndexRecord(record) || name == nullptr) return COSRet::ARGUMENTBAD;
    // strnlen stops at NAME_FIELD_LEN, so a result equal to it means the name and its terminating
    // zero do not fit; at most NAME_FIELD_LEN - 1 characters are accepted.
    const size_t n = strnlen(name, HLNVCmd::NAME_FIELD_LEN);
    if (n >= HLNVCmd::NAME_FIELD_LEN) return COSRet::DATA_LEN_ERROR;
    // The field is zeroed and always sent at its full NAME_FIELD_LEN, so a short name such as
    // "thumb" goes out followed by zero bytes.
    uint8_t field[HLNVCmd::NAME_FIELD_LEN] = {};
    std::memcpy(field, name, n);
    return setPerFinger(handle, ctx, HLNVCmd::SET_NAME, record, field, sizeof field);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::getFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                               char* out, size_t* len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!isIndexRecord(record) || len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = getPerFinger(handle, ctx, HLNVCmd::GET_NAME, record, answer);
    if (rv != COSRet::OK) return rv;
    // The name is taken up to and including the first zero byte of the reply: for a reply
    // "ab\0..." n is 3, so the terminator is copied with it.
    const size_t have = answer.m_inData != nullptr ? answer.m_inLen : 0;
    const void* zero = have != 0 ? std::memchr(answer.m_inData, 0, have) : nullptr;
    // An empty reply, or one without a zero byte, is RECEIVE_DATA_INVALID and nothing is copied.
    if (zero == nullptr) return COSRet::RECEIVE_DATA_INVALID;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - answer.m_inData) + 1;
    return CmdSet_CopyOut(answer.m_inData, n, reinterpret_cast<uint8_t*>(out), len);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::sendFidoCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                                                 size_t inLen, uint8_t* out, size_t* outLen) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // Only outLen is checked here; out goes to CmdSet_CopyOut as given.
    if (in == nullptr || inLen == 0 || outLen == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = exchange(handle, ctx, HLNVCmd::FIDO, in, inLen, answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, outLen);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::setMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t flag) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // Any nonzero flag is sent as FLAG_SET, zero as FLAG_CLEAR.
    const uint8_t value = flag != 0 ? HLNVCmd::FLAG_SET : HLNVCmd::FLAG_CLEAR;
    CmdSet_SModule answer;
    return exchange(handle, ctx, HLNVCmd::SET_MULTI_FINGER, &value, 1, answer);
}

template <class Link>
uint32_t HLNVAPI_FPModule<Link>::getMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t* flag) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (flag == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = exchange(handle, ctx, HLNVCmd::GET_MULTI_FINGER, nullptr, 0, answer);
    if (rv != COSRet::OK) return rv;
    // Only the first reply byte is read: exactly FLAG_SET gives 1, any other value 0.
    if (answer.m_inData == nullptr || answer.m_inLen == 0) return COSRet::RECEIVE_DATA_INVALID;
    *flag = answer.m_inData[0] == HLNVCmd::FLAG_SET ? 1 : 0;
    return COSRet::OK;
}

// The members are defined in this file, so these explicit instantiations make them available for
// the two link types.
template class HLNVAPI_FPModule<MocHidLink>;
template class HLNVAPI_FPModule<MocWbfLink>;

/*
 * Implements device information, challenge, serial writing and raw pass-through for several HID
 * key classes, each reaching the device through its own ProtocalParam type. The getDeviceInfo
 * methods start with infoPrologue, whose serve flag decides whether any device read is needed, and
 * they return early when it is not. Standard and legacy keys read the same serial answer but store
 * its 8 serial bytes as raw bytes or as hex text. The module key issues one APDU per requested
 * flag. The FIDO class rebuilds a message header around the binding's raw answer.
 */
#include "DevAPI_HIDKey.h"

#include <cstring>
#include <vector>

#include "CommUtil.h"
#include "KeyExchange.h"

namespace {

constexpr size_t kSerialFrom = 9;
constexpr size_t kSerialBytes = 8;
constexpr size_t kFirmwareTextMax = 127;

}  // namespace

uint32_t DevAPI_HIDKey::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) {
    bool serve = false;
    // When infoPrologue returns OK with serve false, the call ends with OK and no exchange.
    uint32_t rv = infoPrologue(flags, info, &serve);
    if (rv != COSRet::OK || !serve) return rv;
    CmdSet_UKeyEx answer;
    rv = readSerialAnswer<ProtocalParam_HIDKey>(handle, ctx, COSRet::RECEIVE_DATA_INVALID, answer);
    if (rv != COSRet::OK) return rv;
    std::memset(info->pbSerialNumber, 0, sizeof info->pbSerialNumber);
    // The whole field is zeroed, then answer bytes 9 through 16 are copied into its first 8 bytes.
    std::memcpy(info->pbSerialNumber, answer.m_inData + kSerialFrom, kSerialBytes);
    return COSRet::OK;
}

uint32_t DevAPI_HIDKey::getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    if (out == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    ProtocalParam_HIDKey param;
    CmdSet_UKey answer;
    uint32_t rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, 0x00, 0xFA, 0, answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, len);
}

uint32_t DevAPI_HIDKey::writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    if (sn == nullptr) return COSRet::ARGUMENTBAD;
    ProtocalParam_HIDKey param;
    // The serial goes as the data of 80 38 with the caller's length as given.
    return KeyExchange::writeApdu<CmdSet_UKey>(m_baseAPI, handle, ctx, nullptr, &param, 0x80, 0x38, sn, len);
}

uint32_t DevAPI_HIDKey::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                    uint8_t* out, size_t* outLen) {
    // The null cipher argument means HID key frames are never sealed, unlike the e-wallet, which
    // passes its open channel.
    return rawPassThrough<ProtocalParam_HIDKey>(handle, ctx, nullptr, in, inLen, out, outLen);
}

// ---------------------------------------------------------------------------

uint32_t DevAPI_HIDLegacyKey::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                            _COSAPI_DevInfo* info) {
    bool serve = false;
    uint32_t rv = infoPrologue(flags, info, &serve);
    if (rv != COSRet::OK || !serve) return rv;
    CmdSet_UKeyEx answer;
    // This reads the same answer as the HID key but hands UNKOWN to readSerialAnswer as its error
    // code, where the HID key hands RECEIVE_DATA_INVALID.
    rv = readSerialAnswer<ProtocalParam_HIDLegacyKey>(handle, ctx, COSRet::UNKOWN, answer);
    if (rv != COSRet::OK) return rv;
    size_t cap = sizeof info->pbSerialNumber;
    // The 8 serial bytes become hex text, so bytes 0x12 0x34 give "1234"; cap starts as the
    // field's size.
    rv = CommUtil_Hex2String(answer.m_inData + kSerialFrom, kSerialBytes,
                             reinterpret_cast<char*>(info->pbSerialNumber), &cap, 1);
    return rv == 0 ? COSRet::OK : COSCommon_CommUtilRetConvert(rv);
}

uint32_t DevAPI_HIDLegacyKey::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                          uint8_t* out, size_t* outLen) {
    return rawPassThrough<ProtocalParam_HIDLegacyKey>(handle, ctx, nullptr, in, inLen, out, outLen);
}

// ---------------------------------------------------------------------------

uint32_t DevAPI_ModuleKey::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                         _COSAPI_DevInfo* info) {
    bool serve = false;
    uint32_t rv = infoPrologue(flags, info, &serve);
    if (rv != COSRet::OK || !serve) return rv;
    ProtocalParam_HIDKey param;
    // Each requested flag costs one APDU on the same param; the first failing read returns at once
    // and leaves fields filled by earlier reads in place.
    auto read = [&](uint8_t cla, uint8_t ins, CmdSet_UKeyEx& answer) {
        return KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, cla, ins, 0, answer);
    };
    if (flags & COSAPI_DEVINFO_COSVERSION) {
        CmdSet_UKeyEx answer;
        rv = read(0x80, 0x3A, answer);
        if (rv != COSRet::OK) return rv;
        // The version is a fixed-size field: a shorter answer is refused, and a longer one is cut
        // to the field's size.
        if (answer.m_inLen < sizeof info->pbCOSVersion) return COSRet::RECEIVE_DATA_INVALID;
        std::memcpy(info->pbCOSVersion, answer.m_inData, sizeof info->pbCOSVersion);
    }
    if (flags & COSAPI_DEVINFO_SERIALNUMBER) {
        CmdSet_UKeyEx answer;
        rv = read(0x80, 0x39, answer);
        if (rv != COSRet::OK) return rv;
        if (answer.m_inLen > sizeof info->pbSerialNumber) return COSRet::RECEIVE_DATA_INVALID;
        // A shorter answer leaves zeros behind it, never bytes past its end.
        const size_t n = answer.m_inLen < kSerialBytes ? answer.m_inLen : kSerialBytes;
        std::memset(info->pbSerialNumber, 0, kSerialBytes);
        if (n > 0) std::memcpy(info->pbSerialNumber, answer.m_inData, n);
    }
    if (flags & COSAPI_DEVINFO_FIRMWAREVERSION) {
        CmdSet_UKeyEx answer;
        rv = read(0xFE, 0x77, answer);
        if (rv != COSRet::OK) return rv;
        // The terminator goes at index m_inLen, which is at most 127.
        if (answer.m_inLen > kFirmwareTextMax) return COSRet::RECEIVE_DATA_INVALID;
        if (answer.m_inLen > 0) std::memcpy(info->szFirmwareVersion, answer.m_inData, answer.m_inLen);
        info->szFirmwareVersion[answer.m_inLen] = '\0';
    }
    return COSRet::OK;
}

// ---------------------------------------------------------------------------

uint32_t DevAPI_HIDMultiCard::getDeviceInfo(void*, _cosDeviceContext*, uint32_t flags, _COSAPI_DevInfo* info) {
    bool serve = false;
    uint32_t rv = infoPrologue(flags, info, &serve);
    if (rv != COSRet::OK || !serve) return rv;
    // No device exchange happens: the multi-card class reports an all-zero COS version.
    std::memset(info->pbCOSVersion, 0, sizeof info->pbCOSVersion);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------

uint32_t DevAPI_HIDFido::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                     uint8_t* out, size_t* outLen) {
    if (m_baseAPI == nullptr || in == nullptr || outLen == nullptr) return COSRet::BASEAPI_INVALID;
    // The first MESSAGE_HEAD bytes form the message header, and only the payload after them goes
    // to the device.
    if (inLen < MESSAGE_HEAD) return COSRet::ARGUMENTBAD;
    // The message's channel id frames every packet both ways; its command
    // byte is the report id at position 4.
    ProtocalParam_HIDKey param;
    // Bytes 0–3 serve as both the send and the receive header, so replies are matched on the same
    // channel id.
    uint32_t rv = param.setSendHeader(in, 4);
    if (rv == COSRet::OK) rv = param.setRecvHeader(in, 4);
    if (rv != COSRet::OK) return rv;
    param.reportIdPos = 4;
    param.hasReportId = 1;
    param.reportId = in[4];
    param.reportSize = 64;
    param.ackReport = 1;
    param.timeoutMs = 0;

    CmdSet_BinStream command, answer;
    rv = command.compose(in + MESSAGE_HEAD, inLen - MESSAGE_HEAD);
    if (rv == COSRet::OK) rv = answer.resetInData();
    if (rv == COSRet::OK) rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;

    // The reply reuses request bytes 0–4 and puts the answer length big-endian in bytes 5 and 6: a
    // 300-byte answer gives 0x01 0x2C.
    WipedBuffer message(MESSAGE_HEAD + answer.m_inLen);  // the answer, passed through
    std::memcpy(message.data(), in, 5);
    message[5] = static_cast<uint8_t>((answer.m_inLen >> 8) & 0xFF);
    message[6] = static_cast<uint8_t>(answer.m_inLen & 0xFF);
    if (answer.m_inLen > 0) std::memcpy(message.data() + MESSAGE_HEAD, answer.m_inData, answer.m_inLen);
    return CmdSet_CopyOut(message.data(), message.size(), out, outLen);
}

uint32_t DevAPI_HIDFido::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                       const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    if (m_baseAPI == nullptr || in == nullptr || outLen == nullptr) return COSRet::BASEAPI_INVALID;
    // Only the raw stream command set is accepted; it goes through sendCommand unchanged.
    if (type != COSAPI_CMDSET_RAWSTREAM) return COSRet::NOT_SUPPORTED;
    return sendCommand(handle, ctx, in, inLen, out, outLen);
}

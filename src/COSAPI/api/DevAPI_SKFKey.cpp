/*
 * One template body serves every SKF key family: F's compile-time members pick the parameter
 * record, the APDU and raw command sets, whether APDUs go under the channel key, and how clear-COS
 * is sent. Each device method checks the borrowed binding, composes F's command objects, sends
 * them through the binding and maps the returned status. The five family rows are instantiated at
 * the end of the file.
 */
#include "DevAPI_SKFKey.h"

#include <openssl/crypto.h>

#include <cstring>

#include "KeyExchange.h"
#include "VendorConstants.h"

// The binding is borrowed and may be null; each method that talks to the device checks it before
// use.
template <class F>
DevAPI_SKFFamily<F>::DevAPI_SKFFamily(Binding* binding)
    : m_baseAPI(binding), m_recvParser(new RecvParser_SKF), m_recvParser2(new RecvParser_SKF) {}

template <class F>
DevAPI_SKFFamily<F>::~DevAPI_SKFFamily() = default;

template <class F>
const CmdCryptParam* DevAPI_SKFFamily<F>::apduCrypt() const {
    // F::apduCrypt is a constant, so of the five rows only the serial family hands m_cryptInUse
    // along; the others get nullptr and send their APDUs without it.
    return F::apduCrypt ? m_baseAPI->m_cryptInUse : nullptr;
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::getSupportedDevInfo(uint32_t* mask) {
    return KeyExchange::storeMask(mask, SKFKeyInfo::SUPPORTED_MASK);
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                            _COSAPI_DevInfo* info) {
    using namespace SKFKeyInfo;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    // A flag outside the mask returns here, before anything is sent.
    uint32_t rv = KeyExchange::checkInfoFlags(*this, flags, info);
    if (rv != COSRet::OK) return rv;

    typename F::Param param;
    typename F::Apdu record;
    // The record is read on every call, flags 0 included, once the flag check has passed.
    rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, apduCrypt(), &param, 0x80, 0x04, 0, record);
    if (rv != COSRet::OK) return rv;
    // The fields sit at fixed offsets: a shorter record cannot be read.
    if (record.m_inLen < RECORD_MIN_LEN) return COSRet::RECEIVE_DATA_INVALID;
    // Two version bytes are copied and the other two are zeroed: record bytes 0x01 and 0x05 at 198
    // and 199 give {01, 05, 00, 00}.
    const uint8_t* r = record.m_inData;
    if (flags & COSAPI_DEVINFO_COSVERSION) {
        info->pbCOSVersion[0] = r[VERSION_OFFSET];
        info->pbCOSVersion[1] = r[VERSION_OFFSET + 1];
        info->pbCOSVersion[2] = 0x00;
        info->pbCOSVersion[3] = 0x00;
    }
    if (flags & COSAPI_DEVINFO_SERIALNUMBER)
        std::memcpy(info->pbSerialNumber, r + SERIAL_OFFSET, sizeof info->pbSerialNumber);
    if (flags & COSAPI_DEVINFO_MAXRECORDCOUNT) info->ulMaxRecordCount = MAX_RECORD_COUNT;
    if (flags & COSAPI_DEVINFO_STARTENROLLID) info->ulStartEnrollId = START_ENROLL_ID;
    // Either count flag fills both count fields.
    if (flags & (COSAPI_DEVINFO_ENROLLCAPTURECOUNT | COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD)) {
        info->ulEnrollCaptureCount = ENROLL_CAPTURE_COUNT;
        info->ulEnrollCaptureThreshold = ENROLL_CAPTURE_THRESHOLD;
    }
    // The record's fields are already written, so a failure of the A9 exchange below returns with
    // them in place.
    if ((flags & COSAPI_DEVINFO_FIRMWAREVERSION) == 0) return COSRet::OK;

    CmdSet_SModule command, answer;
    rv = command.compose(CMD_FIRMWARE_TEXT, nullptr, 0);
    if (rv == COSRet::OK) rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    // A9 takes m_cryptInUse directly rather than apduCrypt(), so it passes the channel key on
    // every family.
    rv = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    rv = RecvParser_SModule::receiveData2COSRet(answer.m_status);
    if (rv != COSRet::OK) return rv;
    // Up to 127 bytes are accepted. The terminator goes right after the text, so a 127-byte text
    // ends with '\0' at index 127, and an empty answer writes only the terminator.
    if (answer.m_inLen > FIRMWARE_TEXT_MAX) return COSRet::RECEIVE_DATA_INVALID;
    if (answer.m_inLen > 0) std::memcpy(info->szFirmwareVersion, answer.m_inData, answer.m_inLen);
    info->szFirmwareVersion[answer.m_inLen] = '\0';
    return COSRet::OK;
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::initdevice(void*, _cosDeviceContext*, const uint8_t* path, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // handle and ctx are unused; path and len go to the binding's lock set-up.
    return m_baseAPI->initCommunicateMutex(path, len);
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::clearWith(void* handle, _cosDeviceContext* ctx, bool prepareAnswer) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // The local copy of the secrets is cleansed at the end. No step below returns early, so the
    // cleanse runs on every path.
    VendorKeyDeviceSecrets secrets = vendorKeyDeviceSecrets();
    typename F::Param param;
    typename F::Apdu command, answer;
    uint32_t rv = command.compose(0x80, 0xED, 0x00, 0x00, secrets.clearCosValue, sizeof secrets.clearCosValue);
    if (rv == COSRet::OK && prepareAnswer) rv = answer.resetInData();
    if (rv == COSRet::OK) rv = m_baseAPI->sendCommand(handle, ctx, apduCrypt(), nullptr, &param, &command, &answer);
    // The status word is mapped only when the send succeeded.
    if (rv == COSRet::OK) rv = RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    OPENSSL_cleanse(&secrets, sizeof secrets);
    return rv;
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::clearCOS(void* handle, _cosDeviceContext* ctx) {
    // F::clear fixes the branch per instantiation: the HID and UKey rows prepare the answer, the
    // SPI row does not, and the serial and UART rows return NOT_SUPPORTED.
    switch (F::clear) {
        case SKFClearForm::Prepared: return clearWith(handle, ctx, true);
        case SKFClearForm::Unprepared: return clearWith(handle, ctx, false);
        case SKFClearForm::None: break;
    }
    return COSRet::NOT_SUPPORTED;
}

template <class F>
uint32_t DevAPI_SKFFamily<F>::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                          uint8_t* out, size_t* outLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    typename F::Param param;
    // The raw set F::Raw carries the caller's bytes, with the same channel-key choice as the
    // APDUs.
    return KeyExchange::passThrough<typename F::Raw>(m_baseAPI, handle, ctx, apduCrypt(), &param, in, inLen, out,
                                                     outLen);
}

// This is the same exchange as this family's clearCOS, since the SPI row is Unprepared.
uint32_t DevAPI_SKFSPIKey::clearUserCOS(void* handle, _cosDeviceContext* ctx) { return clearWith(handle, ctx, false); }

// These explicit instantiations match the extern template declarations in the header, so other
// files use these copies.
template class DevAPI_SKFFamily<SKFHidFamily>;
template class DevAPI_SKFFamily<SKFSpiFamily>;
template class DevAPI_SKFFamily<SKFSerialFamily>;
template class DevAPI_SKFFamily<SKFUKeyFamily>;
template class DevAPI_SKFFamily<SKFUartUKeyFamily>;

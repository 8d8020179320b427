#include "DevAPI_WBFMOCFPModule.h"

#include <cstring>
#include <new>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"
#include "VendorConstants.h"
#include "VendorKeys.h"
#include "ec/alg_ec.h"

// ---------------------------------------------------------------------------
// DevAPI_WBFMOCFPModulePure

DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding)
    : DevAPI_WBFMOCFPModulePure(binding, 1) {}

DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, unsigned char waitToLoaderAnswer)
    : m_baseAPI(binding),
      m_recvParser(new RecvParser_SModule()),
      m_feature(new COSFeature_FPModule()),
      m_waitToLoaderAnswer(waitToLoaderAnswer) {}

DevAPI_WBFMOCFPModulePure::~DevAPI_WBFMOCFPModulePure() {
    if (m_baseAPI != nullptr && m_baseAPI->m_feature == m_feature.get()) m_baseAPI->m_feature = nullptr;
}

uint32_t DevAPI_WBFMOCFPModulePure::getSupportedDevInfo(uint32_t* mask) {
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = SUPPORTED_DEVINFO;
    return COSRet::OK;
}

const uint8_t* DevAPI_WBFMOCFPModulePure::answerData(const CmdSet& answer) { return answer.m_inData; }

size_t DevAPI_WBFMOCFPModulePure::answerLen(const CmdSet& answer) {
    return answer.m_inData != nullptr ? answer.m_inLen : 0;
}

void DevAPI_WBFMOCFPModulePure::infoContext(const _cosDeviceContext* ctx, _cosDeviceContext* own) {
    BaseAPIEx::init_cosctx(ctx, own);
    own->timeout.hasTimeout = 1;
    own->timeout.timeoutMs = INFO_TIMEOUT_MS;
}

uint32_t SModule_Exchange(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                          const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t len,
                          CmdSet_SModule& answer, bool resetAnswer) {
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    uint32_t rv = command.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    if (resetAnswer) {
        rv = answer.resetInData();
        if (rv != COSRet::OK) return rv;
    }
    rv = binding->sendCommand(handle, ctx, crypt, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

uint32_t DevAPI_WBFMOCFPModulePure::exchange(void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt,
                                             uint8_t cmd, const uint8_t* data, size_t len, CmdSet_SModule& answer,
                                             bool resetAnswer) {
    return SModule_Exchange(m_baseAPI, handle, ctx, crypt, cmd, data, len, answer, resetAnswer);
}

uint32_t DevAPI_WBFMOCFPModulePure::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                                  _COSAPI_DevInfo* info) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t mask = 0;
    uint32_t rv = getSupportedDevInfo(&mask);
    if (rv != COSRet::OK) return rv;
    if ((flags & ~mask) != 0) return COSRet::NOT_SUPPORTED;

    _cosDeviceContext own;
    infoContext(ctx, &own);
    const CmdCryptParam* crypt = m_baseAPI->m_cryptInUse;

    // Commands in a fixed order; the first failure ends the call and fields
    // written before it stay written.
    if (flags & (COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION | COSAPI_DEVINFO_MAXRECORDCOUNT |
                 COSAPI_DEVINFO_STARTENROLLID)) {
        CmdSet_SModule answer;
        rv = exchange(handle, &own, crypt, SModuleDevCmd::DEVICE_INFO, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        const uint8_t* d = answerData(answer);
        if (answerLen(answer) < DEVICE_INFO_MIN_LEN) return COSRet::RECEIVE_DATA_INVALID;
        if (flags & COSAPI_DEVINFO_MAXRECORDCOUNT) info->ulMaxRecordCount = d[4];
        if (flags & COSAPI_DEVINFO_STARTENROLLID) info->ulStartEnrollId = d[5];
        if (flags & COSAPI_DEVINFO_COSVERSION) {
            std::memcpy(info->pbCOSVersion, d, sizeof(info->pbCOSVersion));
            info->pbCOSVersion[0] = static_cast<uint8_t>(d[0] + 1);
        }
        if (flags & COSAPI_DEVINFO_SERIALNUMBER) std::memcpy(info->pbSerialNumber, d + 6, sizeof(info->pbSerialNumber));
    }

    if (flags & (COSAPI_DEVINFO_ENROLLCAPTURECOUNT | COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD)) {
        CmdSet_SModule answer;
        rv = exchange(handle, &own, crypt, SModuleDevCmd::CAPTURE_COUNT, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        if (answerLen(answer) < 1) return COSRet::RECEIVE_DATA_INVALID;
        // One byte serves both fields, whichever was asked.
        info->ulEnrollCaptureCount = answerData(answer)[0];
        info->ulEnrollCaptureThreshold = answerData(answer)[0];
    }

    if (flags & COSAPI_DEVINFO_PRODUCTID) {
        if (m_feature->pidFromModule) {
            CmdSet_SModule answer;
            rv = exchange(handle, &own, crypt, SModuleDevCmd::PRODUCT_ID, nullptr, 0, answer);
            if (rv != COSRet::OK) return rv;
            if (answerLen(answer) < PRODUCT_ID_MIN_LEN) return COSRet::RECEIVE_DATA_INVALID;
            const uint8_t* d = answerData(answer);
            info->ulProductId = static_cast<uint32_t>(d[0]) * 256u + d[1];
        } else {
            info->ulProductId = m_feature->customerCode;
        }
    }

    if (flags & COSAPI_DEVINFO_FIRMWAREVERSION) {
        CmdSet_SModule answer;
        rv = exchange(handle, &own, crypt, SModuleDevCmd::VERSION_TEXT, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        const size_t n = answerLen(answer);
        if (n > VERSION_TEXT_MAX_LEN) return COSRet::RECEIVE_DATA_INVALID;
        if (n > 0) std::memcpy(info->szFirmwareVersion, answerData(answer), n);
        info->szFirmwareVersion[n] = '\0';
    }

    if (flags & COSAPI_DEVINFO_MODULEID) {
        CmdSet_SModule answer;
        rv = exchange(handle, &own, crypt, SModuleDevCmd::MODULE_ID, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        const size_t n = answerLen(answer);
        if (n > MODULE_ID_MAX_LEN) return COSRet::RECEIVE_DATA_INVALID;
        if (n > 0) std::memcpy(info->pbModuleId, answerData(answer), n);
        std::memset(info->pbModuleId + n, 0xFF, sizeof(info->pbModuleId) - n);
    }
    return COSRet::OK;
}

uint32_t DevAPI_WBFMOCFPModulePure::clearCOS(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    const VendorModuleSecrets& secrets = vendorModuleSecrets();
    // Only the status byte is looked at, so the answer keeps no buffer.
    CmdSet_SModule answer;
    return exchange(handle, ctx, m_baseAPI->m_cryptInUse, SModuleDevCmd::CLEAR_OR_SUSPEND, secrets.clearCosBlob,
                    sizeof(secrets.clearCosBlob), answer, false);
}

uint32_t DevAPI_WBFMOCFPModulePure::clearUserCOS(void* handle, _cosDeviceContext* ctx) { return clearCOS(handle, ctx); }

uint32_t DevAPI_WBFMOCFPModulePure::toLoader(void* handle, _cosDeviceContext* ctx, size_t /*a*/, size_t /*b*/,
                                             int mode) {
    if (mode == COSAPI_TOLOADER_MODE_V1) return fpModuleToLoader(handle, ctx);
    if (mode == COSAPI_TOLOADER_MODE_V2) return fpModuleToLoader_v2(handle, ctx);
    return COSRet::ARGUMENTBAD;
}

uint32_t DevAPI_WBFMOCFPModulePure::fpModuleToLoader(void* handle, _cosDeviceContext* ctx) {
    return toLoaderWithGuard(handle, ctx, vendorModuleSecrets().loaderGuardV1);
}

uint32_t DevAPI_WBFMOCFPModulePure::fpModuleToLoader_v2(void* handle, _cosDeviceContext* ctx) {
    return toLoaderWithGuard(handle, ctx, vendorModuleSecrets().loaderGuardV2);
}

uint32_t DevAPI_WBFMOCFPModulePure::toLoaderWithGuard(void* handle, _cosDeviceContext* ctx, const uint8_t* guard) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    uint32_t rv = command.compose(SModuleDevCmd::TO_LOADER, guard, kLoaderGuardLen);
    if (rv != COSRet::OK) return rv;
    if (!m_waitToLoaderAnswer) {
        // Write only: whether the module took it shows when it re-enumerates.
        (void)m_baseAPI->sendOutput(handle, ctx, nullptr, nullptr, &param, &command);
        return COSRet::OK;
    }
    CmdSet_SModule answer;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    // A module that restarts into its loader may drop off the bus without
    // answering: a communication failure then counts as the switch done, and
    // the untouched status byte (0) reads as success.
    if (rv != COSRet::OK && rv != COSRet::COMMUNICATE_FAIL) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

uint32_t DevAPI_WBFMOCFPModulePure::setUSBSelectiveSuspend(void* handle, _cosDeviceContext* ctx, size_t idleMs) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    _cosDeviceContext own;
    BaseAPIEx::init_cosctx(ctx, &own);
    uint64_t idle = idleMs;
    own.specialOp = DEVCTX_SPECIAL_USB_IDLE_MONITOR;
    own.specialParam = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&idle));
    // The frame is only the carrier of the special operation: the transport
    // starts its idle monitor and does not write it.
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    uint32_t rv = command.compose(SModuleDevCmd::CLEAR_OR_SUSPEND, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    return m_baseAPI->sendOutput(handle, &own, nullptr, nullptr, &param, &command);
}

namespace {
uint32_t passThroughAs(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx, CmdSet_Stream& command,
                       CmdSet& answer, const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    uint32_t rv = command.compose(in, inLen);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_WBFKey param;
    rv = binding->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, ioOutLen);
}
}  // namespace

uint32_t SModule_PassThrough(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                             _COSAPI_CMDSET_TYPE type, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* ioOutLen) {
    if (binding == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
    if (type == COSAPI_CMDSET_MODULE) {
        CmdSet_SModuleBin command;
        CmdSet_SModuleBin answer;
        return passThroughAs(binding, handle, ctx, command, answer, in, inLen, out, ioOutLen);
    }
    if (type == COSAPI_CMDSET_RAWSTREAM) {
        CmdSet_BinStream command;
        CmdSet_BinStream answer;
        return passThroughAs(binding, handle, ctx, command, answer, in, inLen, out, ioOutLen);
    }
    return COSRet::NOT_SUPPORTED;
}

uint32_t DevAPI_WBFMOCFPModulePure::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                                                size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // The module command set of sendCommandEx (this class's own, not an override's).
    return DevAPI_WBFMOCFPModulePure::sendCommandEx(handle, ctx, COSAPI_CMDSET_MODULE, in, inLen, out, ioOutLen);
}

uint32_t DevAPI_WBFMOCFPModulePure::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                                  const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, type, in, inLen, out, ioOutLen);
}

// ---------------------------------------------------------------------------
// DevAPI_WBFMOCFPModule

DevAPI_WBFMOCFPModule::DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType)
    : DevAPI_WBFMOCFPModule(binding, cosType, 1) {}

DevAPI_WBFMOCFPModule::DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType,
                                             unsigned char waitToLoaderAnswer)
    : DevAPI_WBFMOCFPModulePure(binding, waitToLoaderAnswer), m_cosType(cosType) {}

uint32_t DevAPI_WBFMOCFPModule::formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t /*mode*/,
                                             const uint8_t* /*data*/, size_t /*len*/) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    CmdSet_SModule answer;
    return exchange(handle, ctx, m_baseAPI->m_cryptInUse, SModuleDevCmd::FORMAT, nullptr, 0, answer);
}

uint32_t DevAPI_WBFMOCFPModule::signWithSM2(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                            uint8_t* sig, size_t* ioSigLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (ioSigLen == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    uint32_t rv = exchange(handle, ctx, m_baseAPI->m_cryptInUse, SModuleDevCmd::SM2_SIGN, in, inLen, answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answerData(answer), answerLen(answer), sig, ioSigLen);
}

uint32_t DevAPI_WBFMOCFPModule::initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    _cosDeviceContext own;
    infoContext(ctx, &own);

    uint32_t rv = m_baseAPI->initCommunicateMutex(devPath, len);
    if (rv != COSRet::OK) return rv;

    _COSAPI_DevInfo local;
    std::memset(&local, 0, sizeof(local));
    rv = getDeviceInfo(handle, &own, COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION, &local);
    if (rv != COSRet::OK) return rv;

    // The decoder reads the version as reported here (byte 0 already + 1) and
    // the second half of the serial number as the module id.
    rv = m_feature->setFeatures(m_cosType, local.pbCOSVersion, sizeof(local.pbCOSVersion),
                                local.pbSerialNumber + 16, 16);
    if (rv != COSRet::OK) return rv;
    m_baseAPI->m_feature = m_feature.get();

    // Channel IV, always in plaintext. The key record gets the IV only; the
    // channel stays plaintext until a session key is agreed.
    CmdSet_SModule answer;
    rv = exchange(handle, &own, nullptr, SModuleDevCmd::CHANNEL_IV, nullptr, 0, answer);
    if (rv != COSRet::OK) return rv;
    const size_t ivLen = answerLen(answer);
    // An IV the key record cannot hold is refused rather than dropped.
    if (ivLen > CmdCryptParam::IV_CAPACITY) return COSRet::RECEIVE_DATA_INVALID;
    return m_baseAPI->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, nullptr, 0, answerData(answer), ivLen);
}

uint32_t DevAPI_WBFMOCFPModule::setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key,
                                                size_t keyLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (key == nullptr || keyLen == 0) {
        m_baseAPI->m_cryptInUse = nullptr;
        return COSRet::OK;
    }
    // The codec keys SM4 with exactly 16 bytes: a shorter key would be padded
    // with stale bytes on the host only, a longer one cut on the host only.
    if (keyLen != SESSION_KEY_LEN) return COSRet::ARGUMENTBAD;
    if (!m_feature || !m_feature->secureChannel) return COSRet::OK;
    if (m_baseAPI->m_crypt.m_ivLen < CHANNEL_IV_LEN) return COSRet::DEV_STATE_INVALID;

    const VendorModuleKeys keys = vendorModuleKeys();
    size_t cipherLen = 0;
    uint32_t rv = CommUtil_sm2_encrypt(keys.modulePublicKey, kSm2PublicKeyLen, key, keyLen, nullptr, &cipherLen);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    std::vector<uint8_t> cipher;
    try {
        cipher.resize(cipherLen);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    rv = CommUtil_sm2_encrypt(keys.modulePublicKey, kSm2PublicKeyLen, key, keyLen, cipher.data(), &cipherLen);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);

    CmdSet_SModule answer;  // status only
    rv = exchange(handle, ctx, nullptr, SModuleDevCmd::SESSION_KEY, cipher.data(), cipherLen, answer, false);
    if (rv != COSRet::OK) return rv;
    // The module holds the key now: store it (keeping the IV), then switch on.
    rv = m_baseAPI->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key, keyLen, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    m_baseAPI->m_cryptInUse = &m_baseAPI->m_crypt;
    return COSRet::OK;
}

uint32_t DevAPI_WBFMOCFPModule::importCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* blob,
                                                   size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    CmdSet_SModule answer;
    return exchange(handle, ctx, nullptr, SModuleDevCmd::IMPORT_KEY, blob, len, answer);
}

bool DevAPI_WBFMOCFPModule::channelActive() const {
    return m_baseAPI != nullptr && m_baseAPI->m_cryptInUse != nullptr;
}

uint32_t DevAPI_WBFMOCFPModule::getCommCryptState(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint8_t* active) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (active == nullptr) return COSRet::ARGUMENTBAD;
    *active = channelActive() ? 1 : 0;
    return COSRet::OK;
}

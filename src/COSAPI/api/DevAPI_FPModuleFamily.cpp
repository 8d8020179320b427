/*
 * Runs the fingerprint-module device family over four bindings, with a per-family
 * FPModuleFamilyDesc choosing the offered slots, the command-rule table and the start-up,
 * session-key and to-loader policies. Each module command goes through transfer, which applies its
 * rule's time-out, key record and exchange kind, and then command, which maps the status byte and
 * checks the answer length against the rule. FPModuleBinding adapts the decoder hook, the
 * out-of-step marker and the resending exchange to each binding. initdevice locks the device,
 * optionally calibrates, feeds version and serial number to the COSFeature_FPModule decoder, hooks
 * it into the binding, and loads the channel IV into the binding's m_crypt; setCommCryptKey needs
 * that IV before it can point m_cryptInUse at m_crypt, and transfer reads m_cryptInUse.
 */
#include "DevAPI_FPModuleFamily.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "crypto/CommUtil_Crypto.h"
#include "ProtocalParam.h"
#include "ReadWaits.h"
#include "VendorConstants.h"
#include "VendorKeys.h"
#include "ec/alg_ec.h"
#include <openssl/crypto.h>

// ---------------------------------------------------------------------------
// Command rules

namespace {
// Upper bound that no answer length reaches, so a rule with it checks only its minimum.
constexpr size_t kAnyLen = std::numeric_limits<size_t>::max();
using Key = FPModuleKey;
using Kind = FPModuleExchange;

// One table per context policy; only the time-out column differs.
#define FPMODULE_RULES(T)                                                                   \
    {                                                                                       \
        {SModuleDevCmd::DEVICE_INFO, T, Key::InUse, Kind::Exchange, 38, kAnyLen},           \
        {SModuleDevCmd::CAPTURE_COUNT, T, Key::InUse, Kind::Exchange, 1, kAnyLen},          \
        {SModuleDevCmd::PRODUCT_ID, T, Key::InUse, Kind::Exchange, 64, kAnyLen},            \
        {SModuleDevCmd::VERSION_TEXT, T, Key::InUse, Kind::Exchange, 0, 127},               \
        {SModuleDevCmd::MODULE_ID, T, Key::InUse, Kind::Exchange, 0, 32},                   \
        {SModuleDevCmd::CHANNEL_IV, T, Key::Plain, Kind::Exchange, 0, CmdCryptParam::IV_CAPACITY}, \
        {SModuleDevCmd::FORMAT, 0, Key::InUse, Kind::Exchange, 0, 0},                       \
        {SModuleDevCmd::SM2_SIGN, 0, Key::InUse, Kind::Exchange, 1, kAnyLen},               \
        {SModuleDevCmd::SESSION_KEY, 0, Key::Plain, Kind::StatusOnly, 0, 0},                \
        {SModuleDevCmd::IMPORT_KEY, 0, Key::Plain, Kind::Exchange, 0, 0},                   \
        {SModuleDevCmd::CLEAR_OR_SUSPEND, 0, Key::InUse, Kind::StatusOnly, 0, 0},           \
        {SModuleDevCmd::TO_LOADER, 0, Key::Plain, Kind::Exchange, 0, kAnyLen},              \
    }
}  // namespace

// Answer for any command missing from a family's table: no time-out of its own, the key record in
// use, a full exchange, any answer length.
const FPModuleCommandRule kFPModuleDefaultRule = {0, 0, Key::InUse, Kind::Exchange, 0, kAnyLen};
// The informational commands (the first six rows) get kFPModuleInfoTimeoutMs here; the other rows
// keep 0, which leaves the caller's context in place.
const FPModuleCommandRule kFPModuleRulesTimedInfo[] = FPMODULE_RULES(kFPModuleInfoTimeoutMs);
// Same rows with every time-out 0, so each command runs under the caller's context.
const FPModuleCommandRule kFPModuleRulesCallerContext[] = FPMODULE_RULES(0);
// Twelve rows; the static_assert keeps both tables the same size, so one count serves either
// table.
const size_t kFPModuleRuleCount = sizeof(kFPModuleRulesCallerContext) / sizeof(kFPModuleRulesCallerContext[0]);
static_assert(sizeof(kFPModuleRulesTimedInfo) == sizeof(kFPModuleRulesCallerContext), "the two tables match");
#undef FPMODULE_RULES

// Linear scan over the family's own table; the first row with the code wins, and an unknown code
// gets the default rule rather than a failure.
const FPModuleCommandRule& FPModuleFamilyDesc::rule(uint8_t cmd) const {
    for (size_t i = 0; i < ruleCount; ++i)
        if (rules[i].cmd == cmd) return rules[i];
    return kFPModuleDefaultRule;
}

// ---------------------------------------------------------------------------
// What differs between the bindings

// Bindings with one kind of exchange: the module exchange is the plain one.
template <class B, class P>
struct FPModuleSingleExchange {
    using Param = P;
    // The parser is not used: a single-exchange binding does not resend, so the repeating kind is
    // a plain exchange here.
    static uint32_t moduleExchange(B& b, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt,
                                   Param* param, const CmdSet_SModule* request, CmdSet_SModule* answer,
                                   RecvParser_SModule* /*parser*/) {
        return b.sendCommand(handle, ctx, crypt, nullptr, param, request, answer);
    }
};

// The WBF binding holds the decoder in m_feature and, through markAnswerOutOfStep, learns when an
// answer length broke its rule.
template <>
struct FPModuleBinding<BaseAPIEx_WBFKey> : FPModuleSingleExchange<BaseAPIEx_WBFKey, ProtocalParam_WBFKey> {
    static void hook(BaseAPIEx_WBFKey& b, COSFeature_FPModule* f) { b.m_feature = f; }
    static bool hooked(const BaseAPIEx_WBFKey& b, const COSFeature_FPModule* f) { return b.m_feature == f; }
    // The binding keeps count of answers still to come.
    static void outOfStep(BaseAPIEx_WBFKey& b) { b.markAnswerOutOfStep(); }
};

// The HID and QFort bindings hold the decoder by its base class and keep no
// count of answers (each exchange is written and read under one lock).
template <class B>
struct FPModuleBaseFeatureBinding {
    // Stores the decoder pointer in the binding; nullptr unhooks it.
    static void hook(B& b, COSFeature_FPModule* f) { b.m_feature = f; }
    static bool hooked(const B& b, const COSFeature_FPModule* f) { return b.m_feature == f; }
    // Nothing to mark: these bindings have no pending-answer count.
    static void outOfStep(B&) {}
};

template <>
struct FPModuleBinding<BaseAPIEx_HIDKey> : FPModuleBaseFeatureBinding<BaseAPIEx_HIDKey>,
                                           FPModuleSingleExchange<BaseAPIEx_HIDKey, ProtocalParam_HIDKey> {};

// Param zeroed: the binding's default read length.
template <>
struct FPModuleBinding<BaseAPIEx_QFortModule>
    : FPModuleBaseFeatureBinding<BaseAPIEx_QFortModule>,
      FPModuleSingleExchange<BaseAPIEx_QFortModule, ProtocalParam_QFortModule> {};

// The serial line: the plain exchange (write, pause, read, pause) and the
// module exchange that sends again while the module is busy or the line
// timed out; the binding keeps count of answers still to come.
template <>
struct FPModuleBinding<BaseAPIEx_SerialFPModule> {
    using Param = ProtocalParam_SerialFPModule;
    static void hook(BaseAPIEx_SerialFPModule& b, COSFeature_FPModule* f) { b.m_feature = f; }
    static bool hooked(const BaseAPIEx_SerialFPModule& b, const COSFeature_FPModule* f) { return b.m_feature == f; }
    static void outOfStep(BaseAPIEx_SerialFPModule& b) { b.markAnswerOutOfStep(); }
    // The only binding whose module exchange passes the parser on, for the resending while the
    // module is busy.
    static uint32_t moduleExchange(BaseAPIEx_SerialFPModule& b, void* handle, _cosDeviceContext* ctx,
                                   const CmdCryptParam* crypt, Param* param, const CmdSet_SModule* request,
                                   CmdSet_SModule* answer, RecvParser_SModule* parser) {
        return b.sendCommand(handle, ctx, crypt, nullptr, param, request, answer, parser);
    }
};

// ---------------------------------------------------------------------------
// Pass-through

namespace {
// Shared body of both pass-through types: compose the caller's bytes, empty the answer buffer,
// send with no key record and a default parameter record, then copy the answer out under
// CmdSet_CopyOut's two-call rule.
template <class B>
uint32_t passThroughAs(B* binding, void* handle, _cosDeviceContext* ctx, CmdSet_Stream& command, CmdSet& answer,
                       const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    uint32_t rv = command.compose(in, inLen);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    // A value-initialised parameter record of the binding's own type; for QFort this means the
    // default read length.
    typename FPModuleBinding<B>::Param param;
    rv = binding->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, ioOutLen);
}
}  // namespace

template <class B>
uint32_t FPModule_PassThrough(B* binding, void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                              const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // Any of the three missing is BASEAPI_INVALID, not ARGUMENTBAD; a null out is left to
    // CmdSet_CopyOut.
    if (binding == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
    // Module frames are handled as binary module frames; the raw-stream type sends the bytes as
    // they are.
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
    // Any other command-set type is refused before anything is sent.
    return COSRet::NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// DevAPI_FPModuleFamily

template <class B>
DevAPI_FPModuleFamily<B>::DevAPI_FPModuleFamily(B* binding, const FPModuleFamilyDesc& desc, _COSAPI_COSTYPE cosType,
                                                unsigned char waitToLoaderAnswer)
    : m_desc(desc),
      m_baseAPI(binding),
      m_recvParser(new RecvParser_SModule()),
      m_feature(new COSFeature_FPModule()),
      m_waitToLoaderAnswer(waitToLoaderAnswer),
      m_cosType(cosType) {}

template <class B>
DevAPI_FPModuleFamily<B>::~DevAPI_FPModuleFamily() {
    // Unhooks only while the binding still points at this object's decoder, so a decoder hooked
    // later by another object stays in place.
    if (m_baseAPI != nullptr && FPModuleBinding<B>::hooked(*m_baseAPI, m_feature.get()))
        FPModuleBinding<B>::hook(*m_baseAPI, nullptr);
}

template <class B>
const uint8_t* DevAPI_FPModuleFamily<B>::answerData(const CmdSet& answer) {
    return answer.m_inData;
}

template <class B>
size_t DevAPI_FPModuleFamily<B>::answerLen(const CmdSet& answer) {
    // A missing buffer reads as length 0, so callers never copy from nullptr.
    return answer.m_inData != nullptr ? answer.m_inLen : 0;
}

template <class B>
bool DevAPI_FPModuleFamily<B>::channelActive() const {
    // The channel counts as on only while the binding's in-use key record is set; setCommCryptKey
    // sets and clears it.
    return m_baseAPI != nullptr && m_baseAPI->m_cryptInUse != nullptr;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::transfer(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                                            size_t len, CmdSet_SModule& answer) {
    // Every later step of the exchange follows this one rule.
    const FPModuleCommandRule& rule = m_desc.rule(cmd);
    _cosDeviceContext timed;
    // With a rule time-out, a local context is built from the caller's through init_cosctx and
    // given the time-out via ReadWaits::ownMs, and the rest of the exchange uses that local
    // context.
    if (rule.timeoutMs != 0) {
        BaseAPIEx::init_cosctx(ctx, &timed);
        timed.timeout.hasTimeout = 1;
        timed.timeout.timeoutMs = ReadWaits::ownMs(rule.timeoutMs);
        ctx = &timed;
    }
    // Plain-rule commands always go unencrypted; InUse ones are encrypted only while m_cryptInUse
    // is set, so before a session key they too go plain.
    const CmdCryptParam* crypt = rule.key == FPModuleKey::InUse ? m_baseAPI->m_cryptInUse : nullptr;
    typename FPModuleBinding<B>::Param param;
    CmdSet_SModule request;
    uint32_t rv = request.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    // A write-only command returns the write's result and leaves the answer untouched.
    if (rule.kind == FPModuleExchange::WriteOnly)
        return m_baseAPI->sendOutput(handle, ctx, crypt, nullptr, &param, &request);
    // Only these two kinds get a reset answer buffer; a status-only answer keeps none, and its
    // length still counts what came.
    if (rule.kind == FPModuleExchange::Exchange || rule.kind == FPModuleExchange::Repeating) {
        rv = answer.resetInData();
        if (rv != COSRet::OK) return rv;
    }
    // Only the repeating kind goes through the binding's module exchange, which on the serial
    // binding sends again while the module is busy.
    if (rule.kind == FPModuleExchange::Repeating)
        return FPModuleBinding<B>::moduleExchange(*m_baseAPI, handle, ctx, crypt, &param, &request, &answer,
                                                  m_recvParser.get());
    // Exchange and status-only commands take the binding's ordinary write-and-read.
    return m_baseAPI->sendCommand(handle, ctx, crypt, nullptr, &param, &request, &answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::command(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                                           size_t len, CmdSet_SModule& answer) {
    uint32_t rv = transfer(handle, ctx, cmd, data, len, answer);
    // A write-only command has no status or answer to check.
    if (rv != COSRet::OK || m_desc.rule(cmd).kind == FPModuleExchange::WriteOnly) return rv;
    // The status byte is mapped first, so a module error wins over a bad answer length.
    rv = RecvParser_SModule::receiveData2COSRet(answer.m_status);
    if (rv != COSRet::OK) return rv;
    // A buffered answer's length is its data; an unbuffered one still counts
    // what came.
    const FPModuleCommandRule& rule = m_desc.rule(cmd);
    // Example: DEVICE_INFO needs at least 38 bytes, so a 20-byte answer fails; FORMAT needs
    // exactly 0.
    if (answer.m_inLen < rule.minAnswer || answer.m_inLen > rule.maxAnswer) {
        // The binding is told its answers are out of step before the error is returned; for HID
        // and QFort this does nothing.
        FPModuleBinding<B>::outOfStep(*m_baseAPI);
        return COSRet::RECEIVE_DATA_INVALID;
    }
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::getSupportedDevInfo(uint32_t* mask) {
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = m_desc.mask;
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                                 _COSAPI_DevInfo* info) {
    // The slot check comes before every other check, so an unoffered slot is NOT_SUPPORTED even
    // with a null info.
    if (!offers(FPModuleSlot::DEVICE_INFO)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t mask = 0;
    uint32_t rv = getSupportedDevInfo(&mask);
    if (rv != COSRet::OK) return rv;
    // Any flag outside the family's mask refuses the whole call before a command is sent.
    if ((flags & ~mask) != 0) return COSRet::NOT_SUPPORTED;

    // Commands in a fixed order; the first failure ends the call and fields
    // written before it stay written.
    if (flags & (COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION | COSAPI_DEVINFO_MAXRECORDCOUNT |
                 COSAPI_DEVINFO_STARTENROLLID)) {
        CmdSet_SModule answer;
        rv = command(handle, ctx, SModuleDevCmd::DEVICE_INFO, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        const uint8_t* d = answerData(answer);
        // With fixed records the descriptor's values are used, but the command still runs when
        // these flags are asked; byte 4 and byte 5 of the answer are otherwise read.
        if (flags & COSAPI_DEVINFO_MAXRECORDCOUNT) info->ulMaxRecordCount = m_desc.fixedRecords ? m_desc.maxRecordCount : d[4];
        if (flags & COSAPI_DEVINFO_STARTENROLLID) info->ulStartEnrollId = m_desc.fixedRecords ? m_desc.startEnrollId : d[5];
        if (flags & COSAPI_DEVINFO_COSVERSION) {
            // The first bytes of the answer are the COS version; byte 0 is stored plus one, so an
            // answer byte 3 is reported as 4.
            std::memcpy(info->pbCOSVersion, d, sizeof(info->pbCOSVersion));
            info->pbCOSVersion[0] = static_cast<uint8_t>(d[0] + 1);
        }
        // The serial number starts at answer byte 6; the 38-byte minimum is checked in command.
        if (flags & COSAPI_DEVINFO_SERIALNUMBER) std::memcpy(info->pbSerialNumber, d + 6, sizeof(info->pbSerialNumber));
    }

    if (flags & (COSAPI_DEVINFO_ENROLLCAPTURECOUNT | COSAPI_DEVINFO_ENROLLCAPTURETHRESHOLD)) {
        // Fixed captures come from the descriptor and send nothing.
        if (m_desc.fixedCaptures) {
            info->ulEnrollCaptureCount = m_desc.captureCount;
            info->ulEnrollCaptureThreshold = m_desc.captureThreshold;
        } else {
            CmdSet_SModule answer;
            rv = command(handle, ctx, SModuleDevCmd::CAPTURE_COUNT, nullptr, 0, answer);
            if (rv != COSRet::OK) return rv;
            // One byte serves both fields, whichever was asked.
            info->ulEnrollCaptureCount = answerData(answer)[0];
            info->ulEnrollCaptureThreshold = answerData(answer)[0];
        }
    }

    if (flags & COSAPI_DEVINFO_PRODUCTID) {
        if (m_feature->pidFromModule) {
            CmdSet_SModule answer;
            rv = command(handle, ctx, SModuleDevCmd::PRODUCT_ID, nullptr, 0, answer);
            if (rv != COSRet::OK) return rv;
            const uint8_t* d = answerData(answer);
            // Big-endian from the first two answer bytes: 12 34 gives 0x1234 (4660).
            info->ulProductId = static_cast<uint32_t>(d[0]) * 256u + d[1];
        } else {
            // Without a module-read product id, the customer code the decoder took from
            // setFeatures at start-up is reported.
            info->ulProductId = m_feature->customerCode;
        }
    }

    if (flags & COSAPI_DEVINFO_FIRMWAREVERSION) {
        CmdSet_SModule answer;
        rv = command(handle, ctx, SModuleDevCmd::VERSION_TEXT, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        // The VERSION_TEXT rule caps n at 127; the text is cut at n with a terminating zero.
        const size_t n = answerLen(answer);
        if (n > 0) std::memcpy(info->szFirmwareVersion, answerData(answer), n);
        info->szFirmwareVersion[n] = '\0';
    }

    if (flags & COSAPI_DEVINFO_MODULEID) {
        CmdSet_SModule answer;
        rv = command(handle, ctx, SModuleDevCmd::MODULE_ID, nullptr, 0, answer);
        if (rv != COSRet::OK) return rv;
        const size_t n = answerLen(answer);
        if (n > 0) std::memcpy(info->pbModuleId, answerData(answer), n);
        // The MODULE_ID rule caps n at 32; the unused tail of the field is filled with 0xFF.
        std::memset(info->pbModuleId + n, 0xFF, sizeof(info->pbModuleId) - n);
    }
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t /*mode*/,
                                                const uint8_t* /*data*/, size_t /*len*/) {
    // The mode and data arguments are ignored; the FORMAT rule requires an empty answer.
    if (!offers(FPModuleSlot::FORMAT)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    CmdSet_SModule answer;
    return command(handle, ctx, SModuleDevCmd::FORMAT, nullptr, 0, answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::signWithSM2(void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                                               size_t inLen, uint8_t* sig, size_t* ioSigLen) {
    if (!offers(FPModuleSlot::SIGN)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (ioSigLen == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    uint32_t rv = command(handle, ctx, SModuleDevCmd::SM2_SIGN, in, inLen, answer);
    if (rv != COSRet::OK) return rv;
    // The SM2_SIGN rule requires at least one byte; the signature is copied out under
    // CmdSet_CopyOut's two-call rule.
    return CmdSet_CopyOut(answerData(answer), answerLen(answer), sig, ioSigLen);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath,
                                              size_t len) {
    // No start-up: not even the lock is taken.
    if (m_desc.startUp == FPModuleStartUp::None) return COSRet::OK;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Lock only: no command is sent and no decoder is hooked.
    if (m_desc.startUp == FPModuleStartUp::MutexOnly) return m_baseAPI->initCommunicateMutex(devPath, len);
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;

    uint32_t rv = m_baseAPI->initCommunicateMutex(devPath, len);
    if (rv != COSRet::OK) return rv;
    // Calibration runs before any other command when the family asks for it.
    if (m_desc.calibrateFirst) {
        rv = calibrate_communication(handle, ctx);
        if (rv != COSRet::OK) return rv;
    }

    _COSAPI_DevInfo local;
    std::memset(&local, 0, sizeof(local));
    // Goes through the device-information slot, so a family reaching this point must offer it with
    // both bits in its mask, or start-up ends with NOT_SUPPORTED.
    rv = getDeviceInfo(handle, ctx, COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION, &local);
    if (rv != COSRet::OK) return rv;

    // The decoder reads the version as reported here (byte 0 already + 1) and
    // the second half of the serial number as the module id.
    rv = m_feature->setFeatures(m_cosType, local.pbCOSVersion, sizeof(local.pbCOSVersion),
                                local.pbSerialNumber + 16, 16);
    if (rv != COSRet::OK) return rv;
    // Hooked only once setFeatures has succeeded; any earlier failure leaves the binding without
    // this decoder.
    FPModuleBinding<B>::hook(*m_baseAPI, m_feature.get());
    // Optional pause, taken only after the decoder is hooked and before the IV request.
    if (m_desc.pauseBeforeIvMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_desc.pauseBeforeIvMs));

    // Channel IV, always in plaintext. The key record gets the IV only; the
    // channel stays plaintext until a session key is agreed. An IV the key
    // record cannot hold is refused rather than dropped.
    CmdSet_SModule answer;
    // The CHANNEL_IV rule is plain and caps the answer at the key record's IV capacity.
    rv = command(handle, ctx, SModuleDevCmd::CHANNEL_IV, nullptr, 0, answer);
    if (rv != COSRet::OK) return rv;
    // No key is given here, only the IV.
    rv = m_baseAPI->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, nullptr, 0, answerData(answer),
                                       answerLen(answer));
    // A failed IV store is returned even on the authenticated path; only an authenticated family
    // goes on to authenticate.
    if (rv != COSRet::OK || m_desc.startUp != FPModuleStartUp::Authenticated) return rv;
    return authenticate(handle, ctx);
}

// The module proves it holds the private half of the authentication key: a
// fresh session key is switched on (through this object's own slot, so the
// features decide), then the module signs a fresh 32-byte challenge (through
// the channel when it is on); the signature (r | s over the challenge taken
// as the digest) must verify under the authentication key. Key and challenge
// come from the library's cryptographic generator.
template <class B>
uint32_t DevAPI_FPModuleFamily<B>::authenticate(void* handle, _cosDeviceContext* ctx) {
    uint8_t key[SESSION_KEY_LEN];
    // A nonzero generator result is converted to a COSRet code.
    uint32_t rv = CommUtil_RandomBytes(key, sizeof(key));
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    // With a feature-gated session key and no secure channel this returns OK without switching on,
    // and the challenge below then goes in plaintext.
    rv = setCommCryptKey(handle, ctx, key, sizeof(key));
    OPENSSL_cleanse(key, sizeof(key));  // the binding keeps its own copy
    if (rv != COSRet::OK) return rv;

    uint8_t challenge[MOS_CHALLENGE_LEN];
    rv = CommUtil_RandomBytes(challenge, sizeof(challenge));
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    uint8_t signature[MOS_SIGNATURE_LEN];
    size_t sigLen = sizeof(signature);
    // Goes through this object's own signing slot, so an unoffered signing slot fails start-up.
    rv = signWithSM2(handle, ctx, challenge, sizeof(challenge), signature, &sigLen);
    if (rv != COSRet::OK) return rv;
    const VendorModuleKeys keys = vendorModuleKeys();
    // Zero from the verifier is success; any other value is converted and returned.
    rv = CommUtil_sm2_verify_signature_core(keys.mosAuthPublicKey, kSm2PublicKeyLen, challenge, sizeof(challenge),
                                            signature, sigLen);
    return rv == 0 ? COSRet::OK : COSCommon_CommUtilRetConvert(rv);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::clearCOS(void* handle, _cosDeviceContext* ctx) {
    if (!offers(FPModuleSlot::CLEAR_COS)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    const VendorModuleSecrets& secrets = vendorModuleSecrets();
    // The descriptor picks which of the two clear blobs is sent; both have kClearCosBlobLen bytes.
    const uint8_t* blob = m_desc.ownClearBlob ? secrets.clearCosBlobOwn : secrets.clearCosBlob;
    CmdSet_SModule answer;
    // CLEAR_OR_SUSPEND uses the in-use key record and checks the status only.
    return command(handle, ctx, SModuleDevCmd::CLEAR_OR_SUSPEND, blob, kClearCosBlobLen, answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::toLoader(void* handle, _cosDeviceContext* ctx, size_t /*a*/, size_t /*b*/,
                                            int mode) {
    if (!offers(FPModuleSlot::TO_LOADER)) return COSRet::NOT_SUPPORTED;
    // The sizes a and b are ignored; V1 needs bit 0 of toLoaderModes, V2 bit 1. Example: modes 2
    // with V1 gives ARGUMENTBAD.
    if (mode == COSAPI_TOLOADER_MODE_V1 && (m_desc.toLoaderModes & 1)) return fpModuleToLoader(handle, ctx);
    if (mode == COSAPI_TOLOADER_MODE_V2 && (m_desc.toLoaderModes & 2)) return fpModuleToLoader_v2(handle, ctx);
    return COSRet::ARGUMENTBAD;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::fpModuleToLoader(void* handle, _cosDeviceContext* ctx) {
    // Called directly, a mode the family lacks is NOT_SUPPORTED rather than toLoader's
    // ARGUMENTBAD.
    if (!offers(FPModuleSlot::TO_LOADER) || !(m_desc.toLoaderModes & 1)) return COSRet::NOT_SUPPORTED;
    return toLoaderWithGuard(handle, ctx, vendorModuleSecrets().loaderGuardV1);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::fpModuleToLoader_v2(void* handle, _cosDeviceContext* ctx) {
    if (!offers(FPModuleSlot::TO_LOADER) || !(m_desc.toLoaderModes & 2)) return COSRet::NOT_SUPPORTED;
    return toLoaderWithGuard(handle, ctx, vendorModuleSecrets().loaderGuardV2);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::toLoaderWithGuard(void* handle, _cosDeviceContext* ctx, const uint8_t* guard) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Write-only families never need the parser; the other policies read a status.
    const bool writeOnly = m_desc.toLoader == FPModuleToLoader::WriteResult;
    if (!writeOnly && !m_recvParser) return COSRet::RECVPARSER_INVALID;
    typename FPModuleBinding<B>::Param param;
    CmdSet_SModule request;
    uint32_t rv = request.compose(SModuleDevCmd::TO_LOADER, guard, kLoaderGuardLen);
    if (rv != COSRet::OK) return rv;
    // The module restarts into its loader, often without answering. Written
    // alone, FD travels with the key record its rule names.
    if (writeOnly) {
        // In both shipped tables the TO_LOADER rule is plain, so this write goes unencrypted
        // unless a family's own table says InUse.
        const bool inUse = m_desc.rule(SModuleDevCmd::TO_LOADER).key == FPModuleKey::InUse;
        return m_baseAPI->sendOutput(handle, ctx, inUse ? m_baseAPI->m_cryptInUse : nullptr, nullptr, &param,
                                     &request);
    }
    const bool lenient = m_desc.toLoader == FPModuleToLoader::ByWaitFlag;
    // With the wait flag clear, a ByWaitFlag family only writes and returns OK whatever the write
    // gave.
    if (lenient && !m_waitToLoaderAnswer) {
        // Write only: whether the module took it shows when it re-enumerates.
        (void)m_baseAPI->sendOutput(handle, ctx, nullptr, nullptr, &param, &request);
        return COSRet::OK;
    }
    CmdSet_SModule answer;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    // Sent in plaintext whatever the rule says, and the answer length is not checked, unlike in
    // command.
    rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &request, &answer);
    // Lenient: a module that drops off the bus as it restarts cannot answer,
    // so a communication failure counts as the switch done and the untouched
    // status byte (0) reads as success. Strict: the exchange's error is the
    // result.
    if (rv != COSRet::OK && !(lenient && rv == COSRet::COMMUNICATE_FAIL)) return rv;
    // Status mapping alone decides once the exchange counted as done.
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

// B5: the session key encrypted under the module's SM2 public key, in
// plaintext, status only.
template <class B>
uint32_t DevAPI_FPModuleFamily<B>::sendSessionKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key,
                                                  size_t keyLen) {
    const VendorModuleKeys keys = vendorModuleKeys();
    size_t cipherLen = 0;
    // First call with a null buffer only sizes the cipher text.
    uint32_t rv = CommUtil_sm2_encrypt(keys.modulePublicKey, kSm2PublicKeyLen, key, keyLen, nullptr, &cipherLen);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    std::vector<uint8_t> cipher;
    try {
        cipher.resize(cipherLen);
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes HOST_MEMORY before anything is sent.
        return COSRet::HOST_MEMORY;
    }
    rv = CommUtil_sm2_encrypt(keys.modulePublicKey, kSm2PublicKeyLen, key, keyLen, cipher.data(), &cipherLen);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);

    CmdSet_SModule answer;  // status only
    // The SESSION_KEY rule is plain and status-only, with an answer of exactly 0 bytes, so the key
    // goes out under SM2 even while an older session key is in use.
    return command(handle, ctx, SModuleDevCmd::SESSION_KEY, cipher.data(), cipherLen, answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key,
                                                   size_t keyLen) {
    if (!offers(FPModuleSlot::SET_KEY)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // A null key or length 0 both switch off; no command is sent.
    if (key == nullptr || keyLen == 0) {
        // Switched off: back to plaintext, and the key is gone from the host
        // (the IV stays for the next key).
        m_baseAPI->m_cryptInUse = nullptr;
        m_baseAPI->m_crypt.clearKey();
        return COSRet::OK;
    }
    // The codec keys SM4 with exactly 16 bytes: a shorter key would be padded
    // with stale bytes on the host only, a longer one cut on the host only.
    if (keyLen != SESSION_KEY_LEN) return COSRet::ARGUMENTBAD;
    const bool channelOffered = m_feature && m_feature->secureChannel;
    // Feature-gated without a secure channel: OK with nothing sent and the channel state
    // unchanged.
    if (m_desc.sessionKey == FPModuleSessionKey::FeatureGated && !channelOffered) return COSRet::OK;
    // An IV shorter than the channel's length means initdevice's IV step has not stored one, and
    // nothing is sent.
    if (m_baseAPI->m_crypt.m_ivLen < CHANNEL_IV_LEN) return COSRet::DEV_STATE_INVALID;
    // Local fallback without the secure channel: no B5, the module is taken to
    // hold this key already (given with B0); frames are encrypted under it
    // from now on.
    if (m_desc.sessionKey != FPModuleSessionKey::LocalFallback || channelOffered) {
        // B5 goes before the host stores the key, so a failed B5 leaves the host's key record and
        // channel state unchanged.
        const uint32_t rv = sendSessionKey(handle, ctx, key, keyLen);
        if (rv != COSRet::OK) return rv;
    }
    // The module holds the key now: store it (keeping the IV), then switch on.
    const uint32_t rv = m_baseAPI->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key, keyLen, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    // Switched on last, after the key is stored; from here transfer encrypts InUse commands under
    // it.
    m_baseAPI->m_cryptInUse = &m_baseAPI->m_crypt;
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::importCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* blob,
                                                      size_t len) {
    if (!offers(FPModuleSlot::IMPORT_KEY)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    CmdSet_SModule answer;
    return command(handle, ctx, SModuleDevCmd::IMPORT_KEY, blob, len, answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::getCommCryptState(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint8_t* active) {
    if (!offers(FPModuleSlot::SET_KEY)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (active == nullptr) return COSRet::ARGUMENTBAD;
    *active = channelActive() ? 1 : 0;
    // Reports host state only; nothing is sent to the module.
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                               uint8_t* out, size_t* ioOutLen) {
    if (!offers(FPModuleSlot::PASS_THROUGH)) return COSRet::NOT_SUPPORTED;
    // When the family asks for it and a binding exists, a null input or length pointer is
    // ARGUMENTBAD instead of the pass-through's BASEAPI_INVALID.
    if (m_desc.nullInputIsArgumentBad && m_baseAPI != nullptr && (in == nullptr || ioOutLen == nullptr))
        return COSRet::ARGUMENTBAD;
    // Always as a module frame, whatever the caller meant.
    return FPModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_MODULE, in, inLen, out, ioOutLen);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                                 const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    if (!offers(FPModuleSlot::PASS_THROUGH_EX)) return COSRet::NOT_SUPPORTED;
    // The caller's type picks module frame or raw stream; others are NOT_SUPPORTED.
    return FPModule_PassThrough(m_baseAPI, handle, ctx, type, in, inLen, out, ioOutLen);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::setUSBSelectiveSuspend(void* handle, _cosDeviceContext* ctx, size_t idleMs) {
    if (!offers(FPModuleSlot::USB_SUSPEND)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    _cosDeviceContext own;
    BaseAPIEx::init_cosctx(ctx, &own);
    // Widened to 64 bits so the transport reads one fixed size.
    uint64_t idle = idleMs;
    own.specialOp = DEVCTX_SPECIAL_USB_IDLE_MONITOR;
    // The parameter points at a local variable, valid only during the sendOutput call below.
    own.specialParam = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&idle));
    // The frame is only the carrier of the special operation: the transport
    // starts its idle monitor and does not write it.
    typename FPModuleBinding<B>::Param param;
    CmdSet_SModule request;
    // The code that also clears the COS serves as the carrier here.
    uint32_t rv = request.compose(SModuleDevCmd::CLEAR_OR_SUSPEND, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    // Sent with no key record and the special-operation context, not the caller's.
    return m_baseAPI->sendOutput(handle, &own, nullptr, nullptr, &param, &request);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud,
                                                         uint8_t /*flowControl*/, uint8_t /*dataBits*/,
                                                         uint8_t /*parity*/, uint8_t /*stopBits*/) {
    if (!offers(FPModuleSlot::SWITCH_BAUD)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // Only the rate is used; the other line settings are ignored.
    static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};  // index = position
    for (uint8_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
        if (kRates[i] != baud) continue;
        CmdSet_SModule answer;
        // The rate's index goes as one byte: 57600 sends 3. BAUD_RATE is not in the tables, so it
        // follows the default rule.
        return command(handle, ctx, SModuleDevCmd::BAUD_RATE, &i, 1, answer);
    }
    // A rate not in the list sends nothing.
    return COSRet::ARGUMENTBAD;
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) {
    if (!offers(FPModuleSlot::WRITE_SN)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (sn == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    // A null sn is refused even with length 0; length 0 sends an empty command.
    return command(handle, ctx, SModuleDevCmd::WRITE_SN, len != 0 ? sn : nullptr, len, answer);
}

template <class B>
uint32_t DevAPI_FPModuleFamily<B>::calibrate_communication(void* handle, _cosDeviceContext* ctx) {
    if (!offers(FPModuleSlot::CALIBRATE)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    uint8_t pattern[CALIBRATION_LEN];
    // Fills the pattern two bytes at a time, alternating 0x55 and 0xAA.
    for (size_t i = 0; i < sizeof(pattern); i += 2) {
        pattern[i] = 0x55;
        pattern[i + 1] = 0xAA;
    }
    // Only the exchange counts: the status byte of the answer is not looked at.
    CmdSet_SModule answer;
    // transfer, not command: neither the status byte nor the answer length is checked.
    const uint32_t rv = transfer(handle, ctx, SModuleDevCmd::CALIBRATE_LINE, pattern, sizeof(pattern), answer);
    // Families that do not count calibration get OK even when the exchange failed.
    return m_desc.calibrationCounts ? rv : COSRet::OK;
}

// The bindings the module families run over.
template class DevAPI_FPModuleFamily<BaseAPIEx_WBFKey>;
// One instantiation per binding the families run over; FPModule_PassThrough is instantiated only
// for the WBF binding.
template class DevAPI_FPModuleFamily<BaseAPIEx_HIDKey>;
template class DevAPI_FPModuleFamily<BaseAPIEx_QFortModule>;
template class DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>;
template uint32_t FPModule_PassThrough<BaseAPIEx_WBFKey>(BaseAPIEx_WBFKey*, void*, _cosDeviceContext*,
                                                         _COSAPI_CMDSET_TYPE, const uint8_t*, size_t, uint8_t*,
                                                         size_t*);

// One device-management implementation for every fingerprint-module family
// that speaks the module command set (command byte + data, answer = status
// byte + data): device information, start-up, format, SM2 signature, clearing
// the user firmware, the switch to the loader, the secure channel and raw
// pass-through.
//
// The families differ in data only, so each named class (DevAPI_WBFMOCFPModule,
// DevAPI_WBFMOH160FPModulePure, DevAPI_QFortModule, ...) is this template over
// its binding with a descriptor (FPModuleFamilyDesc) saying:
//   - the support mask and the slots it offers (others answer NOT_SUPPORTED);
//   - where capacity, start index and capture counts come from (the module's
//     A1 / B7 answers, or fixed values of the family);
//   - per command: the time-out of its exchange (0: the caller's context as
//     given), whether it travels through the session key in use or always in
//     plaintext, the kind of exchange, and the data lengths an answer of that
//     command can have (anything else is RECEIVE_DATA_INVALID);
//   - the start-up (none, the binding's device mutex only, the full start-up,
//     or the full start-up followed by the module authentication), the
//     to-loader policy and modes, and the session-key policy.
//
// Adding a family: write its descriptor(s) (copy the nearest one and change
// the data; a command whose time-out, key record, kind of exchange or answer
// lengths differ gets a rule table of its own), declare the named classes
// with FPMODULE_FAMILY_PAIR (or as thin subclasses that hand the descriptor
// to the protected constructor), and, for a new binding type, specialise
// FPModuleBinding<B> in DevAPI_FPModuleFamily.cpp (parameter record, feature
// hook-up, out-of-step report) and add one explicit instantiation at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DevAPI.h"
#include "RecvParser.h"

class CmdCryptParam;
class CmdSet;
class CmdSet_SModule;
class COSFeature_FPModule;

// Device-management command bytes of the module command set.
namespace SModuleDevCmd {
constexpr uint8_t BAUD_RATE = 0xA0;       // serial modules: baud index 0-4
constexpr uint8_t DEVICE_INFO = 0xA1;     // >= 38 bytes: version, capacity, first index, serial number
constexpr uint8_t WRITE_SN = 0xA2;        // serial modules
constexpr uint8_t CALIBRATE_LINE = 0xA5;  // serial modules: 55 AA x 100
constexpr uint8_t PRODUCT_ID = 0xA7;      // >= 64 bytes, bytes 0-1 big-endian
constexpr uint8_t VERSION_TEXT = 0xA9;    // <= 127 bytes of text
constexpr uint8_t IMPORT_KEY = 0xB0;
constexpr uint8_t CHANNEL_IV = 0xB1;
constexpr uint8_t FORMAT = 0xB2;
constexpr uint8_t SM2_SIGN = 0xB4;
constexpr uint8_t SESSION_KEY = 0xB5;
constexpr uint8_t CAPTURE_COUNT = 0xB7;   // >= 1 byte
constexpr uint8_t MODULE_ID = 0xFC;       // <= 32 bytes
constexpr uint8_t TO_LOADER = 0xFD;       // + 4-byte loader guard
constexpr uint8_t CLEAR_OR_SUSPEND = 0xFE;  // + clear blob: clear user firmware; bare: suspend marker
}  // namespace SModuleDevCmd

// Time-out of the connect-time reads of the families that have one.
constexpr uint64_t kFPModuleInfoTimeoutMs = 2000;

// Slots a family offers (FPModuleFamilyDesc::slots).
namespace FPModuleSlot {
constexpr uint32_t DEVICE_INFO = 1u << 0;     // getDeviceInfo (else NOT_SUPPORTED for any flags)
constexpr uint32_t FORMAT = 1u << 1;          // B2
constexpr uint32_t SIGN = 1u << 2;            // B4
constexpr uint32_t CLEAR_COS = 1u << 3;       // FE + clear blob
constexpr uint32_t TO_LOADER = 1u << 4;       // FD + loader guard
constexpr uint32_t SET_KEY = 1u << 5;         // B5 (and the channel state)
constexpr uint32_t IMPORT_KEY = 1u << 6;      // B0
constexpr uint32_t PASS_THROUGH = 1u << 7;    // sendCommand
constexpr uint32_t PASS_THROUGH_EX = 1u << 8; // sendCommandEx types 1 and 2
constexpr uint32_t USB_SUSPEND = 1u << 9;     // setUSBSelectiveSuspend (vendor-class USB only)
constexpr uint32_t SWITCH_BAUD = 1u << 10;    // switchSerialParameter: A0 + baud index (serial modules)
constexpr uint32_t WRITE_SN = 1u << 11;       // writeSN: A2 (serial modules)
constexpr uint32_t CALIBRATE = 1u << 12;      // calibrate_communication: A5 + 55 AA x 100 (serial modules)
}  // namespace FPModuleSlot

// What initdevice does.
enum class FPModuleStartUp : uint8_t {
    None,           // nothing (0)
    MutexOnly,      // the binding's initCommunicateMutex, its result
    Full,           // mutex, device information, features, B1 (the channel IV)
    Authenticated,  // Full, then a session key and the module's SM2 signature over a challenge
};

// How toLoader sends FD.
enum class FPModuleToLoader : uint8_t {
    ByWaitFlag,   // the object's wait flag: 1 waits (a silent restart counts as done), 0 writes and returns 0
    WaitStrict,   // always waits; every exchange error is returned as it is
    WriteResult,  // writes only; the result of the write is returned
};

// Whether setCommCryptKey asks the module's features first.
enum class FPModuleSessionKey : uint8_t {
    FeatureGated,   // nothing sent (success) when the module has no secure channel
    Always,         // B5 is sent whatever the features say
    LocalFallback,  // no secure channel: no B5, the key is switched on at the host only
};

// Which key record a command travels with.
enum class FPModuleKey : uint8_t {
    InUse,  // the binding's key record in use (encrypted once a session key is active)
    Plain,  // always plaintext
};

// How a command's answer is handled.
enum class FPModuleExchange : uint8_t {
    Exchange,    // answer buffer made before the exchange, status parsed
    StatusOnly,  // the answer keeps no buffer (only the status byte is used)
    WriteOnly,   // written, no answer read
    Repeating,   // buffered like Exchange, through the binding's module exchange, which
                 // sends again while the module is busy or the line timed out
};

// Per-command rule of a family. A command without a rule uses kDefaultRule.
struct FPModuleCommandRule {
    uint8_t cmd;
    uint64_t timeoutMs;  // 0: the caller's context unchanged
    FPModuleKey key;
    FPModuleExchange kind;
    size_t minAnswer;  // data bytes a successful answer of this command can have
    size_t maxAnswer;
};

struct FPModuleFamilyDesc {
    const char* name;
    uint32_t mask;   // getSupportedDevInfo
    uint32_t slots;  // FPModuleSlot bits
    FPModuleStartUp startUp;
    uint64_t pauseBeforeIvMs;  // pause between storing the decoder and B1
    // Capacity / start index: fixed values (set after a good A1) or A1 bytes 4 and 5.
    bool fixedRecords;
    uint32_t maxRecordCount;
    uint32_t startEnrollId;
    // Capture count / threshold: fixed values (no B7) or B7 byte 0 for both.
    bool fixedCaptures;
    uint32_t captureCount;
    uint32_t captureThreshold;
    uint8_t toLoaderModes;  // bit 0: mode 1 (version-1 guard), bit 1: mode 3 (version-2 guard)
    FPModuleToLoader toLoader;
    FPModuleSessionKey sessionKey;
    bool nullInputIsArgumentBad;  // sendCommand: null input or length ARGUMENTBAD (else BASEAPI_INVALID)
    // Serial modules: the full start-up calibrates the line (A5) first and
    // stops at its failure; calibrate_communication returns the exchange's
    // result (else success once the command was composed).
    bool calibrateFirst;
    bool calibrationCounts;
    bool ownClearBlob;  // clearCOS sends the family's own clear blob (VendorModuleSecrets::clearCosBlobOwn)
    const FPModuleCommandRule* rules;
    size_t ruleCount;

    const FPModuleCommandRule& rule(uint8_t cmd) const;
};

// The rule of commands a family does not list: caller's context, key in use,
// buffered exchange, any answer length.
extern const FPModuleCommandRule kFPModuleDefaultRule;

// Rule tables every family can use: the connect-time reads with a 2000 ms
// time-out of their own (vendor-class match-on-chip), or everything with the
// caller's context.
extern const FPModuleCommandRule kFPModuleRulesTimedInfo[];
extern const FPModuleCommandRule kFPModuleRulesCallerContext[];
extern const size_t kFPModuleRuleCount;  // entries of each of the two tables

// What differs between bindings (specialised per binding type).
template <class B>
struct FPModuleBinding;

template <class B>
class DevAPI_FPModuleFamily : public DevAPI {
public:
    // Bounds of the device-information answers.
    static constexpr size_t DEVICE_INFO_MIN_LEN = 38;
    static constexpr size_t PRODUCT_ID_MIN_LEN = 64;
    static constexpr size_t VERSION_TEXT_MAX_LEN = 127;
    static constexpr size_t MODULE_ID_MAX_LEN = 32;
    // Time-out of the device-information reads where the family has one.
    static constexpr uint64_t INFO_TIMEOUT_MS = kFPModuleInfoTimeoutMs;
    static constexpr size_t SESSION_KEY_LEN = 16;
    static constexpr size_t CHANNEL_IV_LEN = 16;
    static constexpr size_t MOS_CHALLENGE_LEN = 32;
    static constexpr size_t MOS_SIGNATURE_LEN = 64;
    static constexpr size_t CALIBRATION_LEN = 200;

    // Also unhooks the feature decoder from the binding when it is still
    // hooked there (the binding outlives this object in a connection).
    ~DevAPI_FPModuleFamily() override;

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // B2; the three arguments are not used.
    uint32_t formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data,
                          size_t len) override;
    // B4 over the data; the signature follows the two-call pattern.
    uint32_t signWithSM2(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* sig,
                         size_t* ioSigLen) override;
    // Connect-time set-up (the descriptor's start-up). The full start-up reads
    // serial number and versions, decodes the features, hooks the decoder to
    // the binding and stores the channel IV (B1); frames stay plaintext. The
    // authenticated start-up then switches a fresh session key on and has the
    // module sign a fresh challenge, verified under the authentication key.
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath, size_t len) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    uint32_t toLoader(void* handle, _cosDeviceContext* ctx, size_t a, size_t b, int mode) override;
    // The secure channel. A session key (16 bytes; other lengths ARGUMENTBAD,
    // nothing sent) goes to the module in B5, encrypted under the module's
    // SM2 public key (C1 X|Y, C3, C2: 112 bytes), in plaintext; once the
    // module accepts it, every command that passes the binding's key record
    // is SM4-CBC encrypted both ways under that key and the IV of B1. The
    // channel is not switched on before a 16-byte IV is known
    // (DEV_STATE_INVALID, nothing sent); a failing B5 leaves the channel as it
    // was. An empty key switches back to plaintext and wipes the key from
    // the binding (the IV stays). With the feature-gated policy a module
    // without the secure-channel feature takes any 16-byte key as a success
    // with nothing sent: getCommCryptState tells.
    uint32_t setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t keyLen) override;
    // B0 with the blob, in plaintext; the host's key record is not touched.
    uint32_t importCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* blob, size_t len) override;
    uint32_t getCommCryptState(void* handle, _cosDeviceContext* ctx, uint8_t* active) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;
    // Hands the vendor-class transport the idle time (special operation 8);
    // the transport starts its idle monitor and writes nothing to the module.
    uint32_t setUSBSelectiveSuspend(void* handle, _cosDeviceContext* ctx, size_t idleMs) override;
    // Serial modules. A0 with the index of 9600/19200/38400/57600/115200
    // (0-4; any other rate ARGUMENTBAD, nothing sent); the host's own line
    // speed is not changed. The setting bytes are not used.
    uint32_t switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud, uint8_t flowControl,
                                   uint8_t dataBits, uint8_t parity, uint8_t stopBits) override;
    // A2 with the serial-number bytes as given (a zero length is allowed).
    uint32_t writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) override;
    // A5 with 55 AA repeated 100 times.
    uint32_t calibrate_communication(void* handle, _cosDeviceContext* ctx);

    // clearCOS under its own name.
    uint32_t clearUserCOS(void* handle, _cosDeviceContext* ctx) { return clearCOS(handle, ctx); }
    // FD with the version-1 / version-2 loader guard (where the family offers the mode).
    uint32_t fpModuleToLoader(void* handle, _cosDeviceContext* ctx);
    uint32_t fpModuleToLoader_v2(void* handle, _cosDeviceContext* ctx);

    B* binding() const { return m_baseAPI; }
    COSFeature_FPModule* feature() const { return m_feature.get(); }
    unsigned char waitToLoaderAnswer() const { return m_waitToLoaderAnswer; }
    _COSAPI_COSTYPE cosType() const { return m_cosType; }
    const FPModuleFamilyDesc& family() const { return m_desc; }
    bool channelActive() const;

protected:
    // The binding is borrowed. The wait flag matters to the ByWaitFlag
    // to-loader policy only.
    DevAPI_FPModuleFamily(B* binding, const FPModuleFamilyDesc& desc, _COSAPI_COSTYPE cosType,
                          unsigned char waitToLoaderAnswer);

    bool offers(uint32_t slot) const { return (m_desc.slots & slot) != 0; }
    // One module command under its rule: compose cmd + data, send with the
    // rule's key record and context, parse the status byte, check the answer
    // length against the rule. An answer whose length cannot belong to the
    // command is RECEIVE_DATA_INVALID (and, where the binding keeps count,
    // reported out of step so that the command's own answer is drained).
    uint32_t command(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                     CmdSet_SModule& answer);
    // The exchange alone (compose, send, read under the rule), no status parse.
    uint32_t transfer(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                      CmdSet_SModule& answer);
    uint32_t toLoaderWithGuard(void* handle, _cosDeviceContext* ctx, const uint8_t* guard);
    uint32_t authenticate(void* handle, _cosDeviceContext* ctx);
    uint32_t sendSessionKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t keyLen);
    // The answer data of a successful exchange.
    static const uint8_t* answerData(const CmdSet& answer);
    static size_t answerLen(const CmdSet& answer);

    const FPModuleFamilyDesc& m_desc;
    B* m_baseAPI;                                      // borrowed
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // owned; absent: RECVPARSER_INVALID
    std::unique_ptr<COSFeature_FPModule> m_feature;    // owned, customer code 0xFFFF until decoded
    unsigned char m_waitToLoaderAnswer;
    _COSAPI_COSTYPE m_cosType;
};

// Raw pass-through in plaintext over any module binding: the caller's bytes
// as a module frame without CRC (COSAPI_CMDSET_MODULE) or as a raw stream
// (COSAPI_CMDSET_RAWSTREAM; other types NOT_SUPPORTED); no status is parsed
// and the answer follows the two-call rule. A missing binding, input or
// length gives BASEAPI_INVALID.
template <class B>
uint32_t FPModule_PassThrough(B* binding, void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                              const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen);

// Declares a family's Pure class and its full class over BINDING: the Pure
// class takes the binding (PURE_ARGS FPMODULE_NO_COS) or the binding and the
// COS type (FPMODULE_WITH_COS), the full class the binding and the COS type;
// the family's .cpp defines the two public constructors, handing the
// protected one its descriptor.
#define FPMODULE_FAMILY_PAIR(NAME, BINDING, PURE_ARGS)                                                     \
    class NAME##Pure : public DevAPI_FPModuleFamily<BINDING> {                                          \
    public:                                                                                             \
        explicit NAME##Pure(BINDING* binding PURE_ARGS);                                                \
                                                                                                        \
    protected:                                                                                          \
        NAME##Pure(BINDING* binding, const FPModuleFamilyDesc& desc, _COSAPI_COSTYPE cosType)           \
            : DevAPI_FPModuleFamily<BINDING>(binding, desc, cosType, 1) {}                              \
    };                                                                                                  \
    class NAME : public NAME##Pure {                                                                    \
    public:                                                                                             \
        NAME(BINDING* binding, _COSAPI_COSTYPE cosType);                                                \
    }

#define FPMODULE_NO_COS
#define FPMODULE_WITH_COS , _COSAPI_COSTYPE cosType

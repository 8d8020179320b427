// Device management of the match-on-chip fingerprint module on vendor-class
// USB: device information, firmware-loader switch, clearing the user
// firmware, USB selective suspend and raw pass-through (Pure class), plus
// format, SM2 signature and the connect-time initialisation that decodes the
// module's features and fetches the channel IV (full class).
//
// Every command is one module command (command byte + data) sent through the
// connection's BaseAPIEx_WBFKey; the answer is a status byte and data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DevAPI.h"
#include "RecvParser.h"

class BaseAPIEx_WBFKey;
class CmdCryptParam;
class CmdSet;
class CmdSet_SModule;
class CmdSet_Stream;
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

// One module exchange through `binding`: compose cmd + data, reset the answer
// buffer (when asked; an answer without a buffer keeps the status only),
// send, and turn the status byte into a COS code. Shared by the module's
// device-management, fingerprint and self-test classes.
uint32_t SModule_Exchange(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                          const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t len,
                          CmdSet_SModule& answer, bool resetAnswer);

// Raw pass-through in plaintext: the caller's bytes as a module frame without
// CRC (type COSAPI_CMDSET_MODULE) or as a raw stream (COSAPI_CMDSET_RAWSTREAM;
// other types NOT_SUPPORTED); no status is parsed and the answer follows the
// two-call rule. A missing binding, input or length gives BASEAPI_INVALID.
uint32_t SModule_PassThrough(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                             _COSAPI_CMDSET_TYPE type, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* ioOutLen);

class DevAPI_WBFMOCFPModulePure : public DevAPI {
public:
    static constexpr uint32_t SUPPORTED_DEVINFO = 0x369818;
    // Bounds of the device-information answers.
    static constexpr size_t DEVICE_INFO_MIN_LEN = 38;
    static constexpr size_t PRODUCT_ID_MIN_LEN = 64;
    static constexpr size_t VERSION_TEXT_MAX_LEN = 127;
    static constexpr size_t MODULE_ID_MAX_LEN = 32;
    // Time-out of the device-information reads and of initdevice.
    static constexpr uint64_t INFO_TIMEOUT_MS = 2000;

    // The binding is borrowed. The wait flag says whether toLoader reads the
    // module's answer (1 by default).
    explicit DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding);
    DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, unsigned char waitToLoaderAnswer);
    // Also unhooks the feature decoder from the binding when it is still
    // hooked there (the binding outlives this object in a connection).
    ~DevAPI_WBFMOCFPModulePure() override;

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    uint32_t toLoader(void* handle, _cosDeviceContext* ctx, size_t a, size_t b, int mode) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;
    // Hands the vendor-class transport the idle time (special operation 8);
    // the transport starts its idle monitor and writes nothing to the module.
    uint32_t setUSBSelectiveSuspend(void* handle, _cosDeviceContext* ctx, size_t idleMs) override;

    // clearCOS under its own name.
    uint32_t clearUserCOS(void* handle, _cosDeviceContext* ctx);
    // FD with the version-1 / version-2 loader guard.
    uint32_t fpModuleToLoader(void* handle, _cosDeviceContext* ctx);
    uint32_t fpModuleToLoader_v2(void* handle, _cosDeviceContext* ctx);

    BaseAPIEx_WBFKey* binding() const { return m_baseAPI; }
    COSFeature_FPModule* feature() const { return m_feature.get(); }
    unsigned char waitToLoaderAnswer() const { return m_waitToLoaderAnswer; }

protected:
    // One module exchange: compose cmd + data, reset the answer buffer (when
    // asked), send, and turn the status byte into a COS code.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, uint8_t cmd,
                      const uint8_t* data, size_t len, CmdSet_SModule& answer, bool resetAnswer = true);
    // The answer data of a successful exchange.
    static const uint8_t* answerData(const CmdSet& answer);
    static size_t answerLen(const CmdSet& answer);
    // The caller's context copied, with the 2000 ms time-out.
    static void infoContext(const _cosDeviceContext* ctx, _cosDeviceContext* own);
    uint32_t toLoaderWithGuard(void* handle, _cosDeviceContext* ctx, const uint8_t* guard);

    BaseAPIEx_WBFKey* m_baseAPI;                     // borrowed
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // owned; absent: RECVPARSER_INVALID
    std::unique_ptr<COSFeature_FPModule> m_feature;    // owned, customer code 0xFFFF until decoded
    unsigned char m_waitToLoaderAnswer;
};

class DevAPI_WBFMOCFPModule : public DevAPI_WBFMOCFPModulePure {
public:
    DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType);
    DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType, unsigned char waitToLoaderAnswer);

    // B2; the three arguments are not used.
    uint32_t formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data,
                          size_t len) override;
    // B4 over the data; the signature follows the two-call pattern.
    uint32_t signWithSM2(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* sig,
                         size_t* ioSigLen) override;
    // Connect-time set-up: device information (serial number and versions),
    // feature decoding, hooking the decoder to the binding, and the channel IV
    // (B1). Frames stay plaintext: no session key is switched on here.
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath, size_t len) override;

    // The secure channel. A session key (16 bytes; other lengths ARGUMENTBAD,
    // nothing sent) goes to the module in B5, encrypted under the module's
    // SM2 public key (C1 X|Y, C3, C2: 112 bytes), in plaintext; once the
    // module accepts it, every command that passes the binding's key record
    // is SM4-CBC encrypted both ways under that key and the IV of B1. The
    // channel is not switched on before a 16-byte IV is known
    // (DEV_STATE_INVALID, nothing sent); a failing B5 leaves the channel as it
    // was. An empty key switches back to plaintext. A module without the
    // secure-channel feature takes any 16-byte key as a success with nothing
    // sent and frames left as they were: getCommCryptState tells.
    uint32_t setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t keyLen) override;
    // B0 with the blob, in plaintext; the host's key record is not touched.
    uint32_t importCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* blob, size_t len) override;
    uint32_t getCommCryptState(void* handle, _cosDeviceContext* ctx, uint8_t* active) override;
    bool channelActive() const;

    _COSAPI_COSTYPE cosType() const { return m_cosType; }

    static constexpr size_t SESSION_KEY_LEN = 16;
    static constexpr size_t CHANNEL_IV_LEN = 16;

protected:
    _COSAPI_COSTYPE m_cosType;
};

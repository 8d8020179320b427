// The SKF command classes: one implementation of SKFAPI written once as a
// template over a family row (binding, per-exchange framing record, APDU set
// kind, whether the binding's channel key goes with each exchange), and six
// classes that instantiate it:
//
//   class               binding                   framing record (per call)        channel key        APDU set
//   SKFAPI_Q9D4Dravik   BaseAPIEx_Q9D4Dravik      ProtocalParam_Q9D4Dravik (tag)   none               CmdSet_UKeyEx
//   SKFAPI_SKFKey       BaseAPIEx_HIDKey          ProtocalParam_HIDSKFKey (D0)     none               CmdSet_UKeyEx
//   SKFAPI_SKFSPIKey    BaseAPIEx_SPIKey          ProtocalParam_SPIKey             none               CmdSet_UKeyEx
//   SKFAPI_SKFSerial    BaseAPIEx_SerialFPModule  ProtocalParam_SerialFPModule     binding's in force CmdSet_UKeyEx
//   SKFAPI_SKFUKey      BaseAPIEx_WBFKey          ProtocalParam_WBFKey             none               CmdSet_UKeyEx
//   SKFAPI_SKFUartUKey  BaseAPIEx_WBFKey          ProtocalParam_WBFKey             none               CmdSet_UartUKeyEx
//
// Every command runs the same steps (SkfCall): build the framing record and
// the two sets (the Q9D4 tag is drawn here, once per call, from the
// library's random generator), binding present (BASEAPI_INVALID), parser
// present (RECVPARSER_INVALID), the operation's own argument checks, then one
// exchange per APDU through SkfCall::exchange, which refuses a data field
// over 65535 bytes or an Le over 65536 (DATA_LEN_ERROR) before sending, maps
// the status word before anything of the answer is read, and applies the
// row's answer-length rule (RECEIVE_DATA_INVALID).
//
// The APDUs are rows of SkfOp::kRows (CLA, INS, whether a data field and an
// Le go out, how the answer is read). An operation is its argument checks,
// the data field it builds and what it does with the checked answer.
//
// A null output buffer asks for a size AFTER the command has run on the
// device: a size query of an enumeration or an export sends the command, and
// the call that fetches the data sends it again. encryptCmd and doCmdMAC
// answer size queries on the host; readFile takes the size from the caller.
//
// Nothing of a command (PINs, keys, frames) is logged; PIN copies, derived
// keys and secured blocks are wiped before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Q9D4Dravik.h"
#include "DevAPI_SKFKey.h"
#include "SKFAPI.h"
#include "SKFAPI_Records.h"

using SKFQ9D4Family = SKFFamilyRow<BaseAPIEx_Q9D4Dravik, ProtocalParam_Q9D4Dravik, CmdSet_UKeyEx, CmdSet_BinStream,
                                   false, SKFClearForm::None>;

namespace SkfOp {

// How an operation reads its answer.
enum class Answer : uint8_t {
    None,     // no answer buffer: the status word alone decides, data dropped
    Data,     // the answer data, length checked by the operation
    Exact,    // exactly `answerLen` bytes, else RECEIVE_DATA_INVALID
    AtLeast,  // at least `answerLen` bytes, else RECEIVE_DATA_INVALID
};

struct Row {
    const char* name;
    uint8_t cla;
    uint8_t ins;
    bool data;         // a data field (Lc) goes out, possibly empty
    bool le;           // an Le goes out
    uint32_t leValue;  // the Le unless the call gives its own (0: the longest answer)
    Answer answer;
    size_t answerLen;  // bound of Exact / AtLeast
};

enum Id : uint8_t {
    GetChallenge,
    SetLabel,
    GetDevInfo,
    DevAuth,
    ChangeDevAuthKey,
    ChangeDevAuthKeyPlain,
    GenRandom,
    VerifyPin,
    ChangePin,
    UnlockPin,
    GetPinInfo,
    ClearSecureState,
    CreateApplication,
    EnumApplication,
    DeleteApplication,
    OpenApplication,
    CloseApplication,
    CreateFile,
    DeleteFile,
    EnumFiles,
    GetFileInfo,
    ReadFile,
    WriteFile,
    CreateContainer,
    OpenContainer,
    CloseContainer,
    EnumContainer,
    DeleteContainer,
    GetContainerInfo,
    ImportCertificate,
    ExportCertificate,
    // Rows of the cryptographic commands follow here.
    // Symmetric ciphers, digests and MACs over session keys.
    EncryptInit,
    Encrypt,
    EncryptUpdate,
    EncryptFinal,
    DecryptInit,
    Decrypt,
    DecryptUpdate,
    DecryptFinal,
    DigestInit,
    Digest,
    DigestUpdate,
    DigestFinal,
    MacInit,
    Mac,
    MacUpdate,
    MacFinal,
    // ECC and session keys.
    GenECCKeyPair,
    ImportECCKeyPair,
    EccSignData,
    EccVerify,
    EccExportSessionKey,
    EccExportSessionKeyEx,
    ExtECCEncrypt,
    ExtECCDecrypt,
    ExtECCSign,
    GenerateAgreementDataWithECC,
    GenerateAgreementDataAndKeyWithECC,
    GenerateKeyWithECC,
    ExportPublicKey,
    ImportSessionKey,
    ImportSymmKey,
    SetSymmKey,
    DestroySessionKey,
    // RSA key pairs, signatures, session-key export, external operations.
    GenExtRSAKey,
    GenRSAKeyPair,
    ImportRSAKeyPair,
    RSASignData,
    RSAVerify,
    RSAExportSessionKey,
    RSAExportSessionKeyEx,
    ExtRSAPubKeyOperation,
    ExtRSAPriKeyOperation,
    Count
};

extern const Row kRows[Count];
inline const Row& row(Id id) { return kRows[id]; }

// Limits of the extended APDU.
constexpr size_t MAX_DATA = 0xFFFF;
constexpr size_t MAX_LE = 0x10000;  // sent as 00 00
constexpr size_t MAX_PIN = 16;
constexpr size_t MAX_LABEL = 32;
constexpr size_t MAX_CONTAINER_NAME = 64;
constexpr size_t DEVINFO_LEN = 234;
constexpr size_t FILE_SPACE = 0x10000;   // offsets travel in 16 bits
constexpr size_t READ_CHUNK = 4096;
constexpr size_t WRITE_CHUNK_ROOM = 4086;  // file bytes + name per write chunk

// Algorithm identifiers the commands use themselves.
constexpr uint32_t ALG_SM4_ECB = 0x401;
constexpr uint32_t ALG_SM4_CBC = 0x402;

// Two-call output of an answer list: a null buffer asks for the length, a
// short one gives BUFFER_TOO_SMALL with the length unchanged. An empty list
// is one zero byte when `emptyAsZero`, else RECEIVE_DATA_INVALID.
uint32_t listOut(const uint8_t* answer, size_t n, uint8_t* out, size_t* ioLen, bool emptyAsZero);

}  // namespace SkfOp

template <class F>
class SkfCall;

template <class F>
class SKFAPI_Family : public SKFAPI {
public:
    using Binding = typename F::Binding;
    using Param = typename F::Param;
    using Apdu = typename F::Apdu;

    explicit SKFAPI_Family(Binding* binding);
    ~SKFAPI_Family() override;

    // 1-6: argument checks (no device).
    uint32_t checkSignType(uint8_t type) override;
    uint32_t checkPinType(uint8_t type) override;
    uint32_t checkPaddingType(uint8_t type) override;
    uint32_t checkHashAlg(uint32_t alg) override;
    uint32_t getAlgBlockLen(uint32_t alg, size_t* len) override;
    uint32_t getAlgKeyLen(uint32_t alg, size_t* len) override;
    // 7-8: secure messaging.
    uint32_t encryptCmd(void* handle, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* key, size_t keyLen,
                        const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, uint8_t* out,
                        size_t* outLen, bool noPad) override;
    uint32_t doCmdMAC(void* handle, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* key, size_t keyLen,
                      const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) override;

    // 10-15: device.
    uint32_t setLabel(void* h, _cosDeviceContext* ctx, const uint8_t* label, size_t len) override;
    uint32_t getDevInfo(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_DevInfo* info) override;
    uint32_t devAuth(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* data, size_t len) override;
    uint32_t changeDevAuthKey(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* cur, size_t curLen,
                              const uint8_t* next, size_t nextLen) override;
    uint32_t changeDevAuthKey_Plain(void* h, _cosDeviceContext* ctx, const uint8_t* key, size_t len) override;
    uint32_t genRandom(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t len) override;
    // 16-20: PINs.
    uint32_t verifyPin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app, const uint8_t* pin,
                       size_t len) override;
    uint32_t changePin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app, const uint8_t* oldPin,
                       size_t oldLen, const uint8_t* newPin, size_t newLen) override;
    uint32_t unlockPin(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* adminPin, size_t adminLen,
                       const uint8_t* newPin, size_t newLen) override;
    uint32_t getPinInfo(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                        _COSAPI_SKF_PinInfo* info) override;
    uint32_t clearSecureState(void* h, _cosDeviceContext* ctx, uint16_t app) override;
    // 21-25: applications.
    uint32_t createApplication(void* h, _cosDeviceContext* ctx, const Struct_cosAPPLICATIONINFO* info) override;
    uint32_t enumApplication(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t* len) override;
    uint32_t deleteApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    uint32_t openApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len,
                             _COSAPI_SKF_AppOpenInfo* info) override;
    uint32_t closeApplication(void* h, _cosDeviceContext* ctx, uint16_t app) override;
    // 26-31: files.
    uint32_t createFile(void* h, _cosDeviceContext* ctx, uint16_t app, const _COSAPI_SKF_FileAttr* attr) override;
    uint32_t deleteFile(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len) override;
    uint32_t enumFiles(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) override;
    uint32_t getFileInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                         _COSAPI_SKF_FileInfo* info) override;
    uint32_t readFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset, size_t size, const uint8_t* name,
                      size_t nameLen, uint8_t* out, size_t* len) override;
    uint32_t writeFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset, const uint8_t* name,
                       size_t nameLen, const uint8_t* data, size_t len) override;
    // 32-37: containers.
    uint32_t createContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                             uint16_t* container) override;
    uint32_t openContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                           uint16_t* container) override;
    uint32_t closeContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container) override;
    uint32_t enumContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) override;
    uint32_t deleteContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                             size_t len) override;
    uint32_t getContainerInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                              _COSAPI_SKF_ContainerInfo* info) override;
    // 38-39: certificates.
    uint32_t importCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t type,
                               const uint8_t* cert, size_t len) override;
    uint32_t exportCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t type,
                               uint8_t* out, size_t* len) override;

    // 40-81: the cryptographic commands (SKFAPI_Crypto.inl).
    uint32_t genECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t bits,
                           uint8_t* out, size_t* len) override;
    uint32_t importECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t, uint32_t,
                              uint32_t, const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, const uint8_t*,
                              size_t) override;
    uint32_t eccSignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t, const uint8_t*,
                         size_t, const uint8_t*, size_t, uint32_t*, uint8_t* out, size_t* len) override;
    uint32_t eccVerify(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*, size_t,
                       const uint8_t*, size_t) override;
    uint32_t eccExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                 const uint8_t*, size_t, uint32_t, uint32_t*, uint8_t* out, size_t* len,
                                 uint16_t* key) override;
    uint32_t eccExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                   uint32_t, const uint8_t*, size_t, uint32_t*, uint8_t* out, size_t* len) override;
    uint32_t extECCEncrypt(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*, size_t,
                           uint32_t*, uint8_t* out, size_t* len) override;
    uint32_t extECCDecrypt(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*, size_t,
                           uint8_t* out, size_t* len) override;
    uint32_t extECCSign(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*, size_t,
                        uint8_t* out, size_t* len) override;
    uint32_t generateAgreementDataWithECC(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                          uint32_t, const uint8_t*, size_t, uint32_t*, uint8_t* out, size_t* len,
                                          uint32_t*) override;
    uint32_t generateAgreementDataAndKeyWithECC(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                                uint32_t, uint32_t, const uint8_t*, size_t, uint32_t,
                                                const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*,
                                                size_t, uint32_t*, uint8_t* out, size_t* len,
                                                uint16_t* key) override;
    uint32_t generateKeyWithECC(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                uint32_t, const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                size_t, uint16_t* key) override;
    uint32_t exportPublicKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t,
                             uint8_t* out, uint32_t*, uint8_t* out2, size_t* len) override;
    uint32_t importSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t, uint8_t,
                              uint32_t, const uint8_t*, size_t, uint16_t* key) override;
    uint32_t importSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg,
                           const uint8_t*, size_t, uint16_t* key) override;
    uint32_t setSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg,
                        const uint8_t*, size_t, uint16_t* key) override;
    uint32_t encryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key, uint32_t,
                         const uint8_t* iv, size_t, uint32_t, uint32_t) override;
    uint32_t encrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                     const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t encryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                           const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t encryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                          const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t decryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key, uint32_t,
                         const uint8_t* iv, size_t, uint32_t, uint32_t) override;
    uint32_t decrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                     const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t decryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                           const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t decryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                          const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t digestInit(void* h, _cosDeviceContext* ctx, uint32_t alg, uint32_t, const uint8_t*, size_t,
                        const uint8_t*, size_t) override;
    uint32_t digest(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t, uint8_t* out,
                    size_t* len) override;
    uint32_t digestUpdate(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t) override;
    uint32_t digestFinal(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t, uint8_t* out,
                         size_t* len) override;
    uint32_t macInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key, uint32_t,
                     const uint8_t* iv, size_t, uint32_t, uint32_t) override;
    uint32_t mac(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key, const uint8_t* in,
                 size_t, uint8_t* out, size_t* len) override;
    uint32_t macUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                       const uint8_t* in, size_t) override;
    uint32_t macFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                      const uint8_t* in, size_t, uint8_t* out, size_t* len) override;
    uint32_t destroySessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                               uint16_t key) override;
    uint32_t genExtRSAKey(void* h, _cosDeviceContext* ctx, uint16_t bits, _COSAPI_SKF_RSAPRIVATEKEYBLOB* out) override;
    uint32_t genRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t bits,
                           uint8_t* out, size_t* len) override;
    uint32_t importRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                              const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t) override;
    uint32_t RSASignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t, uint32_t,
                         const uint8_t*, size_t, uint8_t* out, size_t* len) override;
    uint32_t RSAVerify(void* h, _cosDeviceContext* ctx, uint8_t, uint32_t, uint32_t, const uint8_t*, size_t,
                       const uint8_t*, size_t, const uint8_t*, size_t) override;
    uint32_t RSAExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                 uint32_t, const uint8_t*, size_t, uint8_t* out, size_t* len, uint16_t* key) override;
    uint32_t RSAExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                   uint32_t, const uint8_t*, size_t, uint8_t* out, size_t* len) override;
    uint32_t extRSAPubKeyOperation(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                   size_t, uint8_t* out, size_t* len) override;
    uint32_t extRSAPriKeyOperation(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_RSAPRIVATEKEYBLOB*, const uint8_t*,
                                   size_t, uint8_t* out, size_t* len) override;

    // 82: raw pass-through. The answer comes back as the binding's byte-stream
    // framing delivers it (data and SW1 SW2 for an APDU device, whole module
    // frames on the serial and UART keys); no status word is mapped.
    uint32_t sendCommand(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;

protected:
    friend class SkfCall<F>;

    // Test hook: drops the response parser (every command then answers
    // RECVPARSER_INVALID after the binding check).
    void dropParserForTest() { m_recvParser.reset(); }

    // The channel key that goes with each exchange.
    const CmdCryptParam* channelKey() const;
    // The secured-command sequence: encryptCmd of `plain` after `prefix`,
    // compose 84 INS 00 P2, serialise, doCmdMAC, append the MAC and send.
    uint32_t sendSecured(SkfCall<F>& call, void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p2,
                         const uint8_t* prefix, size_t prefixLen, uint32_t encAlg, uint32_t macAlg,
                         const uint8_t* key, size_t keyLen, const uint8_t* plain, size_t plainLen, bool noPad);
    // PIN key: SHA-1 of the PIN zero-padded to 16 bytes, first 16 bytes.
    uint32_t pinKey(const uint8_t* pin, size_t len, uint8_t key[16]);
    // The shared body of changePin and unlockPin.
    uint32_t changePinWith(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p2, uint16_t app,
                           const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen);
    // The shared body of createContainer and openContainer.
    uint32_t containerByName(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint16_t app, const uint8_t* name,
                             size_t len, uint16_t* container);
    // enumApplication / enumFiles / enumContainer.
    uint32_t enumList(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, uint8_t p2, const uint8_t* data,
                      size_t dataLen, uint8_t* out, size_t* len, bool emptyAsZero);

    Binding* m_baseAPI;                            // borrowed: the connection owns it
    std::unique_ptr<RecvParser_SKF> m_recvParser;  // absent: RECVPARSER_INVALID
};

// One call of a command: its framing record and its request and response
// sets, built once (skeleton step 1) and used for every exchange of the call.
template <class F>
class SkfCall {
public:
    explicit SkfCall(SKFAPI_Family<F>& api) : m_api(api) {}
    SkfCall(const SkfCall&) = delete;
    SkfCall& operator=(const SkfCall&) = delete;

    // Binding, then parser.
    uint32_t ready() const;
    // One APDU of `op` with P1 P2 and the data field (`data` may be null only
    // with `len` 0), Le `le` when the row sends one.
    uint32_t exchange(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, uint8_t p2, const uint8_t* data,
                      size_t len, size_t le);
    uint32_t exchange(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, uint8_t p2, const uint8_t* data,
                      size_t len) {
        return exchange(h, ctx, op, p1, p2, data, len, SkfOp::row(op).leValue);
    }
    // The answer of the last exchange (valid after a successful one).
    const uint8_t* answer() const { return m_response.m_inData; }
    size_t answerLen() const { return m_response.m_inLen; }
    typename F::Param& param() { return m_param; }

private:
    SKFAPI_Family<F>& m_api;
    typename F::Param m_param;
    typename F::Apdu m_request;
    typename F::Apdu m_response;
};

class SKFAPI_Q9D4Dravik : public SKFAPI_Family<SKFQ9D4Family> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};
class SKFAPI_SKFKey : public SKFAPI_Family<SKFHidFamily> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};
class SKFAPI_SKFSPIKey : public SKFAPI_Family<SKFSpiFamily> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};
class SKFAPI_SKFSerial : public SKFAPI_Family<SKFSerialFamily> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};
class SKFAPI_SKFUKey : public SKFAPI_Family<SKFUKeyFamily> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};
class SKFAPI_SKFUartUKey : public SKFAPI_Family<SKFUartUKeyFamily> {
public:
    using SKFAPI_Family::SKFAPI_Family;
};

extern template class SKFAPI_Family<SKFQ9D4Family>;
extern template class SKFAPI_Family<SKFHidFamily>;
extern template class SKFAPI_Family<SKFSpiFamily>;
extern template class SKFAPI_Family<SKFSerialFamily>;
extern template class SKFAPI_Family<SKFUKeyFamily>;
extern template class SKFAPI_Family<SKFUartUKeyFamily>;

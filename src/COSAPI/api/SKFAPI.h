// SKF smart-key commands (GM/T 0016). Every operation is required. The first
// eight operations are the argument checks and the secure-messaging helpers;
// the commands follow, each taking (handle, ctx) first, with 16-bit
// application, container and key identifiers chosen by the device.
#pragma once

#include "APICommon.h"

// Records of the SKF command layer.
struct _COSAPI_SKF_DevInfo;
// These records are only declared here and the interface passes them by pointer; SKFAPI_Family
// includes SKFAPI_Records.h, which is where their layouts are needed.
struct _COSAPI_SKF_PinInfo;
struct Struct_cosAPPLICATIONINFO;
struct _COSAPI_SKF_AppOpenInfo;
struct _COSAPI_SKF_FileAttr;
struct _COSAPI_SKF_FileInfo;
struct _COSAPI_SKF_ContainerInfo;
struct _COSAPI_SKF_RSAPRIVATEKEYBLOB;

// Every operation is pure virtual and returns a COSRet code as uint32_t. SKFAPI_Family<F>
// implements the whole interface once per family row, and the six concrete key classes only
// inherit that template's constructor.
class SKFAPI {
public:
    SKFAPI() = default;
    // Copying is deleted because an implementation such as SKFAPI_Family holds a borrowed binding
    // and owns its response parser. Duplicating it would share the binding and split ownership of
    // the parser, so hold it by pointer or reference.
    SKFAPI(const SKFAPI&) = delete;
    SKFAPI& operator=(const SKFAPI&) = delete;

    // The four check methods and the two length lookups touch no device. Callers can reject a bad
    // type or algorithm code before any exchange is sent.
    virtual uint32_t checkSignType(uint8_t type) = 0;
    virtual uint32_t checkPinType(uint8_t type) = 0;
    virtual uint32_t checkPaddingType(uint8_t type) = 0;
    virtual uint32_t checkHashAlg(uint32_t alg) = 0;
    // Both lookups report through `len` for an algorithm identifier; the family itself uses
    // ALG_SM4_ECB (0x401) and ALG_SM4_CBC (0x402).
    virtual uint32_t getAlgBlockLen(uint32_t alg, size_t* len) = 0;
    virtual uint32_t getAlgKeyLen(uint32_t alg, size_t* len) = 0;
    // In the family's sendSecured, this runs first over the plain data. The 84 INS 00 P2 command
    // is then composed and serialised, and doCmdMAC computes the MAC that is appended. Both
    // helpers answer size queries on the host without sending anything.
    virtual uint32_t encryptCmd(void* handle, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* key,
                                size_t keyLen, const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen,
                                uint8_t* out, size_t* outLen, bool noPad) = 0;
    virtual uint32_t doCmdMAC(void* handle, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* key,
                              size_t keyLen, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) = 0;

    // The destructor is virtual, so deleting through an SKFAPI pointer runs the family's
    // destructor and frees its parser.
    virtual ~SKFAPI() = default;

    // Device
    virtual uint32_t setLabel(void* h, _cosDeviceContext* ctx, const uint8_t* label, size_t len) = 0;
    virtual uint32_t getDevInfo(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_DevInfo* info) = 0;
    virtual uint32_t devAuth(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* data, size_t len) = 0;
    // This variant takes an algorithm and two byte strings, while the _Plain variant takes a
    // single key and no algorithm.
    virtual uint32_t changeDevAuthKey(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* a, size_t aLen,
                                      const uint8_t* b, size_t bLen) = 0;
    virtual uint32_t changeDevAuthKey_Plain(void* h, _cosDeviceContext* ctx, const uint8_t* key, size_t len) = 0;
    // There is no length pointer, so `len` is both the number of bytes asked for and the room in
    // `out`, and no size query is possible.
    virtual uint32_t genRandom(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t len) = 0;
    // PIN
    virtual uint32_t verifyPin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app, const uint8_t* pin,
                               size_t len) = 0;
    // In the family, changePin and unlockPin share changePinWith. PIN keys come from pinKey, so
    // PINs longer than the 16-byte pad are bounded by MAX_PIN (16).
    virtual uint32_t changePin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                               const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen) = 0;
    // There is no pinType. The administrator PIN takes the old-PIN place in the shared
    // changePinWith body.
    virtual uint32_t unlockPin(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* adminPin,
                               size_t adminLen, const uint8_t* newPin, size_t newLen) = 0;
    virtual uint32_t getPinInfo(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                                _COSAPI_SKF_PinInfo* info) = 0;
    // The secure state is dropped for the application id alone, so no PIN type is needed.
    virtual uint32_t clearSecureState(void* h, _cosDeviceContext* ctx, uint16_t app) = 0;
    // Applications
    virtual uint32_t createApplication(void* h, _cosDeviceContext* ctx, const Struct_cosAPPLICATIONINFO* info) = 0;
    // A null `out` asks for the length and a short buffer gives BUFFER_TOO_SMALL with `*len`
    // unchanged. The size query sends the command, and the fetching call sends it again, so the
    // list can change between the two calls.
    virtual uint32_t enumApplication(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t* len) = 0;
    virtual uint32_t deleteApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len) = 0;
    // Later calls name the application by a 16-bit id that the device chooses, not by this name.
    virtual uint32_t openApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len,
                                     _COSAPI_SKF_AppOpenInfo* info) = 0;
    virtual uint32_t closeApplication(void* h, _cosDeviceContext* ctx, uint16_t app) = 0;
    // Files
    virtual uint32_t createFile(void* h, _cosDeviceContext* ctx, uint16_t app, const _COSAPI_SKF_FileAttr* attr) = 0;
    // A file is named by its bytes within the application `app`, not by an id.
    virtual uint32_t deleteFile(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                size_t len) = 0;
    // This follows the same two-call rule as enumApplication, through the family's shared
    // enumList.
    virtual uint32_t enumFiles(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) = 0;
    virtual uint32_t getFileInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                                 _COSAPI_SKF_FileInfo* info) = 0;
    // The family takes `size` from the caller instead of querying the device. Offsets travel in 16
    // bits, so the file space is 0x10000 bytes.
    virtual uint32_t readFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset, size_t size,
                              const uint8_t* name, size_t nameLen, uint8_t* out, size_t* len) = 0;
    // Each write chunk carries the name plus file bytes within WRITE_CHUNK_ROOM (4086). With a
    // 6-byte name, that leaves 4080 data bytes per chunk.
    virtual uint32_t writeFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset, const uint8_t* name,
                               size_t nameLen, const uint8_t* data, size_t len) = 0;
    // Containers
    virtual uint32_t createContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                     size_t len, uint16_t* container) = 0;
    // This shares containerByName with createContainer, and both write the device-chosen container
    // id through `container`. Names are bounded by MAX_CONTAINER_NAME (64).
    virtual uint32_t openContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                                   uint16_t* container) = 0;
    // Closing uses the id, while deleteContainer and getContainerInfo use the name.
    virtual uint32_t closeContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container) = 0;
    virtual uint32_t enumContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) = 0;
    virtual uint32_t deleteContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                     size_t len) = 0;
    virtual uint32_t getContainerInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                      size_t len, _COSAPI_SKF_ContainerInfo* info) = 0;
    // Certificates
    virtual uint32_t importCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                       uint8_t type, const uint8_t* cert, size_t len) = 0;
    // `type` selects the certificate slot. A size query here sends the export command once more
    // than the fetching call does.
    virtual uint32_t exportCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                       uint8_t type, uint8_t* out, size_t* len) = 0;
    // ECC
    virtual uint32_t genECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg,
                                   uint8_t* out, size_t* len) = 0;
    // The key parts are laid into one SkfEcc::Field. If the parts together pass 65535 bytes, the
    // call answers DATA_LEN_ERROR and nothing is sent.
    virtual uint32_t importECCKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                      uint32_t, uint32_t, const uint8_t*, size_t, uint32_t, const uint8_t*, size_t,
                                      const uint8_t*, size_t) = 0;
    // The answer holds the bits as BE32, then r‖s of bits/4 bytes. For a 256-bit key, pointLen
    // gives 256>>2 = 64 bytes of r‖s.
    virtual uint32_t eccSignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t,
                                 const uint8_t*, size_t, const uint8_t*, size_t, uint32_t*, uint8_t* out,
                                 size_t* len) = 0;
    // There is no application or container. The public key comes from the caller and is laid out
    // as its BE32 bit length followed by X‖Y.
    virtual uint32_t eccVerify(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*,
                               size_t, const uint8_t*, size_t) = 0;
    // The answer cipher is read with readCipher and handed back packed by putPacked. For 256 bits
    // and 16 cipher bytes, the packed length is 64 + 32 + 16 = 112, and the new key id is written
    // through `key`.
    virtual uint32_t eccExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint32_t, const uint8_t*, size_t, uint32_t, uint32_t*, uint8_t* out,
                                         size_t* len, uint16_t* key) = 0;
    // This variant exports an existing session key named by `key` instead of creating one.
    virtual uint32_t eccExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                           uint16_t key, uint32_t, const uint8_t*, size_t, uint32_t*, uint8_t* out,
                                           size_t* len) = 0;
    // The result is the packed cipher form, with the same two-call output as putPacked.
    virtual uint32_t extECCEncrypt(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t,
                                   const uint8_t*, size_t, uint32_t*, uint8_t* out, size_t* len) = 0;
    // The packed input must pass packedFits, which needs len >= bits/4 + 32. That is 96 bytes at
    // 256 bits, and putCipherBody then inserts the cipher length len - 96.
    virtual uint32_t extECCDecrypt(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t,
                                   const uint8_t*, size_t, uint8_t* out, size_t* len) = 0;
    virtual uint32_t extECCSign(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                size_t, uint8_t* out, size_t* len) = 0;
    // The answer is the bits, X‖Y and one BE32 word, which is the layout readPointAndWord checks
    // before anything is read.
    virtual uint32_t generateAgreementDataWithECC(void* h, _cosDeviceContext* ctx, uint16_t app,
                                                  uint16_t container, uint32_t, const uint8_t*, size_t, uint32_t*,
                                                  uint8_t* out, size_t* len, uint32_t*) = 0;
    // The derived session key stays on the device, and only its id returns through `key`.
    virtual uint32_t generateAgreementDataAndKeyWithECC(void* h, _cosDeviceContext* ctx, uint16_t app,
                                                        uint16_t container, uint32_t, uint32_t, const uint8_t*,
                                                        size_t, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                                        size_t, const uint8_t*, size_t, uint32_t*, uint8_t* out,
                                                        size_t* len, uint16_t* key) = 0;
    virtual uint32_t generateKeyWithECC(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                        uint32_t, uint32_t, const uint8_t*, size_t, uint32_t, const uint8_t*,
                                        size_t, const uint8_t*, size_t, uint16_t* key) = 0;
    // This call has two outputs: `out` with a uint32_t length, and `out2` with a size_t length.
    virtual uint32_t exportPublicKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t,
                                     uint8_t* out, uint32_t*, uint8_t* out2, size_t* len) = 0;
    // Session and symmetric keys
    virtual uint32_t importSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                      uint8_t, uint32_t, const uint8_t*, size_t, uint16_t* key) = 0;
    // Both calls write the device-chosen key id through `key`, and that id is what encryptInit,
    // decryptInit and macInit later take.
    virtual uint32_t importSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                   uint32_t alg, const uint8_t*, size_t, uint16_t* key) = 0;
    virtual uint32_t setSymmKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t alg,
                                const uint8_t*, size_t, uint16_t* key) = 0;
    // Symmetric ciphers, digests and MACs (the cipher, hash and MAC state live
    // on the device, per key id; the digest state per device). The outputs
    // follow the two-call rule AFTER the command has run on the device: a null
    // output buffer (size query) or a short one (BUFFER_TOO_SMALL) still sends
    // the command with its input, and the device has consumed it. For the
    // update and final commands this is a hazard: a size query of
    // encryptUpdate/decryptUpdate advances the device's cipher state, and
    // repeating the call with a buffer feeds the same input a second time, so
    // the stream is corrupted; a size query of encryptFinal, decryptFinal,
    // digestFinal or macFinal finishes the operation and its result is lost.
    // Pass a buffer large enough for the answer (at most the input plus one
    // block for a cipher, 32 bytes for a digest, 16 for an SM4 MAC).
    virtual uint32_t encryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                 uint32_t, const uint8_t* iv, size_t, uint32_t, uint32_t) = 0;
    // The single-shot encrypt also runs on the device before a size query is answered. The query's
    // result is discarded, and the call that fetches the data encrypts again.
    virtual uint32_t encrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                             const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    // Cipher state lives per key id, so two interleaved streams need two key ids.
    virtual uint32_t encryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                   uint16_t key, const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    // Final takes input as well, so the last piece of data can go with it.
    virtual uint32_t encryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                  const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    virtual uint32_t decryptInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                 uint32_t, const uint8_t* iv, size_t, uint32_t, uint32_t) = 0;
    // The single-shot decrypt has the same run-then-answer size query as encrypt.
    virtual uint32_t decrypt(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                             const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    virtual uint32_t decryptUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                   uint16_t key, const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    virtual uint32_t decryptFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                                  const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    // Digests
    virtual uint32_t digestInit(void* h, _cosDeviceContext* ctx, uint32_t alg, uint32_t, const uint8_t*, size_t,
                                const uint8_t*, size_t) = 0;
    // The output is at most 32 bytes, so a 32-byte buffer avoids a second run.
    virtual uint32_t digest(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t, uint8_t* out,
                            size_t* len) = 0;
    // Update has no output, so it has no size-query hazard. The digest state is held per device,
    // so only one digest runs at a time on a device.
    virtual uint32_t digestUpdate(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t) = 0;
    virtual uint32_t digestFinal(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* in, size_t,
                                 uint8_t* out, size_t* len) = 0;
    // MACs
    virtual uint32_t macInit(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                             uint32_t, const uint8_t* iv, size_t, uint32_t, uint32_t) = 0;
    // An SM4 MAC is 16 bytes; pass that much room so that a second device run is avoided.
    virtual uint32_t mac(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                         const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    // Like digestUpdate, this has no output, but its state is held per key id.
    virtual uint32_t macUpdate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                               const uint8_t* in, size_t) = 0;
    virtual uint32_t macFinal(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint16_t key,
                              const uint8_t* in, size_t, uint8_t* out, size_t* len) = 0;
    // This releases a key id that an import, export or agreement call returned.
    virtual uint32_t destroySessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                       uint16_t key) = 0;
    // RSA
    virtual uint32_t genExtRSAKey(void* h, _cosDeviceContext* ctx, uint16_t bits,
                                  _COSAPI_SKF_RSAPRIVATEKEYBLOB* out) = 0;
    // The modulus size travels as 16 bits. `out` follows the two-call rule, and a size query sends
    // the generation command.
    virtual uint32_t genRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                   uint16_t bits, uint8_t* out, size_t* len) = 0;
    // The blob lengths here are uint32_t, not size_t.
    virtual uint32_t importRSAKeyPair(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint32_t,
                                      const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t) = 0;
    virtual uint32_t RSASignData(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container, uint8_t,
                                 uint32_t, const uint8_t*, size_t, uint8_t* out, size_t* len) = 0;
    // There is no container, because the public key comes from the caller.
    virtual uint32_t RSAVerify(void* h, _cosDeviceContext* ctx, uint8_t, uint32_t, uint32_t, const uint8_t*, size_t,
                               const uint8_t*, size_t, const uint8_t*, size_t) = 0;
    // This writes the new session key id through `key` and returns the wrapped key through `out`.
    virtual uint32_t RSAExportSessionKey(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                         uint32_t, uint32_t, const uint8_t*, size_t, uint8_t* out, size_t* len,
                                         uint16_t* key) = 0;
    virtual uint32_t RSAExportSessionKeyEx(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                           uint16_t key, uint32_t, const uint8_t*, size_t, uint8_t* out,
                                           size_t* len) = 0;
    virtual uint32_t extRSAPubKeyOperation(void* h, _cosDeviceContext* ctx, uint32_t, const uint8_t*, size_t,
                                           const uint8_t*, size_t, uint8_t* out, size_t* len) = 0;
    // The private key is given by the caller as a blob pointer, so no container is involved.
    virtual uint32_t extRSAPriKeyOperation(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_RSAPRIVATEKEYBLOB*,
                                           const uint8_t*, size_t, uint8_t* out, size_t* len) = 0;
    // Raw pass-through: *outLen is the capacity in, the answer length out.
    virtual uint32_t sendCommand(void* h, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                                 size_t* outLen) = 0;
};

// Firmware loaders of the serial fingerprint and lock modules. Every module
// command is command EE whose data starts with a sub-command E0 xx, sent in
// plaintext through the binding's plain exchange (write, 5 ms, read, 5 ms; no
// repeats); the answer's status byte decides.
//
//   E0 01 00 00 00 00 00          records the module already holds (BE16 in bytes 0-1)
//   E0 04 00 00 00 00 00          version
//   E0 EE 00 00 00 00 00          version byte (FP loader)
//   E0 02 0x 00 00 LE16 n + n     encrypted block: x = 0 first, 1 further full, 2 shorter further
//   E0 02 03 01 00 21 00 + SHA-256(image) + 01   end of transfer
//
// Images:
// - M517 records: 6 bytes, BE16 L, command byte, L - 1 data bytes, 2 bytes.
//   The command byte with its data goes as one module command; the module
//   says how many records it holds already and the transfer resumes after
//   them. A record with L 0 or past the image end is ARGUMENTBAD before it is
//   sent; more held records than the image has is RECEIVE_DATA_INVALID.
// - M517 text: lines 'U' payload '\n' over the WDL link (status word 9000);
//   the first byte that is not a 'U' at a line start ends the image; a line
//   without its '\n' is ARGUMENTBAD.
// - FP2 / Lock2 blocks: the image in blocks of 4096 bytes, each encrypted with
//   Triple-DES EDE3 ECB and PKCS#7 padding under the working key (the
//   transport key unwrapped with the loader key, 16 bytes then its first 8),
//   then the digest command. The working key is wiped after use.
// - FP records: 5 bytes, LE16 L, L bytes, each record sent whole as EE data;
//   a record that runs past the image is ARGUMENTBAD before it is sent.
//
// Progress: before each record, line or block, done * 100 / length truncated
// and capped at 100; one report of 100 after a successful transfer only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BindingPassThrough.h"
#include "DevAPI.h"
#include "RecvParser.h"

class BaseAPIEx_SerialFPModule;
class BaseAPIEx_SerialLockFPModule;
class BaseAPIEx_SerialWDL;

namespace SerialLoaderCmd {
constexpr uint8_t LOADER = 0xEE;
constexpr uint8_t SUB = 0xE0;
constexpr uint8_t HELD_RECORDS = 0x01;
constexpr uint8_t BLOCK = 0x02;
constexpr uint8_t VERSION = 0x04;
constexpr uint8_t VERSION_BYTE = 0xEE;
}  // namespace SerialLoaderCmd

// What the serial loaders share: the borrowed binding, an owned status
// parser, the support mask, initdevice (the binding's initCommunicateMutex),
// updateCOS's mode check and the pass-through sets.
template <class B>
class DevAPI_SerialLoaderBase : public DevAPI {
public:
    DevAPI_SerialLoaderBase(B* binding, uint32_t mask, PassSet sendCommandSet, PassSet type1Set);

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    // Mode 1 only (else ARGUMENTBAD, nothing sent).
    uint32_t updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                       void* cbArg, int mode) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    // Type 1 the family's module set, type 2 a raw stream, others NOT_SUPPORTED.
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;

    virtual uint32_t updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                 ProgressCallback cb, void* cbArg) = 0;

protected:
    // Binding, parser and record, then the flags against the mask.
    uint32_t checkInfoRequest(uint32_t flags, const _COSAPI_DevInfo* info) const;

    B* m_baseAPI;                                      // borrowed
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // owned; absent: RECVPARSER_INVALID
    uint32_t m_mask;
    PassSet m_sendCommandSet;
    PassSet m_type1Set;
};

// The block transfer of the FP2 and Lock2 loaders, over either binding.
template <class B>
class DevAPI_SerialBlockLoader : public DevAPI_SerialLoaderBase<B> {
public:
    static constexpr size_t BLOCK_SIZE = 4096;
    static constexpr uint64_t TIMEOUT_MS = 1000;
    static constexpr size_t VERSION_TEXT_MAX_LEN = 127;

    explicit DevAPI_SerialBlockLoader(B* binding);

    // E0 04 into szFirmwareVersion (the answer without its last 2 bytes).
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
};

class DevAPI_SerialFP2Loader final : public DevAPI_SerialBlockLoader<BaseAPIEx_SerialFPModule> {
public:
    using DevAPI_SerialBlockLoader::DevAPI_SerialBlockLoader;
};

// Its sendCommand and type 1 hand the lock codec a module frame, which it
// does not take (PROTOCOL_CMDSET_UNSUPPORT); raw bytes use type 2.
class DevAPI_SerialLock2Loader final : public DevAPI_SerialBlockLoader<BaseAPIEx_SerialLockFPModule> {
public:
    using DevAPI_SerialBlockLoader::DevAPI_SerialBlockLoader;
};

class DevAPI_SerialFPLoader final : public DevAPI_SerialLoaderBase<BaseAPIEx_SerialFPModule> {
public:
    static constexpr uint64_t RECORD_TIMEOUT_MS = 800;
    static constexpr size_t RECORD_HEAD = 7;  // 5 bytes, LE16 L

    explicit DevAPI_SerialFPLoader(BaseAPIEx_SerialFPModule* binding);

    // E0 EE: the version byte + 1 into pbCOSVersion[0].
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // Sends nothing.
    uint32_t downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
    uint32_t updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
};

// The M517 loader: text lines over its WDL binding, module commands through
// a module binding of its own on the same line. Its pass-through slots hand
// the WDL codec sets it does not take (PROTOCOL_CMDSET_UNSUPPORT).
class DevAPI_SerialM517Loader final : public DevAPI_SerialLoaderBase<BaseAPIEx_SerialWDL> {
public:
    static constexpr size_t RECORD_OVERHEAD = 10;  // 6 leading bytes, BE16 L, 2 trailing bytes
    static constexpr uint32_t LOADER_BAUD = 115200;

    explicit DevAPI_SerialM517Loader(BaseAPIEx_SerialWDL* binding);
    ~DevAPI_SerialM517Loader() override;

    // E0 04 (sent whatever the flags): the first 4 answer bytes into pbCOSVersion.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
    // 115200 only, as the WDL line "U0060115200"; the host's own speed stays.
    uint32_t switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud, uint8_t flowControl,
                                   uint8_t dataBits, uint8_t parity, uint8_t stopBits) override;
    uint32_t updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;

    BaseAPIEx_SerialFPModule* moduleBinding() const { return m_module.get(); }

private:
    std::unique_ptr<BaseAPIEx_SerialFPModule> m_module;  // owned
};

extern template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialFPModule>;
extern template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialLockFPModule>;
extern template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialWDL>;
extern template class DevAPI_SerialBlockLoader<BaseAPIEx_SerialFPModule>;
extern template class DevAPI_SerialBlockLoader<BaseAPIEx_SerialLockFPModule>;

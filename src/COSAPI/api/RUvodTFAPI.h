// The secure TF card (PINs: AuthAPI_RUvodTF; keys, work-key cipher,
// certificates, identity: RTQMAPI_RUvodTF) and the TF block disk
// (DiskAPI_RUvodBlockDisk).
//
// The card takes extended APDUs, class 80, one exchange each through the
// RUvod binding, in clear (the card's protocol; PINs and keys are never
// logged); the status word is mapped with RecvParser_SKF (63Cx a wrong PIN,
// 6983 a blocked one). Payloads over 4000 bytes go in chunks after a start
// command with P1 00: P1 01 while more follow, P1 02 for the last.
//
// The block disk has no command set: each operation is one special operation
// of the transfer-control record with its parameter record:
//   2 sector size  _device_paramter_getsize_sd
//   3 write blocks _device_paramter_write_sd
//   4 read blocks  _device_paramter_read_sd
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "AuthAPI.h"
#include "BaseAPIEx_RUvod.h"
#include "DiskAPI.h"
#include "RTQMAPI.h"
#include "RecvParser.h"
#include "WipedBuffer.h"

// Special operations of the block disk's transport.
constexpr uint32_t DEVCTX_SPECIAL_SD_GETSIZE = 2;
constexpr uint32_t DEVCTX_SPECIAL_SD_WRITE = 3;
constexpr uint32_t DEVCTX_SPECIAL_SD_READ = 4;

struct _device_paramter_getsize_sd {
    uint64_t size;  // written by the transport
};

struct _device_paramter_write_sd {
    uint64_t block;  // first block
    const uint8_t* data;
    uint64_t len;  // bytes: block count x sector size
};

struct _device_paramter_read_sd {
    uint64_t block;
    uint8_t* data;
    uint64_t len;
};

// One APDU exchange with the card: the class-80 command with its data; the
// answer data (without the status word) goes to `answer` when given.
// Requests and answers (PINs, keys, plaintext) are kept in WipedBuffers.
class RUvodCard {
public:
    static constexpr size_t CHUNK = 4000;
    static constexpr size_t MAX_TOTAL = 0xFFFF;  // the start command's 16-bit total

    explicit RUvodCard(BaseAPIEx_RUvod* binding);

    // Binding then parser: BASEAPI_INVALID, RECVPARSER_INVALID or OK.
    uint32_t ready() const;
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                      size_t len, WipedBuffer* answer) const;
    // The chunks of a transfer of `total` bytes after its start command:
    // each carries the next piece of `data`, or (data null) the BE16 length
    // it asks for. Answers are appended to `joined` when given; the first
    // failure ends the sequence.
    uint32_t chunks(void* handle, _cosDeviceContext* ctx, uint8_t ins, size_t total, const uint8_t* data,
                    WipedBuffer* joined) const;

    BaseAPIEx_RUvod* m_baseAPI;  // borrowed
    std::unique_ptr<RecvParser_SKF> m_parser;
};

class AuthAPI_RUvodTF : public AuthAPI {
public:
    static constexpr size_t MAX_PIN = 32;

    explicit AuthAPI_RUvodTF(BaseAPIEx_RUvod* binding) : m_card(binding) {}

    uint32_t initPIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* pin, size_t len) override;
    uint32_t verifyPIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* pin, size_t len) override;
    uint32_t changePIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* oldPin, size_t oldLen,
                       const uint8_t* newPin, size_t newLen) override;
    uint32_t getRetryCount(void* handle, _cosDeviceContext* ctx, uint8_t type, size_t* count) override;
    uint32_t getPINInitState(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* state) override;
    uint32_t clearPINState(void* handle, _cosDeviceContext* ctx, uint8_t type) override;

    RUvodCard m_card;

private:
    // One byte of answer, exactly (IN_DATA_INVALID otherwise).
    uint32_t oneByte(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t* out);
};

class RTQMAPI_RUvodTF : public RTQMAPI {
public:
    static constexpr size_t KEY_ID_LEN = 13;
    static constexpr size_t WORK_KEY_LEN = 16;

    explicit RTQMAPI_RUvodTF(BaseAPIEx_RUvod* binding) : m_card(binding) {}

    uint32_t getKeyID(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* out, uint32_t* outLen) override;
    // `state` receives two bytes.
    uint32_t keyLoaded(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* state) override;
    uint32_t genKeyPair(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint32_t type, uint32_t bits) override;
    uint32_t exportPubKey(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* out,
                          uint32_t* outLen) override;
    uint32_t importMainKey(void* handle, _cosDeviceContext* ctx, const uint8_t* keyId, const uint8_t* key,
                           uint32_t keyLen, uint32_t size, uint32_t type) override;
    uint32_t importWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* keyId, const uint8_t* key,
                           uint32_t firstSize, uint32_t secondSize, uint32_t type, uint8_t extra1,
                           uint8_t extra2) override;
    // `keyId`: the 13-byte identifier of the work key.
    uint32_t encryptWithWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* in, uint32_t inLen,
                                const uint8_t* keyId, uint8_t* out, uint32_t* outLen) override;
    uint32_t decryptWithWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* in, uint32_t inLen,
                                const uint8_t* keyId, uint8_t* out, uint32_t* outLen) override;
    uint32_t destroySEKey(void* handle, _cosDeviceContext* ctx) override;
    uint32_t whoAmI(void* handle, _cosDeviceContext* ctx, uint8_t* out, uint32_t* outLen) override;
    uint32_t getFlashID(void* handle, _cosDeviceContext* ctx, uint8_t* out, uint32_t* outLen) override;
    uint32_t writeCert(void* handle, _cosDeviceContext* ctx, uint32_t id, const uint8_t* data, uint32_t len) override;
    uint32_t deleteCert(void* handle, _cosDeviceContext* ctx, uint32_t id) override;
    uint32_t readCert(void* handle, _cosDeviceContext* ctx, uint32_t id, uint8_t* out, uint32_t* outLen) override;
    uint32_t getFreeSpaceSize(void* handle, _cosDeviceContext* ctx, uint32_t* size) override;
    uint32_t deleteAllCerts(void* handle, _cosDeviceContext* ctx) override;

    RUvodCard m_card;

private:
    uint32_t cipher(void* handle, _cosDeviceContext* ctx, uint8_t ins, const uint8_t* in, uint32_t inLen,
                    const uint8_t* keyId, uint8_t* out, uint32_t* outLen);
    // One command whose whole answer is the output.
    uint32_t fetch(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1, uint8_t* out, uint32_t* outLen);
};

class DiskAPI_RUvodBlockDisk : public DiskAPI {
public:
    explicit DiskAPI_RUvodBlockDisk(BaseAPIEx_RUvodCryptStore* binding) : m_sectorSize(512), m_baseAPI(binding) {}

    uint32_t readBlockData(void* handle, _cosDeviceContext* ctx, size_t firstBlock, uint8_t* data,
                           size_t blockCount) override;
    uint32_t writeBlockData(void* handle, _cosDeviceContext* ctx, size_t firstBlock, const uint8_t* data,
                            size_t blockCount) override;
    uint32_t getSectorSize(void* handle, _cosDeviceContext* ctx, size_t* size) override;
    uint32_t lockDisk(void*, _cosDeviceContext*, size_t) override { return COSRet::NOT_SUPPORTED; }
    uint32_t unlockDisk(void*, _cosDeviceContext*, size_t) override { return COSRet::NOT_SUPPORTED; }

    size_t m_sectorSize;
    BaseAPIEx_RUvodCryptStore* m_baseAPI;  // borrowed

private:
    // Hands the special operation and its record to the transport.
    uint32_t special(void* handle, _cosDeviceContext* ctx, uint32_t op, void* record);
};

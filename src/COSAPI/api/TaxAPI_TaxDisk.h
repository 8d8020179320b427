// Key and authentication commands of the tax-control disk. Each operation is
// one short APDU (CLA 80, P2 00) carried in the disk's encrypted 512-byte
// control block through the Tarn binding: the binding's own communication
// key, the busy disk waited for (control flag 1), a zeroed transfer record
// (one answer block, the binding's own buffer CDBs). The answer's status word
// is mapped as a key's (9000 success, 6982 DEV_NEED_PIN, ...); nothing is
// copied out on a refusal.
//
//   operation           INS  P1    data            Le          answer used
//   getChallenge        84   00    -               len mod 256 the first len bytes
//   initKey             A0   00    64-byte key     -           -
//   readProtectPubKey   A2   00    -               00          whole
//   exportKeys          A4   type  -               00          whole (type 0-3)
//   internalAuth        A6   00    caller's bytes  -           whole
//   openDiskOnline      A8   00    caller's bytes  -           whole
//   openDiskOffline     AC   00    caller's bytes  -           whole
//   externalAuth 0 / 3  AE / AF 00 second buffer   -           -
//   getAuthState        B0   00    -               00          byte 0, 1 or 2
//   clearAuthState      B6   00    -               00          -
//   setWorkMode         B8   00    the mode byte   -           -
//   getWorkMode         BA   00    -               01          byte 0
//
// Arguments are checked before anything is sent (ARGUMENTBAD), except the
// getAuthState selector, which is checked after the exchange. Output
// buffers hold a whole answer block: 512 bytes always suffice, and the
// length pointers are outputs only. A challenge over 256 bytes is refused; an
// answer shorter than the bytes an operation takes from it is
// RECEIVE_DATA_INVALID. The key material is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_TarnVX.h"
#include "CmdSet.h"
#include "TaxAPI.h"

namespace TaxApdu {
constexpr uint8_t CLA = 0x80;
constexpr size_t KEY_LEN = 64;
constexpr size_t MAX_CHALLENGE = 256;
constexpr size_t MAX_ANSWER = 512;  // one disk block

enum Op : uint8_t {
    GetChallenge,
    InitKey,
    ReadProtectPubKey,
    ExportKeys,
    InternalAuth,
    OpenDiskOnline,
    OpenDiskOffline,
    ExternalAuthType0,
    ExternalAuthType3,
    GetAuthState,
    ClearAuthState,
    SetWorkMode,
    GetWorkMode,
    OP_COUNT
};

enum class Le : uint8_t { None, Caller, Zero, One };

struct Row {
    const char* name;
    uint8_t ins;
    bool data;  // carries data (case 3); else Le decides between case 1 and 2
    Le le;
};
extern const Row kRows[OP_COUNT];
}  // namespace TaxApdu

class TaxAPI_TaxDisk : public TaxAPI {
public:
    explicit TaxAPI_TaxDisk(BaseAPIEx_TarnVX* binding);  // binding borrowed
    ~TaxAPI_TaxDisk() override;

    uint32_t getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t len) override;
    uint32_t initKey(void* handle, _cosDeviceContext* ctx, uint8_t* key, size_t len) override;
    uint32_t readProtectPubKey(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* outLen) override;
    uint32_t exportKeys(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* outLen) override;
    uint32_t internalAuth(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                          size_t* outLen) override;
    uint32_t openDiskOnline(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                            size_t* outLen) override;
    uint32_t openDiskOffline(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* outLen) override;
    // `first` is not sent: the data is the second buffer.
    uint32_t externalAuth(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* first, size_t firstLen,
                          const uint8_t* second, size_t secondLen) override;
    uint32_t getAuthState(void* handle, _cosDeviceContext* ctx, uint32_t which, uint32_t* state) override;
    uint32_t clearAuthState(void* handle, _cosDeviceContext* ctx) override;
    uint32_t setWorkMode(void* handle, _cosDeviceContext* ctx, uint8_t mode) override;
    uint32_t getWorkMode(void* handle, _cosDeviceContext* ctx, uint8_t* mode) override;

    BaseAPIEx_Tarn* binding() const { return m_baseAPI; }

private:
    struct StatusParser {};
    // Binding and parser present (BASEAPI_INVALID, RECVPARSER_INVALID).
    uint32_t ready() const;
    // One APDU of the table; the mapped status word is the result.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, TaxApdu::Op op, uint8_t p1, const uint8_t* data,
                      size_t len, size_t callerLe, CmdSet_UKey& answer);
    // An operation whose whole answer goes to the caller.
    uint32_t wholeAnswer(void* handle, _cosDeviceContext* ctx, TaxApdu::Op op, uint8_t p1, const uint8_t* in,
                         size_t inLen, uint8_t* out, size_t* outLen);
    // internalAuth and the two open operations: the caller's bytes out, the
    // whole answer back.
    uint32_t dataAnswer(void* handle, _cosDeviceContext* ctx, TaxApdu::Op op, const uint8_t* in, size_t inLen,
                        uint8_t* out, size_t* outLen);

    BaseAPIEx_Tarn* m_baseAPI;
    std::unique_ptr<StatusParser> m_recvParser;  // absent: RECVPARSER_INVALID
};

// The answer bytes an operation takes, checked against the answer's length:
// the first `want` bytes to `out`, or RECEIVE_DATA_INVALID when fewer came.
uint32_t TaxDisk_TakeAnswer(const uint8_t* answer, size_t answerLen, size_t want, uint8_t* out);

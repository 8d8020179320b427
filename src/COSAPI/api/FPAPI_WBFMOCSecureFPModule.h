// The match-on-chip module with the host side of the Secure Device
// Connection Protocol (SDCP) on vendor-class USB. Beside the identity-table
// module's operations it carries the connect and reconnect handshakes, the
// secure enrolment steps, the identify confirmation and the secure finger
// list (module commands D1-D4, D6, D7; D5 is not used).
//
// This class does no cryptography on the SDCP values: it moves them between
// the caller's records and the module. `m_connected` means "handshake
// exchanged", NOT "device authenticated". Every user of COSAPI_SDCP_* must
// verify the device certificate (field B) against the two CA certificates,
// and the signatures and MAC of the handshake, before trusting any result.
//
// Connect answer: [n][A:n][BE16 m][B:m][pub 65][pub 65][hash 32][sig 64]
// [sig 64][MAC 32]; every length bound is checked before a field is taken,
// bytes after the MAC are ignored. The record's two CA certificates are
// those of the build (SdcpCa.h); a build without them refuses the connect
// (CERT_NOT_FOUND) before anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FPAPI_MOCDataModule.h"
#include "VendorConstants.h"

class FPAPI_WBFMOCSecureFPModule : public FPAPI_WBFMOCDataFPModule {
public:
    static constexpr uint8_t CMD_CONNECT = 0xD1;
    static constexpr uint8_t CMD_RECONNECT = 0xD2;
    static constexpr uint8_t CMD_ENROLL_BEGIN = 0xD3;
    static constexpr uint8_t CMD_ENROLL_COMMIT = 0xD4;
    static constexpr uint8_t CMD_IDENTIFY_CONFIRM = 0xD6;
    static constexpr uint8_t CMD_SECURE_LIST = 0xD7;
    static constexpr size_t CERT_SIZE = 3072;
    static constexpr size_t FIXED_TAIL = 322;  // 65 + 65 + 32 + 64 + 64 + 32
    static constexpr size_t BLOCK = 32;

    explicit FPAPI_WBFMOCSecureFPModule(BaseAPIEx_WBFKey* baseAPI);
    ~FPAPI_WBFMOCSecureFPModule() override = default;

    uint32_t get_cert_sizes(void* handle, _cosDeviceContext* ctx, size_t* s1, size_t* s2, size_t* s3) override;
    uint32_t connect_secure(void* handle, _cosDeviceContext* ctx, const _COSAPI_SDCP_Handshake_Host* host,
                            _COSAPI_SDCP_Handshake_Device** out) override;
    uint32_t reconnect_secure(void* handle, _cosDeviceContext* ctx, const _COSAPI_SDCP_Reconnect_Host* host,
                              _COSAPI_SDCP_Reconnect_Device** out) override;
    uint32_t enroll_begin(void* handle, _cosDeviceContext* ctx, _COSAPI_DATA_BLOB** out) override;
    uint32_t enroll_commit(void* handle, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in) override;
    uint32_t enroll_discard(void* handle, _cosDeviceContext* ctx) override;
    uint32_t identify_confirm(void* handle, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in,
                              _COSAPI_DATA_BLOB** id, _COSAPI_DATA_BLOB** mac) override;
    uint32_t get_secure_fp_list(void* handle, _cosDeviceContext* ctx, _COSAPI_SDCP_SecureFingerType type,
                                _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t set_cert_protect(void* handle, _cosDeviceContext* ctx, bool on) override;

    // One-time hook at the start of every connect.
    uint32_t sdcp_bootloader_init();
    // Unscrambles bytes in place: D = SHA-256(seed); for each 32-byte block
    // starting below length - 32, D = SHA-256(D) and the block ^= D. Answers
    // of 32 bytes or fewer stay as they are. ARGUMENTBAD for null bytes,
    // CRYPTO_FAIL when a digest fails.
    static uint32_t cert_protect_decrypt(const uint8_t seed[kSdcpSeedLen], uint8_t* bytes, size_t length);
    // Cuts a connect answer into the device record (RECEIVE_DATA_INVALID on
    // a bound that fails, ARGUMENTBAD for an empty field A or B,
    // CERT_NOT_FOUND when the build carries no CA certificates).
    static uint32_t parseConnectAnswer(const uint8_t* d, size_t length, _COSAPI_SDCP_Handshake_Device** out);

    // Test seam: the unscrambler seed in place of the COSAPI_SDCP_SEED
    // setting (null: back to the setting).
    void setUnscramblerSeed(const uint8_t* seed);
    bool connected() const { return m_connected != 0; }

private:
    uint32_t command(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                     CmdSet_SModule& answer);

    uint8_t m_sdcpInitDone = 0;
    uint8_t m_connected = 0;  // set by the first successful connect, never cleared
    size_t m_certSize1 = CERT_SIZE;
    size_t m_certSize2 = CERT_SIZE;
    size_t m_certSize3 = CERT_SIZE;
    uint8_t m_certProtect = 0;
    bool m_seedSet = false;
    uint8_t m_seed[kSdcpSeedLen] = {};
};

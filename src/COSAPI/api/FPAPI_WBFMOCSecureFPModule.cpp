/*
 * Runs the host side of SDCP on the match-on-chip module. Each public operation checks its
 * arguments and, where needed, the connect state. It then sends one command through command() and
 * cuts fixed-length fields out of the answer into COSAPI records. connect_secure must succeed
 * before reconnect, the enrolment steps and identify confirmation are accepted, because it alone
 * sets m_connected. When certificate protection is on, the connect answer is first unscrambled in
 * place with the test seed or the vendor seed.
 */
#include "FPAPI_WBFMOCSecureFPModule.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "COSAPI_SDCP.h"
#include "SdcpCa.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

// A null data pointer counts as an empty answer, whatever m_inLen says, so the length checks below
// never index through null.
size_t answerLen(const CmdSet_SModule& a) { return a.m_inData != nullptr ? a.m_inLen : 0; }

// Accepts a non-null blob whose data is present, or an empty blob whose data may be null.
bool blobGiven(const _COSAPI_DATA_BLOB* b) { return b != nullptr && (b->data != nullptr || b->len == 0); }

// A new blob holding len bytes of data, into *out (released on failure).
uint32_t newBlob(const uint8_t* data, size_t len, _COSAPI_DATA_BLOB** out) {
    _COSAPI_DATA_BLOB* b = nullptr;
    uint32_t rv = COSAPI_DataBlob_New(&b);
    if (rv == COSRet::OK) rv = COSAPI_DataBlob_Set(b, data, len);
    if (rv != COSRet::OK) {
        if (b != nullptr) COSAPI_DataBlob_Free(&b);
        return rv;
    }
    *out = b;
    return COSRet::OK;
}

// TYPE3 selects both kind 1 and kind 2 slots; any other type selects slots whose kind byte equals
// the type's numeric value.
bool slotOfType(uint8_t kind, _COSAPI_SDCP_SecureFingerType type) {
    if (type == COSAPI_SDCP_SECURE_FINGER_TYPE3) return kind == 1 || kind == 2;
    return kind == static_cast<uint8_t>(type);
}

}  // namespace

FPAPI_WBFMOCSecureFPModule::FPAPI_WBFMOCSecureFPModule(BaseAPIEx_WBFKey* baseAPI)
    : FPAPI_WBFMOCDataFPModule(baseAPI) {}

// A null seed wipes the stored seed and clears m_seedSet, so connect_secure falls back to
// vendorSdcpSeed.
void FPAPI_WBFMOCSecureFPModule::setUnscramblerSeed(const uint8_t* seed) {
    m_seedSet = seed != nullptr;
    if (seed != nullptr)
        std::memcpy(m_seed, seed, kSdcpSeedLen);
    else
        OPENSSL_cleanse(m_seed, sizeof m_seed);
}

// The answer shape is Any, so each caller checks the answer length itself; a zero length sends
// null data instead of the caller's pointer.
uint32_t FPAPI_WBFMOCSecureFPModule::command(void* handle, _cosDeviceContext* ctx, uint8_t cmd,
                                             const uint8_t* data, size_t len, CmdSet_SModule& answer) {
    return exchange(handle, ctx, MocOp::IdentityTable, cmd, len != 0 ? data : nullptr, len, answer,
                    AnswerShape::Any);
}

// Reports the three sizes held in the members, each CERT_SIZE (3072) from construction.
uint32_t FPAPI_WBFMOCSecureFPModule::get_cert_sizes(void*, _cosDeviceContext*, size_t* s1, size_t* s2,
                                                    size_t* s3) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (s1 == nullptr || s2 == nullptr || s3 == nullptr) return COSRet::ARGUMENTBAD;
    *s1 = m_certSize1;
    *s2 = m_certSize2;
    *s3 = m_certSize3;
    return COSRet::OK;
}

// Only raises m_sdcpInitDone on the first call and always answers OK.
uint32_t FPAPI_WBFMOCSecureFPModule::sdcp_bootloader_init() {
    if (m_sdcpInitDone == 0) m_sdcpInitDone = 1;
    return COSRet::OK;
}

uint32_t FPAPI_WBFMOCSecureFPModule::cert_protect_decrypt(const uint8_t seed[kSdcpSeedLen], uint8_t* bytes,
                                                          size_t length) {
    if (bytes == nullptr || seed == nullptr) return COSRet::ARGUMENTBAD;
    // Example: length 64 gives end 32, so only the block at 0 is XORed and bytes 32..63 stay as
    // they are; length 100 gives end 68, blocks at 0, 32 and 64 are XORed, and bytes 96..99 stay.
    if (length <= BLOCK) return COSRet::OK;  // no block starts below length - 32
    uint8_t d[32];
    size_t dLen = sizeof d;
    uint32_t rv = CommUtil_sha256(seed, kSdcpSeedLen, d, &dLen);
    // The chain advances before each block, so block k is XORed with SHA-256 applied k+2 times to
    // the seed.
    const size_t end = length - BLOCK;
    for (size_t start = 0; rv == COSRet::OK && start < end; start += BLOCK) {
        uint8_t next[32];
        size_t nLen = sizeof next;
        if (CommUtil_sha256(d, sizeof d, next, &nLen) != COSRet::OK || nLen != sizeof next) {
            rv = COSRet::CRYPTO_FAIL;
            break;
        }
        std::memcpy(d, next, sizeof d);
        OPENSSL_cleanse(next, sizeof next);
        // The start + i < length bound keeps the last processed block from running past the
        // buffer.
        for (size_t i = 0; i < BLOCK && start + i < length; ++i) bytes[start + i] ^= d[i];
    }
    OPENSSL_cleanse(d, sizeof d);
    return rv == COSRet::OK ? COSRet::OK : COSRet::CRYPTO_FAIL;
}

uint32_t FPAPI_WBFMOCSecureFPModule::parseConnectAnswer(const uint8_t* d, size_t length,
                                                        _COSAPI_SDCP_Handshake_Device** out) {
    // Example: n = 2 and m = 256 give f = 261, so at least 261 + 322 = 583 bytes are needed; the
    // tail is then cut at t, t+65, t+130, t+162, t+226 and t+290.
    if (d == nullptr || length < 1) return COSRet::RECEIVE_DATA_INVALID;
    const size_t n = d[0];
    // n + 3 covers the count byte, field A and the two-byte big-endian length of field B, so d[n +
    // 1] and d[n + 2] are inside the buffer.
    if (length < n + 3) return COSRet::RECEIVE_DATA_INVALID;
    const size_t m = (static_cast<size_t>(d[n + 1]) << 8) | d[n + 2];
    const size_t f = n + 3 + m;
    if (length < f + FIXED_TAIL) return COSRet::RECEIVE_DATA_INVALID;
    SdcpCaCertificates ca{};
    // The CA certificates are checked again here because this static parser can also be called
    // outside connect_secure.
    const uint32_t rv = sdcpca::require("SDCP connect answer", &ca);
    if (rv != COSRet::OK) return rv;
    const uint8_t* t = d + f;
    return COSAPI_SDCP_Handshake_Device_New(d + 1, n, d + n + 3, m, ca.intermediate, ca.intermediateLen, ca.root,
                                            ca.rootLen, t, 65, t + 65, 65, t + 130, 32, t + 162, 64, t + 226, 64,
                                            t + 290, 32, out);
}

uint32_t FPAPI_WBFMOCSecureFPModule::connect_secure(void* handle, _cosDeviceContext* ctx,
                                                    const _COSAPI_SDCP_Handshake_Host* host,
                                                    _COSAPI_SDCP_Handshake_Device** out) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (host == nullptr || out == nullptr || !blobGiven(host->hostItem1) || !blobGiven(host->hostItem2))
        return COSRet::ARGUMENTBAD;
    // Without the CA certificates no caller can check the device: refuse
    // before anything is sent.
    SdcpCaCertificates ca{};
    rv = sdcpca::require("SDCP connect", &ca);
    if (rv != COSRet::OK) return rv;
    // Unscrambling with a seed that is not the firmware's would hand out
    // garbage as the device's values: refuse before anything is sent.
    uint8_t seed[kSdcpSeedLen];
    // A seed set through setUnscramblerSeed wins; otherwise vendorSdcpSeed fills the buffer and
    // reports whether a seed exists.
    const bool haveSeed = m_seedSet ? (std::memcpy(seed, m_seed, sizeof seed), true) : vendorSdcpSeed(seed);
    // A missing seed only matters when protection is on; without protection the seed is never
    // used.
    if (m_certProtect != 0 && !haveSeed) return COSRet::NOT_SUPPORTED;
    rv = sdcp_bootloader_init();
    if (rv != COSRet::OK) return rv;

    std::vector<uint8_t> request;
    // The request is host item 1 followed by host item 2, with no length prefix between them.
    try {
        request.reserve(host->hostItem1->len + host->hostItem2->len);
        request.insert(request.end(), host->hostItem1->data, host->hostItem1->data + host->hostItem1->len);
        request.insert(request.end(), host->hostItem2->data, host->hostItem2->data + host->hostItem2->len);
    } catch (const std::bad_alloc&) {
        OPENSSL_cleanse(seed, sizeof seed);
        return COSRet::HOST_MEMORY;
    }
    CmdSet_SModule answer;
    rv = command(handle, ctx, CMD_CONNECT, request.data(), request.size(), answer);
    const size_t len = answerLen(answer);
    // Unscrambling runs on the answer buffer in place, before the length bounds are read, since
    // those bounds lie inside the scrambled bytes.
    if (rv == COSRet::OK && m_certProtect != 0) rv = cert_protect_decrypt(seed, answer.m_inData, len);
    // The seed copy is wiped on every path that reaches the command, whether the command succeeds
    // or fails.
    OPENSSL_cleanse(seed, sizeof seed);
    if (rv != COSRet::OK) return rv;
    _COSAPI_SDCP_Handshake_Device* record = nullptr;
    rv = parseConnectAnswer(answer.m_inData, len, &record);
    if (rv != COSRet::OK) return rv;
    *out = record;
    // The flag is raised only after the answer parsed into a record.
    m_connected = 1;
    return COSRet::OK;
}

uint32_t FPAPI_WBFMOCSecureFPModule::reconnect_secure(void* handle, _cosDeviceContext* ctx,
                                                      const _COSAPI_SDCP_Reconnect_Host* host,
                                                      _COSAPI_SDCP_Reconnect_Device** out) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (host == nullptr || out == nullptr || !blobGiven(host->hostItem)) return COSRet::ARGUMENTBAD;
    // Reconnect needs a connect earlier in this object's life.
    if (m_connected == 0) return COSRet::DEV_STATE_INVALID;
    CmdSet_SModule answer;
    rv = command(handle, ctx, CMD_RECONNECT, host->hostItem->data, host->hostItem->len, answer);
    if (rv != COSRet::OK) return rv;
    // Only the first 32 answer bytes go into the record; any further bytes are ignored.
    if (answerLen(answer) < 32) return COSRet::RECEIVE_DATA_INVALID;
    return COSAPI_SDCP_Reconnect_Device_New(answer.m_inData, 32, out);
}

uint32_t FPAPI_WBFMOCSecureFPModule::enroll_begin(void* handle, _cosDeviceContext* ctx, _COSAPI_DATA_BLOB** out) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    if (m_connected == 0) return COSRet::DEV_STATE_INVALID;
    // A blob the caller left in the out pointer is released, not overwritten.
    if (*out != nullptr) COSAPI_DataBlob_Free(out);
    rv = COSAPI_DataBlob_New(out);
    if (rv == COSRet::OK) {
        CmdSet_SModule answer;
        rv = command(handle, ctx, CMD_ENROLL_BEGIN, nullptr, 0, answer);
        if (rv == COSRet::OK && answerLen(answer) < 32) rv = COSRet::RECEIVE_DATA_INVALID;
        if (rv == COSRet::OK) rv = COSAPI_DataBlob_Set(*out, answer.m_inData, 32);
    }
    // On any failure the new blob is released, so the caller receives no partial result.
    if (rv != COSRet::OK && *out != nullptr) COSAPI_DataBlob_Free(out);
    return rv;
}

uint32_t FPAPI_WBFMOCSecureFPModule::enroll_commit(void* handle, _cosDeviceContext* ctx,
                                                   const _COSAPI_DATA_BLOB* in) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (!blobGiven(in)) return COSRet::ARGUMENTBAD;
    if (m_connected == 0) return COSRet::DEV_STATE_INVALID;
    CmdSet_SModule answer;
    // Only the status matters; the answer bytes are not read.
    return command(handle, ctx, CMD_ENROLL_COMMIT, in->data, in->len, answer);
}

uint32_t FPAPI_WBFMOCSecureFPModule::enroll_discard(void*, _cosDeviceContext*) { return COSRet::OK; }

uint32_t FPAPI_WBFMOCSecureFPModule::identify_confirm(void* handle, _cosDeviceContext* ctx,
                                                      const _COSAPI_DATA_BLOB* in, _COSAPI_DATA_BLOB** id,
                                                      _COSAPI_DATA_BLOB** mac) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (!blobGiven(in) || id == nullptr || mac == nullptr) return COSRet::ARGUMENTBAD;
    if (m_connected == 0) return COSRet::DEV_STATE_INVALID;
    CmdSet_SModule answer;
    rv = command(handle, ctx, CMD_IDENTIFY_CONFIRM, in->data, in->len, answer);
    if (rv != COSRet::OK) return rv;
    if (answerLen(answer) < 32 || answerLen(answer) < 64) return COSRet::RECEIVE_DATA_INVALID;
    _COSAPI_DATA_BLOB* a = nullptr;
    _COSAPI_DATA_BLOB* b = nullptr;
    // The first 32 bytes become the id and the next 32 the MAC.
    rv = newBlob(answer.m_inData, 32, &a);
    if (rv == COSRet::OK) rv = newBlob(answer.m_inData + 32, 32, &b);
    if (rv != COSRet::OK) {
        // If the MAC blob fails, the id blob is released and neither output is written.
        if (a != nullptr) COSAPI_DataBlob_Free(&a);
        return rv;
    }
    *id = a;
    *mac = b;
    return COSRet::OK;
}

uint32_t FPAPI_WBFMOCSecureFPModule::get_secure_fp_list(void* handle, _cosDeviceContext* ctx,
                                                        _COSAPI_SDCP_SecureFingerType type, _COSAPI_FPRecord* out,
                                                        size_t* count) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (count == nullptr || type < COSAPI_SDCP_SECURE_FINGER_TYPE1 || type > COSAPI_SDCP_SECURE_FINGER_TYPE3)
        return COSRet::ARGUMENTBAD;
    // The caller picks the output form by presetting out[0].kind: DATA asks for UUID data,
    // anything else gives INDEX records.
    const bool dataWanted = out != nullptr && out[0].kind == COSAPI_FPDATA_DATA;
    CmdSet_SModule answer;
    rv = command(handle, ctx, CMD_SECURE_LIST, nullptr, 0, answer);
    if (rv != COSRet::OK) return rv;
    const size_t len = answerLen(answer);
    const uint8_t* kinds = answer.m_inData;
    size_t found = 0;
    // Each answer byte is the kind of the slot at that position. For example, kinds {0,1,2,1} with
    // TYPE3 match slots 1, 2 and 3, so found is 3.
    for (size_t j = 0; j < len; ++j)
        if (slotOfType(kinds[j], type)) ++found;
    // A null out or an empty answer turns the call into a size query.
    if (out == nullptr || len == 0) {
        *count = found;
        return COSRet::OK;
    }
    // *count carries the capacity in and the needed number out when it is too small.
    if (*count < found) {
        *count = found;
        return COSRet::BUFFER_TOO_SMALL;
    }
    std::vector<size_t> slots;
    size_t listed = 0;
    try {
        for (size_t j = 0; j < len; ++j) {
            if (!slotOfType(kinds[j], type)) continue;
            if (dataWanted) {
                slots.push_back(j);
            } else {
                rv = COSAPI_InitFPRecord_Index(&out[listed], j);
                if (rv != COSRet::OK) return rv;
            }
            ++listed;
        }
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    *count = listed;
    if (!dataWanted || slots.empty()) return COSRet::OK;
    std::vector<_UUIDRecord> entries;
    // Data records need the slots' UUID records, read in one batch for the collected slot numbers
    // and converted in order.
    rv = readUUIDRecords(handle, ctx, slots, entries);
    if (rv != COSRet::OK) return rv;
    for (size_t i = 0; i < entries.size() && i < listed; ++i) {
        const _UUIDRecord& e = entries[i];
        rv = uuid2FPRecord(entrySlot(e), e.id, e.idLen, &out[i]);
        if (rv != COSRet::OK) return rv;
    }
    return COSRet::OK;
}

// Only the flag changes; it takes effect on the next connect_secure.
uint32_t FPAPI_WBFMOCSecureFPModule::set_cert_protect(void*, _cosDeviceContext*, bool on) {
    m_certProtect = on ? 1 : 0;
    return COSRet::OK;
}

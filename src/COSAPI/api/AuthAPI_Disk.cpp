/*
 * Implements PIN management for disk devices. Each operation packs its PIN bytes into one wiped
 * buffer and sends it with a command byte through DiskExchange::morvel. A per-product row decides
 * whether the PIN type byte is sent first and whether reload is offered. The row also decides
 * whether encryption depends on the constructor flag. The query operations poll for an answer and
 * read their results from the answer bytes.
 */
#include "AuthAPI_Disk.h"

#include <cstring>

#include "DiskExchange.h"
#include "WipedBuffer.h"

namespace {

constexpr uint8_t kVerifyState = 0x51;
constexpr uint8_t kRetryAndInit = 0x52;
constexpr uint8_t kVerify = 0x53;
constexpr uint8_t kChange = 0x54;
constexpr uint8_t kReload = 0x58;
// Sent between the old and the new PIN by changePIN.
const uint8_t kSeparator = 0xFF;

// Passed to the exchange for the answering commands: retry count, init state, verify state and
// reload.
const CmdControlParam kPoll(1);

// Only a null pointer with a non-zero length is rejected; null with zero passes as an empty PIN.
bool badPin(const uint8_t* pin, size_t len) { return pin == nullptr && len != 0; }

}  // namespace

const DiskPinRow AuthAPI_FPDiskBase::ROW = {"FPDiskBase", true, false, false};
const DiskPinRow AuthAPI_FPDiskKPWE::ROW = {"FPDiskKPWE", false, true, true};
const DiskPinRow AuthAPI_Safe2Disk::ROW = {"Safe2Disk", false, false, false};
const DiskPinRow AuthAPI_TarnDisk::ROW = {"TarnDisk", false, false, false};

AuthAPI_Disk::AuthAPI_Disk(BaseAPIEx_DiskBlock* binding, const DiskPinRow& row, bool useCrypt)
    : m_baseAPI(binding), m_parser(new RecvParser_Morvel()), m_cryptParam(nullptr), m_row(row) {
    // The crypt parameter is taken from the binding when the row ignores the flag, or when the
    // flag is set. Otherwise, or with no binding, it stays null.
    if (binding != nullptr && (!row.cryptFromFlag || useCrypt)) m_cryptParam = &binding->m_crypt;
}

// Each piece is checked before it is summed, so one huge length cannot wrap total past the limit.
// For changePIN with a type prefix and two 6-byte PINs, the buffer holds 14 bytes: type, old PIN,
// 0xFF, new PIN. An empty buffer is sent as a null pointer.
uint32_t AuthAPI_Disk::send(void* handle, _cosDeviceContext* ctx, uint8_t cmd, bool poll, bool typed, uint8_t type,
                            std::initializer_list<Piece> pieces, WipedBuffer* answer) {
    size_t total = typed ? 1 : 0;
    for (const Piece& p : pieces) {
        if (p.len > MAX_PIN_DATA) return COSRet::DATA_LEN_ERROR;
        total += p.len;
    }
    if (total > MAX_PIN_DATA) return COSRet::DATA_LEN_ERROR;
    WipedBuffer data;  // the PINs
    data.reserve(total);
    if (typed) data.push_back(type);
    for (const Piece& p : pieces) data.append(p.data, p.len);
    return DiskExchange::morvel(m_baseAPI, handle, ctx, cmd, data.empty() ? nullptr : data.data(), data.size(),
                                m_cryptParam, poll ? &kPoll : nullptr, answer);
}

// Stricter than badPin: a non-null pointer with zero length is rejected too. This is the only
// method here that also checks the parser.
uint32_t AuthAPI_Disk::verifyPIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* pin, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_parser) return COSRet::RECVPARSER_INVALID;
    // Pointer and length come together or not at all.
    if ((pin == nullptr) != (len == 0)) return COSRet::ARGUMENTBAD;
    return send(handle, ctx, kVerify, false, m_row.typePrefix, type, {{pin, len}}, nullptr);
}

uint32_t AuthAPI_Disk::changePIN(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* oldPin,
                                 size_t oldLen, const uint8_t* newPin, size_t newLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (badPin(oldPin, oldLen) || badPin(newPin, newLen)) return COSRet::ARGUMENTBAD;
    return send(handle, ctx, kChange, false, m_row.typePrefix, type,
                {{oldPin, oldLen}, {&kSeparator, 1}, {newPin, newLen}}, nullptr);
}

// The first type and PIN are ignored. Only the second type and PIN are sent, always type-prefixed
// whatever the row says, and the command polls.
uint32_t AuthAPI_Disk::reloadPIN(void* handle, _cosDeviceContext* ctx, uint8_t, const uint8_t*, size_t,
                                 uint8_t secondType, const uint8_t* secondPin, size_t secondLen) {
    if (!m_row.reload) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (badPin(secondPin, secondLen)) return COSRet::ARGUMENTBAD;
    return send(handle, ctx, kReload, true, true, secondType, {{secondPin, secondLen}}, nullptr);
}

// Shares its command with getPINInitState and reads byte 1 of the answer. For the answer {0x00,
// 0x05}, count becomes 5.
uint32_t AuthAPI_Disk::getRetryCount(void* handle, _cosDeviceContext* ctx, uint8_t type, size_t* count) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    const uint32_t ret = send(handle, ctx, kRetryAndInit, true, m_row.typePrefix, type, {}, &answer);
    if (ret != COSRet::OK) return ret;
    if (answer.size() < 2) return COSRet::DATA_LEN_ERROR;
    *count = answer[1];
    return COSRet::OK;
}

uint32_t AuthAPI_Disk::getPINInitState(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* state) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (state == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    const uint32_t ret = send(handle, ctx, kRetryAndInit, true, m_row.typePrefix, type, {}, &answer);
    if (ret != COSRet::OK) return ret;
    if (answer.empty()) return COSRet::DATA_LEN_ERROR;
    *state = answer[0] == 0 ? 1 : 0;
    return COSRet::OK;
}

uint32_t AuthAPI_Disk::getPINVerifyState(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* state) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (state == nullptr) return COSRet::ARGUMENTBAD;
    // The low nibble of type moves to the high nibble and 1 is added. Type 0x02 gives 0x21, and
    // type 0x13 also gives 0x31, since its high nibble is dropped.
    const uint8_t area = static_cast<uint8_t>(((type & 0x0F) << 4) + 1);
    const uint32_t ret = send(handle, ctx, kVerifyState, true, false, 0, {{&area, 1}}, nullptr);
    if (ret == COSRet::OK) {
        *state = 1;
        return COSRet::OK;
    }
    // A verify failure is a valid answer meaning not verified, so it is reported as OK with state
    // 0. Every other error is returned as is.
    if (ret == COSRet::DEV_PIN_VERIFY_FAIL) {
        *state = 0;
        return COSRet::OK;
    }
    return ret;
}

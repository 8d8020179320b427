/*
 * Runs fingerprint operations on a disk as Morvel commands through a Tarn binding, using three
 * exchange shapes. write sends a command behind the third-party write CDB without reading an
 * answer; poll reads a single pending answer behind the third-party read CDB; exchange sends a
 * command and reads its answer through DiskExchange::morvel. Enrolment and verification start with
 * write, and the matching state calls then poll for the result. enrollFP snapshots the finger list
 * in m_lists, and getEnrollFPState needs that snapshot to find the new finger, so enrollFP must
 * come first. Names read or written are cached per slot in m_names. The subclasses differ in which
 * key record they pass, and FPAPI_FPDiskKPWE enrols into a slot the caller chooses.
 */
#include "FPAPI_FPDisk.h"

#include <cstring>
#include <new>

#include "BaseAPIEx_TarnVX.h"
#include "CmdControlParam.h"
#include "CmdSet.h"
#include "DiskExchange.h"
#include "WipedBuffer.h"

namespace {

// A null record is not an index record, so callers can test a record pointer without a separate
// null check.
bool isIndexRecord(const _COSAPI_FPRecord* r) { return r != nullptr && r->kind == COSAPI_FPDATA_INDEX; }

// The name commands' four bytes: BE16 offset of the slot's entry, BE16 33.
void nameAddress(size_t slot, uint8_t* out) {
    // The offset is truncated to 16 bits. With the 33-byte entry, slot 2 gives 66, which is sent
    // as 00 42.
    const size_t offset = (FPDiskFingerOps::NAME_ENTRY_LEN * slot) & 0xFFFF;
    out[0] = static_cast<uint8_t>(offset >> 8);
    out[1] = static_cast<uint8_t>(offset & 0xFF);
    out[2] = 0x00;
    out[3] = static_cast<uint8_t>(FPDiskFingerOps::NAME_ENTRY_LEN);
}

}  // namespace

// The parser is allocated with nothrow, so a failed allocation leaves it null; every operation
// then fails through checkObjects with RECVPARSER_INVALID instead of throwing. A null crypt means
// the exchanges use no key record.
FPDiskFingerOps::FPDiskFingerOps(BaseAPIEx_Tarn* baseAPI, const CmdCryptParam* crypt)
    : m_baseAPI(baseAPI), m_parser(new (std::nothrow) RecvParser_Morvel), m_cryptParam(crypt) {
    std::memset(m_names, 0, sizeof m_names);
}

// Copying is deleted in FPAPI, so only one object ever owns and deletes m_parser.
FPDiskFingerOps::~FPDiskFingerOps() {
    delete m_parser;
}

// Every public operation calls this first; it reports a null binding before a null parser.
uint32_t FPDiskFingerOps::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_parser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// Only sends the command. Its answer stays on the device until poll reads it, so each
// write-started operation must be followed by its state call.
uint32_t FPDiskFingerOps::write(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len) {
    CmdSet_Morvel request;
    uint32_t ret = request.compose(cmd, data, len);
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn param;
    param.cdb = BaseAPIEx_DiskBlock::m_thirdPartyWrite;
    param.cdbLen = BaseAPIEx_DiskBlock::CDB_LEN;
    const CmdControlParam control(1);
    return m_baseAPI->sendOutput(handle, ctx, m_cryptParam, &control, &param, &request);
}

uint32_t FPDiskFingerOps::exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                                   WipedBuffer* answer) {
    // This is the same control value write uses.
    const CmdControlParam control(1);
    try {
        return DiskExchange::morvel(m_baseAPI, handle, ctx, cmd, data, len, m_cryptParam, &control, answer);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
}

uint32_t FPDiskFingerOps::poll(void* handle, _cosDeviceContext* ctx, WipedBuffer* answerOut) {
    CmdSet_Morvel answer;
    uint32_t ret = answer.resetInData();
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn param;
    param.cdb = BaseAPIEx_DiskBlock::m_thirdPartyRead;
    param.cdbLen = BaseAPIEx_DiskBlock::CDB_LEN;
    const CmdControlParam control(0);  // one read: a busy disk is reported, not waited for
    ret = m_baseAPI->sendInput(handle, ctx, m_cryptParam, &control, &param, &answer);
    // A pending answer is reported as DEV_WAITING, so callers of the state functions can tell a
    // running operation from a failure and call again.
    if (ret == COSRet::DEV_RESPONSE_PENDING) return COSRet::DEV_WAITING;
    if (ret != COSRet::OK) return ret;
    ret = RecvParser_Morvel::receiveData2COSRet(answer.m_cmd, answer.m_result);
    // With answerOut null, the answer is checked but its data is dropped.
    if (ret != COSRet::OK || answerOut == nullptr) return ret;
    try {
        answerOut->assign(answer.m_inData, answer.m_inData + answer.m_inLen);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    return COSRet::OK;
}

// The message is not used. The list is taken before the enrol command so that the new finger can
// be found by comparison later; if listing fails, no enrolment is started.
uint32_t FPDiskFingerOps::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* /*message*/) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    ret = m_lists.relist(true, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    if (ret != COSRet::OK) return ret;
    return write(handle, ctx, CMD_ENROLL, nullptr, 0);
}

uint32_t FPDiskFingerOps::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                           const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* record) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // A snapshot that enrollFP could not keep is reported as HOST_MEMORY.
    if (!m_lists.ready()) return COSRet::HOST_MEMORY;
    // DEV_WAITING passes straight back while the enrolment runs. Only a finished enrolment is
    // listed again and compared with the snapshot.
    ret = poll(handle, ctx, nullptr);
    if (ret != COSRet::OK) return ret;
    ret = m_lists.relist(false, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    return ret != COSRet::OK ? ret : FingerSlots::newFinger(m_lists, record);
}

uint32_t FPDiskFingerOps::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* /*message*/) {
    const uint32_t ret = checkObjects();
    return ret != COSRet::OK ? ret : write(handle, ctx, CMD_VERIFY, nullptr, 0);
}

uint32_t FPDiskFingerOps::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                           const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_VerifyFPResult* results,
                                           size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    // Each answer byte is one matched slot; for example, an answer of 03 07 gives two results with
    // indices 3 and 7.
    WipedBuffer slots;
    ret = poll(handle, ctx, &slots);
    if (ret != COSRet::OK) return ret;
    const size_t n = slots.size();
    // Results null: only the number of slots is returned.
    if (results == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    // Too small a buffer gets the needed count and no results.
    if (*count < n) {
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) {
        results[i].record.kind = COSAPI_FPDATA_INDEX;
        results[i].record.value.index = slots[i];
    }
    *count = n;
    return COSRet::OK;
}

// Sent through write, so no answer is read here.
uint32_t FPDiskFingerOps::abortFP(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = checkObjects();
    return ret != COSRet::OK ? ret : write(handle, ctx, CMD_ABORT, nullptr, 0);
}

uint32_t FPDiskFingerOps::calibrateFP(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = checkObjects();
    // Waits for the answer, and the command carries no data.
    return ret != COSRet::OK ? ret : exchange(handle, ctx, CMD_CALIBRATE, nullptr, 0, nullptr);
}

uint32_t FPDiskFingerOps::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer slots;
    ret = exchange(handle, ctx, CMD_LIST, nullptr, 0, &slots);
    if (ret != COSRet::OK) return ret;
    // The answer's slot bytes become index records, and *count follows FingerSlots' capacity
    // rules.
    return FingerSlots::slotsAsIndexRecords(slots.data(), slots.size(), out, count);
}

uint32_t FPDiskFingerOps::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // A null list sends the delete command with no slot byte and ignores count.
    if (list == nullptr) return exchange(handle, ctx, CMD_DELETE, nullptr, 0, nullptr);
    for (size_t i = 0; i < count; ++i) {
        // Each record is checked just before its own delete, so an invalid record at position i
        // stops the loop after the first i slots are already deleted.
        if (!isIndexRecord(&list[i]) || list[i].value.index > MAX_SLOT) return COSRet::ARGUMENTBAD;
        const uint8_t slot = static_cast<uint8_t>(list[i].value.index);
        ret = exchange(handle, ctx, CMD_DELETE, &slot, 1, nullptr);
        if (ret != COSRet::OK) return ret;
    }
    return COSRet::OK;
}

uint32_t FPDiskFingerOps::writeFPName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                      const char* name) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (name == nullptr || !isIndexRecord(record) || record->value.index >= NAME_SLOTS) return COSRet::ARGUMENTBAD;
    // strnlen reads at most NAME_BYTES_MAX + 1 bytes, which is enough to reject a longer name
    // without scanning past that point.
    const size_t nameLen = strnlen(name, NAME_BYTES_MAX + 1);
    if (nameLen > NAME_BYTES_MAX) return COSRet::ARGUMENTBAD;
    const size_t slot = record->value.index;
    // Layout: four address bytes, a length byte, then the name bytes, with the rest zero. The name
    // "ab" gives byte 4 = 2 and bytes 5 and 6 = 'a' and 'b'.
    uint8_t data[4 + NAME_ENTRY_LEN] = {};
    nameAddress(slot, data);
    data[4] = static_cast<uint8_t>(nameLen);
    std::memcpy(data + 5, name, nameLen);
    ret = exchange(handle, ctx, CMD_WRITE_NAME, data, sizeof data, nullptr);
    // The cache is updated only after the device accepted the name.
    if (ret == COSRet::OK) std::memcpy(m_names[slot], data + 4, NAME_ENTRY_LEN);
    return ret;
}

uint32_t FPDiskFingerOps::readFPName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, char* out,
                                     size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (out == nullptr || len == nullptr || !isIndexRecord(record) || record->value.index >= NAME_SLOTS)
        return COSRet::ARGUMENTBAD;
    const size_t slot = record->value.index;
    uint8_t address[4];
    nameAddress(slot, address);
    WipedBuffer entry;
    ret = exchange(handle, ctx, CMD_READ_NAME, address, sizeof address, &entry);
    if (ret != COSRet::OK) return ret;
    // The entry's first byte is the name length, and it is checked before anything is cached or
    // copied.
    if (entry.size() < NAME_ENTRY_LEN || entry[0] > NAME_BYTES_MAX) return COSRet::RECEIVE_DATA_INVALID;
    // The entry is cached even when the caller's buffer later proves too small.
    std::memcpy(m_names[slot], entry.data(), NAME_ENTRY_LEN);
    const size_t nameLen = entry[0];
    // A name of 5 bytes needs *len of at least 6; when *len is too small, it is left unchanged.
    if (*len < nameLen + 1) return COSRet::BUFFER_TOO_SMALL;
    std::memcpy(out, m_names[slot] + 1, nameLen);
    out[nameLen] = '\0';  // also after a name of the full 32 bytes
    *len = nameLen + 1;
    return COSRet::OK;
}

uint32_t FPDiskFingerOps::getFPVerifyState(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                           uint8_t* verified) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (verified == nullptr || !isIndexRecord(record) || record->value.index > MAX_VERIFY_STATE_SLOT)
        return COSRet::ARGUMENTBAD;
    // The slot goes in the high nibble: index 3 is sent as 0x30.
    const uint8_t data = static_cast<uint8_t>((record->value.index & 0x0F) << 4);
    ret = exchange(handle, ctx, CMD_VERIFY_STATE, &data, 1, nullptr);
    // DEV_PIN_VERIFY_FAIL from the device means "not verified" and becomes OK with 0. Any other
    // error is returned as it is, and *verified is left untouched.
    if (ret == COSRet::OK) {
        *verified = 1;
    } else if (ret == COSRet::DEV_PIN_VERIFY_FAIL) {
        *verified = 0;
        ret = COSRet::OK;
    }
    return ret;
}

// ---------------------------------------------------------------------------
namespace {
// This is the binding's own key record; a null binding gives no key.
const CmdCryptParam* diskKey(BaseAPIEx_Tarn* b) { return b != nullptr ? &b->m_crypt : nullptr; }
}  // namespace

// With useCrypt false, no key record is passed, even when the binding has one.
FPAPI_FPDiskBase::FPAPI_FPDiskBase(BaseAPIEx_TarnVX* baseAPI, bool useCrypt)
    : FPDiskFingerOps(baseAPI, useCrypt ? diskKey(baseAPI) : nullptr) {}

FPAPI_TarnDisk::FPAPI_TarnDisk(BaseAPIEx_Tarn* baseAPI) : FPDiskFingerOps(baseAPI, diskKey(baseAPI)) {}

// m_targetIndex starts at 0, so a state query before any successful enrolment reports slot 0.
FPAPI_FPDiskKPWE::FPAPI_FPDiskKPWE(BaseAPIEx_TarnVX* baseAPI)
    : FPAPI_TarnDisk(baseAPI), m_baseAPIVX(baseAPI), m_targetIndex(0) {}

uint32_t FPAPI_FPDiskKPWE::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (m_baseAPIVX == nullptr) return COSRet::BASEAPI_INVALID;
    if (message == nullptr || !isIndexRecord(&message->record) || message->record.value.index > MAX_SLOT)
        return COSRet::ARGUMENTBAD;
    // The caller's slot is sent as the command's only data byte and is not compared with the
    // current list.
    const uint8_t slot = static_cast<uint8_t>(message->record.value.index);
    ret = write(handle, ctx, CMD_ENROLL, &slot, 1);
    // The slot is remembered only when the command was sent.
    if (ret == COSRet::OK) m_targetIndex = slot;
    return ret;
}

uint32_t FPAPI_FPDiskKPWE::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                            const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* record) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    ret = poll(handle, ctx, nullptr);
    // With record null, the call only polls. Otherwise the record is filled from the slot enrollFP
    // remembered, with no list comparison.
    if (ret != COSRet::OK || record == nullptr) return ret;
    return COSAPI_InitFPRecord_Index(record, m_targetIndex);
}

/*
 * Builds the fingerprint APDUs of the two HID-key classes and sends them with class byte FE
 * through sendKeyApdu. HIDKeyFingerBase holds what both share: the object check, the state-byte
 * read, the list read and enrolment. Enrolment lists the fingers before the start command and
 * again once the key reports OK, and m_lists compares the two lists to find the new finger.
 * FPAPI_Key names fingers by one-byte slots and captures images by polling a capture state and
 * reading numbered blocks. FPAPI_ModuleKey names fingers by 32-byte identifiers and moves
 * templates and enrolment data. Outputs follow a two-call rule: a null output pointer gets back
 * only the length or count needed.
 */
#include "FPAPI_HIDKey.h"

#include <cstring>
#include <new>
#include <vector>

#include "BaseAPIEx_HIDKey.h"

namespace {

// These are char arrays, not string literals, so sizeof gives the 13 tag bytes with no terminating
// zero; they are the data of FPAPI_Key's enrol, verify and delete commands.
constexpr uint8_t kTagEnroll[] = {'u', '2', 'f', ' ', 'e', 'n', 'r', 'o', 'l', 'l', ' ', 'f', 'p'};
constexpr uint8_t kTagVerify[] = {'u', '2', 'f', ' ', 'v', 'e', 'r', 'i', 'f', 'y', ' ', 'f', 'p'};
constexpr uint8_t kTagDelete[] = {'u', '2', 'f', ' ', 'd', 'e', 'l', 'e', 't', 'e', ' ', 'f', 'p'};

constexpr uint8_t INS_KEY_ABORT = 0x10;
constexpr uint8_t INS_ENROLL = 0x71;
constexpr uint8_t INS_VERIFY = 0x72;
constexpr uint8_t INS_DELETE = 0x73;
constexpr uint8_t INS_MODULE_ABORT = 0x74;
constexpr uint8_t INS_STATE = 0x75;
constexpr uint8_t INS_LIST = 0x76;
constexpr uint8_t INS_CAPTURE = 0x77;  // FPAPI_Key: start capture; FPAPI_ModuleKey: enrol from image
constexpr uint8_t INS_CAPTURE_STATE = 0x78;
constexpr uint8_t INS_IMAGE_BLOCKS = 0x79;
constexpr uint8_t INS_WRITE_TEMPLATE = 0x7C;
constexpr uint8_t INS_READ_TEMPLATE = 0x7D;
constexpr uint8_t INS_WRITE_ENROLL_DATA = 0x7E;
constexpr uint8_t INS_READ_ENROLL_DATA = 0x7F;

// Only index records carry a slot in value.index, so the delete paths refuse every other kind
// before they read it.
bool isIndexRecord(const _COSAPI_FPRecord& r) { return r.kind == COSAPI_FPDATA_INDEX; }

}  // namespace

// The nothrow allocation leaves the parser null on failure instead of throwing from the
// constructor, and checkObjects then reports RECVPARSER_INVALID on every call.
HIDKeyFingerBase::HIDKeyFingerBase(BaseAPIEx_HIDKey* baseAPI)
    : m_baseAPI(baseAPI), m_recvParser(new (std::nothrow) RecvParser_SKF) {}

HIDKeyFingerBase::~HIDKeyFingerBase() {
    delete m_recvParser;
}

uint32_t HIDKeyFingerBase::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// Each exchange gets a fresh protocol parameter. crypt is null for every command except the image
// capture, which passes the binding's key in use.
uint32_t HIDKeyFingerBase::send(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu, CmdSet_UKeyEx& answer,
                                bool wantData, const CmdCryptParam* crypt) {
    ProtocalParam_HIDKey param;
    return sendKeyApdu(m_baseAPI, handle, ctx, crypt, param, CLA, apdu, answer, wantData);
}

// Only the first answer byte is used. It is mapped to a return code, so a key that is still busy
// gives its waiting code, not OK.
uint32_t HIDKeyFingerBase::readState(void* handle, _cosDeviceContext* ctx, size_t le) {
    CmdSet_UKeyEx answer;
    const uint32_t ret = send(handle, ctx, KeyApdu::withLe(INS_STATE, 0x00, 0x00, le), answer, true);
    if (ret != COSRet::OK) return ret;
    if (keyAnswerLen(answer) == 0) return COSRet::RECEIVE_DATA_INVALID;
    return RecvParser_SKF::fpState2COSRet(answer.m_inData[0]);
}

uint32_t HIDKeyFingerBase::command(void* handle, _cosDeviceContext* ctx, const KeyApdu& apdu) {
    const uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx answer;
    return send(handle, ctx, apdu, answer, false);
}

// Only the count pointer is checked here; each class's getFPList parses the answer itself.
uint32_t HIDKeyFingerBase::readList(void* handle, _cosDeviceContext* ctx, const size_t* count,
                                    CmdSet_UKeyEx& answer) {
    const uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    return send(handle, ctx, KeyApdu::withLe(INS_LIST, 0x80), answer, true);
}

// The message is not used because the key picks the slot of the new finger itself.
uint32_t HIDKeyFingerBase::enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* /*message*/) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // The list is taken before the start so the completion can compare it with the list taken
    // afterwards. If listing fails, no start command is sent.
    ret = m_lists.relist(true, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx answer;
    return send(handle, ctx, enrollApdu(), answer, false);
}

uint32_t HIDKeyFingerBase::getEnrollFPState(void* handle, _cosDeviceContext* ctx,
                                            const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_FPRecord* record) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // If enrollFP has not left its first list (the lists are not ready), no comparison is
    // possible, and this is reported as HOST_MEMORY.
    if (!m_lists.ready()) return COSRet::HOST_MEMORY;
    // Any state other than OK, waiting codes included, is returned as it is without the second
    // list, so the caller polls again.
    ret = readState(handle, ctx, 1);
    if (ret != COSRet::OK) return ret;
    // The second list is read only once the key has reported OK, and newFinger compares it with
    // the first.
    ret = m_lists.relist(false, [&](_COSAPI_FPRecord* r, size_t* n) { return getFPList(handle, ctx, r, n); });
    return ret != COSRet::OK ? ret : FingerSlots::newFinger(m_lists, record);
}

uint32_t HIDKeyFingerBase::calibrateFP(void* /*handle*/, _cosDeviceContext* /*ctx*/) {
    return COSRet::NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
KeyApdu FPAPI_Key::enrollApdu() const {
    return KeyApdu::withData(INS_ENROLL, 0x00, 0x00, kTagEnroll, sizeof kTagEnroll);
}

uint32_t FPAPI_Key::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* /*message*/) {
    // This only starts the verification; getVerifyFPState reads the result.
    return command(handle, ctx, KeyApdu::withData(INS_VERIFY, 0x00, 0x00, kTagVerify, sizeof kTagVerify));
}

uint32_t FPAPI_Key::getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* /*param*/,
                                     _COSAPI_VerifyFPResult* /*results*/, size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    // results is never written because the key names no matched finger; a state byte that maps to
    // OK is the match.
    ret = readState(handle, ctx, 1);
    if (ret != COSRet::OK) return ret;
    *count = 0;
    return COSRet::OK;
}

uint32_t FPAPI_Key::abortFP(void* handle, _cosDeviceContext* ctx) {
    return command(handle, ctx, KeyApdu::bare(INS_KEY_ABORT));
}

uint32_t FPAPI_Key::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
    CmdSet_UKeyEx answer;
    const uint32_t ret = readList(handle, ctx, count, answer);
    // slotsAsIndexRecords turns the answer bytes into index records, with the caller's capacity
    // passed in *count.
    return ret != COSRet::OK ? ret : FingerSlots::slotsAsIndexRecords(answer.m_inData, keyAnswerLen(answer), out, count);
}

uint32_t FPAPI_Key::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx answer;
    // A null list deletes every slot with P1 0, and count is then ignored.
    if (list == nullptr)
        return send(handle, ctx, KeyApdu::withData(INS_DELETE, 0x00, 0x00, kTagDelete, sizeof kTagDelete), answer,
                    false);
    // Each record is checked just before it is sent, so a bad record stops the loop after the
    // earlier records are already deleted. A count of 0 sends nothing and returns OK.
    for (size_t i = 0; i < count; ++i) {
        if (!isIndexRecord(list[i]) || list[i].value.index > MAX_DELETE_SLOT) return COSRet::ARGUMENTBAD;
        // P1 is slot + 1 because P1 0 means every slot. Slot 0 goes as 01 and slot 254 as FF; slot
        // 255 would wrap to 00, which is why MAX_DELETE_SLOT is 254.
        const uint8_t p1 = static_cast<uint8_t>(list[i].value.index + 1);
        ret = send(handle, ctx, KeyApdu::withData(INS_DELETE, p1, 0x00, kTagDelete, sizeof kTagDelete), answer, false);
        if (ret != COSRet::OK) return ret;
    }
    return COSRet::OK;
}

uint32_t FPAPI_Key::getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // One private copy of the context for the capture and its abort.
    _cosDeviceContext copy;
    // If the copy fails, the call returns before any command is sent, so no abort follows.
    ret = BaseAPIEx::init_cosctx(ctx, &copy);
    if (ret != COSRet::OK) return ret;
    ret = captureImage(handle, &copy, type, out, len);
    // The abort runs after argument failures inside captureImage too. Its own result is dropped
    // and the capture's result is returned.
    abortFP(handle, &copy);  // whatever the capture ended with
    return ret;
}

uint32_t FPAPI_Key::captureImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out, size_t* len) {
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    if (type != IMAGE_TYPE) return COSRet::NOT_SUPPORTED;
    // The capture travels with the binding's channel key in use.
    const CmdCryptParam* crypt = m_baseAPI->m_cryptInUse;
    CmdSet_UKeyEx answer;
    uint32_t ret = send(handle, ctx, KeyApdu::bare(INS_CAPTURE), answer, false, crypt);
    if (ret != COSRet::OK) return ret;
    // The loop has no count or pause of its own. It ends only when the state byte maps to OK or to
    // a code not listed below.
    for (;;) {
        ret = send(handle, ctx, KeyApdu::bare(INS_CAPTURE_STATE, 0x00, 0x00), answer, true, crypt);
        if (ret != COSRet::OK) return ret;
        if (keyAnswerLen(answer) == 0) return COSRet::RECEIVE_DATA_INVALID;
        ret = RecvParser_SKF::fpState2COSRet(answer.m_inData[0]);
        if (ret == COSRet::DEV_WAITING || ret == COSRet::DEV_FP_WAIT_FINGEROFF || ret == COSRet::DEV_FP_NO_FINGER ||
            ret == COSRet::DEV_FP_NOT_FULL_FINGER)
            continue;
        if (ret != COSRet::OK) return ret;
        break;
    }
    // After OK, the second answer byte counts the image blocks, so a one-byte answer is
    // IN_DATA_INVALID.
    if (keyAnswerLen(answer) < 2) return COSRet::IN_DATA_INVALID;
    // The count is one byte, so there are at most 255 blocks and i always fits the P2 byte below.
    const size_t blocks = answer.m_inData[1];
    WipedBuffer image;  // the finger's image
    try {
        // Room is reserved for every block at its maximum size, e.g. 3 blocks reserve 10200 bytes.
        // A failed reservation becomes HOST_MEMORY instead of an exception.
        image.reserve(blocks * IMAGE_BLOCK_MAX);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    for (size_t i = 0; i < blocks; ++i) {
        ret = send(handle, ctx, KeyApdu::bare(INS_CAPTURE_STATE, 0x01, static_cast<uint8_t>(i)), answer, true,
                   crypt);
        if (ret != COSRet::OK) return ret;
        const size_t n = keyAnswerLen(answer);
        // A block over 3400 bytes fails the whole capture. Shorter blocks, empty ones included,
        // are appended in order, so blocks of 3400, 3400 and 1200 give an 8000-byte image.
        if (n > IMAGE_BLOCK_MAX) return COSRet::IN_DATA_INVALID;
        image.append(answer.m_inData, n);
    }
    // With a null out only the length is returned, but the image has already been captured and
    // read in full; a second call captures again.
    if (out == nullptr) {
        *len = image.size();
        return COSRet::OK;
    }
    // A short buffer leaves *len unchanged and nothing is copied.
    if (*len < image.size()) return COSRet::BUFFER_TOO_SMALL;
    if (!image.empty()) std::memcpy(out, image.data(), image.size());
    *len = image.size();
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
KeyApdu FPAPI_ModuleKey::enrollApdu() const {
    // Enrol and verify of this class carry no tag, only an expected length.
    return KeyApdu::withLe(INS_ENROLL);
}

uint32_t FPAPI_ModuleKey::verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* /*message*/) {
    return command(handle, ctx, KeyApdu::withLe(INS_VERIFY));
}

uint32_t FPAPI_ModuleKey::getVerifyFPState(void* handle, _cosDeviceContext* ctx,
                                           const _COSAPI_GetFPStatusParam* /*param*/, _COSAPI_VerifyFPResult* results,
                                           size_t* count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    // This poll uses Le 0 where FPAPI_Key uses Le 1. Any state other than OK, waiting included,
    // returns before the match list is read.
    ret = readState(handle, ctx, 0);
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx answer;
    ret = send(handle, ctx, KeyApdu::withLe(INS_STATE, 0x01), answer, true);
    if (ret != COSRet::OK) return ret;
    // Only whole 32-byte entries count: a 70-byte answer gives 2 identifiers and its last 6 bytes
    // are dropped.
    const size_t n = keyAnswerLen(answer) / ID_LEN;
    if (results == nullptr) {
        *count = n;
        return COSRet::OK;
    }
    // *count holds the caller's capacity on entry and the number of identifiers on return, also
    // when the buffer is too small.
    if (*count < n) {
        // Emptied, not just released: the caller frees its results later.
        for (size_t i = 0; i < *count; ++i) COSAPI_FreeFPRecord(&results[i].record);
        *count = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) {
        // A failed record init returns at once. Earlier records stay filled and *count keeps the
        // caller's capacity.
        ret = COSAPI_InitFPRecord_Data(&results[i].record, answer.m_inData + i * ID_LEN, ID_LEN);
        if (ret != COSRet::OK) return ret;
    }
    *count = n;
    return COSRet::OK;
}

uint32_t FPAPI_ModuleKey::abortFP(void* handle, _cosDeviceContext* ctx) {
    return command(handle, ctx, KeyApdu::withLe(INS_MODULE_ABORT));
}

uint32_t FPAPI_ModuleKey::entriesAsRecords(const CmdSet_UKeyEx& answer, _COSAPI_FPRecord* out, size_t* count) {
    const size_t n = keyAnswerLen(answer) / ID_LEN;
    if (out != nullptr && *count < n) {
        // Emptied, not just released: the caller frees its records later.
        for (size_t i = 0; i < *count; ++i) COSAPI_FreeFPRecord(&out[i]);
    }
    // FingerSlots::output applies the count rule and fills entry i from the answer bytes starting
    // at i * 32.
    return FingerSlots::output(n, out, count, [&answer](size_t i, _COSAPI_FPRecord* r) {
        return COSAPI_InitFPRecord_Data(r, answer.m_inData + i * ID_LEN, ID_LEN);
    });
}

uint32_t FPAPI_ModuleKey::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
    CmdSet_UKeyEx answer;
    const uint32_t ret = readList(handle, ctx, count, answer);
    return ret != COSRet::OK ? ret : entriesAsRecords(answer, out, count);
}

uint32_t FPAPI_ModuleKey::deleteFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list, size_t count) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx answer;
    // A null list deletes every finger with 73 00 00.
    if (list == nullptr) return send(handle, ctx, KeyApdu::withLe(INS_DELETE, 0x00), answer, false);
    // Only one record is accepted per call. Any other count, a data record, or a slot above 254 is
    // ARGUMENTBAD.
    if (count != 1 || !isIndexRecord(list[0]) || list[0].value.index > MAX_DELETE_SLOT) return COSRet::ARGUMENTBAD;
    const uint8_t slot = static_cast<uint8_t>(list[0].value.index);
    // Slot 7, for example, goes as 73 01 08 with the data byte 07.
    return send(handle, ctx, KeyApdu::withData(INS_DELETE, 0x01, static_cast<uint8_t>(slot + 1), &slot, 1), answer,
                false);
}

// Two-call rule over a single answer. A null out gets the length; a short *len gives
// BUFFER_TOO_SMALL with no copy; otherwise the answer is copied and *len set to its size.
uint32_t FPAPI_ModuleKey::readBlob(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t* out, size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_UKeyEx answer;
    ret = send(handle, ctx, KeyApdu::withLe(ins), answer, true);
    if (ret != COSRet::OK) return ret;
    const size_t n = keyAnswerLen(answer);
    if (out == nullptr) {
        *len = n;
        return COSRet::OK;
    }
    if (*len < n) return COSRet::BUFFER_TOO_SMALL;
    if (n > 0) std::memcpy(out, answer.m_inData, n);
    *len = n;
    return COSRet::OK;
}

uint32_t FPAPI_ModuleKey::writeBlob(void* handle, _cosDeviceContext* ctx, uint8_t ins, const uint8_t* data,
                                    size_t len) {
    // The objects are checked first, so a missing binding or parser is reported before the null
    // data. Non-null data of length 0 is still sent.
    if (data == nullptr) {
        const uint32_t ret = checkObjects();
        return ret != COSRet::OK ? ret : COSRet::ARGUMENTBAD;
    }
    return command(handle, ctx, KeyApdu::withData(ins, 0x00, 0x00, data, len));
}

uint32_t FPAPI_ModuleKey::getEnrollFPData(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    return readBlob(handle, ctx, INS_READ_ENROLL_DATA, out, len);
}

uint32_t FPAPI_ModuleKey::getEnrollFPModule(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    return readBlob(handle, ctx, INS_READ_TEMPLATE, out, len);
}

uint32_t FPAPI_ModuleKey::importFPData(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    return writeBlob(handle, ctx, INS_WRITE_ENROLL_DATA, data, len);
}

uint32_t FPAPI_ModuleKey::importFPModule(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    return writeBlob(handle, ctx, INS_WRITE_TEMPLATE, data, len);
}

uint32_t FPAPI_ModuleKey::enrollImage(void* handle, _cosDeviceContext* ctx) {
    // This enrols from the image captured earlier, and no image data travels with the command.
    return command(handle, ctx, KeyApdu::withLe(INS_CAPTURE));
}

uint32_t FPAPI_ModuleKey::getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                                         size_t* len) {
    uint32_t ret = checkObjects();
    if (ret != COSRet::OK) return ret;
    // The type is checked before len, so a wrong type with a null len gives NOT_SUPPORTED.
    if (type != IMAGE_TYPE) return COSRet::NOT_SUPPORTED;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_UKeyEx answer;
    ret = send(handle, ctx, KeyApdu::withLe(INS_IMAGE_BLOCKS, 0x00), answer, true);
    if (ret != COSRet::OK) return ret;
    if (keyAnswerLen(answer) == 0) return COSRet::RECEIVE_DATA_INVALID;
    const size_t blocks = answer.m_inData[0];
    // Every block is read, so that a short buffer learns the whole length in
    // one call.
    size_t total = 0;
    bool fits = true;
    for (size_t i = 0; i < blocks; ++i) {
        ret = send(handle, ctx, KeyApdu::withLe(INS_IMAGE_BLOCKS, 0x01, static_cast<uint8_t>(i)), answer, true);
        if (ret != COSRet::OK) return ret;
        const size_t n = keyAnswerLen(answer);
        // After one block does not fit, no later block is copied even if it would fit, so out
        // holds a contiguous prefix. With *len 5000 and blocks of 3000, 1500 and 3000, the first
        // two are copied, total reaches 7500, and the call gives BUFFER_TOO_SMALL.
        if (out != nullptr && fits && total + n <= *len) {
            if (n > 0) std::memcpy(out + total, answer.m_inData, n);
        } else {
            fits = false;
        }
        total += n;
    }
    // With a null out no copy is tried, and the result is OK with the total length.
    const bool shortBuffer = out != nullptr && !fits;
    *len = total;
    return shortBuffer ? COSRet::BUFFER_TOO_SMALL : COSRet::OK;
}

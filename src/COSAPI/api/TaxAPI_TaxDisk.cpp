/*
 * Sends the tax-control disk's key and authentication commands, one APDU each, over the Tarn
 * binding. Each public operation first calls ready(), then checks its own arguments, then goes
 * through exchange(), which builds the APDU from the kRows entry for its Op, sends it and maps the
 * status word. wholeAnswer and dataAnswer add the copy of the whole answer on top of exchange(),
 * and TaxDisk_TakeAnswer copies a checked prefix. Each call uses its own local CmdSet_UKey answer,
 * so calls share nothing but the borrowed binding and the owned parser.
 */
#include "TaxAPI_TaxDisk.h"

#include <cstring>

#include "CmdControlParam.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

namespace TaxApdu {
// exchange() indexes this table by Op, so the entries must keep the enum's order and count. A
// row's data flag picks the compose form that carries data; otherwise its Le picks no Le, the
// caller's value, 00 or 01.
const Row kRows[OP_COUNT] = {
    {"getChallenge", 0x84, false, Le::Caller},
    {"initKey", 0xA0, true, Le::None},
    {"readProtectPubKey", 0xA2, false, Le::Zero},
    {"exportKeys", 0xA4, false, Le::Zero},
    {"internalAuth", 0xA6, true, Le::None},
    {"openDiskOnline", 0xA8, true, Le::None},
    {"openDiskOffline", 0xAC, true, Le::None},
    {"externalAuth type 0", 0xAE, true, Le::None},
    {"externalAuth type 3", 0xAF, true, Le::None},
    {"getAuthState", 0xB0, false, Le::Zero},
    {"clearAuthState", 0xB6, false, Le::Zero},
    {"setWorkMode", 0xB8, true, Le::None},
    {"getWorkMode", 0xBA, false, Le::One},
};
}  // namespace TaxApdu

using namespace TaxApdu;

// Fails before copying anything when the answer is shorter than want, for example getWorkMode's
// want 1 against an empty answer. A want of 0 copies nothing and succeeds even with a null answer,
// and answer bytes beyond want are ignored.
uint32_t TaxDisk_TakeAnswer(const uint8_t* answer, size_t answerLen, size_t want, uint8_t* out) {
    if (answerLen < want || (want > 0 && answer == nullptr)) return COSRet::RECEIVE_DATA_INVALID;
    if (want > 0) std::memcpy(out, answer, want);
    return COSRet::OK;
}

// The parser is created here, and ready() only checks that it is present; the binding is not
// checked until an operation runs.
TaxAPI_TaxDisk::TaxAPI_TaxDisk(BaseAPIEx_TarnVX* binding) : m_baseAPI(binding), m_recvParser(new StatusParser()) {}

TaxAPI_TaxDisk::~TaxAPI_TaxDisk() = default;

uint32_t TaxAPI_TaxDisk::ready() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// Composes the APDU in one of three shapes from the row: with data (data, len), with no Le, or
// with an Le of callerLe, 1 or 0. callerLe is read only for the Caller row, which is why other
// callers pass 0. A transport failure is returned as it is. Otherwise the result is the status
// word as mapped by RecvParser_SKF, and the answer data stays in `answer` for the caller.
uint32_t TaxAPI_TaxDisk::exchange(void* handle, _cosDeviceContext* ctx, Op op, uint8_t p1, const uint8_t* data,
                                  size_t len, size_t callerLe, CmdSet_UKey& answer) {
    const Row& r = kRows[op];
    CmdSet_UKey command;
    uint32_t rv;
    if (r.data)
        rv = command.compose(CLA, r.ins, p1, 0x00, data, len);
    else if (r.le == Le::None)
        rv = command.compose(CLA, r.ins, p1, 0x00);
    else
        rv = command.compose(CLA, r.ins, p1, 0x00, r.le == Le::Caller ? callerLe : r.le == Le::One ? 1 : 0);
    if (rv != COSRet::OK) return rv;
    // Clearing the answer's data before sending keeps bytes from an earlier use out of this
    // answer.
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_Tarn param;
    const CmdControlParam waitWhileBusy(1);
    // The binding's own m_crypt is passed, so each exchange uses the communication key the binding
    // holds at that moment; control flag 1 makes the binding wait while the disk is busy.
    rv = m_baseAPI->sendCommand(handle, ctx, &m_baseAPI->m_crypt, &waitWhileBusy, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SKF::receiveData2COSRet(answer.m_sw);
}

// Copies all m_inLen answer bytes and sets *outLen only on success, so any failure leaves both the
// buffer and *outLen untouched. callerLe is 0 because these rows carry a fixed Le or none.
uint32_t TaxAPI_TaxDisk::wholeAnswer(void* handle, _cosDeviceContext* ctx, Op op, uint8_t p1, const uint8_t* in,
                                     size_t inLen, uint8_t* out, size_t* outLen) {
    CmdSet_UKey answer;
    uint32_t rv = exchange(handle, ctx, op, p1, in, inLen, 0, answer);
    if (rv != COSRet::OK) return rv;
    // One block carries every answer; more cannot be the disk's.
    if (answer.m_inLen > MAX_ANSWER) return COSRet::RECEIVE_DATA_INVALID;
    // want equals answerLen here, so this call can fail only when the data pointer is null and the
    // length is not zero.
    rv = TaxDisk_TakeAnswer(answer.m_inData, answer.m_inLen, answer.m_inLen, out);
    if (rv == COSRet::OK) *outLen = answer.m_inLen;
    return rv;
}

uint32_t TaxAPI_TaxDisk::getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (out == nullptr || len > MAX_CHALLENGE) return COSRet::ARGUMENTBAD;
    CmdSet_UKey answer;
    // len % 256 turns a 256-byte request into Le 00 and leaves 1 to 255 unchanged. The copy then
    // takes exactly len bytes, so a 10-byte answer to a 16-byte request is RECEIVE_DATA_INVALID.
    rv = exchange(handle, ctx, GetChallenge, 0x00, nullptr, 0, len % 256, answer);
    if (rv != COSRet::OK) return rv;
    return TaxDisk_TakeAnswer(answer.m_inData, answer.m_inLen, len, out);
}

uint32_t TaxAPI_TaxDisk::initKey(void* handle, _cosDeviceContext* ctx, uint8_t* key, size_t len) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // The key must be exactly KEY_LEN (64) bytes. The answer's data is not used; only the mapped
    // status comes back.
    if (key == nullptr || len != KEY_LEN) return COSRet::ARGUMENTBAD;
    CmdSet_UKey answer;
    return exchange(handle, ctx, InitKey, 0x00, key, len, 0, answer);
}

uint32_t TaxAPI_TaxDisk::readProtectPubKey(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* outLen) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (out == nullptr || outLen == nullptr) return COSRet::ARGUMENTBAD;
    return wholeAnswer(handle, ctx, ReadProtectPubKey, 0x00, nullptr, 0, out, outLen);
}

uint32_t TaxAPI_TaxDisk::exportKeys(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                                    size_t* outLen) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // type is sent as P1, so only the values 0 to 3 reach the disk.
    if (type > 3 || out == nullptr || outLen == nullptr) return COSRet::ARGUMENTBAD;
    return wholeAnswer(handle, ctx, ExportKeys, type, nullptr, 0, out, outLen);
}

namespace {
// Data with a length must have its bytes.
bool dataPresent(const uint8_t* data, size_t len) { return data != nullptr || len == 0; }
}  // namespace

// Holds the checks shared by the three data-in, whole-answer operations: a null in is accepted
// only with an inLen of 0, and P1 is always 00.
uint32_t TaxAPI_TaxDisk::dataAnswer(void* handle, _cosDeviceContext* ctx, Op op, const uint8_t* in, size_t inLen,
                                    uint8_t* out, size_t* outLen) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (!dataPresent(in, inLen) || out == nullptr || outLen == nullptr) return COSRet::ARGUMENTBAD;
    return wholeAnswer(handle, ctx, op, 0x00, in, inLen, out, outLen);
}

uint32_t TaxAPI_TaxDisk::internalAuth(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                      uint8_t* out, size_t* outLen) {
    return dataAnswer(handle, ctx, InternalAuth, in, inLen, out, outLen);
}

uint32_t TaxAPI_TaxDisk::openDiskOnline(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                        uint8_t* out, size_t* outLen) {
    return dataAnswer(handle, ctx, OpenDiskOnline, in, inLen, out, outLen);
}

uint32_t TaxAPI_TaxDisk::openDiskOffline(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                         uint8_t* out, size_t* outLen) {
    return dataAnswer(handle, ctx, OpenDiskOffline, in, inLen, out, outLen);
}

uint32_t TaxAPI_TaxDisk::externalAuth(void* handle, _cosDeviceContext* ctx, uint8_t type, const uint8_t* /*first*/,
                                      size_t /*firstLen*/, const uint8_t* second, size_t secondLen) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    // Types 0 and 3 select the AE and AF rows. The first buffer is neither checked nor sent, and
    // an empty second buffer passes the presence check.
    if ((type != 0 && type != 3) || !dataPresent(second, secondLen)) return COSRet::ARGUMENTBAD;
    CmdSet_UKey answer;
    return exchange(handle, ctx, type == 0 ? ExternalAuthType0 : ExternalAuthType3, 0x00, second, secondLen, 0,
                    answer);
}

uint32_t TaxAPI_TaxDisk::getAuthState(void* handle, _cosDeviceContext* ctx, uint32_t which, uint32_t* state) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (state == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_UKey answer;
    rv = exchange(handle, ctx, GetAuthState, 0x00, nullptr, 0, 0, answer);
    if (rv != COSRet::OK) return rv;
    // The selector is looked at once the state has been read.
    if (which > 2) return COSRet::ARGUMENTBAD;
    // Each selector needs one more answer byte than its value, so which 2 needs at least 3 bytes;
    // the chosen byte is widened into the 32-bit state.
    if (answer.m_inLen <= which) return COSRet::RECEIVE_DATA_INVALID;
    *state = answer.m_inData[which];
    return COSRet::OK;
}

uint32_t TaxAPI_TaxDisk::clearAuthState(void* handle, _cosDeviceContext* ctx) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    CmdSet_UKey answer;
    // Status only: the answer's data is never read.
    return exchange(handle, ctx, ClearAuthState, 0x00, nullptr, 0, 0, answer);
}

uint32_t TaxAPI_TaxDisk::setWorkMode(void* handle, _cosDeviceContext* ctx, uint8_t mode) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    CmdSet_UKey answer;
    // The mode byte goes unchecked as the APDU's only data byte, so its range is left to the disk.
    return exchange(handle, ctx, SetWorkMode, 0x00, &mode, 1, 0, answer);
}

uint32_t TaxAPI_TaxDisk::getWorkMode(void* handle, _cosDeviceContext* ctx, uint8_t* mode) {
    uint32_t rv = ready();
    if (rv != COSRet::OK) return rv;
    if (mode == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_UKey answer;
    rv = exchange(handle, ctx, GetWorkMode, 0x00, nullptr, 0, 0, answer);
    if (rv != COSRet::OK) return rv;
    // Le 01 asks for one byte, and only byte 0 is taken into *mode.
    return TaxDisk_TakeAnswer(answer.m_inData, answer.m_inLen, 1, mode);
}

/*
 * Drives a secure TF card by APDU and a TF block disk by special transport operations. Every card
 * method goes through RUvodCard: ready() checks the binding and parser, exchange() composes one
 * class-80 command, sends it through the binding and maps the status word, and chunks() splits a
 * longer transfer into pieces after a start command. AuthAPI_RUvodTF builds the PIN commands and
 * RTQMAPI_RUvodTF builds the key, cipher, identity and certificate commands. Their variable-length
 * outputs leave through copyOut, which also answers a length query made with a null buffer. The
 * block disk instead fills a parameter record and hands it, with an operation number, to its
 * binding on a local device context.
 */
#include "RUvodTFAPI.h"

#include <cstring>

#include "BaseAPIEx.h"
#include "CmdSet.h"
#include "ProtocalParam.h"

namespace {

// Class byte that exchange() gives to compose for every card command.
constexpr uint8_t kCla = 0x80;

// The card's commands (INS).
enum : uint8_t {
    kVerify = 0x20,        // with a PIN: verify; without: the tries left
    kKeyId = 0x42,
    kKeyLoaded = 0x46,
    kGenKeyPair = 0x48,
    kExportPub = 0x4A,
    kImportMain = 0x4C,
    kImportWork = 0x4E,
    kEncrypt = 0x50,
    kDecrypt = 0x52,
    kDestroy = 0x54,
    kWhoAmI = 0x56,
    kWriteCert = 0x82,
    kReadCert = 0x84,
    kDeleteCert = 0x86,
    kFreeSpace = 0x88,
    kSetPin = 0x8A,        // P1 00 initialise, 01 change
    kPinInitState = 0x8C,
    kClearPin = 0x8E,
    kFlashId = 0x92,
};

// Put before the new PIN's length byte, both when a PIN is first set and when it is changed.
constexpr uint8_t kPinMark = 0x0A;
// Separates the 13-byte key identifier from the key bytes in a main-key import.
constexpr uint8_t kMainKeyMark = 0x10;
// P1 of each chunk after the start command: kChunkMore while more bytes remain beyond this piece,
// kChunkLast on the final piece.
constexpr uint8_t kChunkMore = 0x01;
constexpr uint8_t kChunkLast = 0x02;
// whoAmI rewrites answer bytes 9 through 12, so it needs at least 13 bytes of answer.
constexpr uint8_t kWhoAmIDigitsAt = 9;
constexpr size_t kWhoAmIMin = 13;

// Appends the low n bytes of value, most significant first, and drops any higher bits. For
// example, value 0x1388 with n 2 appends 13 88.
void putBe(WipedBuffer& v, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * (n - 1 - i))));
}

// Key slots are numbered 1 to 3; 0 and anything above 3 are refused.
bool slotOk(uint32_t slot) { return slot >= 1 && slot <= 3; }

// The usual output of a 32-bit length: null out asks for the length; a short
// buffer gives BUFFER_TOO_SMALL with the length unchanged.
uint32_t copyOut(const uint8_t* src, size_t len, uint8_t* out, uint32_t* outLen) {
    // Without a length slot there is nowhere to report a length or a query result.
    if (outLen == nullptr) return COSRet::ARGUMENTBAD;
    // A length that cannot be written into the 32-bit out-length is reported as too small.
    if (len > UINT32_MAX) return COSRet::BUFFER_TOO_SMALL;
    // A null buffer is a length query: only *outLen is set, and nothing is copied.
    if (out == nullptr) {
        *outLen = static_cast<uint32_t>(len);
        return COSRet::OK;
    }
    // Example: with 20 bytes to give and *outLen 16, the result is BUFFER_TOO_SMALL and *outLen
    // stays 16, so the caller must query again with null out.
    if (*outLen < len) return COSRet::BUFFER_TOO_SMALL;
    if (len > 0) std::memcpy(out, src, len);
    *outLen = static_cast<uint32_t>(len);
    return COSRet::OK;
}

// A PIN must be non-null and 1 to 32 (MAX_PIN) bytes long, which also keeps its length within the
// single length byte sent.
bool pinOk(const uint8_t* pin, size_t len) { return pin != nullptr && len >= 1 && len <= AuthAPI_RUvodTF::MAX_PIN; }

}  // namespace

// --- One exchange ---------------------------------------------------------------

RUvodCard::RUvodCard(BaseAPIEx_RUvod* binding) : m_baseAPI(binding), m_parser(new RecvParser_SKF()) {}

// The binding is checked before the parser, so a card missing both reports BASEAPI_INVALID.
uint32_t RUvodCard::ready() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_parser) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// Composes the command, sends it through the binding and maps the status word. Answer data is
// copied out only when every step returns OK.
uint32_t RUvodCard::exchange(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1, uint8_t p2,
                             const uint8_t* data, size_t len, WipedBuffer* answer) const {
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    CmdSet_UKeyEx request, reply;
    ret = request.compose(kCla, ins, p1, p2, data, len);
    if (ret != COSRet::OK) return ret;
    // A failure while composing or preparing the reply returns before anything is sent to the
    // card.
    ret = reply.resetInData();
    if (ret != COSRet::OK) return ret;
    ProtocalParam_RUvod param;
    // Each exchange uses a fresh RUvod protocol record and the binding's current m_cryptInUse.
    ret = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &request, &reply);
    if (ret != COSRet::OK) return ret;
    // A send that succeeds at the transport can still fail here when the status word maps to an
    // error; `answer` is then left as it was.
    ret = RecvParser_SKF::receiveData2COSRet(reply.m_sw);
    if (ret != COSRet::OK) return ret;
    // `answer` is assigned, not appended to, so it holds only this exchange's data.
    if (answer != nullptr) answer->assign(reply.m_inData, reply.m_inData + reply.m_inLen);
    return COSRet::OK;
}

// Example: total 9000 sends 4000 bytes with P1 01, then 4000 with P1 01, then 1000 with P1 02. A
// total of 0 sends nothing and returns OK.
uint32_t RUvodCard::chunks(void* handle, _cosDeviceContext* ctx, uint8_t ins, size_t total, const uint8_t* data,
                           WipedBuffer* joined) const {
    size_t done = 0;
    while (done < total) {
        const size_t rest = total - done;
        const size_t n = rest > CHUNK ? CHUNK : rest;
        // The piece is the last one exactly when the remaining bytes fit in one CHUNK; a remainder
        // of exactly 4000 is sent with P1 02.
        const uint8_t p1 = rest > CHUNK ? kChunkMore : kChunkLast;
        WipedBuffer ask;
        // In a read, each chunk carries the 2-byte length it asks for instead of data.
        if (data == nullptr) putBe(ask, n, 2);
        WipedBuffer answer;
        const uint32_t ret = exchange(handle, ctx, ins, p1, 0x00, data != nullptr ? data + done : ask.data(),
                                      data != nullptr ? n : ask.size(), joined != nullptr ? &answer : nullptr);
        if (ret != COSRet::OK) return ret;
        if (joined != nullptr) joined->append(answer);
        done += n;
    }
    return COSRet::OK;
}

// --- PINs ----------------------------------------------------------------------------

uint32_t AuthAPI_RUvodTF::verifyPIN(void* handle, _cosDeviceContext* ctx, uint8_t, const uint8_t* pin, size_t len) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // A null or out-of-range PIN returns RECVPARSER_INVALID before any exchange; initPIN and
    // changePIN do the same.
    if (!pinOk(pin, len)) return COSRet::RECVPARSER_INVALID;
    return m_card.exchange(handle, ctx, kVerify, 0x00, 0x00, pin, len, nullptr);
}

uint32_t AuthAPI_RUvodTF::initPIN(void* handle, _cosDeviceContext* ctx, uint8_t, const uint8_t* pin, size_t len) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (!pinOk(pin, len)) return COSRet::RECVPARSER_INVALID;
    // Example: a 4-byte PIN gives 0A 04 followed by the four PIN bytes, six bytes in all, sent
    // with P1 00.
    WipedBuffer data = {kPinMark, static_cast<uint8_t>(len)};
    data.append(pin, len);
    return m_card.exchange(handle, ctx, kSetPin, 0x00, 0x00, data.data(), data.size(), nullptr);
}

uint32_t AuthAPI_RUvodTF::changePIN(void* handle, _cosDeviceContext* ctx, uint8_t, const uint8_t* oldPin,
                                    size_t oldLen, const uint8_t* newPin, size_t newLen) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (!pinOk(oldPin, oldLen) || !pinOk(newPin, newLen)) return COSRet::RECVPARSER_INVALID;
    // Layout: old length, old PIN, 0A, new length, new PIN. Example: 4-byte old and 6-byte new
    // PINs make 1+4+1+1+6 = 13 bytes, sent with P1 01.
    WipedBuffer data = {static_cast<uint8_t>(oldLen)};
    data.append(oldPin, oldLen);
    data.push_back(kPinMark);
    data.push_back(static_cast<uint8_t>(newLen));
    data.append(newPin, newLen);
    return m_card.exchange(handle, ctx, kSetPin, 0x01, 0x00, data.data(), data.size(), nullptr);
}

uint32_t AuthAPI_RUvodTF::oneByte(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t* out) {
    WipedBuffer answer;
    // The command carries no data, and the answer must be exactly one byte; an empty or longer
    // answer is IN_DATA_INVALID.
    const uint32_t ret = m_card.exchange(handle, ctx, ins, 0x00, 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    if (answer.size() != 1) return COSRet::IN_DATA_INVALID;
    *out = answer[0];
    return COSRet::OK;
}

uint32_t AuthAPI_RUvodTF::getRetryCount(void* handle, _cosDeviceContext* ctx, uint8_t, size_t* count) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t tries = 0;
    const uint32_t r = oneByte(handle, ctx, kVerify, &tries);
    // *count is written only on success and is left untouched on any failure.
    if (r == COSRet::OK) *count = tries;
    return r;
}

uint32_t AuthAPI_RUvodTF::getPINInitState(void* handle, _cosDeviceContext* ctx, uint8_t, uint8_t* state) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (state == nullptr) return COSRet::ARGUMENTBAD;
    return oneByte(handle, ctx, kPinInitState, state);
}

uint32_t AuthAPI_RUvodTF::clearPINState(void* handle, _cosDeviceContext* ctx, uint8_t) {
    // exchange() runs ready() itself, so no separate check is needed here.
    return m_card.exchange(handle, ctx, kClearPin, 0x00, 0x00, nullptr, 0, nullptr);
}

// --- Keys ------------------------------------------------------------------------------

uint32_t RTQMAPI_RUvodTF::fetch(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1, uint8_t* out,
                                uint32_t* outLen) {
    // Shared by getKeyID and getFlashID: a data-less command whose whole answer goes through
    // copyOut. *outLen follows copyOut's rules.
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (outLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    ret = m_card.exchange(handle, ctx, ins, p1, 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    return copyOut(answer.data(), answer.size(), out, outLen);
}

uint32_t RTQMAPI_RUvodTF::getKeyID(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* out,
                                   uint32_t* outLen) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // The slot is checked before any exchange and travels as P1.
    if (!slotOk(slot)) return COSRet::ARGUMENTBAD;
    return fetch(handle, ctx, kKeyId, static_cast<uint8_t>(slot), out, outLen);
}

uint32_t RTQMAPI_RUvodTF::keyLoaded(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* state) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (!slotOk(slot) || state == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    ret = m_card.exchange(handle, ctx, kKeyLoaded, static_cast<uint8_t>(slot), 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    // The state is two bytes, copied as they come, and any other answer length is IN_DATA_INVALID.
    if (answer.size() != 2) return COSRet::IN_DATA_INVALID;
    state[0] = answer[0];
    state[1] = answer[1];
    return COSRet::OK;
}

uint32_t RTQMAPI_RUvodTF::genKeyPair(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint32_t type,
                                     uint32_t bits) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // Type 1 accepts only 256 bits (P1 02, P2 00); type 0 maps 1024, 1152 and 2048 bits to P2 00,
    // 01 and 02 with P1 01. Any other type or size is ARGUMENTBAD.
    if (!slotOk(slot) || type > 1) return COSRet::ARGUMENTBAD;
    uint8_t p1 = 0, p2 = 0;
    if (type == 1) {
        if (bits != 256) return COSRet::ARGUMENTBAD;
        p1 = 0x02;
    } else {
        p1 = 0x01;
        switch (bits) {
            case 1024: p2 = 0x00; break;
            case 1152: p2 = 0x01; break;
            case 2048: p2 = 0x02; break;
            default: return COSRet::ARGUMENTBAD;
        }
    }
    // The slot goes as the single data byte, not in P1 as in the other slot commands.
    const uint8_t data = static_cast<uint8_t>(slot);
    return m_card.exchange(handle, ctx, kGenKeyPair, p1, p2, &data, 1, nullptr);
}

uint32_t RTQMAPI_RUvodTF::exportPubKey(void* handle, _cosDeviceContext* ctx, uint32_t slot, uint8_t* out,
                                       uint32_t* outLen) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (!slotOk(slot) || outLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    ret = m_card.exchange(handle, ctx, kExportPub, static_cast<uint8_t>(slot), 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    if (answer.empty()) return COSRet::IN_DATA_INVALID;
    const size_t n = answer.size();
    // The first byte tags the answer. With tag 1 the answer must total 129, 145 or 257 bytes, with
    // tag 2 it must total 65, and other tags are not length-checked.
    if (answer[0] == 1 && n != 129 && n != 145 && n != 257) return COSRet::IN_DATA_INVALID;
    if (answer[0] == 2 && n != 65) return COSRet::IN_DATA_INVALID;
    // The tag is dropped: a 65-byte answer gives 64 bytes of output.
    return copyOut(answer.data() + 1, n - 1, out, outLen);
}

uint32_t RTQMAPI_RUvodTF::importMainKey(void* handle, _cosDeviceContext* ctx, const uint8_t* keyId,
                                        const uint8_t* key, uint32_t keyLen, uint32_t size, uint32_t type) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // `size` must be WORK_KEY_LEN (16); keyLen only has to be non-zero. Type 1 or 2 is sent as P2.
    if (keyId == nullptr || key == nullptr || keyLen == 0 || size != WORK_KEY_LEN || (type != 1 && type != 2))
        return COSRet::ARGUMENTBAD;
    // keyId is read as exactly KEY_ID_LEN (13) bytes, so the data is 13 + 1 + keyLen bytes.
    WipedBuffer data(keyId, keyId + KEY_ID_LEN);
    data.push_back(kMainKeyMark);
    data.append(key, keyLen);
    return m_card.exchange(handle, ctx, kImportMain, 0x00, static_cast<uint8_t>(type), data.data(), data.size(),
                           nullptr);
}

uint32_t RTQMAPI_RUvodTF::importWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* keyId,
                                        const uint8_t* key, uint32_t firstSize, uint32_t secondSize, uint32_t type,
                                        uint8_t extra1, uint8_t extra2) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // Both sizes must equal WORK_KEY_LEN, because exactly 16 key bytes are read whatever the
    // caller passes.
    if (keyId == nullptr || key == nullptr || firstSize != WORK_KEY_LEN || secondSize != WORK_KEY_LEN ||
        (type != 1 && type != 2))
        return COSRet::ARGUMENTBAD;
    // Layout: 13-byte identifier, 16-byte key, extra1, extra2, 31 bytes in all, with the type as
    // P2.
    WipedBuffer data(keyId, keyId + KEY_ID_LEN);
    data.append(key, WORK_KEY_LEN);
    data.push_back(extra1);
    data.push_back(extra2);
    return m_card.exchange(handle, ctx, kImportWork, 0x00, static_cast<uint8_t>(type), data.data(), data.size(),
                           nullptr);
}

uint32_t RTQMAPI_RUvodTF::cipher(void* handle, _cosDeviceContext* ctx, uint8_t ins, const uint8_t* in,
                                 uint32_t inLen, const uint8_t* keyId, uint8_t* out, uint32_t* outLen) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (keyId == nullptr || in == nullptr || inLen == 0 || outLen == nullptr) return COSRet::ARGUMENTBAD;
    // The start command carries the total in 16 bits.
    if (inLen > RUvodCard::MAX_TOTAL) return COSRet::ARGUMENTBAD;
    // The start command is the 13-byte key identifier plus the 2-byte total. Example: inLen 5000
    // sends 13 88 after the identifier, then chunks of 4000 (P1 01) and 1000 (P1 02).
    WipedBuffer start(keyId, keyId + KEY_ID_LEN);
    putBe(start, inLen, 2);
    ret = m_card.exchange(handle, ctx, ins, 0x00, 0x00, start.data(), start.size(), nullptr);
    if (ret != COSRet::OK) return ret;
    WipedBuffer joined;
    // The card's output is the concatenation of every chunk's answer, so its length may differ
    // from inLen.
    ret = m_card.chunks(handle, ctx, ins, inLen, in, &joined);
    if (ret != COSRet::OK) return ret;
    return copyOut(joined.data(), joined.size(), out, outLen);
}

uint32_t RTQMAPI_RUvodTF::encryptWithWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* in, uint32_t inLen,
                                             const uint8_t* keyId, uint8_t* out, uint32_t* outLen) {
    return cipher(handle, ctx, kEncrypt, in, inLen, keyId, out, outLen);
}

uint32_t RTQMAPI_RUvodTF::decryptWithWorkKey(void* handle, _cosDeviceContext* ctx, const uint8_t* in, uint32_t inLen,
                                             const uint8_t* keyId, uint8_t* out, uint32_t* outLen) {
    return cipher(handle, ctx, kDecrypt, in, inLen, keyId, out, outLen);
}

// All four destroy commands go out; the first failure is the result.
uint32_t RTQMAPI_RUvodTF::destroySEKey(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    uint32_t first = COSRet::OK;
    // P1 runs 0 to 3, one command per value.
    for (uint8_t k = 0; k < 4; ++k) {
        const uint32_t r = m_card.exchange(handle, ctx, kDestroy, k, 0x00, nullptr, 0, nullptr);
        if (first == COSRet::OK) first = r;
    }
    return first;
}

uint32_t RTQMAPI_RUvodTF::whoAmI(void* handle, _cosDeviceContext* ctx, uint8_t* out, uint32_t* outLen) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (outLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer answer;
    ret = m_card.exchange(handle, ctx, kWhoAmI, 0x00, 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    // Bytes 9 to 12 must exist before they are rewritten, so shorter answers are refused.
    if (answer.size() < kWhoAmIMin) return COSRet::IN_DATA_INVALID;
    // Adds '0' to each byte, turning values 0 to 9 into ASCII digits; for example, 7 becomes '7'
    // (0x37). The other bytes pass through unchanged.
    for (size_t i = kWhoAmIDigitsAt; i < kWhoAmIMin; ++i) answer[i] = static_cast<uint8_t>(answer[i] + '0');
    return copyOut(answer.data(), answer.size(), out, outLen);
}

uint32_t RTQMAPI_RUvodTF::getFlashID(void* handle, _cosDeviceContext* ctx, uint8_t* out, uint32_t* outLen) {
    return fetch(handle, ctx, kFlashId, 0x00, out, outLen);
}

// --- Certificates and free space -----------------------------------------------------------

uint32_t RTQMAPI_RUvodTF::writeCert(void* handle, _cosDeviceContext* ctx, uint32_t id, const uint8_t* data,
                                    uint32_t len) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // The 2-byte total in the start command limits a certificate to 65535 bytes.
    if (data == nullptr || len == 0 || len > RUvodCard::MAX_TOTAL) return COSRet::ARGUMENTBAD;
    WipedBuffer start;
    // The start data is the length (2 bytes) then the id (4 bytes), and the id's low byte also
    // goes as P2. Example: 300 bytes for id 5 sends 01 2C 00 00 00 05 with P2 05.
    putBe(start, len, 2);
    putBe(start, id, 4);
    ret = m_card.exchange(handle, ctx, kWriteCert, 0x00, static_cast<uint8_t>(id), start.data(), start.size(), nullptr);
    if (ret != COSRet::OK) return ret;
    // The chunks' answers are discarded; only their status words count.
    return m_card.chunks(handle, ctx, kWriteCert, len, data, nullptr);
}

uint32_t RTQMAPI_RUvodTF::readCert(void* handle, _cosDeviceContext* ctx, uint32_t id, uint8_t* out, uint32_t* outLen) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    if (outLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer start, length;
    // The start command carries the 4-byte id and must answer with exactly 2 bytes, the
    // certificate's length.
    putBe(start, id, 4);
    ret = m_card.exchange(handle, ctx, kReadCert, 0x00, 0x00, start.data(), start.size(), &length);
    if (ret != COSRet::OK) return ret;
    if (length.size() != 2) return COSRet::IN_DATA_INVALID;
    // Example: answer 01 2C gives 300, read as one chunk with P1 02 whose data 01 2C asks for 300
    // bytes. A length of 0 reads nothing and yields empty output.
    const size_t total = (static_cast<size_t>(length[0]) << 8) | length[1];
    WipedBuffer joined;
    ret = m_card.chunks(handle, ctx, kReadCert, total, nullptr, &joined);
    if (ret != COSRet::OK) return ret;
    return copyOut(joined.data(), joined.size(), out, outLen);
}

uint32_t RTQMAPI_RUvodTF::deleteCert(void* handle, _cosDeviceContext* ctx, uint32_t id) {
    WipedBuffer data;
    putBe(data, id, 4);
    // P1 01 deletes the certificate named by the 4-byte id; deleteAllCerts sends P1 00 without
    // data.
    return m_card.exchange(handle, ctx, kDeleteCert, 0x01, 0x00, data.data(), data.size(), nullptr);
}

uint32_t RTQMAPI_RUvodTF::deleteAllCerts(void* handle, _cosDeviceContext* ctx) {
    return m_card.exchange(handle, ctx, kDeleteCert, 0x00, 0x00, nullptr, 0, nullptr);
}

uint32_t RTQMAPI_RUvodTF::getFreeSpaceSize(void* handle, _cosDeviceContext* ctx, uint32_t* size) {
    uint32_t ret = m_card.ready();
    if (ret != COSRet::OK) return ret;
    // Unlike the other null-pointer checks in this class, which return ARGUMENTBAD, this one
    // returns RECVPARSER_INVALID.
    if (size == nullptr) return COSRet::RECVPARSER_INVALID;  // the card's code for this argument fault
    WipedBuffer answer;
    ret = m_card.exchange(handle, ctx, kFreeSpace, 0x00, 0x00, nullptr, 0, &answer);
    if (ret != COSRet::OK) return ret;
    if (answer.size() != 3) return COSRet::IN_DATA_INVALID;
    *size = (static_cast<uint32_t>(answer[0]) << 16) | (static_cast<uint32_t>(answer[1]) << 8) | answer[2];
    return COSRet::OK;
}

// --- The block disk ------------------------------------------------------------------------

uint32_t DiskAPI_RUvodBlockDisk::special(void* handle, _cosDeviceContext* ctx, uint32_t op, void* record) {
    // The binding is the only check; no command set or parser is involved.
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    _cosDeviceContext copy;
    uint32_t ret = BaseAPIEx::init_cosctx(ctx, &copy);
    if (ret != COSRet::OK) return ret;
    // The operation and the record's address are set on the local `copy`, so these fields are
    // never written into the caller's ctx.
    copy.specialOp = op;
    copy.specialParam = reinterpret_cast<uintptr_t>(record);
    // No crypt object, protocol record or command is passed; the transport acts on the special
    // operation alone.
    return m_baseAPI->sendCommand(handle, &copy, nullptr, nullptr, nullptr, nullptr, nullptr);
}

uint32_t DiskAPI_RUvodBlockDisk::readBlockData(void* handle, _cosDeviceContext* ctx, size_t firstBlock, uint8_t* data,
                                               size_t blockCount) {
    // The bound keeps blockCount × m_sectorSize within size_t. For example, 8 blocks of 512 bytes
    // give a 4096-byte transfer.
    if (data == nullptr || blockCount == 0 || blockCount > SIZE_MAX / m_sectorSize) return COSRet::ARGUMENTBAD;
    _device_paramter_read_sd record{firstBlock, data, static_cast<uint64_t>(blockCount) * m_sectorSize};
    return special(handle, ctx, DEVCTX_SPECIAL_SD_READ, &record);
}

uint32_t DiskAPI_RUvodBlockDisk::writeBlockData(void* handle, _cosDeviceContext* ctx, size_t firstBlock,
                                                const uint8_t* data, size_t blockCount) {
    if (data == nullptr || blockCount == 0 || blockCount > SIZE_MAX / m_sectorSize) return COSRet::ARGUMENTBAD;
    _device_paramter_write_sd record{firstBlock, data, static_cast<uint64_t>(blockCount) * m_sectorSize};
    return special(handle, ctx, DEVCTX_SPECIAL_SD_WRITE, &record);
}

uint32_t DiskAPI_RUvodBlockDisk::getSectorSize(void* handle, _cosDeviceContext* ctx, size_t* size) {
    if (size == nullptr) return COSRet::ARGUMENTBAD;
    // size starts at 0 and is filled by the transport; *size is written only when the operation
    // returns OK.
    _device_paramter_getsize_sd record{0};
    const uint32_t ret = special(handle, ctx, DEVCTX_SPECIAL_SD_GETSIZE, &record);
    if (ret == COSRet::OK) *size = static_cast<size_t>(record.size);
    return ret;
}

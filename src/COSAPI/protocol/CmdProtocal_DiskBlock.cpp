/*
 * Builds and opens the disks' 512-byte control blocks. wrapCmd writes the length-prefixed command
 * block. For a write it then adds either the raw Morvel data or a block whose body comes from
 * blockBody. That block is closed with a CRC and the trailer, and goes through cipher when a key
 * record is given. unwrapCmd decrypts first, then checks the busy marker, the length field and the
 * CRC before storing data according to the answer set's kind. accepts is consulted in both
 * directions before the parameter record is looked at.
 */
#include "CmdProtocal_DiskBlock.h"

#include <cstring>

#include "COSCommon.h"
#include "ApduCodec.h"
#include "CommUtil_CRC.h"
#include "crypto/CommUtil_Crypto.h"

// Fixed tail of every request block, written at TRAILER_AT.
const uint8_t CmdProtocal_DiskBlock::TRAILER[4] = {0xF6, 0x28, 0x55, 0xAA};
// Leading bytes of a decrypted answer meaning the disk is still busy. They are tested before any
// length or CRC check.
const uint8_t CmdProtocal_DiskBlock::BUSY_MARKER[4] = {0x00, 0xD0, 0x00, 0x01};

namespace {

constexpr size_t kBlockHead = 8;   // answer: state/type head and BE16 L
constexpr size_t kCrcLen = 2;
// Limit of a BE16 field; the request length word must fit in it.
constexpr size_t kMaxField16 = 0xFFFF;
// An encrypted answer must be a whole multiple of this cipher block size.
constexpr size_t kAesBlock = 16;
const uint8_t kRequestMagic[2] = {0x55, 0xAA};

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Writes the low 16 bits of v, high byte first. Each caller checks the range first.
inline void putBe16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

const char* const kAccepted[] = {CMDSET_NAME_MORVEL, CMDSET_NAME_UKEY, CMDSET_NAME_UKEYEX, CMDSET_NAME_BINSTREAM,
                                 CMDSET_NAME_UKEYBIN};

// Raw mode needs both the rawData flag and a Morvel set. Any other set keeps block framing even
// when the flag is set.
bool rawMode(const ProtocalParam_Tarn* p, const CmdSet* set) {
    return p->rawData != 0 && set->isNamed(CMDSET_NAME_MORVEL);
}

// The serialised APDU of an APDU set (UKey, UKeyEx) or a pre-built one (UKeyBin).
uint32_t apduBytes(const CmdSet* command, WipedBuffer& bytes) {
    // A UKeyBin set already holds a serialised APDU, which is copied as it is instead of being
    // rebuilt.
    if (const CmdSet_UKeyBin* bin = dynamic_cast<const CmdSet_UKeyBin*>(command)) {
        bytes = bin->m_apdu;
        return COSRet::OK;
    }
    return ApduCodec::serialize(command, bytes);
}

}  // namespace

uint16_t CmdProtocal_DiskBlock::crc16_calc(const uint8_t* data, size_t len) { return CommUtil_CRC16(data, len, 0); }

bool CmdProtocal_DiskBlock::accepts(const CmdSet* set) const {
    // UKeyBin is tested before the shared list, which also names it. This lets a codec built with
    // acceptsUKeyBin false refuse it.
    if (set->isNamed(CMDSET_NAME_UKEYBIN)) return m_acceptsUKeyBin;
    for (const char* name : kAccepted)
        if (set->isNamed(name)) return true;
    return false;
}

uint32_t CmdProtocal_DiskBlock::cipher(const CmdCryptParam* crypt, const uint8_t* in, size_t len, uint8_t* out,
                                       bool encrypt) {
    // outLen starts as the output capacity. ECB runs without padding here, so any output length
    // other than len is treated as a cipher failure.
    size_t outLen = len;
    const uint32_t ret = CommUtil_aes256_ecb(crypt->m_key, in, len, out, &outLen, 0, encrypt ? 1 : 0);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    if (outLen != len) return COSRet::CRYPTO_FAIL;
    return COSRet::OK;
}

uint32_t CmdProtocal_DiskBlock::blockBody(const CmdSet* command, WipedBuffer& body) {
    // A byte-stream set becomes the body unchanged, and empty data is refused. Up to BLOCK_LEN
    // bytes pass this check; the tighter limit comes from the length test in wrapCmd.
    if (command->isNamed(CMDSET_NAME_BINSTREAM)) {
        const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
        if (s == nullptr || s->m_data == nullptr || s->m_dataLen == 0) return COSRet::ARGUMENTBAD;
        if (s->m_dataLen > BLOCK_LEN) return COSRet::DATA_LEN_ERROR;
        body.assign(s->m_data, s->m_data + s->m_dataLen);
        return COSRet::OK;
    }
    uint8_t cmd = 0x00;
    const uint8_t* payload = nullptr;
    size_t payloadLen = 0;
    WipedBuffer apdu;
    // A Morvel set supplies the command byte and data directly. Every other set supplies a
    // serialised APDU with command byte 0.
    if (const CmdSet_Morvel* m = dynamic_cast<const CmdSet_Morvel*>(command)) {
        if (m->m_dataLen > 0 && m->m_data == nullptr) return COSRet::ARGUMENTBAD;
        cmd = m->m_cmd;
        payload = m->m_data;
        payloadLen = m->m_dataLen;
    } else {
        const uint32_t ret = apduBytes(command, apdu);
        if (ret != COSRet::OK) return ret;
        payload = apdu.data();
        payloadLen = apdu.size();
    }
    // 496 = 512 - 2 (length word) - 8 (head) - 2 (CRC) - 4 (trailer), so a full payload ends
    // exactly where the trailer begins.
    if (payloadLen > MAX_PAYLOAD) return COSRet::DATA_LEN_ERROR;
    // The head is zero-filled: bytes 0-1 get 55 AA, byte 3 the command, bytes 6-7 the payload
    // length, and bytes 2, 4 and 5 stay 0.
    body.assign(kBlockHead + payloadLen, 0);
    std::memcpy(body.data(), kRequestMagic, sizeof kRequestMagic);
    body[3] = cmd;
    putBe16(body.data() + 6, payloadLen);
    if (payloadLen > 0) std::memcpy(body.data() + kBlockHead, payload, payloadLen);
    return COSRet::OK;
}

uint32_t CmdProtocal_DiskBlock::wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command,
                                        uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    if (!accepts(command)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    ProtocalParam_Tarn* p = dynamic_cast<ProtocalParam_Tarn*>(param);
    if (p == nullptr || p->cdb == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // The length byte must describe the command block that follows it.
    if (p->cdbLen > 0xFF) return COSRet::ARGUMENTBAD;
    const size_t cdbLen = static_cast<size_t>(p->cdbLen);

    // Every frame starts with the one-byte length and the command block.
    WipedBuffer frame(1 + cdbLen);
    frame[0] = static_cast<uint8_t>(cdbLen);
    if (cdbLen > 0) std::memcpy(frame.data() + 1, p->cdb, cdbLen);
    // Direction 0 is a read: only the command block goes out, and the set's content is never
    // examined.
    if (p->direction == 0) return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);

    if (rawMode(p, command)) {
        const CmdSet_Morvel* m = dynamic_cast<const CmdSet_Morvel*>(command);
        if (m == nullptr || (m->m_dataLen > 0 && m->m_data == nullptr)) return COSRet::ARGUMENTBAD;
        const size_t at = frame.size();
        // Raw data are appended with no length word, CRC or trailer. With a key record they are
        // encrypted as they are, so a length the cipher cannot take whole fails in cipher.
        frame.resize(at + m->m_dataLen);
        if (m->m_dataLen > 0) {
            if (crypt != nullptr) {
                const uint32_t ret = cipher(crypt, m->m_data, m->m_dataLen, frame.data() + at, true);
                if (ret != COSRet::OK) return ret;
            } else {
                std::memcpy(frame.data() + at, m->m_data, m->m_dataLen);
            }
        }
        return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
    }

    WipedBuffer body;
    uint32_t ret = blockBody(command, body);
    if (ret != COSRet::OK) return ret;
    const size_t n = body.size() + kCrcLen;  // the length word: the bytes behind it up to the CRC
    // Example: a 5-byte APDU gives a body of 8+5 = 13 and n = 15, with 2+15 = 17 <= 508. A
    // 504-byte stream gives n = 506, which ends exactly at the trailer.
    if (n > kMaxField16 || 2 + n > TRAILER_AT) return COSRet::DATA_LEN_ERROR;
    // The block is zero-filled, which supplies the zeros between the CRC and the trailer.
    WipedBuffer plainBlock(BLOCK_LEN);
    uint8_t* block = plainBlock.data();
    putBe16(block, n);
    std::memcpy(block + 2, body.data(), body.size());
    // The CRC covers the body but not the length word, and is written high byte first straight
    // after the body.
    putBe16(block + 2 + body.size(), crc16_calc(body.data(), body.size()));
    std::memcpy(block + TRAILER_AT, TRAILER, sizeof TRAILER);

    const size_t at = frame.size();
    frame.resize(at + BLOCK_LEN);
    // The whole 512-byte block is encrypted, trailer included; without a key record it is sent
    // plain.
    if (crypt != nullptr) {
        ret = cipher(crypt, block, BLOCK_LEN, frame.data() + at, true);
        if (ret != COSRet::OK) return ret;
    } else {
        std::memcpy(frame.data() + at, block, BLOCK_LEN);
    }
    return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
}

uint32_t CmdProtocal_DiskBlock::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const uint8_t* in,
                                          size_t inLen, CmdSet* answer) {
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    if (!accepts(answer)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    ProtocalParam_Tarn* p = dynamic_cast<ProtocalParam_Tarn*>(param);
    if (in == nullptr || p == nullptr) return COSRet::ARGUMENTBAD;

    // Decryption writes into this copy, so the caller's input stays untouched.
    WipedBuffer plain(in, in + inLen);
    if (crypt != nullptr) {
        if (inLen % kAesBlock != 0) return COSRet::CRYPTO_FAIL;  // not whole cipher blocks: cannot be ours
        // An empty encrypted answer skips the cipher. It then fails the size checks below, unless
        // raw mode stores it as empty data.
        if (inLen > 0) {
            const uint32_t ret = cipher(crypt, in, inLen, plain.data(), false);
            if (ret != COSRet::OK) return ret;
        }
    }
    // Raw mode hands over the decrypted bytes with no head, length or CRC check.
    if (rawMode(p, answer)) return answer->storeInData(plain.data(), plain.size());

    if (plain.size() >= sizeof BUSY_MARKER && std::memcmp(plain.data(), BUSY_MARKER, sizeof BUSY_MARKER) == 0)
        return COSRet::DEV_RESPONSE_PENDING;
    // The 8-byte head and a CRC must be present before the length field in bytes 6-7 is read.
    if (plain.size() < kBlockHead + kCrcLen) return COSRet::RECEIVE_DATA_INVALID;
    const size_t l = be16(plain.data() + 6);
    if (kBlockHead + l + kCrcLen > plain.size()) return COSRet::RECEIVE_DATA_INVALID;
    // Example: L = 3 needs 8+3+2 = 13 bytes, and the CRC in bytes 11-12 covers bytes 0-10. Unlike
    // the request CRC it includes the head; bytes after the CRC are ignored.
    if (be16(plain.data() + kBlockHead + l) != crc16_calc(plain.data(), kBlockHead + l))
        return COSRet::RECEIVE_DATA_INVALID;
    const uint8_t* data = plain.data() + kBlockHead;

    // Data are stored first, then byte 3 goes to m_cmd and byte 5 to m_result; if storing fails,
    // neither is set.
    if (CmdSet_Morvel* m = dynamic_cast<CmdSet_Morvel*>(answer)) {
        const uint32_t ret = m->storeInData(data, l);
        if (ret != COSRet::OK) return ret;
        m->m_cmd = plain[3];
        m->m_result = plain[5];
        return COSRet::OK;
    }
    // A byte-stream answer gets the head and the data, but not the CRC.
    if (answer->isNamed(CMDSET_NAME_BINSTREAM)) return answer->storeInData(plain.data(), kBlockHead + l);
    // A UKeyBin answer gets the data with the status word still inside.
    if (answer->isNamed(CMDSET_NAME_UKEYBIN)) return answer->storeInData(data, l);
    CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(answer);
    if (apdu == nullptr) return COSRet::ARGUMENTBAD;
    // The last two data bytes become m_sw, high byte first, and the rest become response data. L =
    // 2 gives empty data and only a status word.
    if (l < 2) return COSRet::RECEIVE_DATA_INVALID;  // no status word
    const uint32_t ret = apdu->storeInData(data, l - 2);
    if (ret != COSRet::OK) return ret;
    apdu->m_sw = be16(data + l - 2);
    return COSRet::OK;
}

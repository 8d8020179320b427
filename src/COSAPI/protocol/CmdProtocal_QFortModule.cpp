/*
 * Turns module and disk command sets into transport frames made of a length byte, a 16-byte
 * command block and optional data. CmdProtocal_QFortModule picks the write or read block from the
 * parameter record's direction. Its writes carry a module frame, which CmdProtocal_WBFKey builds
 * for SMODULE and which gets a CRC added for SMODULEBIN. Its answers are checked against the body
 * length in bytes 6-7 before they are parsed. CmdProtocal_SimpleDisk builds an FC block from the
 * KVZ set and stores answers unparsed.
 */
#include "CmdProtocal_QFortModule.h"

#include <cstring>

#include "COSCommon.h"
#include "CmdProtocal_WBFKey.h"

// Only the first two bytes are listed; aggregate initialisation makes the other 14 zero.
const uint8_t CmdProtocal_QFortModule::m_writeBlock[BLOCK_LEN] = {0xEF, 0x01};
const uint8_t CmdProtocal_QFortModule::m_readBlock[BLOCK_LEN] = {0xEF, 0x02};

namespace {

constexpr size_t kModuleHead = 8;  // EF 01 FF FF 00 flag N(2)

// length byte | block | data
uint32_t blockFrame(const uint8_t* block, size_t blockLen, const uint8_t* data, size_t dataLen, const uint8_t* tail,
                    size_t tailLen, uint8_t* out, size_t* ioLen) {
    WipedBuffer frame;
    frame.reserve(1 + blockLen + dataLen + tailLen);
    // The length byte is blockLen cut to one byte: 16 gives 0x10 and 2 gives 0x02.
    frame.push_back(static_cast<uint8_t>(blockLen));
    frame.append(block, blockLen);
    frame.append(data, dataLen);
    frame.append(tail, tailLen);
    return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
}

bool qfortSet(const CmdSet* s) { return s->isNamed(CMDSET_NAME_SMODULE) || s->isNamed(CMDSET_NAME_SMODULEBIN); }

}  // namespace

CmdProtocal_QFortModule::CmdProtocal_QFortModule() { m_name = "CmdProtocal_QFortModule"; }

uint16_t CmdProtocal_QFortModule::crc16_calc(const uint8_t* data, size_t len) {
    return CmdProtocal_WBFKey::crc16_calc(data, len);
}

uint32_t CmdProtocal_QFortModule::wrapCmd(const CmdCryptParam* crypt, ProtocalParam* param, const CmdSet* command,
                                          uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    if (!qfortSet(command)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    const ProtocalParam_QFortModule* p = dynamic_cast<const ProtocalParam_QFortModule*>(param);
    if (p == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // Direction 0 sends the read block alone. Only the set's kind has been checked, and its
    // content is not used.
    if (p->direction == 0) return blockFrame(m_readBlock, BLOCK_LEN, nullptr, 0, nullptr, 0, out, ioLen);

    if (command->isNamed(CMDSET_NAME_SMODULEBIN)) {
        const CmdSet_Stream* s = dynamic_cast<const CmdSet_Stream*>(command);
        // The caller's frame must hold the 8-byte header plus at least one byte. The CRC covers
        // offset 8 to the end and is appended high byte first, so a 12-byte frame gives 1 + 16 +
        // 12 + 2 = 31 bytes.
        if (s == nullptr || s->m_data == nullptr || s->m_dataLen <= kModuleHead) return COSRet::ARGUMENTBAD;
        const uint16_t crc = crc16_calc(s->m_data + kModuleHead, s->m_dataLen - kModuleHead);
        const uint8_t tail[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)};
        return blockFrame(m_writeBlock, BLOCK_LEN, s->m_data, s->m_dataLen, tail, sizeof tail, out, ioLen);
    }
    const CmdSet_SModule* s = dynamic_cast<const CmdSet_SModule*>(command);
    if (s == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr)) return COSRet::ARGUMENTBAD;
    // The body is the command byte followed by the data. buildModuleFrame applies the header, the
    // CRC and any encryption from crypt.
    WipedBuffer body(1 + s->m_dataLen);
    body[0] = s->m_cmd;
    if (s->m_dataLen > 0) std::memcpy(body.data() + 1, s->m_data, s->m_dataLen);
    WipedBuffer frame;
    const uint32_t ret = CmdProtocal_WBFKey::buildModuleFrame(crypt, body.data(), body.size(), frame);
    if (ret != COSRet::OK) return ret;
    return blockFrame(m_writeBlock, BLOCK_LEN, frame.data(), frame.size(), nullptr, 0, out, ioLen);
}

uint32_t CmdProtocal_QFortModule::unwrapCmd(const CmdCryptParam* crypt, ProtocalParam* /*param*/, const uint8_t* in,
                                            size_t inLen, CmdSet* answer) {
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    if (!qfortSet(answer)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    // The answer must be longer than the 8-byte header plus the 2-byte CRC.
    if (inLen <= 10) return COSRet::RECEIVE_DATA_INVALID;
    // The body length, read big-endian from bytes 6-7.
    const size_t l = static_cast<size_t>((in[6] << 8) | in[7]);
    if (l > inLen - 10) return COSRet::RECEIVE_DATA_INVALID;  // announces more than arrived
    if (answer->isNamed(CMDSET_NAME_SMODULEBIN)) {
        const uint16_t crc = crc16_calc(in + kModuleHead, l);
        // The CRC sits right after the body at 8 + l and 9 + l, high byte first.
        if (in[kModuleHead + l] != (crc >> 8) || in[kModuleHead + l + 1] != (crc & 0xFF))
            return COSRet::RECEIVE_DATA_INVALID;
        return answer->storeInData(in, inLen - 2);
    }
    CmdSet_SModule* s = dynamic_cast<CmdSet_SModule*>(answer);
    if (s == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer body;
    // Only 8 + l + 2 bytes are passed, so anything after the CRC is not parsed.
    const uint32_t ret = CmdProtocal_WBFKey::parseModuleFrame(crypt, in, kModuleHead + l + 2, body);
    if (ret != COSRet::OK) return ret;
    // The first body byte is the module status, and the rest is the answer data.
    s->m_status = body[0];
    return s->storeInData(body.data() + 1, body.size() - 1);
}

CmdProtocal_SimpleDisk::CmdProtocal_SimpleDisk() { m_name = "CmdProtocal_SimpleDisk"; }

uint32_t CmdProtocal_SimpleDisk::wrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/,
                                         const CmdSet* command, uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    if (!command->isNamed(CMDSET_NAME_KVZ)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    const CmdSet_KVZ* s = dynamic_cast<const CmdSet_KVZ*>(command);
    if (s == nullptr || ioLen == nullptr || (s->m_dataLen > 0 && s->m_data == nullptr) ||
        (s->m_paramsLen > 0 && s->m_params == nullptr))
        return COSRet::ARGUMENTBAD;
    // Params may take at most 14 bytes, so that FC, cmd and the params fit the 16-byte block.
    if (2 + s->m_paramsLen > BLOCK_LEN) return COSRet::DATA_LEN_ERROR;
    // Unlisted elements start at zero, which zero-fills the rest of the block after the params.
    uint8_t block[BLOCK_LEN] = {0xFC, s->m_cmd};
    size_t blockLen = 2;
    if (s->m_paramsLen > 0) {
        std::memcpy(block + 2, s->m_params, s->m_paramsLen);
        // With params the whole block is sent: 3 params give FC cmd p0 p1 p2 plus 11 zeros, after
        // a length byte of 0x10. Without params the frame is 02 FC cmd followed by the data.
        blockLen = BLOCK_LEN;
    }
    return blockFrame(block, blockLen, s->m_data, s->m_dataLen, nullptr, 0, out, ioLen);
}

uint32_t CmdProtocal_SimpleDisk::unwrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* /*param*/,
                                           const uint8_t* in, size_t inLen, CmdSet* answer) {
    if (in == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    if (!answer->isNamed(CMDSET_NAME_KVZ)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    // The whole answer is stored as it arrived, with no length or status checks.
    return answer->storeInData(in, inLen);
}

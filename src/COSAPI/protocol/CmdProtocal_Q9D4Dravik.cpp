/*
 * Builds and checks the Q9D4Dravik frames. wrapCmd serialises an APDU set, or takes a byte-stream
 * set's bytes, and puts a header from the ProtocalParam_Q9D4Dravik record in front of them. It
 * then stamps the checksum and adds the zero fill. unwrapCmd checks the marker, status, length,
 * tag and checksum before it hands the data to the answer set. A recorder shared by the whole
 * process, guarded by one mutex, appends frames as hex to a file once setRecordLogPath has named
 * one.
 */
#include "CmdProtocal_Q9D4Dravik.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "COSCommon.h"
#include "ApduCodec.h"
#include "WipedBuffer.h"

namespace {

const uint8_t kSend[4] = {'S', 'A', 'F', 'E'};
const uint8_t kRecv[4] = {'E', 'F', 'A', 'S'};

// Reads two bytes with the high byte first, which is how every 16-bit header field is laid out.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Function-local statics are built on first call. The recorder holds this mutex across open and
// write, so the path cannot change between them and each line goes out under one path.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::string& logPath() {
    static std::string p;
    return p;
}

}  // namespace

CmdProtocal_Q9D4Dravik::CmdProtocal_Q9D4Dravik() { m_name = "CmdProtocal_Q9D4Dravik"; }

uint16_t CmdProtocal_Q9D4Dravik::calc_checksum(const uint8_t* data, size_t len, bool skipChecksumField) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) {
        // Bytes 10 and 11 hold the checksum itself. The sum wraps at 16 bits at every step, and
        // the result is its complement: bytes summing to 0x1234 give 0xEDCB.
        if (skipChecksumField && (i == 10 || i == 11)) continue;
        sum = (sum + data[i]) & 0xFFFF;
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t CmdProtocal_Q9D4Dravik::calc_checksum(const std::vector<uint8_t>& data, bool skipChecksumField) {
    return calc_checksum(data.data(), data.size(), skipChecksumField);
}

uint32_t CmdProtocal_Q9D4Dravik::statusToCOSRet(uint16_t status) {
    static const uint32_t table[] = {COSRet::OK,       COSRet::COMMAND_INVALID, COSRet::DEV_TIMEOUT,
                                     COSRet::COMMUNICATE_FAIL, COSRet::DEV_BUSY, COSRet::APDU_CASE_INVALID};
    // The status indexes the table directly, so any status at or past its six entries maps to
    // UNKOWN.
    return status < sizeof table / sizeof table[0] ? table[status] : COSRet::UNKOWN;
}

uint32_t CmdProtocal_Q9D4Dravik::wrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* param, const CmdSet* command,
                                         uint8_t* out, size_t* ioLen) {
    if (command == nullptr) return COSRet::ARGUMENTBAD;
    const bool apdu = command->isNamed(CMDSET_NAME_UKEYEX);
    if (!apdu && !command->isNamed(CMDSET_NAME_BINSTREAM)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    const ProtocalParam_Q9D4Dravik* p = dynamic_cast<const ProtocalParam_Q9D4Dravik*>(param);
    if (p == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer data;
    if (apdu) {
        const uint32_t ret = ApduCodec::serialize(command, data);
        if (ret != COSRet::OK) return ret;
    } else {
        const uint8_t* bytes = nullptr;
        size_t len = 0;
        const uint32_t ret = ApduCodec::streamBytes(command, &bytes, &len);
        if (ret != COSRet::OK) return ret;
        if (len > 0) data.assign(bytes, bytes + len);
    }
    if (data.size() > 0xFFFF) return COSRet::DATA_LEN_ERROR;  // the length field has 16 bits
    WipedBuffer frame(HEADER_LEN + data.size());
    std::memcpy(frame.data(), kSend, 4);
    frame[4] = static_cast<uint8_t>(p->tag >> 8);
    frame[5] = static_cast<uint8_t>(p->tag & 0xFF);
    frame[6] = p->frameType[0];
    frame[7] = p->frameType[1];
    frame[8] = static_cast<uint8_t>(data.size() >> 8);
    frame[9] = static_cast<uint8_t>(data.size() & 0xFF);
    if (!data.empty()) std::memcpy(frame.data() + HEADER_LEN, data.data(), data.size());
    // Computed over the header and data before the fill is added, then written into bytes 10 and
    // 11 with the high byte first.
    const uint16_t cks = calc_checksum(frame.data(), frame.size(), false);
    frame[10] = static_cast<uint8_t>(cks >> 8);
    frame[11] = static_cast<uint8_t>(cks & 0xFF);
    // Rounds up to the next multiple of FILL_UNIT. For example, 12 header bytes plus 20 data bytes
    // (32) become 8192, and 8193 becomes 16384.
    frame.resize((frame.size() + FILL_UNIT - 1) / FILL_UNIT * FILL_UNIT, 0);
    return CmdSet_CopyOut(frame.data(), frame.size(), out, ioLen);
}

uint32_t CmdProtocal_Q9D4Dravik::unwrapCmd(const CmdCryptParam* /*crypt*/, ProtocalParam* param, const uint8_t* in,
                                           size_t inLen, CmdSet* answer) {
    const ProtocalParam_Q9D4Dravik* p = dynamic_cast<const ProtocalParam_Q9D4Dravik*>(param);
    if (p == nullptr || in == nullptr) return COSRet::ARGUMENTBAD;
    // A whole 12-byte header must be present. This also keeps inLen - HEADER_LEN below from
    // wrapping.
    if (inLen <= 11) return COSRet::RECEIVE_DATA_INVALID;
    if (answer == nullptr) return COSRet::ARGUMENTBAD;
    const bool apdu = answer->isNamed(CMDSET_NAME_UKEYEX);
    if (!apdu && !answer->isNamed(CMDSET_NAME_BINSTREAM)) return COSRet::PROTOCOL_CMDSET_UNSUPPORT;
    if (std::memcmp(in, kRecv, 4) != 0) return COSRet::RECEIVE_DATA_INVALID;
    // The device status is checked before length and checksum, so an error answer is reported by
    // its own code even when the rest of the frame is not valid.
    const uint32_t status = statusToCOSRet(be16(in + 6));
    if (status != COSRet::OK) return status;
    const size_t l = be16(in + 8);
    // Bytes past 12 + L, such as fill, are ignored and left out of the checksum.
    if (l > inLen - HEADER_LEN) return COSRet::RECEIVE_DATA_INVALID;
    // An APDU answer must carry at least SW1 SW2.
    if (apdu && l < 2) return COSRet::RECEIVE_DATA_INVALID;
    if (!apdu && be16(in + 4) != p->tag) return COSRet::RECEIVE_DATA_INVALID;
    if (calc_checksum(in, HEADER_LEN + l, true) != be16(in + 10)) return COSRet::DEV_CHECKDATA_FAIL;
    if (apdu) return ApduCodec::storeReply(in + HEADER_LEN, l, answer);
    return answer->storeInData(in + HEADER_LEN, l);
}

void CmdProtocal_Q9D4Dravik::setRecordLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(logMutex());
    logPath() = path;
}

int CmdProtocal_Q9D4Dravik::recordLog(const uint8_t* frame, size_t len) {
    if (frame == nullptr) return 0;
    std::lock_guard<std::mutex> lock(logMutex());
    if (logPath().empty()) return 0;
    // O_NOFOLLOW refuses a symlink as the last path component. The file is opened in append mode
    // on every call and closed again before returning.
    const int fd = ::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    WipedBuffer line;  // the frame in hex, PINs and keys included
    line.reserve(len * 2 + 2);
    char hex[3];
    for (size_t i = 0; i < len; ++i) {
        // snprintf writes two digits plus a NUL into hex, and only the two digits are appended.
        std::snprintf(hex, sizeof hex, "%02X", frame[i]);
        line.append(reinterpret_cast<const uint8_t*>(hex), 2);
    }
    line.append(reinterpret_cast<const uint8_t*>("\r\n"), 2);
    const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    // The line goes out in a single write, and a short write counts as nothing written.
    return n == static_cast<ssize_t>(line.size()) ? 1 : 0;
}

/*
 * Implements the two loaders that the header describes. The free functions hold what any script
 * loader can reuse: the progress arithmetic, the line-by-line script loop, and one plaintext
 * stream exchange. DevAPI_WBFFPLoader plugs its sendLine into that loop as a lambda, and checks
 * the module status byte at answer offset 8. DevAPI_WBFFPLoader2 drives apdu in a fixed order:
 * begin, one padded and summed block per 4096 bytes, end, finish. Every update first checks the
 * binding and then the parser before anything is sent.
 */
#include "DevAPI_WBFFPLoader.h"

#include <cstring>

#include "BaseAPIEx_WBFKey.h"
#include "CmdSet.h"
#include "CommUtil.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "ProtocalParam.h"

size_t WBFLoader_Progress(size_t offset, size_t len) {
    // An empty image has nothing to divide: nothing of it is done yet.
    if (len == 0) return 0;
    // Computed in double so that offset * 100 cannot overflow size_t on large images. For example,
    // offset 8192 of len 10000 gives 81.92, which is truncated to 81. Any offset at or past len
    // reports 100.
    const double percent = static_cast<double>(offset) * 100.0 / static_cast<double>(len);
    return percent >= 100.0 ? 100 : static_cast<size_t>(percent);
}

void WBFLoader_Report(ProgressCallback cb, void* cbArg, size_t percent) {
    if (cb != nullptr) cb(cbArg, percent);
}

uint32_t WBFLoader_RunScript(const uint8_t* image, size_t len, ProgressCallback cb, void* cbArg,
                             const WBFLoader_LineSender& sendLine) {
    // A null image with length 0 is allowed: the loop finds no LF, so it reports 0 and then 100
    // and sends nothing.
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;
    constexpr size_t kMaxChars = DevAPI_WBFFPLoader::MAX_LINE_CHARS;
    // One extra char holds the terminator that String2Hex reads. Two digits decode to one byte, so
    // bytes needs half of kMaxChars.
    char text[kMaxChars + 1];
    uint8_t bytes[kMaxChars / 2];
    size_t pos = 0;
    for (;;) {
        // Reported before the line is examined, so the final pass (the one that ends the script)
        // also reports its offset before the closing 100.
        WBFLoader_Report(cb, cbArg, WBFLoader_Progress(pos, len));
        // The next LF; a NUL (or the end of the image) before it ends the script.
        size_t lf = pos;
        while (lf < len && image[lf] != '\n' && image[lf] != '\0') ++lf;
        size_t lineLen = lf - pos;
        // The CR is dropped before the empty test below, so a line that is only CR LF counts as
        // empty and ends the script. For example, in "0A1B\r\n\n" the first line is 4 digits and
        // the second is empty.
        if (lf < len && image[lf] == '\n' && lineLen > 0 && image[lf - 1] == '\r') --lineLen;
        // A trailing fragment without an LF, or one cut by a NUL, ends the script without being
        // sent and without an error.
        if (lf >= len || image[lf] != '\n' || lineLen == 0) break;
        // The length check comes after the end tests, so only complete LF-terminated lines are
        // measured. Nothing from a rejected line is sent.
        if (lineLen > kMaxChars) return COSRet::DATA_LEN_ERROR;

        std::memcpy(text, image + pos, lineLen);
        text[lineLen] = '\0';
        // n starts as the capacity of bytes. The value it holds after the call is the length
        // handed to sendLine.
        size_t n = sizeof(bytes);
        uint32_t rv = CommUtil_String2Hex(text, bytes, &n);
        if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
        rv = sendLine(bytes, n);
        if (rv != COSRet::OK) return rv;
        // Skips past the LF, so any dropped CR is skipped with it.
        pos = lf + 1;
    }
    WBFLoader_Report(cb, cbArg, 100);
    return COSRet::OK;
}

uint32_t WBFLoader_SendStream(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                              CmdSet_Stream& command, CmdSet& answer, const uint8_t* bytes, size_t n) {
    ProtocalParam_WBFKey param;
    uint32_t rv = command.compose(bytes, n);
    if (rv != COSRet::OK) return rv;
    // Resets the answer's buffer before the exchange so the reply goes into a fresh buffer and not
    // a previous one.
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    return binding->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
}

namespace {

// The device-information rules shared by both loaders: binding, parser,
// record and support mask, in that order.
uint32_t checkInfoRequest(const void* binding, bool hasParser, const _COSAPI_DevInfo* info, uint32_t flags,
                          uint32_t mask) {
    if (binding == nullptr) return COSRet::BASEAPI_INVALID;
    if (!hasParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    // Runs last, so a null binding, parser or record is reported before an unsupported flag. With
    // mask 0, any nonzero flag fails here.
    if ((flags & ~mask) != 0) return COSRet::NOT_SUPPORTED;
    return COSRet::OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// DevAPI_WBFFPLoader

uint32_t DevAPI_WBFFPLoader::getDeviceInfo(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint32_t flags,
                                           _COSAPI_DevInfo* info) {
    // Mask 0 leaves nothing to read: the call only validates the request, so only flags 0 succeeds
    // and nothing is sent.
    return checkInfoRequest(m_baseAPI, m_recvParser != nullptr, info, flags, 0);
}

uint32_t DevAPI_WBFFPLoader::sendLine(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n) {
    CmdSet_BinStream command;
    CmdSet_BinStream answer;
    const uint32_t rv = WBFLoader_SendStream(m_baseAPI, handle, ctx, command, answer, bytes, n);
    if (rv != COSRet::OK) return rv;
    // A reply too short to hold a module status byte is no success.
    if (answer.m_inData == nullptr || answer.m_inLen <= STATUS_OFFSET) return COSRet::RECEIVE_DATA_INVALID;
    return RecvParser_SModule::receiveData2COSRet(answer.m_inData[STATUS_OFFSET]);
}

uint32_t DevAPI_WBFFPLoader::updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                               size_t len, ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    return WBFLoader_RunScript(image, len, cb, cbArg,
                               [&](const uint8_t* bytes, size_t n) { return sendLine(handle, ctx, bytes, n); });
}

uint32_t DevAPI_WBFFPLoader::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                         uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_MODULE, in, inLen, out, ioOutLen);
}

uint32_t DevAPI_WBFFPLoader::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                           const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, type, in, inLen, out, ioOutLen);
}

// ---------------------------------------------------------------------------
// DevAPI_WBFFPLoader2

namespace {
// Instruction bytes of the binary loader's APDUs.
constexpr uint8_t kInsSerial = 0x30;
constexpr uint8_t kInsVersion = 0x31;
constexpr uint8_t kInsUpdate = 0x32;
constexpr uint8_t kInsFinish = 0x33;
constexpr uint8_t kInsClear = 0x4F;
// P1 values that select the update stage: begin, one block, end.
constexpr uint8_t kP1Begin = 0x00;
constexpr uint8_t kP1Block = 0x01;
constexpr uint8_t kP1End = 0x02;
}  // namespace

uint16_t DevAPI_WBFFPLoader2::calc_add_sum(const uint8_t* data, size_t len) {
    uint16_t sum = 0;
    // Wraps modulo 65536. For example, a block of 4096 bytes of 0xFF sums to 1044480, which stores
    // as 0xF000.
    for (size_t i = 0; i < len; ++i) sum = static_cast<uint16_t>(sum + data[i]);
    return sum;
}

uint32_t DevAPI_WBFFPLoader2::apdu(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1,
                                   const uint8_t* data, size_t len, std::vector<uint8_t>* answerOut) {
    ProtocalParam_WBFKey param;
    CmdSet_UKeyEx2 command;
    CmdSet_UKeyEx2 answer;
    // With data, the Lc form is used; without data, the Le 0 form is used, which asks for any
    // answer bytes.
    uint32_t rv = data != nullptr ? command.compose(0x00, ins, p1, 0x00, data, len)
                                  : command.compose(0x00, ins, p1, 0x00, static_cast<size_t>(0));
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    rv = RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    if (rv != COSRet::OK) return rv;
    // Answer data is copied only after the status word has already reported success.
    if (answerOut != nullptr) answerOut->assign(answer.m_inData, answer.m_inData + answer.m_inLen);
    return COSRet::OK;
}

uint32_t DevAPI_WBFFPLoader2::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                            _COSAPI_DevInfo* info) {
    uint32_t rv = checkInfoRequest(m_baseAPI, m_recvParser != nullptr, info, flags, SUPPORTED_DEVINFO);
    if (rv != COSRet::OK) return rv;
    std::vector<uint8_t> answer;
    if (flags & COSAPI_DEVINFO_SERIALNUMBER) {
        rv = apdu(handle, ctx, kInsSerial, 0, nullptr, 0, &answer);
        if (rv != COSRet::OK) return rv;
        if (answer.size() < SERIAL_MIN_LEN) return COSRet::RECEIVE_DATA_INVALID;
        // The serial field is zeroed first, so bytes past the 9 copied are 0. Answer bytes beyond
        // 9 are dropped.
        std::memset(info->pbSerialNumber, 0, sizeof(info->pbSerialNumber));
        std::memcpy(info->pbSerialNumber, answer.data(), SERIAL_MIN_LEN);
    }
    if (flags & COSAPI_DEVINFO_COSVERSION) {
        // The answer vector is reused: assign replaces the serial reply with the version reply.
        rv = apdu(handle, ctx, kInsVersion, 0, nullptr, 0, &answer);
        if (rv != COSRet::OK) return rv;
        if (answer.size() < VERSION_MIN_LEN) return COSRet::RECEIVE_DATA_INVALID;
        // Only the first 4 bytes of pbCOSVersion are written; the rest of it is left as it was.
        std::memcpy(info->pbCOSVersion, answer.data(), VERSION_MIN_LEN);
    }
    return COSRet::OK;
}

uint32_t DevAPI_WBFFPLoader2::writeBlock(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                         size_t offset, std::vector<uint8_t>& buf) {
    // The block size is the remaining length capped at 4096. For example, with len 10000 and
    // offset 8192, n is 1808 and 2288 bytes of 0xFF follow.
    const size_t n = len - offset < BLOCK_SIZE ? len - offset : BLOCK_SIZE;
    std::memcpy(buf.data(), image + offset, n);
    if (n < BLOCK_SIZE) std::memset(buf.data() + n, 0xFF, BLOCK_SIZE - n);
    // The sum covers the 0xFF padding too, and is stored high byte first in the two bytes after
    // the block.
    const uint16_t sum = calc_add_sum(buf.data(), BLOCK_SIZE);
    buf[BLOCK_SIZE] = static_cast<uint8_t>(sum >> 8);
    buf[BLOCK_SIZE + 1] = static_cast<uint8_t>(sum & 0xFF);
    return apdu(handle, ctx, kInsUpdate, kP1Block, buf.data(), buf.size(), nullptr);
}

uint32_t DevAPI_WBFFPLoader2::updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                                size_t len, ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;

    // Begin is sent even for an empty image. In that case no block follows, then end and finish.
    uint32_t rv = apdu(handle, ctx, kInsUpdate, kP1Begin, nullptr, 0, nullptr);
    if (rv != COSRet::OK) return rv;
    // One buffer for every block: 4096 bytes and the two sum bytes.
    std::vector<uint8_t> buf(BLOCK_SIZE + 2);
    // For len 10000 the offsets are 0, 4096 and 8192, reporting 0, 40 and 81.
    for (size_t offset = 0; offset < len; offset += BLOCK_SIZE) {
        WBFLoader_Report(cb, cbArg, WBFLoader_Progress(offset, len));
        rv = writeBlock(handle, ctx, image, len, offset, buf);
        if (rv != COSRet::OK) return rv;
    }
    rv = apdu(handle, ctx, kInsUpdate, kP1End, nullptr, 0, nullptr);
    if (rv != COSRet::OK) return rv;
    rv = apdu(handle, ctx, kInsFinish, 0, nullptr, 0, nullptr);
    if (rv != COSRet::OK) return rv;
    WBFLoader_Report(cb, cbArg, 100);
    return COSRet::OK;
}

uint32_t DevAPI_WBFFPLoader2::clearCOS(void* handle, _cosDeviceContext* ctx) { return clearLoaderCOS(handle, ctx); }

uint32_t DevAPI_WBFFPLoader2::clearLoaderCOS(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    ProtocalParam_WBFKey param;
    CmdSet_UKeyEx2 command;
    CmdSet_UKeyEx2 answer;  // status word only: no answer buffer
    uint32_t rv = command.compose(0x00, kInsClear, 0x00, 0x00);
    if (rv != COSRet::OK) return rv;
    // Unlike every other command here, this exchange passes the binding's m_cryptInUse as its key.
    // Only the status word is checked.
    rv = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SKF::receiveData2COSRet(answer.m_sw);
}

uint32_t DevAPI_WBFFPLoader2::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                          uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_MODULE, in, inLen, out, ioOutLen);
}

// The type is ignored: every call goes as a raw stream.
uint32_t DevAPI_WBFFPLoader2::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE /*type*/,
                                            const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_RAWSTREAM, in, inLen, out, ioOutLen);
}

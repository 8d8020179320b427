/*
 * Firmware loaders and raw pass-throughs for devices without device information. The vendor-class
 * USB devices hand each command to SModule_PassThrough. The Egis boot loader sends hello, prepare,
 * the image blocks and finish through WBFLoader_SendStream, and command() requires every answer
 * except finish's to begin 00 00. The CCID loader takes the lock, resets the reader, then runs the
 * image as a hex script through WBFLoader_RunScript, one case-3 APDU per decoded line. The HID
 * record loaders walk back-to-back APDU records and send each as a little-endian extended APDU;
 * both loaders report progress through WBFLoader_Report.
 */
#include "DevAPI_FPLoaders.h"

#include <cstring>
#include <vector>

#include "DevAPI_WBFFPLoader.h"
#include "DevAPI_WBFMOCFPModule.h"

namespace {

// Egis boot-ROM commands.
constexpr uint8_t kEgisHello[] = {0x10};
// Sent as given, the same for every image; nothing in it is built from the image or its length.
constexpr uint8_t kEgisPrepare[] = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
// Byte 0 of every block header; bytes 1-4 take the address, byte 5 the flag, bytes 6-7 the length.
constexpr uint8_t kEgisWriteBlock = 0x21;
constexpr uint8_t kEgisBlockFlag = 0x01;
constexpr uint8_t kEgisFinish[] = {0x12, 0x01};

// Writes the low `width` bytes of v, least significant first: v 0x80001000 with width 4 gives 00
// 10 00 80; higher bytes are dropped.
void putLe(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Vendor-class USB devices

uint32_t DevAPI_USBRawDevice::getSupportedDevInfo(uint32_t* mask) {
    // Mask 0: no device-information flag is offered by these devices.
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = 0;
    return COSRet::OK;
}

uint32_t DevAPI_USBRawDevice::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                            const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // The type goes to SModule_PassThrough unchanged, so that function decides which command-set
    // types are served.
    return SModule_PassThrough(m_baseAPI, handle, ctx, type, in, inLen, out, ioOutLen);
}

uint32_t DevAPI_USBEgisBootLoader::getDeviceInfo(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint32_t flags,
                                                 _COSAPI_DevInfo* info) {
    // The binding is checked first, so a missing binding wins over a null info.
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    // Nothing is read from the device; flags 0 succeeds, any set flag is NOT_SUPPORTED.
    return flags == 0 ? COSRet::OK : COSRet::NOT_SUPPORTED;
}

uint32_t DevAPI_USBEgisBootLoader::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                                               size_t inLen, uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_MODULE, in, inLen, out, ioOutLen);
}

uint32_t DevAPI_USBEgisBootLoader::command(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n) {
    CmdSet_PureBinStream request;
    CmdSet_PureBinStream answer;
    // The helper composes the raw request from the bytes and fills the answer; a transport failure
    // is returned before the answer is looked at.
    const uint32_t rv = WBFLoader_SendStream(m_baseAPI, handle, ctx, request, answer, bytes, n);
    if (rv != COSRet::OK) return rv;
    // Only the answer's own bytes are examined: a shorter answer is no 00 00.
    if (answer.m_inData == nullptr || answer.m_inLen < 2 || answer.m_inData[0] != 0x00 || answer.m_inData[1] != 0x00)
        return COSRet::DEV_RUN_COMMAND_FAIL;
    return COSRet::OK;
}

uint32_t DevAPI_USBEgisBootLoader::downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                               size_t len, ProgressCallback cb, void* cbArg) {
    return downloadFPModuleCOS(handle, ctx, image, len, cb, cbArg);
}

uint32_t DevAPI_USBEgisBootLoader::downloadFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                                       size_t len, ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // A null image with length 0 passes and is sent as one empty block.
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;

    // Progress 0 is reported before anything is sent.
    WBFLoader_Report(cb, cbArg, 0);
    uint32_t rv = command(handle, ctx, kEgisHello, sizeof(kEgisHello));
    if (rv != COSRet::OK) return rv;
    rv = command(handle, ctx, kEgisPrepare, sizeof(kEgisPrepare));
    if (rv != COSRet::OK) return rv;

    // One buffer for every block: the header, then the block's bytes.
    std::vector<uint8_t> block(BLOCK_HEADER_LEN + BLOCK_SIZE);
    // Bytes 0 and 5 are the same for every block, so they are set once; bytes 8-9 stay 00 from the
    // zero-filled vector.
    block[0] = kEgisWriteBlock;
    block[5] = kEgisBlockFlag;
    uint64_t address = FIRST_BLOCK_ADDRESS;
    size_t offset = 0;
    // Full blocks, then the rest (an empty block when nothing is left).
    for (;;) {
        // Example: a 10000-byte image sends 4096 bytes at 0x80000000, 4096 at 0x80001000, then
        // 1808 at 0x80002000 and stops; an 8192-byte image sends two full blocks and then a
        // length-0 block at 0x80002000.
        const size_t n = len - offset < BLOCK_SIZE ? len - offset : BLOCK_SIZE;
        putLe(block.data() + 1, address, 4);
        // n is at most 4096, so it fits the two length bytes.
        putLe(block.data() + 6, n, 2);
        if (n > 0) std::memcpy(block.data() + BLOCK_HEADER_LEN, image + offset, n);
        // Only the header and the n bytes are sent; the rest of the buffer can still hold the
        // previous block's data.
        rv = command(handle, ctx, block.data(), BLOCK_HEADER_LEN + n);
        if (rv != COSRet::OK) return rv;
        if (n < BLOCK_SIZE) break;
        address += BLOCK_SIZE;
        offset += BLOCK_SIZE;
        // Reported only after a full block; the short last block is followed by the final 100.
        WBFLoader_Report(cb, cbArg, WBFLoader_Progress(offset, len));
    }

    // The boot ROM starts the image on finish; its answer says nothing more.
    (void)command(handle, ctx, kEgisFinish, sizeof(kEgisFinish));
    WBFLoader_Report(cb, cbArg, 100);
    return COSRet::OK;
}

uint32_t DevAPI_USBDownloadTool::getDeviceInfo(void* /*handle*/, _cosDeviceContext* /*ctx*/, uint32_t /*flags*/,
                                               _COSAPI_DevInfo* /*info*/) {
    // Always NOT_SUPPORTED, whatever the flags or info.
    return COSRet::NOT_SUPPORTED;
}

uint32_t DevAPI_USBDownloadTool::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                             uint8_t* out, size_t* ioOutLen) {
    return SModule_PassThrough(m_baseAPI, handle, ctx, COSAPI_CMDSET_RAWSTREAM, in, inLen, out, ioOutLen);
}

// ---------------------------------------------------------------------------
// CCID loader

uint32_t DevAPI_CCIDFPLoader::initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath, size_t len) {
    // The lock first; a failure there skips the reader reset.
    uint32_t rv = DevAPI_APDULoader::initdevice(handle, ctx, devPath, len);
    if (rv != COSRet::OK) return rv;
    size_t atrLen = 0;  // the answer to reset is not kept
    return m_baseAPI->resetReader(handle, ctx, nullptr, &atrLen);
}

uint32_t DevAPI_CCIDFPLoader::downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                          ProgressCallback cb, void* cbArg) {
    // Unlike the other loaders, a null image is refused even with length 0.
    if (image == nullptr) return COSRet::ARGUMENTBAD;
    return downloadCOSFile(handle, ctx, image, len, cb, cbArg);
}

uint32_t DevAPI_CCIDFPLoader::sendLine(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n) {
    // A line without its Lc byte, or with an Lc past its end, is no APDU.
    if (n < LINE_HEADER_LEN) return COSRet::ARGUMENTBAD;
    // Byte 4 of the decoded line is the Lc.
    const size_t lc = bytes[LINE_HEADER_LEN - 1];
    // Example: an 8-byte line with Lc 3 sends CLA INS P1 P2 and three data bytes; with Lc 4 it is
    // ARGUMENTBAD, nothing sent for it.
    if (lc > n - LINE_HEADER_LEN) return COSRet::ARGUMENTBAD;
    return sendApdu<CmdSet_UKey>(handle, ctx, bytes, bytes + LINE_HEADER_LEN, lc);
}

uint32_t DevAPI_CCIDFPLoader::downloadCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                              size_t len, ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Both checks come before the script is parsed, so nothing is sent on failure.
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // WBFLoader_RunScript decodes the lines and calls sendLine for each; a failing line's code
    // ends the run.
    return WBFLoader_RunScript(image, len, cb, cbArg,
                               [&](const uint8_t* bytes, size_t n) { return sendLine(handle, ctx, bytes, n); });
}

// ---------------------------------------------------------------------------
// HID record loaders

template <class Param>
uint32_t DevAPI_HIDRecordLoader<Param>::updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                                  size_t len, ProgressCallback cb, void* cbArg, int mode) {
    // Only the image mode is accepted; nothing is sent for another mode.
    if (mode != COSAPI_UPDATECOS_MODE_IMAGE) return COSRet::ARGUMENTBAD;
    return updateFPModuleCOS(handle, ctx, image, len, cb, cbArg);
}

template <class Param>
uint32_t DevAPI_HIDRecordLoader<Param>::updateFPModuleCOS(void* handle, _cosDeviceContext* ctx,
                                                          const uint8_t* image, size_t len, ProgressCallback cb,
                                                          void* cbArg) {
    if (this->m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!this->m_recvParser) return COSRet::RECVPARSER_INVALID;
    // A null image with length 0 passes, sends nothing and reports 0 never, only 100.
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;

    for (size_t offset = 0; offset < len;) {
        // Progress is reported before each record, from the bytes already sent.
        WBFLoader_Report(cb, cbArg, WBFLoader_Progress(offset, len));
        // A record cut short by the end of the image is not sent.
        const size_t left = len - offset;
        if (left < RECORD_HEADER_LEN) return COSRet::ARGUMENTBAD;
        const uint8_t* record = image + offset;
        // Lc is bytes 5-6, low byte first; byte 4 is skipped. Example: 80 D0 00 00 00 10 00 gives
        // Lc 16, a 23-byte record.
        const size_t lc = static_cast<size_t>(record[5]) | (static_cast<size_t>(record[6]) << 8);
        // The check uses the bytes left after the header, so the sum in the next step cannot run
        // past the image.
        if (lc > left - RECORD_HEADER_LEN) return COSRet::ARGUMENTBAD;
        const uint32_t rv =
            this->template sendApdu<CmdSet_UKeyEx_LittleEndian>(handle, ctx, record, record + RECORD_HEADER_LEN, lc);
        if (rv != COSRet::OK) return rv;
        // Records are back to back: the next header starts right after this one's data.
        offset += RECORD_HEADER_LEN + lc;
    }
    WBFLoader_Report(cb, cbArg, 100);
    return COSRet::OK;
}

// Instantiated for the two report framings that the e-wallet and lock loaders use.
template class DevAPI_HIDRecordLoader<ProtocalParam_HIDKey>;
template class DevAPI_HIDRecordLoader<ProtocalParam_NR471>;

/*
 * Drives the fingerprint disk's boot loader through KVZ commands: out() sends a command with
 * optional data and in() sends one and reads a bounded answer, both over the binding with
 * simple-disk protocol parameters. initdevice opens the binding's mutex and then checks the
 * loader's handshake answer against a fixed vendor value. Image updates erase flash sectors, write
 * each image in CHUNK-sized pieces and only then switch the controller to the user COS.
 * readFileData is a two-call helper that first reports a file's size and then reads the whole
 * file.
 */
#include "DevAPI_FPDiskLoader.h"

#include <cstring>
#include <vector>

#include "BaseAPIEx_QFortModule.h"
#include "CmdSet.h"
#include "ProtocalParam.h"
#include "VendorConstants.h"

namespace {
constexpr uint8_t kHandshake = 0xC0;
constexpr uint8_t kSwitchToUser = 0xC1;
constexpr uint8_t kErase = 0xC3;
constexpr uint8_t kReadRecord = 0xC4;
constexpr uint8_t kWrite = 0xC5;

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

uint32_t DevAPI_FPDiskLoader::out(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* params,
                                  size_t paramsLen, const uint8_t* data, size_t dataLen) {
    // CmdSet_KVZ::compose builds the frame from the command byte, its parameter bytes and the
    // optional data; a compose failure is returned before anything is sent.
    CmdSet_KVZ command;
    uint32_t rv = command.compose(cmd, params, paramsLen, data, dataLen);
    if (rv != COSRet::OK) return rv;
    ProtocalParam_SimpleDisk param;
    return m_baseAPI->sendOutput(handle, ctx, nullptr, nullptr, &param, &command);
}

uint32_t DevAPI_FPDiskLoader::in(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* params,
                                 size_t paramsLen, size_t readLen, uint8_t* answer, size_t* answerLen) {
    CmdSet_KVZ command;
    uint32_t rv = command.compose(cmd, params, paramsLen, nullptr, 0);
    // resetInData clears the command's receive area before sendInput fills it.
    if (rv == COSRet::OK) rv = command.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_SimpleDisk param;
    // readLen tells the transport how many bytes to read back.
    param.readLen = readLen;
    rv = m_baseAPI->sendInput(handle, ctx, nullptr, nullptr, &param, &command);
    if (rv != COSRet::OK) return rv;
    // Never more than was asked for.
    const size_t n = command.m_inLen < readLen ? command.m_inLen : readLen;
    if (n > 0) std::memcpy(answer, command.m_inData, n);
    *answerLen = n;
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskLoader::getSupportedDevInfo(uint32_t* mask) {
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = COSAPI_DEVINFO_SERIALNUMBER;
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskLoader::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                            _COSAPI_DevInfo* info) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    if ((flags & ~COSAPI_DEVINFO_SERIALNUMBER) != 0) return COSRet::NOT_SUPPORTED;
    if ((flags & COSAPI_DEVINFO_SERIALNUMBER) == 0) return COSRet::OK;
    // The layout is a little-endian 16-bit length then a little-endian 32-bit address, as
    // downloadCOSFile builds it: 0x0020 is 32 bytes and 00 90 07 00 is address 0x00079000.
    static const uint8_t kParams[6] = {0x20, 0x00, 0x00, 0x90, 0x07, 0x00};  // 32 bytes at 0x79000
    uint8_t record[SERIAL_RECORD_LEN];
    size_t n = 0;
    uint32_t rv = in(handle, ctx, kReadRecord, kParams, sizeof kParams, sizeof record, record, &n);
    if (rv != COSRet::OK) return rv;
    // The field is cleared once the read succeeds, so every later failure leaves it empty instead
    // of stale.
    std::memset(info->pbSerialNumber, 0, sizeof info->pbSerialNumber);
    if (n == 0) return COSRet::RECEIVE_DATA_INVALID;
    // The record's first byte is the number's length and the digits follow it.
    const size_t len = record[0];
    // The number and its terminating zero must fit the 32-byte field.
    if (len >= sizeof info->pbSerialNumber) return COSRet::BUFFER_TOO_SMALL;
    // For example a length byte of 10 needs at least 11 bytes received: the length byte plus ten
    // digits.
    if (len + 1 > n) return COSRet::RECEIVE_DATA_INVALID;  // a record shorter than it says
    std::memcpy(info->pbSerialNumber, record + 1, len);
    info->pbSerialNumber[len] = 0;
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskLoader::initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // The handshake needs the mutex, so initCommunicateMutex must come first and its failure stops
    // initdevice.
    const uint32_t rv = m_baseAPI->initCommunicateMutex(name, len);
    if (rv != COSRet::OK) return rv;
    return handshake(handle, ctx);
}

uint32_t DevAPI_FPDiskLoader::handshake(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Parameters 04 00 followed by the three letters and a zero.
    static const uint8_t kParams[6] = {0x04, 0x00, 'K', 'V', 'Z', 0x00};
    uint8_t answer[kDiskLoaderHandshakeLen];
    size_t n = 0;
    const uint32_t rv = in(handle, ctx, kHandshake, kParams, sizeof kParams, sizeof answer, answer, &n);
    if (rv != COSRet::OK) return rv;
    const uint8_t* expected = vendorLoaderSecrets().diskHandshake;
    // A short answer fails as well as a differing one, because the byte count is checked before
    // the contents.
    if (n != sizeof answer || std::memcmp(answer, expected, sizeof answer) != 0) return COSRet::DEV_AUTH_FAIL;
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskLoader::eraseFlashData(void* handle, _cosDeviceContext* ctx, uint32_t address) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    uint8_t params[8] = {};
    // Bytes 2 to 5 hold the address in little-endian order and the rest stay zero, so 0x00079000
    // becomes 00 00 00 90 07 00 00 00.
    putLe32(params + 2, address);
    return out(handle, ctx, kErase, params, sizeof params, nullptr, 0);
}

uint32_t DevAPI_FPDiskLoader::switchToUserCOS(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    static const uint8_t kParams[4] = {};
    return out(handle, ctx, kSwitchToUser, kParams, sizeof kParams, nullptr, 0);
}

uint32_t DevAPI_FPDiskLoader::clearUserCOS(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // The same erase command with a zero address and byte 6 set.
    static const uint8_t kParams[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    return out(handle, ctx, kErase, kParams, sizeof kParams, nullptr, 0);
}

uint32_t DevAPI_FPDiskLoader::clearCOS(void* handle, _cosDeviceContext* ctx) { return clearUserCOS(handle, ctx); }

uint32_t DevAPI_FPDiskLoader::downloadCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                              uint32_t address) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;
    // Each pass sends at most CHUNK bytes and the last pass sends the remainder; an empty image
    // sends nothing and returns OK.
    for (size_t k = 0; k < len; k += CHUNK) {
        const size_t n = len - k < CHUNK ? len - k : CHUNK;
        // Bytes 0 and 1 are the chunk length, low byte first; bytes 2 to 5, filled next, are the
        // chunk's target address.
        uint8_t params[6] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
        // The target moves with the offset k, so each chunk lands right after the one before it.
        putLe32(params + 2, static_cast<uint32_t>(address + k));
        const uint32_t rv = out(handle, ctx, kWrite, params, sizeof params, image + k, n);
        if (rv != COSRet::OK) return rv;
    }
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskLoader::updateCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                            uint32_t address, ProgressCallback /*cb*/, void* /*cbArg*/) {
    return downloadCOSFile(handle, ctx, image, len, address);
}

uint32_t DevAPI_FPDiskLoader::downloadCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*image*/,
                                          size_t /*len*/, ProgressCallback /*cb*/, void* /*cbArg*/) {
    // Whole-COS downloads and updates are refused here; images go through updateCOSImages or
    // downloadCOSImages.
    return COSRet::ARGUMENTBAD;
}

uint32_t DevAPI_FPDiskLoader::updateCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*image*/,
                                        size_t /*len*/, ProgressCallback /*cb*/, void* /*cbArg*/, int /*mode*/) {
    return COSRet::ARGUMENTBAD;
}

namespace {
bool imagesPresent(const FPDiskImage* images, size_t count, size_t want) {
    // The count must equal the expected number exactly, and each entry needs data, though its
    // length may be zero.
    if (images == nullptr || count != want) return false;
    for (size_t i = 0; i < count; ++i)
        if (images[i].data == nullptr) return false;
    return true;
}
}  // namespace

uint32_t DevAPI_FPDiskLoader::updateCOSImages(void* handle, _cosDeviceContext* ctx, const FPDiskImage* images,
                                              size_t count, ProgressCallback cb, void* cbArg, int mode) {
    // The mode and the images are checked before the binding, so a bad request returns ARGUMENTBAD
    // even when no binding is set.
    if (mode != UPDATE_MODE || !imagesPresent(images, count, UPDATE_IMAGES)) return COSRet::ARGUMENTBAD;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Every erase comes before any write, and each loop stops at the first failing call.
    uint32_t rv = eraseFlashData(handle, ctx, ERASE_FIRST);
    for (uint32_t a = 0; rv == COSRet::OK && a <= ERASE_LAST; a += SECTOR) rv = eraseFlashData(handle, ctx, a);
    for (size_t i = 0; rv == COSRet::OK && i < count; ++i)
        rv = updateCOSFile(handle, ctx, images[i].data, images[i].len, images[i].address, cb, cbArg);
    if (rv != COSRet::OK) return rv;
    // The switch to the user COS is sent only after every image has been written, so an update
    // that fails never sends it.
    return switchToUserCOS(handle, ctx);
}

uint32_t DevAPI_FPDiskLoader::downloadCOSImages(void* handle, _cosDeviceContext* ctx, const FPDiskImage* images,
                                                size_t count) {
    if (!imagesPresent(images, count, DOWNLOAD_IMAGES)) return COSRet::ARGUMENTBAD;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Unlike updateCOSImages, nothing is erased first: the images are written straight to their
    // addresses.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t rv = downloadCOSFile(handle, ctx, images[i].data, images[i].len, images[i].address);
        if (rv != COSRet::OK) return rv;
    }
    return switchToUserCOS(handle, ctx);
}

uint32_t DevAPI_FPDiskLoader::readFileData(FILE* file, uint8_t* buf, size_t* ioLen) {
    if (file == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    // The size comes from seeking to the end and reading the position; the position then goes back
    // to the start for the read.
    if (std::fseek(file, 0, SEEK_END) != 0) return COSRet::ARGUMENTBAD;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return COSRet::ARGUMENTBAD;
    const size_t n = static_cast<size_t>(size);
    if (buf == nullptr) {
        *ioLen = n;
        return COSRet::OK;
    }
    if (*ioLen < n) {
        *ioLen = n;
        return COSRet::BUFFER_TOO_SMALL;
    }
    // A short read is an error, and the file position is left after the bytes that were read.
    if (std::fread(buf, 1, n, file) != n) return COSRet::ARGUMENTBAD;
    *ioLen = n;
    return COSRet::OK;
}

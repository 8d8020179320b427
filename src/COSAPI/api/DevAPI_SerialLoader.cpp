/*
 * Firmware loaders for serial fingerprint modules, built on three serial bindings. The base keeps
 * the binding, the reply parser, the device-information mask and the pass-through sets; its
 * updateCOS accepts only image mode, checks the arguments and hands the image to the subclass's
 * updateImage. The block loader encrypts the image block by block under a key unwrapped from the
 * vendor secrets and closes with a SHA-256 trailer. The FP loader forwards records already framed
 * in the image. The M517 loader skips the records the module reports as held, sends the rest over
 * its own module binding, and in downloadCOS sends text lines over the line protocol.
 */
#include "DevAPI_SerialLoader.h"

#include <openssl/crypto.h>

#include <cstring>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_SerialWDL.h"
#include "CommUtil.h"
#include "DevAPI_WBFFPLoader.h"
#include "VendorConstants.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

using namespace SerialLoaderCmd;

// Every sub-command starts with these seven bytes: SUB, the sub-command and five more. This is
// also the length of each block head in the block loader.
constexpr size_t kSubLen = 7;  // E0 xx and five more bytes
// SHA-256 digest size, used for the trailer.
constexpr size_t kDigestLen = 32;
// One Triple-DES block; the block buffer keeps this much extra room for the padding a block can
// gain.
constexpr size_t kTdesBlock = 8;

// Progress is reported as WBFLoader_Progress(done, len) before each step, and only when a callback
// is given.
void report(ProgressCallback cb, void* arg, size_t done, size_t len) {
    if (cb != nullptr) cb(arg, WBFLoader_Progress(done, len));
}

// 100 is reported only after every step succeeded; a failing step returns without it.
void reportDone(ProgressCallback cb, void* arg) {
    if (cb != nullptr) cb(arg, 100);
}

// EE with sub-command E0 `sub` and five zero bytes.
template <class B>
uint32_t subCommand(B* binding, void* handle, _cosDeviceContext* ctx, uint8_t sub, std::vector<uint8_t>* answer) {
    const uint8_t data[kSubLen] = {SUB, sub, 0, 0, 0, 0, 0};
    // The answer pointer is passed on to Binding_ModuleCommand, and callers read the reply from it
    // afterwards; the block loader's trailer and blocks pass nullptr.
    return Binding_ModuleCommand(binding, handle, ctx, LOADER, data, sizeof data, answer);
}

// The byte pair 0x12 0x34 reads as 0x1234 with be16 and 0x3412 with le16.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The block loaders' working key: the transport key unwrapped (Triple-DES
// EDE3 ECB, no padding) with the loader key; 16 bytes, then their first 8.
uint32_t workingKey(uint8_t out[kLoaderTdesKeyLen]) {
    const VendorLoaderSecrets& s = vendorLoaderSecrets();
    uint8_t plain[kLoaderWrappedKeyLen];
    size_t n = sizeof plain;
    // A call that fails, or that yields other than sizeof plain bytes, leaves out unwritten.
    const uint32_t rv = CommUtil_3des_ede3_ecb(s.tdesKey, s.wrappedKey, sizeof s.wrappedKey, plain, &n, 0, 0);
    if (rv == 0 && n == sizeof plain) {
        // The key is the 16 plain bytes followed by their first 8, so the third DES key equals the
        // first.
        std::memcpy(out, plain, sizeof plain);
        std::memcpy(out + sizeof plain, plain, kTdesBlock);
    }
    // plain is wiped before either result is returned.
    OPENSSL_cleanse(plain, sizeof plain);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    // A length mismatch after a successful call is reported as CRYPTO_FAIL.
    return n == sizeof plain ? COSRet::OK : COSRet::CRYPTO_FAIL;
}

// Wipes a key buffer when the transfer ends, however it ends.
struct KeyWipe {
    // The destructor wipes the bytes on every return path, including early returns after a failed
    // step.
    uint8_t* key;
    size_t len;
    ~KeyWipe() { OPENSSL_cleanse(key, len); }
};

}  // namespace

// ---------------------------------------------------------------------------
// DevAPI_SerialLoaderBase

template <class B>
DevAPI_SerialLoaderBase<B>::DevAPI_SerialLoaderBase(B* binding, uint32_t mask, PassSet sendCommandSet,
                                                    PassSet type1Set)
    : m_baseAPI(binding),
      m_recvParser(new RecvParser_SModule()),
      m_mask(mask),
      m_sendCommandSet(sendCommandSet),
      m_type1Set(type1Set) {}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::getSupportedDevInfo(uint32_t* mask) {
    // The mask is the one given to the constructor: the firmware version for the block loader, and
    // the COS version for the FP and M517 loaders.
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = m_mask;
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::initdevice(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* name,
                                                size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // handle and ctx are unused; name and len go to the binding's lock set-up.
    return m_baseAPI->initCommunicateMutex(name, len);
}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                               size_t len, ProgressCallback cb, void* cbArg, int mode) {
    // Only image mode is accepted, and a null image is let through only with len 0.
    if (mode != COSAPI_UPDATECOS_MODE_IMAGE) return COSRet::ARGUMENTBAD;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;
    return updateImage(handle, ctx, image, len, cb, cbArg);
}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                                                 size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // sendCommand always uses the set fixed at construction.
    return Binding_PassThrough(m_baseAPI, m_sendCommandSet, handle, ctx, in, inLen, out, ioOutLen);
}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                                   const uint8_t* in, size_t inLen, uint8_t* out,
                                                   size_t* ioOutLen) {
    // Module commands use the per-loader set, which is ModuleBin in all three constructors. Raw
    // streams use BinStream, and any other type gets PassSet::None.
    const PassSet set = type == COSAPI_CMDSET_MODULE      ? m_type1Set
                        : type == COSAPI_CMDSET_RAWSTREAM ? PassSet::BinStream
                                                          : PassSet::None;
    return Binding_PassThrough(m_baseAPI, set, handle, ctx, in, inLen, out, ioOutLen);
}

template <class B>
uint32_t DevAPI_SerialLoaderBase<B>::checkInfoRequest(uint32_t flags, const _COSAPI_DevInfo* info) const {
    // The checks run in this order, so a null binding is reported before a null info. Flags 0
    // passes and asks for nothing.
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    if ((flags & ~m_mask) != 0) return COSRet::NOT_SUPPORTED;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// DevAPI_SerialBlockLoader

template <class B>
DevAPI_SerialBlockLoader<B>::DevAPI_SerialBlockLoader(B* binding)
    : DevAPI_SerialLoaderBase<B>(binding, COSAPI_DEVINFO_FIRMWAREVERSION, PassSet::ModuleBin, PassSet::ModuleBin) {}

template <class B>
uint32_t DevAPI_SerialBlockLoader<B>::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                                    _COSAPI_DevInfo* info) {
    uint32_t rv = this->checkInfoRequest(flags, info);
    if (rv != COSRet::OK) return rv;
    // Without the firmware flag nothing is sent.
    if ((flags & COSAPI_DEVINFO_FIRMWAREVERSION) == 0) return COSRet::OK;
    _cosDeviceContext own;
    // The exchange uses own, a context derived from ctx by BindingTimedContext with TIMEOUT_MS.
    BindingTimedContext(ctx, TIMEOUT_MS, &own);
    std::vector<uint8_t> answer;
    rv = subCommand(this->m_baseAPI, handle, &own, VERSION, &answer);
    if (rv != COSRet::OK) return rv;
    // The last two answer bytes are not text. A 12-byte answer gives a 10-byte text with '\0' at
    // index 10. Fewer than 2 bytes, or a text longer than VERSION_TEXT_MAX_LEN, is
    // RECEIVE_DATA_INVALID.
    if (answer.size() < 2 || answer.size() - 2 > VERSION_TEXT_MAX_LEN) return COSRet::RECEIVE_DATA_INVALID;
    const size_t n = answer.size() - 2;
    if (n > 0) std::memcpy(info->szFirmwareVersion, answer.data(), n);
    info->szFirmwareVersion[n] = '\0';
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_SerialBlockLoader<B>::updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image,
                                                  size_t len, ProgressCallback cb, void* cbArg) {
    if (this->m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    uint8_t key[kLoaderTdesKeyLen];
    KeyWipe wipe{key, sizeof key};
    // The working key is built once per update and wiped by wipe however the update ends.
    uint32_t rv = workingKey(key);
    if (rv != COSRet::OK) return rv;
    _cosDeviceContext own;
    BindingTimedContext(ctx, TIMEOUT_MS, &own);

    // Head, LE16 ciphertext length, ciphertext (a full block pads to 4104).
    std::vector<uint8_t> data(kSubLen + BLOCK_SIZE + kTdesBlock);
    // data holds each block's ciphertext and is wiped at the end as well.
    KeyWipe wipeData{data.data(), data.size()};
    for (size_t offset = 0; offset < len;) {
        report(cb, cbArg, offset, len);
        // Each block is BLOCK_SIZE bytes, except a shorter last one.
        const size_t n = len - offset < BLOCK_SIZE ? len - offset : BLOCK_SIZE;
        // The kind byte marks the block: 0x00 for the first block whatever its size, 0x01 for a
        // later full block, 0x02 for a later short one. An image of two and a half blocks goes out
        // as 00, 01, 02, and one of exactly two blocks as 00, 01.
        const uint8_t kind = offset == 0 ? 0x00 : (n == BLOCK_SIZE ? 0x01 : 0x02);
        size_t cipherLen = BLOCK_SIZE + kTdesBlock;
        // The ciphertext is written after the seven head bytes. cipherLen comes in as the room
        // left and comes back as the ciphertext length.
        rv = CommUtil_3des_ede3_ecb(key, image + offset, n, data.data() + kSubLen, &cipherLen, 1, 1);
        if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
        // The head carries that length little-endian in its last two bytes: 4104 gives 0x08, 0x10.
        const uint8_t head[kSubLen] = {SUB, BLOCK, kind, 0x00, 0x00, static_cast<uint8_t>(cipherLen & 0xFF),
                                       static_cast<uint8_t>(cipherLen >> 8)};
        // The head is copied over the first seven bytes after encryption, which writes only past
        // them.
        std::memcpy(data.data(), head, sizeof head);
        rv = Binding_ModuleCommand(this->m_baseAPI, handle, &own, LOADER, data.data(), kSubLen + cipherLen, nullptr);
        if (rv != COSRet::OK) return rv;
        offset += n;
    }

    // The trailer is a head with kind 0x03 and length byte 33 (digest plus one), then the digest
    // and a closing 0x01: 40 bytes in all.
    uint8_t trailer[kSubLen + kDigestLen + 1] = {SUB, BLOCK, 0x03, 0x01, 0x00, kDigestLen + 1, 0x00};
    size_t digestLen = kDigestLen;
    // The digest covers the plain image, not the ciphertext.
    rv = CommUtil_sha256(image, len, trailer + kSubLen, &digestLen);
    if (rv != 0) return COSCommon_CommUtilRetConvert(rv);
    trailer[kSubLen + kDigestLen] = 0x01;
    rv = Binding_ModuleCommand(this->m_baseAPI, handle, &own, LOADER, trailer, sizeof trailer, nullptr);
    // The trailer must succeed before 100 is reported.
    if (rv != COSRet::OK) return rv;
    reportDone(cb, cbArg);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// DevAPI_SerialFPLoader

DevAPI_SerialFPLoader::DevAPI_SerialFPLoader(BaseAPIEx_SerialFPModule* binding)
    : DevAPI_SerialLoaderBase(binding, COSAPI_DEVINFO_COSVERSION, PassSet::ModuleBin, PassSet::ModuleBin) {}

uint32_t DevAPI_SerialFPLoader::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                              _COSAPI_DevInfo* info) {
    uint32_t rv = checkInfoRequest(flags, info);
    if (rv != COSRet::OK) return rv;
    // Only the COS version is offered; without its flag nothing is sent.
    if ((flags & COSAPI_DEVINFO_COSVERSION) == 0) return COSRet::OK;
    std::vector<uint8_t> answer;
    // Unlike the block loader, this exchange uses ctx as given.
    rv = subCommand(m_baseAPI, handle, ctx, VERSION_BYTE, &answer);
    if (rv != COSRet::OK) return rv;
    if (answer.empty()) return COSRet::RECEIVE_DATA_INVALID;
    // Only the first version byte is written, one above the module's value: 0x02 gives 0x03, and
    // 0xFF wraps to 0x00.
    info->pbCOSVersion[0] = static_cast<uint8_t>(answer[0] + 1);
    return COSRet::OK;
}

uint32_t DevAPI_SerialFPLoader::downloadCOS(void* /*handle*/, _cosDeviceContext* /*ctx*/, const uint8_t* /*image*/,
                                            size_t /*len*/, ProgressCallback /*cb*/, void* /*cbArg*/) {
    return m_baseAPI == nullptr ? static_cast<uint32_t>(COSRet::BASEAPI_INVALID) : static_cast<uint32_t>(COSRet::OK);
}

uint32_t DevAPI_SerialFPLoader::updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                            ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    _cosDeviceContext own;
    // Every record uses the same context, timed with RECORD_TIMEOUT_MS.
    BindingTimedContext(ctx, RECORD_TIMEOUT_MS, &own);
    for (size_t offset = 0; offset < len;) {
        report(cb, cbArg, offset, len);
        // A record must hold its head and the L bytes it announces.
        if (len - offset < RECORD_HEAD) return COSRet::ARGUMENTBAD;
        // The record's L is little-endian at bytes 5 and 6 of its head: 0x10, 0x00 gives a record
        // of RECORD_HEAD + 16 bytes, which is sent whole.
        const size_t total = RECORD_HEAD + le16(image + offset + 5);
        if (total > len - offset) return COSRet::ARGUMENTBAD;
        // Records already sent stay sent when a later record is rejected.
        const uint32_t rv = Binding_ModuleCommand(m_baseAPI, handle, &own, LOADER, image + offset, total, nullptr);
        if (rv != COSRet::OK) return rv;
        offset += total;
    }
    reportDone(cb, cbArg);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// DevAPI_SerialM517Loader

namespace {

// Length L of the M517 record at `offset` when the record (L + 10 bytes) lies
// within the image and holds its command byte; 0 otherwise.
size_t m517Record(const uint8_t* image, size_t len, size_t offset) {
    // Callers keep offset below len, so len - offset cannot wrap.
    constexpr size_t kHead = 8;  // 6 bytes, BE16 L
    if (len - offset < kHead) return 0;
    // L is big-endian at bytes 6 and 7.
    const size_t l = be16(image + offset + 6);
    // L of 0 is refused because the record must hold at least its command byte. A record that
    // would run past the end of the image is refused too.
    if (l == 0 || l + DevAPI_SerialM517Loader::RECORD_OVERHEAD > len - offset) return 0;
    return l;
}

}  // namespace

// m_module is a module binding made by the loader itself. getDeviceInfo and updateImage talk
// through it, while downloadCOS and switchSerialParameter use the WDL binding.
DevAPI_SerialM517Loader::DevAPI_SerialM517Loader(BaseAPIEx_SerialWDL* binding)
    : DevAPI_SerialLoaderBase(binding, COSAPI_DEVINFO_COSVERSION, PassSet::BinStream, PassSet::ModuleBin),
      m_module(new BaseAPIEx_SerialFPModule()) {}

DevAPI_SerialM517Loader::~DevAPI_SerialM517Loader() = default;

uint32_t DevAPI_SerialM517Loader::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                                _COSAPI_DevInfo* info) {
    // Once the flags fit the mask, the request is sent whatever they are, 0 included, and the
    // first sizeof pbCOSVersion answer bytes are copied.
    if ((flags & ~m_mask) != 0) return COSRet::NOT_SUPPORTED;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    std::vector<uint8_t> answer;
    uint32_t rv = subCommand(m_module.get(), handle, ctx, VERSION, &answer);
    if (rv != COSRet::OK) return rv;
    if (answer.size() < sizeof info->pbCOSVersion) return COSRet::RECEIVE_DATA_INVALID;
    std::memcpy(info->pbCOSVersion, answer.data(), sizeof info->pbCOSVersion);
    return COSRet::OK;
}

uint32_t DevAPI_SerialM517Loader::updateImage(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                              ProgressCallback cb, void* cbArg) {
    std::vector<uint8_t> answer;
    // The module first reports how many records it already holds, as BE16 in the first two of at
    // least four answer bytes.
    uint32_t rv = subCommand(m_module.get(), handle, ctx, HELD_RECORDS, &answer);
    if (rv != COSRet::OK) return rv;
    if (answer.size() < 4) return COSRet::RECEIVE_DATA_INVALID;

    // Resume after the records the module holds already.
    size_t offset = 0;
    // Held records are skipped by walking their lengths, not sent: with 2 held, sending starts at
    // the third record. A count beyond the image's records is RECEIVE_DATA_INVALID.
    for (size_t held = be16(answer.data()); held > 0; --held) {
        if (offset >= len) return COSRet::RECEIVE_DATA_INVALID;  // more held than the image has
        report(cb, cbArg, offset, len);
        const size_t l = m517Record(image, len, offset);
        if (l == 0) return COSRet::ARGUMENTBAD;
        offset += l + RECORD_OVERHEAD;
    }
    while (offset < len) {
        report(cb, cbArg, offset, len);
        const size_t l = m517Record(image, len, offset);
        if (l == 0) return COSRet::ARGUMENTBAD;
        const uint8_t* record = image + offset;
        // Byte 8 of a record is the module command, sent with the L - 1 bytes after it as data, so
        // L counts the command byte.
        rv = Binding_ModuleCommand(m_module.get(), handle, ctx, record[8], record + 9, l - 1, nullptr);
        if (rv != COSRet::OK) return rv;
        offset += l + RECORD_OVERHEAD;
    }
    reportDone(cb, cbArg);
    return COSRet::OK;
}

uint32_t DevAPI_SerialM517Loader::downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                              ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (image == nullptr && len > 0) return COSRet::ARGUMENTBAD;
    // The image is a series of text lines, each opening with LINE_START and closed by LINE_END;
    // the bytes between them form one command.
    for (size_t pos = 0; pos < len;) {
        report(cb, cbArg, pos, len);
        // The first byte that does not open a line ends the transfer with OK and 100 reported; the
        // rest of the image is ignored.
        if (image[pos] != CmdProtocal_SerialWDL::LINE_START) break;  // the end of the image
        // A line without its end byte is ARGUMENTBAD.
        const void* lf = std::memchr(image + pos + 1, CmdProtocal_SerialWDL::LINE_END, len - pos - 1);
        if (lf == nullptr) return COSRet::ARGUMENTBAD;
        const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - image);
        CmdSet_WDLTextCmd command;
        CmdSet_WDLTextCmd reply;
        uint32_t rv = command.compose(image + pos + 1, end - pos - 1);
        if (rv == COSRet::OK) rv = reply.resetInData();
        if (rv != COSRet::OK) return rv;
        ProtocalParam_SerialWDL param;
        // nullptr stands where the SKF keys pass the channel key, so the lines go without it.
        rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &reply);
        if (rv != COSRet::OK) return rv;
        rv = RecvParser_SKF::receiveData2COSRet(reply.m_sw);
        if (rv != COSRet::OK) return rv;
        // The next line starts right after the end byte.
        pos = end + 1;
    }
    reportDone(cb, cbArg);
    return COSRet::OK;
}

uint32_t DevAPI_SerialM517Loader::switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud,
                                                        uint8_t /*flowControl*/, uint8_t /*dataBits*/,
                                                        uint8_t /*parity*/, uint8_t /*stopBits*/) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // Only LOADER_BAUD is accepted. The other line parameters are ignored, and the fixed binary
    // command is sent as is.
    if (baud != LOADER_BAUD) return COSRet::ARGUMENTBAD;
    static const uint8_t kSwitch[5] = {0x00, 0x60, 0x11, 0x52, 0x00};
    CmdSet_WDLBinCmd command;
    CmdSet_WDLBinCmd reply;
    uint32_t rv = command.compose(kSwitch, sizeof kSwitch);
    if (rv == COSRet::OK) rv = reply.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_SerialWDL param;
    rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &reply);
    if (rv != COSRet::OK) return rv;
    // The reply's status word decides the result.
    return RecvParser_SKF::receiveData2COSRet(reply.m_sw);
}

// Explicit instantiations: the base for three bindings, and the block loader for the two
// fingerprint-module bindings.
template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialFPModule>;
template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialLockFPModule>;
template class DevAPI_SerialLoaderBase<BaseAPIEx_SerialWDL>;
template class DevAPI_SerialBlockLoader<BaseAPIEx_SerialFPModule>;
template class DevAPI_SerialBlockLoader<BaseAPIEx_SerialLockFPModule>;

/*
 * Implements the device-management calls of the fingerprint, secure and Tarn disks, plus a reduced
 * device class for the fingerprint disk's test COS. DevAPI_DiskDevice keeps one borrowed disk
 * binding, a Morvel parser, an optional key record and a copied DiskDevRow, and the row decides
 * everything that differs between disks: the info mask, where the key record comes from, the
 * initdevice sequence, the pause after it, which info filler runs and which operations offers()
 * admits. Each call runs the offers() and ready() checks and then goes out through one
 * DiskExchange helper: rawRead or rawWrite with a command block, or morvel with a command byte.
 * initdevice may set m_thirdPartyConnected through connectThirdParty, and uninitdevice clears it
 * before the transport closes.
 */
#include "DevAPI_Disk.h"

#include <algorithm>
#include <cstring>

#include "CommUtil.h"
#include "DevAPI_WBFFPLoader.h"
#include "DiskExchange.h"
#include "VendorConstants.h"
#include "crypto/CommUtil_Crypto.h"
#include "WipedBuffer.h"

using namespace DiskExchange;

namespace {

// Flag bits of _COSAPI_DevInfo that getDeviceInfo can fill; a row's infoMask is made of these.
constexpr uint32_t kInfoSerial = 0x8;
constexpr uint32_t kInfoCosVersion = 0x10;
constexpr uint32_t kInfoFirmware = 0x8000;
constexpr uint32_t kInfoDiskSerial = 0x10000;
constexpr uint32_t kInfoName = 0x80000;

// Morvel command bytes sent through morvel().
constexpr uint8_t kMorvelFormat = 0x55;
constexpr uint8_t kMorvelModuleLoader = 0x7A;
constexpr uint8_t kMorvelCosSerial = 0x7E;
constexpr uint8_t kMorvelFirmware = 0x7F;

// writeSN's block puts the length in byte 0, the serial from byte 1, and these four bytes at
// 508..511.
constexpr size_t kSnTrailerAt = 508;
const uint8_t kSnTrailer[4] = {0xF6, 0x28, 0x55, 0xAA};
const char kBootRom[] = "BOOTROM";
constexpr size_t kNameUnits = 24;
constexpr size_t kRecordHead = 8;

// Control record passed to every morvel exchange and to the raw sendCommand calls in this file.
const CmdControlParam kPoll(1);

}  // namespace

// Field order: name, info mask, key-record source, init sequence, pause in ms after the channel
// opens, info source, offered operations.
const DiskDevRow DevAPI_FPDiskBase::ROW = {
    "FPDiskBase", 0x98018, DiskCryptSource::Flag, DiskInit::MutexThenChannel, 1100, DiskInfoSource::VendorPages,
    DISKOP_FORMAT | DISKOP_SHUFFLE | DISKOP_LOADER | DISKOP_AUTH | DISKOP_ISO};
const DiskDevRow DevAPI_FPDiskType3::ROW = {
    "FPDiskType3", 0x18018, DiskCryptSource::Flag, DiskInit::MutexThenChannel, 1100, DiskInfoSource::VendorPages,
    DISKOP_FORMAT | DISKOP_SHUFFLE | DISKOP_LOADER | DISKOP_AUTH | DISKOP_ISO};
const DiskDevRow DevAPI_FPDiskKPWE::ROW = {
    "FPDiskKPWE", 0x98018, DiskCryptSource::Binding, DiskInit::Channel, 512, DiskInfoSource::VendorPages,
    DISKOP_FORMAT | DISKOP_LOADER | DISKOP_AUTH | DISKOP_ISO | DISKOP_WRITESN | DISKOP_MODULE};
// The pause is 0 here because MutexThenAuth returns straight from externalAuth and never sleeps.
const DiskDevRow DevAPI_SafeDisk::ROW = {
    "SafeDisk", 0x8, DiskCryptSource::Binding, DiskInit::MutexThenAuth, 0, DiskInfoSource::VendorPages,
    DISKOP_LOADER | DISKOP_AUTH | DISKOP_ISO | DISKOP_WRITESN | DISKOP_PASSTHROUGH};
const DiskDevRow DevAPI_TarnDisk::ROW = {
    "TarnDisk", 0x18, DiskCryptSource::Binding, DiskInit::TarnRandomAuth, 0, DiskInfoSource::Tarn, DISKOP_FORMAT};

// binding may be null: the object is still built, but ready() then fails every call that checks
// it.
DevAPI_DiskDevice::DevAPI_DiskDevice(BaseAPIEx_DiskBlock* binding, const DiskDevRow& row, bool useCrypt)
    : m_baseAPI(binding),
      m_parser(new RecvParser_Morvel()),
      m_thirdPartyConnected(0),
      m_cryptParam(nullptr),
      m_row(row) {
    // Binding rows always encrypt. Flag rows encrypt only when useCrypt is set. Without a binding
    // the key record stays null, so frames go plain.
    const bool crypt = row.crypt == DiskCryptSource::Binding || useCrypt;
    if (crypt && binding != nullptr) m_cryptParam = &binding->m_crypt;
}

DevAPI_DiskDevice::~DevAPI_DiskDevice() = default;

// Checked first by most calls, binding before parser, so a missing binding reports BASEAPI_INVALID
// even when the parser is also missing.
uint32_t DevAPI_DiskDevice::ready() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_parser) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

uint32_t DevAPI_DiskDevice::getSupportedDevInfo(uint32_t* mask) {
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = m_row.infoMask;
    return COSRet::OK;
}

// Any requested bit outside the row's mask fails before any exchange. SafeDisk's mask 0x8 allows
// only the serial, so flags 0x18 give NOT_SUPPORTED.
uint32_t DevAPI_DiskDevice::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                          _COSAPI_DevInfo* info) {
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    uint32_t mask = 0;
    ret = getSupportedDevInfo(&mask);
    if (ret != COSRet::OK) return ret;
    if ((flags & ~mask) != 0) return COSRet::NOT_SUPPORTED;
    return m_row.info == DiskInfoSource::Tarn ? fillTarnInfo(handle, ctx, flags, info)
                                              : fillVendorInfo(handle, ctx, flags, info);
}

// Each selected field costs one exchange, reusing one wiped page buffer. The first failing
// exchange returns at once, so fields filled before it keep their new values.
uint32_t DevAPI_DiskDevice::fillVendorInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                           _COSAPI_DevInfo* info) {
    WipedBuffer page;
    uint32_t ret;
    if (flags & kInfoSerial) {
        ret = rawRead(m_baseAPI, handle, ctx, kSerialCdb, BLOCK, nullptr, page);
        if (ret != COSRet::OK) return ret;
        if (page.empty()) return COSRet::RECEIVE_DATA_INVALID;
        // Byte 0 of the page is the serial length. It must be smaller than the field, so at least
        // one zero byte is left after the copy.
        const size_t l = page[0];
        if (l >= sizeof info->pbSerialNumber) return COSRet::BUFFER_TOO_SMALL;
        if (1 + l > page.size()) return COSRet::RECEIVE_DATA_INVALID;
        std::memset(info->pbSerialNumber, 0, sizeof info->pbSerialNumber);
        if (l > 0) std::memcpy(info->pbSerialNumber, page.data() + 1, l);
    }
    if (flags & (kInfoCosVersion | kInfoName)) {
        ret = rawRead(m_baseAPI, handle, ctx, kVersionNameCdb, BLOCK, nullptr, page);
        if (ret != COSRet::OK) return ret;
        // Version bytes are at 0..3 and the name is 24 two-byte units from offset 4, so the page
        // needs 4 + 48 = 52 bytes.
        if (page.size() < 4 + 2 * kNameUnits) return COSRet::RECEIVE_DATA_INVALID;
        if (flags & kInfoCosVersion) std::memcpy(info->pbCOSVersion, page.data(), sizeof info->pbCOSVersion);
        if (flags & kInfoName) {
            std::memset(info->szProductName, 0, sizeof info->szProductName);
            // Only the first byte of each two-byte unit is kept: units at 4, 6, ..., 50 become
            // characters 0..23.
            for (size_t i = 0; i < kNameUnits; ++i) info->szProductName[i] = static_cast<char>(page[4 + 2 * i]);
        }
    }
    if (flags & kInfoFirmware) {
        ret = morvel(m_baseAPI, handle, ctx, kMorvelFirmware, nullptr, 0, m_cryptParam, &kPoll, &page);
        if (ret != COSRet::OK) return ret;
        // The firmware string runs to the first zero byte, or to the page end. n must leave room
        // for the terminator written below.
        const size_t n = static_cast<size_t>(std::find(page.begin(), page.end(), 0) - page.begin());
        if (n >= sizeof info->szFirmwareVersion) return COSRet::RECEIVE_DATA_INVALID;
        std::memcpy(info->szFirmwareVersion, page.data(), n);
        info->szFirmwareVersion[n] = '\0';
    }
    if (flags & kInfoDiskSerial) {
        ret = morvel(m_baseAPI, handle, ctx, kMorvelCosSerial, nullptr, 0, m_cryptParam, &kPoll, &page);
        if (ret != COSRet::OK) return ret;
        // More than 32 answer bytes is reported as BUFFER_TOO_SMALL. Shorter answers are
        // zero-padded.
        if (page.size() > 32) return COSRet::BUFFER_TOO_SMALL;
        std::memset(info->pbDiskSerialNumber, 0, sizeof info->pbDiskSerialNumber);
        if (!page.empty()) std::memcpy(info->pbDiskSerialNumber, page.data(), page.size());
    }
    return COSRet::OK;
}

// Tarn disks have no vendor pages: the version is parsed out of the firmware string, and the
// serial is the COS serial answer.
uint32_t DevAPI_DiskDevice::fillTarnInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                         _COSAPI_DevInfo* info) {
    WipedBuffer answer;
    uint32_t ret;
    if (flags & kInfoCosVersion) {
        ret = morvel(m_baseAPI, handle, ctx, kMorvelFirmware, nullptr, 0, m_cryptParam, &kPoll, &answer);
        if (ret != COSRet::OK) return ret;
        const uint8_t marker[2] = {'-', 'v'};
        const auto at = std::search(answer.begin(), answer.end(), marker, marker + 2);
        // The version digits sit at 2, 4 and 5 behind the marker ("-v1.23").
        if (at == answer.end() || answer.end() - at < 6) return COSRet::RECEIVE_DATA_INVALID;
        // For "-v1.23" the marker is at i, so at[2]='1', at[4]='2', at[5]='3', and the result is
        // {1, 0, 2, 3}. Byte 1 is always 0.
        info->pbCOSVersion[0] = static_cast<uint8_t>(at[2] - '0');
        info->pbCOSVersion[1] = 0;
        info->pbCOSVersion[2] = static_cast<uint8_t>(at[4] - '0');
        info->pbCOSVersion[3] = static_cast<uint8_t>(at[5] - '0');
    }
    if (flags & kInfoSerial) {
        ret = morvel(m_baseAPI, handle, ctx, kMorvelCosSerial, nullptr, 0, m_cryptParam, &kPoll, &answer);
        if (ret != COSRet::OK) return ret;
        // The serial field is zeroed first, so a shorter answer leaves zeros behind it. An empty
        // answer yields an all-zero serial.
        if (answer.size() > sizeof info->pbSerialNumber) return COSRet::BUFFER_TOO_SMALL;
        std::memset(info->pbSerialNumber, 0, sizeof info->pbSerialNumber);
        if (!answer.empty()) std::memcpy(info->pbSerialNumber, answer.data(), answer.size());
    }
    return COSRet::OK;
}

// Mode and data are ignored. The format is one Morvel command with the row's key record and no
// answer data.
uint32_t DevAPI_DiskDevice::formatDevice(void* handle, _cosDeviceContext* ctx, uint8_t, const uint8_t*, size_t) {
    if (!offers(DISKOP_FORMAT)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    return morvel(m_baseAPI, handle, ctx, kMorvelFormat, nullptr, 0, m_cryptParam, &kPoll, nullptr);
}

// Sends the same Morvel byte as formatDevice, gated by its own DISKOP_SHUFFLE flag.
uint32_t DevAPI_DiskDevice::shuffle(void* handle, _cosDeviceContext* ctx) {
    if (!offers(DISKOP_SHUFFLE)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    return morvel(m_baseAPI, handle, ctx, kMorvelFormat, nullptr, 0, m_cryptParam, &kPoll, nullptr);
}

// Every row except Channel takes the binding's communication mutex first, from the device path.
// Channel rows skip it, and only the parser is checked before the channel opens.
uint32_t DevAPI_DiskDevice::initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    uint32_t ret = COSRet::OK;
    if (m_row.init != DiskInit::Channel) {
        ret = m_baseAPI->initCommunicateMutex(name, len);
        if (ret != COSRet::OK) return ret;
    } else if (!m_parser) {
        return COSRet::RECVPARSER_INVALID;
    }
    switch (m_row.init) {
        // The return value of externalAuth is the result. No channel is opened and no pause is
        // made.
        case DiskInit::MutexThenAuth:
            return externalAuth(handle, ctx, 1);
        // The channel opens only after the random-key authentication succeeds.
        case DiskInit::TarnRandomAuth:
            ret = tarnAuthenticate(handle, ctx);
            if (ret != COSRet::OK) return ret;
            return connectThirdParty(handle, ctx);
        // Channel and MutexThenChannel: open the channel, then wait the row's pause (1100 ms on
        // FPDiskBase and FPDiskType3, 512 ms on KPWE).
        default:
            ret = connectThirdParty(handle, ctx);
            if (ret != COSRet::OK) return ret;
            CommUtil_Sleep(static_cast<int>(m_row.initPauseMs));
            return COSRet::OK;
    }
}

// The flag is cleared even if the close block fails, so a later call never sends it again. The
// base close-down and transport close still run.
uint32_t DevAPI_DiskDevice::uninitdevice(void* handle, _cosDeviceContext* ctx) {
    if (m_thirdPartyConnected != 0) {
        disconnectThirdParty(handle, ctx);  // the connection ends either way
        m_thirdPartyConnected = 0;
    }
    return DevAPI::uninitdevice(handle, ctx);
}

// Open sends {0xAA, 0x55} and close sends {0x55, 0xAA}, encrypted with the row's key record when
// one is set.
uint32_t DevAPI_DiskDevice::channelBlock(void* handle, _cosDeviceContext* ctx, bool open) {
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    const uint8_t block[2] = {static_cast<uint8_t>(open ? 0xAA : 0x55), static_cast<uint8_t>(open ? 0x55 : 0xAA)};
    return rawWrite(m_baseAPI, handle, ctx, kChannelCdb, block, sizeof block, m_cryptParam);
}

uint32_t DevAPI_DiskDevice::connectThirdParty(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = channelBlock(handle, ctx, true);
    // The flag only records a confirmed open, which decides whether uninitdevice sends the close
    // block.
    if (ret == COSRet::OK) m_thirdPartyConnected = 1;
    return ret;
}

uint32_t DevAPI_DiskDevice::disconnectThirdParty(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = channelBlock(handle, ctx, false);
    if (ret == COSRet::OK) m_thirdPartyConnected = 0;
    return ret;
}

// No exchange: only reports whether the binding and parser are present.
uint32_t DevAPI_DiskDevice::handshake(void*, _cosDeviceContext*) { return ready(); }

uint32_t DevAPI_DiskDevice::clearCOS(void* handle, _cosDeviceContext* ctx) {
    if (!offers(DISKOP_LOADER)) return COSRet::NOT_SUPPORTED;
    return diskToLoader(handle, ctx);
}

// Writes the seven characters of kBootRom without their terminator.
uint32_t DevAPI_DiskDevice::diskToLoader(void* handle, _cosDeviceContext* ctx) {
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    return rawWrite(m_baseAPI, handle, ctx, kLoaderCdb, reinterpret_cast<const uint8_t*>(kBootRom),
                    sizeof kBootRom - 1, m_cryptParam);
}

// out and *len are both required. *len is how many bytes to copy, and the bytes are taken from
// offset CHALLENGE_LEN of the page. The page must hold *len + CHALLENGE_LEN bytes. *len is left
// unchanged.
uint32_t DevAPI_DiskDevice::getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    if (!offers(DISKOP_AUTH)) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (out == nullptr || len == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer page;
    ret = rawRead(m_baseAPI, handle, ctx, kChallengeCdb, BLOCK, nullptr, page);
    if (ret != COSRet::OK) return ret;
    if (*len > page.size() || page.size() - *len < CHALLENGE_LEN) return COSRet::RECEIVE_DATA_INVALID;
    if (*len > 0) std::memcpy(out, page.data() + CHALLENGE_LEN, *len);
    return COSRet::OK;
}

// Output is r followed by AES-256-ECB(authKey[mode], r XOR challenge), where r is a fresh random
// block. The total is CHALLENGE_LEN + cLen bytes. mode selects one of the two keys, so modes above
// 1 are rejected. A short *outLen is checked before mode.
uint32_t DevAPI_DiskDevice::generateAuthData(uint8_t mode, const uint8_t* challenge, size_t challengeLen,
                                             uint8_t* out, size_t* outLen) {
    if (challenge == nullptr || challengeLen != CHALLENGE_LEN || out == nullptr || outLen == nullptr)
        return COSRet::ARGUMENTBAD;
    if (*outLen < AUTH_DATA_LEN) return COSRet::BUFFER_TOO_SMALL;
    if (mode > 1) return COSRet::ARGUMENTBAD;
    uint8_t r[CHALLENGE_LEN];
    uint32_t u = CommUtil_RandomBytes(r, sizeof r);
    if (u != 0) return COSCommon_CommUtilRetConvert(u);
    uint8_t x[CHALLENGE_LEN];
    for (size_t i = 0; i < CHALLENGE_LEN; ++i) x[i] = static_cast<uint8_t>(r[i] ^ challenge[i]);
    uint8_t c[CHALLENGE_LEN];
    size_t cLen = sizeof c;
    u = CommUtil_aes256_ecb(vendorDiskAuth().authKey[mode], x, sizeof x, c, &cLen, 0, 1);
    // The XORed block is wiped as soon as it is encrypted, whether or not encryption succeeded.
    std::memset(x, 0, sizeof x);
    if (u != 0) return COSCommon_CommUtilRetConvert(u);
    if (cLen != CHALLENGE_LEN) return COSRet::CRYPTO_FAIL;
    std::memcpy(out, r, CHALLENGE_LEN);
    std::memcpy(out + CHALLENGE_LEN, c, cLen);
    *outLen = CHALLENGE_LEN + cLen;
    return COSRet::OK;
}

uint32_t DevAPI_DiskDevice::innerExternalAuth(void* handle, _cosDeviceContext* ctx, uint8_t mode,
                                              const uint8_t* data, size_t len) {
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    // The data must be shorter than one block, so a full block is rejected.
    if (data == nullptr || len >= BLOCK) return COSRet::ARGUMENTBAD;
    uint8_t cdb[CDB_LEN];
    authCdb(mode, cdb);
    return rawWrite(m_baseAPI, handle, ctx, cdb, data, len, m_cryptParam);
}

// Three steps in order: challenge read, authentication data built locally, then written back with
// the same mode. Only the low byte of mode is used, so 257 acts as 1.
uint32_t DevAPI_DiskDevice::externalAuth(void* handle, _cosDeviceContext* ctx, int mode) {
    if (!offers(DISKOP_AUTH)) return COSRet::NOT_SUPPORTED;
    uint8_t challenge[CHALLENGE_LEN] = {0};
    size_t challengeLen = sizeof challenge;
    uint32_t ret = getChallenge(handle, ctx, challenge, &challengeLen);
    if (ret != COSRet::OK) return ret;
    uint8_t data[AUTH_DATA_LEN] = {0};
    size_t dataLen = sizeof data;
    const uint8_t m = static_cast<uint8_t>(mode & 0xFF);
    ret = generateAuthData(m, challenge, challengeLen, data, &dataLen);
    if (ret != COSRet::OK) return ret;
    return innerExternalAuth(handle, ctx, m, data, dataLen);
}

uint32_t DevAPI_DiskDevice::writeISO(void* handle, _cosDeviceContext* ctx, size_t offset, const uint8_t* data,
                                     size_t len) {
    if (!offers(DISKOP_ISO)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    // The offset must fall on a block boundary and the data must not be empty. Sector numbers must
    // fit 32 bits.
    if (offset % BLOCK != 0 || data == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    if (offset / BLOCK > UINT32_MAX) return COSRet::ARGUMENTBAD;
    // count rounds up to whole sectors. With a 512-byte block, len 1000 gives 1 + 1 = 2.
    const size_t count = len / BLOCK + (len % BLOCK != 0 ? 1 : 0);
    // More than the binding's frame holds: its own answer, without building it.
    if (count > MAX_ISO_WRITE_SECTORS) return COSRet::BUFFER_TOO_SMALL;
    uint8_t cdb[CDB_LEN];
    isoCdb(true, static_cast<uint32_t>(offset / BLOCK), static_cast<uint32_t>(count), cdb);
    // ISO sectors are written with no key record, whatever the row's crypt setting.
    return rawWrite(m_baseAPI, handle, ctx, cdb, data, len, nullptr);
}

// *len gives the byte count. Whole sectors are read from sector offset / BLOCK, and only the first
// *len bytes are copied. With buf null the sectors are still read, but nothing is copied.
uint32_t DevAPI_DiskDevice::readISO(void* handle, _cosDeviceContext* ctx, size_t offset, uint8_t* buf, size_t* len) {
    if (!offers(DISKOP_ISO)) return COSRet::NOT_SUPPORTED;
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (len == nullptr || *len == 0) return COSRet::ARGUMENTBAD;
    if (offset / BLOCK > UINT32_MAX) return COSRet::ARGUMENTBAD;
    const size_t count = *len / BLOCK + (*len % BLOCK != 0 ? 1 : 0);
    // Too many sectors is ARGUMENTBAD here, while writeISO gives BUFFER_TOO_SMALL for the same
    // case.
    if (count > MAX_ISO_READ_SECTORS) return COSRet::ARGUMENTBAD;
    uint8_t cdb[CDB_LEN];
    isoCdb(false, static_cast<uint32_t>(offset / BLOCK), static_cast<uint32_t>(count), cdb);
    WipedBuffer sectors;
    ret = rawRead(m_baseAPI, handle, ctx, cdb, count * BLOCK, nullptr, sectors);
    if (ret != COSRet::OK) return ret;
    if (buf != nullptr) {
        if (sectors.size() < *len) return COSRet::RECEIVE_DATA_INVALID;
        std::memcpy(buf, sectors.data(), *len);
    }
    return COSRet::OK;
}

uint32_t DevAPI_DiskDevice::writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) {
    if (!offers(DISKOP_WRITESN)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    // len 0 is accepted and writes a block with length byte 0 and only the trailer.
    if (sn == nullptr || len > MAX_SN_LEN) return COSRet::ARGUMENTBAD;
    uint8_t block[BLOCK] = {0};
    block[0] = static_cast<uint8_t>(len);
    if (len > 0) std::memcpy(block + 1, sn, len);
    std::memcpy(block + kSnTrailerAt, kSnTrailer, sizeof kSnTrailer);
    // Always one whole block, sent with no key record.
    return rawWrite(m_baseAPI, handle, ctx, kWriteSnCdb, block, sizeof block, nullptr);
}

// Only rows with DISKOP_MODULE get here, and only mode 1 is accepted. Both size arguments are
// ignored.
uint32_t DevAPI_DiskDevice::toLoader(void* handle, _cosDeviceContext* ctx, size_t, size_t, int mode) {
    if (!offers(DISKOP_MODULE)) return COSRet::NOT_SUPPORTED;
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (mode != COSAPI_TOLOADER_MODE_V1) return COSRet::ARGUMENTBAD;
    return fpModuleToLoader(handle, ctx);
}

// Sends the vendor module-loader block and waits MODULE_LOADER_PAUSE_MS before returning, giving
// the module time to switch.
uint32_t DevAPI_DiskDevice::fpModuleToLoader(void* handle, _cosDeviceContext* ctx) {
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    const VendorDiskAuth& auth = vendorDiskAuth();
    ret = morvel(m_baseAPI, handle, ctx, kMorvelModuleLoader, auth.moduleLoaderBlock, sizeof auth.moduleLoaderBlock,
                 m_cryptParam, &kPoll, nullptr);
    if (ret != COSRet::OK) return ret;
    CommUtil_Sleep(static_cast<int>(MODULE_LOADER_PAUSE_MS));
    return COSRet::OK;
}

uint32_t DevAPI_DiskDevice::updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                      ProgressCallback cb, void* cbArg, int mode) {
    if (!offers(DISKOP_MODULE)) return COSRet::NOT_SUPPORTED;
    if (mode != COSAPI_UPDATECOS_MODE_IMAGE) return COSRet::ARGUMENTBAD;
    return updateFPModuleCOS(handle, ctx, image, len, cb, cbArg);
}

// Progress is reported before each record and 100 at the end. A truncated head or body fails with
// ARGUMENTBAD after earlier records were already sent.
uint32_t DevAPI_DiskDevice::updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                              ProgressCallback cb, void* cbArg) {
    if (m_baseAPI == nullptr || len == 0 || image == nullptr) return COSRet::BASEAPI_INVALID;
    size_t at = 0;
    while (at < len) {
        if (cb != nullptr) cb(cbArg, WBFLoader_Progress(at, len));
        // A record: 8-byte head (BE16 length at 6-7), then that many bytes.
        if (len - at < kRecordHead) return COSRet::ARGUMENTBAD;
        // Head bytes 6-7 of 0x01 0x20 give a body of 288, so the record is 296 bytes and the next
        // starts 296 further on.
        const size_t body = (static_cast<size_t>(image[at + 6]) << 8) | image[at + 7];
        if (len - at - kRecordHead < body) return COSRet::ARGUMENTBAD;
        CmdSet_BinStream record, answer;
        uint32_t ret = record.compose(image + at, kRecordHead + body);
        if (ret != COSRet::OK) return ret;
        ret = answer.resetInData();
        if (ret != COSRet::OK) return ret;
        ProtocalParam_Tarn p;
        ret = m_baseAPI->sendCommand(handle, ctx, m_cryptParam, &kPoll, &p, &record, &answer);
        if (ret != COSRet::OK) return ret;
        if (answer.m_inLen < 6) return COSRet::RECEIVE_DATA_INVALID;
        // Each record's answer carries its state and type at bytes 3 and 5, parsed as a Morvel
        // status. The first bad status stops the load.
        ret = RecvParser_Morvel::receiveData2COSRet(answer.m_inData[3], answer.m_inData[5]);
        if (ret != COSRet::OK) return ret;
        at += kRecordHead + body;
    }
    if (cb != nullptr) cb(cbArg, 100);
    return COSRet::OK;
}

// Offered only on rows with DISKOP_PASSTHROUGH, and only for the disk command set. The caller's
// bytes go plain and the answer comes back without a status parse, under the two-call rule of
// CmdSet_CopyOut.
uint32_t DevAPI_DiskDevice::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                          const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    if (!offers(DISKOP_PASSTHROUGH)) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr || in == nullptr || outLen == nullptr) return COSRet::BASEAPI_INVALID;
    if (type != COSAPI_CMDSET_DISK) return COSRet::NOT_SUPPORTED;
    CmdSet_UKeyBin request, answer;
    uint32_t ret = request.compose(in, inLen);
    if (ret != COSRet::OK) return ret;
    ret = answer.resetInData();
    if (ret != COSRet::OK) return ret;
    ProtocalParam_Tarn p;
    ret = m_baseAPI->sendCommand(handle, ctx, nullptr, &kPoll, &p, &request, &answer);
    if (ret != COSRet::OK) return ret;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, outLen);
}

// The random bytes start at offset 2 of the page. With out null only the length is set. A short
// *len gets BUFFER_TOO_SMALL, and a successful call sets *len to CHALLENGE_LEN.
uint32_t DevAPI_DiskDevice::genRandom(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer page;
    ret = rawRead(m_baseAPI, handle, ctx, kTarnRandomCdb, BLOCK, nullptr, page);
    if (ret != COSRet::OK) return ret;
    if (page.size() < 2 + CHALLENGE_LEN) return COSRet::RECEIVE_DATA_INVALID;
    if (out != nullptr) {
        if (*len < CHALLENGE_LEN) return COSRet::BUFFER_TOO_SMALL;
        std::memcpy(out, page.data() + 2, CHALLENGE_LEN);
    }
    *len = CHALLENGE_LEN;
    return COSRet::OK;
}

// The key becomes a one-off AES-256-ECB key record for this single write. It replaces the row's
// key record, so the block is encrypted under the caller's key.
uint32_t DevAPI_DiskDevice::devAuth(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t keyLen) {
    const uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (key == nullptr || keyLen == 0 || keyLen > MAX_DEVAUTH_KEY_LEN) return COSRet::ARGUMENTBAD;
    CmdCryptParam random;
    const uint32_t set = random.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, key, keyLen, nullptr, 0);
    if (set != COSRet::OK) return set;
    uint8_t block[BLOCK] = {0};
    // The block is the vendor platform head followed by zeros up to a full block.
    std::memcpy(block, vendorDiskAuth().tarnPlatformHead, kTarnPlatformHeadLen);
    return rawWrite(m_baseAPI, handle, ctx, kTarnAuthCdb, block, sizeof block, &random);
}

uint32_t DevAPI_DiskDevice::tarnAuthenticate(void* handle, _cosDeviceContext* ctx) {
    uint8_t random[CHALLENGE_LEN] = {0};
    size_t len = sizeof random;
    const uint32_t ret = genRandom(handle, ctx, random, &len);
    if (ret != COSRet::OK) return ret;
    // The device's random bytes, reversed, are the key, and the local copy is wiped once
    // authentication ends. A failed random read passes its own code through, while any devAuth
    // failure becomes DEV_AUTH_FAIL.
    CommUtil_ReverseData(random, sizeof random);
    const uint32_t auth = devAuth(handle, ctx, random, sizeof random);
    std::memset(random, 0, sizeof random);
    return auth == COSRet::OK ? COSRet::OK : COSRet::DEV_AUTH_FAIL;
}

uint32_t DevAPI_DiskDevice::getDiskInfo(void* handle, _cosDeviceContext* ctx, _Tarn_DiskInfo* info) {
    uint32_t ret = ready();
    if (ret != COSRet::OK) return ret;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    WipedBuffer page;
    ret = rawRead(m_baseAPI, handle, ctx, kTarnInfoCdb, BLOCK, m_cryptParam, page);
    if (ret != COSRet::OK) return ret;
    // 2 + 2 + 8 + 16 + 20 = 48 bytes are read from fixed offsets. Any extra page bytes are
    // ignored.
    if (page.size() < 48) return COSRet::RECEIVE_DATA_INVALID;
    std::memset(info, 0, sizeof *info);
    // Little-endian: page[0]=0x34 and page[1]=0x12 give 0x1234.
    info->usInfo0 = static_cast<uint16_t>(page[0] | (page[1] << 8));
    info->usInfo1 = static_cast<uint16_t>(page[2] | (page[3] << 8));
    std::memcpy(info->szInfo8, page.data() + 4, 8);
    std::memcpy(info->szInfo16, page.data() + 12, 16);
    std::memcpy(info->szInfo20, page.data() + 28, 20);
    return COSRet::OK;
}

// --- The test COS ------------------------------------------------------------

DevAPI_FPDiskTestCOS::DevAPI_FPDiskTestCOS(BaseAPIEx_TarnVX* binding)
    : m_baseAPI(binding), m_simpleDisk(new BaseAPIEx_SimpleDisk()) {}

DevAPI_FPDiskTestCOS::~DevAPI_FPDiskTestCOS() = default;

// The test COS reports no info fields, and getDeviceInfo refuses every request.
uint32_t DevAPI_FPDiskTestCOS::getSupportedDevInfo(uint32_t* mask) {
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = 0;
    return COSRet::OK;
}

uint32_t DevAPI_FPDiskTestCOS::getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) {
    return COSRet::NOT_SUPPORTED;
}

// Initialisation is only the communication mutex: no channel, no authentication and no pause.
uint32_t DevAPI_FPDiskTestCOS::initdevice(void*, _cosDeviceContext*, const uint8_t* name, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    return m_baseAPI->initCommunicateMutex(name, len);
}

uint32_t DevAPI_FPDiskTestCOS::clearCOS(void* handle, _cosDeviceContext* ctx) { return reboot(handle, ctx); }

// clearCOS reboots through the class's own simple-disk binding as an output-only command with
// readLen 0. The TarnVX binding is not used for this.
uint32_t DevAPI_FPDiskTestCOS::reboot(void* handle, _cosDeviceContext* ctx) {
    if (!m_simpleDisk) return COSRet::BASEAPI_INVALID;
    static const uint8_t kParams[4] = {0x00, 0x00, 0x01, 0x00};
    CmdSet_KVZ cmd;
    const uint32_t ret = cmd.compose(REBOOT_CMD, kParams, sizeof kParams, nullptr, 0);
    if (ret != COSRet::OK) return ret;
    ProtocalParam_SimpleDisk p;
    p.readLen = 0;
    return m_simpleDisk->sendOutput(handle, ctx, nullptr, &kPoll, &p, &cmd);
}

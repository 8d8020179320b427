// Devices that only take firmware or raw commands: the Egis sensor's boot
// ROM and the download tool on vendor-class USB, the loader behind a CCID
// smart-card reader, and the e-wallet and lock-module loaders on HID. None
// reads device information (support mask 0) or decodes features; each sends
// in plaintext with the caller's context.
//
// - DevAPI_USBEgisBootLoader (downloadCOS): raw bytes on the USB pipe, every
//   answer must begin 00 00 (DEV_RUN_COMMAND_FAIL otherwise, also for an
//   answer shorter than two bytes): hello 10; prepare 22 00 00 00 80 00 00
//   10 00 00 00 00; the image in blocks of 4096 bytes, each 21 | LE32
//   address (from 0x80000000, +4096 a block) | 01 | LE16 length | 00 00 |
//   data, the last block holding the rest (length 0 when the image is a
//   multiple of 4096); finish 12 01, whose answer is not examined. Progress
//   0 first, after each full block, 100 at the end.
// - DevAPI_USBDownloadTool: the raw pass-through only.
// - DevAPI_CCIDFPLoader (downloadCOS): initdevice powers the card up (reader
//   reset); the image is a script of hex lines (the script loader's rules),
//   each a short APDU CLA INS P1 P2 Lc data sent as a case-3 APDU, its status
//   word deciding (9000 success). A line under 5 bytes, or one whose Lc
//   reaches past the line, is ARGUMENTBAD; bytes after the Lc data are not
//   sent.
// - DevAPI_EWalletLoader / DevAPI_HIDLockFPLoader (updateCOS, mode 1): the
//   image is APDU records CLA INS P1 P2 | unused byte | LE16 Lc | Lc data,
//   back to back; each goes as a little-endian extended case-3 APDU
//   (CLA INS P1 P2 00 Lc-lo Lc-hi data), its status word deciding. The lock
//   loader's reports have no acknowledgement report. A record cut short by
//   the end of the image is ARGUMENTBAD (earlier records stay sent).
//
// Every image loader refuses a null image with a length (ARGUMENTBAD) before
// sending anything (the CCID loader any null image); the first failing
// command ends a download with its code, with no retry and no finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "CmdSet.h"
#include "DevAPI.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

// Raw pass-through of the HID and CCID loaders: the caller's bytes as a raw
// stream with a default parameter record `Param`, no status parsing, the
// answer with the two-call rule. A missing binding, input or length gives
// BASEAPI_INVALID.
template <class Param, class Binding>
uint32_t Loader_PassThrough(Binding* binding, void* handle, _cosDeviceContext* ctx, const uint8_t* in,
                            size_t inLen, uint8_t* out, size_t* ioOutLen) {
    if (binding == nullptr || in == nullptr || ioOutLen == nullptr) return COSRet::BASEAPI_INVALID;
    CmdSet_BinStream command;
    CmdSet_BinStream answer;
    uint32_t rv = command.compose(in, inLen);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    Param param;
    rv = binding->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, out, ioOutLen);
}

// ---------------------------------------------------------------------------
// Vendor-class USB: the borrowed binding, mask 0, sendCommandEx types 1
// (module frame without CRC) and 2 (raw stream), others NOT_SUPPORTED.
class DevAPI_USBRawDevice : public DevAPI {
public:
    explicit DevAPI_USBRawDevice(BaseAPIEx_WBFKey* binding) : m_baseAPI(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;

protected:
    BaseAPIEx_WBFKey* m_baseAPI;  // borrowed
};

class DevAPI_USBEgisBootLoader : public DevAPI_USBRawDevice {
public:
    static constexpr size_t BLOCK_SIZE = 4096;
    static constexpr size_t BLOCK_HEADER_LEN = 10;
    static constexpr uint32_t FIRST_BLOCK_ADDRESS = 0x80000000u;

    using DevAPI_USBRawDevice::DevAPI_USBRawDevice;

    // Only an empty request succeeds.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
    // The module frame without CRC.
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    uint32_t downloadFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                 ProgressCallback cb, void* cbArg);

private:
    // Sends raw bytes and checks that the answer begins 00 00.
    uint32_t command(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n);
};

class DevAPI_USBDownloadTool : public DevAPI_USBRawDevice {
public:
    using DevAPI_USBRawDevice::DevAPI_USBRawDevice;

    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // The raw stream.
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
};

// ---------------------------------------------------------------------------
// APDU loaders on HID and CCID: the borrowed binding, an owned status-word
// parser, mask 0, no device information, the raw pass-through with `Param`.
template <class Binding, class Param>
class DevAPI_APDULoader : public DevAPI {
public:
    explicit DevAPI_APDULoader(Binding* binding) : m_baseAPI(binding), m_recvParser(new RecvParser_SKF()) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override {
        if (mask == nullptr) return COSRet::ARGUMENTBAD;
        *mask = 0;
        return COSRet::OK;
    }
    uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override {
        return COSRet::NOT_SUPPORTED;
    }
    // The per-device lock of the binding.
    uint32_t initdevice(void*, _cosDeviceContext*, const uint8_t* devPath, size_t len) override {
        if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
        return m_baseAPI->initCommunicateMutex(devPath, len);
    }
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override {
        return Loader_PassThrough<Param>(m_baseAPI, handle, ctx, in, inLen, out, ioOutLen);
    }

protected:
    // Sends one case-3 APDU of kind `Apdu` and maps its status word. The
    // answer set gets no buffer: only the status word is read.
    template <class Apdu>
    uint32_t sendApdu(void* handle, _cosDeviceContext* ctx, const uint8_t header[4], const uint8_t* data,
                      size_t len) {
        Apdu command;
        Apdu answer;
        uint32_t rv = command.compose(header[0], header[1], header[2], header[3], data, len);
        if (rv != COSRet::OK) return rv;
        Param param;
        rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
        if (rv != COSRet::OK) return rv;
        return RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    }

    Binding* m_baseAPI;                            // borrowed
    std::unique_ptr<RecvParser_SKF> m_recvParser;  // owned; absent: RECVPARSER_INVALID
};

class DevAPI_CCIDFPLoader : public DevAPI_APDULoader<BaseAPIEx_CCIDKey, ProtocalParam_CCIDKey> {
public:
    // A decoded line: CLA INS P1 P2 Lc, then the data.
    static constexpr size_t LINE_HEADER_LEN = 5;

    using DevAPI_APDULoader::DevAPI_APDULoader;

    // The lock, then the reader reset (card power-up); the reset's code as
    // the transport gives it.
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* devPath, size_t len) override;
    uint32_t downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
    uint32_t downloadCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                             ProgressCallback cb, void* cbArg);

private:
    uint32_t sendLine(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n);
};

// The record loader of the HID loaders; `Param` is the report framing.
template <class Param>
class DevAPI_HIDRecordLoader : public DevAPI_APDULoader<BaseAPIEx_HIDKey, Param> {
public:
    // CLA INS P1 P2, one unused byte, LE16 Lc.
    static constexpr size_t RECORD_HEADER_LEN = 7;

    using DevAPI_APDULoader<BaseAPIEx_HIDKey, Param>::DevAPI_APDULoader;

    // Mode 1 runs updateFPModuleCOS; any other mode is ARGUMENTBAD.
    uint32_t updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                       void* cbArg, int mode) override;
    uint32_t updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                               ProgressCallback cb, void* cbArg);
};

class DevAPI_EWalletLoader : public DevAPI_HIDRecordLoader<ProtocalParam_HIDKey> {
public:
    using DevAPI_HIDRecordLoader::DevAPI_HIDRecordLoader;
};

// Reports without the acknowledgement report.
class DevAPI_HIDLockFPLoader : public DevAPI_HIDRecordLoader<ProtocalParam_NR471> {
public:
    using DevAPI_HIDRecordLoader::DevAPI_HIDRecordLoader;
};

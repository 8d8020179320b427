// Firmware loaders of the vendor-class USB fingerprint modules. After the
// to-loader command a module re-enumerates as a loader device; these classes
// write a new firmware image into it.
//
// - DevAPI_WBFFPLoader (script loader): the image is text, one line of
//   hexadecimal digits per command (LF-separated, a CR before the LF is
//   dropped). Each decoded line is a complete module frame as the loader
//   expects it and is sent unchanged behind the tag header; the status byte of
//   the module frame that comes back (answer byte 8) decides. The script ends
//   at the first line that is empty (after the CR is dropped), at a NUL byte
//   or at the end of the image; text after the last LF is not sent. A line of
//   more than 2048 digits is refused (DATA_LEN_ERROR) before anything of it is
//   sent.
// - DevAPI_WBFFPLoader2 (binary loader): the image is cut into 4096-byte
//   blocks (the last one filled with 0xFF), each sent in one APDU with the
//   16-bit wrapping sum of its 4096 bytes, between begin-update and
//   end-update/finish commands. Answers end in a status word (9000 success).
//
// Progress: min(100, offset * 100 / len) before each line or block (0 for an
// empty image), and 100 after success only. A failing step ends the update
// with its code; nothing after it is sent (no end or finish after a failed
// block). Every command goes in plaintext except clearCOS of the binary
// loader, which uses the binding's channel key when one is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "DevAPI.h"
#include "RecvParser.h"

class BaseAPIEx_WBFKey;
class CmdSet;
class CmdSet_Stream;

// The percentage reported for `offset` bytes of `len` done.
size_t WBFLoader_Progress(size_t offset, size_t len);
// Reports `percent` through `cb` when there is one.
void WBFLoader_Report(ProgressCallback cb, void* cbArg, size_t percent);

// The script loop shared by the script loaders: progress before each line,
// the line rules above (LF ends a line, a CR before it dropped, an empty
// line, a NUL or the end of the image ends the script, at most 2048 digits
// a line: DATA_LEN_ERROR), each line decoded from hex and handed to
// `sendLine`, whose error ends the script; 100 and success at its end. A
// null image with a length is ARGUMENTBAD, with nothing reported or sent.
// One plaintext exchange of the loaders on vendor-class USB: `bytes` as the
// stream command `command` (its kind gives the framing), the reply into
// `answer` (whose buffer is made here), the caller's context.
uint32_t WBFLoader_SendStream(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                              CmdSet_Stream& command, CmdSet& answer, const uint8_t* bytes, size_t n);

using WBFLoader_LineSender = std::function<uint32_t(const uint8_t* bytes, size_t n)>;
uint32_t WBFLoader_RunScript(const uint8_t* image, size_t len, ProgressCallback cb, void* cbArg,
                             const WBFLoader_LineSender& sendLine);

// What both loaders share: the borrowed binding, an owned status parser of
// the loader's kind, the support mask, and updateCOS (mode 1 runs
// updateFPModuleCOS; any other mode is ARGUMENTBAD, nothing sent).
template <class Parser, uint32_t Mask>
class DevAPI_WBFLoaderBase : public DevAPI {
public:
    static constexpr uint32_t SUPPORTED_DEVINFO = Mask;

    explicit DevAPI_WBFLoaderBase(BaseAPIEx_WBFKey* binding) : m_baseAPI(binding), m_recvParser(new Parser()) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override {
        if (mask == nullptr) return COSRet::ARGUMENTBAD;
        *mask = Mask;
        return COSRet::OK;
    }
    uint32_t updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                       void* cbArg, int mode) override {
        if (mode != COSAPI_UPDATECOS_MODE_IMAGE) return COSRet::ARGUMENTBAD;
        return updateFPModuleCOS(handle, ctx, image, len, cb, cbArg);
    }
    virtual uint32_t updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                       ProgressCallback cb, void* cbArg) = 0;

protected:
    BaseAPIEx_WBFKey* m_baseAPI;           // borrowed
    std::unique_ptr<Parser> m_recvParser;  // owned; absent: RECVPARSER_INVALID
};

// Support mask 0: only an empty device-information request succeeds.
class DevAPI_WBFFPLoader : public DevAPI_WBFLoaderBase<RecvParser_SModule, 0> {
public:
    static constexpr size_t MAX_LINE_CHARS = 2048;
    static constexpr size_t MAX_LINE_BYTES = MAX_LINE_CHARS / 2;
    // Answer byte that holds the module status (after EF 01 FF FF 00 flag N).
    static constexpr size_t STATUS_OFFSET = 8;

    using DevAPI_WBFLoaderBase::DevAPI_WBFLoaderBase;

    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    // Type 1: module frame without CRC; type 2: raw stream; others NOT_SUPPORTED.
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;
    uint32_t updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                               ProgressCallback cb, void* cbArg) override;

private:
    // Sends one decoded line and checks the status byte of the answer.
    uint32_t sendLine(void* handle, _cosDeviceContext* ctx, const uint8_t* bytes, size_t n);
};

// Support mask 0x18: serial number and version.
class DevAPI_WBFFPLoader2 : public DevAPI_WBFLoaderBase<RecvParser_SKF, 0x18> {
public:
    static constexpr size_t BLOCK_SIZE = 4096;
    static constexpr size_t SERIAL_MIN_LEN = 9;
    static constexpr size_t VERSION_MIN_LEN = 4;

    using DevAPI_WBFLoaderBase::DevAPI_WBFLoaderBase;

    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // Erases the firmware the loader holds (00 4F 00 00).
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* ioOutLen) override;
    // The bytes go as a raw stream whatever the type.
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* ioOutLen) override;
    uint32_t updateFPModuleCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                               ProgressCallback cb, void* cbArg) override;
    uint32_t clearLoaderCOS(void* handle, _cosDeviceContext* ctx);

    // 16-bit wrapping sum of the bytes.
    static uint16_t calc_add_sum(const uint8_t* data, size_t len);

private:
    // One loader APDU (00 ins p1 00) with its status word checked: with data
    // in the Lc form, without in the Le 0 form; the answer data when asked.
    uint32_t apdu(void* handle, _cosDeviceContext* ctx, uint8_t ins, uint8_t p1, const uint8_t* data, size_t len,
                  std::vector<uint8_t>* answer);
    // Builds the block at `offset` (filled with 0xFF past the image) with its
    // sum into `buf` and sends it.
    uint32_t writeBlock(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, size_t offset,
                        std::vector<uint8_t>& buf);
};

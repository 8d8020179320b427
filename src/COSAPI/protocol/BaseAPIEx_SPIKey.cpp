/*
 * Implements the SPI key and USB mock SPI bindings. The SPI key wraps a command into its own
 * output buffer and writes it in one mode-1 transfer. It reads the answer in mode 2 in three steps
 * (a byte-by-byte header hunt, the big-endian length bytes, then the payload) and unwraps the
 * whole frame. Writing and reading each take their own recursive mutex, so sendCommand holds
 * neither across both halves, and another thread's call can come between them. The mock SPI
 * binding leaves both halves to BindingIo and refuses the combined call.
 */
#include "BaseAPIEx_SPIKey.h"

#include <chrono>
#include <cstring>

#include "BindingIo.h"
#include "COSCommon.h"
#include "CmdProtocal_SPIKey.h"
#include "CommUtil.h"

namespace {

uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// CommUtil_Sleep takes an int, so longer waits are clamped to 0x7FFFFFFF ms instead of wrapping.
void sleepMs(uint64_t ms) { CommUtil_Sleep(static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms)); }

// One mode-2 read of up to `want` bytes into `out`; the count read in *got.
uint32_t readBytes(void* device, _deviceContext* dc, uint8_t* out, size_t want, size_t* got) {
    *got = want;
    const uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), dc, nullptr, 0, out, got);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    // A transport that reports more than was asked is clamped, so callers never index past want.
    if (*got > want) *got = want;
    return COSRet::OK;
}

}  // namespace

BaseAPIEx_SPIKey::BaseAPIEx_SPIKey() : BaseAPIEx_SPIKey(0) {}

BaseAPIEx_SPIKey::BaseAPIEx_SPIKey(unsigned long sleepAfterMs)
    : m_clockMs(steadyMs),
      m_sleepMs(sleepMs),
      m_sleepAfterMs(sleepAfterMs),
      m_outBuf(FRAME_CAPACITY),
      m_inBuf(FRAME_CAPACITY) {
    m_protocol.reset(new CmdProtocal_SPIKey());
}

BaseAPIEx_SPIKey::~BaseAPIEx_SPIKey() = default;

uint32_t BaseAPIEx_SPIKey::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                      const CmdControlParam* /*control*/, ProtocalParam_SPIKey* param,
                                      const CmdSet* command) {
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    // The buffer is set back to full capacity before every write so wrapCmd is offered
    // FRAME_CAPACITY bytes. The wipe guard then clears the frame on every return path.
    m_outBuf.resize(FRAME_CAPACITY);
    WipeAtExit wipe{&m_outBuf};
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    size_t len = m_outBuf.size();
    ret = m_protocol->wrapCmd(crypt, param, command, m_outBuf.data(), &len);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_WRITE;
    const uint32_t io =
        DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, m_outBuf.data(), len, nullptr, nullptr);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BaseAPIEx_SPIKey::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                     const CmdControlParam* /*control*/, ProtocalParam_SPIKey* param,
                                     CmdSet* answer) {
    // The start time is taken before the lock, so time spent waiting for another reader counts
    // against timeoutMs.
    const uint64_t start = m_clockMs();
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    if (!m_protocol || param == nullptr) return COSRet::ARGUMENTBAD;
    m_inBuf.resize(FRAME_CAPACITY);
    WipeAtExit wipe{&m_inBuf};
    const size_t headerLen = param->recvHeaderLen;
    // lenWidth is limited to 1..4 bytes, and the header plus the length bytes must fit the buffer.
    // This also keeps head within the buffer size for the payload check further down.
    if (headerLen == 0 || param->recvHeader == nullptr || param->lenWidth == 0 || param->lenWidth > 4 ||
        headerLen + param->lenWidth > m_inBuf.size())
        return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_READ;

    // Hunt the header. A byte that breaks a partial match is tried again as
    // the header's first byte, so a stray lead byte cannot hide the answer.
    size_t matched = 0;
    while (matched < headerLen) {
        if (param->timeoutMs != 0 && m_clockMs() - start > param->timeoutMs) return COSRet::DEV_TIMEOUT;
        if (matched == 0) m_sleepMs(param->pollMs);
        uint8_t b = 0;
        size_t got = 0;
        ret = readBytes(device, &dc, &b, 1, &got);
        if (ret != COSRet::OK) return ret;
        if (got == 0) continue;  // nothing arrived: nothing to compare
        // Example with header AA 55 and incoming AA AA 55: the first AA gives matched 1. The
        // second AA breaks the match and resets it to 0, then matches header[0] again, so 55
        // completes the header.
        if (b != param->recvHeader[matched]) matched = 0;
        if (b == param->recvHeader[matched]) m_inBuf[matched++] = b;
    }
    size_t got = 0;
    ret = readBytes(device, &dc, m_inBuf.data() + headerLen, param->lenWidth, &got);
    if (ret != COSRet::OK) return ret;
    // A short read of the length or the payload is treated as a malformed answer and is not
    // retried.
    if (got < param->lenWidth) return COSRet::RECEIVE_DATA_INVALID;
    size_t payload = 0;
    // Big-endian: with lenWidth 2 and bytes 01 02, payload is 0x0102 = 258.
    for (size_t i = 0; i < param->lenWidth; ++i) payload = (payload << 8) | m_inBuf[headerLen + i];
    const size_t head = headerLen + param->lenWidth;
    if (payload > m_inBuf.size() - head) return COSRet::RECEIVE_DATA_INVALID;
    if (payload > 0) {
        ret = readBytes(device, &dc, m_inBuf.data() + head, payload, &got);
        if (ret != COSRet::OK) return ret;
        if (got < payload) return COSRet::RECEIVE_DATA_INVALID;
    }
    ret = m_protocol->unwrapCmd(crypt, param, m_inBuf.data(), head + payload, answer);
    // The after-answer pause runs only on success; the constructor default of 0 turns it off.
    if (ret == COSRet::OK && m_sleepAfterMs != 0) m_sleepMs(m_sleepAfterMs);
    return ret;
}

uint32_t BaseAPIEx_SPIKey::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                       const CmdControlParam* control, ProtocalParam_SPIKey* param,
                                       const CmdSet* command, CmdSet* answer) {
    // sendOutput ignores its control argument, so only the read gets the caller's.
    uint32_t ret = sendOutput(device, cosCtx, crypt, nullptr, param, command);
    if (ret != COSRet::OK) return ret;
    return sendInput(device, cosCtx, crypt, control, param, answer);
}

BaseAPIEx_USBMockSPI::BaseAPIEx_USBMockSPI() { m_protocol.reset(new CmdProtocal_USBMockSPI()); }
BaseAPIEx_USBMockSPI::~BaseAPIEx_USBMockSPI() = default;

uint32_t BaseAPIEx_USBMockSPI::sendCommand(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                           ProtocalParam_USBMockSPI*, const CmdSet*, CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_USBMockSPI::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* /*control*/, ProtocalParam_USBMockSPI* param,
                                          const CmdSet* command) {
    if (!m_protocol || command == nullptr) return COSRet::ARGUMENTBAD;
    return BindingIo::write(m_protocol.get(), device, cosCtx, crypt, param, command);
}

uint32_t BaseAPIEx_USBMockSPI::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                         const CmdControlParam* /*control*/, ProtocalParam_USBMockSPI* param,
                                         CmdSet* answer) {
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    // Reads up to FRAME_CAPACITY bytes. param is not checked here and is passed on as given, as
    // sendOutput also does.
    return BindingIo::read(m_protocol.get(), device, cosCtx, crypt, param, FRAME_CAPACITY, answer, false);
}

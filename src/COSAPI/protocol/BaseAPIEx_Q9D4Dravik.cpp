/*
 * Sends a command to this device as a write-only transfer, then polls with bare reads. Polling
 * stops once the answer starts with the expected marker and the codec no longer reports busy.
 * Reads that fail the marker check are logged and still count as attempts; MAX_READS attempts
 * without a result give DEV_TIMEOUT.
 */
#include "BaseAPIEx_Q9D4Dravik.h"

#include <algorithm>
#include <cstring>

#include "COSCommon.h"
#include "CmdProtocal_Q9D4Dravik.h"
#include "CommUtil.h"
#include "WipedBuffer.h"

// m_sleepMs is the pause between reads, and it defaults to CommUtil_Sleep.
BaseAPIEx_Q9D4Dravik::BaseAPIEx_Q9D4Dravik() : m_sleepMs([](int ms) { CommUtil_Sleep(ms); }) {
    m_protocol.reset(new CmdProtocal_Q9D4Dravik());
}

BaseAPIEx_Q9D4Dravik::~BaseAPIEx_Q9D4Dravik() = default;

uint32_t BaseAPIEx_Q9D4Dravik::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                           const CmdControlParam* /*control*/, ProtocalParam_Q9D4Dravik* param,
                                           const CmdSet* command, CmdSet* answer) {
    if (!m_protocol || param == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(device);

    WipedBuffer frame(FRAME_CAPACITY);
    size_t len = frame.size();
    ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_WRITE;
    // No reply buffer is passed, because the answer only comes with the read-mode calls below.
    uint32_t io = DeviceIo_SendCmd_Ex(dev, &dc, frame.data(), len, nullptr, nullptr);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);

    // An answer shorter than these 4 bytes, or one that starts differently, is not unwrapped.
    static const uint8_t kRecv[4] = {'E', 'F', 'A', 'S'};
    WipedBuffer buffer(READ_LEN);
    for (unsigned k = 1; k <= MAX_READS; ++k) {
        dc.mode = DEVCTX_MODE_READ;
        size_t got = buffer.size();
        io = DeviceIo_SendCmd_Ex(dev, &dc, nullptr, 0, buffer.data(), &got);
        if (io != 0) return COSCommon_DeviceIoRetConvert(io);
        // The clamp keeps the check and the unwrap inside the buffer even if the transport reports
        // more bytes.
        if (got > buffer.size()) got = buffer.size();
        if (got < sizeof kRecv || std::memcmp(buffer.data(), kRecv, sizeof kRecv) != 0) {
            // Logged as it came, up to its first 12 bytes.
            char hex[2 * 12 + 1] = "";
            size_t hexLength = sizeof hex;
            if (got > 0) (void)CommUtil_Hex2String(buffer.data(), std::min<size_t>(got, 12), hex, &hexLength, 0);
            COS_LOG(kCosLogDebug, "invalid response of %zu bytes: %s", got, hex);
        } else {
            ret = m_protocol->unwrapCmd(crypt, param, buffer.data(), got, answer);
            // Only DEV_BUSY leads to another read; success and other errors return at once.
            if (ret != COSRet::DEV_BUSY) return ret;
        }
        // The pause grows with each attempt: 1 ms after the first, 2 ms after the second, and none
        // after the last.
        if (k < MAX_READS) m_sleepMs(static_cast<int>(k));
    }
    return COSRet::DEV_TIMEOUT;
}

uint32_t BaseAPIEx_Q9D4Dravik::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                          ProtocalParam_Q9D4Dravik*, const CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_Q9D4Dravik::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                         ProtocalParam_Q9D4Dravik*, CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

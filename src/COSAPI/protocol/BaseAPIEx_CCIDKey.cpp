/*
 * Sends one wrapped APDU to a CCID reader and applies the T=0 status rules to the reply before the
 * codec unwraps it. sendCommand wraps the command with the owned CmdProtocal_CCIDKey and sends it
 * through DeviceIo_SendCmd_Ex. It then reads SW1, the second-to-last reply byte: 6C leads to one
 * resend with a corrected last byte, and 61 to a chain of GET RESPONSE exchanges whose data is
 * gathered into one answer. The output and input steps are not supported, and resetReader passes
 * straight through to the transport.
 */
#include "BaseAPIEx_CCIDKey.h"

#include "COSCommon.h"
#include "CmdProtocal_CCIDKey.h"
#include "WipedBuffer.h"

namespace {

constexpr uint8_t kSw1WrongLength = 0x6C;
constexpr uint8_t kSw1MoreData = 0x61;

}  // namespace

// m_protocol owns the codec, and sendCommand refuses to run without it.
BaseAPIEx_CCIDKey::BaseAPIEx_CCIDKey() { m_protocol.reset(new CmdProtocal_CCIDKey()); }
BaseAPIEx_CCIDKey::~BaseAPIEx_CCIDKey() = default;

uint32_t BaseAPIEx_CCIDKey::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                        const CmdControlParam* /*control*/, ProtocalParam_CCIDKey* param,
                                        const CmdSet* command, CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(device);

    WipedBuffer frame(FRAME_CAPACITY);
    WipedBuffer reply(FRAME_CAPACITY);
    // On the way in this is the buffer's room; on the way out it is the wrapped frame's length.
    size_t frameLen = frame.size();
    ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    size_t replyLen = reply.size();
    ret = DeviceIo_SendCmd_Ex(dev, &dc, frame.data(), frameLen, reply.data(), &replyLen);
    if (ret != 0) return ret;  // the transport's code as it is
    // A reply of fewer than 2 bytes carries no status word to inspect.
    if (replyLen < 2) return COSRet::RECEIVE_DATA_INVALID;

    const uint8_t sw1 = reply[replyLen - 2];
    // The resend happens only once, and the second reply is unwrapped whatever its status; the
    // frameLen > 0 test keeps the index in range.
    if (sw1 == kSw1WrongLength && frameLen > 0) {
        frame[frameLen - 1] = reply[replyLen - 1];
        replyLen = reply.size();
        ret = DeviceIo_SendCmd_Ex(dev, &dc, frame.data(), frameLen, reply.data(), &replyLen);
        if (ret != 0) return ret;
        return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);
    }
    if (sw1 != kSw1MoreData) return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);

    // The data of the reply that carried 61 xx is not kept.
    WipedBuffer collected;
    WipedBuffer work(FRAME_CAPACITY);
    uint8_t last[2] = {reply[replyLen - 2], reply[replyLen - 1]};
    for (size_t n = 0; last[0] == kSw1MoreData; ++n) {
        // The check runs before each exchange, so at most MAX_GET_RESPONSE GET RESPONSE commands
        // are sent.
        if (n == MAX_GET_RESPONSE) return COSRet::RECEIVE_DATA_INVALID;
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, last[1]};
        size_t workLen = work.size();
        ret = DeviceIo_SendCmd_Ex(dev, &dc, getResponse, sizeof getResponse, work.data(), &workLen);
        if (ret != 0) return ret;
        if (workLen < 2) return COSRet::RECEIVE_DATA_INVALID;
        // The + 2 keeps room for the final status word, which is pushed after the loop.
        if (collected.size() + (workLen - 2) + 2 > FRAME_CAPACITY) return COSRet::BUFFER_TOO_SMALL;
        collected.append(work.data(), workLen - 2);
        last[0] = work[workLen - 2];
        last[1] = work[workLen - 1];
    }
    // Adding the status word lets the codec see the data followed by one status word, as it would
    // from a single reply.
    collected.push_back(last[0]);
    collected.push_back(last[1]);
    return m_protocol->unwrapCmd(crypt, param, collected.data(), collected.size(), answer);
}

uint32_t BaseAPIEx_CCIDKey::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                       ProtocalParam_CCIDKey*, const CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_CCIDKey::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                      ProtocalParam_CCIDKey*, CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_CCIDKey::resetReader(void* device, void* cosCtx, uint8_t* out, size_t* ioLen) {
    return DeviceIo_Reset_Ex(static_cast<_deviceIoHandle*>(device), static_cast<const _deviceContext*>(cosCtx), out,
                             ioLen);
}

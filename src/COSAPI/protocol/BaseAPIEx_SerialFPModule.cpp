#include "BaseAPIEx_SerialFPModule.h"

#include <vector>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "SerialLine.h"

BaseAPIEx_SerialFPModule::BaseAPIEx_SerialFPModule()
    : BaseAPIEx_SerialLine(new CmdProtocal_SerialFPModule(), SerialLine::PAUSE_MS),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_lowPowerPrefix(false)
{
}

BaseAPIEx_SerialFPModule::~BaseAPIEx_SerialFPModule() = default;

void BaseAPIEx_SerialFPModule::setLowPowerPrefix(bool on) { m_lowPowerPrefix = on; }

uint32_t BaseAPIEx_SerialFPModule::sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                              const CmdControlParam*, ProtocalParam_SerialFPModule* param,
                                              const CmdSet* command)
{
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    return SerialLine::wrapAndWrite(m_protocol.get(), devHandle, ctx, crypt, param, command, m_lowPowerPrefix);
}

uint32_t BaseAPIEx_SerialFPModule::huntSync(void* devHandle, const _deviceContext& dc, uint8_t* frame,
                                            size_t syncLen)
{
    size_t matched = 0;
    size_t mismatches = 0;
    while (matched < syncLen) {
        uint8_t b = 0;
        uint32_t ret = SerialLine::read(devHandle, dc, &b, 1);
        if (ret != COSRet::OK) return ret;
        if (m_protocol->checkSyncByte(b, matched) == COSRet::OK) {
            frame[matched++] = b;
            continue;
        }
        if (++mismatches >= SYNC_MAX_MISMATCHES) return COSRet::RECEIVE_DATA_INVALID;
        // The byte that broke a partial match may itself start the frame.
        matched = 0;
        if (m_protocol->checkSyncByte(b, 0) == COSRet::OK) frame[matched++] = b;
    }
    return COSRet::OK;
}

uint32_t BaseAPIEx_SerialFPModule::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                             const CmdControlParam*, ProtocalParam_SerialFPModule* param,
                                             CmdSet* answer)
{
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    constexpr size_t kHead = 8;  // sync, 00, flag, BE16 N
    _deviceContext dc;
    size_t syncLen = 0;
    uint32_t ret = SerialLine::readSetup(m_protocol.get(), ctx, answer, kHead, &dc, &syncLen);
    if (ret != COSRet::OK) return ret;

    std::vector<uint8_t> frame(SerialLine::FRAME_CAPACITY);
    ret = huntSync(devHandle, dc, frame.data(), syncLen);
    if (ret != COSRet::OK) return ret;
    ret = SerialLine::read(devHandle, dc, frame.data() + syncLen, kHead - syncLen);
    if (ret != COSRet::OK) return ret;
    const size_t rest = BareFrame::be16(frame.data() + 6) + 2u;  // body and CRC; always fits the buffer
    ret = SerialLine::read(devHandle, dc, frame.data() + kHead, rest);
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, frame.data(), kHead + rest, answer);
}

uint32_t BaseAPIEx_SerialFPModule::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                               const CmdControlParam* control, ProtocalParam_SerialFPModule* param,
                                               const CmdSet_SModule* command, CmdSet_SModule* answer,
                                               RecvParser_SModule* parser)
{
    if (parser == nullptr) return COSRet::ARGUMENTBAD;
    unsigned failures = 0;
    unsigned busy = 0;
    for (;;) {
        uint32_t ret = sendCommand(devHandle, ctx, crypt, control, param, static_cast<const CmdSet*>(command),
                                   static_cast<CmdSet*>(answer));
        if (ret == COSRet::CRYPTO_FAIL || ret == COSRet::DEV_TIMEOUT) {
            if (failures++ < MAX_FAILURE_REPEATS) continue;
            return ret;
        }
        if (ret != COSRet::OK) return ret;
        if (parser->receiveData2COSRet(answer->m_status) != COSRet::DEV_FP_MODULE_BUSY || busy >= MAX_BUSY_REPEATS)
            return COSRet::OK;
        ++busy;
        ret = answer->resetInData();
        if (ret != COSRet::OK) return ret;
    }
}

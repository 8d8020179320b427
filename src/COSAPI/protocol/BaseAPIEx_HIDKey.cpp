#include "BaseAPIEx_HIDKey.h"

#include <vector>

#include "COSCommon.h"

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey()
    : m_forceAckReport(false),
      m_ackReport(0),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_maxSkipped(HidReports::DEFAULT_MAX_SKIPPED_REPORTS)
{
    m_protocol.reset(new CmdProtocal_HIDKey());
}

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey(uint8_t ackReport) : BaseAPIEx_HIDKey()
{
    m_forceAckReport = true;
    m_ackReport = ackReport;
}

BaseAPIEx_HIDKey::~BaseAPIEx_HIDKey() = default;

uint32_t BaseAPIEx_HIDKey::initCommunicateMutex(const uint8_t* devPath, size_t len)
{
    return m_communicateMutex.init(devPath, len);
}

HidReports::Layout BaseAPIEx_HIDKey::layout(const ProtocalParam_HIDKey& p) const
{
    HidReports::Layout l;
    l.sendHeader = p.sendHeader;
    l.sendHeaderLen = p.sendHeaderLen;
    l.recvHeader = p.recvHeader;
    l.recvHeaderLen = p.recvHeaderLen;
    l.reportSize = p.reportSize;
    l.sendId = l.answerIdByte = l.acceptId = p.hasReportId != 0;
    l.id = p.reportId;
    l.idPos = p.reportIdPos;
    l.ackReport = p.ackReport != 0;
    l.maxSkipped = m_maxSkipped;
    return l;
}

uint32_t BaseAPIEx_HIDKey::transferContext(void* context, const ProtocalParam_HIDKey& param, _deviceContext* dc) const
{
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(context), dc);
    if (ret != COSRet::OK) return ret;
    if (!dc->timeout.hasTimeout) {
        dc->timeout.hasTimeout = 1;
        dc->timeout.timeoutMs = param.timeoutMs;
    }
    return COSRet::OK;
}

uint32_t BaseAPIEx_HIDKey::write_report(void* device, void* context, ProtocalParam_HIDKey* param,
                                        const uint8_t* frame, size_t n)
{
    if (param == nullptr || param->sendHeader == nullptr || frame == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = transferContext(context, *param, &dc);
    if (ret != COSRet::OK) return ret;
    return HidReports::write(device, dc, layout(*param), frame, n);
}

uint32_t BaseAPIEx_HIDKey::read_report(void* device, void* context, ProtocalParam_HIDKey* param, uint8_t* out,
                                       size_t* ioLen)
{
    if (param == nullptr || param->recvHeader == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = transferContext(context, *param, &dc);
    if (ret != COSRet::OK) return ret;
    return HidReports::read(device, dc, layout(*param), out, ioLen);
}

uint32_t BaseAPIEx_HIDKey::sendCommand(void* device, void* context, const CmdCryptParam* crypt,
                                       const CmdControlParam*, ProtocalParam_HIDKey* param, const CmdSet* command,
                                       CmdSet* answer)
{
    if (m_protocol == nullptr) return COSRet::ARGUMENTBAD;
    if (param != nullptr && m_forceAckReport) param->ackReport = m_ackReport;
    std::vector<uint8_t> frame(EXCHANGE_CAPACITY);
    std::vector<uint8_t> reply(EXCHANGE_CAPACITY);
    HidReports::CommunicateMutex::Hold hold(m_communicateMutex);

    size_t frameLen = frame.size();
    uint32_t ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    ret = write_report(device, context, param, frame.data(), frameLen);
    if (ret != COSRet::OK) return ret;
    size_t replyLen = reply.size();
    ret = read_report(device, context, param, reply.data(), &replyLen);
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);
}

uint32_t BaseAPIEx_HIDKey::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                      ProtocalParam_HIDKey*, const CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

uint32_t BaseAPIEx_HIDKey::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                     ProtocalParam_HIDKey*, CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

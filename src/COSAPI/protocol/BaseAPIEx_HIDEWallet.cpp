#include "BaseAPIEx_HIDEWallet.h"

#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "COSCommon.h"

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet()
    : m_forceAckReport(false),
      m_ackReport(0),
      m_plainChannelId(PLAIN_CHANNEL_D0),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_maxSkipped(HidReports::DEFAULT_MAX_SKIPPED_REPORTS)
{
    m_protocol.reset(new CmdProtocal_HIDEWallet());
}

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet(uint8_t ackReport) : BaseAPIEx_HIDEWallet()
{
    m_forceAckReport = true;
    m_ackReport = ackReport;
}

BaseAPIEx_HIDEWallet::~BaseAPIEx_HIDEWallet() = default;

uint32_t BaseAPIEx_HIDEWallet::initCommunicateMutex(const uint8_t* devPath, size_t len)
{
    return m_communicateMutex.init(devPath, len);
}

void BaseAPIEx_HIDEWallet::switchPalinChannelID()
{
    m_plainChannelId = m_plainChannelId == PLAIN_CHANNEL_D0 ? PLAIN_CHANNEL_C0 : PLAIN_CHANNEL_D0;
}

HidReports::Layout BaseAPIEx_HIDEWallet::layout(const CmdCryptParam* crypt, const ProtocalParam_HIDEWallet& p) const
{
    HidReports::Layout l;
    l.sendHeader = p.sendHeader;
    l.sendHeaderLen = p.sendHeaderLen;
    l.recvHeader = p.recvHeader;
    l.recvHeaderLen = p.recvHeaderLen;
    l.reportSize = p.reportSize;
    l.sendId = true;
    l.id = crypt != nullptr ? crypt->m_channelId : m_plainChannelId;
    l.answerIdByte = true;
    l.busyCheck = true;
    l.busyPos = p.channelPos;
    l.ackReport = p.ackReport != 0;
    l.maxSkipped = m_maxSkipped;
    return l;
}

uint32_t BaseAPIEx_HIDEWallet::transferContext(void* context, const ProtocalParam_HIDEWallet& param,
                                               _deviceContext* dc)
{
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(context), dc);
    if (ret != COSRet::OK) return ret;
    dc->timeout.hasTimeout = 1;
    dc->timeout.timeoutMs = param.timeoutMs;
    return COSRet::OK;
}

uint32_t BaseAPIEx_HIDEWallet::write_report(void* device, void* context, const CmdCryptParam* crypt,
                                            ProtocalParam_HIDEWallet* param, const uint8_t* frame, size_t n)
{
    if (param == nullptr || param->sendHeader == nullptr || frame == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = transferContext(context, *param, &dc);
    if (ret != COSRet::OK) return ret;
    return HidReports::write(device, dc, layout(crypt, *param), frame, n);
}

uint32_t BaseAPIEx_HIDEWallet::read_report(void* device, void* context, const CmdCryptParam* crypt,
                                           ProtocalParam_HIDEWallet* param, uint8_t* out, size_t* ioLen)
{
    if (param == nullptr || param->recvHeader == nullptr || ioLen == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = transferContext(context, *param, &dc);
    if (ret != COSRet::OK) return ret;
    return HidReports::read(device, dc, layout(crypt, *param), out, ioLen);
}

uint32_t BaseAPIEx_HIDEWallet::sendCommand(void* device, void* context, const CmdCryptParam* crypt,
                                           const CmdControlParam*, ProtocalParam_HIDEWallet* param,
                                           const CmdSet* command, CmdSet* answer)
{
    if (m_protocol == nullptr) return COSRet::ARGUMENTBAD;
    if (param != nullptr && m_forceAckReport) param->ackReport = m_ackReport;
    std::vector<uint8_t> frame(EXCHANGE_CAPACITY);
    std::vector<uint8_t> reply(EXCHANGE_CAPACITY);
    HidReports::CommunicateMutex::Hold hold(m_communicateMutex);

    size_t frameLen = frame.size();
    uint32_t ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    ret = write_report(device, context, crypt, param, frame.data(), frameLen);
    if (ret != COSRet::OK) return ret;
    size_t replyLen = reply.size();
    ret = read_report(device, context, crypt, param, reply.data(), &replyLen);
    if (ret == HidReports::HID_REPORT_CHANNEL_BUSY) {
        // The channel is busy: once more on the other plain channel.
        switchPalinChannelID();
        ret = write_report(device, context, crypt, param, frame.data(), frameLen);
        if (ret != COSRet::OK) return ret;
        replyLen = reply.size();
        ret = read_report(device, context, crypt, param, reply.data(), &replyLen);
    }
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, reply.data(), replyLen, answer);
}

uint32_t BaseAPIEx_HIDEWallet::sendOutput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                          ProtocalParam_HIDEWallet*, const CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

uint32_t BaseAPIEx_HIDEWallet::sendInput(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                         ProtocalParam_HIDEWallet*, CmdSet*)
{
    return HID_BINDING_NOT_OFFERED;
}

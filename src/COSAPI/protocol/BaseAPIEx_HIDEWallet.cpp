/*
 * Binds the HID e-wallets. sendCommand hands the shared exchange two lambdas that write and read
 * reports through HidReports with this family's layout, plus a retry rule for a busy channel. Each
 * report call rebuilds the transfer context and the layout from the record, so a channel switch
 * made between the two attempts takes effect on the resend.
 */
#include "BaseAPIEx_HIDEWallet.h"

#include "COSCommon.h"
#include "ReadWaits.h"

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet()
    : BaseAPIEx_HIDBase(new CmdProtocal_HIDEWallet()), m_plainChannelId(PLAIN_CHANNEL_D0)
{
}

BaseAPIEx_HIDEWallet::BaseAPIEx_HIDEWallet(uint8_t ackReport)
    : BaseAPIEx_HIDBase(new CmdProtocal_HIDEWallet(), ackReport), m_plainChannelId(PLAIN_CHANNEL_D0)
{
}

BaseAPIEx_HIDEWallet::~BaseAPIEx_HIDEWallet() = default;

void BaseAPIEx_HIDEWallet::switchPalinChannelID()
{
    // Any value other than D0, for example one set directly in the public field, becomes D0.
    m_plainChannelId = m_plainChannelId == PLAIN_CHANNEL_D0 ? PLAIN_CHANNEL_C0 : PLAIN_CHANNEL_D0;
}

HidReports::Layout BaseAPIEx_HIDEWallet::layout(const CmdCryptParam* crypt, const ProtocalParam_HIDEWallet& p) const
{
    HidReports::Layout l = baseLayout(p);
    l.sendId = true;
    // When a key record is passed, its channel id is used, so the plain channel, and any switch of
    // it, only matters for unencrypted exchanges.
    l.id = crypt != nullptr ? crypt->m_channelId : m_plainChannelId;
    l.answerIdByte = true;
    l.busyCheck = true;
    // The busy marker is looked for at the record's channelPos.
    l.busyPos = p.channelPos;
    return l;
}

uint32_t BaseAPIEx_HIDEWallet::transferContext(void* context, const ProtocalParam_HIDEWallet& param,
                                               _deviceContext* dc)
{
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(context), dc);
    if (ret != COSRet::OK) return ret;
    ReadWaits::apply(ReadRoad::HidEWallet, dc, param.timeoutMs);
    return COSRet::OK;
}

uint32_t BaseAPIEx_HIDEWallet::write_report(void* device, void* context, const CmdCryptParam* crypt,
                                            ProtocalParam_HIDEWallet* param, const uint8_t* frame, size_t n)
{
    // The header and the frame are required before any context is built.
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
    // exchange asks the retry rule only after the first read, so a second busy answer is returned
    // as the read's error. The channel switch stays in effect for later commands.
    return exchange(
        crypt, param, command, answer,
        [&](const uint8_t* frame, size_t n) { return write_report(device, context, crypt, param, frame, n); },
        [&](uint8_t* out, size_t* ioLen) { return read_report(device, context, crypt, param, out, ioLen); },
        [this](uint32_t readResult) {
            // A busy channel: once more on the other plain channel.
            if (readResult != HidReports::HID_REPORT_CHANNEL_BUSY) return false;
            switchPalinChannelID();
            return true;
        });
}

// The output and input steps are not offered; both return HID_BINDING_NOT_OFFERED.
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

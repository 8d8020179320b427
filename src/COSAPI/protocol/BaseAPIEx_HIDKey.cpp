/*
 * Binds the HID keys to the shared exchange: sendCommand supplies write and read lambdas that send
 * and fetch reports through HidReports, with no retry. Both report calls rebuild the transfer
 * context from the caller's context and the record's timeoutMs. They also rebuild the layout from
 * the record's report-id settings.
 */
#include "BaseAPIEx_HIDKey.h"

#include "COSCommon.h"
#include "ReadWaits.h"

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey() : BaseAPIEx_HIDBase(new CmdProtocal_HIDKey()) {}

BaseAPIEx_HIDKey::BaseAPIEx_HIDKey(uint8_t ackReport) : BaseAPIEx_HIDBase(new CmdProtocal_HIDKey(), ackReport) {}

BaseAPIEx_HIDKey::~BaseAPIEx_HIDKey() = default;

HidReports::Layout BaseAPIEx_HIDKey::layout(const ProtocalParam_HIDKey& p) const
{
    HidReports::Layout l = baseLayout(p);
    // A single flag drives three settings: with hasReportId set, the id is sent, expected as the
    // answer's id byte, and accepted; with hasReportId 0, all three are off.
    l.sendId = l.answerIdByte = l.acceptId = p.hasReportId != 0;
    l.id = p.reportId;
    l.idPos = p.reportIdPos;
    return l;
}

uint32_t BaseAPIEx_HIDKey::transferContext(void* context, const ProtocalParam_HIDKey& param, _deviceContext* dc) const
{
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(context), dc);
    if (ret != COSRet::OK) return ret;
    // Unlike the e-wallet road, this road keeps a time-out that the caller's context already sets.
    ReadWaits::apply(ReadRoad::HidReports, dc, param.timeoutMs);
    return COSRet::OK;
}

uint32_t BaseAPIEx_HIDKey::write_report(void* device, void* context, ProtocalParam_HIDKey* param,
                                        const uint8_t* frame, size_t n)
{
    // A missing send header or frame stops the write before the context is built.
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
    return exchange(
        crypt, param, command, answer,
        [&](const uint8_t* frame, size_t n) { return write_report(device, context, param, frame, n); },
        [&](uint8_t* out, size_t* ioLen) { return read_report(device, context, param, out, ioLen); },
        [](uint32_t) { return false; });
}

// The output and input steps are not offered; both return HID_BINDING_NOT_OFFERED.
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

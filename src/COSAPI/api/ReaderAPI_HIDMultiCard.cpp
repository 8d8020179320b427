/*
 * Drives a multi-card reader through a HID key binding and resets a CCID reader through the
 * device-I/O layer. Each HID operation runs checks() for the binding and parser, then calls
 * exchange(). exchange() composes a reader command addressed to the card's slot, sends it with the
 * binding's crypt-in-use setting and maps the status word to a COSRet. powerOn and sendAPDU keep
 * the answer and hand its data out through CmdSet_CopyOut, while powerOff discards it. The CCID
 * resets send no command bytes: they set a special operation on a device context, and the device's
 * reply becomes the ATR.
 */
#include "ReaderAPI_HIDMultiCard.h"

#include "CommUtil.h"

ReaderAPI_HIDMultiCard::ReaderAPI_HIDMultiCard(BaseAPIEx_HIDKey* binding)
    : m_hostLittleEndian(CommUtil_IsLittleEndian() ? 1 : 0), m_baseAPI(binding), m_recvParser(new RecvParser_SKF) {}

uint32_t ReaderAPI_HIDMultiCard::checks() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

uint32_t ReaderAPI_HIDMultiCard::exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, unsigned long card,
                                          const uint8_t* data, size_t len, CmdSet_Reader& answer, bool keepAnswer) {
    CmdSet_Reader command;
    // The slot travels as its low byte.
    uint32_t rv = command.compose(cmd, static_cast<uint8_t>(card & 0xFF), 0x00, data, len);
    // The answer is prepared only when its data will be read back; powerOff passes false.
    if (rv == COSRet::OK && keepAnswer) rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_HIDKey param;
    rv = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    // A transport success can still end in an error once the status word is mapped; callers read
    // the answer data only on OK.
    return RecvParser_SKF::receiveData2COSRet(answer.m_sw);
}

uint32_t ReaderAPI_HIDMultiCard::powerOn(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                                         size_t* atrLen) {
    uint32_t rv = checks();
    if (rv != COSRet::OK) return rv;
    if (atrLen == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_Reader answer;
    rv = exchange(handle, ctx, CMD_POWER_ON, card, nullptr, 0, answer, true);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, atr, atrLen);
}

uint32_t ReaderAPI_HIDMultiCard::powerOff(void* handle, _cosDeviceContext* ctx, unsigned long card) {
    uint32_t rv = checks();
    if (rv != COSRet::OK) return rv;
    CmdSet_Reader answer;
    return exchange(handle, ctx, CMD_POWER_OFF, card, nullptr, 0, answer, false);
}

uint32_t ReaderAPI_HIDMultiCard::sendAPDU(void* handle, _cosDeviceContext* ctx, unsigned long card,
                                          const uint8_t* apdu, size_t len, uint8_t* out, size_t* outLen) {
    uint32_t rv = checks();
    if (rv != COSRet::OK) return rv;
    // An APDU over MAX_APDU is refused before any exchange. A zero length sends no data pointer,
    // although apdu itself must still be non-null.
    if (apdu == nullptr || outLen == nullptr || len > MAX_APDU) return COSRet::ARGUMENTBAD;
    CmdSet_Reader answer;
    rv = exchange(handle, ctx, CMD_APDU, card, len > 0 ? apdu : nullptr, len, answer, true);
    if (rv != COSRet::OK) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, outLen);
}

// ---------------------------------------------------------------------------

uint32_t ReaderAPI_CCIDCommon::reset(void* handle, _cosDeviceContext* ctx, uint32_t specialOp, uint8_t* atr,
                                     size_t* atrLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (atrLen == nullptr) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t rv = BaseAPIEx::init_devctx(ctx, &dc);
    if (rv != COSRet::OK) return rv;
    dc.specialOp = specialOp;
    // handle is treated as a device-I/O handle, and no command bytes are sent; the special
    // operation alone selects the reset.
    rv = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(handle), &dc, nullptr, 0, atr, atrLen);
    return rv == DEVIO_OK ? COSRet::OK : COSCommon_DeviceIoRetConvert(rv);
}

// The card number is ignored: the reset acts on the device behind handle.
uint32_t ReaderAPI_CCIDCommon::warmReset(void* handle, _cosDeviceContext* ctx, unsigned long, uint8_t* atr,
                                         size_t* atrLen) {
    return reset(handle, ctx, DEVCTX_SPECIAL_WARM_RESET, atr, atrLen);
}

uint32_t ReaderAPI_CCIDCommon::coldReset(void* handle, _cosDeviceContext* ctx, unsigned long, uint8_t* atr,
                                         size_t* atrLen) {
    return reset(handle, ctx, DEVCTX_SPECIAL_COLD_RESET, atr, atrLen);
}

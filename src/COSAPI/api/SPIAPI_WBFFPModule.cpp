/*
 * Drives a sensor's reset line, chip select, SPI writes and reads, and interrupt line through the
 * BaseAPIEx_USBMockSPI binding. Each public operation checks the binding and composes one bridge
 * command into a CmdSet_Simplest. Reset and chip select only send that command through writeOnly.
 * Write, read and interrupt level go through exchange, which sends the command, reads the reply
 * into a second CmdSet_Simplest and maps the device's status byte through the RecvParser. spiRead
 * and getIntLevel then take their data from that reply.
 */
#include "SPIAPI_WBFFPModule.h"

#include "BaseAPIEx_SPIKey.h"
#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

// The binding is stored as given and may be null; every public operation then returns
// BASEAPI_INVALID before using it.
SPIAPI_WBFFPModule::SPIAPI_WBFFPModule(BaseAPIEx_USBMockSPI* binding)
    : m_baseAPI(binding), m_recvParser(new RecvParser_Simplest()) {}

uint32_t SPIAPI_WBFFPModule::writeOnly(void* handle, _cosDeviceContext* ctx, const CmdSet_Simplest& command) {
    ProtocalParam_USBMockSPI param;
    return m_baseAPI->sendOutput(handle, ctx, nullptr, nullptr, &param, &command);
}

uint32_t SPIAPI_WBFFPModule::exchange(void* handle, _cosDeviceContext* ctx, const CmdSet_Simplest& command,
                                      CmdSet_Simplest& answer) {
    uint32_t rv = writeOnly(handle, ctx, command);
    if (rv != COSRet::OK) return rv;
    // Clearing the answer's incoming data first gives the codec a known prepared length, which the
    // check below relies on to recognise a status-only reply.
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    ProtocalParam_USBMockSPI param;
    rv = m_baseAPI->sendInput(handle, ctx, nullptr, nullptr, &param, &answer);
    if (rv != COSRet::OK) return rv;
    // The codec leaves the prepared length alone on a status-only answer; a
    // frame (at most FRAME_CAPACITY bytes, status included) never carries a
    // full buffer of data, so the prepared length means "no data".
    static_assert(BaseAPIEx_USBMockSPI::FRAME_CAPACITY <= CmdSet::IN_DATA_CAPACITY, "status byte leaves room");
    if (answer.m_inLen >= CmdSet::IN_DATA_CAPACITY) answer.m_inLen = 0;
    // Transport has succeeded at this point, so the device's own status byte decides the result.
    return m_recvParser->receiveData2COSRet(answer.m_status);
}

uint32_t SPIAPI_WBFFPModule::sensorSetReset(void* handle, _cosDeviceContext* ctx, uint8_t level) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    CmdSet_Simplest command;
    command.compose(level != 0 ? SPIBridgeCmd::RESET_HIGH : SPIBridgeCmd::RESET_LOW);
    return writeOnly(handle, ctx, command);
}

uint32_t SPIAPI_WBFFPModule::setCS(void* handle, _cosDeviceContext* ctx, uint8_t level) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    CmdSet_Simplest command;
    command.compose(level != 0 ? SPIBridgeCmd::CS_HIGH : SPIBridgeCmd::CS_LOW);
    return writeOnly(handle, ctx, command);
}

uint32_t SPIAPI_WBFFPModule::spiWrite(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // data and len must agree: a null pointer only with zero length, a non-null pointer only with
    // nonzero length, and len never above MAX_WRITE.
    if ((data == nullptr) != (len == 0) || len > SPIBridgeCmd::MAX_WRITE) return COSRet::ARGUMENTBAD;
    CmdSet_Simplest command;
    const uint32_t rv = command.compose(SPIBridgeCmd::WRITE, data, len);
    if (rv != COSRet::OK) return rv;
    CmdSet_Simplest answer;
    return exchange(handle, ctx, command, answer);
}

uint32_t SPIAPI_WBFFPModule::spiRead(void* handle, _cosDeviceContext* ctx, uint8_t* buf, size_t* len) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_Simplest command;
    // Only the low 16 bits of *len are sent as the requested count. Example: *len = 0x10005 asks
    // the bridge for 5 bytes.
    command.compose(SPIBridgeCmd::READ, static_cast<size_t>(*len & 0xFFFF));
    CmdSet_Simplest answer;
    const uint32_t rv = exchange(handle, ctx, command, answer);
    if (rv != COSRet::OK) return rv;
    // A reply without a data buffer is passed on as zero bytes. CmdSet_CopyOut receives the
    // caller's buf and len together with the reply's byte count.
    return CmdSet_CopyOut(answer.m_inData, answer.m_inData != nullptr ? answer.m_inLen : 0, buf, len);
}

uint32_t SPIAPI_WBFFPModule::getIntLevel(void* handle, _cosDeviceContext* ctx, uint8_t* level) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (level == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_Simplest command;
    command.compose(SPIBridgeCmd::INT_LEVEL, size_t{1});
    CmdSet_Simplest answer;
    const uint32_t rv = exchange(handle, ctx, command, answer);
    if (rv != COSRet::OK) return rv;
    // The level is the first reply byte. A reply that carries no bytes is rejected, so *level is
    // written only on success.
    if (answer.m_inData == nullptr || answer.m_inLen == 0) return COSRet::RECEIVE_DATA_INVALID;
    *level = answer.m_inData[0];
    return COSRet::OK;
}

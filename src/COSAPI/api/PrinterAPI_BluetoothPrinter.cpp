/*
 * Implements the printer's one setting. The binding is checked first (BASEAPI_INVALID), then the
 * text (ARGUMENTBAD). The composed command then goes out with a default Bluetooth parameter
 * record, and the answer's module status byte becomes the result.
 */
#include "PrinterAPI_BluetoothPrinter.h"

#include <cstring>

#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

PrinterAPI_BluetoothPrinter::PrinterAPI_BluetoothPrinter(BaseAPIEx_Bluetooth* binding)
    : m_baseAPI(binding), m_recvParser(new StatusParser()) {}

PrinterAPI_BluetoothPrinter::~PrinterAPI_BluetoothPrinter() = default;

uint32_t PrinterAPI_BluetoothPrinter::setPrinterConfig(void* handle, _cosDeviceContext* ctx, const char* config) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (config == nullptr) return COSRet::ARGUMENTBAD;
    const size_t len = std::strlen(config);
    CmdSet_SModule command;
    CmdSet_SModule answer;  // status only: no receive buffer
    // An empty text is sent as the bare command, with a null data pointer and length 0.
    uint32_t rv = command.compose(PrinterCmd::SET_CONFIG, len > 0 ? reinterpret_cast<const uint8_t*>(config) : nullptr,
                                  len);
    if (rv != COSRet::OK) return rv;
    ProtocalParam_Bluetooth param;
    rv = m_baseAPI->sendCommand(handle, ctx, m_baseAPI->m_cryptInUse, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

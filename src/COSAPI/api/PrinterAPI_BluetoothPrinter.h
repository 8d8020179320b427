// Settings of the Bluetooth printer: the configuration text goes out as one
// module command (0x50 and the text's bytes without its terminating zero)
// through the Bluetooth binding, the answer's module status byte mapped.
// Reading the configuration back is not offered (NOT_SUPPORTED).
#pragma once

#include <memory>

#include "BaseAPIEx_Bluetooth.h"
#include "PrinterAPI.h"

namespace PrinterCmd {
constexpr uint8_t SET_CONFIG = 0x50;
}

class PrinterAPI_BluetoothPrinter : public PrinterAPI {
public:
    explicit PrinterAPI_BluetoothPrinter(BaseAPIEx_Bluetooth* binding);  // binding borrowed
    ~PrinterAPI_BluetoothPrinter() override;

    uint32_t setPrinterConfig(void* handle, _cosDeviceContext* ctx, const char* config) override;

    BaseAPIEx_Bluetooth* binding() const { return m_baseAPI; }

private:
    struct StatusParser {};
    BaseAPIEx_Bluetooth* m_baseAPI;
    std::unique_ptr<StatusParser> m_recvParser;  // not consulted by the printer
};

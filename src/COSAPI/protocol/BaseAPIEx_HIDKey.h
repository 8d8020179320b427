// Binding of the HID keys, HID fingerprint modules, readers and lock modules:
// wraps a command with CmdProtocal_HIDKey, writes the frame as HID reports
// (HidReportLayer), reads the answer reports back and unwraps the answer.
//
// - The per-device lock (made by initCommunicateMutex, named after the
//   device path) is held over a whole exchange once it exists.
// - The one-byte constructor forces the acknowledgement read of every
//   exchange to the given value.
// - When the caller's context sets no time-out (or 0), the parameters'
//   timeoutMs applies, and when that is 0 too the HID row of ReadWaits.h:
//   no report transfer waits without limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx_HIDBase.h"
#include "CmdProtocal_HIDKey.h"

class BaseAPIEx_HIDKey : public BaseAPIEx_HIDBase {
public:
    BaseAPIEx_HIDKey();
    explicit BaseAPIEx_HIDKey(uint8_t ackReport);
    ~BaseAPIEx_HIDKey() override;

    uint32_t sendCommand(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_HIDKey* param, const CmdSet* command, CmdSet* answer);
    // Not offered by this binding: 0x8000000C.
    uint32_t sendOutput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_HIDKey* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_HIDKey* param, CmdSet* answer);

    uint32_t write_report(void* device, void* context, ProtocalParam_HIDKey* param, const uint8_t* frame, size_t n);
    uint32_t read_report(void* device, void* context, ProtocalParam_HIDKey* param, uint8_t* out, size_t* ioLen);

private:
    HidReports::Layout layout(const ProtocalParam_HIDKey& param) const;
    // The transfer context: the caller's, with the parameters' (or the HID
    // row's) time-out when the caller sets none.
    uint32_t transferContext(void* context, const ProtocalParam_HIDKey& param, _deviceContext* dc) const;
};

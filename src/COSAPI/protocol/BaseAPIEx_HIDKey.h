// Binding of the HID keys, HID fingerprint modules, readers and lock modules:
// wraps a command with CmdProtocal_HIDKey, writes the frame as HID reports
// (HidReportLayer), reads the answer reports back and unwraps the answer.
//
// - The per-device lock (made by initCommunicateMutex, named after the
//   device path) is held over a whole exchange once it exists.
// - The one-byte constructor forces the acknowledgement read of every
//   exchange to the given value.
// - When the caller's context sets no time-out, the parameters' timeoutMs
//   applies (0: none).
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdProtocal_HIDKey.h"
#include "HidReportLayer.h"

class COSFeature;

class BaseAPIEx_HIDKey : public BaseAPIEx {
public:
    // Working buffers of one exchange: the frame and the answer.
    static constexpr size_t EXCHANGE_CAPACITY = 102400;

    BaseAPIEx_HIDKey();
    explicit BaseAPIEx_HIDKey(uint8_t ackReport);
    ~BaseAPIEx_HIDKey() override;

    uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len) override;

    uint32_t sendCommand(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_HIDKey* param, const CmdSet* command, CmdSet* answer);
    // Not offered by this binding: 0x8000000C.
    uint32_t sendOutput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_HIDKey* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_HIDKey* param, CmdSet* answer);

    uint32_t write_report(void* device, void* context, ProtocalParam_HIDKey* param, const uint8_t* frame, size_t n);
    uint32_t read_report(void* device, void* context, ProtocalParam_HIDKey* param, uint8_t* out, size_t* ioLen);

    // Reports skipped while waiting for the first answer report before a
    // read gives up with DEV_TIMEOUT.
    void setMaxSkippedReports(size_t n) { m_maxSkipped = n; }
    const HidReports::CommunicateMutex& communicateMutex() const { return m_communicateMutex; }

    bool m_forceAckReport;
    uint8_t m_ackReport;
    CmdCryptParam* m_cryptInUse;  // set by the device objects; not read here
    CmdCryptParam m_crypt;        // the connection's channel key
    COSFeature* m_feature;        // set by the device objects; not read here

private:
    HidReports::Layout layout(const ProtocalParam_HIDKey& param) const;
    // The transfer context: the caller's, with the parameters' time-out when
    // the caller sets none.
    uint32_t transferContext(void* context, const ProtocalParam_HIDKey& param, _deviceContext* dc) const;

    HidReports::CommunicateMutex m_communicateMutex;
    size_t m_maxSkipped;
};

// Code of the operations this family does not offer.
constexpr uint32_t HID_BINDING_NOT_OFFERED = 0x8000000C;

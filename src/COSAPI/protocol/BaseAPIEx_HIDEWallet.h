// Binding of the HID e-wallets: the report layer of the HID keys with a
// channel id in place of the report id, and a busy channel answered once by
// switching the plain channel and sending the same frame again.
//
// - The channel id of a command is the key record's m_channelId when one is
//   passed, else m_plainChannelId (D0 at construction, C0 after a switch;
//   the switch lasts for later exchanges).
// - The parameters' timeoutMs always applies (0: none); the caller's
//   context time-out is not used.
// - The per-device lock, once made, is held over both attempts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdProtocal_HIDEWallet.h"
#include "HidReportLayer.h"

class COSFeature;

class BaseAPIEx_HIDEWallet : public BaseAPIEx {
public:
    static constexpr size_t EXCHANGE_CAPACITY = 102400;
    static constexpr uint8_t PLAIN_CHANNEL_D0 = 0xD0;
    static constexpr uint8_t PLAIN_CHANNEL_C0 = 0xC0;

    BaseAPIEx_HIDEWallet();
    explicit BaseAPIEx_HIDEWallet(uint8_t ackReport);
    ~BaseAPIEx_HIDEWallet() override;

    uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len) override;
    // D0 <-> C0.
    void switchPalinChannelID();

    uint32_t sendCommand(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_HIDEWallet* param, const CmdSet* command, CmdSet* answer);
    // Not offered by this binding: 0x8000000C.
    uint32_t sendOutput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_HIDEWallet* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* context, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_HIDEWallet* param, CmdSet* answer);

    uint32_t write_report(void* device, void* context, const CmdCryptParam* crypt, ProtocalParam_HIDEWallet* param,
                          const uint8_t* frame, size_t n);
    uint32_t read_report(void* device, void* context, const CmdCryptParam* crypt, ProtocalParam_HIDEWallet* param,
                         uint8_t* out, size_t* ioLen);

    void setMaxSkippedReports(size_t n) { m_maxSkipped = n; }

    bool m_forceAckReport;
    uint8_t m_ackReport;
    uint8_t m_plainChannelId;
    CmdCryptParam* m_cryptInUse;  // set by the device object; not read here
    CmdCryptParam m_crypt;        // the channel key record
    COSFeature* m_feature;        // not used by this family

private:
    HidReports::Layout layout(const CmdCryptParam* crypt, const ProtocalParam_HIDEWallet& param) const;
    static uint32_t transferContext(void* context, const ProtocalParam_HIDEWallet& param, _deviceContext* dc);

    HidReports::CommunicateMutex m_communicateMutex;
    size_t m_maxSkipped;
};

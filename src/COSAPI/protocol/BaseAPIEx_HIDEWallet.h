// Binding of the HID e-wallets: the report layer of the HID keys with a
// channel id in place of the report id, and a busy channel answered once by
// switching the plain channel and sending the same frame again.
//
// - The channel id of a command is the key record's m_channelId when one is
//   passed, else m_plainChannelId (D0 at construction, C0 after a switch;
//   the switch lasts for later exchanges).
// - The parameters' timeoutMs always applies (0: the e-wallet row of
//   ReadWaits.h, never an unlimited wait); the caller's context time-out is
//   not used.
// - The per-device lock, once made, is held over both attempts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx_HIDBase.h"
#include "CmdProtocal_HIDEWallet.h"

class BaseAPIEx_HIDEWallet : public BaseAPIEx_HIDBase {
public:
    static constexpr uint8_t PLAIN_CHANNEL_D0 = 0xD0;
    static constexpr uint8_t PLAIN_CHANNEL_C0 = 0xC0;

    BaseAPIEx_HIDEWallet();
    explicit BaseAPIEx_HIDEWallet(uint8_t ackReport);
    ~BaseAPIEx_HIDEWallet() override;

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

    uint8_t m_plainChannelId;

private:
    HidReports::Layout layout(const CmdCryptParam* crypt, const ProtocalParam_HIDEWallet& param) const;
    static uint32_t transferContext(void* context, const ProtocalParam_HIDEWallet& param, _deviceContext* dc);
};

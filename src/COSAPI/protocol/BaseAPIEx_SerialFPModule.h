// Binding of the serial fingerprint modules and serial SKF keys: wraps a
// command with CmdProtocal_SerialFPModule, writes it (behind the wake-up
// bytes FF FF when the low-power prefix is on), hunts for the sync bytes
// EF 01 FF FF in what the line delivers, reads the rest of the frame by its
// length field and unwraps it.
//
// - m_sendMutex covers one write, m_recvMutex one read; no lock covers a
//   write and its read (the driver serialises a device's operations).
// - The sync hunt reads one byte at a time. A byte that breaks a partial
//   match is tested again as a first sync byte (so "EF EF 01 FF FF" is
//   found). After SYNC_MAX_MISMATCHES mismatching bytes the read gives up
//   with RECEIVE_DATA_INVALID.
// - The module exchange repeats on CRYPTO_FAIL or DEV_TIMEOUT (up to
//   MAX_FAILURE_REPEATS times, the command wrapped and sent again) and while
//   the module answers busy (up to MAX_BUSY_REPEATS times); after the last
//   busy answer it returns 0 with the busy status in the answer set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "BaseAPIEx_SerialLine.h"
#include "CmdProtocal_SerialFPModule.h"
#include "RecvParser.h"

class COSFeature_FPModule;

class BaseAPIEx_SerialFPModule : public BaseAPIEx_SerialLine<ProtocalParam_SerialFPModule> {
public:
    static constexpr size_t SYNC_MAX_MISMATCHES = 1024;
    static constexpr unsigned MAX_FAILURE_REPEATS = 4;
    static constexpr unsigned MAX_BUSY_REPEATS = 10;

    BaseAPIEx_SerialFPModule();
    ~BaseAPIEx_SerialFPModule() override;

    void setLowPowerPrefix(bool on);

    uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_SerialFPModule* param, const CmdSet* command) override;
    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialFPModule* param, CmdSet* answer) override;
    // The plain exchange: write, 5 ms, read, 5 ms.
    using BaseAPIEx_SerialLine::sendCommand;
    // The module exchange with its repeats.
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SerialFPModule* param, const CmdSet_SModule* command, CmdSet_SModule* answer,
                         RecvParser_SModule* parser);

    CmdCryptParam m_crypt;           // the connection's channel key
    CmdCryptParam* m_cryptInUse;     // set by the device objects; not read here
    COSFeature_FPModule* m_feature;  // set by the device objects; not read here
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_recvMutex;
    bool m_lowPowerPrefix;

private:
    // Reads bytes until the codec's sync bytes have been seen; they are left
    // at the start of `frame`.
    uint32_t huntSync(void* devHandle, const _deviceContext& dc, uint8_t* frame, size_t syncLen);
};

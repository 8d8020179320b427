// The USB SPI bridge in front of a fingerprint sensor: reset and chip-select
// lines, SPI writes and reads, the interrupt line's level.
//
//   sensorSetReset  92 (level non-zero) / 91          written, no answer read
//   setCS           94 (level non-zero) / 93          written, no answer read
//   spiWrite        A1, BE16 length, data             status
//   spiRead         A2, BE16 requested length         status, data (two-call style)
//   getIntLevel     A3 00 01                          status, first data byte
//
// Answers are a status byte (0 success, 1 DEV_RUN_COMMAND_FAIL, 2
// DEV_TIMEOUT, other UNKOWN) and data. The caller's context goes to the
// binding unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RecvParser.h"
#include "SPIAPI.h"

class BaseAPIEx_USBMockSPI;
class CmdSet_Simplest;

namespace SPIBridgeCmd {
constexpr uint8_t RESET_LOW = 0x91;
constexpr uint8_t RESET_HIGH = 0x92;
constexpr uint8_t CS_LOW = 0x93;
constexpr uint8_t CS_HIGH = 0x94;
constexpr uint8_t WRITE = 0xA1;
constexpr uint8_t READ = 0xA2;
constexpr uint8_t INT_LEVEL = 0xA3;
constexpr size_t MAX_WRITE = 0xFFFF;  // the frame's length field
}  // namespace SPIBridgeCmd

class SPIAPI_WBFFPModule : public SPIAPI {
public:
    explicit SPIAPI_WBFFPModule(BaseAPIEx_USBMockSPI* binding);  // borrowed

    uint32_t sensorSetReset(void* handle, _cosDeviceContext* ctx, uint8_t level) override;
    uint32_t setCS(void* handle, _cosDeviceContext* ctx, uint8_t level) override;
    // More than 65535 bytes do not fit the length field: ARGUMENTBAD.
    uint32_t spiWrite(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) override;
    // The bridge is asked for the low 16 bits of *len.
    uint32_t spiRead(void* handle, _cosDeviceContext* ctx, uint8_t* buf, size_t* len) override;
    uint32_t getIntLevel(void* handle, _cosDeviceContext* ctx, uint8_t* level) override;

    BaseAPIEx_USBMockSPI* binding() const { return m_baseAPI; }

private:
    uint32_t writeOnly(void* handle, _cosDeviceContext* ctx, const CmdSet_Simplest& command);
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, const CmdSet_Simplest& command, CmdSet_Simplest& answer);

    BaseAPIEx_USBMockSPI* m_baseAPI;
    std::unique_ptr<RecvParser_Simplest> m_recvParser;  // owned: maps the bridge's status byte
};

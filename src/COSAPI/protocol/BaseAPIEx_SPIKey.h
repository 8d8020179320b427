// Bindings of the SPI bridges.
//
// BaseAPIEx_SPIKey: a smart key behind a byte-stream bridge. A command is
// one tag frame written in mode 1; the answer is hunted byte by byte (mode 2
// reads of one byte) for the receive header, then the length bytes and the
// payload are read. The hunt sleeps pollMs before each read while nothing of
// the header has matched and gives up after timeoutMs (0: never).
//
// BaseAPIEx_USBMockSPI: a USB-to-SPI bridge driven by one-byte commands;
// its caller writes (sendOutput) and reads (sendInput) in separate calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "BaseAPIEx.h"
#include "WipedBuffer.h"

class BaseAPIEx_SPIKey : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;

    BaseAPIEx_SPIKey();
    explicit BaseAPIEx_SPIKey(unsigned long sleepAfterMs);
    ~BaseAPIEx_SPIKey() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SPIKey* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_SPIKey* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SPIKey* param, CmdSet* answer);

    // Test seams: the clock (ms) and the sleep of the hunt.
    std::function<uint64_t()> m_clockMs;
    std::function<void(uint64_t)> m_sleepMs;

    CmdCryptParam* m_cryptInUse = nullptr;
    CmdCryptParam m_crypt;
    uint64_t m_sleepAfterMs;

private:
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_recvMutex;
    // The frame written and the answer read, FRAME_CAPACITY bytes each while
    // in use; wiped (their capacity kept) when the write or the read ends.
    WipedBuffer m_outBuf;
    WipedBuffer m_inBuf;
};

class BaseAPIEx_USBMockSPI : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;

    BaseAPIEx_USBMockSPI();
    ~BaseAPIEx_USBMockSPI() override;

    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_USBMockSPI* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_USBMockSPI* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_USBMockSPI* param, CmdSet* answer);
};

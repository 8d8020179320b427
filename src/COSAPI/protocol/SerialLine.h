// Steps shared by the serial-line bindings (fingerprint module, lock module,
// simple and WDL): one framed write, exact-length reads, and the plain
// exchange. Transport codes are converted to COS codes here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdControlParam.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet.h"
#include "CommUtil.h"
#include "DeviceIo.h"
#include "WipedBuffer.h"

namespace SerialLine {

constexpr size_t FRAME_CAPACITY = 102400;
// Pause after a write and after a successful read of the paced exchanges.
constexpr int PAUSE_MS = 5;

// The transfer context of one direction, from the caller's context.
uint32_t context(void* ctx, uint32_t mode, _deviceContext* dc);

// Start of a framed read: checks codec and answer set (ARGUMENTBAD), makes
// the read context and asks the codec for its sync length, which must fit
// the family's head of `headLen` bytes.
uint32_t readSetup(CmdProtocal* codec, void* ctx, const CmdSet* answer, size_t headLen, _deviceContext* dc,
                   size_t* syncLen);

// Reads exactly n bytes (mode 2). n = 0 reads nothing.
uint32_t read(void* dev, const _deviceContext& dc, uint8_t* out, size_t n);

// Wraps `command` with the codec into a FRAME_CAPACITY buffer (behind
// FF FF when `wakeUp`) and writes it in one transfer. The buffer is `frame`,
// kept by the binding between writes (its bytes wiped after each), or one
// made for the write.
uint32_t wrapAndWrite(CmdProtocal* codec, void* dev, void* ctx, const CmdCryptParam* crypt, ProtocalParam* param,
                      const CmdSet* command, bool wakeUp, WipedBuffer& frame);
uint32_t wrapAndWrite(CmdProtocal* codec, void* dev, void* ctx, const CmdCryptParam* crypt, ProtocalParam* param,
                      const CmdSet* command, bool wakeUp);

// sendOutput, pause, sendInput, and a pause after a successful read (no
// pauses when pauseMs is 0).
template <class Binding, class Param>
uint32_t exchange(Binding& b, void* dev, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                  Param* param, const CmdSet* command, CmdSet* answer, int pauseMs)
{
    uint32_t ret = b.sendOutput(dev, ctx, crypt, control, param, command);
    if (ret != 0) return ret;
    if (pauseMs > 0) CommUtil_Sleep(pauseMs);
    ret = b.sendInput(dev, ctx, crypt, control, param, answer);
    if (ret == 0 && pauseMs > 0) CommUtil_Sleep(pauseMs);
    return ret;
}

}  // namespace SerialLine

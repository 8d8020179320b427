// Common shape of the serial-line bindings: a framed write, a family's own
// read, and the exchange of the two (with pauses for the module families).
#pragma once

#include "BaseAPIEx.h"
#include "SerialLine.h"

template <class Param>
class BaseAPIEx_SerialLine : public BaseAPIEx {
public:
    ~BaseAPIEx_SerialLine() override = default;

    // Wraps and writes one command.
    virtual uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam*,
                                Param* param, const CmdSet* command)
    {
        return SerialLine::wrapAndWrite(m_protocol.get(), devHandle, ctx, crypt, param, command, false);
    }
    // Reads and unwraps one answer.
    virtual uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                               const CmdControlParam* control, Param* param, CmdSet* answer) = 0;
    // sendOutput, then sendInput when it succeeded.
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         Param* param, const CmdSet* command, CmdSet* answer)
    {
        return SerialLine::exchange(*this, devHandle, ctx, crypt, control, param, command, answer, m_pauseMs);
    }

protected:
    // Takes the codec; `pauseMs` after the write and after a good read (0: none).
    BaseAPIEx_SerialLine(CmdProtocal* codec, int pauseMs) : m_pauseMs(pauseMs) { m_protocol.reset(codec); }

private:
    int m_pauseMs;
};

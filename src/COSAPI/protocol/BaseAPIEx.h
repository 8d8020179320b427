// Binding of one device family: owns the family's frame codec and moves one
// command through it and DeviceIo_SendCmd_Ex.
//
// sendCommand / sendOutput / sendInput are declared by each family with its
// own parameter record (the API classes hold the binding by its concrete
// type):
//   uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
//                        const CmdControlParam* control, ProtocalParam_<family>* param,
//                        const CmdSet* command, CmdSet* answer);
//   uint32_t sendOutput(devHandle, ctx, crypt, control, param, const CmdSet* command);
//   uint32_t sendInput(devHandle, ctx, crypt, control, param, CmdSet* answer);
// devHandle is the connection's _deviceIoHandle; ctx a _cosDeviceContext or
// null; crypt null means plaintext frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CmdControlParam.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet.h"
#include "DeviceIo.h"
#include "ProtocalParam.h"

class BaseAPIEx {
public:
    BaseAPIEx() = default;
    // Deletes the codec (families set m_protocol and do not delete it).
    virtual ~BaseAPIEx() = default;
    BaseAPIEx(const BaseAPIEx&) = delete;
    BaseAPIEx& operator=(const BaseAPIEx&) = delete;

    // Creates the per-device lock of the families that need one (HID);
    // the base has nothing to do and returns 0.
    virtual uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len);

    // Copies the caller's transfer context into the transports' one (zeroes
    // it for a null src). Null dst: ARGUMENTBAD.
    static uint32_t init_devctx(const _cosDeviceContext* src, _deviceContext* dst);
    // Private copy of a caller's context (all zero for a null src). Null dst:
    // ARGUMENTBAD.
    static uint32_t init_cosctx(const _cosDeviceContext* src, _cosDeviceContext* dst);

    CmdProtocal* protocol() const { return m_protocol.get(); }

protected:
    std::unique_ptr<CmdProtocal> m_protocol;
};

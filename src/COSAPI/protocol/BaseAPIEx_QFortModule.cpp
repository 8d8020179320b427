/*
 * Implements the QFort module and simple disk bindings on top of BindingIo's write and read
 * helpers. For the QFort module, each direction works on a private copy of the caller's record
 * that carries only the read-length fields and a direction flag: 1 for writing, 0 for reading. Its
 * sendCommand is that write followed by that read. The simple disk binding offers only the
 * separate write and read, and passes the caller's record straight through.
 */
#include "BaseAPIEx_QFortModule.h"

#include "BindingIo.h"
#include "COSCommon.h"
#include "CmdProtocal_QFortModule.h"

BaseAPIEx_QFortModule::BaseAPIEx_QFortModule() { m_protocol.reset(new CmdProtocal_QFortModule()); }
BaseAPIEx_QFortModule::~BaseAPIEx_QFortModule() = default;

namespace {

// Copies only hasReadLen and readLen. With a null source those fields keep what the fresh local
// record holds, and direction is set either way.
void copyParam(const ProtocalParam_QFortModule* from, ProtocalParam_QFortModule* to, uint8_t direction) {
    if (from != nullptr) {
        to->hasReadLen = from->hasReadLen;
        to->readLen = from->readLen;
    }
    to->direction = direction;
}

}  // namespace

uint32_t BaseAPIEx_QFortModule::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                           const CmdControlParam* /*control*/, ProtocalParam_QFortModule* param,
                                           const CmdSet* command) {
    if (!m_protocol || command == nullptr) return COSRet::ARGUMENTBAD;
    ProtocalParam_QFortModule copy;
    copyParam(param, &copy, 1);
    return BindingIo::write(m_protocol.get(), device, cosCtx, crypt, &copy, command);
}

uint32_t BaseAPIEx_QFortModule::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* /*control*/, ProtocalParam_QFortModule* param,
                                          CmdSet* answer) {
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    ProtocalParam_QFortModule copy;
    copyParam(param, &copy, 0);
    // A read length is honoured only when hasReadLen is non-zero. Otherwise DEFAULT_READ_LEN is
    // asked for, even if readLen holds a value.
    const uint64_t want = copy.hasReadLen != 0 ? copy.readLen : ProtocalParam_QFortModule::DEFAULT_READ_LEN;
    return BindingIo::read(m_protocol.get(), device, cosCtx, crypt, &copy, want, answer, true);
}

uint32_t BaseAPIEx_QFortModule::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                            const CmdControlParam* control, ProtocalParam_QFortModule* param,
                                            const CmdSet* command, CmdSet* answer) {
    // The read is skipped when the write fails, so the caller sees the write's error. control is
    // passed on, but neither half reads it.
    const uint32_t ret = sendOutput(device, cosCtx, crypt, control, param, command);
    if (ret != COSRet::OK) return ret;
    return sendInput(device, cosCtx, crypt, control, param, answer);
}

BaseAPIEx_SimpleDisk::BaseAPIEx_SimpleDisk() { m_protocol.reset(new CmdProtocal_SimpleDisk()); }
BaseAPIEx_SimpleDisk::~BaseAPIEx_SimpleDisk() = default;

uint32_t BaseAPIEx_SimpleDisk::sendCommand(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                           ProtocalParam_SimpleDisk*, const CmdSet*, CmdSet*) {
    // Combined exchanges are refused, so a caller pairs sendOutput and sendInput itself.
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_SimpleDisk::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* /*control*/, ProtocalParam_SimpleDisk* param,
                                          const CmdSet* command) {
    if (!m_protocol || param == nullptr || command == nullptr) return COSRet::ARGUMENTBAD;
    return BindingIo::write(m_protocol.get(), device, cosCtx, crypt, param, command);
}

uint32_t BaseAPIEx_SimpleDisk::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                         const CmdControlParam* /*control*/, ProtocalParam_SimpleDisk* param,
                                         CmdSet* answer) {
    if (!m_protocol || param == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    // Unlike the QFort module, the record is required here and readLen is used as given, with no
    // default.
    return BindingIo::read(m_protocol.get(), device, cosCtx, crypt, param, param->readLen, answer, true);
}

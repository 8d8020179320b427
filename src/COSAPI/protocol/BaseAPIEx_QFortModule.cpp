#include "BaseAPIEx_QFortModule.h"

#include <vector>

#include "COSCommon.h"
#include "CmdProtocal_QFortModule.h"

uint32_t BlockBinding::write(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt,
                             ProtocalParam* param, const CmdSet* command) {
    _deviceContext dc;
    uint32_t ret = BaseAPIEx::init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_WRITE;
    std::vector<uint8_t> frame(BaseAPIEx_QFortModule::FRAME_CAPACITY);
    size_t len = frame.size();
    ret = codec->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    std::vector<uint8_t> unused(BaseAPIEx_QFortModule::FRAME_CAPACITY);
    size_t unusedLen = unused.size();
    const uint32_t io = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), len,
                                            unused.data(), &unusedLen);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BlockBinding::read(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt,
                            ProtocalParam* param, uint64_t readLen, CmdSet* answer) {
    _deviceContext dc;
    uint32_t ret = BaseAPIEx::init_devctx(static_cast<const _cosDeviceContext*>(cosCtx), &dc);
    if (ret != COSRet::OK) return ret;
    dc.mode = DEVCTX_MODE_READ;
    std::vector<uint8_t> frame(BaseAPIEx_QFortModule::FRAME_CAPACITY);
    size_t frameLen = frame.size();
    ret = codec->wrapCmd(crypt, param, answer, frame.data(), &frameLen);
    if (ret != COSRet::OK) return ret;
    // The answer is read into a buffer of FRAME_CAPACITY bytes.
    if (readLen > BaseAPIEx_QFortModule::FRAME_CAPACITY) return COSRet::DATA_LEN_ERROR;
    std::vector<uint8_t> buffer(BaseAPIEx_QFortModule::FRAME_CAPACITY);
    size_t got = static_cast<size_t>(readLen);
    const uint32_t io =
        DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, frame.data(), frameLen, buffer.data(), &got);
    if (io != 0) return COSCommon_DeviceIoRetConvert(io);
    if (got > readLen) got = static_cast<size_t>(readLen);
    return codec->unwrapCmd(crypt, param, buffer.data(), got, answer);
}

BaseAPIEx_QFortModule::BaseAPIEx_QFortModule() { m_protocol.reset(new CmdProtocal_QFortModule()); }
BaseAPIEx_QFortModule::~BaseAPIEx_QFortModule() = default;

namespace {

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
    return BlockBinding::write(m_protocol.get(), device, cosCtx, crypt, &copy, command);
}

uint32_t BaseAPIEx_QFortModule::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* /*control*/, ProtocalParam_QFortModule* param,
                                          CmdSet* answer) {
    if (!m_protocol || answer == nullptr) return COSRet::ARGUMENTBAD;
    ProtocalParam_QFortModule copy;
    copyParam(param, &copy, 0);
    const uint64_t want = copy.hasReadLen != 0 ? copy.readLen : ProtocalParam_QFortModule::DEFAULT_READ_LEN;
    return BlockBinding::read(m_protocol.get(), device, cosCtx, crypt, &copy, want, answer);
}

uint32_t BaseAPIEx_QFortModule::sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                            const CmdControlParam* control, ProtocalParam_QFortModule* param,
                                            const CmdSet* command, CmdSet* answer) {
    const uint32_t ret = sendOutput(device, cosCtx, crypt, control, param, command);
    if (ret != COSRet::OK) return ret;
    return sendInput(device, cosCtx, crypt, control, param, answer);
}

BaseAPIEx_SimpleDisk::BaseAPIEx_SimpleDisk() { m_protocol.reset(new CmdProtocal_SimpleDisk()); }
BaseAPIEx_SimpleDisk::~BaseAPIEx_SimpleDisk() = default;

uint32_t BaseAPIEx_SimpleDisk::sendCommand(void*, void*, const CmdCryptParam*, const CmdControlParam*,
                                           ProtocalParam_SimpleDisk*, const CmdSet*, CmdSet*) {
    return COSRet::NOT_SUPPORTED;
}

uint32_t BaseAPIEx_SimpleDisk::sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                          const CmdControlParam* /*control*/, ProtocalParam_SimpleDisk* param,
                                          const CmdSet* command) {
    if (!m_protocol || param == nullptr || command == nullptr) return COSRet::ARGUMENTBAD;
    return BlockBinding::write(m_protocol.get(), device, cosCtx, crypt, param, command);
}

uint32_t BaseAPIEx_SimpleDisk::sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt,
                                         const CmdControlParam* /*control*/, ProtocalParam_SimpleDisk* param,
                                         CmdSet* answer) {
    if (!m_protocol || param == nullptr || answer == nullptr) return COSRet::ARGUMENTBAD;
    return BlockBinding::read(m_protocol.get(), device, cosCtx, crypt, param, param->readLen, answer);
}

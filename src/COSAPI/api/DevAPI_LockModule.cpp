/*
 * Implements the four lock-module classes as one template: a LockModuleDesc says which operations
 * exist and how, and LockLink<B> says how an instruction travels for the binding. Each operation
 * checks its descriptor flag and the binding, then calls instruction. The packet link frames a
 * lock packet and judges the acknowledgement's confirmation code. The HID link builds an 80 ins 00
 * 00 APDU and judges the status word. Answer content comes back through an optional vector.
 */
#include "DevAPI_LockModule.h"

#include <cstring>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "ReadWaits.h"
#include "VendorConstants.h"

namespace {

constexpr uint8_t kInsVersion = 0xFB;
constexpr uint8_t kInsToLoader = 0xFE;
constexpr uint8_t kInsClear = 0x1A;
constexpr uint8_t kInsBaud = 0x0E;
// Sent to the loader when the descriptor has no loaderGuard; kLoaderGuardLen bytes of it are sent.
constexpr uint8_t kFamilyTag[4] = {'V', 'X', 'R', 'D'};

// Maps each LockOp to its instruction byte; the trailing 0 is reached only by a value outside the
// four enumerators.
uint8_t instructionOf(LockOp op) {
    switch (op) {
        case LockOp::Version: return kInsVersion;
        case LockOp::ToLoader: return kInsToLoader;
        case LockOp::Clear: return kInsClear;
        case LockOp::Baud: return kInsBaud;
    }
    return 0;
}

// Lock packets (serial line and vendor-class USB): the binding's key record
// goes with every instruction (the serial codec ignores it).
template <class B>
struct LockLink {
    // Frames the op as a command packet to the all-FF address. With oneWriteOneRead it writes and
    // then reads in two separate binding calls; otherwise it uses the binding's single exchange.
    // On success answer, if given, receives the acknowledgement's content bytes.
    static uint32_t run(B* b, void* h, _cosDeviceContext* ctx, LockOp op, const uint8_t* data, size_t len,
                        bool oneWriteOneRead, std::vector<uint8_t>* answer) {
        static const uint8_t kAddress[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        CmdSet_LockModule command;
        CmdSet_LockModule ack;
        uint32_t rv = command.compose_package(CmdSet_LockModule::PACKAGE_CMD, kAddress, instructionOf(op), data, len);
        if (rv != COSRet::OK) return rv;
        typename BindingParam<B>::type param;
        if (oneWriteOneRead) {
            rv = b->sendOutput(h, ctx, b->m_cryptInUse, nullptr, &param, &command);
            if (rv == COSRet::OK) rv = b->sendInput(h, ctx, b->m_cryptInUse, nullptr, &param, &ack);
        } else {
            rv = b->sendCommand(h, ctx, b->m_cryptInUse, nullptr, &param, &command, &ack);
        }
        if (rv != COSRet::OK) return rv;
        // Only an acknowledgement packet carries a confirmation code.
        if (ack.m_packageType != CmdSet_LockModule::PACKAGE_ACK) return COSRet::RECEIVE_DATA_INVALID;
        // The confirmation code maps to a COSRet; on any failure answer is left untouched.
        rv = RecvParser_LockModule::receiveData2COSRet(ack.m_cmd);
        if (rv != COSRet::OK) return rv;
        if (answer != nullptr) answer->assign(ack.m_content.begin(), ack.m_content.end());
        return COSRet::OK;
    }
};

// Short APDUs on HID: 80 ins 00 00, with the data as Lc + data or, without
// data, Le 00; the status word decides. Every instruction is one exchange.
template <>
struct LockLink<BaseAPIEx_HIDKey> {
    // Sends one APDU whatever oneWriteOneRead says. Only a to-loader op with data carries Lc and
    // data, so the version read and the clear go out with Le 00. Example: to-loader with 4 bytes
    // is 80 FE 00 00 04 and the 4 bytes.
    static uint32_t run(BaseAPIEx_HIDKey* b, void* h, _cosDeviceContext* ctx, LockOp op, const uint8_t* data,
                        size_t len, bool /*oneWriteOneRead*/, std::vector<uint8_t>* answer) {
        // The clear instruction's packet argument 01 has no place in the APDU.
        const bool withData = op == LockOp::ToLoader && len > 0;
        CmdSet_UKey command;
        CmdSet_UKey reply;
        uint32_t rv = withData ? command.compose(0x80, instructionOf(op), 0x00, 0x00, data, len)
                               : command.compose(0x80, instructionOf(op), 0x00, 0x00, static_cast<size_t>(0));
        if (rv != COSRet::OK) return rv;
        rv = reply.resetInData();
        if (rv != COSRet::OK) return rv;
        ProtocalParam_NR471 param;
        rv = b->sendCommand(h, ctx, b->m_cryptInUse, nullptr, &param, &command, &reply);
        if (rv != COSRet::OK) return rv;
        rv = RecvParser_SKF::receiveData2COSRet(reply.m_sw);
        if (rv != COSRet::OK) return rv;
        // answer receives the reply's data bytes, without the status word.
        if (answer != nullptr) answer->assign(reply.m_inData, reply.m_inData + reply.m_inLen);
        return COSRet::OK;
    }
};

}  // namespace

using P = PassSet;

// devInfoMask, readsVersion, versionTimeoutMs, loaderGuard, clears, switchesBaud,
// sendCommand set, sendCommandEx sets by type 0-4.
const LockModuleDesc kSerialLockModuleDesc = {0,     false, 0,     false, true, true, P::LockModuleBin,
                                              {P::None, P::LockModuleBin, P::BinStream, P::None, P::None}};
// Serial lock 2 alone reads the version under its own 1000 ms wait and sends the loader guard; it
// neither clears nor switches the line speed.
const LockModuleDesc kSerialLock2ModuleDesc = {COSAPI_DEVINFO_FIRMWAREVERSION, true, 1000, true, false, false,
                                               P::LockModuleBin,
                                               {P::None, P::LockModuleBin, P::BinStream, P::None, P::None}};
// The USB lock takes lock packets on type 4 rather than type 1.
const LockModuleDesc kUSBLockModuleDesc = {0,     false, 0,     false, true, false, P::LockModuleBin,
                                           {P::None, P::None, P::BinStream, P::None, P::LockModuleBin}};
// The whole-APDU pass-through hands the HID codec a set it does not take.
const LockModuleDesc kHIDLockModuleDesc = {COSAPI_DEVINFO_FIRMWAREVERSION, true, 0, false, true, false, P::UKeyBin,
                                           {P::None, P::ModuleBin, P::BinStream, P::None, P::LockModuleBin}};



// m_desc is held by reference, so desc must outlive the object; the four classes pass
// namespace-level descriptors. LockLinkParser picks the parser type from the binding.
template <class B>
DevAPI_LockModule<B>::DevAPI_LockModule(B* binding, const LockModuleDesc& desc)
    : m_baseAPI(binding), m_recvParser(new typename LockLinkParser<B>::type()), m_desc(desc) {}

template <class B>
DevAPI_LockModule<B>::~DevAPI_LockModule() = default;

template <class B>
uint32_t DevAPI_LockModule<B>::instruction(void* handle, _cosDeviceContext* ctx, LockOp op, const uint8_t* data,
                                           size_t len, bool oneWriteOneRead, std::vector<uint8_t>* answer) {
    return LockLink<B>::run(m_baseAPI, handle, ctx, op, data, len, oneWriteOneRead, answer);
}

template <class B>
uint32_t DevAPI_LockModule<B>::getSupportedDevInfo(uint32_t* mask) {
    // Serial lock and USB lock report 0; serial lock 2 and HID report the firmware-version flag.
    if (mask == nullptr) return COSRet::ARGUMENTBAD;
    *mask = m_desc.devInfoMask;
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_LockModule<B>::getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags,
                                             _COSAPI_DevInfo* info) {
    // readsVersion is tested before every argument check, so a class without it returns
    // NOT_SUPPORTED even for a null info.
    if (!m_desc.readsVersion) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    if ((flags & ~m_desc.devInfoMask) != 0) return COSRet::NOT_SUPPORTED;
    // Flags of 0 succeed without sending anything.
    if ((flags & COSAPI_DEVINFO_FIRMWAREVERSION) == 0) return COSRet::OK;

    _cosDeviceContext own;
    // Only serial lock 2 sets a time-out (1000 ms): own is built from the caller's context with it
    // and replaces ctx for the read.
    if (m_desc.versionTimeoutMs != 0) {
        BindingTimedContext(ctx, ReadWaits::ownMs(m_desc.versionTimeoutMs), &own);
        ctx = &own;
    }
    std::vector<uint8_t> text;
    // The version read uses the binding's single exchange, not one write and one read.
    uint32_t rv = instruction(handle, ctx, LockOp::Version, nullptr, 0, false, &text);
    if (rv != COSRet::OK) return rv;
    // At most 127 text bytes are accepted; with 127 the NUL lands at index 127, and an empty
    // answer leaves just the NUL.
    if (text.size() > VERSION_TEXT_MAX_LEN) return COSRet::RECEIVE_DATA_INVALID;
    if (!text.empty()) std::memcpy(info->szFirmwareVersion, text.data(), text.size());
    info->szFirmwareVersion[text.size()] = '\0';
    return COSRet::OK;
}

template <class B>
uint32_t DevAPI_LockModule<B>::toLoader(void* handle, _cosDeviceContext* ctx, size_t /*a*/, size_t /*b*/, int mode) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (mode != COSAPI_TOLOADER_MODE_V1) return COSRet::ARGUMENTBAD;
    const uint8_t* payload = m_desc.loaderGuard ? vendorModuleSecrets().loaderGuardV1 : kFamilyTag;
    _cosDeviceContext own;
    BindingTimedContext(ctx, TO_LOADER_TIMEOUT_MS, &own);
    return instruction(handle, &own, LockOp::ToLoader, payload, kLoaderGuardLen, true, nullptr);
}

template <class B>
uint32_t DevAPI_LockModule<B>::clearCOS(void* handle, _cosDeviceContext* ctx) {
    // Serial lock 2 is the only class that does not clear; the byte 01 travels in the packet links
    // and is dropped on HID.
    if (!m_desc.clears) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    const uint8_t userFirmware = 0x01;
    return instruction(handle, ctx, LockOp::Clear, &userFirmware, 1, true, nullptr);
}

template <class B>
uint32_t DevAPI_LockModule<B>::switchSerialParameter(void* handle, _cosDeviceContext* ctx, uint32_t baud,
                                                     uint8_t /*flowControl*/, uint8_t /*dataBits*/,
                                                     uint8_t /*parity*/, uint8_t /*stopBits*/) {
    // Only the serial lock descriptor enables this.
    if (!m_desc.switchesBaud) return COSRet::NOT_SUPPORTED;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    // The second data byte is the multiple of 9600, e.g. 115200 gives 12 (0C) and 57600 gives 6.
    if (baud < BAUD_MIN || baud > BAUD_MAX) return COSRet::ARGUMENTBAD;
    // A rate between two multiples of 9600 goes out as the lower one.
    const uint8_t data[2] = {0x04, static_cast<uint8_t>(baud / BAUD_MIN)};
    _cosDeviceContext own;
    // Sent under an 800 ms context as one write and one read.
    BindingTimedContext(ctx, BAUD_TIMEOUT_MS, &own);
    return instruction(handle, &own, LockOp::Baud, data, sizeof data, true, nullptr);
}

template <class B>
uint32_t DevAPI_LockModule<B>::sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                                           uint8_t* out, size_t* ioOutLen) {
    return Binding_PassThrough(m_baseAPI, m_desc.sendCommandSet, handle, ctx, in, inLen, out, ioOutLen);
}

template <class B>
uint32_t DevAPI_LockModule<B>::sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                                             const uint8_t* in, size_t inLen, uint8_t* out, size_t* ioOutLen) {
    // PassSetOfType picks the exSets entry for type; every descriptor has BinStream at type 2.
    return Binding_PassThrough(m_baseAPI, PassSetOfType(m_desc.exSets, type), handle, ctx, in, inLen, out,
                               ioOutLen);
}

// The header declares these extern, so other units link to these three instantiations.
template class DevAPI_LockModule<BaseAPIEx_SerialLockFPModule>;
template class DevAPI_LockModule<BaseAPIEx_WBFKey>;
template class DevAPI_LockModule<BaseAPIEx_HIDKey>;

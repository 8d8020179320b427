// Device management of the USB keys that talk HID reports: serial number,
// version and firmware text, the device challenge, the serial-number write,
// raw pass-through, and the CTAPHID message pass-through of the FIDO key.
// The e-wallet's class, with its channel, is DevAPI_HIDEWallet.h.
//
//   class                 info mask  info served                         other slots
//   DevAPI_HIDKey         0x8        80 30 answer bytes 9-16             00 FA, 80 38, raw
//   DevAPI_HIDLegacyKey   0x8        the same bytes as upper-case hex    raw (F1/F2 reports)
//   DevAPI_ModuleKey      0x8018     80 3A, 80 39, FE 77 in that order   -
//   DevAPI_HIDMultiCard   0x10       four zero bytes, nothing sent       -
//   DevAPI_HIDFido        0          NOT_SUPPORTED                       CTAPHID messages
#pragma once

#include <memory>

#include "BaseAPIEx_HIDKey.h"
#include "COSFeature_USBMultiCard.h"
#include "DevAPI.h"
#include "KeyExchange.h"
#include "RecvParser.h"

// What every HID key and wallet class shares: the borrowed binding, the
// status-parser object, the binding's named lock from initdevice, and the
// checks in front of getDeviceInfo.
template <class B>
class DevAPI_HIDDevice : public DevAPI {
public:
    explicit DevAPI_HIDDevice(B* binding, bool withParser = true)
        : m_baseAPI(binding), m_recvParser(withParser ? new RecvParser_SKF : nullptr) {}

    uint32_t initdevice(void*, _cosDeviceContext*, const uint8_t* path, size_t len) override {
        if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
        return m_baseAPI->initCommunicateMutex(path, len);
    }

protected:
    // Binding, parser and record tested, then the flags against the class's
    // own mask. *serve false: nothing to do (no flag set), result 0.
    uint32_t infoPrologue(uint32_t flags, const _COSAPI_DevInfo* info, bool* serve) {
        *serve = false;
        if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
        if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
        uint32_t rv = KeyExchange::checkInfoFlags(*this, flags, info);
        *serve = rv == COSRet::OK && flags != 0;
        return rv;
    }

    // Raw pass-through over the report layout of P (crypt: the channel key
    // in use, or none).
    template <class P>
    uint32_t rawPassThrough(void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, const uint8_t* in,
                            size_t inLen, uint8_t* out, size_t* outLen) {
        P param;
        return KeyExchange::passThrough<CmdSet_BinStream>(m_baseAPI, handle, ctx, crypt, &param, in, inLen, out,
                                                          outLen);
    }

    // The HID keys' serial-number answer (80 30, Le 0x19) over the report
    // layout of P: at least 17 bytes, else `shortCode`.
    template <class P>
    uint32_t readSerialAnswer(void* handle, _cosDeviceContext* ctx, uint32_t shortCode, CmdSet_UKeyEx& answer) {
        P param;
        uint32_t rv = KeyExchange::readApdu(m_baseAPI, handle, ctx, nullptr, &param, 0x80, 0x30, 0x19, answer);
        if (rv != COSRet::OK) return rv;
        return answer.m_inLen < SERIAL_ANSWER_MIN ? shortCode : COSRet::OK;
    }
    static constexpr size_t SERIAL_ANSWER_MIN = 17;  // the serial number is answer bytes 9-16

    B* m_baseAPI;                                  // borrowed: the connection owns it
    std::unique_ptr<RecvParser_SKF> m_recvParser;  // absent: RECVPARSER_INVALID
};

class DevAPI_HIDKey : public DevAPI_HIDDevice<BaseAPIEx_HIDKey> {
public:
    explicit DevAPI_HIDKey(BaseAPIEx_HIDKey* binding) : DevAPI_HIDDevice(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0x8); }
    // 80 30 (Le 0x19): an answer of 16 bytes or less is RECEIVE_DATA_INVALID;
    // else the serial number is zeroed and takes answer bytes 9-16.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // 00 FA: the device's random challenge.
    uint32_t getChallenge(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* len) override;
    // 80 38 with the caller's bytes.
    uint32_t writeSN(void* handle, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;
};

class DevAPI_HIDLegacyKey : public DevAPI_HIDDevice<BaseAPIEx_HIDKey> {
public:
    explicit DevAPI_HIDLegacyKey(BaseAPIEx_HIDKey* binding) : DevAPI_HIDDevice(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0x8); }
    // 80 30 over F1/F2 reports: 16 bytes or less is UNKOWN; else answer bytes
    // 9-16 as 16 upper-case hex characters and a NUL.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;
};

class DevAPI_ModuleKey : public DevAPI_HIDDevice<BaseAPIEx_HIDKey> {
public:
    explicit DevAPI_ModuleKey(BaseAPIEx_HIDKey* binding) : DevAPI_HIDDevice(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0x8018); }
    // Version (80 3A, at least 4 bytes), serial number (80 39, at most 32
    // bytes; its first 8 bytes, zero-filled past a shorter answer) and
    // firmware text (FE 77, at most 127 bytes), in that order; the first
    // failure ends the call with the earlier fields written.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
};

class DevAPI_HIDMultiCard : public DevAPI_HIDDevice<BaseAPIEx_HIDKey> {
public:
    explicit DevAPI_HIDMultiCard(BaseAPIEx_HIDKey* binding)
        : DevAPI_HIDDevice(binding), m_feature(new COSFeature_USBMultiCard) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0x10); }
    // Flag 0x10: four zero bytes; nothing is sent.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;

private:
    std::unique_ptr<COSFeature_USBMultiCard> m_feature;  // owned; no operation reads it
};

// CTAPHID messages: CID(4) CMD(1) BCNT(BE16) payload. The channel id is the
// report header both ways and CMD the report id (position 4): the binding
// sends the payload as an initialisation packet and continuation packets and
// takes the first answer packet of the same CMD, skipping keep-alives.
class DevAPI_HIDFido : public DevAPI_HIDDevice<BaseAPIEx_HIDKey> {
public:
    static constexpr size_t MESSAGE_HEAD = 7;

    explicit DevAPI_HIDFido(BaseAPIEx_HIDKey* binding) : DevAPI_HIDDevice(binding, false) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0); }
    uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override {
        return COSRet::NOT_SUPPORTED;
    }
    // Null binding, message or length pointer: BASEAPI_INVALID; a message
    // under 7 bytes: ARGUMENTBAD. The answer message is the request's CID and
    // CMD, the answer length (BE16) and the answer payload.
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;
    // Raw-stream type (2) only, else NOT_SUPPORTED (after the null tests).
    uint32_t sendCommandEx(void* handle, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type, const uint8_t* in,
                           size_t inLen, uint8_t* out, size_t* outLen) override;
};

// Card readers: the multi-slot HID reader (power, APDU exchange) and the CCID
// reader (warm and cold reset as special operations of its transport).
//
// HID reader commands, framed by the HID key binding as 80 cmd slot 00 Lc
// data inside "VXRD" C0 reports; the answer's last two bytes are the status
// word, mapped by the key status table:
//   20 power on (answer: the ATR)   22 APDU (answer: the card's data)
//   24 power off (answer dropped)
#pragma once

#include <memory>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDKey.h"
#include "ReaderAPI.h"
#include "RecvParser.h"

class ReaderAPI_HIDMultiCard : public ReaderAPI {
public:
    static constexpr uint8_t CMD_POWER_ON = 0x20;
    static constexpr uint8_t CMD_APDU = 0x22;
    static constexpr uint8_t CMD_POWER_OFF = 0x24;
    static constexpr size_t MAX_APDU = 255;  // the reader frame's length field is one byte

    explicit ReaderAPI_HIDMultiCard(BaseAPIEx_HIDKey* binding);

    // Null length pointer: ARGUMENTBAD. A null ATR buffer asks for the length.
    uint32_t powerOn(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr, size_t* atrLen) override;
    uint32_t powerOff(void* handle, _cosDeviceContext* ctx, unsigned long card) override;
    // Null APDU or length pointer, or an APDU over 255 bytes: ARGUMENTBAD,
    // nothing sent. The card's data reaches the caller without its status
    // word, which is mapped.
    uint32_t sendAPDU(void* handle, _cosDeviceContext* ctx, unsigned long card, const uint8_t* apdu, size_t len,
                      uint8_t* out, size_t* outLen) override;
    uint32_t warmReset(void*, _cosDeviceContext*, unsigned long, uint8_t*, size_t*) override {
        return COSRet::NOT_SUPPORTED;
    }
    uint32_t coldReset(void*, _cosDeviceContext*, unsigned long, uint8_t*, size_t*) override {
        return COSRet::NOT_SUPPORTED;
    }

private:
    uint32_t checks() const;
    // One reader command; `answer` is prepared when `keepAnswer`.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, unsigned long card, const uint8_t* data,
                      size_t len, CmdSet_Reader& answer, bool keepAnswer);

    uint8_t m_hostLittleEndian;  // taken at construction; not read
    BaseAPIEx_HIDKey* m_baseAPI;  // borrowed
    std::unique_ptr<RecvParser_SKF> m_recvParser;
};

class ReaderAPI_CCIDCommon : public ReaderAPI {
public:
    explicit ReaderAPI_CCIDCommon(BaseAPIEx_CCIDKey* binding) : m_baseAPI(binding) {}

    uint32_t powerOn(void*, _cosDeviceContext*, unsigned long, uint8_t*, size_t*) override {
        return COSRet::NOT_SUPPORTED;
    }
    uint32_t powerOff(void*, _cosDeviceContext*, unsigned long) override { return COSRet::NOT_SUPPORTED; }
    uint32_t sendAPDU(void*, _cosDeviceContext*, unsigned long, const uint8_t*, size_t, uint8_t*, size_t*) override {
        return COSRet::NOT_SUPPORTED;
    }
    // Special operation 6 (warm) or 7 (cold) straight to the transport, which
    // answers with the ATR; the CCID transport itself refuses both
    // (NOT_SUPPORTED). The card number is not used.
    uint32_t warmReset(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                       size_t* atrLen) override;
    uint32_t coldReset(void* handle, _cosDeviceContext* ctx, unsigned long card, uint8_t* atr,
                       size_t* atrLen) override;

private:
    uint32_t reset(void* handle, _cosDeviceContext* ctx, uint32_t specialOp, uint8_t* atr, size_t* atrLen);

    BaseAPIEx_CCIDKey* m_baseAPI;  // borrowed
};

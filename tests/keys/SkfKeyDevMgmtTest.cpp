// Device management of the fingerprint SKF keys, one table over the five
// families, each against the smart-key emulator behind its own transport.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "COSCommon.h"
#include "KeyRigs.h"
#include "VendorConstants.h"

namespace {

using keytest::Bytes;
using keytest::hex;
using keytest::KeyRig;

enum Family { Hid, Spi, Serial, UKey, UartUKey };
const Family kFamilies[] = {Hid, Spi, Serial, UKey, UartUKey};

class SkfKeys : public usbwbftest::UsbWbfTest {
protected:
    // Builds a fresh rig on every call, so each family's emulator state, logged APDUs and module
    // commands start empty. The HID and both UKey rigs add a device to the fixture's emu and open
    // it through connect; the SPI and serial rigs set up their own transports. Null is returned
    // only for a value outside the enum.
    std::unique_ptr<KeyRig> rig(Family f) {
        auto conn = [this](const std::string& path, uint32_t type) { return connect(path, type); };
        switch (f) {
            case Hid: return std::unique_ptr<KeyRig>(new keytest::HidRig(emu, conn));
            case Spi: return std::unique_ptr<KeyRig>(new keytest::SpiRig());
            case Serial: return std::unique_ptr<KeyRig>(new keytest::SerialRig());
            case UKey: return std::unique_ptr<KeyRig>(new keytest::UsbKeyRig(emu, conn, false));
            case UartUKey: return std::unique_ptr<KeyRig>(new keytest::UsbKeyRig(emu, conn, true));
        }
        return nullptr;
    }
};

// The mask that getSupportedDevInfo must report for every family; the tests also pass it as flags
// to ask for every field at once.
constexpr uint32_t kAll = 0x129818;

TEST_F(SkfKeys, DeviceInformationFromTheRecordAndTheFirmwareText) {
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        ASSERT_NE(r->handle, nullptr);
        const std::string text = "SKF-FW 20 characters";  // 20 bytes
        ASSERT_EQ(text.size(), 20u);
        r->key.withState([&](fpemu::SmartKeyState& s) {
            s.firmwareText = text;
            // The version bytes 21 07 come back as the first two of the four COS version bytes,
            // followed by two zero bytes.
            s.version = {0x21, 0x07};
            for (size_t i = 0; i < 32; ++i) s.serial[i] = uint8_t(0x40 + i);
        });
        uint32_t mask = 0;
        ASSERT_EQ(r->dev->getSupportedDevInfo(&mask), 0u);
        EXPECT_EQ(mask, kAll);
        EXPECT_EQ(r->dev->getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);

        _COSAPI_DevInfo info{};
        const uint32_t rv = r->dev->getDeviceInfo(r->handle, r->ctx, kAll, &info);
        // The fields of the record, whatever the firmware text gave.
        Bytes serial(32);
        for (size_t i = 0; i < 32; ++i) serial[i] = uint8_t(0x40 + i);
        EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), serial);
        EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), hex("2107 0000"));
        // These counts are not set by this test, so they come from the emulator's own record.
        EXPECT_EQ(info.ulMaxRecordCount, 10u);
        EXPECT_EQ(info.ulStartEnrollId, 0u);
        EXPECT_EQ(info.ulEnrollCaptureCount, 10u);
        EXPECT_EQ(info.ulEnrollCaptureThreshold, 8u);
        // The first exchange is 80 04 00 00 00 00 00 (the UART bridge's module
        // frame around it arrives as the same APDU).
        ASSERT_FALSE(r->key.apdus().empty());
        EXPECT_EQ(r->key.apdus()[0], hex("80040000000000"));
        // Every logged command report must carry id D0; an empty list would pass this check too.
        if (f == Hid) {
            // Report id D0 and no acknowledgement report (the emulated key sends none).
            const auto ids = static_cast<keytest::HidRig*>(r.get())->reports.commandIds();
            EXPECT_EQ(ids, std::vector<uint8_t>(ids.size(), 0xD0));
        }
        // Even here the record fields above were checked and filled, so the record is read before
        // the text is tried and survives the refusal.
        if (!r->moduleSets) {
            // The SPI bridge's codec carries no module command: the text is refused.
            EXPECT_EQ(rv, COSRet::PROTOCOL_CMDSET_UNSUPPORT);
            EXPECT_EQ(info.szFirmwareVersion[0], '\0');
            continue;
        }
        ASSERT_EQ(rv, 0u);
        EXPECT_STREQ(info.szFirmwareVersion, text.c_str());
        // Exactly one module command went out, so the text comes from a single A9 exchange.
        EXPECT_EQ(r->key.moduleCommands(), std::vector<uint8_t>{0xA9});
    }
}

TEST_F(SkfKeys, RecordAndTextLimits) {
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        struct Case {
            size_t recordLen;
            size_t textLen;
            uint32_t flags;
            uint32_t want;
            bool fieldsFilled;
        };
        // A 200-byte record passes and 199 fails; a 127-character text passes and 128 fails, but
        // in that last case the record fields are already written.
        const Case cases[] = {
            {200, 20, 0x18, 0, true},                          // the shortest record that holds the fields
            {199, 20, 0x18, COSRet::RECEIVE_DATA_INVALID, false},  // one byte short: nothing read from it
            {234, 127, kAll, 0, true},
            {234, 128, kAll, COSRet::RECEIVE_DATA_INVALID, true},  // the record's fields stay written
        };
        for (const Case& c : cases) {
            // The 0x8000 flag bit asks for the firmware text, as the check below shows, so rigs
            // whose codec has no module commands skip those cases.
            if (!r->moduleSets && (c.flags & 0x8000)) continue;
            SCOPED_TRACE(std::to_string(c.recordLen) + "/" + std::to_string(c.textLen));
            r->key.withState([&](fpemu::SmartKeyState& s) {
                s.recordLen = c.recordLen;
                s.firmwareText = std::string(c.textLen, 'T');
            });
            _COSAPI_DevInfo info{};
            EXPECT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, c.flags, &info), c.want);
            // 'A' and B1 are the first bytes of the emulator's unchanged record. In the 199-byte
            // case nothing is copied, info{} stays zero, and both comparisons are false, which
            // matches fieldsFilled being false.
            EXPECT_EQ(info.pbSerialNumber[0] == 'A', c.fieldsFilled);
            EXPECT_EQ(info.pbCOSVersion[0] == 0xB1, c.fieldsFilled);
            if (c.want == 0 && (c.flags & 0x8000)) {
                EXPECT_EQ(std::string(info.szFirmwareVersion), std::string(c.textLen, 'T'));
            }
            // Every failing case leaves the text empty, including 234/128, where the record fields
            // were still filled.
            if (c.want != 0) {
                EXPECT_EQ(info.szFirmwareVersion[0], '\0');
            }
        }
    }
}

TEST_F(SkfKeys, FlagsOutsideTheMaskSendNothingAndFlagsZeroReadsTheRecord) {
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        _COSAPI_DevInfo info{};
        // 0x40000 is not in kAll, so the call is refused before any exchange. drained() waits for
        // the serial line's thread, so an empty log means nothing was sent and not that it is
        // still in flight.
        EXPECT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, 0x40000, &info), COSRet::NOT_SUPPORTED);
        ASSERT_TRUE(r->drained());
        EXPECT_TRUE(r->key.apdus().empty());
        // Flags of zero still read the record once and send no module command.
        EXPECT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, 0, &info), 0u);
        EXPECT_EQ(r->key.apdus().size(), 1u);
        EXPECT_TRUE(r->key.moduleCommands().empty());
        EXPECT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, 0, nullptr), COSRet::ARGUMENTBAD);
        // A failing status word of 80 04 is the mapped code.
        r->key.withState([](fpemu::SmartKeyState& s) { s.failWith[0x8004] = 0x6A82; });
        EXPECT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, 0x8, &info), COSRet::FILE_NOT_FOUND);
    }
}

TEST_F(SkfKeys, ClearCosCarriesTheAuthorizationValue) {
    const VendorKeyDeviceSecrets secrets = vendorKeyDeviceSecrets();
    // Header 80 ED 00 00 with the length 0x20, followed by the 32-byte value from the vendor
    // secrets.
    Bytes expect = hex("80ED0000000020");
    expect.insert(expect.end(), secrets.clearCosValue, secrets.clearCosValue + 32);
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        const uint32_t rv = r->dev->clearCOS(r->handle, r->ctx);
        // The serial and cascade UKey rigs refuse clear COS without sending anything.
        if (!r->clears) {
            EXPECT_EQ(rv, COSRet::NOT_SUPPORTED);
            ASSERT_TRUE(r->drained());
            EXPECT_TRUE(r->key.apdus().empty());
            continue;
        }
        EXPECT_EQ(rv, 0u);
        ASSERT_EQ(r->key.apdus().size(), 1u);
        EXPECT_EQ(r->key.apdus()[0], expect);
        EXPECT_EQ(r->key.snapshot().clears, 1u);
        // A key that expects another value refuses it: the mapped status word.
        r->key.withState([](fpemu::SmartKeyState& s) { s.clearValue.assign(32, 0x00); });
        EXPECT_EQ(r->dev->clearCOS(r->handle, r->ctx), COSRet::DEV_NEED_PIN);
    }
    // A separate SPI rig checks the SPI-only clearUserCOS entry point.
    auto spi = rig(Spi);
    EXPECT_EQ(static_cast<DevAPI_SKFSPIKey*>(spi->dev.get())->clearUserCOS(spi->handle, spi->ctx), 0u);
}

TEST_F(SkfKeys, RawPassThrough) {
    const Bytes apdu = hex("00A4000002 3F00");
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        // The handler echoes the data with status 6283. The pass-through returns both unread, and
        // the cascade rig wraps request and answer in module frames through rawRequest and
        // rawAnswer.
        r->key.setCommand(0x00, 0xA4, [](fpemu::SmartKeyState&, const fpemu::Apdu& a) {
            return fpemu::ApduReply{a.data, 0x6283};  // not interpreted by the pass-through
        });
        const Bytes req = r->rawRequest(apdu);
        const Bytes want = r->rawAnswer(hex("3F00 6283"));
        size_t n = 0;
        // With a null buffer the call only reports the length, yet the key still logs the APDU.
        ASSERT_EQ(r->dev->sendCommand(r->handle, r->ctx, req.data(), req.size(), nullptr, &n), 0u);
        EXPECT_EQ(n, want.size());  // a null buffer asks for the length; the command went
        EXPECT_EQ(r->key.apdus().size(), 1u);
        // A buffer one byte short fails, and n keeps the capacity given, so here it is want.size()
        // - 1 and not the length needed.
        Bytes out(want.size() - 1);
        n = out.size();
        EXPECT_EQ(r->dev->sendCommand(r->handle, r->ctx, req.data(), req.size(), out.data(), &n),
                  COSRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(n, want.size() - 1);
        out.assign(64, 0);
        n = out.size();
        ASSERT_EQ(r->dev->sendCommand(r->handle, r->ctx, req.data(), req.size(), out.data(), &n), 0u);
        out.resize(n);
        EXPECT_EQ(out, want);
        // The key sees the bare APDU in every family, so the cascade module frame is removed on
        // the way in.
        EXPECT_EQ(r->key.apdus().back(), apdu);
        // A null request or a null length pointer fails before any exchange.
        EXPECT_EQ(r->dev->sendCommand(r->handle, r->ctx, nullptr, 0, out.data(), &n), COSRet::BASEAPI_INVALID);
        EXPECT_EQ(r->dev->sendCommand(r->handle, r->ctx, req.data(), req.size(), out.data(), nullptr),
                  COSRet::BASEAPI_INVALID);
    }
}

TEST_F(SkfKeys, InitdeviceNamesTheHidLockOnly) {
    for (Family f : kFamilies) {
        auto r = rig(f);
        SCOPED_TRACE(r->name);
        // As the library's connect passes it: the device name in its 512-byte buffer.
        std::vector<uint8_t> name(512, 0);
        const std::string path = "/dev/emulated-key-" + std::string(r->name);
        std::memcpy(name.data(), path.data(), path.size());
        // The name is copied into a zeroed 512-byte buffer; for HID the binding then holds a live
        // communicate mutex.
        EXPECT_EQ(r->dev->initdevice(r->handle, r->ctx, name.data(), name.size()), 0u);
        if (f == Hid) {
            auto* hid = static_cast<keytest::HidRig*>(r.get());
            EXPECT_NE(hid->binding->communicateMutex().handle(), nullptr);
        }
    }
    // With a null binding every call returns BASEAPI_INVALID, whatever the other arguments are.
    DevAPI_SKFKey orphan(nullptr);
    EXPECT_EQ(orphan.initdevice(nullptr, nullptr, nullptr, 0), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(orphan.getDeviceInfo(nullptr, nullptr, 0, nullptr), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(orphan.clearCOS(nullptr, nullptr), COSRet::BASEAPI_INVALID);
}

TEST_F(SkfKeys, SerialKeyFramesAreSm4EncryptedUnderTheChannelKey) {
    auto r = rig(Serial);
    auto* s = static_cast<keytest::SerialRig*>(r.get());
    std::array<uint8_t, 16> key{}, iv{};
    for (size_t i = 0; i < 16; ++i) {
        key[i] = uint8_t(0x10 + i);
        iv[i] = uint8_t(0xF0 - i);
    }
    // The line and the binding are given the same SM4 key and IV. Setting the key alone does not
    // encrypt; frames are encrypted only once m_cryptInUse points at m_crypt.
    s->line.setChannel(key, iv);
    ASSERT_EQ(s->binding->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), 16, iv.data(), 16), 0u);
    // Without the key in use the frames go in clear.
    _COSAPI_DevInfo info{};
    ASSERT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, kAll, &info), 0u);
    EXPECT_EQ(s->line.encryptedFrames(), 0u);
    s->binding->m_cryptInUse = &s->binding->m_crypt;
    info = _COSAPI_DevInfo{};
    ASSERT_EQ(r->dev->getDeviceInfo(r->handle, r->ctx, kAll, &info), 0u);
    // Two frames: the record read and the A9 text command. The text below is the emulator's own,
    // since this test sets none.
    EXPECT_EQ(s->line.encryptedFrames(), 2u);  // 80 04 and A9
    EXPECT_STREQ(info.szFirmwareVersion, "VXEMU SKF KEY 2.3.1");
    const Bytes apdu = hex("80040000000000");
    size_t n = 0;
    ASSERT_EQ(r->dev->sendCommand(r->handle, r->ctx, apdu.data(), apdu.size(), nullptr, &n), 0u);
    // 234 record bytes plus the 2-byte status word give 236; the pass-through then adds a third
    // encrypted frame, and a bad-frame count of zero means the line decrypted every frame.
    EXPECT_EQ(n, 234u + 2);
    EXPECT_EQ(s->line.encryptedFrames(), 3u);
    EXPECT_EQ(s->line.badFrames(), 0u);
}

}  // namespace

// The HID keys, the e-wallet with its channel, the FIDO key and the card
// readers, over emulated HID-class devices (umockdev) with the HID report
// emulator in front of the smart-key model and its peers; the CCID resets
// over a test transport and the real CCID transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>

#include "COSAPI.h"
#include "COSCommon.h"
#include "CcidReaderEmulator.h"
#include "DevAPI_HIDEWallet.h"
#include "DevAPI_HIDKey.h"
#include "KeyReportPeers.h"
#include "KeyRigs.h"
#include "ReadWaits.h"
#include "ReaderAPI_HIDMultiCard.h"
#include "VendorConstants.h"

namespace {

using keytest::Bytes;
using keytest::hex;

// Builds on the emulated-USB fixture: plug() puts a HID-class device in front of a report
// emulator, and connectAs() opens a device through the C library under a chosen COS type. A single
// smart-key model sits behind the report emulators that keyInner() feeds.
class HidKeys : public usbwbftest::UsbWbfTest {
protected:
    void TearDown() override {
        // Resets any key-device secrets a test set before the base fixture tears down the emulated
        // devices.
        vendorInternal_SetKeyDeviceSecrets(nullptr);
        UsbWbfTest::TearDown();
    }
    // An emulated HID device answering through `reports`.
    _deviceIoHandle* plug(fpemu::HidReportEmulator& reports) {
        // The fixture owns the peers through unique_ptr, so each peer's address stays stable when
        // the vector grows and it outlives the device that uses it.
        peers.emplace_back(new fpemu::HidReportUsbPeer(reports));
        auto& d = emu.add(fpemu::hidClassDevice(usbwbftest::M, keytest::kHidPid), peers.back().get());
        devices.push_back(&d);
        return connect(d.path(0), keytest::kHidType);
    }
    // Connects `d` as COS type `cos` through the C interface.
    uint32_t connectAs(usbemu::EmulatedUsbDevice& d, uint32_t cos, _cosDeviceContext* c, _COSAPIContext** conn) {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cos;
        // snprintf cuts the path to fit the name field and always terminates it.
        std::snprintf(e.name, sizeof e.name, "%s", d.path(0).c_str());
        return COSAPI_Connect(&e, c, conn);
    }
    fpemu::HidReportEmulator::Inner keyInner() {
        return [this](const fpemu::HidBytes& f) { return key.apdu(f); };
    }
    // Sets a 2000 ms time-out on the shared context on every call and returns the same pointer
    // each time.
    _cosDeviceContext* ctx() {
        c.timeout.hasTimeout = 1;
        c.timeout.timeoutMs = 2000;
        return &c;
    }
    fpemu::SmartKeyEmulator key;
    std::vector<std::unique_ptr<fpemu::HidReportUsbPeer>> peers;
    std::vector<usbemu::EmulatedUsbDevice*> devices;
    _cosDeviceContext c{};
};

TEST_F(HidKeys, SerialNumberAnswerNeedsSeventeenBytes) {
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), keyInner());
    _deviceIoHandle* h = plug(reports);
    // The legacy format: one-byte headers, no command-id byte and no answer-id byte, with 255-byte
    // reports.
    fpemu::HidReportFormat legacyFmt;
    legacyFmt.commandHeader = {0xF1};
    legacyFmt.answerHeader = {0xF2};
    legacyFmt.commandId = false;
    legacyFmt.answerIdByte = false;
    legacyFmt.reportSize = 255;
    fpemu::HidReportEmulator legacyReports(legacyFmt, keyInner());
    _deviceIoHandle* hl = plug(legacyReports);
    BaseAPIEx_HIDKey binding, legacyBinding;
    DevAPI_HIDKey dev(&binding);
    DevAPI_HIDLegacyKey legacy(&legacyBinding);

    Bytes answer(17);
    // Byte i is 0x10*(i%16)+i/16, so bytes 9 to 16 are 90 A0 B0 C0 D0 E0 F0 01.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(0x10 * (i % 16) + i / 16);
    key.withState([&](fpemu::SmartKeyState& s) { s.serialAnswer = answer; });
    _COSAPI_DevInfo info{};
    std::memset(info.pbSerialNumber, 0xEE, 32);
    ASSERT_EQ(dev.getDeviceInfo(h, ctx(), 0x8, &info), 0u);
    // The new key copies those 8 bytes, answer bytes 9 to 16, and zero-fills the rest of the
    // 32-byte field, overwriting the EE fill.
    Bytes want(answer.begin() + 9, answer.begin() + 17);
    want.resize(32, 0);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), want);
    EXPECT_EQ(key.apdus().back(), hex("80300000000019"));
    EXPECT_EQ(reports.commandIds().back(), 0xC0);

    _COSAPI_DevInfo text{};
    ASSERT_EQ(legacy.getDeviceInfo(hl, ctx(), 0x8, &text), 0u);
    // The legacy key gives the same 8 bytes as upper-case hex text.
    EXPECT_STREQ(reinterpret_cast<const char*>(text.pbSerialNumber), "90A0B0C0D0E0F001");

    // One byte short of 17: the new key reports RECEIVE_DATA_INVALID and the legacy key UNKOWN.
    key.withState([](fpemu::SmartKeyState& s) { s.serialAnswer.resize(16); });
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0x8, &info), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(legacy.getDeviceInfo(hl, ctx(), 0x8, &text), COSRet::UNKOWN);

    // Flags 0: nothing sent; a flag outside the mask: NOT_SUPPORTED, nothing sent.
    const size_t sent = key.apdus().size();
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0, &info), 0u);
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0x10, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(key.apdus().size(), sent);
}

TEST_F(HidKeys, ChallengeSerialWriteAndPassThrough) {
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), keyInner());
    _deviceIoHandle* h = plug(reports);
    BaseAPIEx_HIDKey binding;
    DevAPI_HIDKey dev(&binding);
    Bytes out(8);
    size_t n = out.size();
    ASSERT_EQ(dev.getChallenge(h, ctx(), out.data(), &n), 0u);
    EXPECT_EQ(out, key.snapshot().challenge);
    EXPECT_EQ(key.apdus().back(), hex("00FA000000"));
    n = 7;
    // Room for 7 of the 8 challenge bytes is refused with BUFFER_TOO_SMALL, and a null output with
    // ARGUMENTBAD.
    EXPECT_EQ(dev.getChallenge(h, ctx(), out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(dev.getChallenge(h, ctx(), nullptr, &n), COSRet::ARGUMENTBAD);

    const Bytes sn = hex("0102030405060708");
    ASSERT_EQ(dev.writeSN(h, ctx(), sn.data(), sn.size()), 0u);
    EXPECT_EQ(key.snapshot().writtenSerial, sn);
    // The write carries the length, 08, and then the 8 serial bytes.
    EXPECT_EQ(key.apdus().back(), hex("8038000008 0102030405060708"));
    EXPECT_EQ(dev.writeSN(h, ctx(), nullptr, 0), COSRet::ARGUMENTBAD);

    const Bytes raw = hex("80300000000019");
    out.assign(64, 0);
    n = out.size();
    ASSERT_EQ(dev.sendCommand(h, ctx(), raw.data(), raw.size(), out.data(), &n), 0u);
    // The pass-through gives back the whole answer: the 0x19, that is 25, bytes the raw APDU asks
    // for, plus the two status bytes.
    EXPECT_EQ(n, 25u + 2);
}

TEST_F(HidKeys, ModuleKeyReadsVersionSerialAndTextInOrder) {
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), keyInner());
    _deviceIoHandle* h = plug(reports);
    BaseAPIEx_HIDKey binding;
    DevAPI_ModuleKey dev(&binding);
    _COSAPI_DevInfo info{};
    // The flags 0x8018 make exactly three APDUs, in a fixed order, filling the version, the serial
    // and the text.
    ASSERT_EQ(dev.getDeviceInfo(h, ctx(), 0x8018, &info), 0u);
    const auto apdus = key.apdus();
    ASSERT_EQ(apdus.size(), 3u);
    EXPECT_EQ(apdus[0], hex("803A0000000000"));
    EXPECT_EQ(apdus[1], hex("80390000000000"));
    EXPECT_EQ(apdus[2], hex("FE770000000000"));
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), hex("03020100"));
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 8), hex("4D4B303030303037"));
    EXPECT_STREQ(info.szFirmwareVersion, "VXEMU MODULE KEY 1.0");

    // A failing 80 39 keeps the version and leaves the text alone.
    key.withState([](fpemu::SmartKeyState& s) {
        s.failWith[0x8039] = 0x6A82;
        s.moduleVersion = hex("09080706");
    });
    _COSAPI_DevInfo second{};
    // The error comes from the second command; the version read by the first stays in the output,
    // and the text, which would come last, is left empty.
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0x8018, &second), COSRet::FILE_NOT_FOUND);
    EXPECT_EQ(Bytes(second.pbCOSVersion, second.pbCOSVersion + 4), hex("09080706"));
    EXPECT_EQ(second.szFirmwareVersion[0], '\0');

    struct Case {
        Bytes serial;
        size_t textLen;
        uint32_t want;
    };
    const Case cases[] = {
        {hex("A1A2A3"), 127, 0},                           // short serial: zero-filled; 127-byte text kept
        {Bytes(33, 1), 10, COSRet::RECEIVE_DATA_INVALID},  // serial answer over 32 bytes
        {hex("B1"), 128, COSRet::RECEIVE_DATA_INVALID},    // text over 127 bytes
    };
    for (const Case& cs : cases) {
        key.withState([&](fpemu::SmartKeyState& s) {
            s.failWith.clear();
            s.moduleSerial = cs.serial;
            s.moduleFirmware = std::string(cs.textLen, 'x');
        });
        _COSAPI_DevInfo i{};
        // Prefilled with EE so the test can see that a short serial is zero-filled.
        std::memset(i.pbSerialNumber, 0xEE, 32);
        EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0x8018, &i), cs.want);
        if (cs.want == 0) {
            EXPECT_EQ(Bytes(i.pbSerialNumber, i.pbSerialNumber + 8), hex("A1A2A30000000000"));
            EXPECT_EQ(std::strlen(i.szFirmwareVersion), 127u);
        }
    }
}

// A HID key or e-wallet that never answers: with no time-out from the caller
// (no context, or a time-out of 0) the exchange ends with DEV_TIMEOUT after
// the HID rows' bounded time-out (ReadWaits.h, on a clock run a hundred
// times faster), never waiting for ever while it holds the device's lock.
// The exchange runs on a thread of its own; should it hang, the device is
// unplugged to end it and the test fails.
TEST_F(HidKeys, ASilentDeviceEndsTheExchangeAfterTheBoundedTimeOut) {
    struct Case {
        const char* what;
        uint32_t cos;
        uint16_t pid;
    };
    const Case cases[] = {
        {"e-wallet", 0, 0x0102},
        {"HID key", 7, 0x0B01},
    };
    // Speeds up the waits for this test and sets the divisor back to 1 when it ends, even if an
    // assertion returns early.
    struct FastClock {
        FastClock() { ReadWaits_Internal_SetClockDivisor(100); }
        ~FastClock() { ReadWaits_Internal_SetClockDivisor(1); }
    } fast;
    for (const Case& c : cases) {
        for (bool zero : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (zero ? ", caller's time-out 0" : ", no context"));
            // A null peer makes a device that never answers.
            auto& d = emu.add(fpemu::hidClassDevice(usbwbftest::M, c.pid), nullptr);  // silent
            _cosDeviceContext zeroCtx{};
            zeroCtx.timeout.hasTimeout = 1;
            zeroCtx.timeout.timeoutMs = 0;
            _cosDeviceContext* callerCtx = zero ? &zeroCtx : nullptr;
            _COSAPIContext* conn = nullptr;
            ASSERT_EQ(connectAs(d, c.cos, callerCtx, &conn), 0u);
            // Run on its own thread so that a hang can be detected; conn and callerCtx are
            // captured by reference, which holds because get() is called before either goes out of
            // scope.
            auto exchange = std::async(std::launch::async, [&] {
                const Bytes apdu = hex("80CA000000");
                Bytes out(64);
                size_t n = out.size();
                return COSAPI_SendCommand(conn, callerCtx, apdu.data(), apdu.size(), out.data(), &n);
            });
            if (exchange.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the exchange waits without limit";
                d.unplug();
            }
            EXPECT_EQ(exchange.get(), COSRet::DEV_TIMEOUT);
            // A connection whose exchange timed out must still disconnect with 0.
            EXPECT_EQ(COSAPI_DisConnect(conn, callerCtx), 0u);
        }
    }
}

TEST_F(HidKeys, MultiCardVersionIsZerosAndNothingIsSent) {
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), keyInner());
    _deviceIoHandle* h = plug(reports);
    BaseAPIEx_HIDKey binding;
    DevAPI_HIDMultiCard dev(&binding);
    _COSAPI_DevInfo info{};
    std::memset(info.pbCOSVersion, 0xEE, 4);
    // Flag 0x10 yields a zero version without any exchange; flag 0x8 is refused with
    // NOT_SUPPORTED, and the key sees no APDU at all.
    ASSERT_EQ(dev.getDeviceInfo(h, ctx(), 0x10, &info), 0u);
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), Bytes(4, 0));
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0x8, &info), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(key.apdus().empty());
}

// ---------------------------------------------------------------------------
// E-wallet.

class EWallet : public HidKeys {
protected:
    void SetUp() override {
        HidKeys::SetUp();
        // Repeated within a test: every case starts from a closed channel.
        binding.m_cryptInUse = nullptr;
        key.withState([](fpemu::SmartKeyState& s) {
            s.failWith.clear();
            s.channelOpen = false;
        });
        // The wallet's root modulus, 128 bytes, goes into the vendor secrets; against it the
        // device checks the wallet's modulus, and a modulus signed by another root fails with
        // CRYPTO_FAIL.
        const Bytes root = fpemu::makeWalletKeys(key);
        ASSERT_EQ(root.size(), 128u);
        VendorKeyDeviceSecrets s = vendorKeyDeviceSecrets();
        std::memcpy(s.ewalletRootModulus, root.data(), 128);
        vendorInternal_SetKeyDeviceSecrets(&s);
        // Frames reach the wallet peer together with their report id, so it can tell sealed frames
        // from clear ones.
        reports.setIdInner([this](uint8_t id, const fpemu::HidBytes& f) { return wallet.answer(id, f); });
        // Each SetUp plugs a new device, so a case that runs SetUp again works on a fresh handle.
        h = plug(reports);
        // A 32-byte channel key of 0x61, 0x62 and so on.
        for (size_t i = 0; i < channelKey.size(); ++i) channelKey[i] = uint8_t(0x61 + i);
    }
    uint32_t passThrough(const Bytes& apdu, Bytes& out) {
        out.assign(256, 0);
        size_t n = out.size();
        uint32_t rv = dev.sendCommand(h, ctx(), apdu.data(), apdu.size(), out.data(), &n);
        // On success the output is cut to the answer's length; on failure it is emptied.
        out.resize(rv == 0 ? n : 0);
        return rv;
    }
    // A second emulated wallet (the same key behind it), connected as COS
    // type 0, the e-wallet row on the HID e-wallet transport.
    usbemu::EmulatedUsbDevice& connectWallet(_COSAPIContext** conn) {
        // The new device shares the last plugged peer, so both devices reach the same wallet and
        // key.
        auto& d = emu.add(fpemu::hidClassDevice(usbwbftest::M, keytest::kHidPid), peers.back().get());
        EXPECT_EQ(connectAs(d, 0, ctx(), conn), 0u);
        return d;
    }
    uint8_t state() {
        // Prefilled with 0xFF so that a state left unwritten shows up as neither 0 nor 1.
        uint8_t on = 0xFF;
        EXPECT_EQ(dev.getCommCryptState(h, ctx(), &on), 0u);
        return on;
    }
    fpemu::WalletPeer wallet{key};
    fpemu::HidReportEmulator reports{fpemu::HidReportFormat(), nullptr};
    _deviceIoHandle* h = nullptr;
    BaseAPIEx_HIDEWallet binding;
    DevAPI_HIDEWallet dev{&binding};
    Bytes channelKey = Bytes(32);
};

TEST_F(EWallet, OpenChannelEncryptsPassThroughAndClosingGoesBackToClear) {
    const Bytes apdu = hex("80CA000000");
    Bytes out;
    ASSERT_EQ(passThrough(apdu, out), COSRet::OK);
    EXPECT_EQ(out, hex("6D00"));  // unknown to the key, answered in clear
    // In the clear, the report frame is the APDU itself.
    EXPECT_EQ(reports.frames().back(), apdu);

    ASSERT_EQ(dev.setCommCryptKey(h, ctx(), channelKey.data(), channelKey.size()), 0u);
    EXPECT_EQ(state(), 1);
    const auto s = key.snapshot();
    EXPECT_TRUE(s.channelOpen);
    EXPECT_EQ(s.channelKey, channelKey);
    // 80 4A, 80 4E, then 80 7A with the 128-byte wrapped block, all in clear.
    const auto plain = wallet.plainFrames();
    ASSERT_GE(plain.size(), 4u);
    // plain[0] is the pass-through sent before the channel opened, so the opening exchange starts
    // at index 1.
    EXPECT_EQ(plain[1], hex("804A000000"));
    EXPECT_EQ(plain[2], hex("804E000000"));
    // Only the header of the wrapped-key command is compared; its length byte, 80, is the 128-byte
    // block.
    EXPECT_EQ(Bytes(plain[3].begin(), plain[3].begin() + 5), hex("807A000080"));
    EXPECT_EQ(wallet.sealedFrames(), 0u);

    ASSERT_EQ(passThrough(apdu, out), COSRet::OK);
    EXPECT_EQ(out, hex("6D00"));
    EXPECT_EQ(wallet.sealedFrames(), 1u);
    EXPECT_EQ(wallet.badEnvelopes(), 0u);
    EXPECT_EQ(reports.commandIds().back(), s.channelByte);
    const Bytes onWire = reports.frames().back();
    // Once sealed, the 5-byte APDU goes out as a 16-byte frame under the channel's command id, and
    // its bytes appear nowhere in that frame.
    EXPECT_EQ(onWire.size(), 16u);
    EXPECT_EQ(std::search(onWire.begin(), onWire.end(), apdu.begin(), apdu.end()), onWire.end());

    ASSERT_EQ(dev.setCommCryptKey(h, ctx(), channelKey.data(), 0), 0u);  // a key of length 0 closes
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(key.snapshot().channelOpen);
    // Closing sends the close command in the clear, and later frames go out unsealed under id
    // 0xD0, while the sealed count stays at 1.
    EXPECT_EQ(wallet.plainFrames().back(), hex("807B000000"));
    ASSERT_EQ(passThrough(apdu, out), COSRet::OK);
    EXPECT_EQ(reports.frames().back(), apdu);
    EXPECT_EQ(reports.commandIds().back(), 0xD0);
    EXPECT_EQ(wallet.sealedFrames(), 1u);
}

TEST_F(EWallet, RefusalsLeaveTheChannelAsItWas) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        size_t keyLen;
        uint32_t want;
        bool sends;
    };
    const Case cases[] = {
        {"a 16-byte key", [] {}, 16, COSRet::ARGUMENTBAD, false},
        {"a modulus another root signed", [this] { fpemu::makeWalletKeys(key, true); }, 32, COSRet::CRYPTO_FAIL, true},
        {"a modulus over 256 bytes", [this] { key.withState([](fpemu::SmartKeyState& s) { s.walletModulus.assign(257, 0x5A); }); },
         32, COSRet::RECEIVE_DATA_INVALID, true},
        {"a signature over 256 bytes",
         [this] { key.withState([](fpemu::SmartKeyState& s) { s.walletSignature.assign(300, 0x5A); }); }, 32,
         COSRet::RECEIVE_DATA_INVALID, true},
        {"the wallet refuses the wrapped key", [this] { key.withState([](fpemu::SmartKeyState& s) { s.failWith[0x807A] = 0x6985; }); },
         32, COSRet::DEV_STATE_INVALID, true},
    };
    for (bool openFirst : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (openFirst ? " (channel open)" : ""));
            // SetUp runs again so that every case starts on a fresh device with a closed channel;
            // a fatal failure there ends the test.
            SetUp();
            if (HasFatalFailure()) return;
            if (openFirst) {
                ASSERT_EQ(dev.setCommCryptKey(h, ctx(), channelKey.data(), 32), 0u);
            }
            c.arrange();
            const size_t before = wallet.plainFrames().size();
            EXPECT_EQ(dev.setCommCryptKey(h, ctx(), channelKey.data(), c.keyLen), c.want);
            // Each refusal leaves the channel as it was: open if it was opened first, closed
            // otherwise.
            EXPECT_EQ(state(), openFirst ? 1 : 0);
            // Only the 16-byte key is refused before any frame reaches the wallet; every other
            // case fails after exchanging with it.
            EXPECT_EQ(wallet.plainFrames().size() > before, c.sends);
        }
    }
}

// Closing a connection through the library entry points: with the channel
// open the wallet is told to close it first; whatever the wallet answers, or
// when the line fails, the transport is closed exactly once, the connection
// is freed and the first failure is returned. A closed channel sends nothing
// before the transport closes.
TEST_F(EWallet, DisconnectClosesTheTransportOnceWhateverTheChannelCloseGives) {
    struct Case {
        const char* what;
        bool channel;
        std::function<void(usbemu::EmulatedUsbDevice&)> arrange;
        uint32_t want;
    };
    const Case cases[] = {
        {"the wallet closes the channel", true, [](usbemu::EmulatedUsbDevice&) {}, 0u},
        {"the wallet refuses to close it", true,
         [this](usbemu::EmulatedUsbDevice&) { key.withState([](fpemu::SmartKeyState& s) { s.failWith[0x807B] = 0x6985; }); },
         COSRet::DEV_STATE_INVALID},
        {"every report the host sends fails", true,
         [](usbemu::EmulatedUsbDevice& d) { d.failSubmitNext(0x01, EIO, 1000); }, COSRet::COMMUNICATE_FAIL},
        {"the channel is closed", false, [](usbemu::EmulatedUsbDevice&) {}, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (HasFatalFailure()) return;
        _COSAPIContext* conn = nullptr;
        auto& d = connectWallet(&conn);
        ASSERT_NE(conn, nullptr);
        if (c.channel) {
            ASSERT_EQ(COSAPI_SetCommCryptKey(conn, ctx(), channelKey.data(), channelKey.size()), 0u);
        }
        const size_t before = wallet.plainFrames().size();
        c.arrange(d);
        EXPECT_EQ(COSAPI_DisConnect(conn, ctx()), c.want);
        // When every report fails, the close command never reaches the wallet, so no plain frame
        // is added.
        if (c.channel && c.want != COSRet::COMMUNICATE_FAIL) {
            EXPECT_EQ(wallet.plainFrames().back(), hex("807B000000"));
        } else {
            EXPECT_EQ(wallet.plainFrames().size(), before);
        }
        // Nothing of the connection is left open or claimed.
        EXPECT_EQ(d.waitOpenHandles(0), 0u);
        // The interface must be released as well as the handles closed.
        EXPECT_FALSE(d.claimed(0));
    }
}

TEST_F(EWallet, ThroughTheLibraryEntryPoints) {
    _COSAPIContext* conn = nullptr;
    connectWallet(&conn);
    ASSERT_NE(conn, nullptr);
    uint8_t on = 0xFF;
    ASSERT_EQ(COSAPI_SetCommCryptKey(conn, ctx(), channelKey.data(), channelKey.size()), 0u);
    ASSERT_EQ(COSAPI_GetCommCryptState(conn, ctx(), &on), 0u);
    EXPECT_EQ(on, 1);
    const Bytes apdu = hex("80CA000000");
    Bytes out(16);
    size_t n = out.size();
    ASSERT_EQ(COSAPI_SendCommand(conn, ctx(), apdu.data(), apdu.size(), out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("6D00"));
    EXPECT_EQ(wallet.sealedFrames(), 1u);
    _COSAPI_DevInfo info{};
    // The wallet refuses device info with NOT_SUPPORTED even for flags 0.
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, ctx(), 0, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_DisConnect(conn, ctx()), 0u);
    EXPECT_EQ(wallet.plainFrames().back(), hex("807B000000"));
    // Disconnecting with the channel open sends the close command, and the key's channel ends up
    // closed.
    EXPECT_FALSE(key.snapshot().channelOpen);
}

// ---------------------------------------------------------------------------
// FIDO.

TEST_F(HidKeys, FidoMessagesPassThroughCtapHidPackets) {
    const Bytes cid = hex("01020304");
    fpemu::HidReportFormat fmt;
    fmt.commandHeader = cid;
    fmt.answerHeader = cid;
    fpemu::FidoPeer fido;
    fpemu::HidReportEmulator reports(fmt, nullptr);
    reports.setIdInner([&](uint8_t cmd, const fpemu::HidBytes& p) { return fido.answer(cmd, p); });
    _deviceIoHandle* h = plug(reports);
    BaseAPIEx_HIDKey binding;
    DevAPI_HIDFido dev(&binding);

    // Seven bytes: an empty payload; keep-alives before the answer are skipped.
    Bytes msg = hex("01020304 90 0000");
    // Three keep-alive packets come before the real answer.
    reports.keepAlivesFirst(3);
    Bytes out(128);
    size_t n = out.size();
    ASSERT_EQ(dev.sendCommand(h, ctx(), msg.data(), msg.size(), out.data(), &n), 0u);
    out.resize(n);
    ASSERT_EQ(fido.payloads().size(), 1u);
    EXPECT_TRUE(fido.payloads()[0].empty());
    EXPECT_EQ(out, hex("01020304 90 000B 00A1018166 4649444F5F32"));
    EXPECT_EQ(reports.commandIds().back(), 0x90);

    // A long ping goes out in continuation packets and comes back whole; the
    // length field of the request is not read.
    Bytes ping = hex("01020304 81 FFFF");
    for (size_t i = 0; i < 150; ++i) ping.push_back(uint8_t(i));
    out.assign(200, 0);
    n = out.size();
    ASSERT_EQ(dev.sendCommandEx(h, ctx(), COSAPI_CMDSET_RAWSTREAM, ping.data(), ping.size(), out.data(), &n), 0u);
    out.resize(n);
    // The answer carries 0x0096, that is 150, the payload length actually sent, not the FFFF of
    // the request.
    Bytes want = hex("01020304 81 0096");
    want.insert(want.end(), ping.begin() + 7, ping.end());
    EXPECT_EQ(out, want);
    n = want.size() - 1;
    // One byte too little room gives BUFFER_TOO_SMALL, yet the ping still reaches the device,
    // making the third payload counted below.
    EXPECT_EQ(dev.sendCommand(h, ctx(), ping.data(), ping.size(), out.data(), &n), COSRet::BUFFER_TOO_SMALL);

    // 6 bytes are shorter than the 7-byte header and are refused before sending.
    EXPECT_EQ(dev.sendCommand(h, ctx(), msg.data(), 6, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(dev.sendCommandEx(h, ctx(), COSAPI_CMDSET_MODULE, msg.data(), msg.size(), out.data(), &n),
              COSRet::NOT_SUPPORTED);
    EXPECT_EQ(dev.sendCommandEx(h, ctx(), COSAPI_CMDSET_MODULE, nullptr, 0, out.data(), &n), COSRet::BASEAPI_INVALID);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev.getDeviceInfo(h, ctx(), 0, &info), COSRet::NOT_SUPPORTED);
    // Three payloads: the empty message and the two pings; the refused calls sent nothing.
    EXPECT_EQ(fido.payloads().size(), 3u);
}

// ---------------------------------------------------------------------------
// Readers.

TEST_F(HidKeys, MultiCardReaderPowersCardsAndExchangesApdus) {
    fpemu::MultiCardReader reader;
    const Bytes atr = hex("3B8F8001804F0CA000000306030001000000006A");
    // The card in slot 1 answers 6A82 to any A4 instruction and data with 9000 to anything else.
    reader.insert(0x01, atr, [](const fpemu::HidBytes& apdu) -> fpemu::HidBytes {
        if (apdu.size() >= 2 && apdu[1] == 0xA4) return hex("6A82");
        return hex("0A0B0C 9000");
    });
    fpemu::HidReportEmulator reports(fpemu::HidReportFormat(), [&](const fpemu::HidBytes& f) { return reader.answer(f); });
    _deviceIoHandle* h = plug(reports);
    BaseAPIEx_HIDKey binding;
    ReaderAPI_HIDMultiCard api(&binding);

    size_t n = 0;
    // The value 0x101 reaches the reader as slot 0x01, so only its low byte is carried; a null
    // output asks for the ATR's size only.
    ASSERT_EQ(api.powerOn(h, ctx(), 0x101, nullptr, &n), 0u);  // the ATR's size only
    EXPECT_EQ(n, atr.size());
    EXPECT_EQ(reader.slotsSeen().back(), 0x01);
    EXPECT_EQ(reports.frames().back(), hex("8020010000"));
    Bytes out(64);
    n = out.size();
    ASSERT_EQ(api.powerOn(h, ctx(), 1, out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), atr);
    n = atr.size() - 1;
    EXPECT_EQ(api.powerOn(h, ctx(), 1, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    // Too little room leaves n as the caller gave it.
    EXPECT_EQ(n, atr.size() - 1);
    EXPECT_EQ(api.powerOn(h, ctx(), 1, out.data(), nullptr), COSRet::ARGUMENTBAD);

    const Bytes get = hex("00CA9F7F00");
    n = out.size();
    ASSERT_EQ(api.sendAPDU(h, ctx(), 1, get.data(), get.size(), out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), hex("0A0B0C"));  // without the status word
    EXPECT_EQ(reports.frames().back(), hex("8022010005 00CA9F7F00"));
    const Bytes select = hex("00A4040002 3F00");
    std::fill(out.begin(), out.end(), 0xEE);
    n = out.size();
    // The status word 6A82 maps to FILE_NOT_FOUND and leaves both the output and n untouched.
    EXPECT_EQ(api.sendAPDU(h, ctx(), 1, select.data(), select.size(), out.data(), &n), COSRet::FILE_NOT_FOUND);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(n, out.size());

    const size_t frames = reports.frames().size();
    // A 256-byte APDU, like a null one, is refused before sending, and neither reset is offered;
    // the frame count shows that none of these four calls reached the reader.
    const Bytes huge(256, 0x00);
    EXPECT_EQ(api.sendAPDU(h, ctx(), 1, huge.data(), huge.size(), out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.sendAPDU(h, ctx(), 1, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(api.warmReset(h, ctx(), 1, out.data(), &n), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(api.coldReset(h, ctx(), 1, out.data(), &n), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(reports.frames().size(), frames);

    EXPECT_EQ(api.powerOff(h, ctx(), 1), 0u);  // the data byte of the answer is dropped
    EXPECT_EQ(reports.frames().back(), hex("8024010000"));
    EXPECT_EQ(api.powerOn(h, ctx(), 2, out.data(), &n), COSRet::FILE_NOT_FOUND);  // no card in slot 2
    // A reader API with no binding refuses with BASEAPI_INVALID.
    ReaderAPI_HIDMultiCard orphan(nullptr);
    EXPECT_EQ(orphan.powerOff(h, ctx(), 1), COSRet::BASEAPI_INVALID);
}

TEST_F(HidKeys, CcidResetsReachATestTransportAsSpecialOperations) {
    constexpr uint32_t kType = 118;
    const Bytes atr = hex("3B0201");
    // Every call to type 118 gets the 3-byte ATR as its reply.
    ASSERT_EQ(scripted::Transport::instance().install(kType, [&](const scripted::Call&) {
        scripted::Reply r;
        r.bytes = atr;
        return r;
    }), 0u);
    _deviceIoHandle th = scripted::Transport::handle(kType);
    BaseAPIEx_CCIDKey binding;
    ReaderAPI_CCIDCommon api(&binding);
    Bytes out(32);
    size_t n = out.size();
    ASSERT_EQ(api.warmReset(&th, ctx(), 0, out.data(), &n), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), atr);
    n = out.size();
    // A null context is accepted by the reset.
    ASSERT_EQ(api.coldReset(&th, nullptr, 0, out.data(), &n), 0u);
    // A null count is refused before any transport call, so only two calls are recorded.
    EXPECT_EQ(api.coldReset(&th, ctx(), 0, out.data(), nullptr), COSRet::ARGUMENTBAD);
    const auto calls = scripted::Transport::instance().calls();
    ASSERT_EQ(calls.size(), 2u);
    // Warm and cold reset each reach the transport as one special operation with no input, in call
    // order.
    EXPECT_EQ(calls[0].specialOp, 6u);
    EXPECT_EQ(calls[1].specialOp, 7u);
    EXPECT_TRUE(calls[0].in.empty());
    EXPECT_EQ(api.powerOn(&th, ctx(), 0, out.data(), &n), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(api.powerOff(&th, ctx(), 0), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(api.sendAPDU(&th, ctx(), 0, atr.data(), atr.size(), out.data(), &n), COSRet::NOT_SUPPORTED);
    // Power on, power off and APDUs are refused without touching the transport.
    EXPECT_EQ(scripted::Transport::instance().calls().size(), 2u);
    // Removes the scripted type so that a later test can install 118 again.
    DeviceIo_DeleteUserDeviceType(kType);

    // The CCID transport refuses every special operation.
    ccidemu::CcidReaderEmulator reader;
    auto& d = emu.add(ccidemu::ccidReaderDesc(0x1122, 0x0010, false), &reader);
    reader.attach(d);
    // The real CCID transport is opened as type 13 on the device path plus the reader's name.
    _deviceIoHandle* ch = connect(d.path(0) + ":Reader A", 13);
    ASSERT_NE(ch, nullptr);
    n = out.size();
    EXPECT_EQ(api.warmReset(ch, ctx(), 0, out.data(), &n), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(api.coldReset(ch, ctx(), 0, out.data(), &n), COSRet::NOT_SUPPORTED);
    disconnect(ch);  // before the reader goes
}

}  // namespace

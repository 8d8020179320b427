// The secure channel end to end through the C interface, against the emulated
// module behind the real libusb (umockdev): the key exchange, then enrolment,
// list and verification with every command encrypted, and a plaintext answer
// refused on the encrypted channel.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "FpFingerCommands.h"
#include "FpModuleUsbAdapter.h"
#include "FpSecureChannelCommands.h"
#include "VendorConstants.h"
#include "harness/RigChecks.h"
#include "securechannel/SecureChannelBench.h"

using namespace securechannel;
using fpemu::TouchKind;

namespace {

constexpr uint16_t kProductId = 0x8020;  // device type 106: COS 172 first
constexpr uint32_t kCos = 172;

// Members are built in declaration order, so keys exists before installSecureChannel takes it, and
// module.emu exists before peer refers to it. SetUp then adds the emulated device and connects to
// it.
class SecureChannelUsb : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_UMOCKDEV();
        // The key pair must be valid before its public half is handed to the library. TearDown
        // clears it again with vendorInternal_SetModuleKeys(nullptr).
        ASSERT_TRUE(keys->valid());
        useModuleKey(keys->publicKey());
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &peer);
        peer.attach(*device);

        size_t count = 0;
        // Enumeration is called twice: first with a null array to learn the count, then with an
        // array of that size.
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        // Only an element that has type kCos and whose name equals this emulated device's path is
        // connected. The loop stops at the first connection, so other attached devices are never
        // touched.
        for (size_t i = 0; i < count && conn == nullptr; ++i) {
            if (all[i].type == kCos && device->path() == all[i].name) {
                ASSERT_EQ(COSAPI_Connect(&all[i], nullptr, &conn), 0u);
            }
        }
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override {
        // The connection is dropped before the emulation is reset, while the device it talks to
        // still exists.
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        usb.reset();
        vendorInternal_SetModuleKeys(nullptr);
    }

    uint8_t state() {
        // 0xEE stays only if the call never writes the state. The tests expect 0 before the key
        // exchange and 1 after it.
        uint8_t active = 0xEE;
        EXPECT_EQ(COSAPI_GetCommCryptState(conn, nullptr, &active), 0u);
        return active;
    }
    std::vector<size_t> list() {
        _COSAPI_FPRecord* recs = nullptr;
        EXPECT_EQ(COSAPI_NewFPRecord(100, &recs), 0u);
        // n is both in and out: the 100 allocated records go in, and the count read comes out.
        // Indices are copied only when the call succeeded.
        size_t n = 100;
        std::vector<size_t> v;
        const uint32_t r = COSAPI_GetFPList(conn, nullptr, recs, &n);
        EXPECT_EQ(r, 0u);
        for (size_t i = 0; r == 0 && i < n; ++i) v.push_back(recs[i].value.index);
        COSAPI_DeleteFPRecord(recs, 100);
        return v;
    }
    // Starts a verification against the record in slot, then queues one good touch of finger. It
    // polls at most 20 times while the answer is DEV_WAITING and returns the last answer. A failed
    // start is returned at once, without any touch queued.
    uint32_t verify(size_t slot, uint32_t finger) {
        _COSAPI_VerifyFPMessage m{};
        COSAPI_InitVerifyFPMessage(&m);
        m.mode = COSAPI_VERIFY_MODE_RECORD;
        COSAPI_InitFPRecord_Index(&m.u.record, slot);
        uint32_t r = COSAPI_VerifyFP(conn, nullptr, &m);
        COSAPI_FreeVerifyFPMessage(&m);
        if (r != 0) return r;
        module.finger.queueTouch(TouchKind::Good, finger);
        _COSAPI_VerifyFPResult res{};
        COSAPI_InitVerifyFPResult(&res);
        size_t n = 1;
        r = COSRet::DEV_WAITING;
        for (unsigned i = 0; i < 20 && r == COSRet::DEV_WAITING; ++i) r = COSAPI_GetVerifyFPState(conn, nullptr, &res, &n);
        COSAPI_FreeVerifyFPResult(&res);
        return r;
    }

    std::shared_ptr<fpemu::Sm2TestKeyPair> keys = std::make_shared<fpemu::Sm2TestKeyPair>();
    fpemu::FingerModule module;
    std::shared_ptr<fpemu::SecureChannelModule> channel = fpemu::installSecureChannel(module.emu, keys);
    fpemu::FpModuleUsbPeer peer{module.emu};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
    _COSAPIContext* conn = nullptr;
};

TEST_F(SecureChannelUsb, EnrolListVerifyThroughTheEncryptedChannel) {
    EXPECT_EQ(state(), 0);
    const auto key = sessionKey(0x31);
    // A 15-byte key is refused as ARGUMENTBAD, and the channel stays off until the full key.size()
    // bytes are set.
    EXPECT_EQ(COSAPI_SetCommCryptKey(conn, nullptr, key.data(), 15), COSRet::ARGUMENTBAD);
    ASSERT_EQ(COSAPI_SetCommCryptKey(conn, nullptr, key.data(), key.size()), 0u);
    EXPECT_EQ(state(), 1);
    // History entries from this mark onward are the commands sent after the key exchange. The loop
    // at the end checks that every one of them was encrypted.
    const size_t mark = module.emu.snapshot().history.size();

    const size_t slot = module.emu.snapshot().info.firstIndex;
    module.finger.setPresentedFinger(11);
    _COSAPI_EnrollFPMessage* m = nullptr;
    ASSERT_EQ(COSAPI_NewEnrollFPMessage(1, &m), 0u);
    COSAPI_InitFPRecord_Index(&m->record, slot);
    m->count = 3;
    ASSERT_EQ(COSAPI_EnrollFP(conn, nullptr, m), 0u);
    COSAPI_DeleteEnrollFPMessage(m, 1);
    module.finger.queueGoodTouches(3);
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    uint32_t r = COSRet::DEV_WAITING;
    // Polls up to 100 times. DEV_WAITING, good-finger and wait-finger-off are in-progress statuses
    // that keep the loop going. Any other nonzero ends it, and the ASSERT reports that code.
    for (unsigned i = 0; i < 100 && r != 0; ++i) {
        r = COSAPI_GetEnrollFPState(conn, nullptr, &out);
        if (r != 0 && r != COSRet::DEV_WAITING && r != COSRet::DEV_FP_GOOD_FINGER && r != COSRet::DEV_FP_WAIT_FINGEROFF)
            break;
    }
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(out.value.index, slot);
    COSAPI_FreeFPRecord(&out);

    EXPECT_EQ(list(), std::vector<size_t>{slot});
    EXPECT_EQ(verify(slot, 11), 0u);
    // Finger 99 was never enrolled, so the verification fails and comes back as
    // DEV_FP_COMMON_ERROR.
    EXPECT_EQ(verify(slot, 99), COSRet::DEV_FP_COMMON_ERROR);

    const auto history = module.emu.snapshot().history;
    // Requiring more than five commands after the mark keeps the encryption check from passing on
    // an almost empty tail.
    ASSERT_GT(history.size(), mark + 5);
    for (size_t i = mark; i < history.size(); ++i)
        EXPECT_TRUE(history[i].encrypted) << "command " << std::hex << int(history[i].cmd) << " went in plaintext";
    // Exactly one session key reached the module: the rejected 15-byte key never did.
    EXPECT_EQ(channel->snapshot().sessionKeysTaken, 1u);

    // A plaintext answer on the encrypted channel is refused, not read.
    module.emu.withState([](fpemu::ModuleState& s) { s.wire.answerCrypt = fpemu::AnswerCrypt::Never; });
    _COSAPI_FPRecord* recs = nullptr;
    ASSERT_EQ(COSAPI_NewFPRecord(100, &recs), 0u);
    size_t n = 100;
    EXPECT_EQ(COSAPI_GetFPList(conn, nullptr, recs, &n), COSRet::RECEIVE_DATA_INVALID);
    COSAPI_DeleteFPRecord(recs, 100);
}

}  // namespace

// The fingerprint operations on an encrypted channel, through the C
// interface against the emulated module behind the real libusb: with a
// session key in the connection's key record (set through the binding's key
// record until the channel set-up gives a public way), enrolment,
// verification and listing travel SM4-encrypted both ways, and a plaintext
// answer forged onto the encrypted channel is refused.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "capi/CapiUsbBench.h"
#include "emulator/FpModuleFrame.h"

namespace {

using namespace capiusb;
using fpemu::Bytes;
using fpemu::TouchKind;

const std::array<uint8_t, 16> kKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                      0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Forwards to the module's peer and keeps every unit that crossed the wire.
class RecordingPeer : public usbemu::UsbBytePeer {
public:
    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_out.emplace_back(data, data + n);
        }
        inner->hostWrote(ep, data, n);
    }
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override {
        const size_t n = inner->hostRead(ep, buf, max);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_in.emplace_back(buf, buf + n);
        }
        return n;
    }
    void reset() override { inner->reset(); }
    std::vector<Bytes> takeOut() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_out, {});
    }
    std::vector<Bytes> takeIn() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_in, {});
    }
    usbemu::UsbBytePeer* inner = nullptr;

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_out;
    std::vector<Bytes> m_in;
};

// One tag frame holding one module frame: its flag and body as sent.
struct WireFrame {
    uint8_t flag;
    Bytes body;
};
WireFrame moduleFrameOf(const Bytes& unit) {
    // "VXRD" C0 | P(2) | EF 01 FF FF 00 | flag | N(2) | body | CRC(2)
    EXPECT_GE(unit.size(), 17u);
    if (unit.size() < 17) return {0xFF, {}};
    const size_t n = (static_cast<size_t>(unit[13]) << 8) | unit[14];
    EXPECT_EQ(unit.size(), 15 + n + 2);
    return {unit[12], Bytes(unit.begin() + 15, unit.begin() + 15 + std::min(n, unit.size() - 15))};
}

class Encrypted : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(b, "the module on a umockdev testbed");
        rec.inner = &b.modulePeer();
        ASSERT_EQ(b.connect(), 0u);
        // Both ends hold the session key; the IV is the one the connect read.
        b.emu().withState([](ModuleState& s) { s.channel.sessionKey = kKey; });
        BaseAPIEx_WBFKey* bind = b.binding();
        ASSERT_EQ(bind->m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, kKey.data(), kKey.size(), nullptr, 0),
                  0u);
        bind->m_cryptInUse = &bind->m_crypt;
        iv = b.emu().snapshot().info.iv;
        rec.takeOut();
        rec.takeIn();
    }

    // Every unit since the last call travelled as ciphertext that decrypts,
    // with the module's own key and IV, to the expected plaintext; returns
    // the command bytes sent.
    std::vector<uint8_t> expectCiphertextBothWays() {
        std::vector<uint8_t> cmds;
        for (const Bytes& u : rec.takeOut()) {
            const WireFrame f = moduleFrameOf(u);
            EXPECT_EQ(f.flag, 0x01) << "a command in plaintext";
            EXPECT_EQ(f.body.size() % 16, 0u);
            auto plain = fpemu::sm4CbcDecrypt(kKey, iv, f.body);
            EXPECT_TRUE(plain.has_value() && !plain->empty());
            if (plain && !plain->empty()) cmds.push_back((*plain)[0]);
        }
        const auto ins = rec.takeIn();
        EXPECT_FALSE(ins.empty());
        for (const Bytes& u : ins) {
            const WireFrame f = moduleFrameOf(u);
            EXPECT_EQ(f.flag, 0x01) << "an answer in plaintext";
            EXPECT_EQ(f.body.size() % 16, 0u);
            EXPECT_TRUE(fpemu::sm4CbcDecrypt(kKey, iv, f.body).has_value());
        }
        return cmds;
    }

    RecordingPeer rec;
    UsbBench b{&rec};
    std::array<uint8_t, 16> iv{};
};

TEST_F(Encrypted, EnrolVerifyAndListTravelEncryptedBothWays) {
    // Enrolment.
    ASSERT_EQ(startEnroll(b, kNewSlot), 0u);
    b.finger().queueGoodTouches(2, kNewFinger);
    uint32_t r = R::DEV_WAITING;
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    for (int i = 0; i < 12 && r != 0; ++i) r = COSAPI_GetEnrollFPState(b.conn, b.ctx(), &out);
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(out.value.index, kNewSlot);
    COSAPI_FreeFPRecord(&out);
    EXPECT_EQ(b.finger().fingerAt(kNewSlot), std::optional<uint32_t>(kNewFinger));
    std::vector<uint8_t> cmds = expectCiphertextBothWays();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), 0x31);

    // List.
    std::vector<size_t> slots;
    ASSERT_TRUE(listSlots(b, &slots));
    EXPECT_EQ(slots, std::vector<size_t>{kNewSlot});
    EXPECT_EQ(expectCiphertextBothWays(), std::vector<uint8_t>{0x1F});

    // Verification: the enrolled finger matches, a foreign one does not.
    ASSERT_EQ(startVerify(b, kNewSlot), 0u);
    b.finger().queueTouch(TouchKind::Good, kNewFinger);
    _COSAPI_VerifyFPResult res{};
    COSAPI_InitVerifyFPResult(&res);
    size_t n = 0;
    r = R::DEV_WAITING;
    for (int i = 0; i < 6 && r == R::DEV_WAITING; ++i) r = COSAPI_GetVerifyFPState(b.conn, b.ctx(), &res, &n);
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(res.record.value.index, kNewSlot);
    COSAPI_FreeVerifyFPResult(&res);
    cmds = expectCiphertextBothWays();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), 0x32);
    EXPECT_EQ(cmds.back(), 0xF1);
    for (const auto& req : b.emu().snapshot().history) {
        if (req.cmd == 0x31 || req.cmd == 0x32 || req.cmd == 0x1F) {
            EXPECT_TRUE(req.encrypted);
        }
    }
}

// A forged plaintext "match, slot 5" answer to a verification poll on the
// encrypted channel is refused, and the verification goes on.
TEST_F(Encrypted, PlaintextMatchAnswerIsRefused) {
    b.finger().storeTemplate(kEnrolledSlot, kEnrolledFinger);
    ASSERT_EQ(startVerify(b, kEnrolledSlot), 0u);
    // The module's own answer to the poll is lost; a forged one takes its place.
    b.emu().withState([](ModuleState& s) {
        s.faults.onlyCommand = 0xF1;
        s.faults.dropAnswers = 1;
    });
    const Bytes body = {0xE1, 0x00, 0x05, 0x00, 0x64};
    b.emu().queueRawAnswer(fpemu::buildTagFrame(fpemu::kTagHeader, fpemu::buildModuleFrame(0x00, body)));
    _COSAPI_VerifyFPResult res{};
    COSAPI_InitVerifyFPResult(&res);
    size_t n = 0;
    const uint32_t r = COSAPI_GetVerifyFPState(b.conn, b.ctx(), &res, &n);
    EXPECT_NE(r, 0u) << "a plaintext answer was taken for a match";
    EXPECT_EQ(n, 0u);
    COSAPI_FreeVerifyFPResult(&res);
    b.emu().withState([](ModuleState& s) { s.faults = fpemu::FaultSwitches{}; });
    // The module's own verdict still comes through the encrypted channel.
    b.finger().queueTouch(TouchKind::Good, kForeignFinger);
    uint32_t v = R::DEV_WAITING;
    for (int i = 0; i < 6 && v == R::DEV_WAITING; ++i) v = COSAPI_GetVerifyFPState(b.conn, b.ctx(), &res, &n);
    EXPECT_EQ(v, R::DEV_FP_COMMON_ERROR);
    COSAPI_FreeVerifyFPResult(&res);
}

}  // namespace

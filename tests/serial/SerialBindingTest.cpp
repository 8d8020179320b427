// The serial bindings over the real serial transport on a pseudo-terminal,
// against emulated devices on the master side: the fingerprint-module
// emulator with bare frames, the lock-module peer, the WDL line peer and a
// raw-bytes peer.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_SerialSimple.h"
#include "BaseAPIEx_SerialWDL.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "FpModuleEmulator.h"
#include "FpModuleFrame.h"
#include "SerialLinePeers.h"
#include "PtyPort.h"
#include "harness/PtyHarness.h"

namespace {

using fpemu::Bytes;
using ptyharness::DevicePeer;
using ptyharness::PtyHarness;

// Exchanges the peer answers get a time-out that only ends a failing wait: on
// a loaded machine the harness's thread may write an answer (or the noise
// before it) later than a short time-out. The short one is only for reads
// where the line stays silent.
constexpr uint64_t kAnsweredMs = 5000;
constexpr uint64_t kSilenceMs = 250;

Bytes data(const CmdSet& s) { return Bytes(s.m_inData, s.m_inData + s.m_inLen); }

// A port on the harness's pseudo-terminal: its context (ctx) for answered
// exchanges, `silent` for reads nothing answers.
struct Port : PtyPort {
    explicit Port(ptyharness::LinePeer* peer) : PtyPort(peer, kAnsweredMs)
    {
        silent.timeout.hasTimeout = 1;
        silent.timeout.timeoutMs = kSilenceMs;
    }
    _cosDeviceContext silent{};
    // Every byte the host wrote so far has reached the peer: for checks of
    // what the peer saw after a call it does not answer, and that nothing
    // was sent (the line's thread may not have read the last write yet).
    bool drained() { return pty.waitDrained(); }
};

// ---------------------------------------------------------------------------
// Fingerprint module

class SerialModule : public ::testing::Test {
protected:
    SerialModule() : peer(emu), port(&peer) {}
    void SetUp() override
    {
        emu.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
        ASSERT_TRUE(port.open());
        command.compose(fpemu::kCmdDeviceInfo, nullptr, 0);
        ASSERT_EQ(answer.resetInData(), 0u);
    }
    uint32_t exchange(const CmdCryptParam* crypt = nullptr, _cosDeviceContext* ctx = nullptr)
    {
        RecvParser_SModule parser;
        return binding.sendCommand(port.dev, ctx != nullptr ? ctx : &port.ctx, crypt, nullptr, &param, &command,
                                   &answer, &parser);
    }
    unsigned framesReceived() { return emu.snapshot().counters.framesReceived; }
    Bytes serial()
    {
        const auto s = emu.snapshot().info.serial;
        return Bytes(s.begin(), s.end());
    }
    void expectSerialNumber()
    {
        EXPECT_EQ(answer.m_status, fpemu::kStatusOk);
        ASSERT_GE(answer.m_inLen, 38u);
        EXPECT_EQ(Bytes(answer.m_inData + 6, answer.m_inData + 38), serial());
    }

    fpemu::FpModuleEmulator emu;
    DevicePeer<fpemu::FpModuleEmulator> peer;
    Port port;
    BaseAPIEx_SerialFPModule binding;
    ProtocalParam_SerialFPModule param;
    CmdSet_SModule command;
    CmdSet_SModule answer;
};

TEST_F(SerialModule, ReadsTheSerialNumber)
{
    ASSERT_EQ(exchange(), 0u);
    expectSerialNumber();
    EXPECT_EQ(framesReceived(), 1u);
}

TEST_F(SerialModule, ReadsTheSerialNumberOverAnEncryptedChannel)
{
    const std::array<uint8_t, 16> key = {0x3C, 0x11, 0x5A, 0x77, 0x01, 0x02, 0x03, 0x04,
                                         0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    const auto iv = emu.snapshot().info.iv;
    emu.withState([&](fpemu::ModuleState& s) { s.channel.sessionKey = key; });
    ASSERT_EQ(binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(),
                                         iv.size()),
              0u);
    binding.m_cryptInUse = &binding.m_crypt;
    ASSERT_EQ(exchange(binding.m_cryptInUse), 0u);
    expectSerialNumber();
    const auto history = emu.snapshot().history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].encrypted);
}

TEST_F(SerialModule, LineNoiseBeforeTheFrameIsPassedOver)
{
    const Bytes noises[] = {{0x00, 0x12}, {0xEF}, {0xEF, 0x01, 0xFF}, {0x55, 0xEF, 0x01, 0xEF}};
    for (const Bytes& noise : noises) {
        SCOPED_TRACE(::testing::PrintToString(noise));
        port.pty.queueNoise(noise);
        answer.resetInData();
        ASSERT_EQ(exchange(), 0u);
        expectSerialNumber();
    }
    EXPECT_EQ(framesReceived(), 4u);  // each found at its first try
}

TEST_F(SerialModule, AnswersInTwoPiecesAreJoined)
{
    port.pty.setSplitAnswers(true);
    ASSERT_EQ(exchange(), 0u);
    expectSerialNumber();
}

TEST_F(SerialModule, WakeUpPrefixGoesBeforeEveryCommand)
{
    binding.setLowPowerPrefix(true);
    const uint8_t one = 0x07;
    command.compose(0x33, &one, 1);  // a 12-byte frame
    ASSERT_EQ(exchange(), 0u);
    EXPECT_EQ(answer.m_status, fpemu::kStatusUnknownCommand);
    const Bytes sent = port.pty.received();
    EXPECT_EQ(sent, (Bytes{0xFF, 0xFF, 0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x33, 0x07,
                           static_cast<uint8_t>(fpemu::crc16({0x33, 0x07}) >> 8),
                           static_cast<uint8_t>(fpemu::crc16({0x33, 0x07}))}));
    const auto counters = emu.snapshot().counters;
    EXPECT_EQ(counters.wakeUpPrefixes, 1u);
    EXPECT_EQ(counters.bytesSkipped, 2u);
}

TEST_F(SerialModule, BusyElevenTimesEndsInSuccessWithTheBusyStatus)
{
    emu.withState([](fpemu::ModuleState& s) { s.faults.busyAnswers = 11; });
    ASSERT_EQ(exchange(), 0u);
    EXPECT_EQ(answer.m_status, fpemu::kStatusBusy);
    EXPECT_EQ(framesReceived(), 11u);
    EXPECT_EQ(emu.snapshot().counters.perCommand.count(fpemu::kCmdDeviceInfo), 0u);  // never run

    // Ten busy answers: the eleventh exchange gets the real one.
    emu.withState([](fpemu::ModuleState& s) { s.faults.busyAnswers = 10; });
    answer.resetInData();
    ASSERT_EQ(exchange(), 0u);
    expectSerialNumber();
    EXPECT_EQ(framesReceived(), 22u);
}

TEST_F(SerialModule, SilenceGivesFiveExchangesThenTimeOut)
{
    port.pty.setSilent(true);
    EXPECT_EQ(exchange(nullptr, &port.silent), COSRet::DEV_TIMEOUT);
    // The last command was written before its read timed out; the harness's
    // thread takes it (and drops its answer) when it gets to it.
    ASSERT_TRUE(port.drained());
    EXPECT_EQ(framesReceived(), 5u);
    EXPECT_EQ(port.pty.answersDropped(), 5u);
}

TEST_F(SerialModule, BadCrcIsNotRetried)
{
    emu.withState([](fpemu::ModuleState& s) { s.faults.corruptCrc = 1; });
    EXPECT_EQ(exchange(), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(framesReceived(), 1u);
}

TEST_F(SerialModule, EndlessNoiseIsRefused)
{
    port.pty.queueNoise(Bytes(1100, 0x00));
    EXPECT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &command, &answer),
              COSRet::RECEIVE_DATA_INVALID);
}

TEST_F(SerialModule, ArgumentsAreChecked)
{
    EXPECT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &command, &answer, nullptr),
              COSRet::ARGUMENTBAD);
    EXPECT_EQ(binding.sendOutput(port.dev, &port.ctx, nullptr, nullptr, &param, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(binding.sendInput(port.dev, &port.ctx, nullptr, nullptr, &param, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(framesReceived(), 0u);
}

// ---------------------------------------------------------------------------
// Lock module

TEST(SerialLockModule, CommandGetsItsAcknowledgement)
{
    fpemu::LockModulePeer lock;
    lock.acks[0x01] = {0x00, 0x42};
    lock.statuses[0x31] = {0x00, 0xAB, 0xCD};
    DevicePeer<fpemu::LockModulePeer> peer(lock);
    Port port(&peer);
    ASSERT_TRUE(port.open());
    BaseAPIEx_SerialLockFPModule binding;
    ProtocalParam_SerialLockFPModule param;

    const uint8_t address[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    CmdSet_LockModule cmd, ack;
    cmd.compose_package(CmdSet_LockModule::PACKAGE_CMD, address, 0x01, nullptr, 0);
    ASSERT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &cmd, &ack), 0u);
    EXPECT_EQ(ack.m_packageType, CmdSet_LockModule::PACKAGE_ACK);
    EXPECT_EQ(ack.m_cmd, 0x00);
    EXPECT_EQ(ack.m_content, Bytes{0x42});
    ASSERT_EQ(lock.packets().size(), 1u);
    EXPECT_EQ(lock.packets()[0], (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));

    // A module command in its 9-byte-head packet gets its status back.
    CmdSet_SModule module, status;
    module.compose(0x31, nullptr, 0);
    status.resetInData();
    ASSERT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &module, &status), 0u);
    EXPECT_EQ(status.m_status, 0x00);
    EXPECT_EQ(data(status), (Bytes{0xAB, 0xCD}));

    // No hunt: a stray byte before the answer loses it.
    port.pty.queueNoise({0x00});
    EXPECT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &cmd, &ack),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(lock.badPackets(), 0u);
}

// ---------------------------------------------------------------------------
// WDL line

TEST(SerialWDL, LineGetsItsStatusWord)
{
    fpemu::WdlLinePeer wdl;
    wdl.answers["0102"] = "12349000";
    wdl.answers["RESET"] = "6A82";
    DevicePeer<fpemu::WdlLinePeer> peer(wdl);
    Port port(&peer);
    ASSERT_TRUE(port.open());
    BaseAPIEx_SerialWDL binding;
    ProtocalParam_SerialWDL param;

    const uint8_t bytes[] = {0x01, 0x02};
    CmdSet_WDLBinCmd bin;
    bin.compose(bytes, sizeof bytes);
    bin.resetInData();
    ASSERT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &bin, &bin), 0u);
    EXPECT_EQ(bin.m_sw, 0x9000);
    EXPECT_EQ(data(bin), (Bytes{0x12, 0x34}));

    const std::string reset = "RESET";
    CmdSet_WDLTextCmd text;
    text.compose(reinterpret_cast<const uint8_t*>(reset.data()), reset.size());
    text.resetInData();
    ASSERT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &text, &text), 0u);
    EXPECT_EQ(text.m_sw, 0x6A82);
    EXPECT_EQ(wdl.lines(), (std::vector<std::string>{"0102", "RESET"}));

    // A line that never ends: the read times out.
    port.pty.masterWrite({'U', '9', '0'});
    EXPECT_EQ(binding.sendInput(port.dev, &port.silent, nullptr, nullptr, &param, &text), COSRet::DEV_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Simple module

// Answers every write with a fixed run of bytes.
class FixedAnswerPeer : public ptyharness::LinePeer {
public:
    explicit FixedAnswerPeer(Bytes answer) : m_answer(std::move(answer)) {}
    void received(const uint8_t*, size_t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pending;
    }
    bool nextAnswer(Bytes& unit) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending == 0) return false;
        --m_pending;
        unit = m_answer;
        return true;
    }

private:
    std::mutex m_mutex;
    unsigned m_pending = 0;
    Bytes m_answer;
};

TEST(SerialSimple, ReadsExactlyTheExpectedLength)
{
    FixedAnswerPeer answers({1, 2, 3, 4, 5, 6, 7, 8});
    Port port(&answers);
    ASSERT_TRUE(port.open());
    BaseAPIEx_SerialSimple binding;
    ProtocalParam_SerialSimple param;
    const uint8_t req[] = {0xA5, 0x5A};
    CmdSet_BinStream cmd, ans;
    cmd.compose(req, sizeof req);
    ans.resetInData();
    ans.m_inLen = 5;
    ASSERT_EQ(binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &cmd, &ans), 0u);
    EXPECT_EQ(data(ans), (Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(port.pty.waitReceived(2, std::chrono::seconds(5)));
    EXPECT_EQ(port.pty.received(), (Bytes{0xA5, 0x5A}));

    // The rest is still on the line for the next read.
    ans.m_inLen = 3;
    ASSERT_EQ(binding.sendInput(port.dev, &port.ctx, nullptr, nullptr, &param, &ans), 0u);
    EXPECT_EQ(data(ans), (Bytes{6, 7, 8}));

    // Left at the full capacity, the read waits for bytes that never come.
    ans.resetInData();
    EXPECT_EQ(binding.sendCommand(port.dev, &port.silent, nullptr, nullptr, &param, &cmd, &ans),
              COSRet::DEV_TIMEOUT);
}

}  // namespace

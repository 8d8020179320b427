// The serial module binding never takes an answer for another command's.
//
// Over the real serial transport on a pseudo-terminal, against the module
// emulator with a finger model: at each step of listing, enrolling and
// verifying, the step's answer comes a little later than the caller's
// time-out, much later, only in half, not at all and then late, or late
// behind line noise. The step itself may fail, but whatever it returns is
// its own command's answer, and every exchange after it gets its own
// command's answer: the serial number, the slot list, the capture count and
// the version text, each told apart by its contents.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "COSCommon.h"
#include "FpFingerCommands.h"
#include "FpModuleEmulator.h"
#include "FpModuleFrame.h"
#include "PtyPort.h"

namespace {

using fpemu::Bytes;

// Caller's time-out, and how late the late answers come after it.
constexpr uint64_t kTimeoutMs = 200;
constexpr uint32_t kLittleLateMs = kTimeoutMs + 150;
constexpr uint32_t kMuchLateMs = kTimeoutMs + 1500;

// The module as the test sets it up.
const Bytes kEnrolledSlots = {3, 9};
constexpr uint8_t kCaptures = 3;
const std::string kVersionText = "SERIAL LATE 7.7";
constexpr uint16_t kEnrolSlot = 20;

Bytes serialNumber()
{
    Bytes s(32);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i * 3);
    return s;
}

// ---------------------------------------------------------------------------
// What each command's own answer looks like.

std::string describe(const CmdSet_SModule& a)
{
    return "status " + std::to_string(a.m_status) + ", " + std::to_string(a.m_inLen) + " data bytes";
}

Bytes dataOf(const CmdSet_SModule& a) { return Bytes(a.m_inData, a.m_inData + a.m_inLen); }

// Empty when `a` is the answer of `cmd`; else what is wrong.
std::string ownAnswer(uint8_t cmd, const CmdSet_SModule& a)
{
    const Bytes d = dataOf(a);
    bool own = false;
    switch (cmd) {
        case fpemu::kCmdDeviceInfo:
            own = a.m_status == 0x00 && d.size() >= 38 && Bytes(d.begin() + 6, d.begin() + 38) == serialNumber();
            break;
        case fpemu::kCmdIndexTable: {
            Bytes expected(32, 0);
            for (uint8_t slot : kEnrolledSlots) expected[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
            own = a.m_status == 0x00 && d == expected;
            break;
        }
        case fpemu::kCmdCapturesPerEnroll: own = a.m_status == 0x00 && d == Bytes{kCaptures}; break;
        case fpemu::kCmdVersionText:
            own = a.m_status == 0x00 && d == Bytes(kVersionText.begin(), kVersionText.end());
            break;
        case fpemu::kCmdEnroll:
        case fpemu::kCmdVerify: own = a.m_status == 0x00 && d.empty(); break;
        case fpemu::kCmdState: own = a.m_status == 0xE0 && d.empty(); break;  // waiting for a finger
        default: return "no check for command " + std::to_string(cmd);
    }
    return own ? std::string() : "command " + std::to_string(cmd) + " got " + describe(a);
}

// ---------------------------------------------------------------------------
// One module on its own line.

struct Line {
    fpemu::FingerModule module;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{module.emu};
    PtyPort port{&peer, kTimeoutMs};
    BaseAPIEx_SerialFPModule binding;
    ProtocalParam_SerialFPModule param;

    Line()
    {
        module.emu.withState([](fpemu::ModuleState& s) {
            s.wire.tagFraming = false;
            const Bytes serial = serialNumber();
            std::copy(serial.begin(), serial.end(), s.info.serial.begin());
            s.info.capturesPerEnroll = kCaptures;
            s.info.versionText = kVersionText;
        });
        for (uint8_t slot : kEnrolledSlots) module.finger.storeTemplate(slot, 100 + slot);
    }

    // The module exchange of `cmd`; its answer in `answer`.
    uint32_t exchange(uint8_t cmd, const Bytes& data, CmdSet_SModule& answer)
    {
        CmdSet_SModule command;
        command.compose(cmd, data.empty() ? nullptr : data.data(), data.size());
        answer.resetInData();
        RecvParser_SModule parser;
        return binding.sendCommand(port.dev, &port.ctx, nullptr, nullptr, &param, &command, &answer, &parser);
    }

    // Runs `cmd` and checks it got its own answer; empty when it did.
    std::string expectOwn(uint8_t cmd, const Bytes& data = {})
    {
        CmdSet_SModule answer;
        const uint32_t ret = exchange(cmd, data, answer);
        if (ret != 0) return "command " + std::to_string(cmd) + " failed with " + std::to_string(ret);
        return ownAnswer(cmd, answer);
    }
};

// ---------------------------------------------------------------------------
// The table: steps by faults.

struct Step {
    const char* name;
    uint8_t cmd;
    Bytes data;
    uint8_t before;  // command run first (0: none)
    Bytes beforeData;
};

const Bytes kEnrolStart = {0x00, kEnrolSlot, 2, 0x00, 0x00};  // slot, captures, reserved, options
const Bytes kVerifyStart = {0x00, 3, 0x00, 0x00};             // slot, parameter

const std::vector<Step>& steps()
{
    static const std::vector<Step> s = {
        {"list", fpemu::kCmdIndexTable, {}, 0, {}},
        {"device info", fpemu::kCmdDeviceInfo, {}, 0, {}},
        {"enrol start", fpemu::kCmdEnroll, kEnrolStart, 0, {}},
        {"enrol poll", fpemu::kCmdState, {}, fpemu::kCmdEnroll, kEnrolStart},
        {"verify start", fpemu::kCmdVerify, kVerifyStart, 0, {}},
        {"verify poll", fpemu::kCmdState, {}, fpemu::kCmdVerify, kVerifyStart},
    };
    return s;
}

enum class Fault { LittleLate, MuchLate, HalfAnswer, SilenceThenLate, NoiseThenLate };

const char* faultName(Fault f)
{
    switch (f) {
        case Fault::LittleLate: return "a little late";
        case Fault::MuchLate: return "much late";
        case Fault::HalfAnswer: return "half an answer";
        case Fault::SilenceThenLate: return "silence, then late";
        case Fault::NoiseThenLate: return "noise, then late";
    }
    return "?";
}

void inject(Line& line, Fault fault, uint8_t cmd)
{
    line.module.emu.withState([&](fpemu::ModuleState& s) {
        s.faults.onlyCommand = cmd;
        switch (fault) {
            case Fault::LittleLate:
            case Fault::NoiseThenLate:
                s.faults.delayedAnswers = 1;
                s.faults.delayMs = kLittleLateMs;
                break;
            case Fault::MuchLate:
                s.faults.delayedAnswers = 1;
                s.faults.delayMs = kMuchLateMs;
                break;
            case Fault::SilenceThenLate:
                s.faults.dropAnswers = 1;  // the first command gets nothing,
                s.faults.delayedAnswers = 1;  // its repeat a late answer
                s.faults.delayMs = kLittleLateMs;
                break;
            case Fault::HalfAnswer: break;
        }
    });
    if (fault == Fault::HalfAnswer) line.port.pty.cutNextAnswer();
    if (fault == Fault::NoiseThenLate) {
        line.port.pty.masterWrite({0x00, 0x12, 0xEF});             // on the line before the command
        line.port.pty.queueNoise({0xEF, 0xEF, 0x01, 0xFF, 0x33});  // just before the late answer
    }
}

// Runs one cell; empty when every exchange got its own answer.
std::string runCell(const Step& step, Fault fault)
{
    Line line;
    if (!line.port.open()) return "port did not open";
    std::string err;
    if (step.before != 0 && !(err = line.expectOwn(step.before, step.beforeData)).empty()) return "before: " + err;

    inject(line, fault, step.cmd);
    CmdSet_SModule answer;
    const uint32_t ret = line.exchange(step.cmd, step.data, answer);
    // The faulted step may fail; when it succeeds, the answer is its own.
    if (ret == 0 && !(err = ownAnswer(step.cmd, answer)).empty()) return "faulted step: " + err;

    // Every exchange after it gets its own answer.
    const uint8_t after[] = {fpemu::kCmdDeviceInfo, fpemu::kCmdIndexTable, fpemu::kCmdCapturesPerEnroll,
                             fpemu::kCmdVersionText, fpemu::kCmdDeviceInfo, fpemu::kCmdIndexTable};
    for (uint8_t cmd : after)
        if (!(err = line.expectOwn(cmd)).empty()) return "after: " + err;
    return std::string();
}

TEST(SerialLateAnswers, EveryCallGetsItsOwnAnswerAfterAFaultAtEachStep)
{
    const Fault faults[] = {Fault::LittleLate, Fault::MuchLate, Fault::HalfAnswer, Fault::SilenceThenLate,
                            Fault::NoiseThenLate};
    struct Cell {
        const Step* step;
        Fault fault;
        std::string result;
    };
    std::vector<Cell> cells;
    for (const Step& s : steps())
        for (Fault f : faults) cells.push_back(Cell{&s, f, std::string()});

    // Each cell has its own line and module: they run side by side.
    std::vector<std::thread> threads;
    for (Cell& c : cells) threads.emplace_back([&c] { c.result = runCell(*c.step, c.fault); });
    for (auto& t : threads) t.join();

    for (const Cell& c : cells)
        EXPECT_EQ(c.result, "") << c.step->name << " / " << faultName(c.fault);
}

TEST(SerialLateAnswers, StaleAnswerOnANewConnectionIsNotTaken)
{
    Line line;
    ASSERT_TRUE(line.port.open());
    // A whole answer left on the line by an earlier connection.
    ASSERT_TRUE(line.port.pty.masterWrite(fpemu::buildModuleFrame(0x00, Bytes{0x00, 0x5A, 0x5A})));
    EXPECT_EQ(line.expectOwn(fpemu::kCmdIndexTable), "");
    EXPECT_EQ(line.expectOwn(fpemu::kCmdDeviceInfo), "");
}

TEST(SerialLateAnswers, AnswerLeftByAClosedConnectionIsNotTakenByTheNextOne)
{
    Line line;
    ASSERT_TRUE(line.port.open());
    const std::string path = line.port.pty.path();
    // The answer comes after a new connection's first quiet read would have
    // ended, but within the late-answer window.
    line.module.emu.withState([](fpemu::ModuleState& s) {
        s.faults.delayedAnswers = 1;
        s.faults.delayMs = kTimeoutMs + 300;
    });
    {
        BaseAPIEx_SerialFPModule first;
        ASSERT_EQ(first.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1), 0u);
        CmdSet_SModule command, answer;
        command.compose(fpemu::kCmdDeviceInfo, nullptr, 0);
        answer.resetInData();
        // The plain exchange makes no repeat: the connection closes with its
        // answer still to come.
        EXPECT_EQ(first.sendCommand(line.port.dev, &line.port.ctx, nullptr, nullptr, &line.param, &command, &answer),
                  COSRet::DEV_TIMEOUT);
    }
    ASSERT_EQ(line.binding.initCommunicateMutex(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1),
              0u);
    EXPECT_EQ(line.expectOwn(fpemu::kCmdIndexTable), "");
    EXPECT_EQ(line.expectOwn(fpemu::kCmdDeviceInfo), "");
}

TEST(SerialLateAnswers, TwoThreadsOnOneBindingEachGetTheirOwnAnswers)
{
    Line line;
    ASSERT_TRUE(line.port.open());
    constexpr int kRounds = 60;
    std::string errA, errB;
    auto run = [&](uint8_t cmd, std::string& err) {
        for (int i = 0; i < kRounds && err.empty(); ++i) err = line.expectOwn(cmd);
    };
    std::thread a([&] { run(fpemu::kCmdDeviceInfo, errA); });
    std::thread b([&] { run(fpemu::kCmdIndexTable, errB); });
    a.join();
    b.join();
    EXPECT_EQ(errA, "");
    EXPECT_EQ(errB, "");
}

}  // namespace

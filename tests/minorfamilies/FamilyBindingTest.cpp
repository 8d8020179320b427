// The bindings of the smaller families against their peers: the SPI key
// behind a byte-stream bridge and the Q9D4Dravik module on test device
// types; the QFort module (fingerprint-module emulator as a SCSI target) and
// a RUvod card on the SCSI generic transport's node seam.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <numeric>

#include "BaseAPIEx_Q9D4Dravik.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_RUvod.h"
#include "BaseAPIEx_SPIKey.h"
#include "COSCommon.h"
#include "FamilyTestUtil.h"
#include "FpModuleEmulator.h"
#include "QFortScsiPersonality.h"
#include "ScriptedTransport.h"
#include "ScsiSgSeam.h"
#include "StdoutCapture.h"
#include "util/LogCapture.h"

namespace {

using famtest::Bytes;
using famtest::cat;
using famtest::hex;
using scripted::Call;
using scripted::Reply;
using scripted::Transport;

// Drives four device-family bindings against scripted peers. The SPI key and Q9D4Dravik install
// callbacks for a user device type in the scripted Transport and give the binding clock and sleep
// functions, so waits are counted rather than spent. QFort connects as device type 34 to a path
// where ScsiSgSeam attaches a SCSI target backed by a fingerprint-module emulator, and the cases
// read back the SCSI commands the target got. RUvod checks that a null context over that transport
// is refused and that the crypt store passes on only its special operation.
constexpr uint32_t kSpiKeyType = 119;
constexpr uint32_t kQ9D4Type = 114;

// ---------------------------------------------------------------------------
// SPI key: the bridge hands out the key's bytes one read at a time; a read
// may bring nothing.

class SpiKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The binding's clock reads now, and its sleep records the wait and advances now by it, so
        // timeouts run without real waiting.
        ASSERT_EQ(Transport::instance().install(kSpiKeyType, [this](const Call& c) { return bridge(c); }), 0u);
        binding.m_clockMs = [this] { return now; };
        binding.m_sleepMs = [this](uint64_t ms) {
            sleeps.push_back(ms);
            now += ms;
        };
    }
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kSpiKeyType); }
    // A write records the frame. A read returns queued bytes until the capacity is filled, the
    // queue is empty or a -1 entry is met; that entry is consumed and ends the read with what it
    // has. Each read advances now by 1 ms.
    Reply bridge(const Call& c) {
        if (c.mode == DEVCTX_MODE_WRITE) {
            written = c.in;
            return {};
        }
        Reply r;
        while (r.bytes.size() < c.outCapacity && !stream.empty()) {
            const int b = stream.front();
            stream.pop_front();
            if (b < 0) break;  // a read that brings nothing
            r.bytes.push_back(static_cast<uint8_t>(b));
        }
        now += 1;
        return r;
    }
    void feed(const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); }
    uint32_t run(CmdSet_UKeyEx& ans) {
        CmdSet_UKeyEx cmd;
        EXPECT_EQ(cmd.compose(0x80, 0xCA, 0x00, 0x00), 0u);
        EXPECT_EQ(ans.resetInData(), 0u);
        _deviceIoHandle h = Transport::handle(kSpiKeyType);
        return binding.sendCommand(&h, nullptr, nullptr, nullptr, &param, &cmd, &ans);
    }

    BaseAPIEx_SPIKey binding;
    ProtocalParam_SPIKey param;
    // Holds int rather than bytes so that -1 can mark an empty read among byte values.
    std::deque<int> stream;
    Bytes written;
    uint64_t now = 0;
    std::vector<uint64_t> sleeps;
};

// Each lead is followed by an empty read, then the header and the answer. The frame written is the
// header, 0004 and the four command bytes, and the answer's 0004 covers the data 0102 and the
// status 9000.
TEST_F(SpiKey, FindsTheAnswerBehindNoise) {
    const Bytes header = {'V', 'X', 'R', 'D', 0xC0};
    struct Case {
        const char* name;
        Bytes lead;
    };
    const Case cases[] = {{"noise", hex("1234")}, {"a stray V", {'V'}}, {"a header cut short", {'V', 'X', 'R', 'V'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        feed(c.lead);
        stream.push_back(-1);  // and a read with nothing in it
        feed(cat(header, hex("0004 0102 9000")));
        CmdSet_UKeyEx ans;
        ASSERT_EQ(run(ans), 0u);
        EXPECT_EQ(ans.m_sw, 0x9000);
        EXPECT_EQ(Bytes(ans.m_inData, ans.m_inData + ans.m_inLen), hex("0102"));
        EXPECT_EQ(written, cat(header, hex("0004 80CA0000")));
    }
}

// Each poll costs 1 ms of read plus a 100 ms sleep, so three polls reach 303 and pass the 300
// limit. The upper bound leaves room for two polls more.
TEST_F(SpiKey, SilenceTimesOut) {
    param.timeoutMs = 300;
    CmdSet_UKeyEx ans;
    EXPECT_EQ(run(ans), COSRet::DEV_TIMEOUT);
    // Polls every pollMs while nothing matches, and gives up just past the limit.
    ASSERT_FALSE(sleeps.empty());
    for (uint64_t s : sleeps) EXPECT_EQ(s, 100u);
    EXPECT_GT(now, 300u);
    EXPECT_LT(now, 300u + 2 * 101u);
}

// Both tails cut the answer short, one inside its length field and one after a single byte. No
// more bytes follow, and the result is RECEIVE_DATA_INVALID rather than a timeout.
TEST_F(SpiKey, TruncatedAnswersAreInvalid) {
    const Bytes header = {'V', 'X', 'R', 'D', 0xC0};
    for (const Bytes& tail : {hex("00"), hex("0004 01")}) {
        stream.clear();
        feed(cat(header, tail));
        CmdSet_UKeyEx ans;
        EXPECT_EQ(run(ans), COSRet::RECEIVE_DATA_INVALID);
    }
}

// ---------------------------------------------------------------------------
// Q9D4Dravik: a module that is busy for a while.

class Q9D4 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Transport::instance().install(kQ9D4Type, [this](const Call& c) { return module(c); }), 0u);
        // Sleeps are only recorded and move no clock. param.tag is passed to q9d4Answer, so the
        // queued answers carry the request's tag.
        binding.m_sleepMs = [this](int ms) { sleeps.push_back(ms); };
        param.tag = 0x4242;
    }
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kQ9D4Type); }
    Reply module(const Call& c) {
        if (c.mode == DEVCTX_MODE_WRITE) {
            frames.push_back(c.in);
            return {};
        }
        ++reads;
        // Once the queue is empty, each read returns a status-4 answer with no data.
        if (answers.empty()) return {0, famtest::q9d4Answer(param.tag, 4, {})};
        Bytes a = answers.front();
        answers.pop_front();
        return {0, a};
    }
    uint32_t run(CmdSet_UKeyEx& ans) {
        CmdSet_UKeyEx cmd;
        EXPECT_EQ(cmd.compose(0x80, 0x50, 0x00, 0x00, 0x10), 0u);
        EXPECT_EQ(ans.resetInData(), 0u);
        _deviceIoHandle h = Transport::handle(kQ9D4Type);
        return binding.sendCommand(&h, nullptr, nullptr, nullptr, &param, &cmd, &ans);
    }

    BaseAPIEx_Q9D4Dravik binding;
    ProtocalParam_Q9D4Dravik param;
    std::deque<Bytes> answers;
    std::vector<Bytes> frames;
    std::vector<int> sleeps;
    unsigned reads = 0;
};

// After ten status-4 answers the sleeps grow by 1 ms per answer, from 1 to 10, before the data
// comes. The one frame written is 8192 bytes and starts with SAFE, and every read asks for 16384
// bytes.
TEST_F(Q9D4, BusyAnswersBackOffThenTheDataArrives) {
    for (int i = 0; i < 10; ++i) answers.push_back(famtest::q9d4Answer(param.tag, 4, {}));
    answers.push_back(famtest::q9d4Answer(param.tag, 0, hex("AABB 9000")));
    CmdSet_UKeyEx ans;
    ASSERT_EQ(run(ans), 0u);
    EXPECT_EQ(ans.m_sw, 0x9000);
    EXPECT_EQ(Bytes(ans.m_inData, ans.m_inData + ans.m_inLen), hex("AABB"));
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 8192u);
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 4), (Bytes{'S', 'A', 'F', 'E'}));
    for (const auto& c : Transport::instance().calls()) {
        if (c.mode == DEVCTX_MODE_READ) {
            EXPECT_EQ(c.outCapacity, 16384u);
        }
    }
}

TEST_F(Q9D4, AModuleThatStaysBusyTimesOut) {
    CmdSet_UKeyEx ans;
    // Every read is busy: after 100 reads the call ends, and the sleeps sum to 4950 = 1+2+…+99.
    EXPECT_EQ(run(ans), COSRet::DEV_TIMEOUT);
    EXPECT_EQ(reads, 100u);
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0), 4950);
}

// Each unrecognised answer is logged (its length and up to its first 12
// bytes); nothing is printed.
TEST_F(Q9D4, UnrecognisedAnswersAreLoggedAndPolledPast) {
    // The 14-byte answer is logged with its first 12 bytes in lowercase hex, and the one-byte
    // answer whole. A status-2 answer then ends the call with DEV_TIMEOUT, after one sleep for
    // each unrecognised answer.
    testio::StdoutCapture out;
    logcapture::LogCapture log;
    ASSERT_TRUE(log.ok()) << "cannot bind the test's log socket";
    answers.push_back(hex("0102030405060708090A0B0C0D0E"));
    answers.push_back(hex("AB"));
    answers.push_back(famtest::q9d4Answer(param.tag, 2, {}));
    CmdSet_UKeyEx ans;
    EXPECT_EQ(run(ans), COSRet::DEV_TIMEOUT);  // status 2 from the module
    std::vector<std::string> texts;
    for (const std::string& raw : log.take()) texts.push_back(logcapture::TextOf(raw));
    EXPECT_EQ(texts, (std::vector<std::string>{"invalid response of 14 bytes: 0102030405060708090a0b0c",
                                               "invalid response of 1 bytes: ab"}));
    EXPECT_EQ(out.now(), "");
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2}));
}

TEST_F(Q9D4, TooLargeACommandIsRefusedBeforeWriting) {
    // 8181 bytes are refused with BUFFER_TOO_SMALL and nothing is written; a null parameter record
    // gives ARGUMENTBAD.
    Bytes big(8181, 0x11);
    CmdSet_BinStream cmd;
    ASSERT_EQ(cmd.compose(big.data(), big.size()), 0u);
    CmdSet_BinStream ans;
    _deviceIoHandle h = Transport::handle(kQ9D4Type);
    EXPECT_EQ(binding.sendCommand(&h, nullptr, nullptr, nullptr, &param, &cmd, &ans), COSRet::BUFFER_TOO_SMALL);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(binding.sendCommand(&h, nullptr, nullptr, nullptr, nullptr, &cmd, &ans), COSRet::ARGUMENTBAD);
}

TEST(Q9D4Tag, TagsComeFromTheLibrarysGeneratorNotRand) {
    std::srand(7);
    const int expected = std::rand();
    std::srand(7);
    // Building two parameter records must leave the C library's rand sequence where srand(7) put
    // it.
    ProtocalParam_Q9D4Dravik a, b;
    EXPECT_EQ(std::rand(), expected);  // the C library generator was not touched
}

// ---------------------------------------------------------------------------
// QFort module and RUvod card on the SCSI generic transport.

const char* const kQFortNode = "/emulated/qfort0";

class QFort : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets serial byte i to 0x30+i for i from 0 to 31. No ScsiSysfsTree is built: the seam
        // attaches the target at a fixed path, and the binding connects to it as type 34.
        for (size_t i = 0; i < 32; ++i)
            module.withState([i](fpemu::ModuleState& s) { s.info.serial[i] = static_cast<uint8_t>(0x30 + i); });
        seam.attach(kQFortNode, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 34;
        std::snprintf(e.name, sizeof e.name, "%s", kQFortNode);
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    void TearDown() override {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }

    fpemu::FpModuleEmulator module;
    // personality takes module, and target takes personality, in their initialisers, so this
    // declaration order is required.
    scsiemu::QFortScsiPersonality personality{module};
    scsiemu::ScsiTargetEmulator target{personality};
    scsiemu::ScsiSgSeam seam;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_QFortModule binding;
};

TEST_F(QFort, DeviceInformationCarriesTheModulesSerialNumber) {
    CmdSet_SModule cmd, ans;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), 0u);
    ASSERT_EQ(ans.resetInData(), 0u);
    // Command 0xA1 answers with the 32 serial bytes at offsets 6 to 37. The exchange is two SCSI
    // commands: the first sends the module frame as data out, and the second reads 1000 bytes when
    // no read length is given.
    ASSERT_EQ(binding.sendCommand(handle, nullptr, nullptr, nullptr, nullptr, &cmd, &ans), 0u);
    EXPECT_EQ(ans.m_status, 0x00);
    ASSERT_GE(ans.m_inLen, 38u);
    Bytes serial(32);
    for (size_t i = 0; i < 32; ++i) serial[i] = static_cast<uint8_t>(0x30 + i);
    EXPECT_EQ(Bytes(ans.m_inData + 6, ans.m_inData + 38), serial);

    const auto cmds = target.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].cdb, hex("EF01 0000000000000000000000000000"));
    EXPECT_EQ(cmds[0].dataOut, hex("EF01FFFF 00 00 0001 A1 B483"));
    EXPECT_EQ(cmds[1].cdb, hex("EF02 0000000000000000000000000000"));
    EXPECT_EQ(cmds[1].dataInLen, 1000u);  // no read length given
}

TEST_F(QFort, ReadLengthFromTheParameterRecord) {
    CmdSet_SModule cmd, ans;
    ASSERT_EQ(cmd.compose(0xA1, nullptr, 0), 0u);
    ASSERT_EQ(ans.resetInData(), 0u);
    ProtocalParam_QFortModule p;
    p.hasReadLen = 1;
    p.readLen = 512;
    // hasReadLen with 512 sets the data-in length of the read command, and p.direction stays 0.
    ASSERT_EQ(binding.sendCommand(handle, nullptr, nullptr, nullptr, &p, &cmd, &ans), 0u);
    EXPECT_EQ(target.commands().back().dataInLen, 512u);
    EXPECT_EQ(p.direction, 0u);  // the caller's record is not written
}

TEST_F(QFort, MalformedAnswersAreRefused) {
    struct Case {
        const char* name;
        Bytes answer;
    };
    const Case cases[] = {
        {"ten bytes", hex("EF01FFFF 00 00 0000 0000")},
        {"lying length", hex("EF01FFFF 00 00 0040 00 1122 3344")},
    };
    // Each raw answer is queued in the module and taken by sendInput alone. Both are refused: one
    // is ten bytes long, and the other's length field does not match its bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module.queueRawAnswer(c.answer);
        CmdSet_SModule ans;
        ASSERT_EQ(ans.resetInData(), 0u);
        EXPECT_EQ(binding.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &ans), COSRet::RECEIVE_DATA_INVALID);
    }
}

// Connects as type 38 to an emulated path. With a null context all three calls return
// NOT_SUPPORTED, and no SCSI command reaches the target.
TEST(RUvod, ANullContextOverTheScsiTransportIsNotSupported) {
    fpemu::FpModuleEmulator module;
    scsiemu::QFortScsiPersonality personality{module};
    scsiemu::ScsiTargetEmulator target{personality};
    scsiemu::ScsiSgSeam seam;
    seam.attach("/emulated/tf0", target);
    _COSAPI_ENUM_ELEMENT e{};
    e.type = 38;
    std::snprintf(e.name, sizeof e.name, "%s", "/emulated/tf0");
    _deviceIoHandle* handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    BaseAPIEx_RUvod binding;
    CmdSet_UKeyEx cmd, ans;
    ASSERT_EQ(cmd.compose(0x00, 0xA4, 0x04, 0x00), 0u);
    EXPECT_EQ(binding.sendCommand(handle, nullptr, nullptr, nullptr, nullptr, &cmd, &ans), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(target.commands().empty());
    EXPECT_EQ(binding.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, &cmd), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(binding.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &ans), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

TEST(RUvod, TheCryptStoreHandsOverTheSpecialOperationOnly) {
    constexpr uint32_t kStoreType = 41;
    // The type-41 transport answers 0x80000003, which the binding reports as COMMUNICATE_FAIL. Its
    // one call carries the context's specialOp 9 with no input and no output buffer.
    ASSERT_EQ(Transport::instance().install(kStoreType, [](const Call&) { return Reply{0x80000003, {}}; }), 0u);
    BaseAPIEx_RUvodCryptStore binding;
    _cosDeviceContext ctx{};
    ctx.specialOp = 9;
    _deviceIoHandle h = Transport::handle(kStoreType);
    EXPECT_EQ(binding.sendCommand(&h, &ctx, nullptr, nullptr, nullptr, nullptr, nullptr), COSRet::COMMUNICATE_FAIL);
    const auto calls = Transport::instance().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].specialOp, 9u);
    EXPECT_TRUE(calls[0].in.empty());
    EXPECT_FALSE(calls[0].hasOut);
    DeviceIo_DeleteUserDeviceType(kStoreType);
}

}  // namespace

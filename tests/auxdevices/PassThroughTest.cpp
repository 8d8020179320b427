// The pass-through device classes, one table over all nine: the device
// information slots, initdevice, the raw pass-through (slot 23) and
// sendCommandEx (slot 24) with the two-call rule, over each class's real
// binding on a test transport that records every transfer. The Q9D4 module
// answers through its frame peer; the simple serial module's fixed-length
// reads are tested on a pseudo-terminal (SerialSimpleLineTest.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "DevAPI_PassThrough.h"
#include "Q9D4ModulePeer.h"
#include "SmartKeyEmulator.h"
#include "Q9D4Rig.h"
#include "emulator/ScriptedTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;

constexpr uint32_t kType = 201;
const Bytes kCommand = {0x80, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
// What the devices answer: the raw devices this reply as it is; the Q9D4
// module its counter 2 and 9000 (ten bytes either way).
const Bytes kReply = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x90, 0x00};

struct Bindings {
    BaseAPIEx_Q9D4Dravik q9d4;
    BaseAPIEx_WBFKey wbf;
    BaseAPIEx_SerialSimple serial;
    BaseAPIEx_USBMockSPI spi;
    BaseAPIEx_Bluetooth bt;
    BaseAPIEx_CCIDKey ccid;
    BaseAPIEx_RUvod ruvod;
    BaseAPIEx_RUvodCryptStore store;
    Bindings() { q9d4.m_sleepMs = [](int) {}; }
};

// The classes and what each of them offers: one row per class.
struct ClassCase {
    const char* name;
    std::function<DevAPI*(Bindings*)> make;  // null bindings: the unbound object
    bool maskZero;       // slot 4 stores 0, else NOT_SUPPORTED
    bool emptyMaskInfo;  // slot 5 with no flag: 0, else NOT_SUPPORTED
    bool pass;           // slot 23 exchanges here
    bool rawEx;          // slot 24 takes type 2
    bool q9d4;
    bool initAlwaysOk;   // initdevice: 0 at once, even unbound
    bool onLine() const { return std::string(name) == "SerialSimple"; }  // exchanges: on the pty
};

template <class T, class B>
std::function<DevAPI*(Bindings*)> maker(B Bindings::*member) {
    return [member](Bindings* b) -> DevAPI* { return new T(b == nullptr ? nullptr : &(b->*member)); };
}

const std::vector<ClassCase>& classes() {
    static const std::vector<ClassCase> c = {
        {"Q9D4Dravik", maker<DevAPI_Q9D4Dravik>(&Bindings::q9d4), true, false, true, false, true, false},
        {"NextNB", maker<DevAPI_NextNB>(&Bindings::wbf), true, false, true, true, false, false},
        {"SerialSimple", maker<DevAPI_SerialSimple>(&Bindings::serial), false, false, false, true, false, false},
        {"USBMockSPI", maker<DevAPI_USBMockSPI>(&Bindings::spi), false, false, false, false, false, true},
        {"BluetoothKeyboard", maker<DevAPI_BluetoothKeyboard>(&Bindings::bt), true, false, true, false, false, false},
        {"BluetoothPrinter", maker<DevAPI_BluetoothPrinter>(&Bindings::bt), true, false, true, false, false, false},
        {"CCIDCommon", maker<DevAPI_CCIDCommon>(&Bindings::ccid), true, false, true, false, false, false},
        {"RUvodTF", maker<DevAPI_RUvodTF>(&Bindings::ruvod), true, true, true, false, false, false},
        {"RUvodBlockDisk", maker<DevAPI_RUvodBlockDisk>(&Bindings::store), true, true, false, false, false, false},
    };
    return c;
}

class PassThrough : public testing::TestWithParam<ClassCase> {
protected:
    void SetUp() override {
        module.setCounter(0x02, Bytes(kReply.begin(), kReply.end() - 2));
        ASSERT_EQ(scripted::Transport::instance().install(kType, [this](const scripted::Call& c) { return peer(c); }),
                  0u);
        h = scripted::Transport::handle(kType);
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 200;
        dev.reset(GetParam().make(&bindings));
    }
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kType); }

    // Write-then-read bindings get the answer on their next read; one-call
    // bindings in the same call.
    scripted::Reply peer(const scripted::Call& c) {
        if (GetParam().q9d4) return module.transfer(c);
        scripted::Reply r;
        if (c.hasOut) r.bytes = kReply;
        return r;
    }
    // The bytes the device got for the last command.
    Bytes lastCommand() const {
        if (GetParam().q9d4) {
            const auto f = module.frames();
            return f.empty() ? Bytes{} : f.back().data;
        }
        for (const auto& c : scripted::Transport::instance().calls())
            if (!c.in.empty()) return c.in;
        return {};
    }
    size_t transfers() const { return scripted::Transport::instance().calls().size(); }

    fpemu::SmartKeyEmulator key;
    fpemu::Q9D4ModulePeer module{key};
    Bindings bindings;
    _deviceIoHandle h{};
    _cosDeviceContext ctx{};
    std::unique_ptr<DevAPI> dev;
};

TEST_P(PassThrough, InformationSlotsSendNothing) {
    const ClassCase& c = GetParam();
    uint32_t mask = 0xFFFF;
    EXPECT_EQ(dev->getSupportedDevInfo(&mask), c.maskZero ? R::OK : R::NOT_SUPPORTED);
    if (c.maskZero) {
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(dev->getSupportedDevInfo(nullptr), R::ARGUMENTBAD);
    }
    _COSAPI_DevInfo info{};
    EXPECT_EQ(dev->getDeviceInfo(&h, &ctx, 0, &info), c.emptyMaskInfo ? R::OK : R::NOT_SUPPORTED);
    EXPECT_EQ(dev->getDeviceInfo(&h, &ctx, 0x8, &info), R::NOT_SUPPORTED);
    if (c.emptyMaskInfo) {
        EXPECT_EQ(dev->getDeviceInfo(&h, &ctx, 0, nullptr), R::ARGUMENTBAD);
    }
    const std::string path = "/emulated/passthrough";
    EXPECT_EQ(dev->initdevice(&h, &ctx, reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1), R::OK);
    EXPECT_EQ(transfers(), 0u);
}

TEST_P(PassThrough, CommandSlotsTwoCallRule) {
    const ClassCase& c = GetParam();
    size_t len = 0;
    if (!c.pass) {
        Bytes out(64);
        len = out.size();
        if (!c.onLine()) {
            EXPECT_EQ(dev->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), out.data(), &len),
                      R::NOT_SUPPORTED);
        }
        EXPECT_EQ(transfers(), 0u);
        return;
    }
    // Null out: the command is sent and only the length comes back.
    len = 3;
    ASSERT_EQ(dev->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), nullptr, &len), R::OK);
    EXPECT_EQ(len, kReply.size());
    EXPECT_EQ(lastCommand(), kCommand);
    // A buffer one byte short: BUFFER_TOO_SMALL, the length left as it was.
    Bytes out(kReply.size() - 1, 0xEE);
    len = out.size();
    EXPECT_EQ(dev->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), out.data(), &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, kReply.size() - 1);
    EXPECT_EQ(out, Bytes(kReply.size() - 1, 0xEE));
    // Room enough: the answer as the device gave it.
    out.assign(64, 0);
    len = out.size();
    ASSERT_EQ(dev->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), out.data(), &len), R::OK);
    out.resize(len);
    EXPECT_EQ(out, kReply);
    // Missing command or length pointer: nothing sent.
    const size_t before = transfers();
    EXPECT_EQ(dev->sendCommand(&h, &ctx, nullptr, 4, out.data(), &len), R::BASEAPI_INVALID);
    EXPECT_EQ(dev->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), out.data(), nullptr), R::BASEAPI_INVALID);
    EXPECT_EQ(transfers(), before);
}

TEST_P(PassThrough, ExtendedSlotTakesTheRawStreamOnly) {
    const ClassCase& c = GetParam();
    Bytes out(64);
    size_t len = out.size();
    EXPECT_EQ(dev->sendCommandEx(&h, &ctx, COSAPI_CMDSET_MODULE, kCommand.data(), kCommand.size(), out.data(), &len),
              R::NOT_SUPPORTED);
    if (!c.rawEx) {
        EXPECT_EQ(
            dev->sendCommandEx(&h, &ctx, COSAPI_CMDSET_RAWSTREAM, kCommand.data(), kCommand.size(), out.data(), &len),
            R::NOT_SUPPORTED);
        EXPECT_EQ(transfers(), 0u);
        return;
    }
    EXPECT_EQ(dev->sendCommandEx(&h, &ctx, COSAPI_CMDSET_RAWSTREAM, nullptr, 0, out.data(), &len),
              R::BASEAPI_INVALID);
    EXPECT_EQ(transfers(), 0u);
    if (c.onLine()) return;
    ASSERT_EQ(dev->sendCommandEx(&h, &ctx, COSAPI_CMDSET_RAWSTREAM, kCommand.data(), kCommand.size(), out.data(), &len),
              R::OK);
    out.resize(len);
    EXPECT_EQ(out, kReply);
    EXPECT_EQ(lastCommand(), kCommand);
}

TEST_P(PassThrough, UnboundObject) {
    const ClassCase& c = GetParam();
    std::unique_ptr<DevAPI> unbound(c.make(nullptr));
    const uint8_t name[] = "x";
    EXPECT_EQ(unbound->initdevice(&h, &ctx, name, sizeof name), c.initAlwaysOk ? R::OK : R::BASEAPI_INVALID);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(unbound->getDeviceInfo(&h, &ctx, 0, &info), c.emptyMaskInfo ? R::BASEAPI_INVALID : R::NOT_SUPPORTED);
    Bytes out(64);
    size_t len = out.size();
    EXPECT_EQ(unbound->sendCommand(&h, &ctx, kCommand.data(), kCommand.size(), out.data(), &len),
              c.pass || c.onLine() ? R::BASEAPI_INVALID : R::NOT_SUPPORTED);
    EXPECT_EQ(transfers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllClasses, PassThrough, testing::ValuesIn(classes()),
                         [](const testing::TestParamInfo<ClassCase>& i) { return std::string(i.param.name); });

// --- The Q9D4 module's pass-through ---------------------------------------------

class Q9D4PassThrough : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.installed); }

    Q9D4Rig rig{kType};
    fpemu::Q9D4ModulePeer& module = rig.module;
    _deviceIoHandle& h = rig.h;
    DevAPI_Q9D4Dravik dev{&rig.binding};
};

// Frame type 70 04 on every command; each call draws its own tag from the
// library's generator and leaves the C library's rand() sequence alone.
TEST_F(Q9D4PassThrough, FrameTypeAndTagPerCall) {
    module.setCounter(7, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes cmd = {0x80, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07};
    srand(1234);
    const int expectedNext = rand();
    srand(1234);
    for (int i = 0; i < 3; ++i) {
        Bytes out(32);
        size_t len = out.size();
        ASSERT_EQ(dev.sendCommand(&h, nullptr, cmd.data(), cmd.size(), out.data(), &len), R::OK);
        out.resize(len);
        EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}));
    }
    EXPECT_EQ(rand(), expectedNext);
    const auto frames = module.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.type[0], 0x70);
        EXPECT_EQ(f.type[1], 0x04);
        EXPECT_EQ(f.data, cmd);
    }
}

// The module's refusal of a frame comes back as the binding reports it.
TEST_F(Q9D4PassThrough, ModuleStatusIsReturned) {
    module.failFrame(0, 1);
    const Bytes cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
    Bytes out(32);
    size_t len = out.size();
    EXPECT_EQ(dev.sendCommand(&h, nullptr, cmd.data(), cmd.size(), out.data(), &len), R::COMMAND_INVALID);
    EXPECT_EQ(len, 32u);
}

}  // namespace

// The simple serial module's pass-through on a pseudo-terminal (the fixed
// number of bytes each read takes), and the Bluetooth printer's settings
// command through the Bluetooth binding on a test transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "COSCommon.h"
#include "DevAPI_PassThrough.h"
#include "FpModuleFrame.h"
#include "PrinterAPI_BluetoothPrinter.h"
#include "emulator/ScriptedTransport.h"
#include "harness/PtyHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;

// A serial device that answers `answer` once every `cmdLen` bytes it receives.
class FixedAnswerLine : public ptyharness::LinePeer {
public:
    FixedAnswerLine(size_t cmdLen, Bytes answer) : m_cmdLen(cmdLen), m_answer(std::move(answer)) {}
    void received(const uint8_t*, size_t len) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_pending += len;
        while (m_pending >= m_cmdLen) {
            m_pending -= m_cmdLen;
            ++m_owed;
        }
    }
    bool nextAnswer(Bytes& unit) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_owed == 0) return false;
        --m_owed;
        unit = m_answer;
        return true;
    }

private:
    std::mutex m_mutex;
    size_t m_cmdLen;
    Bytes m_answer;
    size_t m_pending = 0;
    unsigned m_owed = 0;
};

class SerialSimpleLine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 20;
        std::snprintf(e.name, sizeof e.name, "%s", pty.path().c_str());
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
        // Answered exchanges: the time-out only ends a wait that fails (the
        // line's thread may be slow to run on a loaded machine).
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 5000;
    }
    void TearDown() override {
        if (h != nullptr) DeviceIo_DisConnect_Ex(h, nullptr);
    }

    const Bytes command = {0xA5, 0x01, 0x02};
    const Bytes answer = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    FixedAnswerLine line{3, answer};
    ptyharness::PtyHarness pty{&line};
    _deviceIoHandle* h = nullptr;
    _cosDeviceContext ctx{};
    BaseAPIEx_SerialSimple binding;
    DevAPI_SerialSimple dev{&binding};
};

// Each read takes exactly the expected length: the rest of an answer stays
// on the line for the next read.
TEST_F(SerialSimpleLine, ExpectedLengthIsReadExactly) {
    Bytes out(16, 0);
    size_t len = 5;
    ASSERT_EQ(dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_RAWSTREAM, command.data(), command.size(), out.data(), &len),
              R::OK);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(answer.begin(), answer.begin() + 5));
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(pty.received(), command);
    // Capacity 5 and no buffer: five bytes read, the length 5 reported.
    len = 5;
    ASSERT_EQ(dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_RAWSTREAM, command.data(), command.size(), nullptr, &len),
              R::OK);
    EXPECT_EQ(len, 5u);
    // That read took the three bytes left from the first answer and two of
    // the second; the second's last six are next.
    len = 6;
    out.assign(16, 0);
    ASSERT_EQ(dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_RAWSTREAM, command.data(), command.size(), out.data(), &len),
              R::OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x33, 0x34, 0x35, 0x36, 0x37, 0x38}));
}

TEST_F(SerialSimpleLine, LengthsOutsideTheReadAreRefused) {
    Bytes out(16, 0);
    for (size_t bad : {size_t(0), size_t(102401)}) {
        size_t len = bad;
        EXPECT_EQ(
            dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_RAWSTREAM, command.data(), command.size(), out.data(), &len),
            R::ARGUMENTBAD);
        EXPECT_EQ(len, bad);
    }
    ASSERT_TRUE(pty.waitDrained());
    EXPECT_TRUE(pty.received().empty());
}

// The plain pass-through waits for the full 102400 bytes, which this device
// never sends: the line's time-out ends the read.
TEST_F(SerialSimpleLine, PlainPassThroughEndsInTheTimeOut) {
    Bytes out(16, 0);
    size_t len = out.size();
    _cosDeviceContext shortWait = ctx;
    shortWait.timeout.timeoutMs = 300;
    EXPECT_EQ(dev.sendCommand(h, &shortWait, command.data(), command.size(), out.data(), &len), R::DEV_TIMEOUT);
    EXPECT_EQ(len, 16u);
    ASSERT_TRUE(pty.waitDrained());
    EXPECT_EQ(pty.received(), command);
}

// --- The Bluetooth printer --------------------------------------------------------

constexpr uint32_t kPrinterType = 203;

class BluetoothPrinter : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(scripted::Transport::instance().install(kPrinterType,
                                                          [](const scripted::Call& c) {
                                                              scripted::Reply r;
                                                              // A well-formed module answer, status 00.
                                                              if (c.hasOut) r.bytes = fpemu::buildModuleFrame(0, {0x00});
                                                              return r;
                                                          }),
                  0u);
        h = scripted::Transport::handle(kPrinterType);
    }
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kPrinterType); }

    // The module body of the one frame the printer got.
    Bytes sentBody() const {
        const auto calls = scripted::Transport::instance().calls();
        EXPECT_EQ(calls.size(), 1u);
        if (calls.empty()) return {};
        fpemu::ModuleFrame f;
        EXPECT_EQ(fpemu::parseModuleFrame(calls[0].in.data(), calls[0].in.size(), &f), fpemu::FrameError::None);
        EXPECT_EQ(f.flag, 0);
        return f.body;
    }

    _deviceIoHandle h{};
    BaseAPIEx_Bluetooth binding;
    PrinterAPI_BluetoothPrinter printer{&binding};
};

// Command 0x50 with the text's bytes; the Bluetooth binding decodes no module
// answer, so even a good one ends as RECEIVE_DATA_INVALID.
TEST_F(BluetoothPrinter, ConfigurationGoesOutAsCommand50) {
    EXPECT_EQ(printer.setPrinterConfig(&h, nullptr, "density=3"), R::RECEIVE_DATA_INVALID);
    const char* text = "density=3";
    Bytes expect(1 + std::strlen(text), 0x50);
    std::memcpy(expect.data() + 1, text, std::strlen(text));
    EXPECT_EQ(sentBody(), expect);
}

TEST_F(BluetoothPrinter, EmptyTextSendsTheCommandAlone) {
    EXPECT_EQ(printer.setPrinterConfig(&h, nullptr, ""), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(sentBody(), Bytes{0x50});
}

TEST_F(BluetoothPrinter, RefusalsAndTheUnofferedRead) {
    EXPECT_EQ(printer.setPrinterConfig(&h, nullptr, nullptr), R::ARGUMENTBAD);
    PrinterAPI_BluetoothPrinter unbound(nullptr);
    EXPECT_EQ(unbound.setPrinterConfig(&h, nullptr, "x"), R::BASEAPI_INVALID);
    char out[32];
    EXPECT_EQ(printer.getPrinterConfig(&h, nullptr, out, sizeof out), R::NOT_SUPPORTED);
    EXPECT_TRUE(scripted::Transport::instance().calls().empty());
}

}  // namespace

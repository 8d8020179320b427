// The threaded serial match-on-chip class end to end over the real serial
// transport on a pseudo-terminal: the module emulator answers on the line.
// The serial transport holds its port for each read, so a cancel goes out
// between two reads of the worker, or after a pending read gave up.
#include "ThreadedFlows.h"
#include "harness/PtyHarness.h"
#include "serial/PtyPort.h"

namespace threaded {
namespace {

// The module on the far end of a pseudo-terminal, opened as a serial line.
class PtyTransport {
public:
    static constexpr const char* kName = "serial line on a pseudo-terminal";
    PtyTransport() : m_peer(m_module.emu), m_port(&m_peer, 1000) { m_opened = m_port.open(); }
    bool ready() const { return m_opened; }
    void* handle() { return m_port.dev; }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    void lineReads() {}  // a serial line already reads so

private:
    fpemu::FingerModule m_module;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> m_peer;
    PtyPort m_port;
    bool m_opened = false;
};

using PtyRig = Rig<PtyTransport, FPAPI_SerialMOCAdvFPModule>;

TEST(ThreadedMocPty, EnrollVerifyAndCancelOverTheSerialLine) {
    PtyRig rig;
    ASSERT_TRUE(rig.t.ready());
    enrollCompletes(rig);
    verifyIsSticky(rig);
    // A cancel while the worker asks again and again (no finger): it goes
    // out between two of the worker's reads; the worker reads the module's
    // answer to it.
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitSeen(rig.gate.seen() + 2));
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    EXPECT_EQ(rig.finger().fingerAt(4), std::nullopt);
    // The line is in step afterwards.
    rig.finger().queueGoodTouches(1, 2);
    m = enrollMessage(6, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(6), std::optional<uint32_t>(2u));
}

// A cancel while the worker's read waits for an answer the module holds:
// the transport lets the cancel out once that read gave up (a short read
// time-out here). Whether the read gave up before or after the cancel was
// asked for, the operation ends (cancelled, or timed out with the cancel's
// answer drained) and the next command gets its own answer.
TEST(ThreadedMocPty, ACancelWaitsForThePendingReadOfTheSerialLine) {
    PtyRig rig;
    ASSERT_TRUE(rig.t.ready());
    rig.fp->setWorkerReadTimeout(300);
    rig.gate.hold(true);
    _COSAPI_EnrollFPMessage m = enrollMessage(4, 3);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    ASSERT_TRUE(rig.gate.waitHeld(1));
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    const uint32_t final = rig.pollEnrollUntilFinal(nullptr);
    EXPECT_TRUE(final == R::DEV_OP_CANCEL || final == R::DEV_TIMEOUT) << std::hex << final;
    EXPECT_EQ(rig.gate.dropped(), 1u);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    rig.gate.hold(false);
    rig.finger().queueGoodTouches(1, 2);
    m = enrollMessage(6, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(6), std::optional<uint32_t>(2u));
}

}  // namespace
}  // namespace threaded

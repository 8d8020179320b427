// The threaded serial match-on-chip class end to end over the real serial
// transport on a pseudo-terminal: the module emulator answers on the line.
// The serial transport holds its port for each read, so a cancel goes out
// between two reads of the worker, or after a pending read gave up.
#include <chrono>
#include <thread>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "ThreadedFlows.h"
#include "FPAPI_SKFAdvKey.h"
#include "LateCloseFlows.h"
#include "emulator/FpKeyApduPeer.h"
#include "emulator/FpProfiles.h"
#include "harness/OwnTimeouts.h"
#include "harness/PtyHarness.h"
#include "serial/PtyPort.h"

namespace threaded {
namespace {


// The module answers every command of these tests on the line's thread, which
// a loaded machine may run later than the time-outs the serial family gives
// its commands (the enrolment start's 300 ms, repeated four times, ran out
// while the thread was away for four seconds): while one lives, those only
// end a failing wait.
struct AnsweredCommands : StretchedOwnTimeouts {
    AnsweredCommands() : StretchedOwnTimeouts(16) {}
};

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
    // Every byte the host wrote so far has reached the module: for checks of
    // what it saw after a cancel written without waiting for its answer.
    bool drained() { return m_port.pty.waitDrained(); }

private:
    AnsweredCommands m_answered;
    fpemu::FingerModule m_module;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> m_peer;
    PtyPort m_port;
    bool m_opened = false;
};

using PtyRig = Rig<PtyTransport, FPAPI_SerialMOCAdvFPModule>;

// Connects COS type `cos` through the C interface to the line `pty` offers.
uint32_t connectOnLine(const ptyharness::PtyHarness& pty, uint32_t cos, _COSAPIContext** conn) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = cos;
    std::snprintf(e.name, sizeof e.name, "%s", pty.path().c_str());
    return COSAPI_Connect(&e, nullptr, conn);
}

// The serial SKF key: its APDUs carried by module frames without tags.
struct SerialKey {
    SerialKey() {
        emu.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
        fpemu::registerKeyApduCommand(emu, key);
    }
    fpemu::FpKeyApduPeer key{fpemu::KeyDialect::Skf};
    fpemu::FpModuleEmulator emu;
};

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

// The serial transport holds the port for each read: the worker's reads run
// out every 5 s (scaled) while the touch has not come and are made again.
TEST(ThreadedMocPty, ATouchFortyFiveSecondsLateIsWaitedFor) {
    PtyRig rig;
    ASSERT_TRUE(rig.t.ready());
    aTouchFortyFiveSecondsLateIsWaitedFor(rig, [] { return true; });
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
    ASSERT_TRUE(rig.gate.waitHeld(1)) << gateSeen(rig);
    EXPECT_EQ(rig.fp->abortFP(rig.dev(), nullptr), R::OK);
    const uint32_t final = rig.pollEnrollUntilFinal(nullptr);
    EXPECT_TRUE(final == R::DEV_OP_CANCEL || final == R::DEV_TIMEOUT) << std::hex << final;
    // Timed out, the worker did not wait for the cancel's answer.
    ASSERT_TRUE(rig.t.drained());
    EXPECT_EQ(rig.gate.dropped(), 1u);
    EXPECT_EQ(rig.finger().cancels(), 1u);
    rig.gate.hold(false);
    rig.finger().queueGoodTouches(1, 2);
    m = enrollMessage(6, 1);
    ASSERT_EQ(rig.fp->enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(rig.pollEnrollUntilFinal(nullptr), R::OK);
    EXPECT_EQ(rig.finger().fingerAt(6), std::optional<uint32_t>(2u));
}

// A stop while the module is silent: the worker's read holds the port only
// for a short slice at a time, so the cancel goes out at once, not after the
// read's wait (5 s).
TEST(ThreadedMocPty, AStopWithTheModuleSilentReturnsInTime) {
    PtyRig rig;
    ASSERT_TRUE(rig.t.ready());
    aStopWithTheModuleSilentReturnsInTime(rig, "serial line on a pseudo-terminal");
}

TEST(ThreadedMocPty, ADeleteAfterAStopWaitsForTheWorker) {
    PtyRig rig;
    ASSERT_TRUE(rig.t.ready());
    aDeleteAfterAStopWaitsForTheWorker(rig);
}

// The registry rows of the serial threaded classes. Row 216's binding puts
// the wake-up bytes FF FF before every frame, 214's and 211's do not; 211
// names templates by their identity data.
struct SerialThreadedRow {
    uint32_t cos;
    fpemu::ModuleFamily family;
    bool data;
    bool wakeUp;
    const char* name;
};
const SerialThreadedRow kSerialThreadedRows[] = {
    {214, fpemu::ModuleFamily::SerialMoc, false, false, "serial line, threaded (214)"},
    {216, fpemu::ModuleFamily::SerialMoc, false, true, "serial line, threaded, wake-up bytes (216)"},
    {211, fpemu::ModuleFamily::SerialMocData, true, false, "serial line, identity table, threaded (211)"},
};

// One row's emulated module behind a pseudo-terminal.
struct RowOnLine {
    explicit RowOnLine(const SerialThreadedRow& row) : mod(row.family), peer(mod.emu), pty(&peer) {}
    fpemu::FamilyModule mod;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer;
    ptyharness::PtyHarness pty;
};

// The serial threaded rows connected through the C interface on a
// pseudo-terminal (the module's start-up included), one enrolment followed
// by the worker through the C forwarders.
TEST(ThreadedMocPty, TheSerialThreadedRowsConnectAndEnrol) {
    const AnsweredCommands answered;
    for (const SerialThreadedRow& c : kSerialThreadedRows) {
        SCOPED_TRACE(c.name);
        RowOnLine line(c);
        fpemu::FamilyModule& mod = line.mod;
        ASSERT_TRUE(line.pty.ok());
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(connectOnLine(line.pty, c.cos, &conn), 0u);
        ASSERT_NE(conn, nullptr);
        FPAPI* fp = conn->instance->m_fpAPI;
        if (c.data)
            EXPECT_NE(dynamic_cast<FPAPI_SerialMOCDataAdvFPModule*>(fp), nullptr);
        else
            EXPECT_NE(dynamic_cast<FPAPI_SerialMOCAdvFPModule*>(fp), nullptr);

        mod.finger.queueGoodTouches(1, 4);
        _COSAPI_EnrollFPMessage m = enrollMessage(3, 1);
        ASSERT_EQ(COSAPI_EnrollFP(conn, nullptr, &m), 0u);
        _COSAPI_FPRecord out{};
        const uint32_t r = pollEnrollUntilFinal(conn, &out);
        EXPECT_EQ(r, R::OK);
        EXPECT_EQ(out.kind, uint32_t(COSAPI_FPDATA_INDEX));
        EXPECT_EQ(out.value.index, 3u);
        EXPECT_EQ(mod.finger.fingerAt(3), std::optional<uint32_t>(4u));
        const fpemu::ModuleState st = mod.emu.snapshot();
        if (c.wakeUp)
            EXPECT_EQ(st.counters.wakeUpPrefixes, st.counters.framesReceived);
        else
            EXPECT_EQ(st.counters.wakeUpPrefixes, 0u);
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    }
}

// The serial SKF key's threaded row (219): connected through the C interface
// on a pseudo-terminal, one enrolment followed by the worker; the key picks
// the slot.
TEST(ThreadedSkfPty, TheSerialKeyRowConnectsAndEnrols) {
    const AnsweredCommands answered;
    SerialKey serialKey;
    fpemu::FpKeyApduPeer& key = serialKey.key;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer(serialKey.emu);
    ptyharness::PtyHarness pty(&peer);
    ASSERT_TRUE(pty.ok());
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(connectOnLine(pty, 219, &conn), 0u);
    EXPECT_NE(dynamic_cast<FPAPI_SKFAdvSerial*>(conn->instance->m_fpAPI), nullptr);
    key.enroll(0, 7);
    key.finger().model().queueGoodTouches(2, 42);
    _COSAPI_EnrollFPMessage m = enrollMessage(0, 1);
    ASSERT_EQ(COSAPI_EnrollFP(conn, nullptr, &m), 0u);
    _COSAPI_FPRecord out{};
    const uint32_t r = pollEnrollUntilFinal(conn, &out);
    EXPECT_EQ(r, R::OK);
    EXPECT_EQ(out.value.index, 1u);
    EXPECT_EQ(key.finger().model().fingerAt(1), std::optional<uint32_t>(42u));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

// A connection closed while a worker follows an operation: the worker is
// cancelled and joined while the line is still open (the module sees the
// cancel), before the transport closes under it.
TEST(ThreadedPty, ClosingTheConnectionCancelsTheRunningOperationFirst) {
    struct Case {
        const char* name;
        uint32_t cos;
        fpemu::ModuleFamily family;
        bool key;     // the serial SKF key (219) instead of a module
        bool verify;  // a verification instead of an enrolment
    };
    const Case cases[] = {
        {"module enrolment", 214, fpemu::ModuleFamily::SerialMoc, false, false},
        {"module verification", 214, fpemu::ModuleFamily::SerialMoc, false, true},
        {"identity-table module enrolment", 211, fpemu::ModuleFamily::SerialMocData, false, false},
        {"key enrolment", 219, fpemu::ModuleFamily::SerialMoc, true, false},
        {"key verification", 219, fpemu::ModuleFamily::SerialMoc, true, true},
    };
    const AnsweredCommands answered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fpemu::FamilyModule mod(c.family);
        SerialKey key;
        fpemu::FingerModel& finger = c.key ? key.key.finger().model() : mod.finger;
        finger.storeTemplate(1, 9);
        ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer(c.key ? key.emu : mod.emu);
        ptyharness::PtyHarness pty(&peer);
        ASSERT_TRUE(pty.ok());
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(connectOnLine(pty, c.cos, &conn), 0u);
        // No finger comes: the worker asks the device again and again.
        if (c.verify) {
            _COSAPI_VerifyFPMessage m = verifyOne(1);
            ASSERT_EQ(COSAPI_VerifyFP(conn, nullptr, &m), 0u);
        } else {
            _COSAPI_EnrollFPMessage m = enrollMessage(5, 1);
            ASSERT_EQ(COSAPI_EnrollFP(conn, nullptr, &m), 0u);
        }
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
        // The closing cancel goes out without waiting for its answer.
        ASSERT_TRUE(pty.waitDrained());
        EXPECT_EQ(finger.cancels(), 1u);
        // Nothing was stored by the cancelled enrolment.
        EXPECT_EQ(finger.fingerAt(5), std::nullopt);
    }
}

// A connection closed after a stop while the module has gone silent: the
// close does not wait for the worker that the stop cancelled
// (LateCloseFlows.h), on each serial threaded row.
TEST(ThreadedPty, ACloseAfterAStopDoesNotWaitForTheCancelledWorker) {
    const AnsweredCommands answered;
    for (const SerialThreadedRow& c : kSerialThreadedRows) {
        SCOPED_TRACE(c.name);
        RowOnLine line(c);
        ASSERT_TRUE(line.pty.ok());
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(connectOnLine(line.pty, c.cos, &conn), 0u);
        lateclose::CloseRig rig{conn, line.mod.emu, line.mod.finger, [&line] { return line.pty.waitDrained(); },
                                c.name};
        lateclose::aCloseAfterAStopDoesNotWaitForTheCancelledWorker(rig);
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
}

}  // namespace
}  // namespace threaded

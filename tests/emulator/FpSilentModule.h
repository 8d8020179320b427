// A module that goes silent while the host waits for a finger: it keeps its
// answer to every state poll (the finger has not come); once a poll came, it
// takes the cancel (the finger operation ends there) but keeps that answer
// too, and from that cancel on it answers no command at all (each still
// runs, its answer is lost) until answerAgain(). The kept answers then go out
// in the order they were asked for (the poll's, then the cancel's) and the
// module answers every command again. A cancel before the first poll (the
// host's own, before it starts an operation) is answered as usual.
//
// A threaded class's cancelled worker thus waits for the answers it is owed
// for as long as the test wants. The finger's own state and cancel handlers
// are put back when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

#include "FpAnswerGate.h"
#include "FpFingerModel.h"
#include "FpModuleEmulator.h"

namespace fpemu {

class SilentModule {
public:
    SilentModule(FpModuleEmulator& emu, FingerModel& finger)
        : m_emu(emu),
          m_finger(finger),
          m_state(emu, kCmdState,
                  [this, &finger](ModuleState& s, const Request& r) {
                      if (m_silent) {
                          // The host waits for the finger now.
                          m_waiting = true;
                          m_cancel.hold(true);
                      }
                      return finger.onState(s, r);
                  }),
          m_cancel(emu, kCmdCancel, [this, &finger](ModuleState& s, const Request& r) {
              Reply reply = finger.onCancel(s, r);
              if (m_silent && m_waiting) {
                  // Every later answer is lost; this one the gate keeps.
                  ++m_silentCancels;
                  s.faults = FaultSwitches();
                  s.faults.dropAnswers = std::numeric_limits<unsigned>::max();
              }
              return reply;
          }) {
        m_state.hold(true);
    }
    ~SilentModule() {
        answerAgain();
        FingerModel& f = m_finger;
        m_emu.setCommand(kCmdState, [&f](ModuleState& s, const Request& r) { return f.onState(s, r); });
        m_emu.setCommand(kCmdCancel, [&f](ModuleState& s, const Request& r) { return f.onCancel(s, r); });
    }
    SilentModule(const SilentModule&) = delete;
    SilentModule& operator=(const SilentModule&) = delete;

    // The host's state poll came and its answer is kept.
    bool waitPollHeld() { return m_state.waitHeld(1); }
    // The cancel came while the host waited for the finger (its answer is
    // kept).
    bool waitCancelSeen(std::chrono::milliseconds wait = kGateWait) { return m_cancel.waitHeld(1, wait); }
    // Cancels taken without an answer.
    unsigned cancelsSeen() const { return m_silentCancels; }

    // The module answers again: the kept answers first, in order.
    void answerAgain() {
        m_silent = false;
        m_emu.withState([](ModuleState& s) { s.faults = FaultSwitches(); });
        m_state.hold(false);
        m_cancel.hold(false);
        while (m_state.release()) {
        }
        while (m_cancel.release()) {
        }
    }

private:
    FpModuleEmulator& m_emu;
    FingerModel& m_finger;
    std::atomic<bool> m_silent{true};
    std::atomic<bool> m_waiting{false};
    std::atomic<unsigned> m_silentCancels{0};
    AnswerGate m_state;
    AnswerGate m_cancel;
};

}  // namespace fpemu

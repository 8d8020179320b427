// Holds the emulated module's answers to one command until the test lets
// them go, so a test decides when a host read that waits gets its answer
// (threaded operations: a cancel written while the worker's read waits, two
// states stored between two polls, a destructor while a worker runs).
//
// The gate takes over the command's handler: the handler still runs when
// the command arrives (the module's state moves on as usual), but while the
// gate holds, its answer is kept instead of sent. release() sends the
// oldest kept answer. A command named with dropHeldOn() (the cancel) drops
// the kept answers when it arrives: the module abandons the poll it was
// holding and answers the cancel.
//
// Answers are sent in plaintext tag frames (or bare frames when the wire
// has no tag framing), not in pieces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <mutex>

#include "FpModuleEmulator.h"
#include "FpModuleFrame.h"

namespace fpemu {

class AnswerGate {
public:
    AnswerGate(FpModuleEmulator& emu, uint8_t cmd, CommandHandler inner) : m_emu(emu), m_inner(std::move(inner)) {
        emu.setCommand(cmd, [this](ModuleState& s, const Request& r) { return onCommand(s, r); });
    }
    // Taking the lock orders the destruction after the last handler run on
    // the transport's thread (a pty's bytes carry no order a race detector sees).
    ~AnswerGate() { std::lock_guard<std::mutex> lock(m_mutex); }
    AnswerGate(const AnswerGate&) = delete;
    AnswerGate& operator=(const AnswerGate&) = delete;

    // Wraps `cancelCmd`'s handler: its arrival drops the kept answers.
    void dropHeldOn(uint8_t cancelCmd, CommandHandler inner) {
        m_cancelInner = std::move(inner);
        m_emu.setCommand(cancelCmd, [this](ModuleState& s, const Request& r) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_dropped += m_held.size();
                m_held.clear();
            }
            return m_cancelInner(s, r);
        });
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = on;
    }
    // Waits until `n` answers are kept.
    bool waitHeld(size_t n = 1, std::chrono::milliseconds wait = kGateWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, wait, [&] { return m_held.size() >= n; });
    }
    // Waits until the command has arrived `n` times in all.
    bool waitSeen(unsigned n, std::chrono::milliseconds wait = kGateWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, wait, [&] { return m_seen >= n; });
    }
    // Sends the oldest kept answer; false when none is kept.
    bool release() {
        Bytes unit;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.empty()) return false;
            unit = std::move(m_held.front());
            m_held.pop_front();
        }
        m_emu.queueRawAnswer(unit);
        return true;
    }
    unsigned seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    size_t dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

private:
    Reply onCommand(ModuleState& s, const Request& r) {
        Reply reply = m_inner(s, r);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_seen;
        if (m_holding && !reply.silent) {
            Bytes body(reply.data.size() + 1);
            body[0] = reply.status;
            std::copy(reply.data.begin(), reply.data.end(), body.begin() + 1);
            const Bytes frame = buildModuleFrame(0, body);
            m_held.push_back(s.wire.tagFraming ? buildTagFrame(s.wire.answerHeader, frame) : frame);
            reply.silent = true;
        }
        m_cv.notify_all();
        return reply;
    }

    FpModuleEmulator& m_emu;
    CommandHandler m_inner;
    CommandHandler m_cancelInner;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Bytes> m_held;
    bool m_holding = false;
    unsigned m_seen = 0;
    size_t m_dropped = 0;
};

}  // namespace fpemu

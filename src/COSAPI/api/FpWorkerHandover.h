// What the worker threads of the threaded fingerprint operations hand over
// to the polling thread, and how the worker channel is shared with cancels.
//
// FpWorkerHandover (one mutex per object):
//   - enrolment: the worker stores each state with its "ready" flag in one
//     step; a poll takes the state and clears the flag in one step, so a
//     state stored between a poll's read and its clear is never lost. States
//     stored between two polls replace each other (a poll sees the latest).
//     A worker failure while a state is still pending is kept in a final
//     slot and handed over by the poll after the one that takes the pending
//     state: the failure always reaches the poller.
//   - verification: slot, score (or the slot list) and the status are
//     published together; a poll reads them together. The result stays
//     until the next accepted start.
//
// FpWorkerWire (one mutex per object): the answers the worker channel still
// owes. A worker writes its state poll and a cancel is written under the
// same lock, and each is counted; every answer a worker reads takes one. A
// worker read waits for the finger as long as the user needs: it ends with
// the device's answer, or once a cancel is out (ReadWaits.h, the worker
// rows). After a cancel the workers write nothing more: they read what is
// owed and end. A worker that only listens (the device sends its states by
// itself) owes nothing for its reads; only the cancel's answer is counted.
// When the last worker ends, answers still owed (the cancel's answer after
// a final state, for instance) are handed to the binding as out of step, so
// they are drained before the next command and never taken for its answer.
// A command of the object waits a short while (CANCELLED_END_WAIT_MS) until
// no cancelled worker runs (waitCancelledEnd): until then, the answers owed
// are the worker's to read. A worker still draining then (the device has
// gone silent) makes the command answer DEV_BUSY with nothing written; a
// stop never waits for the worker, it returns once the cancel is out.
// A worker leaves before it stores its final state or result
// (FpWorkerPair::endEnroll, endVerify): a caller that sees the end and sends
// its next command at once finds them handed over.
//
// FpWorkerThread (one claim per kind): threads may share a connection, so
// two starts of one kind may come at once. A start holds its kind's claim
// from before it looks at the worker slot until its new worker is in the
// slot; a second start waits for it, then cancels and joins that worker as
// any later start does. The end of the object's operations cancels and
// joins under the claims too, and an enrolment poll does its completion
// work under the enrolment claim (it reads what the start wrote: the target
// slot, the identity record, the list before), or answers "waiting" while a
// start holds it. Workers and cancels never take a claim. A start waits for
// the worker it cancelled as a command does (DEV_BUSY when it is still
// there), and so may the end of the object's operations (endSoon: the
// connection's close, which then leaves the object to a closer thread); the
// end of the object's operations joins without a bound (no worker outlives
// its object).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "COSCommon.h"
#include "ReadWaits.h"

// Test hook (never set by shipped code): every wait for a worker's end that
// its caller bounds with a positive bound lasts at least `ms` (0: as
// shipped): FpWorkerThread::joinWithin, FpWorkerWire::waitCancelledEnd(bound)
// (and so every command's wait, commandMayGo, and a start's or a close's
// wait for the worker it cancelled) and a connect's wait for the late close
// of its path (COSAPI_Connect: the closer waits for the worker), whoever
// makes them. A zero bound (a check that does not wait) stays zero. A test
// that makes `ms` longer than it runs holds any caller that waits for a
// worker, for however short a bound, until that worker ends, so that
// whether a call waited for it shows without timing it. Returns the setting
// before.
uint64_t FpWorkers_Internal_LengthenBoundedWaits(uint64_t ms);

// The bound a wait for a worker's end keeps: `bound`, or the test hook's
// (above) when that is longer and `bound` is not zero.
std::chrono::milliseconds fpWorkerWaitBound(std::chrono::milliseconds bound);

// The worker's context: the caller's, with no time-out of its own unless a
// read time-out is set (a test hook; 0 in shipped code): each wait of a
// worker read is then the binding's worker row of ReadWaits.h.
inline _cosDeviceContext fpWorkerContext(const _cosDeviceContext& ctx, uint32_t readTimeoutMs) {
    _cosDeviceContext w = ctx;
    w.timeout.hasTimeout = readTimeoutMs != 0 ? 1 : 0;
    w.timeout.timeoutMs = readTimeoutMs;
    return w;
}

class FpWorkerHandover {
public:
    struct Verify {
        uint32_t status = COSRet::DEV_WAITING;
        uint16_t index = 0;
        uint16_t score = 0;
        std::vector<uint16_t> slots;
    };

    // An accepted enrolment start: nothing pending, status DEV_WAITING.
    void startEnroll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enrollStatus = COSRet::DEV_WAITING;
        m_enrollReady = false;
        m_hasFinal = false;
    }
    // A state the device reported: replaces a pending one.
    void storeEnrollState(uint32_t status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enrollStatus = status;
        m_enrollReady = true;
    }
    // A failure that ends the worker: pending at once when nothing is, else
    // after the pending state has been taken.
    void storeEnrollFailure(uint32_t status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_enrollReady) {
            m_enrollStatus = status;
            m_enrollReady = true;
        } else {
            m_final = status;
            m_hasFinal = true;
        }
    }
    // Takes the pending status; false when none is pending.
    bool takeEnroll(uint32_t* status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_enrollReady) return false;
        *status = m_enrollStatus;
        m_enrollReady = false;
        if (m_hasFinal) {
            m_enrollStatus = m_final;
            m_enrollReady = true;
            m_hasFinal = false;
        }
        return true;
    }

    // An accepted verification start: DEV_WAITING, no results.
    void startVerify() { publishVerify(Verify()); }
    void publishVerify(Verify v) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_verify.slots.swap(v.slots);
        m_verify.index = v.index;
        m_verify.score = v.score;
        m_verify.status = v.status;
    }
    Verify verify() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_verify;
    }

private:
    mutable std::mutex m_mutex;
    uint32_t m_enrollStatus = COSRet::DEV_WAITING;
    bool m_enrollReady = false;
    uint32_t m_final = 0;
    bool m_hasFinal = false;
    Verify m_verify;
};

// The worker channel's bookkeeping (see above). `Ops` gives
// writePoll(): uint32_t, writeCancel(): uint32_t and outOfStep(): void.
class FpWorkerWire {
public:
    // A worker is about to start.
    void enter(void* handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_workers == 0) m_cancelled = false;
        ++m_workers;
        m_handle = handle;
    }
    // One worker exchange: the state poll written by `writePoll` (when
    // `writes`; a listening worker only reads what the device sends by
    // itself), then one answer read by `readAnswer(waitOn, &answered)`,
    // whose waits go on while waitOn() is true (no cancel out). An answer
    // read takes one owed; a read that brings no whole answer leaves it
    // owed (the last worker hands it to the binding). Once a cancel is out, a
    // wait that ended with nothing read is made again for each answer still
    // owed (nothing is written again): on a line whose transport lets the
    // cancel out only between two waits, the cancel's answer comes after it.
    // *stopped: the cancel's answer was already read; nothing was done.
    template <class WritePoll, class ReadAnswer>
    uint32_t exchange(bool writes, WritePoll writePoll, ReadAnswer readAnswer, bool* stopped) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            *stopped = false;
            if (m_cancelled) {
                if (m_owed == 0) {
                    *stopped = true;
                    return COSRet::OK;
                }
            } else if (writes) {
                const uint32_t ret = writePoll();
                if (ret != COSRet::OK) return ret;
                ++m_owed;
            }
        }
        // Asked after each wait that brought nothing. A cancel being written
        // holds the lock, so the next wait starts only once it is out (a
        // transport that holds the line for each read lets it through).
        const ReadWaitOn waitOn = [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return !m_cancelled;
        };
        unsigned extraWaits = 0;
        for (;;) {
            bool answered = false;
            const uint32_t ret = readAnswer(waitOn, &answered);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (answered) {
                if (m_owed > 0) --m_owed;
                return ret;
            }
            if (ret == COSRet::DEV_TIMEOUT && m_cancelled && extraWaits < m_owed) {
                ++extraWaits;
                continue;
            }
            return ret;
        }
    }
    // A cancel was written (or failed with `stop`) since the workers started.
    bool cancelled() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }
    // A worker ended; the last one hands the answers still owed over (before
    // it returns, outside the lock: a worker's read asks the lock while it
    // holds the binding's read lock, which the hand-over takes).
    template <class OutOfStep>
    void leave(OutOfStep outOfStep) {
        unsigned handOver = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_workers > 0) --m_workers;
            if (m_workers != 0) return;
            handOver = m_owed;
            m_owed = 0;
            m_cancelled = false;
            ++m_handingOver;
        }
        for (; handOver > 0; --handOver) outOfStep();
        {
            // Ended only once the owed answers are the binding's to drain.
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_handingOver;
        }
        m_ended.notify_all();
    }
    // Returns once no cancelled worker runs: while one does, it still reads
    // answers it is owed (see waitCancelledEnd's caller). A running worker
    // that was not cancelled is not waited for.
    void waitCancelledEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ended.wait(lock, [this] { return cancelledEnded(); });
    }
    // The same, at most `bound` (0: only a check): false when a cancelled
    // worker still runs.
    bool waitCancelledEnd(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_ended.wait_for(lock, fpWorkerWaitBound(bound), [this] { return cancelledEnded(); });
    }
    // waitCancelledEnd with the commands' bound: OK, or DEV_BUSY.
    uint32_t commandMayGo() {
        return waitCancelledEnd(std::chrono::milliseconds(CANCELLED_END_WAIT_MS)) ? COSRet::OK : COSRet::DEV_BUSY;
    }
    static constexpr uint64_t CANCELLED_END_WAIT_MS = 1000;
    // A cancel: written under the lock; while workers run its answer is
    // owed to them and they stop writing (`stop`: also when the write
    // failed). With no worker its answer is handed over as out of step.
    template <class WriteCancel, class OutOfStep>
    uint32_t cancel(WriteCancel writeCancel, OutOfStep outOfStep, bool stop) {
        uint32_t ret = COSRet::OK;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ret = writeCancel();
            if (m_workers != 0) {
                if (ret == COSRet::OK) {
                    ++m_owed;
                    m_cancelled = true;
                } else if (stop) {
                    m_cancelled = true;
                }
                return ret;
            }
        }
        // No worker reads its answer (handed over outside the lock, as in
        // leave()).
        if (ret == COSRet::OK) outOfStep();
        return ret;
    }
    bool running() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_workers > 0;
    }
    // A cancel is out and a worker still reads what it is owed: a caller's
    // cancel has nothing more to stop (nothing is written again).
    bool cancelledRunning() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_workers > 0 && m_cancelled;
    }
    void* handle() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handle;
    }

private:
    bool cancelledEnded() const { return m_handingOver == 0 && (m_workers == 0 || !m_cancelled); }

    mutable std::mutex m_mutex;
    std::condition_variable m_ended;  // the last worker left
    unsigned m_handingOver = 0;       // last workers handing their owed answers over
    unsigned m_workers = 0;
    unsigned m_owed = 0;
    bool m_cancelled = false;
    void* m_handle = nullptr;
};

// One worker thread of an object: started by a start call, joined by the
// next start of its kind or by the destructor. The slot is changed only
// under its claim (see above).
class FpWorkerThread {
public:
    ~FpWorkerThread() { join(); }
    // Waits for the kind's claim.
    std::unique_lock<std::mutex> claim() { return std::unique_lock<std::mutex>(m_claim); }
    // The kind's claim if no one holds it (check owns_lock()).
    std::unique_lock<std::mutex> tryClaim() { return std::unique_lock<std::mutex>(m_claim, std::try_to_lock); }
    bool running() const { return m_running.load(std::memory_order_acquire); }
    // Waits at most `bound` (0: only a check) for the body to end, then
    // joins; false (nothing joined) when it still runs.
    bool joinWithin(std::chrono::milliseconds bound) {
        {
            std::unique_lock<std::mutex> lock(m_endMutex);
            if (!m_endCv.wait_for(lock, fpWorkerWaitBound(bound), [this] { return !running(); })) return false;
        }
        join();
        return true;
    }
    // Starts `body`; false when no thread could be made. The slot's previous
    // thread has been joined by then (a thread still in the slot would end
    // the process when replaced).
    template <class Body>
    bool start(Body body) {
        join();
        m_running.store(true, std::memory_order_release);
        try {
            m_thread = std::thread([this, body]() mutable {
                body();
                std::lock_guard<std::mutex> lock(m_endMutex);
                m_running.store(false, std::memory_order_release);
                m_endCv.notify_all();
            });
        } catch (...) {
            m_running.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_claim;
    std::mutex m_endMutex;
    std::condition_variable m_endCv;  // the body ended
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

// Both workers of a threaded object with what they share: the hand-over,
// the channel bookkeeping and the start, cancel-and-join sequences.
class FpWorkerPair {
public:
    FpWorkerHandover handover;
    FpWorkerWire wire;
    FpWorkerThread verifyThread;
    FpWorkerThread enrollThread;

    // Takes `worker`'s claim (waiting for a start in progress), then cancels
    // a running worker with `cancel()` (unless a cancel is out already) and
    // joins it, without a bound. The claim is returned:
    // a start keeps it until its new worker is in the slot.
    template <class Cancel>
    std::unique_lock<std::mutex> claimStopped(FpWorkerThread& worker, Cancel cancel) {
        std::unique_lock<std::mutex> claim = worker.claim();
        // A worker that has left the channel (it is storing its end) has
        // nothing left to cancel.
        if (worker.running() && wire.running() && !wire.cancelled()) cancel();
        worker.join();
        return claim;
    }
    // The same for a start: the worker is waited for as a command waits
    // for a cancelled worker (FpWorkerWire::CANCELLED_END_WAIT_MS); *ret
    // DEV_BUSY when it still runs (the claim is returned all the same).
    template <class Cancel>
    std::unique_lock<std::mutex> claimStoppedForStart(FpWorkerThread& worker, Cancel cancel, uint32_t* ret) {
        return claimStoppedWithin(worker, cancel, kCommandWait, ret);
    }
    // Both workers ended as a start ends its kind's, within one command's
    // wait for a cancelled worker in all: false when one still runs (it
    // reads the answers a silent device owes it). A worker that was
    // cancelled before the call (a stop's cancel) is not waited for: its
    // device has had the time since to answer the cancel.
    template <class Cancel>
    bool endSoon(Cancel cancel) {
        const auto wait = wire.cancelledRunning() ? std::chrono::milliseconds(0) : kCommandWait;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (FpWorkerThread* worker : {&verifyThread, &enrollThread}) {
            const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                       until - std::chrono::steady_clock::now());
            uint32_t ret = COSRet::OK;
            claimStoppedWithin(*worker, cancel, std::chrono::duration_cast<std::chrono::milliseconds>(left), &ret);
            if (ret != COSRet::OK) return false;
        }
        return true;
    }
    static constexpr std::chrono::milliseconds kCommandWait{FpWorkerWire::CANCELLED_END_WAIT_MS};

    template <class Cancel>
    std::unique_lock<std::mutex> claimStoppedWithin(FpWorkerThread& worker, Cancel cancel,
                                                    std::chrono::milliseconds bound, uint32_t* ret) {
        std::unique_lock<std::mutex> claim = worker.claim();
        // A worker already cancelled is not told again: a silent device
        // gets nothing more written.
        if (worker.running() && wire.running() && !wire.cancelled()) cancel();
        *ret = worker.joinWithin(bound) ? COSRet::OK : COSRet::DEV_BUSY;
        return claim;
    }

    // An accepted start: the hand-over reset, then `body()` on the kind's
    // worker. `leave()` undoes wire.enter when no thread could be made
    // (HOST_MEMORY, stored as the operation's result).
    template <class Body, class Leave>
    uint32_t startEnroll(void* handle, Body body, Leave leave) {
        handover.startEnroll();
        wire.enter(handle);
        if (enrollThread.start(body)) return COSRet::OK;
        leave();
        handover.storeEnrollFailure(COSRet::HOST_MEMORY);
        return COSRet::HOST_MEMORY;
    }
    template <class Body, class Leave>
    uint32_t startVerify(void* handle, Body body, Leave leave) {
        handover.startVerify();
        wire.enter(handle);
        if (verifyThread.start(body)) return COSRet::OK;
        leave();
        FpWorkerHandover::Verify v;
        v.status = COSRet::HOST_MEMORY;
        handover.publishVerify(v);
        return COSRet::HOST_MEMORY;
    }
    // A worker's end: `leave()` (wire.leave, which hands the answers still
    // owed to the binding) comes before the final state or result is stored,
    // so a caller that sees the end and sends its next command at once never
    // reads an owed answer as that command's.
    template <class Leave>
    void endEnroll(Leave leave, uint32_t status, bool failure) {
        leave();
        if (failure)
            handover.storeEnrollFailure(status);
        else
            handover.storeEnrollState(status);
    }
    template <class Leave>
    void endVerify(Leave leave, FpWorkerHandover::Verify v) {
        leave();
        handover.publishVerify(std::move(v));
    }
};

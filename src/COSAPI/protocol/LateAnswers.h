// Keeping a command/answer line in step, shared by the bindings whose
// answers can come late (vendor-class USB, serial module line).
//
// - FairRecursiveMutex: the exchange lock, held from a command's write to
//   its answer's read and handed over in the order it was asked for, so a
//   cancel from another thread waits for one exchange, not a stream of them.
// - LateAnswerLedger: the answers the device may still send. Any answer read
//   that ends without a whole answer counts one outstanding. Before the next
//   write the binding drains them with short reads, for at most WINDOW_MS
//   after the failed read; what has not come by then is overdue, and the
//   next whole answer is followed by one short read: when another answer
//   follows at once, the first was the overdue one and is dropped. A new
//   ledger (a new connection) drains until the line is quiet. Answers a
//   closed connection left outstanding are handed to the next connection of
//   the same device path.
//
// The ledger only counts and decides; the binding does the reading, under
// its read lock (drain, settle, count and adopt are called with it held).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A recursive mutex that is handed over in the order it was asked for (a
// ticket lock). Taking it free and giving it back with nobody waiting costs
// one atomic read-modify-write each; only a thread that has to wait sleeps,
// on a condition variable that the thread giving the lock back signals when
// a ticket is waiting.
class FairRecursiveMutex {
public:
    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        // Only this thread ever stores its own id here.
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return;
        }
        const uint64_t ticket = m_nextTicket.fetch_add(1);
        if (m_serving.load() != ticket) waitFor(ticket);
        m_owner.store(me, std::memory_order_relaxed);
        m_depth = 1;
    }
    void unlock()
    {
        if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;  // not held here
        if (--m_depth > 0) return;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        const uint64_t serving = m_serving.fetch_add(1) + 1;
        // A thread took a ticket: it may be asleep.
        if (m_nextTicket.load() != serving) wake();
    }
    // Threads waiting for the lock now.
    size_t waiters() const;

private:
    void waitFor(uint64_t ticket);
    void wake();

    std::atomic<uint64_t> m_nextTicket{0};
    std::atomic<uint64_t> m_serving{0};
    std::atomic<std::thread::id> m_owner{};
    size_t m_depth = 0;  // read and written by the owner only
    std::mutex m_sleep;  // for the condition variable only
    std::condition_variable m_cv;
};

// Scoped lock for mutexes with lock()/unlock().
template <class M>
class LockOf {
public:
    explicit LockOf(M& m) : m_(m) { m_.lock(); }
    ~LockOf() { m_.unlock(); }
    LockOf(const LockOf&) = delete;
    LockOf& operator=(const LockOf&) = delete;

private:
    M& m_;
};

class LateAnswerLedger {
public:
    // How long after the failed read an answer is still awaited, how long
    // each drain read waits, and how many drain reads one drain makes at
    // most beyond one per outstanding answer.
    static constexpr uint64_t WINDOW_MS = 500;
    static constexpr uint64_t DRAIN_READ_MS = 200;
    static constexpr size_t MAX_EXTRA_READS = 4;

    // Test seam: the clock the window is measured on (a test counts only
    // the time its reads waited, so a loaded machine does not move the
    // window's end); null puts the steady clock back. Returns the clock it
    // replaces.
    using Clock = std::chrono::steady_clock::time_point (*)();
    static Clock setClock(Clock clock);

    // What one short read brought.
    enum class Read {
        Whole,    // a whole answer
        Partial,  // part of an answer (the rest may follow)
        Empty,    // a transfer with no bytes
        Quiet,    // nothing within the read's time-out
        Broken,   // the line failed
    };

    size_t outstanding() const { return m_outstanding.load(); }
    size_t overdue() const { return m_overdue.load(); }
    // Checked before any lock: a line in step costs nothing.
    bool needsDrain() const { return m_fresh.load() || m_outstanding.load() > 0; }

    // A read ended without a whole answer.
    void countOutstanding();

    // Reads and drops outstanding (on a new connection: any stale) answers;
    // `shortRead()` makes one read of DRAIN_READ_MS and says what came.
    template <class ShortRead>
    void drain(ShortRead shortRead)
    {
        const bool fresh = m_fresh.exchange(false);
        const auto windowEnd = m_since + std::chrono::milliseconds(WINDOW_MS);
        const size_t maxReads = MAX_EXTRA_READS + m_outstanding.load();
        for (size_t reads = 0; reads < maxReads; ++reads) {
            if (!fresh && m_outstanding == 0) break;
            const Read r = shortRead();
            if (r == Read::Empty) continue;
            if (r == Read::Whole || r == Read::Partial) {
                // An answer (or what is left of one) dropped.
                if (m_outstanding > 0) --m_outstanding;
                continue;
            }
            // The line is broken: what is outstanding stays so, and the
            // command will tell.
            if (r == Read::Broken) return;
            // Quiet: the line is in step when nothing is outstanding;
            // otherwise wait on while a late answer may still come.
            if (m_outstanding == 0 || now() >= windowEnd) break;
        }
        // What has not come by now may never come: it is checked for after
        // the next answer instead.
        m_overdue += m_outstanding.exchange(0);
    }

    // After a whole answer while answers are overdue: `shortRead()` reads
    // what follows; when a whole answer follows, `takeFollowing()` makes it
    // the one kept (the one read first was overdue).
    template <class ShortRead, class TakeFollowing>
    void settle(ShortRead shortRead, TakeFollowing takeFollowing)
    {
        while (m_overdue.load() > 0) {
            const Read r = shortRead();
            if (r != Read::Whole) {
                // Nothing follows: the answer read is the command's own, and
                // the overdue ones are taken as lost. A piece of a following
                // answer leaves that answer's rest outstanding.
                if (r == Read::Partial) countOutstanding();
                m_overdue = 0;
                return;
            }
            --m_overdue;
            takeFollowing();
        }
    }

    // Names the connection's device path (`len` bytes at most, up to a NUL)
    // and takes over what an earlier connection of that path left
    // outstanding. A null or empty path names nothing. Gives a COS code.
    uint32_t name(const uint8_t* devPath, size_t len);
    // The connection closes: leaves what is still outstanding or overdue to
    // the next connection of its path.
    void leave();

private:
    static std::chrono::steady_clock::time_point now();  // the seam's clock, or the steady clock

    std::atomic<size_t> m_outstanding{0};
    std::atomic<size_t> m_overdue{0};
    std::atomic<bool> m_fresh{true};
    std::chrono::steady_clock::time_point m_since;  // the last read that failed
    std::string m_devPath;                          // empty until named
};

// Serial-line harness: a pseudo-terminal pair whose slave is the port the
// code under test opens (path()), and whose master is driven by a thread
// that drains what the host writes into a byte-level peer and writes the
// peer's answers back.
//
// Switches, each changeable at any time:
//   - noise:      bytes written just before the next answer unit (one shot);
//   - split:      every answer unit goes out in two writes, SPLIT_PAUSE_MS apart;
//   - silence:    answer units are dropped (counted) instead of written;
//   - cut:        the next answer unit goes out only in its first half, the
//                 rest is never sent (one shot);
//   - draining:   off = the master is not read at all, so the host's writes
//                 fill the line and then block.
// Everything the host wrote is recorded in order.
//
// The thread looks at the line every few milliseconds. waitDrained() waits
// until it has handed the peer everything the host wrote before the call;
// longestAway() says how long the thread once went without looking at the
// line (in the peer, writing answers, or not run at all by a loaded
// machine): an exchange that timed out while the thread was away timed out
// on the rig, not on the code under test. A harness whose thread was away
// for a second or more says so on stderr when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptyharness {

using Bytes = std::vector<uint8_t>;

// The device side of the line.
class LinePeer {
public:
    virtual ~LinePeer() = default;
    // Bytes the host wrote, in any split.
    virtual void received(const uint8_t* data, size_t len) = 0;
    // One answer unit that is ready now, if any.
    virtual bool nextAnswer(Bytes& unit) = 0;
};

// Adapter for devices with the emulators' byte interface:
// hostWrite(const uint8_t*, size_t) and hostRead(Bytes&, milliseconds).
template <class Device>
class DevicePeer : public LinePeer {
public:
    explicit DevicePeer(Device& d) : m_device(d) {}
    void received(const uint8_t* data, size_t len) override { m_device.hostWrite(data, len); }
    bool nextAnswer(Bytes& unit) override { return m_device.hostRead(unit, std::chrono::milliseconds(0)); }

private:
    Device& m_device;
};

class PtyHarness {
public:
    static constexpr int SPLIT_PAUSE_MS = 30;

    // `peer` may be null (a line nobody answers on); it must outlive the harness.
    explicit PtyHarness(LinePeer* peer = nullptr);
    ~PtyHarness();
    PtyHarness(const PtyHarness&) = delete;
    PtyHarness& operator=(const PtyHarness&) = delete;

    bool ok() const { return m_master >= 0; }
    const std::string& path() const { return m_path; }

    void queueNoise(const Bytes& noise);
    void setSplitAnswers(bool on) { m_split = on; }
    void setSilent(bool on) { m_silent = on; }
    void setDraining(bool on) { m_draining = on; }
    void cutNextAnswer() { m_cut = true; }

    // Writes bytes to the host now (from the test's thread).
    bool masterWrite(const Bytes& bytes);

    Bytes received() const;
    void clearReceived();
    // Waits until at least n bytes have been received in all.
    bool waitReceived(size_t n, std::chrono::milliseconds wait) const;
    unsigned answersWritten() const { return m_written; }
    unsigned answersDropped() const { return m_dropped; }
    // Waits until the thread has found the line empty twice since the call
    // (a look that finds nothing takes in what the kernel still held for the
    // master first): every byte the host wrote before the call has been
    // handed to the peer, and the answers the peer had ready for them are
    // written. Checks of what the peer saw after a call that got no answer
    // wait here first. False when the thread did not get there within
    // `wait` (also while draining is off). The default bound only ends a
    // wait that fails: a loaded machine may run the thread seconds late.
    static constexpr std::chrono::seconds kDrainBound{30};
    bool waitDrained(std::chrono::milliseconds wait = kDrainBound) const;
    // The longest time between two looks of the thread at the line.
    std::chrono::milliseconds longestAway() const;

private:
    void run();
    void deliver(const Bytes& unit);
    bool writeAll(const uint8_t* data, size_t len);

    int m_master = -1;
    int m_slave = -1;  // kept open so the master never sees a hang-up
    std::string m_path;
    LinePeer* m_peer;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_split{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_draining{true};
    std::atomic<bool> m_cut{false};
    std::atomic<unsigned> m_written{0};
    std::atomic<unsigned> m_dropped{0};
    mutable std::mutex m_mutex;  // m_received, m_noise, m_emptyLooks; the master's writes
    mutable std::condition_variable m_cv;
    Bytes m_received;
    Bytes m_noise;
    uint64_t m_emptyLooks = 0;                 // looks that found the line empty
    std::atomic<int64_t> m_longestAwayMs{0};
    std::mutex m_writeMutex;
    std::thread m_thread;
};

}  // namespace ptyharness

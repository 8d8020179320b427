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
    mutable std::mutex m_mutex;  // m_received, m_noise; the master's writes
    mutable std::condition_variable m_cv;
    Bytes m_received;
    Bytes m_noise;
    std::mutex m_writeMutex;
    std::thread m_thread;
};

}  // namespace ptyharness

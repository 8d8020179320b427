// The pseudo-terminal harness itself: the line is drained to the peer before
// a test looks at what the peer saw, and the harness tells how long its
// thread once went without looking at the line.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/PtyHarness.h"

namespace {

using ptyharness::Bytes;
using namespace std::chrono_literals;

// A device side that can hold the harness's thread inside received() until
// the test lets it go (a line thread a loaded machine does not run).
class HeldPeer : public ptyharness::LinePeer {
public:
    void received(const uint8_t* data, size_t len) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_holding; });
        m_bytes.insert(m_bytes.end(), data, data + len);
    }
    bool nextAnswer(Bytes&) override { return false; }

    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = on;
        m_cv.notify_all();
    }
    // Waits until the harness's thread is inside received() (held there).
    bool waitEntered(unsigned calls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 30s, [&] { return m_calls >= calls; });
    }
    Bytes bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holding = false;
    unsigned m_calls = 0;
    Bytes m_bytes;
};

// The host's end of the line.
struct Host {
    explicit Host(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Host()
    {
        if (fd >= 0) close(fd);
    }
    bool write(const Bytes& b) const { return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
    int fd;
};

// A harness over a held peer, with the host's end open.
class PtyHarnessLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_GE(host.fd, 0);
    }
    // Writes `bytes` and waits until the thread is held in the peer with them.
    void holdThreadWith(const Bytes& bytes)
    {
        peer.hold(true);
        ASSERT_TRUE(host.write(bytes));
        ASSERT_TRUE(peer.waitEntered(1));
    }

    HeldPeer peer;
    ptyharness::PtyHarness pty{&peer};
    Host host{pty.path()};
};

TEST_F(PtyHarnessLine, WaitDrainedReturnsOnlyOnceThePeerHasWhatTheHostWrote)
{
    // The second write waits on the line behind the held first one.
    holdThreadWith({0x01, 0x02});
    ASSERT_TRUE(host.write({0x03, 0x04, 0x05}));
    EXPECT_FALSE(pty.waitDrained(200ms));
    EXPECT_TRUE(peer.bytes().empty());

    peer.hold(false);
    ASSERT_TRUE(pty.waitDrained(30s));
    EXPECT_EQ(peer.bytes(), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));

    // Written and drained at once: the peer has it when the wait returns.
    ASSERT_TRUE(host.write({0x06}));
    ASSERT_TRUE(pty.waitDrained(30s));
    EXPECT_EQ(peer.bytes(), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

TEST_F(PtyHarnessLine, TheLongestTimeAwayFromTheLineIsKept)
{
    holdThreadWith({0x01});
    // Held at least this long: the time away can only be longer.
    std::this_thread::sleep_for(300ms);
    peer.hold(false);
    ASSERT_TRUE(pty.waitDrained(30s));
    EXPECT_GE(pty.longestAway(), 290ms);
}

TEST_F(PtyHarnessLine, NoWaitDrainedWhileTheLineIsNotRead)
{
    pty.setDraining(false);
    ASSERT_TRUE(host.write({0x01}));
    EXPECT_FALSE(pty.waitDrained(100ms));
    pty.setDraining(true);
    ASSERT_TRUE(pty.waitDrained(30s));
    EXPECT_EQ(peer.bytes(), Bytes{0x01});
}

}  // namespace

#include "harness/PtyHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ptyharness {

PtyHarness::PtyHarness(LinePeer* peer) : m_peer(peer)
{
    // Both ends close-on-exec, as the code under test opens its lines: a
    // child a test starts finds only what the code under test left to it.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return;
    // ptsname_r: tests open lines from many threads at once, and ptsname's
    // shared buffer could hand one of them another line's name.
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return;
    }
    m_path = name;
    m_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slave < 0) {
        close(master);
        return;
    }
    // Raw from the start: nothing the peer writes is echoed or translated.
    termios t;
    if (tcgetattr(m_slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
    }
    m_master = master;
    m_thread = std::thread([this] { run(); });
}

PtyHarness::~PtyHarness()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    const int64_t away = m_longestAwayMs.load();
    if (away >= 1000)
        std::fprintf(stderr,
                     "pty harness %s: its thread once went %lld ms without looking at the line; an exchange that "
                     "timed out then was held by the rig\n",
                     m_path.c_str(), static_cast<long long>(away));
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
}

void PtyHarness::queueNoise(const Bytes& noise)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noise.insert(m_noise.end(), noise.begin(), noise.end());
}

bool PtyHarness::writeAll(const uint8_t* data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(m_master, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (m_stop) return false;
        pollfd p{m_master, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}

bool PtyHarness::masterWrite(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return writeAll(bytes.data(), bytes.size());
}

void PtyHarness::deliver(const Bytes& unit)
{
    if (m_silent) {
        ++m_dropped;
        return;
    }
    Bytes noise;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        noise.swap(m_noise);
    }
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!noise.empty()) writeAll(noise.data(), noise.size());
    if (m_cut.exchange(false)) {
        writeAll(unit.data(), unit.size() / 2);
    } else if (m_split && unit.size() > 1) {
        const size_t half = unit.size() / 2;
        writeAll(unit.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(SPLIT_PAUSE_MS));
        writeAll(unit.data() + half, unit.size() - half);
    } else {
        writeAll(unit.data(), unit.size());
    }
    ++m_written;
}

void PtyHarness::run()
{
    using Clock = std::chrono::steady_clock;
    uint8_t buf[4096];
    Clock::time_point lastLook = Clock::now();
    while (!m_stop) {
        if (!m_draining) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lastLook = Clock::now();
            continue;
        }
        pollfd p{m_master, POLLIN, 0};
        const int ready = poll(&p, 1, 5);
        // The time since the last look, less the poll's own wait.
        const Clock::time_point now = Clock::now();
        const int64_t away = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastLook).count() - 5;
        lastLook = now;
        if (away > m_longestAwayMs.load()) m_longestAwayMs = away;
        if (ready == 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_emptyLooks;
            }
            m_cv.notify_all();
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.insert(m_received.end(), buf, buf + n);
                }
                m_cv.notify_all();
                if (m_peer != nullptr) m_peer->received(buf, static_cast<size_t>(n));
            }
        }
        Bytes unit;
        while (m_peer != nullptr && m_peer->nextAnswer(unit)) deliver(unit);
    }
    // The time since the last look counts too: a test that failed while the
    // thread was away (in the peer, or not run) ends it before another look.
    const int64_t away = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastLook).count();
    if (away > m_longestAwayMs.load()) m_longestAwayMs = away;
}

Bytes PtyHarness::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void PtyHarness::clearReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

bool PtyHarness::waitReceived(size_t n, std::chrono::milliseconds wait) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, wait, [&] { return m_received.size() >= n; });
}

bool PtyHarness::waitDrained(std::chrono::milliseconds wait) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The first empty look counted after the call may have looked before
    // the host's last write; the one after it began later.
    const uint64_t from = m_emptyLooks;
    return m_cv.wait_for(lock, wait, [&] { return m_emptyLooks >= from + 2; });
}

std::chrono::milliseconds PtyHarness::longestAway() const
{
    return std::chrono::milliseconds(m_longestAwayMs.load());
}

}  // namespace ptyharness

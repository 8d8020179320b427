// The test's own log socket: a datagram socket in a temporary directory that
// the library's log connection is pointed at (its internal seam) while a
// LogCapture lives. A reader thread collects every record; sync() waits until
// everything sent before it has been read.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommLogSeam.h"
#include "util/LogSink.h"
#include "util/SocketPlace.h"

namespace logcapture {

// One syslog wire record "<priority>Mmm dd hh:mm:ss ident[pid]: message".
struct Record {
    bool ok = false;
    int priority = -1;  // facility | severity
    std::string ident;
    long pid = -1;
    std::string message;
};

inline Record Parse(const std::string& raw)
{
    Record r;
    if (raw.size() < 3 || raw[0] != '<') return r;
    const size_t close = raw.find('>');
    if (close == std::string::npos) return r;
    r.priority = std::atoi(raw.substr(1, close - 1).c_str());
    // The timestamp is "Mmm dd hh:mm:ss " (15 characters and a space).
    size_t p = close + 1 + 16;
    if (raw.size() < p || raw[p - 1] != ' ' || raw[close + 1 + 3] != ' ' || raw[close + 1 + 9] != ':') return r;
    const size_t colon = raw.find(": ", p);
    if (colon == std::string::npos) return r;
    std::string tag = raw.substr(p, colon - p);
    const size_t bracket = tag.find('[');
    if (bracket != std::string::npos && tag.back() == ']') {
        r.pid = std::atol(tag.substr(bracket + 1, tag.size() - bracket - 2).c_str());
        tag.resize(bracket);
    }
    r.ident = tag;
    r.message = raw.substr(colon + 2);
    r.ok = true;
    return r;
}

// The text of a record: its message after "file:line:function: ".
inline std::string TextOf(const std::string& raw)
{
    const std::string message = Parse(raw).message;
    const size_t at = message.find(": ");
    return at == std::string::npos ? message : message.substr(at + 2);
}

class LogCapture {
public:
    // The room wait while a capture lives (no gap after a wait).
    static constexpr int kPatientWaitMs = 60000;

    LogCapture()
    {
        m_fd = m_place.bind(SOCK_DGRAM);
        if (m_fd < 0) return;
        m_ok = commlog::setSocketPathForTesting(m_place.path().c_str());
        commlog::setRoomWaitForTesting(kPatientWaitMs, 0);
        m_reader = std::thread([this] { read(); });
    }
    ~LogCapture()
    {
        restoreDefaultPath();
        commlog::setRoomWaitForTesting(commlog::kRoomWaitMs, commlog::kWaitGapMs);
        if (m_reader.joinable()) {
            sendMarker("stop");
            m_reader.join();
        }
        if (m_fd >= 0) ::close(m_fd);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The socket is bound and the library points at it.
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_place.path(); }

    // Waits until every record sent before the call has been read (a marker
    // sent behind them comes back), then returns all records so far.
    std::vector<std::string> sync()
    {
        const std::string marker = "sync " + std::to_string(++m_syncs);
        if (!sendMarker(marker)) return records();
        std::unique_lock<std::mutex> lk(m_lock);
        m_changed.wait(lk, [&] { return m_lastMarker == marker || m_done; });
        return m_records;
    }
    // Waits until a record ending in `text` has been read (records another
    // thread logs), at most `limit`; then returns all records so far.
    std::vector<std::string> waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        auto arrived = [&] {
            for (const std::string& r : m_records)
                if (r.size() >= text.size() && r.compare(r.size() - text.size(), text.size(), text) == 0) return true;
            return false;
        };
        std::unique_lock<std::mutex> lk(m_lock);
        m_changed.wait_for(lk, limit, [&] { return arrived() || m_done; });
        return m_records;
    }
    std::vector<std::string> records()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_records;
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out = sync();
        std::lock_guard<std::mutex> lk(m_lock);
        m_records.clear();
        return out;
    }

private:
    static constexpr char kMarkerPrefix = '\x01';

    bool sendMarker(const std::string& text)
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const std::string datagram = kMarkerPrefix + text;
        const bool sent = ::sendto(fd, datagram.data(), datagram.size(), 0, m_place.address(),
                                   m_place.addressLength()) == static_cast<ssize_t>(datagram.size());
        ::close(fd);
        return sent;
    }

    void read()
    {
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::lock_guard<std::mutex> lk(m_lock);
                m_done = true;
                m_changed.notify_all();
                return;
            }
            std::string datagram(buffer.data(), static_cast<size_t>(n));
            std::lock_guard<std::mutex> lk(m_lock);
            if (!datagram.empty() && datagram[0] == kMarkerPrefix) {
                m_lastMarker = datagram.substr(1);
                if (m_lastMarker == "stop") m_done = true;
                m_changed.notify_all();
                if (m_done) return;
                continue;
            }
            m_records.push_back(std::move(datagram));
            m_changed.notify_all();
        }
    }

    SocketPlace m_place;
    int m_fd = -1;
    bool m_ok = false;
    unsigned m_syncs = 0;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_records;
    std::string m_lastMarker;
    bool m_done = false;
};

}  // namespace logcapture

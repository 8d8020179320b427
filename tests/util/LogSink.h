// A log daemon of a test program's or benchmark's own: the library's log
// records go to a datagram socket in a temporary directory, which a thread
// drains and drops, as a system's log daemon takes them. Without it, records
// would go where the machine sends them: its log, or on a machine without a
// log socket, its console.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "CommLogSeam.h"
#include "util/SocketPlace.h"

namespace logcapture {

// Where the records go when no test captures them: the program's sink, or
// empty (the system's log socket).
inline std::string& defaultPath()
{
    static std::string path;
    return path;
}

// Points the library back at the default place.
inline void restoreDefaultPath()
{
    commlog::setSocketPathForTesting(defaultPath().empty() ? nullptr : defaultPath().c_str());
}

// Made: records go to the socket; destroyed: back to the system's log socket.
class Sink {
public:
    Sink()
    {
        m_fd = m_place.bind(SOCK_DGRAM);
        if (m_fd < 0) return;
        m_ok = commlog::setSocketPathForTesting(m_place.path().c_str());
        m_drain = std::thread([fd = m_fd] {
            static char buffer[65536];
            for (;;) {
                const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n == 0 || (n < 0 && errno != EINTR)) return;  // shut down
            }
        });
    }
    ~Sink()
    {
        commlog::setSocketPathForTesting(nullptr);
        if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
        if (m_drain.joinable()) m_drain.join();
        if (m_fd >= 0) close(m_fd);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool ok() const { return m_ok; }
    const std::string& path() const { return m_place.path(); }

private:
    SocketPlace m_place;
    int m_fd = -1;
    bool m_ok = false;
    std::thread m_drain;
};

}  // namespace logcapture

// A log daemon of the benchmark's own: the library's log records go to a
// datagram socket in a temporary directory, which a thread drains and drops,
// as a system's log daemon takes them. Without it, records would go where
// the machine sends them (on a machine without a log socket, the console).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "CommLogSeam.h"
#include "util/SocketPlace.h"

namespace benchlog {

// Made: records go to the socket; destroyed: back to the default.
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
    bool ok() const { return m_ok; }

private:
    logcapture::SocketPlace m_place;
    int m_fd = -1;
    bool m_ok = false;
    std::thread m_drain;
};

}  // namespace benchlog

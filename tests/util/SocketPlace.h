// A Unix socket's place for a log daemon of a test's (or a benchmark's) own:
// a path in a temporary folder, both removed with the object.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/TestTmp.h"

namespace logcapture {

class SocketPlace {
public:
    SocketPlace()
    {
        std::string dir = testtmp::dirTemplate("vxlog");
        if (::mkdtemp(&dir[0]) == nullptr) return;
        m_dir = dir;
        m_path = m_dir + "/log";
        m_address.sun_family = AF_UNIX;
        std::snprintf(m_address.sun_path, sizeof(m_address.sun_path), "%s", m_path.c_str());
    }
    ~SocketPlace()
    {
        if (m_dir.empty()) return;
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;

    // A new socket of `type` bound there, in place of any before it; -1 when
    // there is none.
    int bind(int type) const
    {
        if (m_dir.empty()) return -1;
        ::unlink(m_path.c_str());
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, address(), sizeof(m_address)) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    const std::string& path() const { return m_path; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t addressLength() const { return sizeof(m_address); }

private:
    std::string m_dir;
    std::string m_path;
    sockaddr_un m_address{};
};

}  // namespace logcapture

// Another user (uid and gid 65534) holding every lock it can take on the
// files and directories the driver writes, for as long as the test likes:
// an exclusive flock on each, and on a file also a read lock of both fcntl
// kinds (an open-file-description lock and a process lock). Such a user
// needs nothing but the right to open what it locks for reading. The
// holder is a child process that drops to that user before it opens
// anything; it lets go when the test says so (or when the test's process
// ends).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "harness/EndsWithin.h"

namespace otheruser {

constexpr uid_t kUid = 65534;  // nobody
constexpr gid_t kGid = 65534;  // nogroup

// Lets the other user pass each directory above `path` (search permission
// for others), as in a default install: the test's own folders are made
// 0700.
inline bool makeReachable(const std::string& path)
{
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return true;
        dir.resize(slash);
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0) return false;
        if ((st.st_mode & S_IXOTH) == 0 && chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) return false;
    }
}

class Locks {
public:
    // Starts the holder; held() says whether every lock is taken.
    explicit Locks(const std::vector<std::string>& paths) : m_paths(paths)
    {
        for (const std::string& p : m_paths) {
            if (!makeReachable(p)) {
                m_error = "cannot make the way to " + p + " passable";
                return;
            }
        }
        int report[2];
        int release[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            m_error = "pipe: " + std::string(std::strerror(errno));
            return;
        }
        std::vector<const char*> names;
        for (const std::string& p : m_paths) names.push_back(p.c_str());
        m_pid = fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(release[1]);
            holdAndWait(names, report[1], release[0]);
        }
        ::close(report[1]);
        ::close(release[0]);
        m_release = release[1];
        if (m_pid < 0) {
            m_error = "fork: " + std::string(std::strerror(errno));
            ::close(report[0]);
            return;
        }
        // The holder answers at once; the bound only ends a holder that
        // never does.
        struct pollfd p {report[0], POLLIN, 0};
        char buf[128] = {};
        ssize_t n = -1;
        if (poll(&p, 1, 30000) == 1) n = read(report[0], buf, sizeof(buf) - 1);
        ::close(report[0]);
        if (n == 2 && std::memcmp(buf, "ok", 2) == 0) {
            m_held = true;
        } else {
            m_error = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("the holder never answered");
        }
    }
    ~Locks() { letGo(); }
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

    bool held() const { return m_held; }
    const std::string& error() const { return m_error; }
    // Whether the holder still holds (it has not ended).
    bool holding()
    {
        if (m_pid <= 0) return false;
        int status = 0;
        return waitpid(m_pid, &status, WNOHANG) == 0;
    }
    // The holder lets go and ends.
    void letGo()
    {
        if (m_release >= 0) ::close(m_release);
        m_release = -1;
        if (m_pid > 0) {
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
    }

private:
    // In the child: only calls that are safe after a fork.
    [[noreturn]] static void holdAndWait(const std::vector<const char*>& names, int report, int release)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto fail = [report](const char* what, size_t index, int error) {
            char buf[128];
            size_t n = 0;
            for (const char* c = what; *c != '\0' && n < 80; ++c) buf[n++] = *c;
            buf[n++] = ' ';
            buf[n++] = static_cast<char>('0' + index % 10);
            buf[n++] = ':';
            for (const char* c = strerrorname_np(error); c != nullptr && *c != '\0' && n < 120; ++c) buf[n++] = *c;
            (void)!write(report, buf, n);
            _exit(1);
        };
        if (setgroups(0, nullptr) != 0 || setgid(kGid) != 0 || setuid(kUid) != 0) fail("drop to the other user", 0, errno);
        for (size_t i = 0; i < names.size(); ++i) {
            const int fd = open(names[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0) fail("open", i, errno);
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) fail("flock", i, errno);
            if (S_ISREG(st.st_mode)) {
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                if (fcntl(fd, F_OFD_SETLK, &lock) != 0) fail("open-file read lock", i, errno);
                lock = {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                if (fcntl(fd, F_SETLK, &lock) != 0) fail("process read lock", i, errno);
            }
            // Kept open: the locks last as long as the descriptors.
        }
        (void)!write(report, "ok", 2);
        char byte;
        while (read(release, &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    std::vector<std::string> m_paths;
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
    std::string m_error;
};

// Runs `f` while the locks are held, and lets them go only once it has
// returned: true when it returned with every lock still held. Nothing is
// timed: the bound (a minute) only ends a call that waits for the locks,
// which is false.
template <class F>
bool returnsWhileHeld(Locks& locks, F f)
{
    std::chrono::milliseconds took{0};
    const bool returned =
        endswithin::endsWithin(std::chrono::milliseconds(60000), f, [&locks] { locks.letGo(); }, &took);
    const bool stillHeld = returned && locks.holding();
    locks.letGo();
    return stillHeld;
}

}  // namespace otheruser

// A small tmpfs over a fresh directory under /tmp, mounted in a mount
// namespace of the calling thread's own: no other thread or process sees it,
// and the thread goes back to its old namespace when the object goes. For a
// file system that fills up or turns read-only under the code being tested.
// The tests run as root; a rig that cannot be set up reports why (error()).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vxbio_test {

class PrivateTmpfs {
public:
    explicit PrivateTmpfs(size_t bytes) : m_size(bytes) { m_error = setUp(); }
    ~PrivateTmpfs()
    {
        if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
        if (m_unshared) ::setns(m_oldNamespace, CLONE_NEWNS);
        if (m_oldNamespace >= 0) ::close(m_oldNamespace);
        if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool ok() const { return m_mounted; }
    // What could not be done, with its errno text.
    const std::string& error() const { return m_error; }
    const std::string& dir() const { return m_dir; }

    // Fills every free block with a file of this name; false when the file
    // cannot be made or the file system never reports itself full.
    bool fill(const std::string& name) const
    {
        const int fd = ::open((m_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(4096, 'f');
        bool full = false;
        // Bounded by the size given: a tmpfs that takes ten times that much
        // is not the one this test mounted.
        for (size_t written = 0; written < 10 * (m_size + block.size());) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                full = n < 0 && errno == ENOSPC;
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
        return full;
    }

    bool remountReadOnly() const
    {
        return ::mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    // "" when mounted, else what could not be done.
    std::string setUp()
    {
        auto fail = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
        char tmpl[] = "/tmp/vxbio-tmpfs.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return fail("mkdtemp");
        m_dir = tmpl;
        m_oldNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_oldNamespace < 0) return fail("open this thread's mount namespace");
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        m_unshared = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make the mounts private");
        const std::string options = "size=" + std::to_string(m_size) + ",mode=0755";
        if (::mount("vxbio-small", m_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return fail("mount the tmpfs");
        m_mounted = true;
        return std::string();
    }

    std::string m_dir;
    std::string m_error;
    size_t m_size = 0;
    int m_oldNamespace = -1;
    bool m_unshared = false;
    bool m_mounted = false;
};

}  // namespace vxbio_test

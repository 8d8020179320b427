// The atomic file's system calls for the stores' tests: the system's own,
// with the directory's sync or close made to fail after the rename, or a
// call of the test's own in place of the file's sync.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "AtomicFileSeam.h"

namespace atomicfaults {

inline int create(int dirFd, const char* name, int flags, mode_t mode)
{
    return ::openat(dirFd, name, flags, mode);
}
inline int rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    return ::renameat2(fromDir, from, toDir, to, flags);
}
inline int link(int fromDir, const char* from, int toDir, const char* to)
{
    return ::linkat(fromDir, from, toDir, to, 0);
}

inline bool isDirectory(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
// The directory's sync fails (EIO); a file's is made.
inline int failDirectorySync(int fd)
{
    if (isDirectory(fd)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}
// The directory's close is made and reported failed (EIO).
inline int failDirectoryClose(int fd)
{
    const bool directory = isDirectory(fd);
    const int r = ::close(fd);
    if (!directory) return r;
    errno = EIO;
    return -1;
}

// The system's calls, with `fsync` and `close` as given.
inline atomicfile::Syscalls calls(int (*fsync)(int) = ::fsync, int (*close)(int) = ::close)
{
    return {create, ::write, fsync, close, rename, link};
}

// The two ways to a rename that is done while the directory may not yet be
// on disk: the step that fails, and the calls that make it fail.
struct NotDurableWay {
    const char* step;
    atomicfile::Syscalls seam;
};
inline std::vector<NotDurableWay> notDurableWays()
{
    return {{"sync the directory", calls(failDirectorySync)}, {"close the directory", calls(::fsync, failDirectoryClose)}};
}

}  // namespace atomicfaults

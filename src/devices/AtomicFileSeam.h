// The system calls AtomicFile.cpp makes for the steps a test must see in
// order or make fail (creating, writing, syncing, closing and renaming the
// temporary file, or linking it in as a new file, syncing and closing the
// directory). Internal to the driver's
// objects; nothing in the shipped driver calls setSyscallsForTesting.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace atomicfile {

struct Syscalls {
    // Makes the temporary file (openat with O_CREAT | O_EXCL).
    int (*create)(int dirFd, const char* name, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t length);
    int (*fsync)(int fd);
    int (*close)(int fd);
    // renameat2: flags 0 over the file found, RENAME_NOREPLACE for a new one.
    int (*rename)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    // linkat (no flags): a new file where the file system takes no
    // RENAME_NOREPLACE.
    int (*link)(int fromDir, const char* from, int toDir, const char* to);
};

// Replaces the calls (null: the system's own again). Not for use while a
// replace runs on another thread.
void setSyscallsForTesting(const Syscalls* calls);

}  // namespace atomicfile

// The system calls AtomicFile.cpp makes for the steps a test must see in
// order or make fail (creating, writing, syncing, closing and renaming the
// temporary file, syncing and closing the directory). Internal to the driver's
// objects; nothing in the shipped driver calls setSyscallsForTesting.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace atomicfile {

struct Syscalls {
    int (*mkostemp)(char* name, int flags);
    ssize_t (*write)(int fd, const void* data, size_t length);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};

// Replaces the calls (null: the system's own again). Not for use while a
// replace runs on another thread.
void setSyscallsForTesting(const Syscalls* calls);

}  // namespace atomicfile

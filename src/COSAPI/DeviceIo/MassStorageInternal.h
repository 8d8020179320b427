// Test seams of the SCSI generic transport. Not part of the library's
// interface; the shipped library always runs with the defaults.
#pragma once

#include <cstddef>

// The two directories the discovery reads.
struct MassStorageRoots {
    const char* scsiDevices;  // "/sys/bus/scsi/devices"
    const char* dev;          // "/dev"
};

// Makes discovery read `roots` (null: the real directories again) and returns
// the roots in use before. The strings are borrowed. For test set-up only.
MassStorageRoots MassStorage_Internal_SetRoots(const MassStorageRoots* roots);

// How the transport reaches a device node: open, close and the SG_IO ioctl.
struct MassStorageNodeOps {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
};

// Makes the transport use `ops` (null: the real system calls again) and
// returns the operations in use before. For test set-up only.
MassStorageNodeOps MassStorage_Internal_SetNodeOps(const MassStorageNodeOps* ops);

// A temporary stand-in for "/sys/bus/scsi/devices" and "/dev", put in place
// of the real directories through the SCSI generic transport's root seam for
// the life of the object (the tree is removed afterwards).
//
// Device nodes are made with mknod and never opened. Where mknod is refused
// (no CAP_MKNOD), addNode returns false and mknodError() says why, so that a
// test can skip with that message.
#pragma once

#include <sys/types.h>

#include <string>

#include "MassStorageInternal.h"

namespace scsiemu {

class ScsiSysfsTree {
public:
    ScsiSysfsTree();
    ~ScsiSysfsTree();
    ScsiSysfsTree(const ScsiSysfsTree&) = delete;
    ScsiSysfsTree& operator=(const ScsiSysfsTree&) = delete;

    const std::string& root() const { return m_root; }
    const std::string& scsiDevices() const { return m_scsi; }
    const std::string& dev() const { return m_dev; }

    // A SCSI device entry with its "type" and "vendor" files (the texts are
    // written as given, a newline appended). The entry is a link to a
    // directory elsewhere in the tree, as in sysfs.
    void addDevice(const std::string& hctl, const std::string& type, const std::string& vendor);
    // A class directory below a device, D/<kind>/<name>/dev = "major:minor"
    // (kind "block" or "scsi_generic").
    void addClass(const std::string& hctl, const std::string& kind, const std::string& name, unsigned major,
                  unsigned minor);
    // Any plain directory entry below the SCSI device directory ("host0" ...).
    void addEntry(const std::string& name);
    // A device node in the /dev stand-in with the given modification time
    // (seconds since the epoch). False when mknod is refused.
    bool addNode(const std::string& name, bool block, unsigned major, unsigned minor, time_t mtime);
    std::string devPath(const std::string& name) const { return m_dev + "/" + name; }
    const std::string& mknodError() const { return m_mknodError; }

private:
    std::string m_root, m_scsi, m_dev, m_devices;
    std::string m_mknodError;
    MassStorageRoots m_previous;
};

}  // namespace scsiemu

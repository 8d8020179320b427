// Helpers of the SCSI generic transport tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MassStorage.h"
#include "ScsiSysfsTree.h"

namespace scsitest {

// The paths of an enumeration list (NUL-separated, NUL-terminated).
inline std::vector<std::string> splitList(const char* list, size_t size) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < size && list[at] != '\0') {
        out.emplace_back(list + at);
        at += out.back().size() + 1;
    }
    return out;
}

// Adds a disk: the SCSI device entry, its block class directory and the node.
inline bool addDisk(scsiemu::ScsiSysfsTree& tree, const std::string& hctl, const std::string& type,
                    const std::string& vendor, const std::string& node, unsigned major, unsigned minor,
                    time_t mtime = 1000) {
    tree.addDevice(hctl, type, vendor);
    tree.addClass(hctl, "block", node, major, minor);
    return tree.addNode(node, true, major, minor, mtime);
}

#define SKIP_WITHOUT_MKNOD(tree, ok)                                               \
    do {                                                                           \
        if (!(ok)) GTEST_SKIP() << "device nodes cannot be made here: " << (tree).mknodError(); \
    } while (0)

}  // namespace scsitest
